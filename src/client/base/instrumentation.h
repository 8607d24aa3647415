// The interfaces through which the host receives what kobal observes: log
// lines, trace events and field-event boundaries.
#ifndef KOBAL_CLIENT_BASE_INSTRUMENTATION_H_
#define KOBAL_CLIENT_BASE_INSTRUMENTATION_H_

#include <cstdint>
#include <memory>

#include "client/base/location.h"
#include "client/proto/field_event.pb.h"
#include "client/proto/trace_event.pb.h"

namespace kobal {

// Receives the records of a Tracer.
class TraceRecorder {
 public:
  virtual ~TraceRecorder();
  // The recorder copies what it keeps; `event` dies when the call returns.
  virtual void RecordTraceEvent(const TraceEvent& event) = 0;
  // `id` is the trace identifier the matching end carries.
  virtual void BeginFieldEvent(FieldEvent event, uint64_t id) = 0;
  // `cancelled` is true when the event did not complete successfully.
  virtual void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) = 0;
};

// The host's sink for log lines and trace records. kobal keeps only weak
// references to it. Host code does not throw into kobal: every call returns
// normally.
class InstrumentationProvider : public TraceRecorder {
 public:
  // One finished line, NUL-terminated, without a newline; the provider owns
  // and frees it. Called from whatever thread logged, possibly concurrently.
  virtual void Log(LogLevel level, std::unique_ptr<char[]> line) = 0;
};

class Instrumentation {
 public:
  Instrumentation() = delete;
  // Creates the logger if there is none and makes `provider` its sink (weakly
  // held), replacing any earlier one.
  static void Initialize(std::shared_ptr<InstrumentationProvider> provider);
  // Destroys the logger; later logging prints the used-after-Cleanup warning.
  static void Cleanup();
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_INSTRUMENTATION_H_
