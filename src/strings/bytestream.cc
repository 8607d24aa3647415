/*
 * Implements the byte sinks and sources declared in the header. A source's CopyTo peeks a
 * fragment, appends it to a sink, then skips it, until the requested count is met. A producer may
 * call AcquireAppendBuffer to write straight into a sink's own storage and then pass that same
 * pointer to Append; CopyUnlessInPlace sees that the bytes already sit there and copies nothing.
 * Every checking AcquireAppendBuffer validates its arguments through one helper, which logs
 * fatally and so ends the process.
 */
#include "strings/bytestream.h"

#include <algorithm>
#include <cstring>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"

namespace strings {
namespace {

constexpr char kSourceFile[] = "strings/bytestream.cc";

// Source lines of the argument checks of each AcquireAppendBuffer.
constexpr int kLineCopyOverrun = 34;
constexpr int kLineBaseMin = 58;
constexpr int kLineBaseScratch = 59;
constexpr int kLineUnboundedMin = 80;
constexpr int kLineUnboundedScratch = 81;
constexpr int kLineCheckedMin = 109;
constexpr int kLineCheckedScratch = 110;
constexpr int kLineGrowingMin = 147;
constexpr int kLineGrowingScratch = 148;

// Ends the process through the raw log unless the arguments of an
// AcquireAppendBuffer are usable.
void CheckAcquireArguments(size_t min_capacity, size_t scratch_capacity, int line_min,
                           int line_scratch) {
  // A fatal raw log does not return, so the second check only runs when the first passes.
  if (min_capacity < 1) {
    absl::raw_logging_internal::RawLog(absl::LogSeverity::kFatal, kSourceFile, line_min,
                                       "Check %s failed: %s", "min_capacity >= 1", "");
  }
  if (scratch_capacity < min_capacity) {
    absl::raw_logging_internal::RawLog(absl::LogSeverity::kFatal, kSourceFile, line_scratch,
                                       "Check %s failed: %s", "scratch_capacity >= min_capacity",
                                       "");
  }
}

// Copies unless the bytes already sit at `dest`; the ranges may overlap.
void CopyUnlessInPlace(char* dest, const char* bytes, size_t n) {
  // Comparing the pointers lets an acquire-then-append round trip skip the copy entirely.
  if (n > 0 && bytes != dest) memmove(dest, bytes, n);
}

}  // namespace

// ---- ByteSink ---------------------------------------------------------------

void ByteSink::AppendOwned(absl::string_view bytes, void* arg, void (*release)(void*)) {
  Append(bytes.data(), bytes.size());
  // Release runs only after Append returns, so every sink must have copied or consumed the bytes
  // by then.
  if (release != nullptr) release(arg);
}

// Casting -1 to size_t gives all bits set, the largest value.
size_t ByteSink::SizeHint() { return static_cast<size_t>(-1); }

// The default ignores the hint and always hands back the caller's scratch with its full size.
char* ByteSink::AcquireAppendBuffer(size_t min_capacity, size_t /*desired_capacity_hint*/,
                                    char* scratch, size_t scratch_capacity,
                                    size_t* allocated_size) {
  CheckAcquireArguments(min_capacity, scratch_capacity, kLineBaseMin, kLineBaseScratch);
  *allocated_size = scratch_capacity;
  return scratch;
}

void ByteSink::Flush() {}

const void* ByteSink::TypeToken() { return nullptr; }

// ---- ByteSource -------------------------------------------------------------

void ByteSource::CopyTo(ByteSink* sink, size_t n) {
  // Example: n = 10 over fragments of 4 and 8 bytes appends 4, then 6, leaving 2 bytes of the
  // second fragment unread.
  while (n > 0) {
    const absl::string_view fragment = Peek();
    if (fragment.empty()) {
      // An empty fragment means the source is exhausted; the loop stops with part of the copy
      // undone.
      absl::raw_logging_internal::RawLog(absl::LogSeverity::kError, kSourceFile, kLineCopyOverrun,
                                         "ByteSource::CopyTo() overran input.");
      return;
    }
    const size_t k = std::min(fragment.size(), n);
    sink->Append(fragment.data(), k);
    Skip(k);
    n -= k;
  }
}

// ---- CheckedArrayByteSink -----------------------------------------------------

void CheckedArrayByteSink::Append(const char* bytes, size_t n) {
  const size_t room = array_capacity_ - written_;
  // Example: capacity 10, written 8, n 5 gives room 2, so 2 bytes are kept and truncated_ becomes
  // true.
  if (n > room) {
    truncated_ = true;
    n = room;
  }
  CopyUnlessInPlace(array_ + written_, bytes, n);
  written_ += n;
}

char* CheckedArrayByteSink::AcquireAppendBuffer(size_t min_capacity,
                                                size_t /*desired_capacity_hint*/, char* scratch,
                                                size_t scratch_capacity, size_t* allocated_size) {
  CheckAcquireArguments(min_capacity, scratch_capacity, kLineCheckedMin, kLineCheckedScratch);
  const size_t room = array_capacity_ - written_;
  // With too little room left the caller writes into scratch, and its later Append is cut to the
  // room that remains.
  if (room >= min_capacity) {
    *allocated_size = room;
    return array_ + written_;
  }
  *allocated_size = scratch_capacity;
  return scratch;
}

// ---- GrowingArrayByteSink -----------------------------------------------------

namespace {

// A zero size yields null rather than an allocation; delete[] on null does nothing.
char* NewZeroedBuffer(size_t size) { return size == 0 ? nullptr : new char[size](); }

}  // namespace

GrowingArrayByteSink::GrowingArrayByteSink(size_t estimated_size)
    : buffer_capacity_(estimated_size), buffer_(NewZeroedBuffer(estimated_size)) {}

GrowingArrayByteSink::~GrowingArrayByteSink() { delete[] buffer_; }

void GrowingArrayByteSink::Grow(size_t needed) {
  // Example: capacity 100 and needed 110 gives max(110, 150) = 150.
  const size_t new_capacity = std::max(needed, buffer_capacity_ * 3 / 2);
  char* const bigger = NewZeroedBuffer(new_capacity);
  if (length_ > 0) memcpy(bigger, buffer_, length_);
  delete[] buffer_;
  buffer_ = bigger;
  buffer_capacity_ = new_capacity;
}

void GrowingArrayByteSink::Append(const char* bytes, size_t n) {
  if (n == 0) return;
  // length_ stays at most buffer_capacity_ through every shown path, so this subtraction does not
  // wrap.
  if (buffer_capacity_ - length_ < n) {
    // The bytes may lie in the current buffer (an append of the sink's own
    // contents), so it is freed only after they have been copied.
    char* const old = buffer_;
    const size_t old_length = length_;
    // Example: capacity 0 after TakeBuffer and n = 5 gives a buffer of exactly 5 bytes.
    const size_t new_capacity = std::max(length_ + n, buffer_capacity_ * 3 / 2);
    char* const bigger = NewZeroedBuffer(new_capacity);
    if (old_length > 0) memcpy(bigger, old, old_length);
    memcpy(bigger + old_length, bytes, n);
    delete[] old;
    buffer_ = bigger;
    buffer_capacity_ = new_capacity;
    length_ += n;
    return;
  }
  CopyUnlessInPlace(buffer_ + length_, bytes, n);
  length_ += n;
}

void GrowingArrayByteSink::GrowBy(size_t amount) { Grow(length_ + amount); }

char* GrowingArrayByteSink::AcquireAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                                char* /*scratch*/, size_t scratch_capacity,
                                                size_t* allocated_size) {
  CheckAcquireArguments(min_capacity, scratch_capacity, kLineGrowingMin, kLineGrowingScratch);
  if (buffer_capacity_ - length_ < min_capacity) {
    // Growth only happens when the room falls short; otherwise the existing room is returned even
    // when it is smaller than the hint.
    Grow(length_ + std::max(min_capacity, desired_capacity_hint));
  }
  *allocated_size = buffer_capacity_ - length_;
  return buffer_ + length_;
}

