/*
 * Checks StringPrintf and StringAppendF against plain printf output. Results are tested on both
 * sides of the 1024-byte stack buffer, when appending to existing text, when an argument points
 * into the destination, and when the C library reports a formatting error.
 */
#include "strings/stringprintf.h"

#include <string>

#include "gtest/gtest.h"

namespace strings {
namespace {

TEST(StringPrintfTest, FormatsLikePrintf) {
  EXPECT_EQ(StringPrintf("%d-%s-%.2f", 42, "x", 1.5), "42-x-1.50");
  EXPECT_EQ(StringPrintf("%s", ""), "");
  EXPECT_EQ(StringPrintf("%c", 'a'), "a");
}

TEST(StringPrintfTest, TextsAroundTheStackBufferSize) {
  // 1023 bytes plus the terminating NUL fill the stack buffer exactly, and 1024 is the first size
  // that takes the heap path.
  for (int size : {1022, 1023, 1024, 1025, 5000, 100000}) {
    SCOPED_TRACE(size);
    const std::string expected(static_cast<size_t>(size), 'z');
    EXPECT_EQ(StringPrintf("%s", expected.c_str()), expected);
  }
}

TEST(StringAppendFTest, AppendsToExistingText) {
  std::string text = "head:";
  StringAppendF(&text, "%d", 7);
  EXPECT_EQ(text, "head:7");

  const std::string long_part(3000, 'q');
  StringAppendF(&text, "[%s]", long_part.c_str());
  EXPECT_EQ(text, "head:7[" + long_part + "]");
}

TEST(StringAppendFTest, ArgumentsMayPointIntoTheDestination) {
  // 10 and 600 bytes are formatted on the stack, and 2000 on the heap. In each case the argument
  // aliases the destination while it grows.
  for (size_t size : {10, 600, 2000}) {
    std::string text(size, 'a');
    StringAppendF(&text, "%s|", text.c_str());
    EXPECT_EQ(text, std::string(size, 'a') + std::string(size, 'a') + "|");
  }
}

TEST(StringAppendFTest, FormatErrorLeavesDestinationUnchanged) {
  // An invalid wide character makes the C library's formatting fail.
  std::string text = "keep";
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
  StringAppendF(&text, "%ls", bad);
  EXPECT_EQ(text, "keep");
}

}  // namespace
}  // namespace strings
