#ifndef KOBAL_CLIENT_BASE_BUFFER_H_
#define KOBAL_CLIENT_BASE_BUFFER_H_

#include <cstdint>
#include <memory>

namespace kobal {

// Move-only growable array of bytes. HTTP bodies travel in these, so a block is
// allocated once and then handed along by move instead of being copied.
class Buffer {
 public:
  Buffer() = default;
  // Copies `size` bytes of `data` into a zero-filled block of exactly `size`
  // bytes. A null `data` gives `size` zero bytes. A negative size throws
  // std::bad_alloc and builds nothing.
  Buffer(const char* data, int64_t size);

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() = default;

  // Makes the size `n`. Growing past the capacity reallocates (see Append);
  // shrinking keeps the capacity and the bytes past the new end.
  void Resize(int64_t n);
  // Sets the size to 0, keeping the block.
  void Clear() { size_ = 0; }
  // Appends `n` bytes. When they do not fit, the block grows to the larger of
  // twice the capacity and the needed size. A null `bytes` appends zeros.
  void Append(const char* bytes, int64_t n);

  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }
  const char* data() const { return data_.get(); }
  char* data() { return data_.get(); }

 private:
  void Reserve(int64_t needed);

  int64_t size_ = 0;
  int64_t capacity_ = 0;
  std::unique_ptr<char[]> data_;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_BUFFER_H_
