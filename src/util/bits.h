// Copyright 2026 The Kobal Authors.
//
// Branch-free integer helpers: population counts over byte arrays, base-2
// logarithms of 32-, 64- and 128-bit values, the lowest set bit and leading
// zero counts. Every routine is a pure function without state or failure.

#ifndef UTIL_BITS_H_
#define UTIL_BITS_H_

#include <cstdint>

#include "absl/numeric/int128.h"

namespace bits {

// Returns the number of set bits in the first `length` bytes of `bytes`, or 0
// when `length` <= 0.
int PopcountBytes(const void* bytes, int32_t length);

// Returns the number of bit positions in which the first `length` bytes of `a`
// and `b` differ, or 0 when `length` <= 0.
int PopcountXorBytes(const void* a, const void* b, int32_t length);

// Like PopcountXorBytes(), but stops after the first byte at which the running
// count exceeds `cap` and returns that count, which may then be up to 8 above
// `cap`. A count that never exceeds `cap` is returned in full. Returns 0
// without reading the arrays when `cap` < 0 or `length` <= 0.
int PopcountXorBytesCapped(const void* a, const void* b, int32_t length, int32_t cap);

// Returns floor(log2(n)), or -1 for n == 0. The varint encoding of a 32-bit
// value v takes (Log2Floor(v | 1) * 9 + 73) / 64 bytes.
int Log2Floor(uint32_t n);

// Returns floor(log2(n)), or -1 for n == 0.
int Log2Floor64(uint64_t n);

// Returns ceil(log2(n)): 0 for n == 1 and -1 for n == 0.
int Log2Up32(uint32_t n);

// Returns ceil(log2(n)): 0 for n == 1 and -1 for n == 0.
int Log2Up64(uint64_t n);

// Returns floor(log2(n)), or -1 for n == 0.
int Log2Down128(absl::uint128 n);

// Returns ceil(log2(n)): 0 for n == 1 and -1 for n == 0.
int Log2Up128(absl::uint128 n);

// Returns the index (0 to 31) of the lowest set bit of `n`. Requires n != 0;
// a zero argument yields 31.
int LowestBitIndex(uint32_t n);

// Returns the number of leading zero bits of `n`: 32 for n == 0.
int LeadingZeros32(uint32_t n);

// Returns the number of leading zero bits of `n`: 64 for n == 0.
int LeadingZeros64(uint64_t n);

}  // namespace bits

#endif  // UTIL_BITS_H_
