/*
 * Checks and rewrites UTF-8 text by running byte-indexed state tables, and builds the structural
 * and interchange validation tables at compile time. StateTableScan alternates between FastSkip,
 * which jumps eight bytes at a time over bytes the machine's fast_flags allow, and a byte-by-byte
 * walk of the transition rows that restarts at state 0 whenever an exit sends it back to the fast
 * path. GenericReplace copies each byte to the output before looking it up, then patches the
 * written tail on replacement exits, and reports length changes to icu::Edits; GenericReplaceAll
 * repeats it across kExitDoAgain exits. The property functions walk tables one lookup per byte
 * without exit codes. Every walk treats state offsets below boundary_span as lying between
 * characters.
 */
#include "util/utf8/internal/utf8statetable.h"

#include <array>
#include <cstring>

#include "base/logging.h"
#include "unicode/edits.h"

namespace utf8 {
namespace {

// Continuation bytes have the form 10xxxxxx, that is 0x80-0xBF.
constexpr bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Builds 256-entry rows: every entry not set explicitly is kExitIllFormed.
template <size_t kStates>
struct Rows {
  // Row s occupies t[s * 256] to t[s * 256 + 255]; an entry is either the next state number or an
  // exit code.
  std::array<uint8_t, kStates * 256> t{};
  constexpr Rows() {
    // Because every entry defaults to ill-formed, bytes a row never Sets, such as 0xC0, 0xC1 and
    // 0xF5-0xFF in state 0, end the scan as ill-formed.
    for (size_t i = 0; i < t.size(); ++i) t[i] = kExitIllFormed;
  }
  constexpr void Set(int state, int lo, int hi, int value) {
    for (int b = lo; b <= hi; ++b) t[state * 256 + b] = static_cast<uint8_t>(value);
  }
};

// State 0 lies between characters and states 1 and 3 expect one and two more continuation bytes.
// States 2, 4 and 6 narrow the second byte after E0, F0 and F4, which excludes overlong forms and
// values above U+10FFFF. State 7 follows ED, so ED A0 80 runs 0 -> 7 -> 8 -> rejected, while ED 9F
// BF runs 0 -> 7 -> 1 -> 0.
constexpr Rows<9> BuildStructural() {
  Rows<9> r;
  r.Set(0, 0x00, 0x7F, 0);
  r.Set(0, 0xC2, 0xDF, 1);
  r.Set(0, 0xE0, 0xE0, 2);
  r.Set(0, 0xE1, 0xEC, 3);
  r.Set(0, 0xEE, 0xEF, 3);
  r.Set(0, 0xED, 0xED, 7);
  r.Set(0, 0xF0, 0xF0, 4);
  r.Set(0, 0xF1, 0xF3, 5);
  r.Set(0, 0xF4, 0xF4, 6);
  r.Set(1, 0x80, 0xBF, 0);
  r.Set(2, 0xA0, 0xBF, 1);
  r.Set(3, 0x80, 0xBF, 1);
  r.Set(4, 0x90, 0xBF, 3);
  r.Set(5, 0x80, 0xBF, 3);
  r.Set(6, 0x80, 0x8F, 3);
  r.Set(7, 0x80, 0x9F, 1);
  r.Set(7, 0xA0, 0xBF, 8);
  r.Set(8, 0x80, 0xBF, kExitRejected);  // Encoded surrogates.
  return r;
}

// Every multi-byte character returns to state 0, which resets the ASCII count. States 10-16 follow
// EF and the four-byte leads to find noncharacters. For example, F0 9F BF BE runs 0 -> 13 -> 14 ->
// 12 -> rejected, while F0 9F BF BD ends in state 0.
constexpr Rows<17> BuildInterchange() {
  Rows<17> r;
  // States 0-3 count consecutive ASCII characters, so that the scan goes
  // back to its fast path after every fourth one.
  for (int s = 0; s < 4; ++s) {
    // From state 0 the ASCII bytes go to 1, 2 and 3, and the fourth gives kExitDoAgain.
    const int ascii_next = s < 3 ? s + 1 : kExitDoAgain;
    r.Set(s, 0x00, 0x08, kExitRejected);
    r.Set(s, 0x09, 0x0A, ascii_next);
    r.Set(s, 0x0B, 0x0B, kExitRejected);
    r.Set(s, 0x0C, 0x0D, ascii_next);
    r.Set(s, 0x0E, 0x1F, kExitRejected);
    r.Set(s, 0x20, 0x7E, ascii_next);
    r.Set(s, 0x7F, 0x7F, kExitRejected);
    r.Set(s, 0xC2, 0xC2, 7);
    r.Set(s, 0xC3, 0xDF, 4);
    r.Set(s, 0xE0, 0xE0, 5);
    r.Set(s, 0xE1, 0xEC, 6);
    r.Set(s, 0xEE, 0xEE, 6);
    r.Set(s, 0xED, 0xED, 8);
    r.Set(s, 0xEF, 0xEF, 10);
    r.Set(s, 0xF0, 0xF0, 13);
    r.Set(s, 0xF1, 0xF3, 15);
    r.Set(s, 0xF4, 0xF4, 16);
  }
  r.Set(4, 0x80, 0xBF, 0);
  r.Set(5, 0xA0, 0xBF, 4);
  r.Set(6, 0x80, 0xBF, 4);
  r.Set(7, 0x80, 0x9F, kExitRejected);  // C1 controls.
  r.Set(7, 0xA0, 0xBF, 0);
  r.Set(8, 0x80, 0x9F, 4);
  r.Set(8, 0xA0, 0xBF, 9);
  r.Set(9, 0x80, 0xBF, kExitRejected);  // Surrogates.
  r.Set(10, 0x80, 0xB6, 4);
  r.Set(10, 0xB8, 0xBE, 4);
  r.Set(10, 0xB7, 0xB7, 11);
  r.Set(10, 0xBF, 0xBF, 12);
  r.Set(11, 0x80, 0x8F, 0);
  r.Set(11, 0x90, 0xAF, kExitRejected);  // U+FDD0-U+FDEF.
  r.Set(11, 0xB0, 0xBF, 0);
  r.Set(12, 0x80, 0xBD, 0);
  r.Set(12, 0xBE, 0xBF, kExitRejected);  // U+xFFFE, U+xFFFF.
  // Second bytes 90-BF come in three groups of sixteen; only each group's last value (9F, AF, BF)
  // can begin a plane's final FFFE/FFFF pair, so it goes to state 14.
  for (int lo : {0x90, 0xA0, 0xB0}) {
    r.Set(13, lo, lo + 0x0E, 6);
    r.Set(13, lo + 0x0F, lo + 0x0F, 14);
  }
  r.Set(14, 0x80, 0xBE, 4);
  r.Set(14, 0xBF, 0xBF, 12);
  for (int lo : {0x80, 0x90, 0xA0, 0xB0}) {
    r.Set(15, lo, lo + 0x0E, 6);
    r.Set(15, lo + 0x0F, lo + 0x0F, 14);
  }
  r.Set(16, 0x80, 0x8E, 6);
  r.Set(16, 0x8F, 0x8F, 14);
  return r;
}

struct ByteFlags {
  uint8_t f[256] = {};
};

// Every byte from 0x80 up leaves the structural fast path, so the skip passes over all ASCII,
// controls included.
constexpr ByteFlags HighBitFlags() {
  ByteFlags r;
  for (int b = 0x80; b < 256; ++b) r.f[b] = 1;
  return r;
}

// Only the ASCII bytes that interchange allows stay on the fast path.
constexpr ByteFlags InterchangeFastFlags() {
  ByteFlags r;
  for (int b = 0; b < 256; ++b) {
    const bool ok = b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || (b >= 0x20 && b <= 0x7E);
    r.f[b] = ok ? 0 : 1;
  }
  return r;
}

constexpr Rows<9> kStructuralRows = BuildStructural();
constexpr Rows<17> kInterchangeRows = BuildInterchange();
constexpr ByteFlags kHighBitFlags = HighBitFlags();
constexpr ByteFlags kInterchangeFlags = InterchangeFastFlags();

uint32_t Load32(const uint8_t* p) {
  // Little-endian load; the masks below are byte-order independent only in
  // that byte order, and every supported target is little-endian.
  uint32_t w;
  // memcpy reads the four bytes at any alignment.
  std::memcpy(&w, p, 4);
  return w;
}

bool AnyFlag4(const uint8_t* flags, const uint8_t* p) {
  // This is the exact per-byte test that backs up the coarse word test in FastSkip.
  return (flags[p[0]] | flags[p[1]] | flags[p[2]] | flags[p[3]]) != 0;
}

// Skips whole 8-byte blocks inside the machine's fast range; returns the
// position where the state machine has to take over.
const uint8_t* FastSkip(const StateMachine& m, const uint8_t* p, const uint8_t* end) {
  // For kStructurallyValid lo is 0x20202020 and hi is 0; for kInterchangeValid hi is 0x01010101,
  // so a byte of 0x7F also gains its top bit.
  const uint32_t lo = m.fast_low;
  const uint32_t hi = m.fast_high_add;
  while (end - p >= 8) {
    const uint32_t w0 = Load32(p);
    const uint32_t w1 = Load32(p + 4);
    // The subtraction and addition can carry or borrow between bytes and also flag bytes the flags
    // allow (for example structural control bytes), so a hit only leads to the exact AnyFlag4
    // check. A block whose flags are all clear is still skipped whole.
    if ((((w0 - lo) | (w0 + hi) | (w1 - lo) | (w1 + hi)) & 0x80808080u) != 0) {
      // Every skipped byte has a clear flag, and for both tables that means ASCII, so the returned
      // position is always a character start where state 0 is correct.
      if (AnyFlag4(m.fast_flags, p)) break;
      if (AnyFlag4(m.fast_flags, p + 4)) {
        p += 4;
        break;
      }
    }
    p += 8;
  }
  return p;
}

// Steps back from `p` (just after a byte) over the character being read:
// two bytes back, then over continuation bytes, never before `start`.
const uint8_t* BackToCharStart(const uint8_t* start, const uint8_t* p) {
  // `p - 1` is the byte that caused the exit, so `p - 2` is the byte before it. For E3 81 41 this
  // lands on 81 and walks back to E3.
  p -= 2;
  if (p < start) return start;
  while (p > start && IsContinuation(*p)) --p;
  return p;
}

bool InBoundaryState(const StateMachine& m, const uint8_t* state, const uint8_t* table0) {
  // `state` never lies before `table0`, so the unsigned difference is its offset. A span of 256
  // covers only state 0 of the structural rows; 1024 covers the interchange states 0-3.
  return static_cast<uint32_t>(state - table0) < m.boundary_span;
}

}  // namespace

// The fields are in declaration order: state 0 at offset 0, boundary span of one 256-entry row,
// row_shift 8, 1-byte entries, no remap data.
const StateMachine kStructurallyValid = {
    0,       256,     9 * 256,        0, 8, 1, 0x20202020u, 0, kStructuralRows.t.data(),
    nullptr, nullptr, kHighBitFlags.f};

// The boundary span of 1024 covers the four ASCII-counting states, so a text may end in any of
// them.
const StateMachine kInterchangeValid = {0,           1024,        17 * 256,
                                        0,           8,           1,
                                        0x20202020u, 0x01010101u, kInterchangeRows.t.data(),
                                        nullptr,     nullptr,     kInterchangeFlags.f};

// The index is lead byte >> 4: nibbles 0-B give 1 (continuation nibbles 8-B included), C-D give 2,
// E gives 3 and F gives 4.
const uint8_t kSequenceLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};

