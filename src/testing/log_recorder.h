// An InstrumentationProvider that keeps every log line, for tests that check
// what was logged. Install() makes it the logger's sink at the given default
// level; call it before the code under test first runs its log sites, since
// each site fixes its level on first use. When the last installed recorder
// ends, the logger is put back in its first-use state (logger_state.h).
#ifndef KOBAL_TESTING_LOG_RECORDER_H_
#define KOBAL_TESTING_LOG_RECORDER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "testing/logger_state.h"

namespace kobal {
namespace testing {

class LogRecorder : public InstrumentationProvider {
 public:
  struct Line {
    LogLevel level;
    std::string text;
  };

  static std::shared_ptr<LogRecorder> Install(LogLevel default_level = LogLevel::kFine) {
    auto recorder = std::make_shared<LogRecorder>();
    recorder->installed_ = true;
    ++LiveInstalls();
    Instrumentation::Initialize(recorder);
    Logger::SetSeverity(default_level);
    return recorder;
  }

  ~LogRecorder() override {
    if (installed_ && --LiveInstalls() == 0) RestoreDefaultLogger();
  }

  void RecordTraceEvent(const TraceEvent&) override {}
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override {}
  void Log(LogLevel level, std::unique_ptr<char[]> line) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(Line{level, line.get()});
    }
    if (on_line) on_line(level, line.get());
  }

  // Runs inside each Log call, after the line is kept: a native host acting
  // from inside a report. Set it on the logging thread only.
  std::function<void(LogLevel, const std::string&)> on_line;

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Lines of `level` whose text ends with `suffix` (lines begin with the
  // thread and call-site prefix).
  int CountEndingWith(LogLevel level, const std::string& suffix) {
    int n = 0;
    for (const Line& l : lines()) {
      if (l.level == level && l.text.size() >= suffix.size() &&
          l.text.compare(l.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        ++n;
      }
    }
    return n;
  }
  // Lines of `level` whose text contains `part`.
  int CountContaining(LogLevel level, const std::string& part) {
    int n = 0;
    for (const Line& l : lines()) {
      if (l.level == level && l.text.find(part) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  static std::atomic<int>& LiveInstalls() {
    static std::atomic<int> count{0};
    return count;
  }

  bool installed_ = false;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_LOG_RECORDER_H_
