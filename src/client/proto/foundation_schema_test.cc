// Wire-level checks of the foundation schemas: the status codes, the Tolm,
// trace and field-event records, the connection API and RPC envelope, the
// common types and the option-annotation files they import. The generated
// code is protobuf's own; these tests catch a wrong declaration (label,
// number, type, default, syntax, packing) by the bytes it produces.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/annotations.pb.h"
#include "api/http.pb.h"
#include "api/media.pb.h"
#include "api/visibility.pb.h"
#include "apps/framework/data/service_annotations.pb.h"
#include "client/proto/field_event.pb.h"
#include "client/proto/invalidations.pb.h"
#include "client/proto/trace_event.pb.h"
#include "connection/v1alpha1/connection_api.pb.h"
#include "dataservice/proto/status.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "quelp/quelp.pb.h"
#include "rpc/status.pb.h"
#include "rpc/stream_body.pb.h"
#include "storage/ferrant/annotations/proto/retention_annotations.pb.h"
#include "storage/ferrant/annotations/proto/semantic_annotations.pb.h"
#include "testing/hex.h"
#include "testing/wire_round_trip.h"
#include "type/date.pb.h"
#include "type/latlng.pb.h"
#include "type/postal_address.pb.h"

namespace {

namespace pb = google::protobuf;
namespace conn = orvane::brasco::wendle::connection::v1alpha1;
using kobal::testing::As;
using kobal::testing::FromHex;
using kobal::testing::RunWireCases;
using kobal::testing::ToHex;
using kobal::testing::WireCase;
using Parse = WireCase::Parse;

// Each path is looked up in the generated pool, which only finds files whose generated code is
// linked into the test binary. Several listed files (api/authz, caching_annotations,
// data_annotation, field_options) have no header included here, so this check passes for them only
// if they are linked in some other way, such as through an import.
TEST(FoundationSchemaTest, EveryFileIsRegisteredUnderItsShortName) {
  // The names are the paths the files were compiled under, so a lookup with a different root or
  // spelling returns null even when the schema is present.
  const char* kFiles[] = {
      "dataservice/proto/status.proto",
      "client/proto/invalidations.proto",
      "client/proto/trace_event.proto",
      "client/proto/field_event.proto",
      "logs/proto/logs_annotations/logs_annotations.proto",
      "quelp/quelp.proto",
      "connection/v1alpha1/connection_api.proto",
      "rpc/status.proto",
      "rpc/stream_body.proto",
      "api/http.proto",
      "api/annotations.proto",
      "type/date.proto",
      "type/latlng.proto",
      "type/postal_address.proto",
      "api/visibility.proto",
      "api/media.proto",
      "api/authz.proto",
      "storage/ferrant/annotations/proto/retention_annotations.proto",
      "storage/ferrant/annotations/proto/semantic_annotations.proto",
      "apps/framework/data/caching_annotations.proto",
      "apps/framework/data/service_annotations.proto",
      "frameworks/client/data/data_annotation.proto",
      "apps/search/annotations/field_options.proto",
  };
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const char* name : kFiles) {
    // EXPECT rather than ASSERT, so every missing file is reported in one run, with its path
    // streamed as the failure text.
    EXPECT_NE(pool->FindFileByName(name), nullptr) << name;
  }
}

