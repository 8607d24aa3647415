/*
 * Pins down by example how Buffer and ChunkedBuffer behave. Buffer tests cover exact-size
 * construction, negative sizes, the grow-to-max(2×capacity, need) rule, resize and clear keeping
 * capacity, self-append and moves that hand over the block. ChunkedBuffer tests cover chunk order,
 * block-preserving moves, pop_front and Flatten. Contents are compared as std::string through
 * Bytes.
 */
#include "client/base/buffer.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>

#include "client/base/chunked_buffer.h"

namespace kobal {
namespace {

// Builds the string from data() and size() rather than as a C string, so zero bytes inside the
// buffer are compared too.
std::string Bytes(const Buffer& b) { return std::string(b.data(), static_cast<size_t>(b.size())); }

Buffer Make(const std::string& s) { return Buffer(s.data(), static_cast<int64_t>(s.size())); }

TEST(BufferTest, ConstructorCopiesExactly) {
  Buffer b = Make("hello");
  EXPECT_EQ(b.size(), 5);
  EXPECT_EQ(b.capacity(), 5);
  EXPECT_EQ(Bytes(b), "hello");

  // A zero size allocates nothing: capacity stays 0 whatever the source pointer holds.
  Buffer empty("ignored", 0);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.capacity(), 0);
}

TEST(BufferTest, NullSourceGivesZeroBytesInsteadOfReadingIt) {
  // With a null source and a positive size, the test expects that many zero bytes, here four '\0'
  // characters.
  Buffer b(nullptr, 4);
  ASSERT_EQ(b.size(), 4);
  EXPECT_EQ(Bytes(b), std::string(4, '\0'));
}

TEST(BufferTest, NegativeSizeBuildsNothing) {
  // The constructor reports a negative size as std::bad_alloc, while Resize and Append report it
  // as std::invalid_argument, and the failed calls leave the buffer at size 0.
  EXPECT_THROW(Buffer("x", -1), std::bad_alloc);
  Buffer b;
  EXPECT_THROW(b.Resize(-1), std::invalid_argument);
  EXPECT_THROW(b.Append("x", -1), std::invalid_argument);
  EXPECT_EQ(b.size(), 0);
}

// Growth rule: the larger of twice the capacity and the needed size.
TEST(BufferTest, GrowthTable) {
  struct Case {
    int64_t start_size;
    int64_t append;
    int64_t want_capacity;
  } cases[] = {
      {0, 7, 7},    // from nothing: exactly what is needed
      {4, 1, 8},    // doubling wins
      {4, 10, 14},  // the need wins
      {4, 4, 8},    // equal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start_size << "+" << c.append);
    Buffer b(std::string(static_cast<size_t>(c.start_size), 'a').data(), c.start_size);
    b.Append(std::string(static_cast<size_t>(c.append), 'b').data(), c.append);
    EXPECT_EQ(b.capacity(), c.want_capacity);
    EXPECT_EQ(b.size(), c.start_size + c.append);
    EXPECT_EQ(Bytes(b), std::string(c.start_size, 'a') + std::string(c.append, 'b'));
  }
}

TEST(BufferTest, ResizeGrowsZeroFilledAndShrinkKeepsOldBytes) {
  Buffer b = Make("abcd");
  b.Resize(6);  // 2*4 = 8 > 6
  EXPECT_EQ(b.capacity(), 8);
  EXPECT_EQ(Bytes(b), std::string("abcd\0\0", 6));
  // Index 7 lies inside the capacity of 8 but past the size of 6, so growth must zero-fill the
  // whole new block.
  EXPECT_EQ(b.data()[7], '\0');  // past the size, still zero

  b.Resize(2);
  EXPECT_EQ(b.capacity(), 8);
  EXPECT_EQ(Bytes(b), "ab");
  b.Resize(4);  // back up within the capacity: the old bytes show again
  EXPECT_EQ(Bytes(b), "abcd");

  b.Clear();
  EXPECT_EQ(b.size(), 0);
  EXPECT_EQ(b.capacity(), 8);
}

TEST(BufferTest, AppendNothingChangesNothing) {
  Buffer b = Make("ab");
  b.Append("zz", 0);
  EXPECT_EQ(b.size(), 2);
  EXPECT_EQ(b.capacity(), 2);
}

TEST(BufferTest, AppendOfOwnBytesSurvivesReallocation) {
  Buffer b = Make("abc");
  // Size and capacity are both 3, so the need of 6 forces a new block while the source still
  // points into the old one; the expected "abcabc" requires reading the bytes before that block is
  // released.
  b.Append(b.data(), b.size());  // grows, so the source block is replaced
  EXPECT_EQ(Bytes(b), "abcabc");
}

TEST(BufferTest, MoveLeavesSourceEmptyAndReusable) {
  Buffer a = Make("abc");
  const char* block = a.data();
  Buffer b(std::move(a));
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.capacity(), 0);
  EXPECT_EQ(a.data(), nullptr);

  // Capacity 0 doubles to 0, so the need of 2 wins, as in the first growth case.
  a.Append("xy", 2);  // a moved-from buffer grows to exactly what is needed
  EXPECT_EQ(a.capacity(), 2);
  EXPECT_EQ(Bytes(a), "xy");

  Buffer c = Make("old");
  c = std::move(b);
  EXPECT_EQ(Bytes(c), "abc");
  EXPECT_EQ(c.data(), block);
  EXPECT_EQ(b.data(), nullptr);
}

std::string Joined(const ChunkedBuffer& cb) {
  Buffer out;
  cb.Flatten(&out);
  return Bytes(out);
}

TEST(ChunkedBufferTest, EmptyChunkIsNotEmptyBuffer) {
  ChunkedBuffer none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0);

  ChunkedBuffer one(Buffer(nullptr, 0));
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(one.size(), 0);
}

TEST(ChunkedBufferTest, AppendKeepsOrderAndMovesBlocks) {
  ChunkedBuffer a(Make("ab"));
  a.Append(Make("cd"));
  Buffer e = Make("ef");
  const char* e_block = e.data();
  ChunkedBuffer b(std::move(e));
  b.Append(Make("gh"));

  // Append takes its argument by value, so the move constructor swaps b's deque out and leaves b
  // empty.
  a.Append(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a.size(), 8);
  EXPECT_EQ(Joined(a), "abcdefgh");

  // The block travelled without a copy.
  auto it = a.begin();
  // Two steps from the front reach the third chunk, the one built from e.
  ++it;
  ++it;
  EXPECT_EQ(it->data(), e_block);

  a.pop_front();
  EXPECT_EQ(Joined(a), "cdefgh");
  EXPECT_EQ(a.size(), 6);
}

TEST(ChunkedBufferTest, FlattenKeepsExistingBytesInFront) {
  ChunkedBuffer cb(Make("12"));
  cb.Append(Make(""));
  cb.Append(Make("345"));
  Buffer out = Make("x");
  cb.Flatten(&out);
  EXPECT_EQ(Bytes(out), "x12345");
  EXPECT_EQ(cb.size(), 5);  // flattening leaves the chunks in place
}

TEST(ChunkedBufferTest, MoveLeavesSourceUsableAndPopOnEmptyIsHarmless) {
  ChunkedBuffer a(Make("ab"));
  ChunkedBuffer b(std::move(a));
  EXPECT_TRUE(a.empty());
  a.Append(Make("z"));
  EXPECT_EQ(Joined(a), "z");

  ChunkedBuffer c;
  c = std::move(b);
  EXPECT_EQ(Joined(c), "ab");
  EXPECT_TRUE(b.empty());

  ChunkedBuffer none;
  none.pop_front();
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kobal
