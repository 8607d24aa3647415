// Byte-level round trips and registered descriptors of the search API schemas.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/annotations.pb.h"
#include "api/visibility.pb.h"
#include "apps/search/v2beta2/common_resources.pb.h"
#include "apps/search/v2beta2/people_resources.pb.h"
#include "apps/search/v2beta2/query_resources.pb.h"
#include "apps/search/v2beta2/query_service.pb.h"
#include "testing/hex.h"
#include "testing/wire_round_trip.h"

namespace orvane::apps::search::v2beta2 {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using kobal::testing::FromHex;
using kobal::testing::RunWireCases;
using kobal::testing::ToHex;
using kobal::testing::WireCase;

// The wire form of a SearchResult with `depth` levels of clustered_result
// below it, the innermost one empty.
std::string ClusteredChain(int depth) {
  // Each pass nests a new clustered_result inside the previous one; depth 2 gives top > child >
  // empty grandchild, and depth 0 gives an empty result.
  SearchResult top;
  SearchResult* level = &top;
  for (int i = 0; i < depth; ++i) level = level->add_clustered_result();
  return top.SerializeAsString();
}

// One table row, turned into a WireCase below; `in` holds raw bytes while `out` holds hex.
struct RoundTrip {
  const char* name;
  const Message* type;
  std::string in;
  // Whether the parse must succeed; false means the input must be rejected.
  bool parses;
  // Serialization of the parsed message, as hex; checked when `parses`.
  std::string out = "";
  // Substrings of the one protobuf log line the parse must write; empty
  // means it must write none.
  std::vector<std::string> log = {};
  // Optional extra checks on the parsed message, handed to the WireCase unchanged.
  std::function<void(const Message&)> check = nullptr;
};

TEST(SearchSchemaTest, WireRoundTrips) {
  // Built once so the same bytes serve as both input and expected output, since a good parse must
  // reserialize to exactly what went in.
  const std::string chain100 = ClusteredChain(100);
  const std::vector<RoundTrip> cases = {
      {"invalid UTF-8 in a proto3 string fails the parse",
       &SearchRequest::default_instance(),
       FromHex("12 01 FF"),
       false,
       "",
       {"orvane.apps.search.v2beta2.SearchRequest.query", "parsing"}},
      {"a zero tag ends the parse as a failure", &SearchRequest::default_instance(),
       FromHex("12 01 61 00"), false},
      {"the same bytes without the zero tag parse", &SearchRequest::default_instance(),
       FromHex("12 01 61"), true, "12 01 61"},
      {"the last result_restriction member wins, false kept",
       &QueryOptions::default_instance(),
       FromHex("30 01 38 00"),
       true,
       "38 00",
       {},
       [](const Message& m) {
         // Tag 0x30 sets field 6 to 1, then tag 0x38 sets field 7 to 0; both belong to
         // result_restriction, so the later one replaces the first and its false value still
         // counts as set, which is why only "38 00" comes back.
         const auto& o = static_cast<const QueryOptions&>(m);
         EXPECT_EQ(o.result_restriction_case(), QueryOptions::kReturnOnlySearchResults);
         EXPECT_FALSE(o.return_only_search_results());
       }},
      {"the last result_count member wins",
       &SourceResultCount::default_instance(),
       FromHex("18 05 20 07"),
       true,
       "20 07",
       {},
       [](const Message& m) {
         const auto& c = static_cast<const SourceResultCount&>(m);
         // Oneof case values are field numbers: tag 0x20 is field 4, which replaced field 3 (tag
         // 0x18) from the input.
         EXPECT_EQ(c.result_count_case(), 4);
         EXPECT_EQ(c.result_count_exact(), 7);
         EXPECT_EQ(c.result_count_estimate(), 0);
       }},
      {"100 levels of clustered results parse", &SearchResult::default_instance(), chain100, true,
       ToHex(chain100)},
      {"101 levels of clustered results fail", &SearchResult::default_instance(),
       ClusteredChain(101), false},
      {"unpacked int64 values are written packed", &IntegerValues::default_instance(),
       FromHex("08 01 08 02"), true, "0A 02 01 02"},
      {"a packed double run that is not a multiple of eight fails",
       &DoubleValues::default_instance(), FromHex("0A 07 00 00 00 00 00 00 F0"), false},
      {"a oneof integer set to 0 is still written",
       &Value::default_instance(),
       FromHex("10 00"),
       true,
       "10 00",
       {},
       [](const Message& m) {
         // Tag 0x10 is field 2 as a varint; membership in a oneof gives the 0 presence, unlike a
         // plain proto3 scalar.
         EXPECT_EQ(static_cast<const Value&>(m).value_case(), Value::kIntegerValue);
       }},
      {"an undeclared enum number is kept in the field",
       &PhoneNumber::default_instance(),
       FromHex("10 07"),
       true,
       "10 07",
       {},
       [](const Message& m) {
         const auto& p = static_cast<const PhoneNumber&>(m);
         // Proto3 enums keep an undeclared number in the field itself, so nothing lands in the
         // unknown field set.
         EXPECT_EQ(p.type(), 7);
         EXPECT_TRUE(p.GetReflection()->GetUnknownFields(p).empty());
       }},
      {"unassigned field 20 is written after field 53",
       &PersonWorkProfile::default_instance(),
       FromHex("A0 01 05 A8 03 01"),
       true,
       "A8 03 01 A0 01 05",
       {},
       [](const Message& m) {
         // A0 01 decodes to tag 160, field 20 with value 5, and A8 03 to tag 424, field 53 with
         // value 1; field 20 is kept as unknown and written after the known field.
         EXPECT_EQ(static_cast<const PersonWorkProfile&>(m).total_dotted_line_reports_count(), 1);
       }},
      {"field 4 of a suggest request is debug_options",
       &SuggestRequest::default_instance(),
       FromHex("22 00"),
       true,
       "22 00",
       {},
       [](const Message& m) {
         // Bytes 22 00 are field 4 with length 0; even an empty message field is marked present.
         EXPECT_TRUE(static_cast<const SuggestRequest&>(m).has_debug_options());
       }},
      {"field 4 of a search request is page_options",
       &SearchRequest::default_instance(),
       FromHex("22 00"),
       true,
       "22 00",
       {},
       [](const Message& m) {
         // The same bytes land on a different field here, so field numbers are checked per
         // message, not shared across requests.
         const auto& r = static_cast<const SearchRequest&>(m);
         EXPECT_TRUE(r.has_page_options());
         EXPECT_FALSE(r.has_debug_options());
       }},
      {"fields declared out of number order are written in number order",
       &InternalResultInfo::default_instance(),
       FromHex("1A 01 61 10 05"),
       true,
       "10 05 1A 01 61",
       {},
       [](const Message& m) {
         // The input has field 3 ("a") before field 2 (5); reserialization writes field 2 first.
         const auto& i = static_cast<const InternalResultInfo&>(m);
         EXPECT_EQ(i.original_url(), "a");
         EXPECT_EQ(i.score(), 5);
       }},
  };

  // Proto3 has no required fields, so an input is either whole or rejected.
  std::vector<WireCase> wire_cases;
  for (const RoundTrip& c : cases) {
    // c.out.c_str() points into `cases`, which stays alive until RunWireCases returns; `in` is
    // hex-encoded to match `out`.
    WireCase& w = wire_cases.emplace_back(
        c.name, c.type, ToHex(c.in),
        c.parses ? WireCase::Parse::kComplete : WireCase::Parse::kRejected, c.out.c_str(), c.check);
    // The expected log substrings are set on the case after it is built.
    w.log = c.log;
  }
  RunWireCases(wire_cases);
}

TEST(SearchSchemaTest, FilesRegisterWithGeneratedPool) {
  // The generated pool holds the descriptors of the generated code linked into this test.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* file :
       {"apps/search/v2beta2/common_resources.proto", "apps/search/v2beta2/people_resources.proto",
        "apps/search/v2beta2/query_resources.proto", "apps/search/v2beta2/query_service.proto"}) {
    // Streaming the name makes a failure say which file is missing.
    EXPECT_NE(pool->FindFileByName(file), nullptr) << file;
  }
  // Nothing refers to FieldViolation, so only the file's own registration
  // puts it in the pool.
  const auto* violation = pool->FindMessageTypeByName("orvane.apps.search.v2beta2.FieldViolation");
  ASSERT_NE(violation, nullptr);
  EXPECT_EQ(violation->file()->name(), "apps/search/v2beta2/common_resources.proto");
}

