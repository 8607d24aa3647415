// Wire behaviour of the request descriptor that shows its declaration is
// right: closed enums, independent deprecated flags, unchecked label bytes.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/data/request_descriptor.pb.h"
#include "testing/hex.h"
#include "testing/wire_round_trip.h"

namespace apps::vessa::common::data {
namespace {

using ::kobal::testing::As;
using ::kobal::testing::ExpectRegisteredWithImports;
using ::kobal::testing::FromHex;
using ::kobal::testing::RunWireCases;
using ::kobal::testing::WireCase;

TEST(RequestDescriptorSchemaTest, RegisteredWithImportsInOrder) {
  ExpectRegisteredWithImports(
      "common/data/request_descriptor.proto",
      {"quelp/quelp.proto", "logs/proto/logs_annotations/logs_annotations.proto"});
}

// Case shape local to this test, without the prototype and completeness flag that every case here
// would share. It is converted into WireCase below.
struct RoundTrip {
  const char* name;
  std::string in;
  std::string out;
  std::function<void(const RequestDescriptor&)> check;
};

TEST(RequestDescriptorSchemaTest, RoundTrips) {
  const std::vector<RoundTrip> cases = {
      {"reason 0 is declared", "08 00", "08 00",
       [](const RequestDescriptor& m) {
         // 0 is a declared Reason value, so an explicit 0 on the wire is present and is written
         // back.
         EXPECT_TRUE(m.has_reason());
         EXPECT_EQ(m.reason(), RequestDescriptor::UNKNOWN_REASON);
       }},
      {"reason 11 is declared out of place", "08 0B", "08 0B",
       [](const RequestDescriptor& m) {
         EXPECT_EQ(m.reason(), RequestDescriptor::TEAM_VESSA_PROTECTIONS_DIALOG);
       }},
      {"rejected reason goes after the known fields", "08 64 18 03", "18 03 08 64",
       [](const RequestDescriptor& m) {
         // 100 lies just below the declared range 101–129, so it goes to the unknown fields and is
         // written after user_type (field 3).
         EXPECT_FALSE(m.has_reason());
         EXPECT_EQ(m.user_type(), RequestDescriptor::CONSUMER);
       }},
      {"valid then invalid reason keeps the valid one", "08 65 08 9F 8D 06", "08 65 08 9F 8D 06",
       [](const RequestDescriptor& m) { EXPECT_EQ(m.reason(), RequestDescriptor::VIEW_MY_VESSA); }},
      {"negative reason is unknown", "08 FF FF FF FF FF FF FF FF FF 01",
       "08 FF FF FF FF FF FF FF FF FF 01",
       [](const RequestDescriptor& m) { EXPECT_FALSE(m.has_reason()); }},
      {"user_type 101", "18 65", "18 65",
       [](const RequestDescriptor& m) {
         // User types 101 and 9: only 101 is declared, so 9 stays among the unknown fields in the
         // next case.
         EXPECT_EQ(m.user_type(), RequestDescriptor::MIXED_USER_TYPE);
       }},
      {"user_type 9 rejected", "18 09", "18 09",
       [](const RequestDescriptor& m) { EXPECT_FALSE(m.has_user_type()); }},
      {"sync_type 3 and 101", "20 03 20 65", "20 65",
       [](const RequestDescriptor& m) {
         // Both 3 and 101 are accepted, and the later one replaces the earlier one, so only 20 65
         // is written back.
         EXPECT_EQ(m.sync_type(), RequestDescriptor::MIXED_SYNC_TYPE);
       }},
      {"sync_type 4 rejected", "20 04", "20 04",
       [](const RequestDescriptor& m) { EXPECT_FALSE(m.has_sync_type()); }},
      {"BooleanValue accepts 3, rejects 4", "40 03 60 04", "40 03 60 04",
       [](const RequestDescriptor& m) {
         // Fields 8 and 12 both use BooleanValue, which accepts 3 and rejects 4. The rejected 4
         // leaves field 12 unset.
         EXPECT_EQ(m.open_vessa_enum(), RequestDescriptor::MIXED_VALUE);
         EXPECT_FALSE(m.has_user_in_domainless_customer());
       }},
      {"deprecated flag and its successor stay apart", "28 01 40 02", "28 01 40 02",
       [](const RequestDescriptor& m) {
         // open_vessa (field 5) and open_vessa_enum (field 8) are independent fields: setting one
         // changes nothing in the other.
         EXPECT_TRUE(m.open_vessa());
         EXPECT_EQ(m.open_vessa_enum(), RequestDescriptor::FALSE_VALUE);
       }},
      {"bool varint 2 is written back as 1", "30 02", "30 01",
       [](const RequestDescriptor& m) { EXPECT_TRUE(m.mutation_precondition()); }},
      {"label bytes are not UTF-8 checked", "5A 02 C3 28", "5A 02 C3 28",
       [](const RequestDescriptor& m) { EXPECT_EQ(m.feature_rollout_label(), "\xC3\x28"); }},
      {"serialized in number order", "60 01 40 01 28 01 08 65", "08 65 28 01 40 01 60 01", nullptr},
  };
  // No field is required, so every input is complete.
  std::vector<WireCase> wire_cases;
  // Every case shares the RequestDescriptor prototype and the completeness flag true.
  for (const auto& c : cases) {
    wire_cases.emplace_back(c.name, &RequestDescriptor::default_instance(), c.in, true, c.out,
                            As<RequestDescriptor>(c.check));
  }
  RunWireCases(wire_cases);
}

TEST(RequestDescriptorSchemaTest, RejectedReasonsStayUnknown) {
  // Each number sits just outside a declared range: 100 below 101, 130 above 129, 200 below 201,
  // 916 between 915 and 920, 1004 above 1003, 1417 above 1416, and 1455 above 1454.
  for (int reason : {100, 130, 200, 916, 1004, 1417, 1455}) {
    SCOPED_TRACE(reason);
    RequestDescriptor src;
    // Adding the number as unknown varint field 1 yields exactly the bytes 08 plus the varint,
    // without going through set_reason.
    src.mutable_unknown_fields()->AddVarint(1, reason);
    const std::string wire = src.SerializeAsString();
    RequestDescriptor m;
    ASSERT_TRUE(m.ParseFromString(wire));
    EXPECT_FALSE(m.has_reason());
    // A rejected number is kept among the unknown fields, so reserializing gives back the same
    // bytes.
    EXPECT_EQ(m.SerializeAsString(), wire);
  }
}

// The valid set of Reason, as ranges of numbers.
TEST(RequestDescriptorSchemaTest, ReasonAcceptsExactlyItsDeclaredSet) {
  const std::vector<std::pair<int, int>> ranges = {
      {0, 0},       {11, 11},     {101, 129},   {201, 206},   {301, 308},
      {401, 403},   {501, 513},   {600, 604},   {700, 706},   {801, 807},
      {901, 915},   {920, 921},   {930, 939},   {1001, 1003}, {1100, 1101},
      {1200, 1207}, {1300, 1301}, {1350, 1355}, {1400, 1416}, {1450, 1454}};
  int accepted = 0;
  // Scanning from -1 to 1500 covers one number below the smallest declared value, 0, and past the
  // largest, 1454.
  for (int n = -1; n <= 1500; ++n) {
    bool in_set = false;
    for (const auto& [lo, hi] : ranges) in_set |= (n >= lo && n <= hi);
    EXPECT_EQ(RequestDescriptor_Reason_IsValid(n), in_set) << n;
    accepted += in_set;
  }
  // The range sizes add up to 1+1+29+6+8+3+13+5+7+7+15+2+10+3+2+8+2+6+17+5 = 150.
  EXPECT_EQ(accepted, 150);
  // 150 declared names for 150 accepted numbers means no two names share a number.
  EXPECT_EQ(RequestDescriptor::Reason_descriptor()->value_count(), 150);
}

TEST(RequestDescriptorSchemaTest, OriginatorAppRowsFitTheirRange) {
  const auto* e = RequestDescriptor::OriginatorApp_descriptor();
  ASSERT_EQ(e->value_count(), 109);
  EXPECT_EQ(e->value(0)->name(), "UNKNOWN_ORIGINATOR_APP");
  EXPECT_EQ(e->value(0)->number(), 0);
  std::set<int> numbers;
  for (int i = 1; i < e->value_count(); ++i) {
    const int n = e->value(i)->number();
    EXPECT_GE(n, 101) << e->value(i)->name();
    EXPECT_LE(n, 50000) << e->value(i)->name();
    EXPECT_TRUE(RequestDescriptor_OriginatorApp_IsValid(n));
    numbers.insert(n);
  }
  // The 108 numbers after value 0 are distinct and all lie from 101 to 50000, so no value repeats
  // another.
  EXPECT_EQ(numbers.size(), 108u);
  EXPECT_FALSE(RequestDescriptor_OriginatorApp_IsValid(-1));
  EXPECT_FALSE(RequestDescriptor_OriginatorApp_IsValid(50001));
}

TEST(RequestDescriptorSchemaTest, ClearedDescriptorIsAllZeros) {
  RequestDescriptor m;
  // The input sets reason, originator_app and user_type to nonzero values, along with a label and
  // further fields.
  ASSERT_TRUE(m.ParseFromString(FromHex("08 65 10 65 18 02 20 01 28 01 5A 01 61 60 03 78 01")));
  // Clear removes every field, and each enum getter below falls back to 0 because these enums
  // declare no other default.
  m.Clear();
  EXPECT_EQ(m.SerializeAsString(), "");
  EXPECT_EQ(m.reason(), 0);
  EXPECT_EQ(m.originator_app(), 0);
  EXPECT_EQ(m.user_type(), 0);
  EXPECT_EQ(m.user_in_domainless_customer(), 0);
}

}  // namespace
}  // namespace apps::vessa::common::data