namespace {
constexpr ByteFlags InterchangeLatin1() {
  ByteFlags r;
  for (int b = 0; b < 256; ++b) {
    r.f[b] =
        (b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || (b >= 0x20 && b <= 0x7E) || b >= 0xA0)
            ? 1
            : 0;
  }
  return r;
}
// Only ASCII bytes are meant as indexes: entries 128-255 hold the uppercase flags, not lowercase
// bytes.
constexpr ByteFlags AsciiLower() {
  ByteFlags r;
  for (int b = 0; b < 128; ++b) {
    const bool upper = b >= 'A' && b <= 'Z';
    r.f[b] = static_cast<uint8_t>(upper ? b + 0x20 : b);
    r.f[128 + b] = upper ? 1 : 0;
  }
  return r;
}
constexpr ByteFlags kLatin1 = InterchangeLatin1();
constexpr ByteFlags kLower = AsciiLower();
}  // namespace

const uint8_t (&kInterchangeLatin1)[256] = kLatin1.f;
const uint8_t (&kAsciiLower)[256] = kLower.f;

int StateTableScan(const StateMachine& m, absl::string_view text, int* bytes_consumed) {
  const uint8_t* const start = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = start + static_cast<int>(text.size());
  // An empty text is complete with nothing consumed and never reaches the table.
  if (start == end) {
    *bytes_consumed = 0;
    return kExitComplete;
  }
  const uint8_t* const table0 = m.transitions + m.start_offset;
  const int shift = m.row_shift;
  const uint8_t* p = start;
  for (;;) {
    p = FastSkip(m, p, end);
    const uint8_t* state = table0;
    int e = kExitComplete;
    while (p < end) {
      const int entry = state[*p++];
      if (entry >= kExitIllFormed) {
        e = entry;
        break;
      }
      // Multiplying the state number by the row length, for example entry 3 << 8, gives the start
      // of row 3.
      state = table0 + (entry << shift);
    }
    if (e == kExitComplete) {
      // The loop ran out of input without an exit, so the text is complete only if it stopped
      // between characters.
      if (InBoundaryState(m, state, table0)) {
        *bytes_consumed = static_cast<int>(end - start);
        return kExitComplete;
      }
      // The last character is cut off by the end of the text.
      p = end - 1;
      while (p > start && IsContinuation(*p)) --p;
      *bytes_consumed = static_cast<int>(p - start);
      return kExitIllFormed;
    }
    // If the exit came from a boundary state, the byte just read started the failing character.
    // Otherwise the scan steps back to that character's lead byte. For kExitDoAgain the triggering
    // ASCII byte is rescanned from state 0, so each round still advances by at least three bytes.
    p = InBoundaryState(m, state, table0) ? p - 1 : BackToCharStart(start, p);
    if (e != kExitDoAgain) {
      *bytes_consumed = static_cast<int>(p - start);
      return e;
    }
  }
}

