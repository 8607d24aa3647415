// Byte sinks and byte sources.
//
// A ByteSink is a place to append bytes; a ByteSource is a sequence of bytes
// read in fragments. Both are small abstract interfaces with a handful of
// concrete classes over arrays, strings and growing buffers. None of the
// classes is thread-safe; each object belongs to one thread at a time.
//
//   std::string out;
//   strings::StdStringByteSink sink(&out);
//   strings::ViewByteSource source("hello");
//   source.CopyTo(&sink, source.Available());

#ifndef STRINGS_BYTESTREAM_H_
#define STRINGS_BYTESTREAM_H_

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"

namespace strings {

// A place to append bytes.
class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  // Appends the `n` bytes at `bytes`. Bytes that already lie at the sink's
  // write position (filled through `AcquireAppendBuffer`) are not copied
  // again.
  virtual void Append(const char* bytes, size_t n) = 0;

  // Appends `bytes`, then calls `release(arg)`, which may free them.
  virtual void AppendOwned(absl::string_view bytes, void* arg, void (*release)(void*));

  // The preferred size of each append; the largest size_t when the sink has
  // no preference.
  virtual size_t SizeHint();

  // Returns a buffer of at least `min_capacity` bytes for the caller to fill
  // and then pass to `Append`: the sink's own storage when it can offer it,
  // else `scratch`. Stores the buffer's size in `*allocated_size`.
  // `min_capacity` must be at least 1 and `scratch_capacity` at least
  // `min_capacity`; otherwise the process ends.
  virtual char* AcquireAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                    char* scratch, size_t scratch_capacity, size_t* allocated_size);

  // Pushes out anything the sink holds back. Does nothing by default.
  virtual void Flush();

  // Identifies the kind of sink to sources that can exploit it; null by
  // default.
  virtual const void* TypeToken();
};

// A sequence of bytes read in fragments.
class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // The number of bytes left.
  virtual size_t Available() const = 0;

  // The next fragment; empty only at the end. Valid until the next `Skip` or
  // `CopyTo`.
  virtual absl::string_view Peek() = 0;

  // Consumes `n` bytes, at most the size of the current fragment.
  virtual void Skip(size_t n) = 0;

  // Appends the next `n` bytes to `sink` and consumes them. A source that
  // runs dry stops early and logs an error.
  virtual void CopyTo(ByteSink* sink, size_t n);
};

// A sink over a fixed array. Bytes beyond its capacity are dropped, and
// `truncated()` records that it happened.
class CheckedArrayByteSink : public ByteSink {
 public:
  // `array` (not owned) holds `capacity` bytes.
  CheckedArrayByteSink(char* array, size_t capacity) : array_(array), array_capacity_(capacity) {}

  void Append(const char* bytes, size_t n) override;
  char* AcquireAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                            size_t scratch_capacity, size_t* allocated_size) override;

  // Bytes written so far.
  size_t written() const { return written_; }
  // True once an append did not fit.
  bool truncated() const { return truncated_; }

 private:
  char* array_;
  size_t array_capacity_;
  size_t written_ = 0;
  bool truncated_ = false;
};

// A sink over a heap array that grows by at least half its capacity when
// needed.
class GrowingArrayByteSink : public ByteSink {
 public:
  // Starts with a zero-filled buffer of `estimated_size` bytes.
  explicit GrowingArrayByteSink(size_t estimated_size);
  ~GrowingArrayByteSink() override;

  void Append(const char* bytes, size_t n) override;
  char* AcquireAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                            size_t scratch_capacity, size_t* allocated_size) override;

  // Grows the buffer so that `amount` more bytes fit.
  void GrowBy(size_t amount);

  // Shrinks a buffer of more than 256 bytes that is less than three quarters
  // full to exactly its contents.
  void CompactBuffer();

  // Hands the buffer (allocated with new[]; the caller deletes it with
  // delete[]) and its length to the caller and leaves the sink empty with
  // capacity 0. Returns `out`.
  char** TakeBuffer(char** out, size_t* nbytes);

  size_t capacity() const { return buffer_capacity_; }
  size_t length() const { return length_; }
  const char* data() const { return buffer_; }

 private:
  // Moves to a zero-filled buffer of max(needed, capacity * 3 / 2) bytes.
  void Grow(size_t needed);

  size_t buffer_capacity_;
  char* buffer_;
  size_t length_ = 0;
};

// A sink that writes to an array without any bound. The caller guarantees
// the room.
class UnboundedArrayByteSink : public ByteSink {
 public:
  explicit UnboundedArrayByteSink(char* cursor) : cursor_(cursor) {}

  void Append(const char* bytes, size_t n) override;
  char* AcquireAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                            size_t scratch_capacity, size_t* allocated_size) override;

  // The next write position.
  char* CurrentDestination() const { return cursor_; }

 private:
  char* cursor_;
};

// A sink that appends to a string (not owned).
class StdStringByteSink : public ByteSink {
 public:
  explicit StdStringByteSink(std::string* target) : target_(target) {}

  void Append(const char* bytes, size_t n) override;

 private:
  std::string* target_;
};

// A sink that drops everything.
class DiscardingByteSink : public ByteSink {
 public:
  DiscardingByteSink() = default;

  void Append(const char* bytes, size_t n) override;
  // Returns `scratch` with its whole size; the arguments are not checked.
  char* AcquireAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                            size_t scratch_capacity, size_t* allocated_size) override;
};

// A source over a fixed view, returned as one fragment. The bytes must
// outlive the source.
class ViewByteSource : public ByteSource {
 public:
  explicit ViewByteSource(absl::string_view view) : view_(view) {}

  size_t Available() const override;
  absl::string_view Peek() override;
  void Skip(size_t n) override;

 private:
  absl::string_view view_;
};

// A source that yields at most `limit` bytes of another source (not owned).
// `Skip` and `CopyTo` trust the caller to stay within what is available.
class LimitByteSource : public ByteSource {
 public:
  LimitByteSource(ByteSource* source, size_t limit) : source_(source), remaining_(limit) {}

  size_t Available() const override;
  absl::string_view Peek() override;
  void Skip(size_t n) override;
  void CopyTo(ByteSink* sink, size_t n) override;

 private:
  ByteSource* source_;
  size_t remaining_;
};

}  // namespace strings

#endif  // STRINGS_BYTESTREAM_H_
