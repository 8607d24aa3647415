// Copyright 2026 The Kobal Authors.

#include "util/hash/hasher.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Byte i holds the value i, so each position differs from its neighbours. The lengths used here
// stay at 100 or below, so no value repeats.
std::string Iota(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

uint32_t Hash32(const std::string& s, uint32_t seed) {
  return Hash32StringWithSeed(s.data(), s.size(), seed);
}
uint64_t Hash64(const std::string& s, uint64_t seed) {
  return Hash64StringWithSeed(s.data(), s.size(), seed);
}
uint64_t Fingerprint(const std::string& s) { return Hash64String(s.data(), s.size()); }

// Pins the exact output of all three functions, so any change to the mixing shows up here. The
// empty rows show that an empty string hashes to its seed. The empty fingerprint is therefore the
// two fingerprint seeds side by side: 2748 is 0xABC and 3567 is 0xDEF.
TEST(HashStringTest, KnownValues) {
  struct {
    std::string text;
    uint32_t seed;
    uint32_t hash32;
    uint64_t hash64;
    uint64_t fingerprint;
  } cases[] = {
      {"", 0, 0, 0, 0x00000ABC00000DEFull},
      {"", 12345, 12345, 12345, 0x00000ABC00000DEFull},
      {"abc", 0, 0x8225ABBD, 0x878943F33B5731EAull, 0x01BDCAF41A9DBE85ull},
      // One full final block, then one block and a one-byte tail.
      {"hello world!", 7, 0x8EA16514, 0x6788F31ED101E606ull, 0xDE6F20F00FB51B11ull},
      {"hello world!!", 7, 0xCA5E7250, 0x34140B803C454303ull, 0xDEE5A160E89CC5EEull},
      {Iota(25), 99, 0x1673927B, 0x38FBD84D7251140Aull, 0xE49682414F498E28ull},
      {Iota(100), 1, 0x7350F8AF, 0x0D021E8D7783E76Cull, 0xF64EBDA6834FA9C4ull},
  };
  // SCOPED_TRACE labels each failure with the length of the text, which tells the rows apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(Hash32(c.text, c.seed), c.hash32);
    EXPECT_EQ(Hash64(c.text, c.seed), c.hash64);
    EXPECT_EQ(Fingerprint(c.text), c.fingerprint);
  }
  // Same text as the "abc" row but another seed, so the seed must change the result.
  EXPECT_EQ(Hash32("abc", 314159265), 0x05664A1Eu);
}

TEST(HashStringTest, FingerprintCombinesTheTwoSeededHashes) {
  // The lengths sit at, just under and just over the 12-byte block of Hasher and the 24-byte block
  // of Hasher64.
  for (size_t n : {1, 11, 12, 13, 24, 25, 37}) {
    const std::string s = Iota(n);
    const uint64_t expected = (uint64_t{Hash32(s, 2748)} << 32) | Hash32(s, 3567);
    // The header promises that a fingerprint is never 0 or 1; this checks the combined value for
    // each of these inputs.
    ASSERT_GT(expected, 1u);
    EXPECT_EQ(Fingerprint(s), expected) << n;
  }
}

TEST(HashStringTest, EveryByteCounts) {
  // A change of any single byte, including the last of a full block, changes
  // both hashes.
  for (size_t n : {1, 2, 12, 13, 24, 25}) {
    const std::string base = Iota(n);
    for (size_t i = 0; i < n; ++i) {
      std::string changed = base;
      // XOR with 0x40 flips a single bit of byte i and leaves the rest alone.
      changed[i] ^= 0x40;
      EXPECT_NE(Hash32(changed, 5), Hash32(base, 5)) << n << " " << i;
      EXPECT_NE(Hash64(changed, 5), Hash64(base, 5)) << n << " " << i;
    }
  }
}

// Feeds `s` to both hashers split at `cuts` (increasing offsets).
template <typename H>
auto HashInPieces(H hasher, const std::string& s, const std::vector<size_t>& cuts) {
  // `hasher` is taken by value, so each call starts again from its seed. Cuts must not decrease
  // and must not pass s.size(). Equal cuts give an empty piece.
  size_t start = 0;
  for (size_t cut : cuts) {
    hasher.AddString(s.data() + start, static_cast<uint32_t>(cut - start));
    start = cut;
  }
  // The last piece is everything after the last cut, possibly nothing.
  hasher.AddString(s.data() + start, static_cast<uint32_t>(s.size() - start));
  return hasher.Result();
}

