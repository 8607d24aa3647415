// Wire behaviour of the data-service sharing and suggestion schemas that shows
// their declarations are right: closed enums and their unknown fields, enums
// without a 0, required fields, oneof replacement, out-of-order declarations.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataservice/proto/action_item.pb.h"
#include "dataservice/proto/dataservice_request_descriptor.pb.h"
#include "dataservice/proto/date.pb.h"
#include "dataservice/proto/delta_type.pb.h"
#include "dataservice/proto/formatting.pb.h"
#include "dataservice/proto/item_suggest.pb.h"
#include "dataservice/proto/permission.pb.h"
#include "dataservice/proto/promotion.pb.h"
#include "dataservice/proto/suggest.pb.h"
#include "testing/hex.h"
#include "testing/wire_round_trip.h"

namespace vessa::ds {
namespace {

using ::kobal::testing::As;
using ::kobal::testing::ExpectRegisteredWithImports;
using ::kobal::testing::FromHex;
using ::kobal::testing::RunWireCases;
using ::kobal::testing::ToHex;

// The same ten-byte -1: sign-extended to 64 bits, so plain int32 and int64 fields keep it and its
// bytes come back unchanged.
constexpr char kMinusOne[] = "FF FF FF FF FF FF FF FF FF 01";

// Each schema file must be registered with the listed imports in this order; permission.proto and
// item_suggest.proto also import files from this same group.
TEST(SharingSchemaTest, FilesRegisteredWithImportsInOrder) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"dataservice/proto/dataservice_request_descriptor.proto",
       {"common/data/request_descriptor.proto", "quelp/quelp.proto"}},
      {"dataservice/proto/date.proto", {"quelp/quelp.proto"}},
      {"dataservice/proto/delta_type.proto", {"quelp/quelp.proto"}},
      {"dataservice/proto/action_item.proto", {"quelp/quelp.proto"}},
      {"dataservice/proto/promotion.proto", {"quelp/quelp.proto"}},
      {"dataservice/proto/formatting.proto", {"quelp/quelp.proto"}},
      {"dataservice/proto/suggest.proto", {"quelp/quelp.proto"}},
      {"dataservice/proto/permission.proto",
       {"dataservice/proto/dataservice_request_descriptor.proto",
        "dataservice/proto/delta_type.proto", "dataservice/proto/status.proto",
        "quelp/quelp.proto"}},
      {"dataservice/proto/item_suggest.proto",
       {"dataservice/proto/formatting.proto", "dataservice/proto/permission.proto",
        "quelp/quelp.proto"}},
  };
  // The returned descriptor is not used here; each file is checked only through the call.
  for (const auto& [name, imports] : files) ExpectRegisteredWithImports(name, imports);
}