int StateTableSpan(const StateMachine& m, absl::string_view text, int* span) {
  const uint8_t* const start = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* const end = start + static_cast<int>(text.size());
  const uint8_t* p = start;
  while (end - p >= 8 && ((Load32(p) | Load32(p + 4)) & 0x80808080u) == 0) p += 8;
  while (p < end && *p < 0x80) ++p;
  if (p == end) {
    *span = static_cast<int>(p - start);
    return kExitComplete;
  }
  int consumed = 0;
  // `p` sits on a byte of 0x80 or more after pure ASCII, so it starts a character and the machine
  // can begin in state 0 there. `consumed` counts from `p`, hence the sum below.
  const int e = StateTableScan(
      m, absl::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)),
      &consumed);
  *span = static_cast<int>(p - start) + consumed;
  return e;
}

int GenericReplace(const StateMachine& m, const char* src, int src_len, char* dst, int dst_cap,
                   bool is_plain_text, int* bytes_consumed, int* bytes_filled, int* chars_changed,
                   icu::Edits* edits) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  *chars_changed = 0;
  // This check rejects the call before any byte is copied. The later per-byte writes rely on it:
  // output room never drops below the source left to read.
  if (dst_cap < src_len) {
    if (edits != nullptr) edits->addUnchanged(0);
    return kExitOutputFull;
  }
  const uint8_t* const table0 = m.transitions + m.start_offset;
  const int shift = m.row_shift;
  const int row = 1 << shift;
  // A boundary state of a 64-entry table spans 256 entries, so its
  // replacement data starts 256 entries on.
  const int wide_row = shift == 6 ? 256 : row;
  const uint8_t* const src_start = reinterpret_cast<const uint8_t*>(src);
  const uint8_t* const src_end = src_start + src_len;
  uint8_t* const dst_start = reinterpret_cast<uint8_t*>(dst);
  uint8_t* const dst_end = dst_start + dst_cap;
  const uint8_t* s = src_start;
  uint8_t* d = dst_start;
  // `mark` is the first source byte not yet reported to `edits`.
  const uint8_t* mark = src_start;
  int changed = 0;
  const uint8_t* state = table0;
  int e = kExitComplete;

  // A mid-character state of a 64-entry table only holds entries for
  // continuation bytes; any other byte would read a neighbouring row, so it
  // ends the run as ill-formed instead. Valid input never takes this branch.
  const bool guard_continuations = shift == 6;

  while (s < src_end) {
    const uint8_t c = *s++;
    *d++ = c;
    const int entry =
        guard_continuations && !IsContinuation(c) && !InBoundaryState(m, state, table0)
            ? static_cast<int>(kExitIllFormed)
            : state[c];
    if (entry < kExitIllFormed) {
      state = table0 + (entry << shift);
      continue;
    }
    e = entry;
    // The state is taken at the moment the exit byte arrived; remap offsets and the stop position
    // depend on it.
    const bool boundary = InBoundaryState(m, state, table0);
    switch (e) {
      case kExitSwapLast1:
        // The changed last byte is in the next row at the same column, so the length stays the
        // same.
        d[-1] = state[c + row];
        break;
      case kExitSwapLast2:
        d[-2] = state[c + 2 * row];
        d[-1] = state[c + row];
        break;
      case kExitSwapLast3:
        d[-3] = state[c + 3 * row];
        d[-2] = state[c + 2 * row];
        d[-1] = state[c + row];
        break;
      case kExitSwapLastWide:
        d[-1] = state[c + 256];
        break;
      case kExitShrink2To1:
      case kExitShrink3To2:
        if (e == kExitShrink2To1) {
          d[-2] = state[c + row];
        } else {
          d[-3] = state[c + 2 * row];
          d[-2] = state[c + row];
        }
        // The output ends one byte shorter. `edits` records the bytes since `mark` as unchanged
        // and then one byte replaced by none.
        d -= 1;
        if (edits != nullptr) {
          edits->addUnchanged(static_cast<int32_t>(s - mark) - 1);
          edits->addReplace(1, 0);
        }
        mark = s;
        break;
      case kExitShrink3To1:
        d[-3] = state[c + row];
        d -= 2;
        if (edits != nullptr) {
          edits->addUnchanged(static_cast<int32_t>(s - mark) - 2);
          edits->addReplace(2, 0);
        }
        mark = s;
        break;
      case kExitRemapNear:
      case kExitRemapFar:
      case kExitRemapKana: {
        // `index` is the low byte of the remap entry number; kExitRemapFar adds a high byte from
        // the row after it.
        const int pos = c + (boundary ? wide_row : row);
        int index = state[pos];
        if (e == kExitRemapFar) index += state[c + (boundary ? 2 * wide_row : 2 * row)] << 8;
        const uint8_t* r = m.remap_entries + 4 * index;
        // In a remap entry, r[0] holds the bytes to take back from the output in its low 7 bits
        // and a next-state flag in its top bit. r[1] holds the replacement length and an
        // alternative flag. r[2] and r[3] form a little-endian offset into remap_bytes. The
        // take-back always comes from the first entry.
        const int take_back = r[0] & 0x7F;
        if ((r[1] & 0x80) != 0 && !is_plain_text) r += 4;
        const bool has_next_state = (r[0] & 0x80) != 0;
        const int count = r[1] & 0x7F;
        const uint8_t* text = m.remap_bytes + (r[2] | (r[3] << 8));
        uint8_t* const new_end = d - take_back + count;
        // Growth is allowed only if the room after the new end still holds the rest of the source.
        // This keeps the unchecked `*d++` writes in bounds.
        if (dst_end - new_end < src_end - s) {
          e = kExitOutputFull;
          goto stop;
        }
        std::memmove(d - take_back, text, count);
        d = new_end;
        if (count != take_back) {
          if (edits != nullptr) {
            if (count > take_back) {
              // Growth is recorded as an insertion after the unchanged bytes; a shrink is recorded
              // as a deletion at the end of them.
              edits->addUnchanged(static_cast<int32_t>(s - mark));
              edits->addReplace(0, count - take_back);
            } else {
              edits->addUnchanged(static_cast<int32_t>(s - mark) - (take_back - count));
              edits->addReplace(take_back - count, 0);
            }
          }
          mark = s;
        }
        ++changed;
        if (has_next_state) {
          // The next state is stored in the byte right after the replacement text.
          state = table0 + (text[count] << shift);
          e = kExitComplete;
          continue;
        }
        if (e == kExitRemapKana && src_end - s >= 3 && s[0] == 0xEF && s[1] == 0xBE &&
            (s[2] == 0x9E || s[2] == 0x9F)) {
          // Compose a following half-width (semi-)voiced mark into the
          // full-width katakana just written.
          bool composed = false;
          if (s[2] == 0x9F) {
            // `c` is the last source byte of the katakana just replaced. Depending on it, one or
            // two output bytes are adjusted. A semi-voiced mark that matches no branch is left to
            // be read as the next character.
            if (c >= 0x8A && c <= 0x8E) {
              d[-1] += 2;
              composed = true;
            }
          } else if (c == 0x80) {
            d[-2] = 0x83;
            d[-1] = 0x80;
            composed = true;
          } else if (c == 0xB3) {
            d[-2] = 0x83;
            d[-1] = 0xB4;
            composed = true;
          } else {
            d[-1] += 1;
            composed = true;
          }
          if (composed) {
            if (edits != nullptr) {
              edits->addUnchanged(static_cast<int32_t>(s - mark));
              // The three mark bytes are consumed without output.
              edits->addReplace(3, 0);
            }
            s += 3;
            mark = s;
          }
        }
        state = table0;
        e = kExitComplete;
        continue;
      }
      default:
        goto stop;
    }
    // The remaining replacement exits finish a character, so the walk returns to state 0.
    ++changed;
    state = table0;
    e = kExitComplete;
    continue;

  stop : {
    // Leave the current character unconsumed and unwritten.
    const uint8_t* back = boundary ? s - 1 : BackToCharStart(src_start, s);
    // This drops the bytes already copied for the abandoned character. The remap path jumps here
    // before its memmove, so none of its output remains.
    d -= s - back;
    s = back;
    break;
  }
  }

  // Here `s` equals `src_end`, and the partial character's copied bytes are taken back.
  if (e == kExitComplete && !InBoundaryState(m, state, table0)) {
    // The source ends inside a character.
    const uint8_t* back = src_end - 1;
    while (back > src_start && IsContinuation(*back)) --back;
    d -= s - back;
    s = back;
    e = kExitIllFormed;
  }
  // Trailing unchanged bytes are flushed so that `edits` covers exactly the consumed source.
  if (edits != nullptr && s - mark > 0) edits->addUnchanged(static_cast<int32_t>(s - mark));
  *bytes_consumed = static_cast<int>(s - src_start);
  *bytes_filled = static_cast<int>(d - dst_start);
  *chars_changed = changed;
  // GenericReplaceAll loops on kExitDoAgain, so a run that made no progress would repeat forever.
  if (e == kExitDoAgain && *bytes_consumed <= 0) {
    base_logging::LogMessageFatal("util/utf8/internal/utf8statetable.cc", 1087,
                                  "(e != kExitDoAgain) || (*bytes_consumed > 0)")
            .stream()
        << "Internal error: GenericReplace source pointer did not advance.";
  }
  return e;
}

