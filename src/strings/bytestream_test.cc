/*
 * Tests the byte sinks and byte sources. On the sink side: the string sink's interface defaults,
 * truncation in the checked array sink, growth and buffer hand-over in the growing array sink, the
 * cursor of the unbounded sink, and the discarding sink. Each sink's AcquireAppendBuffer is
 * checked both for the buffer it offers and for the death it causes on bad arguments. On the
 * source side: the view source, a local source that yields two-byte fragments and so drives the
 * base CopyTo loop, and the limit source that cuts another source short.
 */
#include "strings/bytestream.h"

#include <cstring>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace strings {
namespace {

using ::testing::ContainsRegex;

TEST(ByteSinkTest, DefaultsOfTheInterface) {
  std::string target;
  StdStringByteSink sink(&target);
  // The default size hint is the largest size_t value, and the default type token is null.
  EXPECT_EQ(sink.SizeHint(), static_cast<size_t>(-1));
  EXPECT_EQ(sink.TypeToken(), nullptr);
  sink.Flush();

  char scratch[8];
  size_t allocated = 0;
  // The interface default ignores the desired 100 bytes. It hands back the caller's scratch and
  // reports all 8 of its bytes as allocated.
  EXPECT_EQ(sink.AcquireAppendBuffer(2, 100, scratch, sizeof(scratch), &allocated), scratch);
  EXPECT_EQ(allocated, sizeof(scratch));

  int released = 0;
  // AppendOwned appends the bytes and then calls the release function once with the given
  // argument. The counter shows that the call happens exactly once.
  sink.AppendOwned("owned", &released, [](void* arg) { ++*static_cast<int*>(arg); });
  EXPECT_EQ(target, "owned");
  EXPECT_EQ(released, 1);
}

TEST(CheckedArrayByteSinkTest, TruncatesAtCapacity) {
  char array[4];
  CheckedArrayByteSink sink(array, sizeof(array));
  // Only 4 of the 6 bytes fit. The first 4 are kept and the truncated flag is set. Any later
  // append adds nothing, so written() stays at 4.
  sink.Append("abcdef", 6);
  EXPECT_EQ(std::string(array, 4), "abcd");
  EXPECT_EQ(sink.written(), 4u);
  EXPECT_TRUE(sink.truncated());
  sink.Append("g", 1);
  EXPECT_EQ(sink.written(), 4u);
  EXPECT_EQ(std::string(array, 4), "abcd");

  char roomy[8];
  CheckedArrayByteSink fits(roomy, sizeof(roomy));
  fits.Append("ab", 2);
  fits.Append("cd", 2);
  EXPECT_FALSE(fits.truncated());
  EXPECT_EQ(std::string(roomy, fits.written()), "abcd");
}

TEST(CheckedArrayByteSinkTest, AcquireAppendBufferOffersTheArrayWhenItFits) {
  char array[4];
  CheckedArrayByteSink sink(array, sizeof(array));
  sink.Append("xy", 2);
  char scratch[16];
  size_t allocated = 0;
  // After 2 bytes, 2 bytes of the array are free. A minimum of 3 does not fit, so the scratch
  // comes back with its full 16 bytes.
  EXPECT_EQ(sink.AcquireAppendBuffer(3, 3, scratch, sizeof(scratch), &allocated), scratch);
  EXPECT_EQ(allocated, sizeof(scratch));

  // A minimum of 2 fits, so the sink offers the array itself at the write position and reports
  // only the 2 free bytes.
  char* buffer = sink.AcquireAppendBuffer(2, 2, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(buffer, array + 2);
  EXPECT_EQ(allocated, 2u);
  memcpy(buffer, "zw", 2);
  // The appended pointer is the offered buffer, so the bytes are already in place. Append only has
  // to count them, and written() reaches 4.
  sink.Append(buffer, 2);  // Already in place.
  EXPECT_EQ(std::string(array, 4), "xyzw");
  EXPECT_EQ(sink.written(), 4u);
}

TEST(GrowingArrayByteSinkTest, GrowsByHalfOrToWhatIsNeeded) {
  GrowingArrayByteSink small(10);
  small.Append("12345678", 8);
  small.Append("abcd", 4);
  // Capacity 10 holding 8 bytes needs 12 for the next append. Half again, 15, covers that, so 15
  // is chosen.
  EXPECT_EQ(small.capacity(), 15u);
  EXPECT_EQ(std::string(small.data(), small.length()), "12345678abcd");

  GrowingArrayByteSink big(10);
  big.Append("12345678", 8);
  big.Append("abcdefghij", 10);
  // Here the append needs 18, which is more than 15, so the new capacity is exactly 18.
  EXPECT_EQ(big.capacity(), 18u);

  // A null pointer with length 0 changes nothing.
  big.Append(nullptr, 0);
  EXPECT_EQ(big.length(), 18u);

  GrowingArrayByteSink empty(0);
  empty.Append("xyz", 3);
  EXPECT_EQ(std::string(empty.data(), empty.length()), "xyz");
  empty.GrowBy(100);
  // Starting from capacity 0, the append still fits "xyz". GrowBy(100) then leaves capacity 103,
  // that is 3 + 100, and the contents stay intact.
  EXPECT_EQ(empty.capacity(), 103u);
  EXPECT_EQ(std::string(empty.data(), empty.length()), "xyz");
}

TEST(GrowingArrayByteSinkTest, AppendingItsOwnContentsWhileGrowing) {
  GrowingArrayByteSink sink(4);
  sink.Append("abcd", 4);
  // The source bytes lie in the sink's own buffer, which has to grow from 4 to 8. The result shows
  // the old bytes were read correctly across the growth.
  sink.Append(sink.data(), sink.length());
  EXPECT_EQ(std::string(sink.data(), sink.length()), "abcdabcd");
}

TEST(GrowingArrayByteSinkTest, AcquireAppendBufferGrowsWhenShort) {
  GrowingArrayByteSink sink(4);
  sink.Append("ab", 2);
  char scratch[64];
  size_t allocated = 0;
  // Capacity 4 holding 2 leaves 2 free. That satisfies a minimum of 1 without growing, and
  // allocated is 2.
  char* buffer = sink.AcquireAppendBuffer(1, 1, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(allocated, 2u);
  // A minimum of 3 exceeds the 2 free bytes, so the sink grows. 4 × 1.5 = 6 is less than 2 + 10 =
  // 12, so capacity becomes 12. The sink's own buffer is offered with the desired 10 bytes.
  buffer = sink.AcquireAppendBuffer(3, 10, scratch, sizeof(scratch), &allocated);
  EXPECT_NE(buffer, scratch);
  EXPECT_EQ(sink.capacity(), 12u);
  EXPECT_EQ(allocated, 10u);
  memcpy(buffer, "cde", 3);
  sink.Append(buffer, 3);
  EXPECT_EQ(std::string(sink.data(), sink.length()), "abcde");
}

TEST(GrowingArrayByteSinkTest, TakeBufferCompactsOnlyLargeSlack) {
  GrowingArrayByteSink large(1000);
  large.Append("0123456789", 10);
  char* buffer = nullptr;
  size_t nbytes = 0;
  // TakeBuffer returns its first argument. It hands over the 10 bytes, which the caller must free
  // with delete[], and it resets the sink to empty with capacity 0.
  EXPECT_EQ(large.TakeBuffer(&buffer, &nbytes), &buffer);
  EXPECT_EQ(nbytes, 10u);
  EXPECT_EQ(std::string(buffer, nbytes), "0123456789");
  EXPECT_EQ(large.capacity(), 0u);
  EXPECT_EQ(large.length(), 0u);
  delete[] buffer;

  GrowingArrayByteSink medium(200);
  medium.Append("0123456789", 10);
  medium.CompactBuffer();
  // CompactBuffer leaves this 200-byte buffer, which holds 10 bytes, at its full capacity.
  EXPECT_EQ(medium.capacity(), 200u);
  medium.TakeBuffer(&buffer, &nbytes);
  EXPECT_EQ(nbytes, 10u);
  delete[] buffer;

  // The sink stays usable after handing its buffer over.
  medium.Append("again", 5);
  EXPECT_EQ(std::string(medium.data(), medium.length()), "again");

  GrowingArrayByteSink full(400);
  std::string text(300, 'x');
  full.Append(text.data(), text.size());
  full.CompactBuffer();
  EXPECT_EQ(full.capacity(), 400u);  // 300 is not below three quarters.
}

TEST(UnboundedArrayByteSinkTest, WritesAtTheCursor) {
  char array[16];
  UnboundedArrayByteSink sink(array);
  sink.Append("abc", 3);
  // The cursor moves forward with each append.
  EXPECT_EQ(sink.CurrentDestination(), array + 3);
  char scratch[4];
  size_t allocated = 0;
  // The unbounded sink ignores the scratch buffer. It offers its cursor and reports the desired 5
  // bytes as allocated, whatever the scratch size.
  char* buffer = sink.AcquireAppendBuffer(2, 5, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(buffer, array + 3);
  EXPECT_EQ(allocated, 5u);
  memcpy(buffer, "de", 2);
  sink.Append(buffer, 2);
  EXPECT_EQ(std::string(array, 5), "abcde");
}

TEST(DiscardingByteSinkTest, DropsEverythingAndSkipsChecks) {
  DiscardingByteSink sink;
  sink.Append("abc", 3);
  char scratch[2];
  size_t allocated = 0;
  // Unlike the other sinks, this one accepts a minimum of 0, and also a minimum larger than the
  // 2-byte scratch. Both calls return the scratch.
  EXPECT_EQ(sink.AcquireAppendBuffer(0, 0, scratch, sizeof(scratch), &allocated), scratch);
  EXPECT_EQ(allocated, 2u);
  EXPECT_EQ(sink.AcquireAppendBuffer(5, 0, scratch, sizeof(scratch), &allocated), scratch);
}

TEST(ByteSinkDeathTest, AcquireAppendBufferChecksItsArguments) {
  char scratch[4];
  size_t allocated = 0;
  std::string target;
  StdStringByteSink base(&target);
  // Each sink enforces the same two preconditions, min_capacity >= 1 and scratch_capacity >=
  // min_capacity. A failure dies with a RAW check message that names the location in
  // bytestream.cc.
  EXPECT_DEATH(base.AcquireAppendBuffer(0, 0, scratch, 4, &allocated),
               "bytestream.cc[: ]+58\\] RAW: Check min_capacity >= 1 failed: ");
  EXPECT_DEATH(base.AcquireAppendBuffer(5, 0, scratch, 4, &allocated),
               "bytestream.cc[: ]+59\\] RAW: Check scratch_capacity >= min_capacity failed: ");
  char array[4];
  CheckedArrayByteSink checked(array, sizeof(array));
  EXPECT_DEATH(checked.AcquireAppendBuffer(0, 0, scratch, 4, &allocated), "bytestream.cc[: ]+109");
  EXPECT_DEATH(checked.AcquireAppendBuffer(5, 0, scratch, 4, &allocated), "bytestream.cc[: ]+110");
  UnboundedArrayByteSink unbounded(array);
  EXPECT_DEATH(unbounded.AcquireAppendBuffer(0, 0, scratch, 4, &allocated), "bytestream.cc[: ]+80");
  EXPECT_DEATH(unbounded.AcquireAppendBuffer(5, 0, scratch, 4, &allocated), "bytestream.cc[: ]+81");
  GrowingArrayByteSink growing(4);
  EXPECT_DEATH(growing.AcquireAppendBuffer(0, 0, scratch, 4, &allocated), "bytestream.cc[: ]+147");
  EXPECT_DEATH(growing.AcquireAppendBuffer(5, 0, scratch, 4, &allocated), "bytestream.cc[: ]+148");
}

TEST(ViewByteSourceTest, PeekSkipAndCopy) {
  ViewByteSource source("hello world");
  EXPECT_EQ(source.Available(), 11u);
  EXPECT_EQ(source.Peek(), "hello world");
  source.Skip(6);
  EXPECT_EQ(source.Peek(), "world");
  std::string out;
  StdStringByteSink sink(&out);
  source.CopyTo(&sink, 3);
  EXPECT_EQ(out, "wor");
  EXPECT_EQ(source.Available(), 2u);
  // Skipping 10 when only 2 bytes remain leaves the source empty and does not fail.
  source.Skip(10);  // More than is left: the source just ends.
  EXPECT_EQ(source.Available(), 0u);
  EXPECT_TRUE(source.Peek().empty());
}

TEST(ViewByteSourceTest, CopyBeyondTheEndLogsAndStops) {
  ViewByteSource source("abcd");
  std::string out;
  StdStringByteSink sink(&out);
  testing::internal::CaptureStderr();
  // Asking for 10 of the 4 bytes copies all 4, then writes a RAW message to stderr instead of
  // aborting.
  source.CopyTo(&sink, 10);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "abcd");
  EXPECT_THAT(
      logged,
      ContainsRegex("bytestream.cc[: ]+34\\] RAW: ByteSource::CopyTo\\(\\) overran input\\."));
}

// A source that hands out its bytes in fragments of at most two bytes.
class TwoByteFragmentSource : public ByteSource {
 public:
  explicit TwoByteFragmentSource(absl::string_view text) : text_(text) {}
  size_t Available() const override { return text_.size(); }
  // Peek yields at most two bytes, so any consumer has to loop over Peek and Skip to see the whole
  // text.
  absl::string_view Peek() override { return text_.substr(0, 2); }
  // remove_prefix requires n to be no larger than the bytes that remain.
  void Skip(size_t n) override { text_.remove_prefix(n); }

 private:
  absl::string_view text_;
};

TEST(ByteSourceTest, CopyToWalksEveryFragment) {
  TwoByteFragmentSource source("abcdefg");
  std::string out;
  StdStringByteSink sink(&out);
  // Copying 5 bytes takes three rounds: "ab", "cd", and 1 byte of "ef". That leaves "fg", so
  // Available() is 2.
  source.CopyTo(&sink, 5);
  EXPECT_EQ(out, "abcde");
  EXPECT_EQ(source.Available(), 2u);
}

TEST(LimitByteSourceTest, CutsTheUnderlyingSource) {
  ViewByteSource view("hello");
  LimitByteSource limit(&view, 3);
  // Available is the smaller of the limit and what the underlying source holds. Peek is cut to
  // that length.
  EXPECT_EQ(limit.Available(), 3u);
  EXPECT_EQ(limit.Peek(), "hel");
  // Skip consumes from both the limit and the view, leaving 1 of the 3 bytes.
  limit.Skip(2);
  EXPECT_EQ(limit.Peek(), "l");
  EXPECT_EQ(limit.Available(), 1u);

  ViewByteSource short_view("hi");
  LimitByteSource generous(&short_view, 10);
  // A limit above the underlying size changes nothing, so 2 bytes are available.
  EXPECT_EQ(generous.Available(), 2u);
  EXPECT_EQ(generous.Peek(), "hi");

  ViewByteSource text("abcdef");
  LimitByteSource copy_limit(&text, 4);
  std::string out;
  StdStringByteSink sink(&out);
  copy_limit.CopyTo(&sink, 3);
  EXPECT_EQ(out, "abc");
  // CopyTo advances the underlying view too, so only "d" remains within the limit of 4.
  EXPECT_EQ(copy_limit.Available(), 1u);
  EXPECT_EQ(copy_limit.Peek(), "d");
}

}  // namespace
}  // namespace strings
