// Table-driven byte-level round trips of protobuf messages, and the check that
// a schema file is registered with its imports in order. A wrong declaration
// (number, label, type, default, packing, order) shows in the bytes.
#ifndef KOBAL_TESTING_WIRE_ROUND_TRIP_H_
#define KOBAL_TESTING_WIRE_ROUND_TRIP_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/hex.h"

namespace kobal::testing {

using WireCheck = std::function<void(const google::protobuf::Message&)>;

// Adapts a check written for the concrete message type; an empty check stays
// empty.
template <typename T>
WireCheck As(std::function<void(const T&)> check) {
  if (!check) return nullptr;
  return [check](const google::protobuf::Message& m) { check(static_cast<const T&>(m)); };
}

// Inside a check: the message as its concrete type.
template <typename T>
const T& As(const google::protobuf::Message& m) {
  return static_cast<const T&>(m);
}

// One input, as hex, parsed into `prototype`'s type.
struct WireCase {
  // How far the input gets.
  enum class Parse {
    kComplete,    // the checking parse accepts it
    kIncomplete,  // only the partial parse does: a required field is missing
    kRejected,    // no parse accepts it (truncated input, bad UTF-8 in proto3)
  };

  // `initialized`: whether the input is complete, and so whether the checking
  // parse accepts it; the partial parse accepts it either way.
  WireCase(std::string name, const google::protobuf::Message* prototype, std::string in,
           bool initialized, std::string out, WireCheck check)
      : name(std::move(name)),
        prototype(prototype),
        in(std::move(in)),
        parse(initialized ? Parse::kComplete : Parse::kIncomplete),
        out(std::move(out)),
        check(std::move(check)) {}
  WireCase(std::string name, const google::protobuf::Message& prototype, std::string in,
           bool initialized, std::string out, WireCheck check)
      : WireCase(std::move(name), &prototype, std::move(in), initialized, std::move(out),
                 std::move(check)) {}
  // `out` nullptr: the input serializes back unchanged.
  WireCase(std::string name, const google::protobuf::Message* prototype, std::string in,
           Parse parse, const char* out, WireCheck check)
      : name(std::move(name)),
        prototype(prototype),
        in(std::move(in)),
        parse(parse),
        out(out != nullptr ? std::string(out) : this->in),
        check(std::move(check)) {}

  std::string name;
  const google::protobuf::Message* prototype;
  std::string in;
  Parse parse;
  // Hex of the partial serialization after the partial parse; unused when
  // the input is rejected.
  std::string out;
  // Runs on the partially parsed message; may be empty.
  WireCheck check;
  // When set, the protobuf log lines each parse must write: none when empty,
  // else exactly one holding each of these substrings.
  std::optional<std::vector<std::string>> log;
};

namespace wire_internal {

inline std::vector<std::string>*& CapturedLogLines() {
  static std::vector<std::string>* lines = nullptr;
  return lines;
}

inline void CaptureLogLine(google::protobuf::LogLevel, const char*, int,
                           const std::string& message) {
  if (CapturedLogLines() != nullptr) CapturedLogLines()->push_back(message);
}

// Routes protobuf's log lines into `lines` while alive.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string>* lines) {
    CapturedLogLines() = lines;
    previous_ = google::protobuf::SetLogHandler(&CaptureLogLine);
  }
  ~LogCapture() {
    google::protobuf::SetLogHandler(previous_);
    CapturedLogLines() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  google::protobuf::LogHandler* previous_;
};

// Runs `parse`; when `expected` is set, expects the protobuf log lines it
// writes to match (see WireCase::log).
template <typename ParseFn>
bool ParseLogged(const std::optional<std::vector<std::string>>& expected, ParseFn parse) {
  if (!expected) return parse();
  std::vector<std::string> lines;
  bool ok;
  {
    LogCapture capture(&lines);
    ok = parse();
  }
  if (expected->empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() == 1) {
      for (const std::string& part : *expected) {
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
      }
    }
  }
  return ok;
}

}  // namespace wire_internal

// For each case: the checking parse succeeds exactly when the input is
// complete; the partial parse succeeds unless it is rejected, and then the
// message is initialized exactly when the input is complete, serializes back
// to `out` and passes `check`.
inline void RunWireCases(const std::vector<WireCase>& cases) {
  using Parse = WireCase::Parse;
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = FromHex(c.in);

    std::unique_ptr<google::protobuf::Message> checked(c.prototype->New());
    const bool checked_ok =
        wire_internal::ParseLogged(c.log, [&] { return checked->ParseFromString(in); });
    EXPECT_EQ(checked_ok, c.parse == Parse::kComplete);

    std::unique_ptr<google::protobuf::Message> m(c.prototype->New());
    const bool partial_ok =
        wire_internal::ParseLogged(c.log, [&] { return m->ParsePartialFromString(in); });
    EXPECT_EQ(partial_ok, c.parse != Parse::kRejected);
    if (!partial_ok || c.parse == Parse::kRejected) continue;
    EXPECT_EQ(m->IsInitialized(), c.parse == Parse::kComplete);
    EXPECT_EQ(ToHex(m->SerializePartialAsString()), ToHex(FromHex(c.out)));
    if (c.check) c.check(*m);
  }
}

// Expects `file_name` in the generated pool, importing exactly `imports` in
// this order. Returns the file, or nullptr when it is not registered.
inline const google::protobuf::FileDescriptor* ExpectRegisteredWithImports(
    const std::string& file_name, const std::vector<std::string>& imports) {
  SCOPED_TRACE(file_name);
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file_name);
  EXPECT_NE(file, nullptr) << "not registered";
  if (file == nullptr) return nullptr;
  EXPECT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  const int shared = std::min(file->dependency_count(), static_cast<int>(imports.size()));
  for (int i = 0; i < shared; ++i) {
    EXPECT_EQ(file->dependency(i)->name(), imports[i]) << "import " << i;
  }
  return file;
}

}  // namespace kobal::testing

#endif  // KOBAL_TESTING_WIRE_ROUND_TRIP_H_