int GenericReplaceAll(const StateMachine& m, const char* src, int src_len, char* dst, int dst_cap,
                      bool is_plain_text, int* bytes_consumed, int* bytes_filled,
                      int* chars_changed, icu::Edits* edits) {
  int consumed = 0, filled = 0, changed = 0;
  int e;
  do {
    int c = 0, f = 0, ch = 0;
    // Each run gets pointers and capacity shifted past the previous output. `edits` keeps
    // accumulating in source order, because each run reports from its own start.
    e = GenericReplace(m, src + consumed, src_len - consumed, dst + filled, dst_cap - filled,
                       is_plain_text, &c, &f, &ch, edits);
    consumed += c;
    filled += f;
    changed += ch;
  } while (e == kExitDoAgain);
  *bytes_consumed = consumed;
  *bytes_filled = filled;
  *chars_changed = changed;
  return e;
}

int LowerAsciiRun(const char* src, int src_len, char* dst, int dst_cap, int* bytes_consumed,
                  int* bytes_filled, int* chars_changed) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  *chars_changed = 0;
  if (dst_cap < src_len) return kExitOutputFull;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  const uint8_t* const end = s + src_len;
  uint8_t* d = reinterpret_cast<uint8_t*>(dst);
  int changed = 0;
  // Single bytes until the destination is 4-byte aligned, then groups of
  // four; a group whose bytes all have 0x20 set holds no uppercase letter.
  while (s < end && *s < 0x80 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
    changed += kAsciiLower[128 + *s];
    *d++ = kAsciiLower[*s++];
  }
  while (end - s >= 4) {
    const uint32_t w = Load32(s);
    if ((w & 0x80808080u) != 0) break;
    // Every uppercase ASCII letter has bit 0x20 clear. "ab1." has the bit set in all four bytes
    // and is copied as it is, while "aB.." goes byte by byte.
    if ((w & 0x20202020u) == 0x20202020u) {
      std::memcpy(d, s, 4);
    } else {
      for (int i = 0; i < 4; ++i) {
        changed += kAsciiLower[128 + s[i]];
        d[i] = kAsciiLower[s[i]];
      }
    }
    s += 4;
    d += 4;
  }
  while (s < end && *s < 0x80) {
    changed += kAsciiLower[128 + *s];
    *d++ = kAsciiLower[*s++];
  }
  const int done = static_cast<int>(s - reinterpret_cast<const uint8_t*>(src));
  *bytes_consumed = done;
  *bytes_filled = done;
  *chars_changed = changed;
  // A stop at a high byte with at least four bytes left gives kExitDoAgain. A stop with fewer than
  // four left gives kExitComplete, even if not all bytes were consumed.
  return end - s < 4 ? kExitComplete : kExitDoAgain;
}

