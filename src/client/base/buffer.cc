/*
 * Implements Buffer's storage: one zero-filled heap block of capacity_ bytes whose first size_
 * bytes are in use. Resize and Append grow it through Reserve, which copies the used bytes into a
 * larger zeroed block; moves hand the block over and leave the source with size and capacity 0.
 */
#include "client/base/buffer.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace kobal {

namespace {

std::unique_ptr<char[]> AllocateZeroed(int64_t size) {
  // Throwing before any allocation means a negative size builds no buffer.
  if (size < 0) throw std::bad_alloc();
  // Value-initialised: every byte of a new block reads as zero.
  return std::unique_ptr<char[]>(new char[static_cast<size_t>(size)]());
}

void CheckLength(int64_t n, const char* what) {
  if (n < 0) throw std::invalid_argument(what);
}

}  // namespace

Buffer::Buffer(const char* data, int64_t size)
    : size_(size), capacity_(size), data_(AllocateZeroed(size)) {
  // A null `data` or a size of 0 copies nothing and leaves the zeroed block.
  if (size > 0 && data != nullptr) std::memcpy(data_.get(), data, static_cast<size_t>(size));
}

Buffer::Buffer(Buffer&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::move(other.data_)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void Buffer::Reserve(int64_t needed) {
  if (needed <= capacity_) return;
  // For example capacity 8 and needed 9 give 16; capacity 0 doubles to 0, so the first block is
  // exactly the needed size.
  int64_t grown = capacity_ * 2;
  int64_t new_capacity = grown > needed ? grown : needed;
  std::unique_ptr<char[]> block = AllocateZeroed(new_capacity);
  // Only the used bytes move; anything past size_ in the old block is lost and reads as zero in
  // the new one.
  if (size_ > 0) std::memcpy(block.get(), data_.get(), static_cast<size_t>(size_));
  data_ = std::move(block);
  capacity_ = new_capacity;
}

void Buffer::Resize(int64_t n) {
  CheckLength(n, "Buffer::Resize: negative size");
  Reserve(n);
  // Growing within the capacity reallocates nothing and keeps whatever bytes lie past the old
  // size.
  size_ = n;
}

void Buffer::Append(const char* bytes, int64_t n) {
  CheckLength(n, "Buffer::Append: negative length");
  if (n == 0) return;
  // Bytes taken from this buffer's own block must survive a reallocation.
  const auto base = reinterpret_cast<std::uintptr_t>(data_.get());
  const auto from = reinterpret_cast<std::uintptr_t>(bytes);
  const bool own = data_ && from >= base && from < base + static_cast<std::uintptr_t>(capacity_);
  // The source is kept as an offset: with bytes = data() + 2, Reserve may free the old block, and
  // the offset 2 is re-based onto the new one.
  const int64_t own_offset = own ? static_cast<int64_t>(from - base) : 0;
  Reserve(size_ + n);
  if (own) bytes = data_.get() + own_offset;
  char* out = data_.get() + size_;
  if (bytes != nullptr) {
    // memmove allows the source to overlap the destination when the bytes come from this buffer's
    // own block.
    std::memmove(out, bytes, static_cast<size_t>(n));
  } else {
    std::memset(out, 0, static_cast<size_t>(n));
  }
  size_ += n;
}

}  // namespace kobal
