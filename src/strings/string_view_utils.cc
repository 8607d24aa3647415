/*
 * Implements the string view helpers declared in the header. The functions that take a view
 * pointer only narrow that view through remove_prefix or remove_suffix, and they do so after the
 * scan is done. CommonPrefix compares eight bytes at a time through LoadWord and falls back to
 * byte compares for short views. CaseInsensitiveHash lowercases a copy of the text with
 * LowercaseWord, runs FNV-1a over it, and XORs the result with the address of kHashSeedAnchor,
 * which is constant within one process.
 */
#include "strings/string_view_utils.h"

#include <cstring>
#include <string>

#include "absl/base/internal/endian.h"
#include "absl/numeric/bits.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

namespace strings {

// Counts the whitespace run first, then narrows once, so an all-whitespace view ends empty and its
// full size is returned.
size_t StripLeadingWhitespace(absl::string_view* text) {
  size_t n = 0;
  while (n < text->size() && absl::ascii_isspace(static_cast<unsigned char>((*text)[n]))) ++n;
  text->remove_prefix(n);
  return n;
}

size_t StripTrailingWhitespace(absl::string_view* text) {
  size_t n = 0;
  const size_t size = text->size();
  while (n < size && absl::ascii_isspace(static_cast<unsigned char>((*text)[size - n - 1]))) ++n;
  text->remove_suffix(n);
  return n;
}

size_t StripWhitespace(absl::string_view* text) {
  // Leading runs first, so on an all-whitespace view the trailing pass sees an empty view: " \t "
  // gives 3 + 0.
  const size_t front = StripLeadingWhitespace(text);
  return front + StripTrailingWhitespace(text);
}

size_t SkipPastChar(absl::string_view* text, char c) {
  const size_t pos = text->find(c);
  // The found byte is consumed too: in "key=value" '=' sits at 3, so 4 bytes go and "value"
  // remains.
  const size_t consumed = pos == absl::string_view::npos ? text->size() : pos + 1;
  text->remove_prefix(consumed);
  return consumed;
}

bool ConsumeLeadingDigits(absl::string_view* text, uint64_t* value) {
  uint64_t result = 0;
  size_t n = 0;
  while (n < text->size() && absl::ascii_isdigit(static_cast<unsigned char>((*text)[n]))) {
    const uint64_t next = result * 10 + static_cast<uint64_t>((*text)[n] - '0');
    // Without wrap-around next >= 10 * result, so next / 8 >= result; a wrap
    // always lands below that.
    if ((next >> 3) < result) return false;
    result = next;
    ++n;
  }
  // Nothing has been written yet, so a failed read leaves both the view and *value unchanged.
  if (n == 0) return false;
  text->remove_prefix(n);
  *value = result;
  return true;
}

size_t FindIgnoreCase(absl::string_view haystack, absl::string_view needle, size_t start) {
  // The size check comes before the subtraction so that haystack.size() - start cannot wrap; an
  // empty needle with start equal to the size passes and matches at start.
  if (start > haystack.size() || haystack.size() - start < needle.size()) {
    return absl::string_view::npos;
  }
  const size_t last = haystack.size() - needle.size();
  for (size_t pos = start; pos <= last; ++pos) {
    // Each candidate position gets a full folded compare, so the cost grows with haystack length
    // times needle length.
    if (absl::StartsWithIgnoreCase(haystack.substr(pos), needle)) return pos;
  }
  return absl::string_view::npos;
}

namespace {

uint64_t LoadWord(const char* p) {
  uint64_t word;
  // memcpy reads from any alignment; the little-endian conversion puts the byte at p in the lowest
  // bits on every host, which the countr_zero arithmetic in CommonPrefix depends on.
  memcpy(&word, p, sizeof(word));
  return absl::little_endian::FromHost64(word);
}

}  // namespace

absl::string_view CommonPrefix(absl::string_view a, absl::string_view b) {
  const size_t limit = a.size() < b.size() ? a.size() : b.size();
  const char* pa = a.data();
  const char* pb = b.data();
  if (limit >= 8) {
    size_t i = 0;
    for (; i + 8 <= limit; i += 8) {
      const uint64_t diff = LoadWord(pa + i) ^ LoadWord(pb + i);
      // The lowest set bit of diff falls in the first differing byte: if bytes 0-2 match and byte
      // 3 differs, countr_zero is 24 to 31, so the prefix ends at i + 3.
      if (diff != 0) return absl::string_view(pa, i + absl::countr_zero(diff) / 8);
    }
    if (i < limit) {
      // One overlapping compare covers the tail; its first bytes are known
      // to match already.
      const size_t tail = limit - 8;
      const uint64_t diff = LoadWord(pa + tail) ^ LoadWord(pb + tail);
      if (diff != 0) return absl::string_view(pa, tail + absl::countr_zero(diff) / 8);
    }
    return absl::string_view(pa, limit);
  }
  size_t i = 0;
  for (; i + 2 <= limit; i += 2) {
    if (pa[i] != pb[i]) return absl::string_view(pa, i);
    if (pa[i + 1] != pb[i + 1]) return absl::string_view(pa, i + 1);
  }
  // Picks up the odd last byte left by the paired loop.
  if (i < limit && pa[i] == pb[i]) ++i;
  return absl::string_view(pa, i);
}

absl::string_view CommonSuffix(absl::string_view a, absl::string_view b) {
  if (a.empty() || b.empty()) return absl::string_view();
  const char* ea = a.data() + a.size();
  const char* eb = b.data() + b.size();
  const size_t limit = a.size() < b.size() ? a.size() : b.size();
  size_t n = 0;
  while (n < limit && ea[-1 - static_cast<ptrdiff_t>(n)] == eb[-1 - static_cast<ptrdiff_t>(n)]) {
    ++n;
  }
  return absl::string_view(ea - n, n);
}

namespace {

// Its address seeds the case-insensitive hash: fixed within a process, and
// different between processes wherever the library is loaded at a random
// address.
const char kHashSeedAnchor = 0;

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Lowercases the eight ASCII bytes of `word` at once: a byte gets 0x20 added
// exactly when it lies in 'A'..'Z'.
uint64_t LowercaseWord(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t ascii = ~word & kHigh;  // High bit set for bytes below 0x80.
  const uint64_t seven = word & ~kHigh;
  // seven is at most 0x7F and each added constant at most 0x3F, so no byte's sum carries into its
  // neighbour.
  const uint64_t above_a = seven + (0x80 - 'A') * kOnes;      // High bit when >= 'A'.
  const uint64_t above_z = seven + (0x80 - 'Z' - 1) * kOnes;  // High bit when > 'Z'.
  // 'A' (0x41) plus 0x3F reaches 0x80 while 0x41 plus 0x25 stays at 0x66, so only bytes in
  // 'A'..'Z' keep the high bit.
  const uint64_t upper = above_a & ~above_z & ascii;
  return word | (upper >> 2);  // 0x80 >> 2 == 0x20.
}

}  // namespace

uint64_t CaseInsensitiveHash(absl::string_view text) {
  // Works on a copy, so each call allocates a buffer as long as the text.
  std::string lower(text);
  size_t i = 0;
  for (; i + 8 <= lower.size(); i += 8) {
    uint64_t word;
    memcpy(&word, &lower[i], sizeof(word));
    word = LowercaseWord(word);
    memcpy(&lower[i], &word, sizeof(word));
  }
  for (; i < lower.size(); ++i)
    lower[i] = absl::ascii_tolower(static_cast<unsigned char>(lower[i]));

  uint64_t hash = kFnvOffsetBasis;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(lower.data());
  const size_t size = lower.size();
  size_t j = 0;
  for (; j + 4 <= size; j += 4) {
    hash = (hash ^ p[j]) * kFnvPrime;
    hash = (hash ^ p[j + 1]) * kFnvPrime;
    hash = (hash ^ p[j + 2]) * kFnvPrime;
    hash = (hash ^ p[j + 3]) * kFnvPrime;
  }
  for (; j < size; ++j) hash = (hash ^ p[j]) * kFnvPrime;
  // One constant XOR keeps equal lowercased texts equal, which lets a test cancel the seed out.
  return hash ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&kHashSeedAnchor));
}

}  // namespace strings