namespace {

int Entry(const StateMachine& m, int offset) {
  if (m.entry_width == 2) {
    // Offsets count entries, so 16-bit tables double them and read the two bytes little-endian.
    const uint8_t* p = m.transitions + 2 * (m.start_offset + offset);
    return p[0] | (p[1] << 8);
  }
  return m.transitions[m.start_offset + offset];
}

// Final property entry of the character at `src` of `len` bytes (1-4, known
// to be present).
int PropertyEntry(const StateMachine& m, const uint8_t* src, int len) {
  int e = Entry(m, src[0]);
  // Each step places the previous entry's row with row_shift and indexes it with the next byte
  // unmasked: e1 = Entry((e0 << shift) + b1), and so on.
  for (int i = 1; i < len; ++i) e = Entry(m, (e << m.row_shift) + src[i]);
  return e;
}

int PropertyLength(uint8_t b0, int available) {
  // The length comes from the lead byte and the bytes available; continuation bytes are not
  // checked. Leads 0x80-0xBF, 0xF8-0xFF and cut-off sequences give 0.
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC0 && b0 < 0xE0 && available >= 2) return 2;
  if (b0 >= 0xE0 && b0 < 0xF0 && available >= 3) return 3;
  if (b0 >= 0xF0 && b0 < 0xF8 && available >= 4) return 4;
  return 0;
}

}  // namespace

