/*
 * Keeps a deque of Buffer chunks that only ever move in. Moves swap whole deques, size sums the
 * chunk sizes, and Flatten alone copies bytes, into a caller's Buffer.
 */
#include "client/base/chunked_buffer.h"

#include <utility>

namespace kobal {

ChunkedBuffer::ChunkedBuffer(Buffer buffer) { chunks_.push_back(std::move(buffer)); }

// Spelled out so that a moved-from ChunkedBuffer is reliably empty and usable.
ChunkedBuffer::ChunkedBuffer(ChunkedBuffer&& other) noexcept { chunks_.swap(other.chunks_); }

ChunkedBuffer& ChunkedBuffer::operator=(ChunkedBuffer&& other) noexcept {
  if (this != &other) {
    std::deque<Buffer> taken;
    taken.swap(other.chunks_);
    // taken now holds this object's old chunks and destroys them when the block ends, while other
    // is left empty.
    chunks_.swap(taken);
  }
  return *this;
}

void ChunkedBuffer::Append(Buffer buffer) { chunks_.push_back(std::move(buffer)); }

void ChunkedBuffer::Append(ChunkedBuffer other) {
  for (Buffer& chunk : other.chunks_) chunks_.push_back(std::move(chunk));
}

int64_t ChunkedBuffer::size() const {
  int64_t total = 0;
  for (const Buffer& chunk : chunks_) total += chunk.size();
  return total;
}

void ChunkedBuffer::pop_front() {
  if (!chunks_.empty()) chunks_.pop_front();
}

void ChunkedBuffer::Flatten(Buffer* out) const {
  for (const Buffer& chunk : chunks_) out->Append(chunk.data(), chunk.size());
}

}  // namespace kobal