// reason and sync_type are closed enums with gaps, so 11 and 1454 are members while 12 and 1455
// are not. Plain int32 fields keep -1 and truncate wide varints, and an empty nested descriptor
// still marks presence. An ActionItem id holding C3 28 parses and round-trips because it is not
// UTF-8 checked. PromotionItem requires type, so both the rejected 2 and empty input leave it
// incomplete.
TEST(SharingSchemaTest, RequestDescriptorAndSmallRecords) {
  // Each case lists a prototype, input hex, expected completeness, expected output hex and an
  // optional check. 08 AE 0B is reason 46 + 11 * 128 = 1454; it arrives after 11 and overwrites
  // it, so only 08 AE 0B is written. In the rejected case, the known 10 01 goes first, then 08 0C
  // and 08 AF 0B keep their input order.
  RunWireCases({
      {"descriptor reason 11 and 1454 accepted", &DataserviceRequestDescriptor::default_instance(),
       "08 0B 08 AE 0B", true, "08 AE 0B",
       As<DataserviceRequestDescriptor>([](const DataserviceRequestDescriptor& m) {
         // 1454 reads back as POLL_FOR_CHANGES_APP_STARTUP.
         EXPECT_EQ(m.reason(),
                   apps::vessa::common::data::RequestDescriptor::POLL_FOR_CHANGES_APP_STARTUP);
       })},
      {"descriptor reason 12 and 1455 rejected, written after known fields",
       &DataserviceRequestDescriptor::default_instance(), "08 0C 10 01 08 AF 0B", true,
       "10 01 08 0C 08 AF 0B",
       As<DataserviceRequestDescriptor>(
           [](const DataserviceRequestDescriptor& m) { EXPECT_FALSE(m.has_reason()); })},
      {"descriptor sync_type 101 accepted, 4 rejected",
       &DataserviceRequestDescriptor::default_instance(), "18 65 18 04", true, "18 65 18 04",
       As<DataserviceRequestDescriptor>([](const DataserviceRequestDescriptor& m) {
         // 18 65 sets sync_type 101; the later 4 is rejected, kept as unknown, and leaves 101 in
         // place.
         EXPECT_EQ(m.sync_type(), apps::vessa::common::data::RequestDescriptor::MIXED_SYNC_TYPE);
       })},
      {"descriptor retry_count -1 is sign-extended",
       &DataserviceRequestDescriptor::default_instance(), std::string("28 ") + kMinusOne, true,
       std::string("28 ") + kMinusOne,
       As<DataserviceRequestDescriptor>(
           [](const DataserviceRequestDescriptor& m) { EXPECT_EQ(m.retry_count(), -1); })},
      {"descriptor int32 keeps the low 32 bits", &DataserviceRequestDescriptor::default_instance(),
       "30 81 80 80 80 10", true, "30 01",
       As<DataserviceRequestDescriptor>([](const DataserviceRequestDescriptor& m) {
         // 30 is field 6; 81 80 80 80 10 is 1 + 2^32, and the int32 keeps the low 32 bits, 1, so
         // it is rewritten as 30 01.
         EXPECT_EQ(m.time_since_last_attempt_ms(), 1);
       })},
      {"request with an empty descriptor", &ListPermissionsRequest::default_instance(),
       "0A 01 61 12 00", true, "0A 01 61 12 00",
       As<ListPermissionsRequest>(
           [](const ListPermissionsRequest& m) { EXPECT_TRUE(m.has_request_descriptor()); })},
      {"date keeps month 13 and day 0", &Date::default_instance(), "10 0D 18 00", true,
       "10 0D 18 00", As<Date>([](const Date& m) {
         // Date fields are plain integers with no range check: month 13 is kept, day 0 counts as
         // set, and year was never sent.
         EXPECT_FALSE(m.has_year());
         EXPECT_EQ(m.month(), 13);
         EXPECT_TRUE(m.has_day());
       })},
      {"date year -1", &Date::default_instance(), std::string("08 ") + kMinusOne, true,
       std::string("08 ") + kMinusOne, As<Date>([](const Date& m) { EXPECT_EQ(m.year(), -1); })},
      {"action item type 3 rejected", &ActionItem::default_instance(), "10 03", true, "10 03",
       As<ActionItem>([](const ActionItem& m) {
         // Type 3 is not an ActionItem member, so it stays unknown and type reads MENTION.
         EXPECT_FALSE(m.has_type());
         EXPECT_EQ(m.type(), ActionItem::MENTION);
       })},
      {"action item id is not UTF-8 checked", &ActionItem::default_instance(), "0A 02 C3 28 10 02",
       true, "0A 02 C3 28 10 02",
       As<ActionItem>([](const ActionItem& m) { EXPECT_EQ(m.type(), ActionItem::ASSIGNMENT); })},
      {"promotion type 1", &PromotionItem::default_instance(), "08 01", true, "08 01", nullptr},
      {"promotion type 2 leaves the required type missing", &PromotionItem::default_instance(),
       "08 02", false, "08 02", nullptr},
      {"empty promotion is incomplete", &PromotionItem::default_instance(), "", false, "", nullptr},
  });
}

