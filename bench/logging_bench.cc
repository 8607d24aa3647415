// The logger's costs, each beside a peer doing the same work: a call site
// below its level, a formatted and redacted line handed to a sink that drops
// it, and the redaction alone (std::regex with the same pattern, searched the
// same way). kobal builds its prefix (thread, file, line, function) on every
// line; spdlog's sink formats its pattern with the same fields into a buffer
// and drops that, as every real sink must format before it writes. spdlog
// also reads the clock on every line, for its message time; kobal's lines
// carry none. Neither side takes a lock: kobal's logger has none, and the
// spdlog sink is the single-threaded one.
#include <benchmark/benchmark.h>

#include <memory>
#include <regex>
#include <string>

#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "dropping_provider.h"

#ifdef KOBAL_HAVE_SPDLOG
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#endif

namespace {

using kobal_bench::InstallDroppingProvider;

const std::string& LongReply() {
  static const std::string reply = [] {
    std::string text = "{\"kind\": \"changes\", \"items\": [";
    while (text.size() < 4000)
      text += "{\"id\": \"0B1x9aZ\", \"topic\": \"/vessa/changes\", \"v\": 17}, ";
    return text + "]}";
  }();
  return reply;
}

constexpr char kSecretFormat[] =
    "POST body: client_id=%s&client_secret=%s&refresh_token=%s&grant_type=refresh_token "
    "Authorization: Bearer %s";
constexpr char kClientId[] = "1234567890-abcdefghijklmnop.apps.example.com";
constexpr char kClientSecret[] = "GOCSPX-abcdefghijklmnopqrstuv";
constexpr char kRefreshToken[] = "1//0gAbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
constexpr char kBearer[] = "ya29.a0AfH6SMBxyzxyzxyzxyzxyzxyzxyz";

std::string SecretLine() {
  char buffer[512];
  kobal::FormatToBuffer(buffer, sizeof(buffer), kSecretFormat, kClientId, kClientSecret,
                        kRefreshToken, kBearer);
  return buffer;
}

void SuppressedSite(int value) { KOBAL_LOG(kobal::kInfo, "suppressed %d", value); }

void BM_LogSuppressed(benchmark::State& state) {
  InstallDroppingProvider();
  kobal::Logger::SetSeverity(kobal::kError);
  SuppressedSite(0);  // fixes the site's level at kError
  kobal::Logger::SetSeverity(kobal::kInfo);
  int i = 0;
  for (auto _ : state) SuppressedSite(++i);
}
BENCHMARK(BM_LogSuppressed);

void BM_LogShortLine(benchmark::State& state) {
  InstallDroppingProvider();
  const kobal::Location location("Connect", "tolm_client.cc", 120, kobal::kFine);
  for (auto _ : state) {
    kobal::Logf(kobal::kInfo, &location, "Connected to %s with status %d", "stream", 200);
  }
}
BENCHMARK(BM_LogShortLine);

void BM_LogLongLine(benchmark::State& state) {
  InstallDroppingProvider();
  const kobal::Location location("OnData", "stream_parser.cc", 88, kobal::kFine);
  const std::string& reply = LongReply();
  for (auto _ : state) kobal::Logf(kobal::kInfo, &location, "Reply: %s", reply.c_str());
}
BENCHMARK(BM_LogLongLine);

void BM_LogSecretLine(benchmark::State& state) {
  InstallDroppingProvider();
  const kobal::Location location("Refresh", "auth.cc", 42, kobal::kFine);
  for (auto _ : state) {
    kobal::Logf(kobal::kInfo, &location, kSecretFormat, kClientId, kClientSecret, kRefreshToken,
                kBearer);
  }
}
BENCHMARK(BM_LogSecretLine);

#ifdef KOBAL_HAVE_SPDLOG
// Formats each line with the logger's pattern, as a file or console sink
// does before it writes, and drops the result.
class FormattingDroppingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    benchmark::DoNotOptimize(formatted.data());
  }
  void flush_() override {}
};

constexpr char kPeerLabel[] = "formats its pattern and drops it; reads the clock per line";

std::shared_ptr<spdlog::logger> FormattingSinkLogger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto created =
        std::make_shared<spdlog::logger>("bench", std::make_shared<FormattingDroppingSink>());
    created->set_pattern("[%t] %s:%#:%! %v");
    created->set_level(spdlog::level::info);
    return created;
  }();
  return logger;
}

void BM_Peer_SpdlogSuppressed(benchmark::State& state) {
  auto logger = FormattingSinkLogger();
  int i = 0;
  for (auto _ : state) logger->debug("suppressed {}", ++i);
}
BENCHMARK(BM_Peer_SpdlogSuppressed);

void BM_Peer_SpdlogShortLine(benchmark::State& state) {
  state.SetLabel(kPeerLabel);
  auto logger = FormattingSinkLogger();
  const spdlog::source_loc location("tolm_client.cc", 120, "Connect");
  for (auto _ : state) {
    logger->log(location, spdlog::level::info, "Connected to {} with status {}", "stream", 200);
  }
}
BENCHMARK(BM_Peer_SpdlogShortLine);

void BM_Peer_SpdlogLongLine(benchmark::State& state) {
  state.SetLabel(kPeerLabel);
  auto logger = FormattingSinkLogger();
  const spdlog::source_loc location("stream_parser.cc", 88, "OnData");
  const std::string& reply = LongReply();
  for (auto _ : state) logger->log(location, spdlog::level::info, "Reply: {}", reply);
}
BENCHMARK(BM_Peer_SpdlogLongLine);

void BM_Peer_SpdlogSecretLine(benchmark::State& state) {
  state.SetLabel(kPeerLabel);
  // spdlog has no redaction: this is formatting and dispatch only.
  auto logger = FormattingSinkLogger();
  const spdlog::source_loc location("auth.cc", 42, "Refresh");
  for (auto _ : state) {
    logger->log(
        location, spdlog::level::info,
        "POST body: client_id={}&client_secret={}&refresh_token={}&grant_type=refresh_token "
        "Authorization: Bearer {}",
        kClientId, kClientSecret, kRefreshToken, kBearer);
  }
}
BENCHMARK(BM_Peer_SpdlogSecretLine);
#endif  // KOBAL_HAVE_SPDLOG

// Redaction alone, on a copy of the text each round.
std::string RedactionInput(int which) {
  switch (which) {
    case 0:
      return "Connected to stream with status 200";
    case 1:
      return "Reply: " + LongReply();
    default:
      return SecretLine();
  }
}

void BM_Redact(benchmark::State& state) {
  const std::string input = RedactionInput(static_cast<int>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    text = input;
    kobal::internal::RedactSecrets(text.data(), text.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Redact)->ArgName("short0_long1_secret2")->DenseRange(0, 2);

void BM_Peer_RegexRedact(benchmark::State& state) {
  static const std::regex pattern(kobal::internal::kRedactionPattern,
                                  std::regex::ECMAScript | std::regex::optimize);
  const std::string input = RedactionInput(static_cast<int>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    text = input;
    size_t start = 0;
    std::cmatch match;
    while (std::regex_search(text.c_str() + start, text.c_str() + text.size(), match, pattern)) {
      const size_t offset = start + static_cast<size_t>(match.position(1));
      const size_t length = static_cast<size_t>(match.length(1));
      for (size_t i = 0; i < length; ++i) text[offset + i] = i < 10 ? "<Redacted>"[i] : ' ';
      start = offset + length;
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Peer_RegexRedact)->ArgName("short0_long1_secret2")->DenseRange(0, 2);

}  // namespace