TEST(SearchSchemaTest, QueryServiceHttpBindings) {
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName(
      "orvane.apps.search.v2beta2.QueryService");
  ASSERT_NE(service, nullptr);
  struct Binding {
    const char* method;
    bool streaming;
    const char* post;
    const char* get;
    const char* body;
  };
  const Binding bindings[] = {
      {"Suggest", true, "/v2beta2/query/suggest", "", "*"},
      {"SearchStream", true, "/v2beta2/query/searchstream", "", "*"},
      {"Search", false, "/v2beta2/query/search", "", "*"},
      {"ListQuerySources", false, "", "/v2beta2/query/sources", ""},
  };
  // Methods are matched by index, so the table must follow the service's declaration order.
  ASSERT_EQ(service->method_count(), 4);
  for (int i = 0; i < 4; ++i) {
    const Binding& b = bindings[i];
    SCOPED_TRACE(b.method);
    const auto* method = service->method(i);
    EXPECT_EQ(method->name(), b.method);
    // Suggest and SearchStream stream in both directions; the others stream in neither.
    EXPECT_EQ(method->client_streaming(), b.streaming);
    EXPECT_EQ(method->server_streaming(), b.streaming);
    // A path the rule does not set reads as an empty string, which is how "" in the table means no
    // POST or no GET binding.
    const orvane::api::HttpRule& rule = method->options().GetExtension(orvane::api::http);
    EXPECT_EQ(rule.post(), b.post);
    EXPECT_EQ(rule.get(), b.get);
    EXPECT_EQ(rule.body(), b.body);
    EXPECT_TRUE(method->options().HasExtension(orvane::api::method_visibility));
  }
  // Visibility is set per method only; the service itself carries no api_visibility.
  EXPECT_FALSE(service->options().HasExtension(orvane::api::api_visibility));
}

TEST(SearchSchemaTest, QueryOperatorTypeValueVisibility) {
  const auto* type = DescriptorPool::generated_pool()->FindEnumTypeByName(
      "orvane.apps.search.v2beta2.QueryOperator.Type");
  ASSERT_NE(type, nullptr);
  const auto& restricted =
      type->FindValueByName("STRING")->options().GetExtension(orvane::api::value_visibility);
  // STRING must carry a non-empty restriction, while INTEGER carries no visibility option at all.
  EXPECT_FALSE(restricted.restriction().empty());
  EXPECT_FALSE(
      type->FindValueByName("INTEGER")->options().HasExtension(orvane::api::value_visibility));
}

}  // namespace
}  // namespace orvane::apps::search::v2beta2