void GrowingArrayByteSink::CompactBuffer() {
  // Example: capacity 400 and length 250 is below 300, so the buffer shrinks to 250 bytes;
  // capacity 200 is left alone.
  if (buffer_capacity_ <= 256 || length_ >= buffer_capacity_ * 3 / 4) return;
  char* const exact = NewZeroedBuffer(length_);
  if (length_ > 0) memcpy(exact, buffer_, length_);
  delete[] buffer_;
  buffer_ = exact;
  buffer_capacity_ = length_;
}

char** GrowingArrayByteSink::TakeBuffer(char** out, size_t* nbytes) {
  CompactBuffer();
  *out = buffer_;
  *nbytes = length_;
  // Nulling the pointer keeps the destructor from freeing memory the caller now owns; later
  // appends start a fresh buffer.
  buffer_ = nullptr;
  buffer_capacity_ = 0;
  length_ = 0;
  return out;
}

// ---- UnboundedArrayByteSink ---------------------------------------------------

void UnboundedArrayByteSink::Append(const char* bytes, size_t n) {
  CopyUnlessInPlace(cursor_, bytes, n);
  cursor_ += n;
}

char* UnboundedArrayByteSink::AcquireAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                                  char* /*scratch*/, size_t scratch_capacity,
                                                  size_t* allocated_size) {
  CheckAcquireArguments(min_capacity, scratch_capacity, kLineUnboundedMin, kLineUnboundedScratch);
  *allocated_size = std::max(min_capacity, desired_capacity_hint);
  return cursor_;
}

// ---- StdStringByteSink and DiscardingByteSink ---------------------------------

void StdStringByteSink::Append(const char* bytes, size_t n) {
  if (n > 0) target_->append(bytes, n);
}

void DiscardingByteSink::Append(const char* /*bytes*/, size_t /*n*/) {}

char* DiscardingByteSink::AcquireAppendBuffer(size_t /*min_capacity*/,
                                              size_t /*desired_capacity_hint*/, char* scratch,
                                              size_t scratch_capacity, size_t* allocated_size) {
  *allocated_size = scratch_capacity;
  return scratch;
}

// ---- ViewByteSource -----------------------------------------------------------

size_t ViewByteSource::Available() const { return view_.size(); }

absl::string_view ViewByteSource::Peek() { return view_; }

// Clamping means skipping past the end just empties the view.
void ViewByteSource::Skip(size_t n) { view_.remove_prefix(std::min(n, view_.size())); }

// ---- LimitByteSource ----------------------------------------------------------

size_t LimitByteSource::Available() const { return std::min(remaining_, source_->Available()); }

absl::string_view LimitByteSource::Peek() {
  absl::string_view fragment = source_->Peek();
  // Cutting the fragment keeps the caller from seeing bytes past the limit.
  if (fragment.size() > remaining_) fragment = fragment.substr(0, remaining_);
  return fragment;
}

void LimitByteSource::Skip(size_t n) {
  source_->Skip(n);
  remaining_ -= n;
}

void LimitByteSource::CopyTo(ByteSink* sink, size_t n) {
  // The inner source does the copying, so a run-dry error is logged there.
  source_->CopyTo(sink, n);
  remaining_ -= n;
}

}  // namespace strings
