/*
 * Records each log line, trace event and field-event begin or end handed to the provider, in
 * arrival order, behind a single mutex so producers on several threads can append while a test
 * reads. Every getter copies its vector out under that lock, so a test gets a snapshot that later
 * appends cannot change. Begin and end field events share one list, which keeps their order
 * relative to each other. Clear empties all three records in one locked step.
 */
#ifndef KOBAL_TESTING_RECORDING_INSTRUMENTATION_PROVIDER_H_
#define KOBAL_TESTING_RECORDING_INSTRUMENTATION_PROVIDER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/location.h"

namespace kobal {
namespace testing {

// An InstrumentationProvider that keeps everything it receives, in order.
// Log may be entered from several threads at once.
class RecordingInstrumentationProvider : public InstrumentationProvider {
 public:
  struct LogLine {
    LogLevel level;
    std::string text;
  };
  // Begin and end calls share this record; a begin stores cancelled as false because
  // BeginFieldEvent takes no such argument.
  struct FieldEventRecord {
    bool begin;
    FieldEvent event;
    bool cancelled;
    uint64_t id;
  };

  void Log(LogLevel level, std::unique_ptr<char[]> line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is copied into a std::string, so the buffer the unique_ptr owns can be freed when
    // Log returns.
    lines_.push_back(LogLine{level, std::string(line.get())});
  }
  void RecordTraceEvent(const TraceEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_events_.push_back(event);
  }
  void BeginFieldEvent(FieldEvent event, uint64_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    field_events_.push_back(FieldEventRecord{true, event, false, id});
  }
  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    field_events_.push_back(FieldEventRecord{false, event, cancelled, id});
  }

  // Returns a copy made under the lock; appends from other threads afterwards don't reach the
  // caller's vector.
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The texts of the lines, without levels.
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const LogLine& line : lines_) texts.push_back(line.text);
    return texts;
  }
  std::vector<TraceEvent> trace_events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_events_;
  }
  std::vector<FieldEventRecord> field_events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field_events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    trace_events_.clear();
    field_events_.clear();
  }

 private:
  // Mutable so the const getters can lock it; it guards all three vectors.
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::vector<TraceEvent> trace_events_;
  std::vector<FieldEventRecord> field_events_;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_RECORDING_INSTRUMENTATION_PROVIDER_H_