// DeltaType has no 0 member: an unset type reads INSERT, 0 and 5 are rejected, and because type is
// required those cases stay incomplete while 1 and 4 complete it.
TEST(SharingSchemaTest, DeltaTypeHasNoZero) {
  RunWireCases({
      {"fresh delta reads INSERT but lacks type", &DeltaPermission::default_instance(), "", false,
       "", As<DeltaPermission>([](const DeltaPermission& m) {
         // Nothing was parsed, so type is unset even though the getter returns INSERT.
         EXPECT_FALSE(m.has_type());
         EXPECT_EQ(m.type(), INSERT);
       })},
      {"0 rejected", &DeltaPermission::default_instance(), "08 00", false, "08 00", nullptr},
      {"5 rejected", &DeltaPermission::default_instance(), "08 05", false, "08 05", nullptr},
      {"1 accepted", &DeltaPermission::default_instance(), "08 01", true, "08 01", nullptr},
      {"4 accepted", &DeltaPermission::default_instance(), "08 04", true, "08 04",
       As<DeltaPermission>([](const DeltaPermission& m) { EXPECT_EQ(m.type(), UPDATE); })},
  });
}

// Nested segments merge field by field, and segment strings are not UTF-8 checked. SpellFragment
// requires status and original: in "nested fragment without original", the innermost 10 01 is a
// fragment with status 1 but no original, three length-delimited levels down, and that makes
// QuerySuggestions incomplete.
TEST(SharingSchemaTest, FormattedTextAndSpelling) {
  // In "later text wins", the segment holds text "a", an empty link, then text "b": the last
  // scalar wins, and output puts text (field 1) before link (field 2), shrinking the length to 05.
  // A second empty link merges into the first, so url "u" survives.
  RunWireCases({
      {"present empty link", &FormattedText::default_instance(), "0A 02 12 00", true, "0A 02 12 00",
       As<FormattedText>([](const FormattedText& m) {
         // An empty link (12 00) still sets presence, and its url reads as the empty string.
         ASSERT_EQ(m.text_segment_size(), 1);
         EXPECT_TRUE(m.text_segment(0).has_link());
         EXPECT_EQ(m.text_segment(0).link().url(), "");
       })},
      {"later text wins and is written before the link", &FormattedText::default_instance(),
       "0A 08 0A 01 61 12 00 0A 01 62", true, "0A 05 0A 01 62 12 00", nullptr},
      {"second link without url keeps the first url", &FormattedText::default_instance(),
       "0A 07 12 03 0A 01 75 12 00", true, "0A 05 12 03 0A 01 75", nullptr},
      {"segment text is not UTF-8 checked", &FormattedText::default_instance(), "0A 04 0A 02 C3 28",
       true, "0A 04 0A 02 C3 28", nullptr},
      {"fragment with status 0 lacks status", &SpellFragment::default_instance(),
       "0A 03 74 65 68 10 00 1A 03 74 68 65", false, "0A 03 74 65 68 1A 03 74 68 65 10 00",
       As<SpellFragment>([](const SpellFragment& m) {
         // Status 0 is rejected into unknown fields and written after original and correction;
         // status is required, so the fragment is incomplete, while correction "the" is kept and
         // status reads CORRECT.
         EXPECT_FALSE(m.has_status());
         EXPECT_EQ(m.status(), SpellFragment::CORRECT);
         EXPECT_EQ(m.correction(), "the");
       })},
      {"fragment status 3", &SpellFragment::default_instance(), "0A 00 10 03", true, "0A 00 10 03",
       As<SpellFragment>(
           [](const SpellFragment& m) { EXPECT_EQ(m.status(), SpellFragment::SUSPICIOUS); })},
      {"fragment status 4 rejected", &SpellFragment::default_instance(), "0A 00 10 04", false,
       "0A 00 10 04", nullptr},
      {"nested fragment without original", &QuerySuggestions::default_instance(),
       "0A 06 0A 04 0A 02 10 01", false, "0A 06 0A 04 0A 02 10 01", nullptr},
      {"nlp response only", &QuerySuggestions::default_instance(), "12 02 0A 00", true,
       "12 02 0A 00", nullptr},
  });
}

