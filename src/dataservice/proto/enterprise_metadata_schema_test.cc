// Wire-level checks of the enterprise metadata schema: the cases below fail
// when a field is declared with the wrong number, label, type or order, or an
// enum with the wrong values, not when protobuf's own code misbehaves.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataservice/proto/enterprise_metadata.pb.h"
#include "testing/hex.h"
#include "testing/wire_round_trip.h"

namespace vessa::ds {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using kobal::testing::As;
using kobal::testing::ExpectRegisteredWithImports;
using kobal::testing::FromHex;
using kobal::testing::RunWireCases;
using kobal::testing::ToHex;
using kobal::testing::WireCase;

TEST(EnterpriseMetadataSchemaTest, RoundTrips) {
  const std::vector<WireCase> cases = {
      // integer_values is read packed and written unpacked; value_type 13 is
      // undeclared and goes after every known field.
      {"attribute value packed integers", AttributeValue::default_instance(), "62 02 01 7F 20 0D",
       true, "60 01 60 7F 20 0D",
       [](const Message &m) {
         const auto &v = As<AttributeValue>(m);
         ASSERT_EQ(v.integer_values_size(), 2);
         EXPECT_EQ(v.integer_values(0), 1);
         EXPECT_EQ(v.integer_values(1), 127);
         EXPECT_FALSE(v.has_value_type());
         EXPECT_EQ(v.value_type(), AttributeValue::UNKNOWN_VALUE_TYPE);
       }},
      // A rejected later status keeps the earlier one and is written back as a
      // second status record.
      {"applied categories status 1 then 231", AppliedCategoriesResponse::default_instance(),
       "08 01 08 E7 01", true, "08 01 08 E7 01",
       [](const Message &m) {
         const auto &r = As<AppliedCategoriesResponse>(m);
         EXPECT_TRUE(r.has_status());
         EXPECT_EQ(r.status(), SUCCESS);
       }},
      // Status has no value 0, so an absent status reads SUCCESS: only
      // has_status() tells it from a real one.
      {"published categories status 231 only", PublishedCategoriesResponse::default_instance(),
       "08 E7 01", false, "08 E7 01",
       [](const Message &m) {
         const auto &r = As<PublishedCategoriesResponse>(m);
         EXPECT_FALSE(r.has_status());
         EXPECT_EQ(r.status(), SUCCESS);
       }},
      // Reserved field 1 is an unknown field, written after the known ones.
      {"published categories request reserved 1", PublishedCategoriesRequest::default_instance(),
       "08 05 18 0A", true, "18 0A 08 05",
       [](const Message &m) { EXPECT_EQ(As<PublishedCategoriesRequest>(m).limit(), 10); }},
      // The member read last wins; the oneof member goes after value_type (7).
      {"attribute oneof last member wins", Attribute::default_instance(), "42 00 72 00 38 0D", true,
       "72 00 38 0D",
       [](const Message &m) {
         const auto &a = As<Attribute>(m);
         EXPECT_EQ(a.type_options_case(), Attribute::kSelectionOptions);
         EXPECT_EQ(a.type_options_case(), 14);
         EXPECT_FALSE(a.has_value_type());
       }},
      // invert (15) follows the oneof; the unused 13 stays unknown, after it.
      {"attribute spec with unused field 13", AttributeSpec::default_instance(),
       "0A 01 61 22 00 78 01 68 01", true, "0A 01 61 22 00 78 01 68 01",
       [](const Message &m) {
         const auto &s = As<AttributeSpec>(m);
         EXPECT_EQ(s.query_spec_case(), AttributeSpec::kTextSpec);
         EXPECT_TRUE(s.invert());
         EXPECT_EQ(s.unknown_fields().field_count(), 1);
       }},
      // Only the low 32 bits of an enum varint are judged and kept.
      {"boolean spec operator 2^32 + 1", BooleanSpec::default_instance(), "10 81 80 80 80 10", true,
       "10 01",
       [](const Message &m) { EXPECT_EQ(As<BooleanSpec>(m).operator_(), BooleanSpec::EQUALS); }},
      // TextListSpec.Operator ends at 1, unlike TextSpec.Operator.
      {"text list spec operator 3", TextListSpec::default_instance(), "10 03", true, "10 03",
       [](const Message &m) {
         const auto &s = As<TextListSpec>(m);
         EXPECT_FALSE(s.has_operator_());
         EXPECT_EQ(s.operator_(), TextListSpec::UNKNOWN_OPERATOR);
       }},
      {"delta type 2 then 7", DeltaCategoryMetadata::default_instance(), "08 02 08 07", true,
       "08 02 08 07",
       [](const Message &m) {
         const auto &d = As<DeltaCategoryMetadata>(m);
         ASSERT_TRUE(d.has_type());
         EXPECT_EQ(DeltaType_Name(d.type()), "DELETE");
       }},
      // The required type is checked in every list element.
      {"delta response element without type", CategoryMetadataDeltaResponse::default_instance(),
       "12 00", false, "12 00",
       [](const Message &m) {
         const auto &r = As<CategoryMetadataDeltaResponse>(m);
         ASSERT_EQ(r.category_metadata_size(), 1);
         EXPECT_FALSE(r.category_metadata(0).has_type());
       }},
  };

  RunWireCases(cases);
}

TEST(EnterpriseMetadataSchemaTest, LatestNameIsWrittenLast) {
  PublishedCategory c;
  c.set_name("a");
  c.set_latest_name("b");
  EXPECT_EQ(ToHex(c.SerializeAsString()), "0A 01 61 72 01 62");
}

TEST(EnterpriseMetadataSchemaTest, Registration) {
  const DescriptorPool *pool = DescriptorPool::generated_pool();
  const std::vector<std::string> imports = {
      "dataservice/proto/dataservice_request_descriptor.proto",
      "dataservice/proto/date.proto",
      "dataservice/proto/delta_type.proto",
      "dataservice/proto/item.proto",
      "dataservice/proto/permission.proto",
      "dataservice/proto/status.proto",
  };
  const FileDescriptor *file =
      ExpectRegisteredWithImports("dataservice/proto/enterprise_metadata.proto", imports);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->message_type_count(), 40);

  const auto *choice_capabilities =
      pool->FindMessageTypeByName("vessa.ds.Attribute.SelectionOptions.Choice.Capabilities");
  ASSERT_NE(choice_capabilities, nullptr);
  EXPECT_EQ(choice_capabilities, Attribute_SelectionOptions_Choice_Capabilities::descriptor());
}

}  // namespace
}  // namespace vessa::ds
