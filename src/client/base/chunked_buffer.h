#ifndef KOBAL_CLIENT_BASE_CHUNKED_BUFFER_H_
#define KOBAL_CLIENT_BASE_CHUNKED_BUFFER_H_

#include <cstdint>
#include <deque>

#include "client/base/buffer.h"

namespace kobal {

// Move-only sequence of Buffer chunks in arrival order: the unit in which HTTP
// reply bodies reach a delegate. Chunks only ever move in and out, so their
// bytes are never copied on the way.
class ChunkedBuffer {
 public:
  using const_iterator = std::deque<Buffer>::const_iterator;

  ChunkedBuffer() = default;
  explicit ChunkedBuffer(Buffer buffer);

  ChunkedBuffer(ChunkedBuffer&& other) noexcept;
  ChunkedBuffer& operator=(ChunkedBuffer&& other) noexcept;
  ChunkedBuffer(const ChunkedBuffer&) = delete;
  ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;
  ~ChunkedBuffer() = default;

  // Adds `buffer` as the last chunk.
  void Append(Buffer buffer);
  // Moves every chunk of `other`, in order, behind the current ones.
  void Append(ChunkedBuffer other);

  // Total bytes over all chunks.
  int64_t size() const;
  // True when there is no chunk (a chunk of 0 bytes still counts).
  bool empty() const { return chunks_.empty(); }
  // Drops the first chunk; does nothing when there is none.
  void pop_front();

  const_iterator begin() const { return chunks_.begin(); }
  const_iterator end() const { return chunks_.end(); }

  // Appends every chunk's bytes to `out`, after what it already holds.
  void Flatten(Buffer* out) const;

 private:
  std::deque<Buffer> chunks_;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_CHUNKED_BUFFER_H_
