// Copyright 2026 The Kobal Authors.
//
// Seeded, non-cryptographic hashes of byte strings. The one-shot functions
// and the incremental hashers agree: a Hasher fed any split of a string in
// order gives the one-shot hash of the whole string with the same seed. The
// Cord of the abseil dependency relies on that to hash flat and chunked
// content alike.

#ifndef UTIL_HASH_HASHER_H_
#define UTIL_HASH_HASHER_H_

#include <cstddef>
#include <cstdint>

// Returns the 32-bit hash of the `length` bytes at `bytes` with `seed`. The
// empty string hashes to `seed`.
uint32_t Hash32StringWithSeed(const char* bytes, uint64_t length, uint32_t seed);

// Returns the 64-bit hash of the `length` bytes at `bytes` with `seed`. The
// empty string hashes to `seed`.
uint64_t Hash64StringWithSeed(const char* bytes, uint64_t length, uint64_t seed);

// Returns a 64-bit fingerprint of the `length` bytes at `bytes`: the 32-bit
// hashes with seeds 2748 (high half) and 3567 (low half). Never 0 or 1.
uint64_t Hash64String(const char* bytes, uint64_t length);

// Hasher computes Hash32StringWithSeed() over bytes added piece by piece.
// Once Result() has been called, no more bytes may be added.
class Hasher {
 public:
  explicit Hasher(uint32_t seed);

  // Feeds `length` more bytes. Aborts the process when called after Result().
  void AddString(const char* bytes, uint32_t length);

  // Returns the hash of everything added so far. May be called repeatedly.
  uint32_t Result();

  // Returns Result(), with 0xFFFFFFFF replaced by 0xFFFFFFFE so that callers
  // can keep the all-ones value as a marker.
  uint32_t ResultExcludingAllOnes();

 private:
  static constexpr size_t kBlockSize = 12;

  uint32_t b_;
  uint32_t c_;
  unsigned char buffer_[kBlockSize];
  size_t buffered_ = 0;
  bool done_ = false;
};

// Hasher64 computes Hash64StringWithSeed() over bytes added piece by piece.
// Once Result() has been called, no more bytes may be added.
class Hasher64 {
 public:
  explicit Hasher64(uint64_t seed);

  // Feeds `length` more bytes. Aborts the process when called after Result().
  void AddString(const char* bytes, uint32_t length);

  // Returns the hash of everything added so far. May be called repeatedly.
  uint64_t Result();

 private:
  static constexpr size_t kBlockSize = 24;

  uint64_t b_;
  uint64_t c_;
  unsigned char buffer_[kBlockSize];
  size_t buffered_ = 0;
  bool done_ = false;
};

#endif  // UTIL_HASH_HASHER_H_