// Rejected Permission type and role values go to unknown fields without making Permission
// incomplete. ListPermissionsResponse requires status, and InsertPermissionRequest needs fields 1,
// 2 and 3 set with accepted values.
TEST(SharingSchemaTest, PermissionsAndRoles) {
  // Role is field 6 (30) and unlisted field 4 (20); varint 2 in that bool becomes 20 01. In the
  // insert cases, role 8 (10 08) is rejected and moved after 18 01, and type 6 (18 06) is rejected
  // in place, each leaving a required field unset. A role 9 nested in the mutate response drops to
  // Permission's unknown fields, but the response stays complete.
  RunWireCases({
      {"permission type 6 rejected", &Permission::default_instance(), "08 06 12 01 61", true,
       "12 01 61 08 06", As<Permission>([](const Permission& m) {
         // Type 6 is rejected, so the known field 2 (12 01 61) is written first and type reads
         // USER.
         EXPECT_FALSE(m.has_type());
         EXPECT_EQ(m.type(), Permission::USER);
       })},
      {"permission type 3", &Permission::default_instance(), "08 03", true, "08 03",
       As<Permission>([](const Permission& m) { EXPECT_EQ(m.type(), Permission::TESSIN_DOMAIN); })},
      {"role 0 and 8 rejected", &Permission::default_instance(), "30 00 30 08", true, "30 00 30 08",
       As<Permission>([](const Permission& m) {
         // Both 0 and 8 fall outside the role enum, so role stays unset and reads OWNER; the
         // message is still complete, so role is optional here.
         EXPECT_FALSE(m.has_role());
         EXPECT_EQ(m.role(), OWNER);
       })},
      {"role 7", &Permission::default_instance(), "30 07", true, "30 07",
       As<Permission>([](const Permission& m) { EXPECT_EQ(m.role(), FILE_ORGANIZER); })},
      {"unlisted varint 2", &Permission::default_instance(), "20 02", true, "20 01", nullptr},
      {"summary count -1", &PermissionSummary::default_instance(), std::string("08 ") + kMinusOne,
       true, std::string("08 ") + kMinusOne, nullptr},
      {"response status 231 rejected", &ListPermissionsResponse::default_instance(),
       "08 E7 01 1A 01 65", false, "1A 01 65 08 E7 01",
       As<ListPermissionsResponse>([](const ListPermissionsResponse& m) {
         // 231 is rejected, unlike 230, so the required status is missing: the case is incomplete
         // and 08 E7 01 moves behind field 3.
         EXPECT_FALSE(m.has_status());
         EXPECT_EQ(m.status(), SUCCESS);
       })},
      {"response status 230", &ListPermissionsResponse::default_instance(), "08 E6 01", true,
       "08 E6 01", As<ListPermissionsResponse>([](const ListPermissionsResponse& m) {
         // 230 is accepted and reads CONFLICT_DETECTED; the next case shows 0 is rejected.
         EXPECT_EQ(m.status(), CONFLICT_DETECTED);
       })},
      {"response status 0 rejected", &ListPermissionsResponse::default_instance(), "08 00", false,
       "08 00", nullptr},
      {"delta response element without type", &ListPermissionsDeltaResponse::default_instance(),
       "08 01 12 00", false, "08 01 12 00", nullptr},
      {"delta response element with type", &ListPermissionsDeltaResponse::default_instance(),
       "08 01 12 02 08 01", true, "08 01 12 02 08 01", nullptr},
      {"paged request without id", &ListPermissionsWithOptions::default_instance(), "1A 00", false,
       "1A 00", nullptr},
      {"paged request page_size -1", &ListPermissionsWithOptions::default_instance(),
       std::string("08 ") + kMinusOne, true, std::string("08 ") + kMinusOne, nullptr},
      {"internal page whose response lacks status",
       &ListPermissionsResponseInternal::default_instance(), "0A 00", false, "0A 00", nullptr},
      {"delete without permission_id", &DeletePermissionRequest::default_instance(), "0A 01 61",
       false, "0A 01 61", nullptr},
      {"insert with its three required fields", &InsertPermissionRequest::default_instance(),
       "0A 00 10 01 18 01", true, "0A 00 10 01 18 01", nullptr},
      {"insert role 8 rejected", &InsertPermissionRequest::default_instance(), "0A 00 10 08 18 01",
       false, "0A 00 18 01 10 08", nullptr},
      {"insert type 6 rejected", &InsertPermissionRequest::default_instance(), "0A 00 10 02 18 06",
       false, "0A 00 10 02 18 06", nullptr},
      {"mutate response with a bad role inside", &MutatePermissionResponse::default_instance(),
       "08 01 12 02 30 09", true, "08 01 12 02 30 09",
       As<MutatePermissionResponse>(
           [](const MutatePermissionResponse& m) { EXPECT_FALSE(m.permission().has_role()); })},
  });
}

