// Copyright 2026 The Kobal Authors.

#include "util/hash/hasher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"

namespace {

// The 16 smallest primes above 2^16.
constexpr uint32_t kPrimes32[16] = {65537, 65539, 65543, 65551, 65557, 65563, 65579, 65581,
                                    65587, 65599, 65609, 65617, 65629, 65633, 65647, 65651};

// The 16 smallest primes above 2^32.
constexpr uint64_t kPrimes64[16] = {0x10000000Full, 0x10000003Dull, 0x10000004Bull, 0x100000051ull,
                                    0x10000005Bull, 0x10000005Dull, 0x1000000A3ull, 0x1000000B5ull,
                                    0x1000000C9ull, 0x1000000D9ull, 0x1000000F3ull, 0x1000000F7ull,
                                    0x1000000FDull, 0x100000109ull, 0x10000010Bull, 0x100000111ull};

constexpr uint32_t kInitialB32 = 0x12F905FF;
constexpr uint64_t kInitialB64 = 0x2C2CA38CD0CC731Bull;
constexpr size_t kBlock32 = 12;
constexpr size_t kBlock64 = 24;

// The fixed location the abort of a misused hasher reports, kept stable for
// whoever matches on it.
constexpr char kCheckFile[] = "hasher.cc";
constexpr int kHasherCheckLine = 53;
constexpr int kHasher64CheckLine = 103;

// Folds 1 to 12 bytes into `h`, one little-endian 16-bit word at a time; a
// last odd byte forms a word with a zero high byte.
uint32_t BlockValue32(const unsigned char* p, size_t n, uint32_t h) {
  int k = 0, j = 8;
  for (size_t i = 0; i < n; i += 2) {
    uint32_t w = p[i];
    if (i + 1 < n) w |= static_cast<uint32_t>(p[i + 1]) << 8;
    h = (h * kPrimes32[k]) ^ (w * kPrimes32[j]);
    k = (k + 1) & 15;
    j = (j + 1) & 15;
  }
  return h;
}

// Folds 1 to 24 bytes into `h`, one little-endian 32-bit word at a time; a
// last partial word is zero-filled.
uint64_t BlockValue64(const unsigned char* p, size_t n, uint64_t h) {
  int k = 0, j = 8;
  for (size_t i = 0; i < n; i += 4) {
    uint64_t w = 0;
    for (size_t m = 0; m < 4 && i + m < n; ++m) w |= static_cast<uint64_t>(p[i + m]) << (8 * m);
    h = (h * kPrimes64[k]) ^ (w * kPrimes64[j]);
    k = (k + 1) & 15;
    j = (j + 1) & 15;
  }
  return h;
}

// Bob Jenkins' 96-bit mix of `a` into the state (b, c).
void Mix32(uint32_t a, uint32_t& b, uint32_t& c) {
  a = (a - b - c) ^ (c >> 13);
  b = (b - c - a) ^ (a << 8);
  c = (c - a - b) ^ (b >> 13);
  a = (a - b - c) ^ (c >> 12);
  b = (b - c - a) ^ (a << 16);
  c = (c - a - b) ^ (b >> 5);
  a = (a - b - c) ^ (c >> 3);
  b = (b - c - a) ^ (a << 10);
  c = (c - a - b) ^ (b >> 15);
}

// Bob Jenkins' 192-bit mix of `a` into the state (b, c).
void Mix64(uint64_t a, uint64_t& b, uint64_t& c) {
  a = (a - b - c) ^ (c >> 43);
  b = (b - c - a) ^ (a << 9);
  c = (c - a - b) ^ (b >> 8);
  a = (a - b - c) ^ (c >> 38);
  b = (b - c - a) ^ (a << 23);
  c = (c - a - b) ^ (b >> 5);
  a = (a - b - c) ^ (c >> 35);
  b = (b - c - a) ^ (a << 49);
  c = (c - a - b) ^ (b >> 11);
  a = (a - b - c) ^ (c >> 12);
  b = (b - c - a) ^ (a << 18);
  c = (c - a - b) ^ (b >> 22);
}

// Appends `length` bytes to the block buffer of an incremental hasher,
// calling `mix_full_block` each time the buffer fills, and leaves the rest
// buffered for the next call or for Result().
template <size_t kBlockSize, typename MixFullBlock>
void FillBlocks(unsigned char (&buffer)[kBlockSize], size_t* buffered, const char* bytes,
                uint32_t length, MixFullBlock mix_full_block) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  while (length > 0) {
    const size_t take = std::min<size_t>(kBlockSize - *buffered, length);
    std::memcpy(buffer + *buffered, p, take);
    *buffered += take;
    p += take;
    length -= static_cast<uint32_t>(take);
    if (*buffered == kBlockSize) {
      mix_full_block();
      *buffered = 0;
    }
  }
}

