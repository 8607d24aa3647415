// Scopes of work turned into trace records: a BEGIN event when a scope opens,
// an END event when its last owner lets it go, THREAD_NAME events for named
// threads, and the boundaries of field events.
#ifndef KOBAL_CLIENT_BASE_TRACER_H_
#define KOBAL_CLIENT_BASE_TRACER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/location.h"
#include "client/proto/field_event.pb.h"

namespace kobal {

class TraceRecorder;
class TraceImpl;

// Key/value arguments of a trace scope, in order.
using TraceArguments = std::vector<std::pair<std::string, std::string>>;

class Tracer {
 public:
  static std::unique_ptr<Tracer> Create(std::weak_ptr<TraceRecorder> recorder);
  explicit Tracer(std::weak_ptr<TraceRecorder> recorder);
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // On only while the recorder is alive at the time of the call.
  void EnableEventTracing();
  void DisableEventTracing();
  void SetFieldEventRecording(bool enabled);

  // The recorder, or null once it has gone.
  std::shared_ptr<TraceRecorder> GetRecorder();

  // Records a THREAD_NAME event for the calling thread, stamped now.
  void RecordNewThread(const std::string& name);
  // Records a THREAD_NAME event; thread id 0 names the tracer's creator. The
  // first call for another thread names the creator "Kobal" first.
  void RecordNewThread(const std::string& name, uint64_t thread_id, uint64_t wall_time_us);

  // A new scope while event tracing is on, null otherwise.
  std::shared_ptr<TraceImpl> CreateTrace(const Location& location, std::string name,
                                         TraceArguments arguments);
  // A new scope named after `event` while field-event recording or event
  // tracing is on, null otherwise.
  std::shared_ptr<TraceImpl> CreateFieldEventTrace(const Location& location, FieldEvent event,
                                                   TraceArguments arguments);

  bool event_tracing() const { return event_tracing_.load(); }
  bool field_event_recording() const { return field_event_recording_.load(); }

 private:
  friend class TraceImpl;

  CpuStopwatch cpu_;
  Stopwatch wall_;
  uint64_t creator_thread_id_;
  std::atomic<bool> event_tracing_{false};
  std::atomic<bool> field_event_recording_{false};
  std::mutex mutex_;
  bool creator_thread_recorded_ = false;
  std::weak_ptr<TraceRecorder> recorder_;
};

// One open scope. It begins in its constructor and ends in its destructor,
// on the thread that drops the last owner. Not synchronised: it belongs to
// the thread that owns it.
class TraceImpl {
 public:
  TraceImpl(const Location& location, std::string name, TraceArguments arguments, Tracer* tracer,
            FieldEvent field_event);
  ~TraceImpl();
  TraceImpl(const TraceImpl&) = delete;
  TraceImpl& operator=(const TraceImpl&) = delete;

  // Arguments added after the begin go with the END event.
  void AddArguments(TraceArguments arguments);
  void set_cancelled(bool cancelled) { cancelled_ = cancelled; }
  uint64_t id() const { return id_; }

 private:
  void Begin();
  void End();

  Location location_;
  std::string name_;
  TraceArguments arguments_;
  uint64_t id_;
  Tracer* tracer_;  // must outlive the scope
  FieldEvent field_event_;
  CpuStopwatch cpu_;
  Stopwatch wall_;
  bool cancelled_ = false;
  bool begun_ = false;
};

// The tracer's CreateTrace, or null for a null tracer.
std::shared_ptr<TraceImpl> BeginTrace(Tracer* tracer, const Location& location, std::string name,
                                      TraceArguments arguments = {});
// Drops the reference held in *trace, ending the scope if it was the last.
void EndTrace(std::shared_ptr<TraceImpl>* trace);
void SetTraceCancelled(std::shared_ptr<TraceImpl>* trace, bool cancelled);
void AddTraceArguments(std::shared_ptr<TraceImpl>* trace, TraceArguments arguments);

namespace internal {
// The next trace identifier, process-wide; the first is 1.
uint64_t NextTraceId();
}  // namespace internal

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_TRACER_H_