// Unset enums read OWNER and USER, and unset bools read false. Nothing is set, so the required
// fields are missing and the encoded size is 0.
TEST(SharingSchemaTest, NewInsertRequestReadsFirstValues) {
  InsertPermissionRequest m;
  EXPECT_EQ(m.role(), OWNER);
  EXPECT_EQ(m.type(), Permission::USER);
  EXPECT_FALSE(m.skip_notification_email());
  EXPECT_FALSE(m.is_listed());
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(m.ByteSizeLong(), 0u);
}

// A later oneof member clears the earlier one, and the same member sent twice merges. A singular
// message field merges too: in "single justification merges", the two field 4 messages combine
// into one holding 0A 00 and 28 01 in number order, while DocumentViewAction's repeated field 3
// keeps two entries.
TEST(SharingSchemaTest, ActionsAndJustifications) {
  // 1A is field 3 and 2A field 5; 5 arrives second and wins, so only 2A 00 is written. Sending 1A
  // twice merges both into one member of length 08 with two sub_action entries. 08 05 hits
  // reserved field 1 and is written after the member.
  RunWireCases({
      {"later oneof member replaces the earlier", &Action::default_instance(), "1A 00 2A 00", true,
       "2A 00", As<Action>([](const Action& m) {
         // The case reflects field 5, and field 3 no longer reads as present.
         EXPECT_EQ(m.action_detail_case(), Action::kEmailViewAction);
         EXPECT_FALSE(m.has_document_view_action());
       })},
      {"same member twice merges", &Action::default_instance(),
       "1A 04 12 02 0A 00 1A 04 12 02 12 00", true, "1A 08 12 02 0A 00 12 02 12 00",
       As<Action>(
           [](const Action& m) { EXPECT_EQ(m.document_view_action().sub_action_size(), 2); })},
      {"reserved 1 kept after the member", &Action::default_instance(), "08 05 1A 00", true,
       "1A 00 08 05", nullptr},
      {"member number with the varint wire type", &Action::default_instance(), "12 00 20 07", true,
       "12 00 20 07", As<Action>([](const Action& m) {
         // 20 07 is field 4 with the varint wire type, which its declared type does not take, so
         // it stays unknown and the oneof keeps field 2.
         EXPECT_EQ(m.action_detail_case(), Action::kDocumentRemloAction);
       })},
      {"person list is apart from person_info", &Justification::default_instance(),
       "12 00 1A 00 12 00 22 00", true, "12 00 12 00 22 00",
       As<Justification>([](const Justification& m) {
         // Field 2 is the repeated person list outside the oneof, so both 12 00 entries stay.
         // Fields 3 and 4 are oneof members, and the later 4 replaces 3, leaving kAllPeople and
         // dropping 1A 00 from the output.
         EXPECT_EQ(m.person_size(), 2);
         EXPECT_EQ(m.person_info_case(), Justification::kAllPeople);
       })},
      {"justification field order", &Justification::default_instance(),
       "32 00 28 01 22 00 12 00 0A 00", true, "0A 00 12 00 22 00 28 01 32 00", nullptr},
      {"remlo reply", &DocumentRemloAction::default_instance(), "0A 02 0A 00", true, "0A 02 0A 00",
       nullptr},
      {"email view sub_action is field 2", &EmailViewAction::default_instance(), "12 02 0A 00",
       true, "12 02 0A 00", nullptr},
      {"sub-action resolve replaces reply",
       &DocumentRemloAction::DocumentRemloSubAction::default_instance(), "0A 00 12 00", true,
       "12 00", nullptr},
      {"share role 7", &DocumentShareAction::default_instance(), "18 07", true, "18 07",
       As<DocumentShareAction>(
           [](const DocumentShareAction& m) { EXPECT_EQ(m.sharee_role(), FILE_ORGANIZER); })},
      {"share role 8 rejected", &DocumentShareAction::default_instance(), "18 08", true, "18 08",
       As<DocumentShareAction>([](const DocumentShareAction& m) {
         // 8 is outside the role enum here too, so sharee_role stays unset and reads OWNER.
         EXPECT_FALSE(m.has_sharee_role());
         EXPECT_EQ(m.sharee_role(), OWNER);
       })},
      {"share reserved 1 kept after known fields", &DocumentShareAction::default_instance(),
       "08 05 18 02", true, "18 02 08 05", nullptr},
      {"calendar guest_count -1", &CalendarEventAction::default_instance(),
       std::string("20 ") + kMinusOne, true, std::string("20 ") + kMinusOne, nullptr},
      {"single justification merges", &DocumentRemloAction::default_instance(),
       "22 02 28 01 22 02 0A 00", true, "22 04 0A 00 28 01", nullptr},
      {"repeated justification appends", &DocumentViewAction::default_instance(),
       "1A 02 28 01 1A 02 0A 00", true, "1A 02 28 01 1A 02 0A 00",
       As<DocumentViewAction>(
           [](const DocumentViewAction& m) { EXPECT_EQ(m.justification_size(), 2); })},
      {"marker keeps what it gets", &Action::Reply::default_instance(), "08 01 12 01 61", true,
       "08 01 12 01 61", nullptr},
  });
}

