/*
 * Decodes, encodes, validates, repairs and transforms UTF-8 text held as byte ranges. Validation
 * runs constant state tables (kStructurallyValid, kInterchangeValid) through StateTableSpan and
 * StateTableScan. Repair overwrites each byte at which such a scan stops with one printable ASCII
 * byte, so the output keeps the input's length. The case, width and escape transforms share one
 * path: WithValidSource logs invalid input and turns each invalid byte into a space,
 * WithSourceApart copies a source that overlaps the destination, and a core fills a bounded buffer
 * and reports bytes consumed and filled with an exit code. The string-returning forms repeat a
 * core in passes, growing a WorkBuffer until the input is used up.
 */
#include "util/utf8/internal/unilib.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "strings/internal/aliasing.h"
#include "unicode/edits.h"

namespace utf8 {
namespace {

// Failures are reported with this file's historical name and the lines its
// callers know them by, so reports stay comparable across builds.
constexpr char kUnilibFile[] = "util/utf8/internal/unilib.cc";

// DecodeChar stores U+FFFD for every invalid input. A decoded U+FFFD is therefore told apart from
// a failure only by the three bytes it takes.
constexpr char32_t kReplacementChar = 0xFFFD;

// Continuation bytes have the form 10xxxxxx, that is 0x80 through 0xBF.
bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

const uint8_t* U(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// Aborts the process through a fatal log when the destination is shorter than the source, reported
// under `line`. A bad replace_char aborts too, reported under `line + 1`.
void CheckRepairArguments(int src_len, int dst_len, char replace_char, int line) {
  if (!(dst_len >= src_len)) {
    base_logging::LogMessageFatal(
        kUnilibFile, line, absl::StrCat("dst_bytes >= src_bytes (", dst_len, " vs. ", src_len, ")"))
        .stream();
  }
  // A replacement that is one printable ASCII byte is itself valid. That keeps the repaired text
  // at its original length and lets the next scan step past the replacement.
  if (!(replace_char >= 0x20 && replace_char <= 0x7E)) {
    base_logging::LogMessageFatal(kUnilibFile, line + 1,
                                  "replace_char >= 0x20 && replace_char <= 0x7E")
        .stream();
  }
}

// Repairs `dst` (already holding the text) from `from` on with the
// structural span.
void RepairStructural(char* dst, int len, int from, char replace_char) {
  // Starting at `from` skips a prefix the caller already knows to be valid. Each pass spans the
  // valid run, then overwrites the single byte it stopped at. A sequence cut short therefore
  // becomes one replacement per byte: a trailing 'E2 82' turns into two replace chars.
  int pos = from;
  while (pos < len) {
    pos += SpanStructurallyValid(dst + pos, len - pos);
    if (pos >= len) break;
    dst[pos++] = replace_char;
  }
}

void RepairInterchange(char* dst, int len, char replace_char) {
  int pos = 0;
  while (pos < len) {
    int consumed = 0;
    // StateTableScan reports in `consumed` how many bytes it accepted. The byte right after them
    // is the one replaced.
    StateTableScan(kInterchangeValid, absl::string_view(dst + pos, len - pos), &consumed);
    pos += consumed;
    if (pos >= len) break;
    dst[pos++] = replace_char;
  }
}

// The ASCII checks: 8-byte blocks with the interchange range test, then
// single bytes. Returns the offset of the first byte that is not
// interchange-valid ASCII.
int AsciiSpan(const uint8_t* src, int len) {
  // fast_flags holds one entry per byte value. Both loops below treat a zero entry as a byte that
  // passes as interchange-valid ASCII.
  const uint8_t* const flags = kInterchangeValid.fast_flags;
  int i = 0;
  while (len - i >= 8) {
    uint32_t w0, w1;
    std::memcpy(&w0, src + i, 4);
    std::memcpy(&w1, src + i + 4, 4);
    // Subtracting 0x20 from a byte below 0x20 borrows into its top bit. Adding 0x01 to a byte of
    // 0x7F or more sets its top bit, or finds it set already. A clear 0x80808080 mask thus means
    // all eight bytes lie in 0x20..0x7E. Borrows and carries can leak between bytes, so a set bit
    // only triggers the table check below. Example: a block holding a tab (0x09) sets the mask,
    // yet if the tab's flag is zero the block passes and i advances by 8.
    const uint32_t lo = 0x20202020u, hi = 0x01010101u;
    if ((((w0 - lo) | (w0 + hi) | (w1 - lo) | (w1 + hi)) & 0x80808080u) != 0) {
      // A flagged byte in the first half stops the block loop at i. A flagged byte only in the
      // second half first moves i past the clean first half. Either way the byte loop below then
      // finds the exact offset.
      if ((flags[src[i]] | flags[src[i + 1]] | flags[src[i + 2]] | flags[src[i + 3]]) != 0) break;
      if ((flags[src[i + 4]] | flags[src[i + 5]] | flags[src[i + 6]] | flags[src[i + 7]]) != 0) {
        i += 4;
        break;
      }
    }
    i += 8;
  }
  while (i < len && flags[src[i]] == 0) ++i;
  // The result equals len when every byte passes.
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------
// Single characters.

int DecodeChar(const char* src, int len, char32_t* cp) {
  *cp = kReplacementChar;
  // Returns the number of bytes taken and sets *cp. It returns 0 when len is zero or negative, or
  // when the sequence runs past len and more input is needed. It returns 1, leaving U+FFFD, for a
  // byte that begins no valid character. Otherwise it returns the sequence length. Example: 'C3
  // A9' gives (0x03 << 6) | 0x29 = 0xE9 and returns 2. 'C0 80' decodes to 0, below 0x80, an
  // overlong form, so it returns 1.
  if (len <= 0) return 0;
  const uint8_t* s = U(src);
  const uint8_t b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // A lead byte that is not ASCII needs a second byte before anything can be judged.
  if (len < 2) return 0;
  if (!IsContinuation(s[1])) return 1;
  // Lead bytes from 0xE0 up announce at least three bytes; from 0xF0 up, four.
  if (b0 >= 0xE0) {
    if (len < 3) return 0;
    if (!IsContinuation(s[2])) return 1;
    if (b0 >= 0xF0) {
      if (len < 4) return 0;
      // Lead bytes above 0xF7 cannot start any sequence.
      if (b0 > 0xF7 || !IsContinuation(s[3])) return 1;
      const char32_t v =
          (b0 & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F);
      // Rejects overlong four-byte forms below 0x10000 and values past the Unicode range. Example:
      // 'F4 90 80 80' gives 0x100000 | 0x10000 = 0x110000, so it returns 1.
      if (v < 0x10000 || v > 0x10FFFF) return 1;
      *cp = v;
      return 4;
    }
    const char32_t v = (b0 & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    // Overlong three-byte forms, whose value is below 0x800, are rejected.
    if (v < 0x800) return 1;
    *cp = v;
    return 3;
  }
  if (b0 >= 0xC0) {
    const char32_t v = (b0 & 0x1F) << 6 | (s[1] & 0x3F);
    if (v < 0x80) return 1;
    *cp = v;
    return 2;
  }
  return 1;  // A stray continuation byte.
}

int DecodeCharUnbounded(const char* src, char32_t* cp) {
  const uint8_t* s = U(src);
  const uint8_t b0 = s[0];
  // Only as many bytes as the lead byte announces are read.
  const int want = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // avail counts the lead plus the continuation bytes that directly follow it, up to want. Passing
  // avail as the length keeps DecodeChar from judging any byte past the first non-continuation
  // byte.
  int avail = 1;
  while (avail < want && IsContinuation(s[avail])) ++avail;
  const int used = DecodeChar(src, avail, cp);
  // A sequence cut short, which DecodeChar reports as 0, counts as one byte here, so a caller's
  // loop always advances. Example: 'E2 82 41' gives avail 2, DecodeChar returns 0, and the result
  // is 1 with U+FFFD.
  return used == 0 ? 1 : used;
}

bool TryDecodeChar(const char* src, int len, char32_t* cp, int* bytes_used) {
  *bytes_used = DecodeChar(src, len, cp);
  if (*bytes_used == 0) return false;
  // Every invalid case returns 1 with U+FFFD, so a U+FFFD that took 3 bytes is a genuine one and
  // counts as success.
  return *cp != kReplacementChar || *bytes_used == 3;
}

// Writes 1 to 4 bytes, so dst needs room for 4. Values of 0x110000 and above are written as U+FFFD
// in 3 bytes. Example: U+20AC gives E2 82 AC.
int EncodeChar(char* dst, char32_t cp) {
  uint8_t* d = reinterpret_cast<uint8_t*>(dst);
  if (cp < 0x80) {
    d[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    d[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    d[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp >= 0x110000) cp = kReplacementChar;
  if (cp > 0xFFFF) {
    d[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    d[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    d[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    d[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
  }
  d[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
  d[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  d[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 3;
}

// Agrees with EncodeChar: values past 0x10FFFF count 3, because EncodeChar writes them as U+FFFD.
int EncodedLength(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp >= 0x10000 && cp <= 0x10FFFF) return 4;
  return 3;
}

int EncodedLength(const char32_t* cps, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += EncodedLength(cps[i]);
  return total;
}

// Compares only the length the lead byte announces with len, and leads 0x80..0xDF count as
// two-byte. Continuation bytes are not checked. Example: 'E2 41' is incomplete with len 2, but
// with len 3 it is complete whatever the third byte is.
bool IsCompleteChar(const char* src, int len) {
  if (len <= 0) return false;
  const uint8_t b0 = U(src)[0];
  if (b0 < 0x80) return true;
  if (b0 < 0xE0) return len >= 2;
  if (b0 < 0xF0) return len >= 3;
  return len >= 4;
}

bool IsValidCodepoint(absl::string_view text) {
  if (text.empty()) return false;
  char32_t cp;
  // Only the first character is decoded, from at most 4 bytes; any bytes after it do not affect
  // the result.
  const int len = text.size() > 4 ? 4 : static_cast<int>(text.size());
  const int used = DecodeChar(text.data(), len, &cp);
  if (used == 0) return false;
  if (cp == kReplacementChar && used != 3) return false;
  // Surrogates D800..DFFF are rejected here even when their three-byte form decodes.
  return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Allows tab, LF, FF, CR and printable ASCII. Beyond those it excludes C0 and C1 controls, DEL,
// surrogates, U+FDD0..U+FDEF and code points whose low 16 bits are FFFE or FFFF.
bool IsInterchangeValidCodepoint(int cp) {
  if (cp < 0) return false;
  if (cp == 0x09 || cp == 0x0A || cp == 0x0C || cp == 0x0D) return true;
  if (cp >= 0x20 && cp <= 0x7E) return true;
  // Catches FFFE and FFFF in every plane, e.g. 0x1FFFF & 0xFFFE = 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFDCF) ||
         (cp >= 0xFDF0 && cp <= 0x10FFFF);
}

// ---------------------------------------------------------------------------
// Validation.

int SpanStructurallyValid(absl::string_view text) {
  // StateTableSpan leaves in span the length of the valid prefix.
  int span = 0;
  StateTableSpan(kStructurallyValid, text, &span);
  return span;
}

// A negative length is read as 0.
int SpanStructurallyValid(const char* src, int len) {
  return SpanStructurallyValid(absl::string_view(src, len < 0 ? 0 : len));
}

// A negative len gives false, since the span is then 0.
bool IsStructurallyValid(const char* src, int len) {
  return SpanStructurallyValid(src, len) == len;
}

bool IsStructurallyValid(absl::string_view text) {
  return static_cast<size_t>(SpanStructurallyValid(text)) == text.size();
}

// Scans chunk by chunk without flattening the cord. Bytes past a chunk's valid span may start a
// character that ends in the next chunk. Up to 3 of them, one less than the longest sequence, are
// carried and rescanned with that chunk; more than 3 cannot be such a start. Example: for chunks
// "a\xC3" and "\xA9b", C3 is carried, then "C3 A9 62" spans fully and the carry empties.
bool IsStructurallyValid(const absl::Cord& cord) {
  std::string carry;
  for (absl::string_view chunk : cord.Chunks()) {
    absl::string_view scanned = chunk;
    if (!carry.empty()) {
      carry.append(chunk.data(), chunk.size());
      scanned = carry;
    }
    const size_t span = static_cast<size_t>(SpanStructurallyValid(scanned));
    const size_t left = scanned.size() - span;
    if (left > 3) return false;
    carry = std::string(scanned.substr(span));
  }
  // Bytes still carried at the end leave the text invalid.
  return carry.empty();
}

bool IsInterchangeValid(absl::string_view text) {
  return static_cast<size_t>(SpanInterchangeValid(text)) == text.size();
}

bool IsInterchangeValid(const char* src, int len) {
  return IsInterchangeValid(absl::string_view(src, len < 0 ? 0 : len));
}

// Unlike the structural span, this uses StateTableScan, which reports the bytes it accepted in
// consumed.
int SpanInterchangeValid(absl::string_view text) {
  int consumed = 0;
  StateTableScan(kInterchangeValid, text, &consumed);
  return consumed;
}

int SpanInterchangeValid(const char* src, int len) {
  return SpanInterchangeValid(absl::string_view(src, len < 0 ? 0 : len));
}

// kInterchangeLatin1 has one entry per byte value, and zero rejects. A zero or negative len gives
// true.
bool IsInterchangeValidLatin1(const char* src, int len) {
  for (int i = 0; i < len; ++i) {
    if (kInterchangeLatin1[U(src)[i]] == 0) return false;
  }
  return true;
}

// A negative len counts as 0, so it gives true.
bool IsInterchangeValidAscii(const char* src, int len) {
  return SpanInterchangeValidAscii(src, len) == (len < 0 ? 0 : len);
}

bool IsInterchangeValidAscii(absl::string_view text) {
  return IsInterchangeValidAscii(text.data(), static_cast<int>(text.size()));
}

// Checking len here keeps AsciiSpan from running with a zero or negative length.
int SpanInterchangeValidAscii(const char* src, int len) {
  return len <= 0 ? 0 : AsciiSpan(U(src), len);
}

int SpanInterchangeValidAscii(absl::string_view text) {
  return SpanInterchangeValidAscii(text.data(), static_cast<int>(text.size()));
}

// ---------------------------------------------------------------------------
// Repair.

int ReplaceStructurallyInvalid(const char* src, int src_len, char replace_char, char* dst,
                               int dst_len) {
  // Any fatal check happens before anything is written.
  CheckRepairArguments(src_len, dst_len, replace_char, 127);
  // Zero and negative lengths come back unchanged with nothing written. Otherwise the return value
  // is src_len, since replacement never changes the length. Example: 'a FF b' with '?' gives
  // "a?b".
  if (src_len <= 0) return src_len;
  // memmove allows src and dst to overlap; the repair then runs on dst alone.
  if (src != dst) std::memmove(dst, src, src_len);
  RepairStructural(dst, src_len, 0, replace_char);
  return src_len;
}

std::string ReplaceStructurallyInvalidCopy(const char* src, int len, char replace_char) {
  // A negative len gives an empty string. The output is exactly as long as the input, which
  // satisfies the length check.
  std::string out(len < 0 ? 0 : len, '\0');
  ReplaceStructurallyInvalid(src, static_cast<int>(out.size()), replace_char, &out[0],
                             static_cast<int>(out.size()));
  return out;
}

void ReplaceStructurallyInvalidInPlace(std::string* s, char replace_char) {
  // Source and destination are the same buffer, so nothing is copied.
  if (s == nullptr || s->empty()) return;
  const int len = static_cast<int>(s->size());
  ReplaceStructurallyInvalid(&(*s)[0], len, replace_char, &(*s)[0], len);
}

absl::string_view StructurallyValidView(absl::string_view text, std::string* storage,
                                        char replace_char) {
  // Valid text comes back as the caller's own bytes, and storage stays untouched. Otherwise the
  // result points into *storage and lasts only while *storage is unchanged.
  const int span = SpanStructurallyValid(text);
  if (static_cast<size_t>(span) == text.size()) return text;
  // Lengths of 0 always pass the size check, so only replace_char is checked, and only when a
  // repair is needed.
  CheckRepairArguments(0, 0, replace_char, 127);
  storage->assign(text.data(), text.size());
  // Repair starts at span, the first bad byte, since the prefix before it is known valid.
  RepairStructural(&(*storage)[0], static_cast<int>(storage->size()), span, replace_char);
  return *storage;
}

int ReplaceInterchangeInvalid(const char* src, int src_len, char replace_char, char* dst,
                              int dst_len) {
  // Same contract as ReplaceStructurallyInvalid, but a byte is replaced wherever the interchange
  // scan stops.
  CheckRepairArguments(src_len, dst_len, replace_char, 219);
  if (src_len <= 0) return src_len;
  if (src != dst) std::memmove(dst, src, src_len);
  RepairInterchange(dst, src_len, replace_char);
  return src_len;
}

std::string ReplaceInterchangeInvalidCopy(const char* src, int len, char replace_char) {
  std::string out(len < 0 ? 0 : len, '\0');
  ReplaceInterchangeInvalid(src, static_cast<int>(out.size()), replace_char, &out[0],
                            static_cast<int>(out.size()));
  return out;
}

std::string ReplaceInterchangeInvalidCopy(absl::string_view text, char replace_char) {
  return ReplaceInterchangeInvalidCopy(text.data(), static_cast<int>(text.size()), replace_char);
}

void ReplaceInterchangeInvalidInPlace(std::string* s, char replace_char) {
  if (s == nullptr || s->empty()) return;
  const int len = static_cast<int>(s->size());
  ReplaceInterchangeInvalid(&(*s)[0], len, replace_char, &(*s)[0], len);
}

// ---------------------------------------------------------------------------
// Character boundaries.

int TruncateToCharBoundary(const char* src, int pos) {
  // Returns the largest character boundary not after pos, judged from the bytes before pos. src
  // must hold at least pos bytes.
  if (pos <= 0) return 0;
  const uint8_t* s = U(src);
  // An ASCII byte just before pos ends a character, so pos is a boundary already.
  if (s[pos - 1] < 0x80) return pos;
  int i = pos - 1;
  while (i >= 0 && IsContinuation(s[i])) --i;
  // When only continuation bytes come before pos, the sole boundary is 0.
  if (i < 0) return 0;
  const int len = kSequenceLength[s[i] >> 4];
  // If the sequence the lead announces runs past pos, the cut falls before the lead; otherwise it
  // falls after the sequence. Example: a lead at 2 announcing 3 bytes, with pos 4, gives 2 + 3 >
  // 4, so 2.
  return i + len > pos ? i : i + len;
}

bool FirstCharEquals(const char* a, const char* b) {
  // The length comes from kSequenceLength, indexed by the high four bits of a's lead byte. strncmp
  // also stops at a NUL that both share.
  const int len = kSequenceLength[U(a)[0] >> 4];
  return std::strncmp(a, b, len) == 0;
}

void TrimPartialChars(absl::string_view* text) {
  const uint8_t* s = U(text->data());
  int n = static_cast<int>(text->size());
  if (n == 0) return;
  // Text that starts with a non-continuation byte and ends in ASCII needs no trimming.
  if (!IsContinuation(s[0]) && s[n - 1] < 0x80) return;
  int last = n - 1;
  while (last >= 0 && IsContinuation(s[last])) --last;
  // Text made only of continuation bytes becomes empty.
  if (last < 0) {
    *text = text->substr(0, 0);
    return;
  }
  const int len = kSequenceLength[s[last] >> 4];
  // The last sequence stays only if all its announced bytes are present; otherwise the cut falls
  // before its lead. Example: for "\x82ab\xE2", the lead is at 3; if it announces more than the 1
  // byte left, n becomes 3 and trimming the front leaves "ab".
  n = (n - last < len) ? last : last + len;
  // Leading continuation bytes belong to a character that began before the text, so they are
  // dropped.
  int first = 0;
  while (first < n && IsContinuation(s[first])) ++first;
  *text = text->substr(first, n - first);
}

// ---------------------------------------------------------------------------
// Case, width and escaping transforms.

namespace {

// Source lines under which each transform reports invalid input.
enum InvalidInputLine {
  kFoldCaseToBufferLine = 409,
  kFoldCaseLine = 428,
  kToLowerToBufferLine = 466,
  kToLowerLine = 489,
  kToLowerNormalizedToBufferLine = 525,
  kToLowerNormalizedLine = 545,
  kToUpperToBufferLine = 580,
  kToUpperLine = 597,
  kToTitleLine = 626,
  kScanAndReplaceLine = 690,
  kEscapeUnicodeToBufferLine = 905,
  kEscapeUnicodeLine = 952,
};

// Inputs and outputs up to this many bytes need no heap. FoldCaseToBuffer also logs at most this
// many bytes of invalid input.
constexpr int kStackBufferSize = 256;

// A work buffer that lives on the stack up to kStackBufferSize bytes.
class WorkBuffer {
 public:
  explicit WorkBuffer(int size) { Resize(size); }
  // Resize keeps no contents: above kStackBufferSize it allocates a fresh heap block, which frees
  // any earlier one. Callers copy out what they need before resizing.
  void Resize(int size) {
    size_ = size;
    if (size <= kStackBufferSize) {
      data_ = stack_;
    } else {
      heap_.reset(new char[size]);
      data_ = heap_.get();
    }
  }
  char* data() { return data_; }
  int size() const { return size_; }

 private:
  char stack_[kStackBufferSize];
  std::unique_ptr<char[]> heap_;
  char* data_ = stack_;
  int size_ = 0;
};

// Calls `fn(text)` with `src`, or with a copy of it when it shares bytes with
// the destination `dst` of `dst_cap` bytes: the transforms write the
// destination while they still read the source, so an output that overlaps
// the input gives what it gives apart from it.
template <typename Fn>
auto WithSourceApart(absl::string_view src, const char* dst, int dst_cap, Fn fn) {
  // A copy is made only when dst has room and overlaps src. Both branches hand fn a view, so they
  // return the same type.
  if (dst_cap <= 0 || !strings::internal::Overlap(src, absl::string_view(dst, dst_cap))) {
    return fn(src);
  }
  const int n = static_cast<int>(src.size());
  // The copy lives only until fn returns, so fn must not keep the view.
  WorkBuffer copy(n);
  std::memcpy(copy.data(), src.data(), n);
  return fn(absl::string_view(copy.data(), n));
}

// Calls `fn(text, repaired)` with `src` when it is structurally valid.
// Otherwise logs the source (at most `log_limit` bytes when not negative) at
// ERROR and calls `fn` with a copy in which every invalid byte is a space.
template <typename Fn>
auto WithValidSource(absl::string_view src, int line, Fn fn, int log_limit = -1) {
  const int n = static_cast<int>(src.size());
  const int span = SpanStructurallyValid(src);
  // Through its second argument, fn learns whether it sees the caller's bytes (false) or a
  // repaired copy (true).
  if (span == n) return fn(src, false);
  // A negative log_limit, or one of at least n, logs all of src.
  const absl::string_view logged = log_limit >= 0 && log_limit < n ? src.substr(0, log_limit) : src;
  base_logging::LogMessage(kUnilibFile, line, 2).stream()
      << "Invalid UTF-8: " << absl::CEscape(logged);
  WorkBuffer copy(n);
  std::memcpy(copy.data(), src.data(), n);
  // Repair starts at the first invalid byte. Spaces keep the copy as long as src, so the counts
  // the core reports still match positions in src.
  RepairStructural(copy.data(), n, span, ' ');
  return fn(absl::string_view(copy.data(), n), true);
}

// The shared loop of the fold and lowercase cores: ASCII runs bypass the
// state machine, which hands them back through kExitDoAgain.
int CaseLoop(const StateMachine& m, absl::string_view src, char* dst, int dst_cap,
             int* bytes_consumed, int* bytes_filled, int* chars_changed, icu::Edits* edits) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  *chars_changed = 0;
  const char* s = src.data();
  const int n = static_cast<int>(src.size());
  // Empty input completes at once with all counts zero.
  if (n == 0) return kExitComplete;
  int consumed = 0, filled = 0, changed = 0;
  int e = kExitComplete;
  while (consumed < n) {
    int c = 0, f = 0, ch = 0;
    // A run that starts with an ASCII byte goes to LowerAsciiRun. Whatever it fills is recorded in
    // edits as unchanged.
    if (static_cast<uint8_t>(s[consumed]) < 0x80) {
      e = LowerAsciiRun(s + consumed, n - consumed, dst + filled, dst_cap - filled, &c, &f, &ch);
      if (edits != nullptr && f > 0) edits->addUnchanged(f);
      consumed += c;
      filled += f;
      changed += ch;
      // When the ASCII run reaches the end, the loop stops with LowerAsciiRun's exit code.
      if (consumed >= n) break;
    }
    e = GenericReplace(m, s + consumed, n - consumed, dst + filled, dst_cap - filled,
                       /*is_plain_text=*/false, &c, &f, &ch, edits);
    consumed += c;
    filled += f;
    changed += ch;
    // Any exit other than kExitDoAgain, such as kExitOutputFull, ends the call with the totals so
    // far.
    if (e != kExitDoAgain) break;
  }
  *bytes_consumed = consumed;
  *bytes_filled = filled;
  *chars_changed = changed;
  return e;
}

// Converts all of `src` with `core`, growing the output buffer by half
// whenever the core reports that it is full.
template <typename Core>
std::string ConvertInPasses(absl::string_view src, int initial_cap, Core core) {
  // Each pass appends the bytes the core filled and drops the prefix it consumed before the buffer
  // grows, so growing loses nothing. Example: a capacity of 8 grows to 12, then 18, then 27.
  std::string result;
  WorkBuffer buffer(initial_cap);
  for (;;) {
    int consumed = 0, filled = 0;
    const int e = core(src, buffer.data(), buffer.size(), &consumed, &filled);
    result.append(buffer.data(), filled);
    src.remove_prefix(consumed);
    // Any exit other than kExitOutputFull ends conversion.
    if (e != kExitOutputFull) break;
    // At least a few bytes more, so that tiny buffers grow too.
    buffer.Resize(buffer.size() + std::max(buffer.size() / 2, 4));
  }
  return result;
}

int N(absl::string_view s) { return static_cast<int>(s.size()); }

}  // namespace

int FoldCaseCore(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                 int* bytes_filled, int* chars_changed) {
  return WithSourceApart(src, dst, dst_cap, [&](absl::string_view text) {
    return CaseLoop(kFullCaseFold, text, dst, dst_cap, bytes_consumed, bytes_filled, chars_changed,
                    nullptr);
  });
}

int LowerCaseCore(absl::string_view src, bool simple_lowercase, bool fold_kana, char* dst,
                  int dst_cap, int* bytes_consumed, int* bytes_filled, int* chars_changed,
                  icu::Edits* edits) {
  // simple_lowercase takes precedence over fold_kana.
  const StateMachine& m = simple_lowercase ? kSimpleLower
                          : fold_kana      ? kLowerFoldWidthKana
                                           : kLowerFoldWidth;
  return WithSourceApart(src, dst, dst_cap, [&](absl::string_view text) {
    return CaseLoop(m, text, dst, dst_cap, bytes_consumed, bytes_filled, chars_changed, edits);
  });
}

int UpperCaseCore(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                  int* bytes_filled, int* chars_changed) {
  return WithSourceApart(src, dst, dst_cap, [&](absl::string_view text) {
    // Upper and title case go straight to GenericReplace, without CaseLoop's ASCII fast path and
    // without edits.
    return GenericReplace(kSimpleUpper, text.data(), N(text), dst, dst_cap,
                          /*is_plain_text=*/false, bytes_consumed, bytes_filled, chars_changed,
                          nullptr);
  });
}

int TitleCaseCore(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                  int* bytes_filled, int* chars_changed) {
  return WithSourceApart(src, dst, dst_cap, [&](absl::string_view text) {
    return GenericReplace(kSimpleTitle, text.data(), N(text), dst, dst_cap,
                          /*is_plain_text=*/false, bytes_consumed, bytes_filled, chars_changed,
                          nullptr);
  });
}

void FoldCaseToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                      int* bytes_filled) {
  // These buffer forms make a single pass into dst. When room runs out, *bytes_consumed stops
  // short of src's length, and the change count is dropped.
  WithValidSource(
      src, kFoldCaseToBufferLine,
      [&](absl::string_view text, bool) {
        int changed = 0;
        FoldCaseCore(text, dst, dst_cap, bytes_consumed, bytes_filled, &changed);
      },
      kStackBufferSize);
}

void ToLowerToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                     int* bytes_filled, icu::Edits* edits) {
  WithValidSource(src, kToLowerToBufferLine, [&](absl::string_view text, bool) {
    int changed = 0;
    LowerCaseCore(text, /*simple_lowercase=*/true, /*fold_kana=*/false, dst, dst_cap,
                  bytes_consumed, bytes_filled, &changed, edits);
  });
}

void ToLowerNormalizedToBuffer(absl::string_view src, bool fold_kana, char* dst, int dst_cap,
                               int* bytes_consumed, int* bytes_filled, icu::Edits* edits) {
  WithValidSource(src, kToLowerNormalizedToBufferLine, [&](absl::string_view text, bool) {
    int changed = 0;
    LowerCaseCore(text, /*simple_lowercase=*/false, fold_kana, dst, dst_cap, bytes_consumed,
                  bytes_filled, &changed, edits);
  });
}

void ToUpperToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                     int* bytes_filled) {
  WithValidSource(src, kToUpperToBufferLine, [&](absl::string_view text, bool) {
    int changed = 0;
    UpperCaseCore(text, dst, dst_cap, bytes_consumed, bytes_filled, &changed);
  });
}

std::string FoldCase(absl::string_view src) {
  return WithValidSource(src, kFoldCaseLine, [](absl::string_view text, bool) {
    const int n = N(text);
    // Starting room is n + n/16 + 8, e.g. 114 bytes for a 100-byte input, so most input converts
    // in one pass.
    return ConvertInPasses(text, n + n / 16 + 8,
                           [](absl::string_view s, char* d, int cap, int* c, int* f) {
                             int changed = 0;
                             return FoldCaseCore(s, d, cap, c, f, &changed);
                           });
  });
}

std::string FoldCase(const char* src, int len) { return FoldCase(absl::string_view(src, len)); }

std::string ToLower(absl::string_view src) {
  return WithValidSource(src, kToLowerLine, [](absl::string_view text, bool) {
    // Simple lowercasing, with n + 32 bytes of starting room.
    return ConvertInPasses(text, N(text) + 32,
                           [](absl::string_view s, char* d, int cap, int* c, int* f) {
                             int changed = 0;
                             return LowerCaseCore(s, true, false, d, cap, c, f, &changed, nullptr);
                           });
  });
}

std::string ToLower(const char* src, int len) { return ToLower(absl::string_view(src, len)); }

std::string ToLowerNormalized(absl::string_view src, bool fold_kana, icu::Edits* edits) {
  return WithValidSource(src, kToLowerNormalizedLine, [&](absl::string_view text, bool repaired) {
    // Edits are recorded only for input that needed no repair; for repaired input, null is passed
    // and the caller's edits stay untouched.
    icu::Edits* recorder = repaired ? nullptr : edits;
    return ConvertInPasses(
        text, N(text) + 8, [&](absl::string_view s, char* d, int cap, int* c, int* f) {
          int changed = 0;
          return LowerCaseCore(s, false, fold_kana, d, cap, c, f, &changed, recorder);
        });
  });
}

std::string ToUpper(absl::string_view src) {
  return WithValidSource(src, kToUpperLine, [](absl::string_view text, bool) {
    return ConvertInPasses(text, N(text) + 8,
                           [](absl::string_view s, char* d, int cap, int* c, int* f) {
                             int changed = 0;
                             return UpperCaseCore(s, d, cap, c, f, &changed);
                           });
  });
}

std::string ToUpper(const char* src, int len) { return ToUpper(absl::string_view(src, len)); }

std::string ToTitle(absl::string_view src) {
  return WithValidSource(src, kToTitleLine, [](absl::string_view text, bool) {
    return ConvertInPasses(text, N(text) + 8,
                           [](absl::string_view s, char* d, int cap, int* c, int* f) {
                             int changed = 0;
                             return TitleCaseCore(s, d, cap, c, f, &changed);
                           });
  });
}

// Replaces *out with the lowercased, width- and kana-folded form of src and returns the number of
// characters changed. Unlike ToLowerNormalized, it skips the validity check and the ASCII fast
// path.
int AppendLowerNormalized(absl::string_view src, std::string* out) {
  // A source inside `*out` is read from a copy, so that clearing `*out` first
  // does not lose it: the call then rewrites the text in place.
  std::string copy;
  src = strings::internal::ApartFrom(*out, src, &copy);
  out->clear();
  const int n = N(src);
  int pos = 0, changed = 0;
  // The buffer starts at src's length. An empty src skips the loop, leaves *out empty and returns
  // 0.
  WorkBuffer buffer(n);
  while (pos < n) {
    int c = 0, f = 0, ch = 0;
    const int e = GenericReplace(kLowerFoldWidthKana, src.data() + pos, n - pos, buffer.data(),
                                 buffer.size(), /*is_plain_text=*/false, &c, &f, &ch, nullptr);
    out->append(buffer.data(), f);
    pos += c;
    changed += ch;
    // A full buffer grows by half, at least 4 bytes, and the loop resumes at pos. kExitDoAgain
    // also resumes; any other exit stops.
    if (e == kExitOutputFull) {
      buffer.Resize(buffer.size() + std::max(buffer.size() / 2, 4));
    } else if (e != kExitDoAgain) {
      break;
    }
  }
  return changed;
}

void ScanAndReplace(absl::string_view src, char* dst, int dst_cap, bool is_plain_text,
                    int* bytes_consumed, int* bytes_filled, const StateMachine& scan,
                    const StateMachine& rewrite) {
  WithValidSource(src, kScanAndReplaceLine, [&](absl::string_view valid, bool) {
    *bytes_consumed = 0;
    *bytes_filled = 0;
    const int n = N(valid);
    // With less room than the valid input, nothing is written and both counts stay 0.
    if (dst_cap < n) return;
    WithSourceApart(valid, dst, dst_cap, [&](absl::string_view text) {
      int scanned = 0;
      StateTableScan(scan, text, &scanned);
      // The scan table finds the prefix that needs no rewriting. That prefix is copied as is, and
      // only the rest goes through GenericReplaceAll.
      if (scanned > 0) std::memcpy(dst, text.data(), scanned);
      *bytes_consumed = scanned;
      *bytes_filled = scanned;
      if (scanned < n) {
        int c = 0, f = 0, ch = 0;
        GenericReplaceAll(rewrite, text.data() + scanned, n - scanned, dst + scanned,
                          dst_cap - scanned, is_plain_text, &c, &f, &ch, nullptr);
        *bytes_consumed += c;
        *bytes_filled += f;
      }
    });
  });
}

void FullwidthToAsciiToBuffer(absl::string_view src, char* dst, int dst_cap, bool is_plain_text,
                              int* bytes_consumed, int* bytes_filled) {
  ScanAndReplace(src, dst, dst_cap, is_plain_text, bytes_consumed, bytes_filled,
                 kNeedsFullwidthToAscii, kFullwidthToAscii);
}

std::string FullwidthToAscii(absl::string_view src, bool is_plain_text) {
  // The first pass writes into n bytes. If input is left, each later pass takes the rest into a
  // fresh buffer of at least 32 bytes, doubling each time. Example: n = 10 starts the retries at
  // 32, then 64.
  const int n = N(src);
  std::string result(n, '\0');
  int consumed = 0, filled = 0;
  FullwidthToAsciiToBuffer(src, &result[0], n, is_plain_text, &consumed, &filled);
  result.resize(filled);
  int size = 2 * n <= 30 ? 32 : 2 * n;
  while (consumed < n) {
    WorkBuffer buffer(size);
    int c = 0, f = 0;
    FullwidthToAsciiToBuffer(src.substr(consumed), buffer.data(), size, is_plain_text, &c, &f);
    result.append(buffer.data(), f);
    consumed += c;
    size *= 2;
  }
  return result;
}

void FullwidthAlnumToAsciiToBuffer(absl::string_view src, char* dst, int dst_cap,
                                   int* bytes_consumed, int* bytes_filled) {
  ScanAndReplace(src, dst, dst_cap, /*is_plain_text=*/true, bytes_consumed, bytes_filled,
                 kNeedsFullwidthAlnumToAscii, kFullwidthAlnumToAscii);
}

std::string FullwidthAlnumToAscii(absl::string_view src) {
  // One pass into src.size() bytes; the result keeps only the bytes that pass filled.
  std::string result(src.size(), '\0');
  int consumed = 0, filled = 0;
  FullwidthAlnumToAsciiToBuffer(src, &result[0], N(src), &consumed, &filled);
  result.resize(filled);
  return result;
}

void KatakanaToHalfwidthToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                                 int* bytes_filled) {
  ScanAndReplace(src, dst, dst_cap, /*is_plain_text=*/true, bytes_consumed, bytes_filled,
                 kNeedsKatakanaToHalfwidth, kKatakanaToHalfwidth);
}

std::string KatakanaToHalfwidth(absl::string_view src) {
  const int n = N(src);
  std::string result(n, '\0');
  int consumed = 0, filled = 0;
  KatakanaToHalfwidthToBuffer(src, &result[0], n, &consumed, &filled);
  result.resize(filled);
  while (consumed < n) {
    // The room is twice the remaining input.
    const int size = 2 * (n - consumed);
    WorkBuffer buffer(size);
    int c = 0, f = 0;
    KatakanaToHalfwidthToBuffer(src.substr(consumed), buffer.data(), size, &c, &f);
    result.append(buffer.data(), f);
    consumed += c;
    if (c == 0) break;  // Cannot happen with twice the room; never spin.
  }
  return result;
}

namespace {

// Writes the escape of `cp` to `out` (room for 10 bytes); returns its length.
int EscapeCodepoint(char32_t cp, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (cp) {
    case '\n':
      out[0] = '\\';
      out[1] = 'n';
      return 2;
    case '\r':
      out[0] = '\\';
      out[1] = 'r';
      return 2;
    case '\t':
      out[0] = '\\';
      out[1] = 't';
      return 2;
    case '"':
    case '\'':
    case '\\':
      out[0] = '\\';
      out[1] = static_cast<char>(cp);
      return 2;
    default:
      break;
  }
  // Printable ASCII other than the quotes and the backslash, handled above, stays as it is.
  if (cp >= 0x20 && cp <= 0x7E) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  const int digits = cp > 0xFFFF ? 8 : 4;
  out[0] = '\\';
  out[1] = digits == 8 ? 'U' : 'u';
  for (int i = 0; i < digits; ++i) out[2 + i] = kHex[(cp >> (4 * (digits - 1 - i))) & 0xF];
  return 2 + digits;
}

}  // namespace

void EscapeUnicodeToBuffer(absl::string_view src, char* dst, int dst_cap, int* bytes_consumed,
                           int* bytes_filled) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  // Empty input or no room returns before the validity check, so nothing is logged.
  if (src.empty() || dst_cap <= 0) return;
  WithValidSource(src, kEscapeUnicodeToBufferLine, [&](absl::string_view valid, bool) {
    WithSourceApart(valid, dst, dst_cap, [&](absl::string_view text) {
      const int n = N(text);
      int in = 0, out = 0;
      char escape[10];
      while (in < n && out < dst_cap) {
        char32_t cp;
        // The text is valid here, with invalid bytes already spaces, so each call decodes one
        // whole character.
        const int len = DecodeCharUnbounded(text.data() + in, &cp);
        const int escape_len = EscapeCodepoint(cp, escape);
        // An escape that does not fit stops the loop before it. Escapes are never split, and
        // *bytes_consumed ends on a character boundary.
        if (escape_len > dst_cap - out) break;
        std::memcpy(dst + out, escape, escape_len);
        in += len;
        out += escape_len;
      }
      *bytes_consumed = in;
      *bytes_filled = out;
    });
  });
}

// No room limit applies here: the result grows as needed, up to 10 bytes per character.
std::string EscapeUnicode(absl::string_view src) {
  return WithValidSource(src, kEscapeUnicodeLine, [](absl::string_view text, bool) {
    std::string result;
    const int n = N(text);
    char escape[10];
    for (int in = 0; in < n;) {
      char32_t cp;
      in += DecodeCharUnbounded(text.data() + in, &cp);
      result.append(escape, EscapeCodepoint(cp, escape));
    }
    return result;
  });
}

std::string EscapeUnicode(const char* src, int len) {
  return EscapeUnicode(absl::string_view(src, len));
}

}  // namespace utf8
