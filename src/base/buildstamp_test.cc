/*
 * Tests the stamp rules over chosen values and checks the stamp this build actually produced.
 */
#include "base/buildstamp.h"

#include <string>

#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace {

using buildstamp_internal::ChangeTextOf;
using buildstamp_internal::ClientStatusNameOf;
using buildstamp_internal::ClientStatusOf;
using buildstamp_internal::PositiveOrMinusOne;

TEST(BuildStampTest, ChangeNumberRules) {
  // Each pair checks the text rule and the number rule for the same change: 0, -1 and a positive
  // number.
  EXPECT_EQ(ChangeTextOf(0, "0"), "<unknown>");
  EXPECT_EQ(PositiveOrMinusOne(0), -1);
  EXPECT_EQ(ChangeTextOf(-1, "-1"), "");
  EXPECT_EQ(PositiveOrMinusOne(-1), -1);
  EXPECT_EQ(ChangeTextOf(1234, "1234"), "1234");
  EXPECT_EQ(PositiveOrMinusOne(1234), 1234);
}

TEST(BuildStampTest, ClientStatusRules) {
  const struct {
    int32_t status;
    int code;
    const char* name;
  } kCases[] = {{1, 0, "mint"}, {0, 1, "modified"}, {5, 2, "unknown"}, {-1, 2, "unknown"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(ClientStatusOf(c.status), c.code) << c.status;
    EXPECT_EQ(ClientStatusNameOf(c.status), c.name) << c.status;
  }
}

TEST(BuildStampTest, StampOfThisBuildIsConsistent) {
  EXPECT_EQ(BuildStamp::Keeper(), 0);
  EXPECT_EQ(BuildStamp::ConstantZero(), 0);
  // A lower bound on the epoch seconds. It catches a stamp whose date failed to parse.
  EXPECT_GT(BuildStamp::Time(), 1600000000);
  const std::string built_on(BuildStamp::BuiltOn());
  EXPECT_TRUE(absl::StartsWith(built_on, "Built on ")) << built_on;
  // built_on must end with the decimal Time() in parentheses.
  EXPECT_TRUE(absl::EndsWith(built_on, "(" + std::to_string(BuildStamp::Time()) + ")")) << built_on;
  // The compiler's padded one-digit day loses its padding.
  EXPECT_EQ(built_on.find("  "), std::string::npos) << built_on;
  // 36 characters is the length of the hyphenated UUID text.
  EXPECT_EQ(BuildStamp::Id().size(), 36u);
  EXPECT_TRUE(absl::StartsWith(BuildStamp::TargetLabel(), "//"));
  EXPECT_NE(BuildStamp::TargetLabel().find(':'), absl::string_view::npos);
  // MakeStamp fixes the second change at -1, which maps to an empty text.
  EXPECT_EQ(BuildStamp::SecondChangeText(), "");
  EXPECT_EQ(BuildStamp::SecondChange(), -1);
  EXPECT_EQ(BuildStamp::ClientStatusName(), "mint");
  EXPECT_TRUE(absl::StrContains(BuildStamp::ClientSummary(), " in a mint client based on "));
  EXPECT_EQ(BuildStamp::Label(), "");
}

}  // namespace
