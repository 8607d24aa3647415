// Wire behaviour of the client option records that shows their declarations
// are right: declared defaults, closed enums, unpacked item-field lists,
// reserved numbers and the required checks reached through held queries.
//
// VessaApiOptions and InitializeOptions hold OAuth secrets: these tests
// compare bytes and fields only and never print a message's text form.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "client/proto/options.pb.h"
#include "client/proto/vessa_api_options.pb.h"
#include "testing/hex.h"
#include "testing/wire_round_trip.h"

namespace kobal::options {
namespace {

using ::kobal::testing::As;
using ::kobal::testing::ExpectRegisteredWithImports;
using ::kobal::testing::FromHex;
using ::kobal::testing::RunWireCases;
using ::kobal::testing::ToHex;

constexpr char kMinusOne[] = "FF FF FF FF FF FF FF FF FF 01";
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

TEST(OptionsSchemaTest, FilesRegisteredWithImportsInOrder) {
  // Asserting on query.proto by itself makes a missing dependency fail as this assertion before
  // the import lists of the option files are compared.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  ASSERT_NE(pool->FindFileByName("dataservice/proto/query.proto"), nullptr);
  // The empty list is the expected import list: vessa_api_options.proto must import no other file.
  ExpectRegisteredWithImports("client/proto/vessa_api_options.proto", {});
  const auto* file = ExpectRegisteredWithImports(
      "client/proto/options.proto",
      {"client/proto/vessa_api_options.proto", "dataservice/proto/item.proto",
       "dataservice/proto/query.proto"});
  ASSERT_NE(file, nullptr);
  // The counts, together with the names at the first and last positions, pin the declaration
  // order. Adding, removing or reordering a top-level message or enum changes what message_type(i)
  // or enum_type(i) returns, and this test then fails.
  ASSERT_EQ(file->message_type_count(), 7);
  EXPECT_EQ(file->message_type(0)->name(), "TokenBucketOptions");
  EXPECT_EQ(file->message_type(6)->name(), "InitializeOptions");
  ASSERT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->enum_type(0)->name(), "LogLevel");
}

TEST(OptionsSchemaTest, NewInitializeOptionsReadsItsDefaults) {
  InitializeOptions m;
  // Declared defaults are never written, so a fresh message serializes to no bytes even though
  // most getters below return nonzero values.
  EXPECT_EQ(m.SerializeAsString(), "");
  EXPECT_EQ(m.log_level(), LOG_INFO);
  EXPECT_EQ(m.schema_group(), IOS);
  EXPECT_EQ(m.search_endpoint(), DEFAULT);
  EXPECT_EQ(m.account_update_sec(), kInt64Max);
  EXPECT_EQ(m.min_bytes_saved_to_split_request(), kInt64Max);
  EXPECT_EQ(m.max_parallel_resumable_uploads(), 65535);
  EXPECT_EQ(m.fetch_content_bytes_before_cancel_multiplier(), 1.0f);
  EXPECT_TRUE(m.enable_orvane_photos());
  EXPECT_TRUE(m.allow_pessimistic_task());
  EXPECT_TRUE(m.enable_periodic_account_settings_fetch());
  EXPECT_TRUE(m.open_output_stream_during_flush());
  EXPECT_TRUE(m.reset_zeroes_largest_change_id());
  EXPECT_TRUE(m.fetch_shared_vessa_change_ids_on_init());
  // An unset submessage reads as its default instance, so its own declared defaults (200 and
  // 60000) show through while has_exponential_backoff_options() stays false.
  EXPECT_EQ(m.exponential_backoff_options().start_ms(), 200);
  EXPECT_EQ(m.vessa_api_options().oauth_timeout_ms(), 60000);
  EXPECT_FALSE(m.has_log_level() || m.has_exponential_backoff_options());
  // An empty message passes the required check, so InitializeOptions declares no field that must
  // be set at its own level.
  EXPECT_TRUE(m.IsInitialized());
}

TEST(OptionsSchemaTest, InitializeOptions) {
  // Each case gives a name, the prototype to parse into, the input bytes, whether the parsed
  // message should pass the required check, the expected bytes after reserializing, and an
  // optional check. Known fields come out in field-number order, followed by unknown fields. That
  // is why rejected enum numbers and reserved numbers move to the end, and why default_field, read
  // packed or unpacked, comes out unpacked as 1, 3, 2, 4.
  RunWireCases({
      {"log_level LOG_ERROR", &InitializeOptions::default_instance(), "18 03", true, "18 03",
       nullptr},
      {"log_level 0 and 4 rejected", &InitializeOptions::default_instance(), "18 00 18 04 08 01",
       true, "08 01 18 00 18 04", As<InitializeOptions>([](const InitializeOptions& m) {
         // Tag 18 is field 3. LogLevel is closed and rejects 0 and 4, so both numbers go to the
         // unknown fields, placed after field 1 (08 01), and the getter falls back to LOG_INFO.
         EXPECT_FALSE(m.has_log_level());
         EXPECT_EQ(m.log_level(), LOG_INFO);
       })},
      {"schema_group 3 rejected", &InitializeOptions::default_instance(), "78 03", true, "78 03",
       As<InitializeOptions>([](const InitializeOptions& m) { EXPECT_EQ(m.schema_group(), IOS); })},
      {"search_endpoint 5 rejected", &InitializeOptions::default_instance(), "C0 07 05", true,
       "C0 07 05", nullptr},
      {"default_field packed and unpacked", &InitializeOptions::default_instance(),
       "10 01 12 02 03 02 10 04", true, "10 01 10 03 10 02 10 04", nullptr},
      {"packed team vessa fields drop 0", &InitializeOptions::default_instance(),
       "BA 05 03 01 00 02", true, "B8 05 01 B8 05 02 B8 05 00",
       As<InitializeOptions>(
           [](const InitializeOptions& m) { EXPECT_EQ(m.default_team_vessa_field_size(), 2); })},
      {"largest int64 set to its default", &InitializeOptions::default_instance(),
       "F8 05 FF FF FF FF FF FF FF FF 7F", true, "F8 05 FF FF FF FF FF FF FF FF 7F",
       As<InitializeOptions>([](const InitializeOptions& m) {
         // F8 05 is field 95, and the nine bytes that follow are 2^63-1. Sending exactly the
         // declared default still marks the field present, so it is written back.
         EXPECT_TRUE(m.has_min_bytes_saved_to_split_request());
       })},
      {"reserved 22 after field 125", &InitializeOptions::default_instance(),
       "B0 01 01 EA 07 01 75", true, "EA 07 01 75 B0 01 01", nullptr},
      {"db_path is not UTF-8 checked", &InitializeOptions::default_instance(), "8A 01 02 C3 28",
       true, "8A 01 02 C3 28", nullptr},
      {"multiplier is fixed32", &InitializeOptions::default_instance(), "95 05 00 00 00 40", true,
       "95 05 00 00 00 40", As<InitializeOptions>([](const InitializeOptions& m) {
         // Tag 95 05 is field 82 with wire type 5. The bytes 00 00 00 40, read as a little-endian
         // float, are 2.0.
         EXPECT_EQ(m.fetch_content_bytes_before_cancel_multiplier(), 2.0f);
       })},
      {"corpus_filter with an incomplete title", &InitializeOptions::default_instance(),
       "EA 01 02 22 00", false, "EA 01 02 22 00", nullptr},
      {"backfill query with an incomplete title", &InitializeOptions::default_instance(),
       "9A 01 04 0A 02 22 00", false, "9A 01 04 0A 02 22 00", nullptr},
      {"only vessa_api_options", &InitializeOptions::default_instance(), "82 01 00", true,
       "82 01 00", nullptr},
  });
}

TEST(OptionsSchemaTest, ComponentRecords) {
  RunWireCases({
      {"token bucket push-client rates", &TokenBucketOptions::default_instance(),
       "0D EC 51 B8 3D 15 AE 47 E1 3D", true, "0D EC 51 B8 3D 15 AE 47 E1 3D",
       As<TokenBucketOptions>([](const TokenBucketOptions& m) {
         // The fixed32 bytes (tags 0D and 15) hold the nearest floats to 0.09 and 0.11, so exact
         // float comparison holds.
         EXPECT_EQ(m.min_qps(), 0.09f);
         EXPECT_EQ(m.max_qps(), 0.11f);
         // min_capacity_reached_count is absent on the wire, so this reads its declared default.
         EXPECT_EQ(m.min_capacity_reached_count(), 10);
       })},
      {"backfill allow false", &BackfillOptions::default_instance(), "38 00", true, "38 00",
       nullptr},
      {"backfill reserved 4", &BackfillOptions::default_instance(), "20 01 18 05", true,
       "18 05 20 01", nullptr},
      {"two home view queries merge", &BackfillOptions::default_instance(),
       "12 02 48 01 12 02 50 01 0A 00 0A 00", true, "0A 00 0A 00 12 04 48 01 50 01",
       As<BackfillOptions>([](const BackfillOptions& m) {
         // The two empty backfill_queries (field 1) stay separate elements. The two records for
         // the singular home_view_query (field 2) merge into one, which is written once as 12 04
         // and carries both bits.
         EXPECT_EQ(m.backfill_queries_size(), 2);
         EXPECT_TRUE(m.home_view_query().trashed());
         EXPECT_TRUE(m.home_view_query().starred());
       })},
      {"content cache field order", &ContentCacheOptions::default_instance(), "32 01 78 20 03",
       true, "20 03 32 01 78", nullptr},
      {"backoff start -1", &ExponentialBackoffOptions::default_instance(),
       std::string("08 ") + kMinusOne, true, std::string("08 ") + kMinusOne, nullptr},
      {"testing bool varint 2", &TestingOptions::default_instance(), "20 02", true, "20 01",
       nullptr},
  });

  BackfillOptions backfill;
  EXPECT_EQ(backfill.max_initial_cached_items(), 10000);
  EXPECT_TRUE(backfill.allow_backfill());
  EXPECT_TRUE(backfill.allow_linked_backfill());
  EXPECT_FALSE(backfill.has_home_view_query());
  // Setting the default value true still marks the field present, so field 7 is written as 38 01.
  backfill.set_allow_backfill(true);
  EXPECT_EQ(ToHex(backfill.SerializeAsString()), "38 01");

  LocalStoreOptions store;
  EXPECT_TRUE(store.enable_write_ahead_log());
  store.set_enable_write_ahead_log(false);
  EXPECT_EQ(ToHex(store.SerializeAsString()), "28 00");
  // Clear drops both presence and value, so the getter again returns the declared default true.
  store.Clear();
  EXPECT_TRUE(store.enable_write_ahead_log());
  EXPECT_FALSE(store.has_enable_write_ahead_log());

  ContentCacheOptions cache;
  EXPECT_EQ(cache.capacity_kbytes(), 1048576);
  EXPECT_EQ(cache.primary_folder_count(), 11);
  EXPECT_EQ(cache.secondary_folder_count(), 17);
}

TEST(OptionsSchemaTest, VessaApiOptions) {
  VessaApiOptions api;
  // Every field is unset, so nothing is written and each getter below returns its declared
  // default.
  EXPECT_EQ(api.SerializeAsString(), "");
  EXPECT_EQ(api.redirect_uri(), "urn:ietf:wg:oauth:2.0:oob");
  EXPECT_EQ(api.qa_server(), "https://qa-api.invalid");
  EXPECT_EQ(api.token_uri(), "https://accounts.invalid/o/oauth2/token");
  EXPECT_EQ(api.auth_uri(), "https://accounts.invalid/o/oauth2/cl");
  EXPECT_EQ(api.browser_auth_uri(), "https://accounts.invalid/o/oauth2/auth");
  EXPECT_EQ(api.backend_instance(), kobal::PROD);
  EXPECT_EQ(api.inet_family(), kobal::ANY);
  EXPECT_EQ(api.num_prefetched_cloud_ids(), 1000);
  EXPECT_TRUE(api.use_legacy_domain_permission_behavior());

  // 60000 is also the declared default, but setting it makes the field present. The bytes are tag
  // 90 01 (field 18) followed by the varint E0 D4 03, which is 96 + 84·128 + 3·16384 = 60000.
  api.set_oauth_timeout_ms(60000);
  EXPECT_EQ(ToHex(api.SerializeAsString()), "90 01 E0 D4 03");

  api.set_token_uri("https://elsewhere.invalid/token");
  // Clear removes the set string, so the declared default returns.
  api.Clear();
  EXPECT_EQ(api.token_uri(), "https://accounts.invalid/o/oauth2/token");
  EXPECT_FALSE(api.has_token_uri());

  // Tag B8 01 is field 23 and tag 98 02 is field 35. The numbers 9 and 4 are undeclared, so they
  // stay among the unknown fields. Reserved 16 (tag 80 01) is written after field 10. The repeated
  // scopes (field 10) keep their order a, b between fields 9 and 11. The secret bytes C3 28 in
  // field 6 are not valid UTF-8, yet they parse.
  RunWireCases({
      {"backend_instance 9 rejected", &VessaApiOptions::default_instance(), "B8 01 09", true,
       "B8 01 09", As<VessaApiOptions>([](const VessaApiOptions& m) {
         EXPECT_FALSE(m.has_backend_instance());
         EXPECT_EQ(m.backend_instance(), kobal::PROD);
       })},
      {"inet_family 4 rejected", &VessaApiOptions::default_instance(), "98 02 04", true, "98 02 04",
       As<VessaApiOptions>(
           [](const VessaApiOptions& m) { EXPECT_EQ(m.inet_family(), kobal::ANY); })},
      {"proxy port -1", &VessaApiOptions::default_instance(), std::string("60 ") + kMinusOne, true,
       std::string("60 ") + kMinusOne, nullptr},
      {"reserved 16 kept", &VessaApiOptions::default_instance(), "80 01 01 52 01 73", true,
       "52 01 73 80 01 01", nullptr},
      {"scopes between auth_uri and proxy_config", &VessaApiOptions::default_instance(),
       "5A 00 52 01 61 4A 00 52 01 62", true, "4A 00 52 01 61 52 01 62 5A 00", nullptr},
      {"secret bytes are not UTF-8 checked", &VessaApiOptions::default_instance(), "32 02 C3 28",
       true, "32 02 C3 28", nullptr},
  });
}

}  // namespace
}  // namespace kobal::options
