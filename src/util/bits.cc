// Copyright 2026 The Kobal Authors.

#include "util/bits.h"

namespace bits {
namespace {

// Entry i holds the number of set bits of i.
constexpr struct ByteCounts {
  uint8_t count[256];
  constexpr ByteCounts() : count() {
    // Each entry reuses entry i/2, which holds the same bits shifted right and is already filled:
    // count[6] = 0 + count[3] = 2, and count[0] stays 0 from count().
    for (int i = 0; i < 256; ++i) count[i] = static_cast<uint8_t>((i & 1) + count[i / 2]);
  }
} kByteCounts;

inline int Count(uint8_t byte) { return kByteCounts.count[byte]; }

}  // namespace

int PopcountBytes(const void* bytes, int32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  int total = 0;
  int32_t i = 0;
  // Four bytes per pass; the tail loop takes the remaining zero to three, and a length of zero or
  // less gives 0.
  for (; i + 4 <= length; i += 4) {
    total += Count(p[i]) + Count(p[i + 1]) + Count(p[i + 2]) + Count(p[i + 3]);
  }
  for (; i < length; ++i) total += Count(p[i]);
  return total;
}

int PopcountXorBytes(const void* a, const void* b, int32_t length) {
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  int total = 0;
  int32_t i = 0;
  for (; i + 2 <= length; i += 2) {
    total += Count(pa[i] ^ pb[i]) + Count(pa[i + 1] ^ pb[i + 1]);
  }
  // After the pairs, at most one byte is left.
  if (i < length) total += Count(pa[i] ^ pb[i]);
  return total;
}

int PopcountXorBytesCapped(const void* a, const void* b, int32_t length, int32_t cap) {
  if (cap < 0) return 0;
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  int total = 0;
  for (int32_t i = 0; i < length; ++i) {
    total += Count(pa[i] ^ pb[i]);
    // The result is exact only when it is at most cap; past that it is just some value above cap.
    if (total > cap) break;
  }
  return total;
}

int Log2Floor(uint32_t n) {
  if (n == 0) return -1;
  int log = 0;
  // Halving search: n=40 shifts only at width 4 (n becomes 2, log 4), and the final step adds 1
  // because n > 1, giving 5.
  for (int width = 16; width >= 2; width /= 2) {
    // Keeps the shifted value when it is nonzero, without a branch.
    const int shift = (n >> width) != 0 ? width : 0;
    n >>= shift;
    log += shift;
  }
  return log + (n > 1 ? 1 : 0);
}

int Log2Floor64(uint64_t n) {
  const uint32_t high = static_cast<uint32_t>(n >> 32);
  if (high != 0) return 32 + Log2Floor(high);
  return Log2Floor(static_cast<uint32_t>(n));
}

// Adds 1 only when n has more than one set bit: n=5 gives 2+1=3, n=4 gives 2, n=0 gives -1.
int Log2Up32(uint32_t n) { return Log2Floor(n) + ((n & (n - 1)) != 0 ? 1 : 0); }

int Log2Up64(uint64_t n) { return Log2Floor64(n) + ((n & (n - 1)) != 0 ? 1 : 0); }

int Log2Down128(absl::uint128 n) {
  const uint64_t high = absl::Uint128High64(n);
  const uint64_t low = absl::Uint128Low64(n);
  const uint32_t quarters[4] = {static_cast<uint32_t>(low), static_cast<uint32_t>(low >> 32),
                                static_cast<uint32_t>(high), static_cast<uint32_t>(high >> 32)};
  // The top quarter is checked first; the lowest quarter goes to Log2Floor so that zero still
  // yields -1.
  for (int q = 3; q > 0; --q) {
    if (quarters[q] != 0) return Log2Floor(quarters[q]) + 32 * q;
  }
  return Log2Floor(quarters[0]);
}

int Log2Up128(absl::uint128 n) {
  // n & (n - 1), with the borrow of the low half carried into the high half.
  const uint64_t high = absl::Uint128High64(n);
  const uint64_t low = absl::Uint128Low64(n);
  const uint64_t borrow = low == 0 ? 1 : 0;
  // For n=2^64: low=0, borrow=1, and high&(high-1) is 0, so n counts as a power of two and the
  // result is 64.
  const bool not_power_of_two = ((low & (low - 1)) | (high & (high - borrow))) != 0;
  return Log2Down128(n) + (not_power_of_two ? 1 : 0);
}

int LowestBitIndex(uint32_t n) {
  int index = 0;
  for (int width = 16; width >= 1; width /= 2) {
    const uint32_t low_mask = (uint32_t{1} << width) - 1;
    // A zero input shifts at every width and returns 16+8+4+2+1=31.
    const int shift = (n & low_mask) == 0 ? width : 0;
    n >>= shift;
    index += shift;
  }
  return index;
}

int LeadingZeros32(uint32_t n) {
  int zeros = 0;
  for (int width = 16; width >= 1; width /= 2) {
    const int shift = (n >> (32 - width)) == 0 ? width : 0;
    n <<= shift;
    zeros += shift;
  }
  // The halving leaves the top bit set for any nonzero input.
  return zeros + (n == 0 ? 1 : 0);
}

int LeadingZeros64(uint64_t n) {
  int zeros = 0;
  for (int width = 32; width >= 1; width /= 2) {
    const int shift = (n >> (64 - width)) == 0 ? width : 0;
    n <<= shift;
    zeros += shift;
  }
  // For zero, every step shifts, giving 63, and the final check adds 1 for 64.
  return zeros + (n == 0 ? 1 : 0);
}

}  // namespace bits