TEST(HasherTest, AnySplitGivesTheOneShotHash) {
  EXPECT_EQ(HashInPieces(Hasher(0), "abc", {1}), 0x8225ABBDu);
  const std::string s25 = Iota(25);
  EXPECT_EQ(HashInPieces(Hasher(99), s25, {5, 12}), Hash32(s25, 99));  // 5, 7 and 13 bytes

  // The lengths cover one and two blocks of either hasher, plus 49 and 60 for several blocks.
  // Since i and j each reach 0 and n, empty pieces at the front, the middle and the end are all
  // tried.
  for (size_t n : {0, 1, 11, 12, 13, 23, 24, 25, 49, 60}) {
    const std::string s = Iota(n);
    for (size_t i = 0; i <= n; ++i) {
      for (size_t j = i; j <= n; j += 5) {
        EXPECT_EQ(HashInPieces(Hasher(17), s, {i, j}), Hash32(s, 17)) << n << " " << i << " " << j;
        EXPECT_EQ(HashInPieces(Hasher64(17), s, {i, j}), Hash64(s, 17))
            << n << " " << i << " " << j;
      }
    }
  }
}

TEST(HasherTest, NothingAddedGivesTheSeed) {
  EXPECT_EQ(Hasher(42).Result(), 42u);
  EXPECT_EQ(Hasher64(42).Result(), 42u);
  // An empty piece must leave the state exactly as the constructor set it.
  Hasher empty_piece(7);
  empty_piece.AddString("", 0);
  EXPECT_EQ(empty_piece.Result(), 7u);
}

TEST(HasherTest, ResultIsStableAndExcludesAllOnesOnRequest) {
  Hasher hasher(3);
  // For Hasher, 17 bytes are one full 12-byte block and a 5-byte tail.
  hasher.AddString("abcdefghijklmnopq", 17);
  const uint32_t first = hasher.Result();
  EXPECT_EQ(hasher.Result(), first);
  EXPECT_EQ(first, Hash32StringWithSeed("abcdefghijklmnopq", 17, 3));

  Hasher64 hasher64(3);
  hasher64.AddString("abcdefghijklmnopqrstuvwxyz", 26);
  const uint64_t first64 = hasher64.Result();
  EXPECT_EQ(hasher64.Result(), first64);

  // An empty hasher returns its seed, which makes the all-ones case easy.
  EXPECT_EQ(Hasher(0xFFFFFFFF).Result(), 0xFFFFFFFFu);
  // Only 0xFFFFFFFF is changed, so seeds 0xFFFFFFFF and 0xFFFFFFFE both give 0xFFFFFFFE.
  EXPECT_EQ(Hasher(0xFFFFFFFF).ResultExcludingAllOnes(), 0xFFFFFFFEu);
  EXPECT_EQ(Hasher(0xFFFFFFFE).ResultExcludingAllOnes(), 0xFFFFFFFEu);
  EXPECT_EQ(Hasher(5).ResultExcludingAllOnes(), 5u);
}

using HasherDeathTest = ::testing::Test;

// Result() marks the hasher done even when nothing was added, and after that even an empty
// AddString() aborts. Each regex must match the raw check message together with the file that
// reports it.
TEST_F(HasherDeathTest, AddStringAfterResultAborts) {
  EXPECT_DEATH(
      {
        Hasher hasher(1);
        hasher.AddString("a", 1);
        hasher.Result();
        hasher.AddString("b", 1);
      },
      "hasher\\.cc ?: ?53\\] RAW: Check !done_ failed: Can not call AddString after Result\\.");
  EXPECT_DEATH(
      {
        Hasher64 hasher(1);
        hasher.Result();
        hasher.AddString("", 0);
      },
      "hasher\\.cc ?: ?103\\] RAW: Check !done_ failed: Can not call AddString after Result\\.");
}

}  // namespace
