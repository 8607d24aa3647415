// Wire-level checks of the approval and item schemas: the cases below fail
// when a field is declared with the wrong number, label, type, default or
// order, not when protobuf's own code misbehaves.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/framework/data/caching_annotations.pb.h"
#include "dataservice/proto/approval.pb.h"
#include "dataservice/proto/item.pb.h"
#include "frameworks/client/data/data_annotation.pb.h"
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

TEST(ItemApprovalSchemaTest, RoundTrips) {
  const std::vector<WireCase> cases = {
      // A closed enum keeps an undeclared number among the unknown fields.
      {"approval status 5 is unknown", Approval::default_instance(), "38 05", true, "38 05",
       [](const Message &m) {
         const auto &a = As<Approval>(m);
         EXPECT_FALSE(a.has_status());
         EXPECT_EQ(a.status(), Approval::STATUS_UNSPECIFIED);
       }},
      // The later entry with the same key replaces the earlier value whole.
      {"map entry with a repeated key", ApprovalFindByIdsResponse::default_instance(),
       "12 08 0A 01 6B 12 03 0A 01 78 12 07 0A 01 6B 12 02 30 01", true,
       "12 07 0A 01 6B 12 02 30 01",
       [](const Message &m) {
         const auto &r = As<ApprovalFindByIdsResponse>(m);
         ASSERT_EQ(r.approval_size(), 1);
         const Approval &a = r.approval().at("k");
         EXPECT_TRUE(a.latest());
         EXPECT_FALSE(a.has_id());
       }},
      // vessa.ds.Status has no value 0, so an absent status reads SUCCESS:
      // only has_status() tells an absent or rejected status from a real one.
      {"mutate response status 231 is unknown", MutateApprovalResponse::default_instance(),
       "08 E7 01", true, "08 E7 01",
       [](const Message &m) {
         const auto &r = As<MutateApprovalResponse>(m);
         EXPECT_FALSE(r.has_status());
         EXPECT_EQ(r.status(), SUCCESS);
       }},
      // reviewer_email_address (7) is declared before comment (5) but written
      // last.
      {"create request writes field 7 last", CreateApprovalRequest::default_instance(),
       "3A 01 65 22 01 69 2A 01 63", true, "22 01 69 2A 01 63 3A 01 65",
       [](const Message &m) {
         const auto &r = As<CreateApprovalRequest>(m);
         ASSERT_EQ(r.reviewer_email_address_size(), 1);
         EXPECT_EQ(r.reviewer_email_address(0), "e");
         EXPECT_EQ(r.comment(), "c");
       }},
      // Without id the item is not initialized, hence no full parse.
      {"new item reads OWNER and FULL", Item::default_instance(), "", false, "",
       [](const Message &m) {
         const auto &i = As<Item>(m);
         EXPECT_FALSE(i.has_user_role());
         EXPECT_EQ(i.user_role(), OWNER);
         EXPECT_FALSE(i.has_partial());
         EXPECT_EQ(i.partial(), FULL);
         // FULL is also the first value; only the descriptor shows the default.
         EXPECT_TRUE(i.GetDescriptor()->FindFieldByName("partial")->has_default_value());
       }},
      // Only the low 32 bits of an enum varint are judged and kept.
      {"partial judged by its low 32 bits", Item::default_instance(), "0A 00 A0 03 82 80 80 80 10",
       true, "0A 00 A0 03 02",
       [](const Message &m) {
         const auto &i = As<Item>(m);
         EXPECT_TRUE(i.has_partial());
         EXPECT_EQ(i.partial(), PARTIAL_TV_ROOT);
         EXPECT_TRUE(i.unknown_fields().empty());
       }},
      // Repeated int64 is read packed or unpacked and written unpacked.
      {"parent_stable_id packed then unpacked", Item::default_instance(),
       "0A 00 CA 05 02 01 02 C8 05 03", true, "0A 00 C8 05 01 C8 05 02 C8 05 03",
       [](const Message &m) {
         const auto &i = As<Item>(m);
         ASSERT_EQ(i.parent_stable_id_size(), 3);
         EXPECT_EQ(i.parent_stable_id(2), 3);
       }},
      // The required id is checked through shortcut_details.target_item.
      {"shortcut target without id", Item::default_instance(), "0A 00 A2 08 02 2A 00", false,
       "0A 00 A2 08 02 2A 00",
       [](const Message &m) {
         const auto &i = As<Item>(m);
         EXPECT_TRUE(i.shortcut_details().has_target_item());
         EXPECT_FALSE(i.shortcut_details().target_item().has_id());
       }},
      // GalleryState has no value 0: 0 is unknown, and unset reads UNAVAILABLE.
      {"gallery state 0 is unknown", TemplateData::default_instance(), "18 00", true, "18 00",
       [](const Message &m) {
         const auto &t = As<TemplateData>(m);
         EXPECT_FALSE(t.has_gallery_state());
         EXPECT_EQ(t.gallery_state(), TemplateData::UNAVAILABLE);
       }},
  };

  RunWireCases(cases);
}

TEST(ItemApprovalSchemaTest, DeterministicMapOrderIsBytewise) {
  ApprovalFindByIdsResponse r;
  for (const char *key : {"b", "a", "ab"}) (*r.mutable_approval())[key];

  std::string bytes;
  {
    google::protobuf::io::StringOutputStream raw(&bytes);
    google::protobuf::io::CodedOutputStream out(&raw);
    out.SetSerializationDeterministic(true);
    ASSERT_TRUE(r.SerializeToCodedStream(&out));
  }
  // Key and value are both written, even when empty.
  EXPECT_EQ(ToHex(bytes),
            "12 05 0A 01 61 12 00 "
            "12 06 0A 02 61 62 12 00 "
            "12 05 0A 01 62 12 00");
}

TEST(ItemApprovalSchemaTest, FieldValidity) {
  for (int n : {0, 15, 1001, -1}) EXPECT_FALSE(Field_IsValid(n)) << n;
  for (int n : {1, 122, 1005}) EXPECT_TRUE(Field_IsValid(n)) << n;
}

TEST(ItemApprovalSchemaTest, Registration) {
  const DescriptorPool *pool = DescriptorPool::generated_pool();
  ASSERT_NE(pool->FindFileByName("dataservice/proto/approval.proto"), nullptr);

  const std::vector<std::string> imports = {
      "dataservice/proto/action_item.proto",
      "dataservice/proto/approval.proto",
      "dataservice/proto/item_suggest.proto",
      "dataservice/proto/permission.proto",
      "apps/framework/data/caching_annotations.proto",
      "frameworks/client/data/data_annotation.proto",
  };
  ExpectRegisteredWithImports("dataservice/proto/item.proto", imports);

  const auto *d = Item::descriptor();
  const auto &id_options = d->FindFieldByName("id")->options();
  ASSERT_TRUE(id_options.HasExtension(frameworks::client::data::key));
  EXPECT_TRUE(id_options.GetExtension(frameworks::client::data::key));
  const auto &shortcut_options = d->FindFieldByName("shortcut_details")->options();
  ASSERT_TRUE(shortcut_options.HasExtension(af::data::traversable));
  EXPECT_FALSE(shortcut_options.GetExtension(af::data::traversable));
}

}  // namespace
}  // namespace vessa::ds