// Client ids form a repeated closed enum written unpacked, feature is a closed enum, and
// EventIdMessage mixes a varint with a fixed32.
TEST(SharingSchemaTest, SessionsAndFeedback) {
  RunWireCases({
      {"packed run with a reserved number", &SessionId::default_instance(), "0A 04 66 78 8D 01",
       true, "08 66 08 8D 01 08 78", As<SessionId>([](const SessionId& m) {
         // Packed 66 78 8D 01 holds 102, 120 and 141 (0D + 128). 102 and 141 are members and stay
         // in order, while 120 goes to unknown fields and is written last as 08 78.
         ASSERT_EQ(m.varnel_client_ids_size(), 2);
         EXPECT_EQ(m.varnel_client_ids(0), SessionId::DEFAULT_CLIENT);
         EXPECT_EQ(m.varnel_client_ids(1), SessionId::COBRIN_PEOPLE_SEARCH);
       })},
      {"unpacked and packed mixed", &SessionId::default_instance(), "08 66 0A 01 75 08 7B", true,
       "08 66 08 75 08 7B", nullptr},
      {"single 0", &SessionId::default_instance(), "08 00", true, "08 00", nullptr},
      {"feature 7 rejected", &UserFeedback::default_instance(), "08 07 12 00", true, "12 00 08 07",
       As<UserFeedback>([](const UserFeedback& m) {
         // Feature 7 is rejected and written after the known field 2, which the empty 12 00 still
         // marks present.
         EXPECT_FALSE(m.has_feature());
         EXPECT_TRUE(m.has_feedback_item());
       })},
      {"event id fields", &EventIdMessage::default_instance(),
       std::string("08 ") + kMinusOne + " 15 01 00 00 00", true,
       std::string("08 ") + kMinusOne + " 15 01 00 00 00",
       As<EventIdMessage>([](const EventIdMessage& m) {
         // 15 is field 2 with wire type 5, a little-endian fixed32, so 01 00 00 00 is 1; -1 in
         // time_usec keeps all ten bytes. The next case sends field 2 as a varint (10 01), which
         // does not match fixed32, so it stays unknown and server_ip is absent.
         EXPECT_EQ(m.time_usec(), -1);
         EXPECT_EQ(m.server_ip(), 1u);
       })},
      {"server_ip as a varint is unknown", &EventIdMessage::default_instance(), "10 01", true,
       "10 01",
       As<EventIdMessage>([](const EventIdMessage& m) { EXPECT_FALSE(m.has_server_ip()); })},
      {"feedback tree three deep", &FeedbackItem::default_instance(),
       "08 01 12 01 61 1A 06 08 02 1A 02 08 01", true, "08 01 12 01 61 1A 06 08 02 1A 02 08 01",
       As<FeedbackItem>([](const FeedbackItem& m) {
         // Child items nest under field 3: 1A 06 holds type 2 and its own child 1A 02 with type 1,
         // read as IMPLICIT_REJECT.
         EXPECT_EQ(m.child_item(0).child_item(0).type(), FeedbackItem::IMPLICIT_REJECT);
       })},
  });
}

}  // namespace
}  // namespace vessa::ds
