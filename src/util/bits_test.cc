// Copyright 2026 The Kobal Authors.

#include "util/bits.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace {

// Reference counts by plain bit loops, to check the table-driven routines.
int SlowPopcount(const std::string& s) {
  int total = 0;
  for (unsigned char c : s) {
    // Each step of `c &= c - 1` clears the lowest set bit, so the loop runs once per set bit. For
    // 0x13 it goes 0x12, then 0x10, then 0, which counts 3.
    for (; c != 0; c &= c - 1) ++total;
  }
  return total;
}

// Reads `b` at every index of `a`, so `b` must be at least as long as `a`. The result has the
// length of `a`.
std::string Xor(const std::string& a, const std::string& b) {
  std::string out(a.size(), '\0');
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

// Checks every prefix of the two 17-byte strings, from empty to full, against the bit loop. The
// capped routine gets a cap of 1000, above the 136 bits that 17 bytes can hold, so it must return
// the full count.
TEST(PopcountTest, MatchesBitLoopForEveryLengthUpToSeventeen) {
  // Holds zero bytes, so the lengths are explicit.
  const std::string a("\xff\x01\x80\x7e\x00\x55\xaa\x0f\xf0\x13\x37\xc3\x3c\x99\x66\x81\x18", 17);
  const std::string b("\x0f\x01\x00\x7f\xff\x55\x00\x0e\xf1\x31\x73\xc3\x00\x99\x06\x80\x81", 17);
  ASSERT_EQ(a.size(), b.size());
  for (size_t n = 0; n <= a.size(); ++n) {
    const std::string pa = a.substr(0, n), pb = b.substr(0, n);
    const int len = static_cast<int>(n);
    // The routines get the whole strings but only `len` bytes, so counting any byte past the
    // prefix would differ from the reference computed on `pa` and `pb`.
    EXPECT_EQ(bits::PopcountBytes(a.data(), len), SlowPopcount(pa)) << n;
    EXPECT_EQ(bits::PopcountXorBytes(a.data(), b.data(), len), SlowPopcount(Xor(pa, pb))) << n;
    EXPECT_EQ(bits::PopcountXorBytesCapped(a.data(), b.data(), len, 1000),
              SlowPopcount(Xor(pa, pb)))
        << n;
  }
}

TEST(PopcountTest, NonPositiveLengthCountsNothing) {
  const char bytes[] = "\xff\xff\xff\xff";
  // If the four 0xff bytes were read, they would count 32. A zero therefore shows that a zero or
  // negative length read nothing.
  for (int len : {0, -1, -100}) {
    EXPECT_EQ(bits::PopcountBytes(bytes, len), 0);
    EXPECT_EQ(bits::PopcountXorBytes(bytes, "\0\0\0\0", len), 0);
    EXPECT_EQ(bits::PopcountXorBytesCapped(bytes, "\0\0\0\0", len, 5), 0);
  }
}

TEST(PopcountTest, CappedStopsAfterTheByteThatExceedsTheCap) {
  // Byte differences: 3 bits, then 8, 8, 8.
  const char a[] = {0x07, 0x00, 0x00, 0x00};
  const char b[] = {0x00, static_cast<char>(0xff), static_cast<char>(0xff),
                    static_cast<char>(0xff)};
  struct Case {
    int cap;
    int expected;
  } cases[] = {
      {0, 3},    // the first byte already exceeds 0
      {2, 3},    //
      {3, 11},   // 3 does not exceed 3; 11 does
      {10, 11},  //
      {19, 27},  //
      {27, 27},  // never exceeded: the full count
      {100, 27},
  };
  for (const Case& c : cases) {
    // Trace for cap 3: the first byte gives 3, which does not exceed 3, so counting goes on. The
    // second byte brings the count to 11, which exceeds 3, and 11 is returned. For cap 19 the
    // count goes 3, 11, 19, then 27, which is returned.
    EXPECT_EQ(bits::PopcountXorBytesCapped(a, b, 4, c.cap), c.expected) << c.cap;
  }
  // A negative cap reads nothing, so null arrays are fine.
  EXPECT_EQ(bits::PopcountXorBytesCapped(nullptr, nullptr, 4, -1), 0);
}

TEST(Log2Test, Floor32) {
  struct {
    uint32_t n;
    int expected;
  } cases[] = {{0, -1},          {1, 0},           {2, 1},          {3, 1},       {4, 2},
               {5, 2},           {255, 7},         {256, 8},        {0xFFFF, 15}, {0x10000, 16},
               {0x7FFFFFFF, 30}, {0x80000000, 31}, {0xFFFFFFFF, 31}};
  for (const auto& c : cases) EXPECT_EQ(bits::Log2Floor(c.n), c.expected) << c.n;
  for (int i = 0; i < 32; ++i) {
    // Each exact power 2^i must give i, from 1 (i = 0) to 0x80000000 (i = 31).
    EXPECT_EQ(bits::Log2Floor(uint32_t{1} << i), i);
    if (i > 1) {
      // 2^i - 1 has its top bit at i - 1. For example, 255 (i = 8) gives 7.
      EXPECT_EQ(bits::Log2Floor((uint32_t{1} << i) - 1), i - 1);
    }
  }
}

TEST(Log2Test, VarintSizesFromFloor) {
  // `v | 1` sends 0 to 1, so 0 gets the one-byte size of 1. Trace: 127 gives (6*9+73)/64 = 127/64
  // = 1, while 128 gives (7*9+73)/64 = 136/64 = 2.
  auto varint_size = [](uint32_t v) { return (bits::Log2Floor(v | 1) * 9 + 73) / 64; };
  struct {
    uint32_t v;
    int bytes;
  } cases[] = {{0, 1},
               {1, 1},
               {127, 1},
               {128, 2},
               {(1u << 14) - 1, 2},
               {1u << 14, 3},
               {(1u << 21) - 1, 3},
               {1u << 21, 4},
               {(1u << 28) - 1, 4},
               {1u << 28, 5},
               {0xFFFFFFFF, 5}};
  // Each pair of cases sits on both sides of a 7-bit boundary. For example, (1<<28)-1 gives
  // (27*9+73)/64 = 4 and 1<<28 gives (28*9+73)/64 = 5.
  for (const auto& c : cases) EXPECT_EQ(varint_size(c.v), c.bytes) << c.v;
}

TEST(Log2Test, Floor64AndCeilings) {
  EXPECT_EQ(bits::Log2Floor64(0), -1);
  EXPECT_EQ(bits::Log2Floor64(1), 0);
  // 2^32 is the first value whose top bit lies in the upper 32-bit half.
  EXPECT_EQ(bits::Log2Floor64(uint64_t{1} << 32), 32);
  EXPECT_EQ(bits::Log2Floor64(~uint64_t{0}), 63);

  struct {
    uint32_t n;
    int expected;
  } up32[] = {{0, -1}, {1, 0},           {2, 1},           {3, 2},          {4, 2},
              {5, 3},  {0x80000000, 31}, {0x80000001, 32}, {0xFFFFFFFF, 32}};
  // Non-powers round up. For example, 0x80000001 needs 32 bits, a result that no 32-bit floor
  // reaches.
  for (const auto& c : up32) EXPECT_EQ(bits::Log2Up32(c.n), c.expected) << c.n;

  struct {
    uint64_t n;
    int expected;
  } up64[] = {{0, -1},
              {1, 0},
              {2, 1},
              {3, 2},
              {uint64_t{1} << 32, 32},
              {(uint64_t{1} << 32) + 1, 33},
              {uint64_t{1} << 63, 63},
              {(uint64_t{1} << 63) + 1, 64},
              {~uint64_t{0}, 64}};
  for (const auto& c : up64) EXPECT_EQ(bits::Log2Up64(c.n), c.expected) << c.n;
}

TEST(Log2Test, Wide128) {
  // MakeUint128 takes the high word, then the low word, so `two64` is 2^64.
  const absl::uint128 two64 = absl::MakeUint128(1, 0);
  struct {
    absl::uint128 n;
    int down;
    int up;
  } cases[] = {
      {0, -1, -1},
      {1, 0, 0},
      {2, 1, 1},
      {3, 1, 2},
      {absl::MakeUint128(0, ~uint64_t{0}), 63, 64},
      {two64, 64, 64},
      {two64 + 1, 64, 65},
      {absl::MakeUint128(1, uint64_t{1} << 63), 64, 65},  // 1.5 * 2^64
      {absl::MakeUint128(0, uint64_t{1} << 40), 40, 40},
      {absl::MakeUint128(uint64_t{1} << 40, 0), 104, 104},
      {absl::MakeUint128(uint64_t{1} << 40, 1), 104, 105},
      {absl::MakeUint128(uint64_t{1} << 63, 0), 127, 127},
      {absl::Uint128Max(), 127, 128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits::Log2Down128(c.n), c.down) << c.n;
    // The ceiling equals the floor only for exact powers of two; otherwise it is one more. For
    // example, a high word of 1<<40 gives 64+40 = 104, and adding 1 to the low word makes the
    // ceiling 105.
    EXPECT_EQ(bits::Log2Up128(c.n), c.up) << c.n;
  }
}

TEST(BitIndexTest, LowestBitIndex) {
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(bits::LowestBitIndex(uint32_t{1} << i), i);
    // `~0 << i` keeps every bit from i upward set, so the bits above the lowest must not change
    // the result.
    EXPECT_EQ(bits::LowestBitIndex(~uint32_t{0} << i), i);
  }
  // 0x00A00000 has bits 23 and 21 set, and the lower one, 21, is the result.
  EXPECT_EQ(bits::LowestBitIndex(0x00A00000), 21);
  EXPECT_EQ(bits::LowestBitIndex(0), 31);  // documented result of a misuse
}

TEST(BitIndexTest, LeadingZeros) {
  EXPECT_EQ(bits::LeadingZeros32(0), 32);
  EXPECT_EQ(bits::LeadingZeros64(0), 64);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(bits::LeadingZeros32(uint32_t{1} << i), 31 - i);
    // OR-ing in bit 0 adds a low bit that must not change the leading count. For i = 0 the value
    // is unchanged.
    EXPECT_EQ(bits::LeadingZeros32((uint32_t{1} << i) | 1), 31 - i);
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(bits::LeadingZeros64(uint64_t{1} << i), 63 - i);
    EXPECT_EQ(bits::LeadingZeros64((uint64_t{1} << i) | 1), 63 - i);
  }
  EXPECT_EQ(bits::LeadingZeros64(1), 63);
  // 2^32 sits in the upper half, leaving 31 zeros above it.
  EXPECT_EQ(bits::LeadingZeros64(uint64_t{1} << 32), 31);
  EXPECT_EQ(bits::LeadingZeros64(~uint64_t{0}), 0);
}

}  // namespace
