// Wire behaviour of the query schema that shows its declarations are right:
// closed enums and the low-32-bit rule, declared defaults, reserved numbers,
// required criteria, unpacked lists and out-of-order declarations.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataservice/proto/query.pb.h"
#include "testing/hex.h"
#include "testing/wire_round_trip.h"

namespace vessa::ds {
namespace {

using ::kobal::testing::As;
using ::kobal::testing::ExpectRegisteredWithImports;
using ::kobal::testing::FromHex;
using ::kobal::testing::RunWireCases;
using ::kobal::testing::ToHex;

// Ten-byte varint of -1: int32 and int64 negatives are sign-extended to 64 bits on the wire, so
// nine bytes carry seven 1-bits each and the final 01 carries the last bit. Cases reuse it to show
// negatives kept by plain integers and rejected by enums.
constexpr char kMinusOne[] = "FF FF FF FF FF FF FF FF FF 01";

// Checks that query.proto is in the generated pool with these imports in this order, then pins the
// counts and the names at both ends of its top-level declarations, so adding, dropping or
// reordering a message or enum shows up here.
TEST(QuerySchemaTest, RegisteredWithImportsInOrder) {
  const std::vector<std::string> imports = {
      "dataservice/proto/action_item.proto",
      "dataservice/proto/dataservice_request_descriptor.proto",
      "dataservice/proto/delta_type.proto",
      "dataservice/proto/enterprise_metadata.proto",
      "dataservice/proto/item.proto",
      "dataservice/proto/item_suggest.proto",
      "dataservice/proto/permission.proto",
      "dataservice/proto/promotion.proto",
      "dataservice/proto/status.proto",
      "dataservice/proto/suggest.proto",
      "apps/search/v2beta2/query_service.proto",
  };
  const auto* file = ExpectRegisteredWithImports("dataservice/proto/query.proto", imports);
  // ASSERT rather than EXPECT: every later line dereferences file, so a missing registration has
  // to end the test here.
  ASSERT_NE(file, nullptr);
  // message_type_count counts only top-level messages, so nested message types do not change the
  // 41.
  EXPECT_EQ(file->message_type_count(), 41);
  EXPECT_EQ(file->message_type(0)->name(), "ItemQueryResponse");
  EXPECT_EQ(file->message_type(40)->name(), "GetQuerySuggestionsResponse");
  // ASSERT so that enum_type(3) below is read only when index 3 is in range.
  ASSERT_EQ(file->enum_type_count(), 4);
  EXPECT_EQ(file->enum_type(3)->name(), "StoreType");
}

// Three fields are declared away from their number's place; reflection walks
// them in declaration order while the wire stays in number order.
TEST(QuerySchemaTest, OutOfOrderDeclarations) {
  // Descriptor field(i) indexes declaration order, not field number, so these pairs show where
  // each field sits in the schema text; the wire cases below show the encoding ignores that
  // position.
  EXPECT_EQ(ItemQueryResponse::descriptor()->field(10)->name(), "suggestion_session_id");
  EXPECT_EQ(ItemQueryResponse::descriptor()->field(11)->name(), "data_source");
  EXPECT_EQ(PeoplePredictResponse::descriptor()->field(8)->name(), "suggestion_session_id");
  EXPECT_EQ(PeoplePredictResponse::descriptor()->field(9)->name(), "data_source");
  EXPECT_EQ(ItemQueryRequest::descriptor()->field(15)->name(), "creator");
  EXPECT_EQ(ItemQueryRequest::descriptor()->field(16)->name(), "shared_with_me");

  // Each case gives a prototype, input hex, whether all required fields end up set, the hex
  // expected after re-serializing, and an optional check. In the first case, tags 1, 17 (8A 01),
  // 12 and 16 (82 01) come back sorted as 1, 12, 16, 17. In the last, D2 03 is field 58 and CA 03
  // is field 57, so 57 is written first.
  RunWireCases({
      {"response writes 17 last", &ItemQueryResponse::default_instance(),
       "08 01 8A 01 01 73 60 01 82 01 02 08 01", true, "08 01 60 01 82 01 02 08 01 8A 01 01 73",
       nullptr},
      {"people predict writes 9 before 10", &PeoplePredictResponse::default_instance(),
       "08 01 52 01 73 48 02", true, "08 01 48 02 52 01 73", nullptr},
      {"request writes approval before creator", &ItemQueryRequest::default_instance(),
       "D2 03 03 0A 01 75 CA 03 03 0A 01 61", true, "CA 03 03 0A 01 61 D2 03 03 0A 01 75", nullptr},
  });
}

// Closed-enum handling on ItemQueryRequest: a value outside an enum is not stored but kept as an
// unknown field, written after the known ones, and the getter keeps its default. Later, A0 01 is
// reserved field 20, written after known field 9; AA 03 is field 53 sent packed yet written back
// unpacked as A8 03 per element; empty title (field 4) and creator (field 58) lack required
// fields, while empty messages at 26 and 44 complete.
TEST(QuerySchemaTest, ItemQueryRequest) {
  // corpora is field 45 (E8 02), visibility field 42 (D0 02) and template_gallery_state field 41
  // (C8 02). In "visibility then 6", 5 is accepted as PRIVATE and the later 6 is rejected, so it
  // cannot overwrite the earlier value and both survive in input order; the ten -1 bytes likewise
  // stay whole as an unknown varint.
  RunWireCases({
      {"corpora 7 rejected", &ItemQueryRequest::default_instance(), "E8 02 07", true, "E8 02 07",
       As<ItemQueryRequest>([](const ItemQueryRequest& m) {
         // Value 7 went to unknown fields, so presence stays off and E8 02 07 is still written
         // back unchanged.
         EXPECT_FALSE(m.has_corpora());
         // An unset corpora reads its declared default SUBSCRIBED, not NONE, which the next case
         // shows is the member with value 0.
         EXPECT_EQ(m.corpora(), ItemQueryRequest::SUBSCRIBED);
       })},
      {"corpora 0 is valid", &ItemQueryRequest::default_instance(), "E8 02 00", true, "E8 02 00",
       As<ItemQueryRequest>(
           [](const ItemQueryRequest& m) { EXPECT_EQ(m.corpora(), ItemQueryRequest::NONE); })},
      {"packed field list drops 0 to unknown", &ItemQueryRequest::default_instance(),
       "0A 03 01 00 02", true, "08 01 08 02 08 00",
       As<ItemQueryRequest>([](const ItemQueryRequest& m) {
         // Packed 01 00 02 under field 1: 1 and 2 are enum members and land in the list, 0 is not
         // and moves to unknown fields. The list is written one 08 tag per element with the
         // rejected 08 00 last, leaving two entries, not three.
         ASSERT_EQ(m.field_size(), 2);
         EXPECT_EQ(m.field(0), PARENTS);
         EXPECT_EQ(m.field(1), TITLE);
       })},
      {"sort type 8 leaves sort incomplete", &ItemQueryRequest::default_instance(),
       "12 04 08 08 10 01", false, "12 04 10 01 08 08",
       As<ItemQueryRequest>([](const ItemQueryRequest& m) {
         // Inside sort (field 2), type 8 is rejected into the nested message's unknown fields and
         // written after direction (10 01); type is required, so the whole request is incomplete.
         EXPECT_FALSE(m.sort().has_type());
         // TITLE is what an unset type reads, the same declared default checked on a fresh request
         // below.
         EXPECT_EQ(m.sort().type(), SortSpec::TITLE);
       })},
      {"visibility 0 rejected", &ItemQueryRequest::default_instance(), "D0 02 00", true, "D0 02 00",
       As<ItemQueryRequest>([](const ItemQueryRequest& m) { EXPECT_FALSE(m.has_visibility()); })},
      {"visibility then 6 keeps the first", &ItemQueryRequest::default_instance(),
       "D0 02 05 D0 02 06", true, "D0 02 05 D0 02 06",
       As<ItemQueryRequest>([](const ItemQueryRequest& m) { EXPECT_EQ(m.visibility(), PRIVATE); })},
      {"negative visibility rejected", &ItemQueryRequest::default_instance(),
       std::string("D0 02 ") + kMinusOne, true, std::string("D0 02 ") + kMinusOne,
       As<ItemQueryRequest>([](const ItemQueryRequest& m) { EXPECT_FALSE(m.has_visibility()); })},
      {"gallery state 0 rejected", &ItemQueryRequest::default_instance(), "C8 02 00", true,
       "C8 02 00", As<ItemQueryRequest>([](const ItemQueryRequest& m) {
         // 0 is rejected for this enum too, so the field stays unset and reads UNAVAILABLE.
         EXPECT_EQ(m.template_gallery_state(), TemplateData::UNAVAILABLE);
       })},
      {"reserved 20 kept", &ItemQueryRequest::default_instance(), "A0 01 01 48 00", true,
       "48 00 A0 01 01", nullptr},
      {"stable ids written unpacked", &ItemQueryRequest::default_instance(), "AA 03 02 07 08", true,
       "A8 03 07 A8 03 08", nullptr},
      {"title without operator", &ItemQueryRequest::default_instance(), "22 02 12 00", false,
       "22 02 12 00", nullptr},
      {"empty spaces and action item types pass", &ItemQueryRequest::default_instance(),
       "D2 01 00 E2 02 00", true, "D2 01 00 E2 02 00", nullptr},
      {"creator without value", &ItemQueryRequest::default_instance(), "D2 03 00", false,
       "D2 03 00", nullptr},
  });
}

// A fresh message reads declared defaults yet reports no presence and encodes as empty, because
// only fields that were set are serialized.
TEST(QuerySchemaTest, NewItemQueryRequestReadsDeclaredDefaults) {
  ItemQueryRequest m;
  EXPECT_EQ(m.limit(), 50);
  EXPECT_EQ(m.corpora(), ItemQueryRequest::SUBSCRIBED);
  EXPECT_EQ(m.visibility(), PUBLIC);
  // sort() on an unset submessage returns the default instance, whose own fields read their
  // declared defaults.
  EXPECT_EQ(m.sort().type(), SortSpec::TITLE);
  EXPECT_EQ(m.sort().direction(), SortSpec::ASCENDING);
  EXPECT_FALSE(m.has_limit() || m.has_corpora() || m.has_visibility() || m.has_sort());
  EXPECT_EQ(m.SerializeAsString(), "");
  // Clear puts limit back to its declared 50, not 0, and drops presence.
  m.set_limit(10);
  m.Clear();
  EXPECT_EQ(m.limit(), 50);
  EXPECT_FALSE(m.has_limit());
}

// 68 is field 13 as a varint; 82 80 80 80 10 is 2 + 2^32, and the enum keeps only the low 32 bits,
// 2, which is accepted and written back as 68 02.
TEST(QuerySchemaTest, Responses) {
  // 72 0B is field 14 packed with 08 and the ten-byte -1; after the unpacked 07 the list holds
  // three entries written one tag each. 28 01 sets has_more_data to the value it would read
  // anyway, yet presence gets it written. An empty promotion (82 01 00), an incomplete delta
  // element, and a nested response lacking status all make the outer message incomplete.
  RunWireCases({
      {"results_source keeps the low 32 bits", &ItemQueryResponse::default_instance(),
       "68 82 80 80 80 10", false, "68 02", As<ItemQueryResponse>([](const ItemQueryResponse& m) {
         // The truncated value 2 reads CLOUD_STORE; the case is still incomplete because status
         // (field 1) never arrived.
         EXPECT_EQ(m.results_source(), CLOUD_STORE);
         EXPECT_FALSE(m.has_status());
       })},
      {"status 231, data_source 10 and reserved 9", &ItemQueryResponse::default_instance(),
       "08 E7 01 60 0A 48 01 1A 00", false, "1A 00 08 E7 01 60 0A 48 01",
       As<ItemQueryResponse>([](const ItemQueryResponse& m) {
         // E7 01 is 231, outside the status enum here, so status stays unset and reads SUCCESS.
         // data_source 10 (60 0A) and reserved field 9 also go to unknown fields in input order,
         // so field 3 (1A 00) is the only known field and is written first.
         EXPECT_EQ(m.status(), SUCCESS);
         EXPECT_EQ(m.data_source(), UNKNOWN_DATA_SOURCE);
       })},
      {"stable ids unpacked and packed", &ItemQueryResponse::default_instance(),
       std::string("08 01 70 07 72 0B 08 ") + kMinusOne, true,
       std::string("08 01 70 07 70 08 70 ") + kMinusOne,
       As<ItemQueryResponse>(
           [](const ItemQueryResponse& m) { EXPECT_EQ(m.queried_team_vessa_stable_id(2), -1); })},
      {"has_more_data set to its default is written", &ItemQueryResponse::default_instance(),
       "08 01 28 01", true, "08 01 28 01", nullptr},
      {"promotion without type", &ItemQueryResponse::default_instance(), "08 01 82 01 00", false,
       "08 01 82 01 00", nullptr},
      {"delta type 5", &DeltaItem::default_instance(), "08 05", false, "08 05", nullptr},
      {"delta response with an incomplete element", &ItemQueryDeltaResponse::default_instance(),
       "08 01 12 00", false, "08 01 12 00", nullptr},
      {"people data_source 10", &PeoplePredictResponse::default_instance(), "08 01 48 0A", true,
       "08 01 48 0A", nullptr},
      {"internal without response", &ItemQueryResponseInternal::default_instance(), "12 01 75",
       true, "12 01 75", nullptr},
      {"internal with a response lacking status", &ItemQueryResponseInternal::default_instance(),
       "0A 00", false, "0A 00", nullptr},
      {"page with a response lacking status", &ItemQueryPage::default_instance(), "12 00", false,
       "12 00", nullptr},
  });
}

TEST(QuerySchemaTest, OptionsAndPaging) {
  QueryOptions options;
  options.set_locale("fr");
  // Clear resets locale to the declared "en" rather than the "fr" just set and leaves no presence,
  // so the message encodes as empty.
  options.Clear();
  EXPECT_EQ(options.locale(), "en");
  EXPECT_FALSE(options.has_locale());
  EXPECT_EQ(options.SerializeAsString(), "");
  // page_size was never set yet reads its declared default.
  EXPECT_EQ(options.page_size(), 1000);

  // In find by ids, 0A 02 00 03 is field 1 packed with 0 and 3: 3 is kept and 0 is moved to
  // unknown fields, so 08 00 ends the output. 32 02 05 06 is field 6 packed and comes back
  // unpacked as 30 05 30 06. The title lacking an operator, nested two levels down, makes
  // ItemQueryWithOptions incomplete too.
  RunWireCases({
      {"reserved 9 after locale", &QueryOptions::default_instance(), "48 01 5A 02 66 72", true,
       "5A 02 66 72 48 01", nullptr},
      {"query with an incomplete title", &ItemQueryWithOptions::default_instance(),
       "1A 04 22 02 12 00", false, "1A 04 22 02 12 00", nullptr},
      {"find by ids: packed stable ids, invalid field", &FindByIdsRequest::default_instance(),
       "0A 02 00 03 32 02 05 06 48 01", true, "08 03 30 05 30 06 48 01 08 00", nullptr},
  });
}

// TitleSpec needs operator and value, and DateSpec needs operator, while MimeTypeSpec stays
// complete with its operator rejected. In GenerateIdsResponse the ids "b" and "a" keep arrival
// order and are all written before status.
TEST(QuerySchemaTest, CriteriaAndSort) {
  // In "title operator 0", 0 is rejected, so the unknown 08 00 moves behind value. "value as a
  // varint" sends field 2 with wire type 0 while value is length-delimited, so it stays unknown
  // and value is still missing. A bool turns varint 2 into 1 on output, and explicitly set false
  // or 0 values are written because they have presence.
  RunWireCases({
      {"title operator 0", &TitleSpec::default_instance(), "08 00 12 00", false, "12 00 08 00",
       As<TitleSpec>([](const TitleSpec& m) { EXPECT_EQ(m.operator_(), TitleSpec::CONTAINS); })},
      {"title complete", &TitleSpec::default_instance(), "08 02 12 00", true, "08 02 12 00",
       nullptr},
      {"mime operator 2 rejected, still complete", &MimeTypeSpec::default_instance(), "0A 00 18 02",
       true, "0A 00 18 02", As<MimeTypeSpec>([](const MimeTypeSpec& m) {
         // Operator 2 is rejected into unknown fields, yet the message is still complete.
         EXPECT_FALSE(m.has_operator_());
         // The unset operator reads EQUALS.
         EXPECT_EQ(m.operator_(), MimeTypeSpec::EQUALS);
       })},
      {"date operator 6", &DateSpec::default_instance(), "08 06 10 00", false, "10 00 08 06",
       nullptr},
      {"date negative millis", &DateSpec::default_instance(), std::string("08 05 10 ") + kMinusOne,
       true, std::string("08 05 10 ") + kMinusOne, nullptr},
      {"action item type 3", &ActionItemTypeSpec::default_instance(), "08 03", true, "08 03",
       nullptr},
      {"local property without key", &LocalPropertySpec::default_instance(), "0A 00", false,
       "0A 00", nullptr},
      {"local property with empty key", &LocalPropertySpec::default_instance(), "0A 02 0A 00", true,
       "0A 02 0A 00", nullptr},
      {"invert set to false is written", &UserSpec::default_instance(), "0A 00 10 00", true,
       "0A 00 10 00", nullptr},
      {"bool varint 2", &ParentSpec::default_instance(), "0A 00 10 02", true, "0A 00 10 01",
       nullptr},
      {"value as a varint is unknown", &TitleSpec::default_instance(), "08 01 10 05", false,
       "08 01 10 05", nullptr},
      {"sort direction 3", &SortSpec::default_instance(), "08 04 10 03", false, "08 04 10 03",
       nullptr},
      {"sort with property_first lacking key", &SortSpec::default_instance(), "08 04 10 01 22 00",
       false, "08 04 10 01 22 00", nullptr},
      {"generate ids type 3", &GenerateIdsRequest::default_instance(), "18 03", true, "18 03",
       As<GenerateIdsRequest>(
           [](const GenerateIdsRequest& m) { EXPECT_EQ(m.type(), GenerateIdsRequest::FILES); })},
      {"generate ids type UNKNOWN", &GenerateIdsRequest::default_instance(), "18 00", true, "18 00",
       nullptr},
      {"ids around a status", &GenerateIdsResponse::default_instance(), "0A 01 62 10 01 0A 01 61",
       true, "0A 01 62 0A 01 61 10 01", nullptr},
      {"generate ids status 0", &GenerateIdsResponse::default_instance(), "10 00", true, "10 00",
       nullptr},
  });

  // An empty SortSpec is incomplete because type and direction are both required.
  SortSpec sort;
  EXPECT_FALSE(sort.IsInitialized());
  sort.set_type(SortSpec::TITLE);
  sort.set_direction(SortSpec::ASCENDING);
  // Setting the default values still counts as set: TITLE is 4 and ASCENDING 1, so both are
  // written as 08 04 10 01.
  EXPECT_TRUE(sort.IsInitialized());
  EXPECT_EQ(ToHex(sort.SerializeAsString()), "08 04 10 01");
}

TEST(QuerySchemaTest, SharedVessaLocalAndLookups) {
  // TeamVessaQueryRequest rejects a packed 0 the same way ItemQueryRequest does and reads its
  // declared limit 20. In the suggestions case, 0E (14) is accepted as INVALID_ARGUMENT and the
  // following 0 is rejected, so the earlier value stands and 08 00 survives as unknown.
  RunWireCases({
      {"team vessa field list", &TeamVessaQueryRequest::default_instance(), "08 01 0A 02 00 02",
       true, "08 01 08 02 08 00",
       As<TeamVessaQueryRequest>([](const TeamVessaQueryRequest& m) { EXPECT_EQ(m.limit(), 20); })},
      {"vessadesk property without key", &VessadeskQuery::default_instance(), "22 00", false,
       "22 00", nullptr},
      {"vessadesk trashed false", &VessadeskQuery::default_instance(), "28 00", true, "28 00",
       nullptr},
      {"machine root limit -1", &MachineRootQueryRequest::default_instance(),
       std::string("18 ") + kMinusOne, true, std::string("18 ") + kMinusOne, nullptr},
      {"thumbnail crop true is written", &ThumbnailRequest::default_instance(), "28 01", true,
       "28 01", nullptr},
      {"stable id status 231", &GetStableIdResponse::default_instance(), "10 E7 01", true,
       "10 E7 01", As<GetStableIdResponse>([](const GetStableIdResponse& m) {
         // 231 is rejected, so presence stays off and status reads SUCCESS; the case is still
         // complete, so status is optional in this message.
         EXPECT_FALSE(m.has_status());
         EXPECT_EQ(m.status(), SUCCESS);
       })},
      {"stable id status 230", &GetStableIdResponse::default_instance(), "10 E6 01", true,
       "10 E6 01", As<GetStableIdResponse>([](const GetStableIdResponse& m) {
         // 230 is accepted and reads CONFLICT_DETECTED.
         EXPECT_EQ(m.status(), CONFLICT_DETECTED);
       })},
      {"suggestions status then 0", &GetQuerySuggestionsResponse::default_instance(), "08 0E 08 00",
       true, "08 0E 08 00",
       As<GetQuerySuggestionsResponse>(
           [](const GetQuerySuggestionsResponse& m) { EXPECT_EQ(m.status(), INVALID_ARGUMENT); })},
  });

  // A fresh ThumbnailRequest reads the declared defaults 128, 128 and crop true but writes
  // nothing, unlike the case above where crop true was set and written.
  ThumbnailRequest thumbnail;
  EXPECT_EQ(thumbnail.width(), 128);
  EXPECT_EQ(thumbnail.height(), 128);
  EXPECT_TRUE(thumbnail.crop());
  EXPECT_EQ(thumbnail.SerializeAsString(), "");
}

TEST(QuerySchemaTest, SearchRequestWithInvalidUtf8FailsTheHolder) {
  // search_request { query: C3 28 }
  GetQuerySuggestionsRequest m;
  // 0A 04 wraps search_request, and inside it 12 02 is query holding C3 28. C3 opens a two-byte
  // UTF-8 sequence and 28 is not a continuation byte, so the UTF-8 check on that nested string
  // fails the outer parse.
  EXPECT_FALSE(m.ParsePartialFromString(FromHex("0A 04 12 02 C3 28")));
  // Parsing again into the same object replaces its contents, so the valid query "a" (61) is read
  // with nothing left from the failed attempt.
  EXPECT_TRUE(m.ParsePartialFromString(FromHex("0A 03 12 01 61")));
  EXPECT_EQ(m.search_request().query(), "a");
}

}  // namespace
}  // namespace vessa::ds