[[noreturn]] void AddAfterResult(int line) {
  absl::raw_logging_internal::RawLog(absl::LogSeverity::kFatal, kCheckFile, line,
                                     "Check %s failed: %s", "!done_",
                                     "Can not call AddString after Result.");
  // A fatal raw log does not return; this only tells the compiler so.
  abort();
}

}  // namespace

uint32_t Hash32StringWithSeed(const char* bytes, uint64_t length, uint32_t seed) {
  uint32_t c = seed;
  if (length == 0) return c;
  uint32_t b = kInitialB32;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  // The last block, full or not, is mixed after the loop.
  for (; length > kBlock32; p += kBlock32, length -= kBlock32) {
    Mix32(BlockValue32(p, kBlock32, c), b, c);
  }
  Mix32(BlockValue32(p, length, c), b, c);
  return c;
}

uint64_t Hash64StringWithSeed(const char* bytes, uint64_t length, uint64_t seed) {
  uint64_t c = seed;
  if (length == 0) return c;
  uint64_t b = kInitialB64;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  for (; length > kBlock64; p += kBlock64, length -= kBlock64) {
    Mix64(BlockValue64(p, kBlock64, c), b, c);
  }
  Mix64(BlockValue64(p, length, c), b, c);
  return c;
}

uint64_t Hash64String(const char* bytes, uint64_t length) {
  const uint64_t h1 = Hash32StringWithSeed(bytes, length, 2748);
  const uint64_t h2 = Hash32StringWithSeed(bytes, length, 3567);
  uint64_t v = (h1 << 32) | h2;
  // Keeps 0 and 1 free for callers that use them as markers.
  if (v <= 1) v ^= 0x130F9BEF94A0A928ull;
  return v;
}

Hasher::Hasher(uint32_t seed) : b_(kInitialB32), c_(seed) {}

void Hasher::AddString(const char* bytes, uint32_t length) {
  if (done_) AddAfterResult(kHasherCheckLine);
  FillBlocks(buffer_, &buffered_, bytes, length,
             [this] { Mix32(BlockValue32(buffer_, kBlockSize, c_), b_, c_); });
}

uint32_t Hasher::Result() {
  if (buffered_ > 0) {
    Mix32(BlockValue32(buffer_, buffered_, c_), b_, c_);
    buffered_ = 0;
  }
  done_ = true;
  return c_;
}

uint32_t Hasher::ResultExcludingAllOnes() {
  const uint32_t result = Result();
  return result == 0xFFFFFFFFu ? 0xFFFFFFFEu : result;
}

Hasher64::Hasher64(uint64_t seed) : b_(kInitialB64), c_(seed) {}

void Hasher64::AddString(const char* bytes, uint32_t length) {
  if (done_) AddAfterResult(kHasher64CheckLine);
  FillBlocks(buffer_, &buffered_, bytes, length,
             [this] { Mix64(BlockValue64(buffer_, kBlockSize, c_), b_, c_); });
}

uint64_t Hasher64::Result() {
  if (buffered_ > 0) {
    Mix64(BlockValue64(buffer_, buffered_, c_), b_, c_);
    buffered_ = 0;
  }
  done_ = true;
  return c_;
}