// Options are descriptor data; they only read back when the defining file is
// imported and its extensions are registered at load.
TEST(FoundationSchemaTest, FileAndMethodOptionsReadBack) {
  // Status_descriptor is an enum descriptor, and file() reaches the options of the file that
  // declares it.
  const pb::FileOptions& status = vessa::ds::Status_descriptor()->file()->options();
  EXPECT_TRUE(status.GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  EXPECT_EQ(status.GetExtension(quelp::js_namespace), "vessa.ds");
  // Declared default true: files that never set it still read true.
  EXPECT_FALSE(status.HasExtension(quelp::use_broken_proto2_semantics));
  // HasExtension reports only presence, while GetExtension falls back to the extension's declared
  // default. Checking both pins the default itself rather than a value the status file sets.
  EXPECT_TRUE(status.GetExtension(quelp::use_broken_proto2_semantics));

  EXPECT_TRUE(kobal::FieldEvent_descriptor()->file()->options().GetExtension(
      logs_proto::file_not_used_for_logging_except_enums));
  // A false here cannot tell an unset flag from one set to false. It only shows that the trace
  // file does not read true.
  EXPECT_FALSE(kobal::TraceEvent::descriptor()->file()->options().GetExtension(
      logs_proto::file_not_used_for_logging_except_enums));

  const pb::ServiceDescriptor* api =
      conn::ConnectDownstreamResponse::descriptor()->file()->FindServiceByName("ConnectionApi");
  // ASSERT, because the method lookups below dereference the service.
  ASSERT_NE(api, nullptr);
  const orvane::api::HttpRule& down =
      api->FindMethodByName("ConnectDownstream")->options().GetExtension(orvane::api::http);
  // get() reads the get member of the rule's pattern oneof, so this also fails if the path was
  // declared under another verb.
  EXPECT_EQ(down.get(), "/v1alpha1:connectDownstream");
  const orvane::api::HttpRule& ack =
      api->FindMethodByName("Ack")->options().GetExtension(orvane::api::http);
  EXPECT_EQ(ack.post(), "/v1alpha1:ack");
  EXPECT_EQ(ack.body(), "*");
  // Connect has no HTTP binding, so the extension must be absent rather than merely empty.
  EXPECT_FALSE(api->FindMethodByName("Connect")->options().HasExtension(orvane::api::http));

  const pb::Descriptor* address = orvane::type::PostalAddress::descriptor();
  EXPECT_TRUE(
      address->file()->options().GetExtension(ferrant::file_vetted_for_ferrant_annotations));
  // Locality and full address lines carry different semantic types, coarse versus full location,
  // so swapping them between fields fails one of these two checks.
  EXPECT_EQ(address->FindFieldByName("locality")->options().GetExtension(ferrant::semantic_type),
            ferrant::ST_COARSE_LOCATION);
  EXPECT_EQ(
      address->FindFieldByName("address_lines")->options().GetExtension(ferrant::semantic_type),
      ferrant::ST_LOCATION);
  EXPECT_FALSE(
      address->FindFieldByName("recipients")->options().HasExtension(ferrant::semantic_type));

  // The vetting status is a string option on the file that declares FrontendMethodType, compared
  // literally.
  EXPECT_EQ(af::data::FrontendMethodType_descriptor()->file()->options().GetExtension(
                ferrant::file_vetting_status),
            "latest");
  // Only a non-empty restriction is required here, not any particular value.
  EXPECT_FALSE(orvane::api::HttpRule::descriptor()
                   ->FindFieldByName("media_upload")
                   ->options()
                   .GetExtension(orvane::api::field_visibility)
                   .restriction()
                   .empty());
}

TEST(FoundationSchemaTest, EnumValidityAndNames) {
  struct Case {
    const char* what;
    // Points at a generated IsValid function, so cases from different enums fit one table.
    bool (*is_valid)(int);
    int value;
    bool valid;
  };
  // The cases probe the edges of each value set. Status rejects 0 and accepts 1 through 230,
  // FieldEvent accepts 0 but rejects 1, and SemanticType has a gap between 999 and 9905 at 1101.
  const Case kCases[] = {
      {"Status", vessa::ds::Status_IsValid, 0, false},
      {"Status", vessa::ds::Status_IsValid, -1, false},
      {"Status", vessa::ds::Status_IsValid, 1, true},
      {"Status", vessa::ds::Status_IsValid, 230, true},
      {"Status", vessa::ds::Status_IsValid, 231, false},
      {"FieldEvent", kobal::FieldEvent_IsValid, 0, true},
      {"FieldEvent", kobal::FieldEvent_IsValid, 1, false},
      {"FieldEvent", kobal::FieldEvent_IsValid, 52, true},
      {"FieldEvent", kobal::FieldEvent_IsValid, 53, false},
      {"TraceEvent.Type", kobal::TraceEvent_Type_IsValid, 0, false},
      {"TraceEvent.Type", kobal::TraceEvent_Type_IsValid, 3, true},
      {"TraceEvent.Type", kobal::TraceEvent_Type_IsValid, 4, false},
      {"TolmImplementationType", kobal::TolmImplementationType_IsValid, 2, true},
      {"TolmImplementationType", kobal::TolmImplementationType_IsValid, 3, false},
      {"JsType", quelp::JsType_IsValid, 100, true},
      {"JsType", quelp::JsType_IsValid, 3, false},
      {"IdentifierType", logs_proto::IdentifierType_IsValid, 16, true},
      {"IdentifierType", logs_proto::IdentifierType_IsValid, 17, false},
      {"IdentifierType", logs_proto::IdentifierType_IsValid, 100, true},
      {"IdentifierType", logs_proto::IdentifierType_IsValid, 207, true},
      {"IdentifierType", logs_proto::IdentifierType_IsValid, 208, false},
      {"RetentionTag", ferrant::RetentionTag_IsValid, 58, true},
      {"RetentionTag", ferrant::RetentionTag_IsValid, 59, false},
      {"SemanticType", ferrant::SemanticType_IsValid, 998, false},
      {"SemanticType", ferrant::SemanticType_IsValid, 999, true},
      {"SemanticType", ferrant::SemanticType_IsValid, 1101, false},
      {"SemanticType", ferrant::SemanticType_IsValid, 9905, true},
      {"DataFormat", ferrant::DataFormat_IsValid, 8, false},
      {"FrontendMethodType", af::data::FrontendMethodType_IsValid, 3, true},
      {"FrontendMethodType", af::data::FrontendMethodType_IsValid, 4, false},
  };
  for (const Case& c : kCases) {
    // The enum name and probed number are streamed so a failing row can be told apart from its
    // neighbours.
    EXPECT_EQ(c.is_valid(c.value), c.valid) << c.what << " " << c.value;
  }

  // The implementer-named enums must still cover exactly their number sets.
  EXPECT_EQ(logs_proto::IdentifierType_descriptor()->value_count(), 45);
  // value_count counts value declarations, so adding or removing a name changes these counts even
  // where the edge probes above still pass.
  EXPECT_EQ(ferrant::SemanticType_descriptor()->value_count(), 69);
  EXPECT_EQ(vessa::ds::Status_descriptor()->value_count(), 230);
  EXPECT_EQ(kobal::FieldEvent_descriptor()->value_count(), 52);

  EXPECT_EQ(vessa::ds::Status_Name(vessa::ds::CANCELLED), "CANCELLED");
  EXPECT_EQ(vessa::ds::Status_Name(static_cast<vessa::ds::Status>(230)), "CONFLICT_DETECTED");
  // Name for a number with no declared value returns an empty string rather than failing, so 231,
  // one past the last Status value, reads "".
  EXPECT_EQ(vessa::ds::Status_Name(static_cast<vessa::ds::Status>(231)), "");
  EXPECT_EQ(kobal::FieldEvent_Name(static_cast<kobal::FieldEvent>(18)), "TOTAL_SYNC_TIME");
  // 1 lies in FieldEvent's gap (IsValid(1) is false above), so it too has no name.
  EXPECT_EQ(kobal::FieldEvent_Name(static_cast<kobal::FieldEvent>(1)), "");
}

TEST(FoundationSchemaTest, ParseAndReserialize) {
  using kobal::TraceEvent;
  using vessa::ds::ExtendedStatus;
  // Field 1 with wire type 1 (fixed64), followed by the little-endian bytes of the double
  // 0x7FF8000000000000, a quiet NaN. It is held in a std::string so that c_str() stays valid while
  // kCases exists.
  const std::string kNaN = "09 00 00 00 00 00 00 F8 7F";

  // Each entry gives a name, a prototype to parse into, input hex, the expected parse outcome, an
  // optional hex string for the bytes expected after reserializing, and an optional typed check
  // wrapped by As<T>.
  const std::vector<WireCase> kCases = {
      // Closed proto2 enums: an unknown number stays on the wire, not in the field.
      {"status 0 is kept as unknown", &ExtendedStatus::default_instance(), "08 00",
       Parse::kComplete, nullptr, As<ExtendedStatus>([](const ExtendedStatus& m) {
         // "08 00" is field 1 with varint 0. IsValid(0) is false for Status, so presence stays
         // unset, and status() returns the declared default GENERIC_ERROR, which the build test
         // below shows encodes as 3.
         EXPECT_FALSE(m.has_status());
         EXPECT_EQ(m.status(), vessa::ds::GENERIC_ERROR);
       })},
      {"status 231 is kept as unknown", &ExtendedStatus::default_instance(), "08 E7 01",
       Parse::kComplete, nullptr,
       As<ExtendedStatus>([](const ExtendedStatus& m) { EXPECT_FALSE(m.has_status()); })},
      {"status 86 is stored", &ExtendedStatus::default_instance(), "08 56", Parse::kComplete,
       nullptr, As<ExtendedStatus>([](const ExtendedStatus& m) {
         // 0x56 is 86, a declared value, so it is stored in the field.
         EXPECT_EQ(m.status(), vessa::ds::TIMEOUT_EXCEEDED);
       })},
      {"proto2 strings take any bytes", &ExtendedStatus::default_instance(), "1A 02 FF C0",
       Parse::kComplete, nullptr, nullptr},
      {"Tolm token strings take any bytes", &kobal::TolmCredentials::default_instance(),
       "0A 01 FF 12 00", Parse::kComplete, nullptr, nullptr},
      {"trace type 4 is kept as unknown", &TraceEvent::default_instance(), "08 04",
       Parse::kComplete, nullptr, As<TraceEvent>([](const TraceEvent& m) {
         EXPECT_FALSE(m.has_type());
         // Type 4 is past the last valid number (3), so the field stays unset and reads its
         // default, THREAD_NAME.
         EXPECT_EQ(m.type(), TraceEvent::THREAD_NAME);
       })},
      // identifier (2) is declared before file (1): the wire order follows numbers.
      {"trace location written in number order", &TraceEvent::default_instance(),
       "08 02 10 01 3A 08 12 01 66 0A 01 61 18 07", Parse::kComplete,
       "08 02 10 01 3A 08 0A 01 61 12 01 66 18 07", nullptr},
      {"location without line", &TraceEvent::default_instance(), "3A 06 0A 01 61 12 01 66",
       Parse::kIncomplete, nullptr, nullptr},
      {"argument without value", &TraceEvent::default_instance(), "4A 03 0A 01 6B",
       Parse::kIncomplete, nullptr, nullptr},
      {"list holding an incomplete event", &kobal::TraceEventList::default_instance(),
       "0A 08 3A 06 0A 01 61 12 01 66", Parse::kIncomplete, nullptr, nullptr},
      {"log details element without log_type", &logs_proto::MessageDetails::default_instance(),
       "0A 02 0A 00", Parse::kIncomplete, nullptr, nullptr},
      {"log details element complete", &logs_proto::MessageDetails::default_instance(),
       "0A 04 0A 00 12 00", Parse::kComplete, nullptr, nullptr},
      // Data-policy schemas: unpacked repeated enums, declared defaults.
      {"retention 58", &ferrant::RetentionSpec::default_instance(), "08 3A", Parse::kComplete,
       nullptr, As<ferrant::RetentionSpec>([](const ferrant::RetentionSpec& m) {
         // 0x3A is 58, the highest RetentionTag. The context field is never sent, so it reads its
         // declared default "*" while has_context stays false.
         EXPECT_EQ(m.desired_retention(), ferrant::RT_16_MONTHS);
         EXPECT_FALSE(m.has_context());
         EXPECT_EQ(m.context(), "*");
       })},
      {"retention 59 is kept as unknown", &ferrant::RetentionSpec::default_instance(), "08 3B",
       Parse::kComplete, nullptr, As<ferrant::RetentionSpec>([](const ferrant::RetentionSpec& m) {
         // 59 fails IsValid, so, like the Status cases, it stays off the field.
         EXPECT_FALSE(m.has_desired_retention());
       })},
      {"packed semantic types come back unpacked", &ferrant::FieldDetails::default_instance(),
       "0A 04 CE 08 CD 08", Parse::kComplete, "08 CE 08 08 CD 08",
       As<ferrant::FieldDetails>([](const ferrant::FieldDetails& m) {
         // The input is one packed run of 4 bytes: CE 08 = 78 + 8·128 = 1102 and CD 08 = 1101.
         // Only 1102 is valid, so one element is kept. The unknown 1101 is written back as its own
         // unpacked "08 CD 08" after the known element.
         ASSERT_EQ(m.semantic_type_size(), 1);
         EXPECT_EQ(m.semantic_type(0), ferrant::ST_EMAIL_ID);
       })},
      {"unpacked semantic types", &ferrant::MessageDetails::default_instance(), "08 CE 08 08 A6 0D",
       Parse::kComplete, nullptr, As<ferrant::MessageDetails>([](const ferrant::MessageDetails& m) {
         // Two separate unpacked elements, 1102 and A6 0D = 38 + 13·128 = 1702, are both kept.
         EXPECT_EQ(m.semantic_type_size(), 2);
       })},
      {"qualifier written in number order", &ferrant::Qualifier::default_instance(),
       "70 01 08 00 60 01 58 01", Parse::kComplete, "08 00 58 01 60 01 70 01", nullptr},
      // Closed enums inside option extensions.
      {"frontend method type 4", &pb::MethodOptions::default_instance(), "B8 9F DF 97 04 04",
       Parse::kComplete, nullptr, As<pb::MethodOptions>([](const pb::MethodOptions& m) {
         EXPECT_FALSE(m.HasExtension(af::data::frontend_method_type));
         // The bytes before the final 04 are the varint key of the extension. Value 4 fails
         // IsValid for FrontendMethodType, so it stays unknown and the extension reads
         // UNKNOWN_FRONTEND_METHOD_TYPE.
         EXPECT_EQ(m.GetExtension(af::data::frontend_method_type),
                   af::data::UNKNOWN_FRONTEND_METHOD_TYPE);
       })},
      {"frontend method type FETCH", &pb::MethodOptions::default_instance(), "B8 9F DF 97 04 01",
       Parse::kComplete, nullptr, As<pb::MethodOptions>([](const pb::MethodOptions& m) {
         EXPECT_EQ(m.GetExtension(af::data::frontend_method_type), af::data::FETCH);
       })},
      {"identifier type 17", &pb::FieldOptions::default_instance(), "E0 B2 EA 52 11",
       Parse::kComplete, nullptr, As<pb::FieldOptions>([](const pb::FieldOptions& m) {
         // The trailing 0x11 is 17, one past IdentifierType's first valid run, so id_type stays
         // unset.
         EXPECT_FALSE(m.HasExtension(logs_proto::id_type));
         EXPECT_EQ(m.GetExtension(logs_proto::id_type), logs_proto::LOGSID_NONE);
         // The other extensions on the same options were never sent, so they read their declared
         // defaults.
         EXPECT_EQ(m.GetExtension(quelp::jstype), quelp::INT52);
         EXPECT_EQ(m.GetExtension(logs_proto::max_recursion_depth), 0);
       })},
      {"jstype 3 and semantic type 1101", &pb::FieldOptions::default_instance(),
       "B8 D2 08 03 A0 A0 F0 98 01 CD 08", Parse::kComplete, nullptr,
       As<pb::FieldOptions>([](const pb::FieldOptions& m) {
         // jstype 3 and semantic type CD 08 = 1101 both fail their enum's IsValid, so both values
         // are held as unknown and neither extension reports presence.
         EXPECT_FALSE(m.HasExtension(quelp::jstype));
         EXPECT_FALSE(m.HasExtension(ferrant::semantic_type));
       })},
      // Connection API (proto3): oneofs, maps, UTF-8.
      {"ack with message id", &conn::AckRequest::default_instance(), "0A 04 0A 02 6D 31",
       Parse::kComplete, nullptr, nullptr},
      {"present empty ack", &conn::AckRequest::default_instance(), "0A 00", Parse::kComplete,
       nullptr, nullptr},
      {"no_op replaces message", &conn::ConnectDownstreamResponse::default_instance(),
       "0A 03 0A 01 61 12 00", Parse::kComplete, "12 00",
       As<conn::ConnectDownstreamResponse>([](const conn::ConnectDownstreamResponse& m) {
         // message (field 1) and no_op (field 2) share a oneof. The later no_op wins, so only "12
         // 00" is written back.
         EXPECT_EQ(m.response_type_case(), conn::ConnectDownstreamResponse::kNoOp);
       })},
      {"two message members merge", &conn::ConnectDownstreamResponse::default_instance(),
       "0A 03 0A 01 61 0A 03 32 01 74", Parse::kComplete, "0A 06 0A 01 61 32 01 74",
       As<conn::ConnectDownstreamResponse>([](const conn::ConnectDownstreamResponse& m) {
         // Two occurrences of the same message member merge: the first sets field 1 to "a", and
         // the second sets field 6 (key 0x32) to "t". The two are written back as one 6-byte
         // element.
         EXPECT_EQ(m.message().message_id(), "a");
         EXPECT_EQ(m.message().topic(), "t");
       })},
      {"repeated data key keeps the later value", &conn::Message::default_instance(),
       "22 06 0A 01 6B 12 01 61 22 06 0A 01 6B 12 01 62", Parse::kComplete,
       "22 06 0A 01 6B 12 01 62", As<conn::Message>([](const conn::Message& m) {
         // Two map entries with key "k" collapse to one, and the later value "b" wins.
         ASSERT_EQ(m.data().size(), 1u);
         EXPECT_EQ(m.data().at("k"), "b");
       })},
      {"data entry without value", &conn::Message::default_instance(), "22 03 0A 01 6B",
       Parse::kComplete, "22 05 0A 01 6B 12 00", nullptr},
      {"bad UTF-8 topic", &conn::Message::default_instance(), "32 01 FF", Parse::kRejected, nullptr,
       nullptr},
      {"bad UTF-8 data value", &conn::Message::default_instance(), "22 06 0A 01 6B 12 01 FF",
       Parse::kRejected, nullptr, nullptr},
      {"bad UTF-8 in an embedded message", &conn::ConnectDownstreamResponse::default_instance(),
       "0A 03 0A 01 C0", Parse::kRejected, nullptr, nullptr},
      {"bytes take any bytes", &conn::Message::default_instance(), "2A 01 FF", Parse::kComplete,
       nullptr, nullptr},
      {"undeclared field survives", &conn::Message::default_instance(), "32 01 74 A0 06 01",
       Parse::kComplete, nullptr, nullptr},
      // Stream envelope: a parse succeeds only on a field boundary.
      {"empty body", &orvane::rpc::StreamBody::default_instance(), "", Parse::kComplete, nullptr,
       nullptr},
      {"tag alone", &orvane::rpc::StreamBody::default_instance(), "0A", Parse::kRejected, nullptr,
       nullptr},
      {"short element", &orvane::rpc::StreamBody::default_instance(), "0A 03 61 62",
       Parse::kRejected, nullptr, nullptr},
      {"whole element", &orvane::rpc::StreamBody::default_instance(), "0A 03 61 62 63",
       Parse::kComplete, nullptr, nullptr},
      {"empty message and noop elements", &orvane::rpc::StreamBody::default_instance(),
       "0A 00 7A 00", Parse::kComplete, nullptr, nullptr},
      {"present empty status", &orvane::rpc::StreamBody::default_instance(), "12 00",
       Parse::kComplete, nullptr, As<orvane::rpc::StreamBody>([](const orvane::rpc::StreamBody& m) {
         // A message field counts as present even when its payload is empty. The cases above show
         // that the envelope parse fails on a bare tag ("0A"), on a length running past the end
         // ("0A 03 61 62") and on field number zero, but accepts empty input.
         EXPECT_TRUE(m.has_status());
       })},
      {"bad UTF-8 status message", &orvane::rpc::StreamBody::default_instance(), "12 03 12 01 FF",
       Parse::kRejected, nullptr, nullptr},
      {"zero tag", &orvane::rpc::StreamBody::default_instance(), "00 00", Parse::kRejected, nullptr,
       nullptr},
      // HTTP rules and API annotations.
      {"put replaces get", &orvane::api::HttpRule::default_instance(), "12 00 1A 01 78",
       Parse::kComplete, "1A 01 78", As<orvane::api::HttpRule>([](const orvane::api::HttpRule& m) {
         // get (field 2) then put (field 3, "x") share the pattern oneof, so only the put survives
         // reserializing.
         EXPECT_EQ(m.pattern_case(), orvane::api::HttpRule::kPut);
       })},
      {"bad UTF-8 custom path", &orvane::api::HttpRule::default_instance(), "42 03 12 01 FF",
       Parse::kRejected, nullptr, nullptr},
      {"bad UTF-8 in a nested binding", &orvane::api::HttpRule::default_instance(),
       "5A 03 22 01 FF", Parse::kRejected, nullptr, nullptr},
      {"bad UTF-8 in a second visibility rule", &orvane::api::Visibility::default_instance(),
       "0A 00 0A 03 12 01 FF", Parse::kRejected, nullptr, nullptr},
      {"reserved visibility numbers kept", &orvane::api::VisibilityRule::default_instance(),
       "18 01 0A 01 61", Parse::kComplete, "0A 01 61 18 01", nullptr},
      {"media upload fields 1 and 2 kept after 10", &orvane::api::MediaUpload::default_instance(),
       "08 01 12 00 50 01", Parse::kComplete, "50 01 08 01 12 00", nullptr},
      {"http option on method options", &pb::MethodOptions::default_instance(),
       "82 D3 E4 93 02 02 12 00", Parse::kComplete, nullptr,
       As<pb::MethodOptions>([](const pb::MethodOptions& m) {
         // The payload "12 00" is an empty get, and an empty member still selects kGet. In the two
         // cases before this one, reserved numbers come back as unknown fields written after the
         // known ones, so "50 01" moves ahead of "08 01 12 00".
         EXPECT_EQ(m.GetExtension(orvane::api::http).pattern_case(), orvane::api::HttpRule::kGet);
       })},
      // Common types.
      {"second recipient bad UTF-8", &orvane::type::PostalAddress::default_instance(),
       "52 01 61 52 01 C0", Parse::kRejected, nullptr, nullptr},
      {"latitude with the wrong wire type", &orvane::type::LatLng::default_instance(), "08 05",
       Parse::kComplete, nullptr, As<orvane::type::LatLng>([](const orvane::type::LatLng& m) {
         // "08 05" is field 1 sent as a varint, while latitude is a double. The mismatched wire
         // type is kept as an unknown field, and latitude stays 0.
         EXPECT_EQ(m.latitude(), 0.0);
       })},
      {"NaN latitude is written", &orvane::type::LatLng::default_instance(), kNaN.c_str(),
       Parse::kComplete, nullptr, nullptr},
  };

  RunWireCases(kCases);
}

// The name labels failures, build makes a fresh message, and bytes is the expected hex
// serialization.
struct BuildCase {
  const char* name;
  // Returns a newly built message on each call, so every case starts from a default-constructed
  // message.
  std::function<std::unique_ptr<pb::Message>()> build;
  const char* bytes;
};

// The type argument must be written out, as in Build<T>(...), because a lambda cannot deduce T
// through a std::function parameter.
template <typename T>
std::function<std::unique_ptr<pb::Message>()> Build(std::function<void(T&)> fill) {
  // fill is copied into the closure, so the returned factory does not depend on the caller's
  // lambda staying alive.
  return [fill]() {
    auto m = std::make_unique<T>();
    fill(*m);
    // The unique_ptr<T> converts to unique_ptr<pb::Message> on return, so mixed message types
    // share one table.
    return m;
  };
}

TEST(FoundationSchemaTest, BuiltMessagesSerializeToExpectedBytes) {
  using vessa::ds::ExtendedStatus;
  const BuildCase kCases[] = {
      {"unset status writes nothing", Build<ExtendedStatus>([](ExtendedStatus& m) {
         // The fill only reads the field. Reading the default does not set presence, so nothing is
         // serialized.
         EXPECT_EQ(m.status(), vessa::ds::GENERIC_ERROR);
       }),
       ""},
      {"status set to its default is written",
       Build<ExtendedStatus>([](ExtendedStatus& m) { m.set_status(vessa::ds::GENERIC_ERROR); }),
       "08 03"},
      {"negative http code", Build<ExtendedStatus>([](ExtendedStatus& m) { m.set_http_code(-1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"cleared status", Build<ExtendedStatus>([](ExtendedStatus& m) {
         // Every field is set first, so the Clear below is shown to reset values and presence
         // together.
         m.set_status(vessa::ds::SUCCESS);
         m.set_http_code(500);
         m.set_reason("r");
         m.set_message("m");
         m.set_sqlite_extended_error_code(1);
         m.set_system_error_code(2);
         m.Clear();
         // After Clear, presence is gone and reads fall back to declared defaults, GENERIC_ERROR
         // for status.
         EXPECT_FALSE(m.has_status());
         EXPECT_EQ(m.status(), vessa::ds::GENERIC_ERROR);
         EXPECT_FALSE(m.has_reason());
       }),
       ""},
      {"token", Build<kobal::TolmToken>([](kobal::TolmToken& m) {
         // Written as field 1 "abc" (length 3) then field 2 varint 1, matching "0A 03 61 62 63 10
         // 01".
         m.set_value("abc");
         m.set_creation_time_ms(1);
       }),
       "0A 03 61 62 63 10 01"},
      {"empty client id keeps presence",
       Build<kobal::TolmCredentials>([](kobal::TolmCredentials& m) {
         // An explicitly set empty string keeps presence in this schema, so it is written as "0A
         // 00". The move and copy-assign back check that presence survives both.
         m.set_client_id("");
         kobal::TolmCredentials moved(std::move(m));
         m = moved;
       }),
       "0A 00"},
      {"trace context in number order",
       Build<kobal::ZorvikTraceContext>([](kobal::ZorvikTraceContext& m) {
         // Keys 09, 11, 21 and 29 are fixed64 fields 1, 2, 4 and 5, and 1D is fixed32 field 3.
         // parent_span_id 0 is still written because it was set. 1.0 as a double is
         // 0x3FF0000000000000, so its last bytes are F0 3F.
         m.set_trace_id(1);
         m.set_span_id(2);
         m.set_parent_span_id(0);
         m.set_trace_mask(3);
         m.set_inverse_sampling_probability(1.0);
       }),
       "09 01 00 00 00 00 00 00 00 11 02 00 00 00 00 00 00 00 1D 03 00 00 00"
       " 21 00 00 00 00 00 00 00 00 29 00 00 00 00 00 00 F0 3F"},
      {"false qualifier is written",
       Build<ferrant::Qualifier>([](ferrant::Qualifier& m) { m.set_is_public(false); }), "08 00"},
      {"negative related field",
       Build<ferrant::Qualifier>([](ferrant::Qualifier& m) { m.set_related_field(-1); }),
       "40 FF FF FF FF FF FF FF FF FF 01"},
      {"context set to its default is written",
       Build<ferrant::RetentionSpec>([](ferrant::RetentionSpec& m) { m.set_context("*"); }),
       "12 01 2A"},
      {"cleared context reads its default",
       Build<ferrant::RetentionSpec>([](ferrant::RetentionSpec& m) {
         // clear_context drops the set value, and the field reads its declared default "*" again
         // while writing nothing.
         m.set_context("x");
         m.clear_context();
         EXPECT_EQ(m.context(), "*");
       }),
       ""},
      {"data entry with empty value",
       Build<conn::Message>([](conn::Message& m) { (*m.mutable_data())["k"] = ""; }),
       "22 05 0A 01 6B 12 00"},
      {"bad UTF-8 topic is written unchanged",
       Build<conn::Message>([](conn::Message& m) { m.set_topic("\xff"); }), "32 01 FF"},
      {"held empty no_op",
       Build<conn::ConnectDownstreamResponse>(
           [](conn::ConnectDownstreamResponse& m) { m.mutable_no_op(); }),
       "12 00"},
      {"empty and one-byte messages",
       Build<orvane::rpc::StreamBody>([](orvane::rpc::StreamBody& m) {
         // Each repeated element is written even when empty, giving "0A 00" before "0A 01 78".
         m.add_messages("");
         m.add_messages("x");
       }),
       "0A 00 0A 01 78"},
      {"negative rpc code",
       Build<orvane::rpc::Status>([](orvane::rpc::Status& m) { m.set_code(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"rpc code and message", Build<orvane::rpc::Status>([](orvane::rpc::Status& m) {
         // Code 5 as field 1 and message "x" as field 2, with no other fields written.
         m.set_code(5);
         m.set_message("x");
       }),
       "08 05 12 01 78"},
      {"ack rule", Build<orvane::api::HttpRule>([](orvane::api::HttpRule& m) {
         // "/v1alpha1:ack" is 13 bytes (0x0D) under post's key 0x22, and body "*" (0x2A) follows
         // under key 0x3A.
         m.set_post("/v1alpha1:ack");
         m.set_body("*");
       }),
       "22 0D 2F 76 31 61 6C 70 68 61 31 3A 61 63 6B 3A 01 2A"},
      {"post replaces get", Build<orvane::api::HttpRule>([](orvane::api::HttpRule& m) {
         // Setting post switches the oneof away from get. The empty post is still written because
         // a oneof member keeps presence.
         m.set_get("");
         m.set_post("");
       }),
       "22 00"},
      {"empty custom and half duplex", Build<orvane::api::HttpRule>([](orvane::api::HttpRule& m) {
         // mutable_custom makes the oneof member present with an empty payload ("42 00"). Field
         // 16's key, 16·8 = 128, needs the two-byte varint "80 01".
         m.mutable_custom();
         m.set_allow_half_duplex(true);
       }),
       "42 00 80 01 01"},
      {"fully decode", Build<orvane::api::Http>([](orvane::api::Http& m) {
         // Field 2 bool true, and nothing else is written.
         m.set_fully_decode_reserved_expansion(true);
       }),
       "10 01"},
      {"upload enabled", Build<orvane::api::MediaUpload>([](orvane::api::MediaUpload& m) {
         // enabled is field 3, the empty mime type is written as field 6 "32 00", and max_size -1
         // is sign-extended to a 10-byte varint.
         m.set_enabled(true);
         m.add_mime_types("");
         m.set_max_size(-1);
       }),
       "18 01 32 00 38 FF FF FF FF FF FF FF FF FF 01"},
      {"download enabled", Build<orvane::api::MediaDownload>([](orvane::api::MediaDownload& m) {
         // Field 1 bool true, with no other fields written.
         m.set_enabled(true);
       }),
       "08 01"},
      {"date without month", Build<orvane::type::Date>([](orvane::type::Date& m) {
         // 2020 encodes as E4 0F (100 + 15·128). The unset month is zero and is skipped, so day
         // follows directly as field 3.
         m.set_year(2020);
         m.set_day(5);
       }),
       "08 E4 0F 18 05"},
      {"zero latitude is not written", Build<orvane::type::LatLng>([](orvane::type::LatLng& m) {
         // A zero latitude is not written in this proto3 type. Only longitude appears, as field 2
         // with 1.5 = 0x3FF8000000000000.
         m.set_latitude(0.0);
         m.set_longitude(1.5);
       }),
       "11 00 00 00 00 00 00 F8 3F"},
      {"zero coordinates do not merge", Build<orvane::type::LatLng>([](orvane::type::LatLng& m) {
         m.set_latitude(5.0);
         m.set_longitude(6.0);
         // Merging a default message copies no zero scalars, so 5.0 (…14 40) and 6.0 (…18 40)
         // remain.
         m.MergeFrom(orvane::type::LatLng());
       }),
       "09 00 00 00 00 00 00 14 40 11 00 00 00 00 00 00 18 40"},
      {"address lines with an empty one",
       Build<orvane::type::PostalAddress>([](orvane::type::PostalAddress& m) {
         // Both lines go out under key 0x4A (field 9), and the empty line is kept as "4A 00".
         m.add_address_lines("a");
         m.add_address_lines("");
       }),
       "4A 01 61 4A 00"},
  };
  for (const BuildCase& c : kCases) {
    // Tags any failure below with the case name.
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> m = c.build();
    // Both sides go through ToHex, so the spacing used in the table does not matter and a mismatch
    // prints as comparable hex.
    EXPECT_EQ(ToHex(m->SerializeAsString()), ToHex(FromHex(c.bytes)));
  }
}

}  // namespace