uint8_t NextCharProperty(const StateMachine& m, const uint8_t** src, int* src_len) {
  if (*src_len <= 0) return 0;
  const int len = PropertyLength(**src, *src_len);
  if (len == 0) {
    ++*src;
    --*src_len;
    return 0;
  }
  const int e = PropertyEntry(m, *src, len);
  *src += len;
  *src_len -= len;
  return static_cast<uint8_t>(e & 0xFF);
}

bool CharHasProperty(const StateMachine& m, const uint8_t* src) {
  // Passing 4 as the available length makes only the lead byte decide, so the caller must supply
  // the whole character.
  const int len = PropertyLength(src[0], 4);
  return len != 0 && PropertyEntry(m, src, len) != 0;
}

int SpanPropertyZero(const StateMachine& m, absl::string_view text, int* span) {
  const uint8_t* const start = reinterpret_cast<const uint8_t*>(text.data());
  const int n = static_cast<int>(text.size());
  int i = 0;
  while (i < n) {
    const uint8_t b0 = start[i];
    const bool lead_ok = b0 < 0x80 || (b0 >= 0xC0 && b0 < 0xF8);
    // Stray continuation bytes and leads of 0xF8 or more stop the span as ill-formed, as does a
    // sequence longer than the bytes left.
    const int len = lead_ok ? PropertyLength(b0, n - i) : 0;
    if (len == 0) {
      *span = i;
      return kExitIllFormed;
    }
    if (PropertyEntry(m, start + i, len) != 0) {
      *span = i;
      return kExitComplete;
    }
    i += len;
  }
  *span = n;
  return kExitComplete;
}

}  // namespace utf8
