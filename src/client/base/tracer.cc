/*
 * Turns trace scopes into events for a recorder that the Tracer holds only weakly. The Tracer's
 * two atomic switches are read without a lock, while a mutex guards the recorder pointer and the
 * creator-thread flag; each switch turns on only if the recorder is alive at that moment. A
 * TraceImpl begins in its constructor and ends in its destructor, checking the tracer's switches
 * at each end. BEGIN and END carry offsets from the tracer's stopwatches, and fine-level sites
 * also log a line at each end.
 */
#include "client/base/tracer.h"

#include <utility>

#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "client/proto/trace_event.pb.h"

namespace kobal {

namespace internal {

uint64_t NextTraceId() {
  // fetch_add returns the value before the increment, so concurrent callers each get a distinct id
  // and the first id is 1.
  static std::atomic<uint64_t> next_id{1};
  return next_id.fetch_add(1);
}

}  // namespace internal

namespace {

std::string FieldEventName(FieldEvent event) {
  const google::protobuf::EnumValueDescriptor* value =
      FieldEvent_descriptor()->FindValueByNumber(event);
  // A number with no enum value gives the empty string, which then becomes the scope's name.
  return value != nullptr ? value->name() : std::string();
}

// Takes the arguments by value so that keys and values are moved into the event rather than
// copied.
void AddEventArguments(TraceArguments arguments, TraceEvent* event) {
  for (auto& [key, value] : arguments) {
    TraceEventArgument* arg = event->add_arg();
    arg->set_key(std::move(key));
    arg->set_value(std::move(value));
  }
}

}  // namespace

std::unique_ptr<Tracer> Tracer::Create(std::weak_ptr<TraceRecorder> recorder) {
  return std::make_unique<Tracer>(std::move(recorder));
}

Tracer::Tracer(std::weak_ptr<TraceRecorder> recorder)
    : creator_thread_id_(CurrentThreadId()), recorder_(std::move(recorder)) {}

void Tracer::EnableEventTracing() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The switch is decided now: with the recorder gone it stays false, and a later expiry does not
  // turn it back off.
  event_tracing_.store(recorder_.lock() != nullptr);
}

void Tracer::DisableEventTracing() { event_tracing_.store(false); }

void Tracer::SetFieldEventRecording(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  field_event_recording_.store(enabled && recorder_.lock() != nullptr);
}

std::shared_ptr<TraceRecorder> Tracer::GetRecorder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorder_.lock();
}

void Tracer::RecordNewThread(const std::string& name) {
  // Stamps with absolute steady time, unlike BEGIN and END, which carry offsets from the tracer's
  // start.
  RecordNewThread(name, CurrentThreadId(), static_cast<uint64_t>(SteadyTimeUs()));
}

void Tracer::RecordNewThread(const std::string& name, uint64_t thread_id, uint64_t wall_time_us) {
  std::shared_ptr<TraceRecorder> recorder = GetRecorder();
  if (!recorder) {
    KOBAL_LOG(kError, "Recording new thread beyond trace recorder's lifetime.");
    return;
  }
  bool creator_recorded;
  {
    // Read and set under the lock, so among calls that reach this point only the first sees false,
    // even when threads race.
    std::lock_guard<std::mutex> lock(mutex_);
    creator_recorded = creator_thread_recorded_;
    creator_thread_recorded_ = true;
  }
  // Id 0 means the creator, and since the flag is now set, naming the creator here means it never
  // gets the automatic "Kobal" event.
  if (thread_id == 0) {
    thread_id = creator_thread_id_;
  } else if (!creator_recorded) {
    // Calls itself with id 0 and, since the flag is already true, does not recurse further; the
    // creator is stamped with the tracer's start time and takes a trace id before this call's
    // event.
    RecordNewThread("Kobal", 0, static_cast<uint64_t>(wall_.StartTimeUs()));
  }
  TraceEvent event;
  event.set_type(TraceEvent::THREAD_NAME);
  event.set_id(internal::NextTraceId());
  event.set_thread_id(thread_id);
  event.set_wall_timestamp_usec(wall_time_us);
  event.set_name(name);
  recorder->RecordTraceEvent(event);
}

std::shared_ptr<TraceImpl> Tracer::CreateTrace(const Location& location, std::string name,
                                               TraceArguments arguments) {
  if (!event_tracing_.load()) return nullptr;
  return std::make_shared<TraceImpl>(location, std::move(name), std::move(arguments), this,
                                     UNKNOWN_FIELD_EVENT);
}

std::shared_ptr<TraceImpl> Tracer::CreateFieldEventTrace(const Location& location, FieldEvent event,
                                                         TraceArguments arguments) {
  // Either switch is enough: Begin and End decide separately whether to send trace events,
  // field-event boundaries or both.
  if (!field_event_recording_.load() && !event_tracing_.load()) return nullptr;
  return std::make_shared<TraceImpl>(location, FieldEventName(event), std::move(arguments), this,
                                     event);
}

TraceImpl::TraceImpl(const Location& location, std::string name, TraceArguments arguments,
                     Tracer* tracer, FieldEvent field_event)
    : location_(location),
      name_(std::move(name)),
      arguments_(std::move(arguments)),
      id_(internal::NextTraceId()),
      tracer_(tracer),
      field_event_(field_event) {
  // Runs after all member initialisers, so id_, the stopwatches and arguments_ are already set up.
  Begin();
}

// Runs on whichever thread drops the last shared_ptr owner; tracer_ must still be valid then.
TraceImpl::~TraceImpl() { End(); }

void TraceImpl::AddArguments(TraceArguments arguments) {
  // Appended to whatever is still held: before BEGIN these go out with it, afterwards they wait
  // for END.
  for (auto& argument : arguments) arguments_.push_back(std::move(argument));
}

void TraceImpl::Begin() {
  std::shared_ptr<TraceRecorder> recorder = tracer_->GetRecorder();
  if (!recorder) {
    KOBAL_LOG(kError, "Beginning trace events beyond trace recorder's lifetime.");
    return;
  }
  // With arguments a = 1 and b = 2, the loop builds the suffix ": a = 1: b = 2".
  if (location_.level == kFine) {
    // One line: the scope, then its arguments.
    std::string arguments;
    for (const auto& [key, value] : arguments_) {
      arguments += ": ";
      arguments += key;
      arguments += " = ";
      arguments += value;
    }
    Logf(kFine, &location_, "> %s[%llu]%s", name_.c_str(), static_cast<unsigned long long>(id_),
         arguments.c_str());
  }
  // Needs recording on now and a real event, so a plain scope never reports field-event
  // boundaries.
  if (tracer_->field_event_recording_.load() && field_event_ != UNKNOWN_FIELD_EVENT) {
    recorder->BeginFieldEvent(field_event_, id_);
  }
  if (tracer_->event_tracing_.load()) {
    TraceEvent event;
    event.set_type(TraceEvent::BEGIN);
    event.set_id(id_);
    event.set_name(name_);
    event.set_thread_id(CurrentThreadId());
    // Offset from the tracer's stopwatch: a scope started 5000 us after the tracer is stamped
    // 5000.
    event.set_wall_timestamp_usec(
        static_cast<uint64_t>(wall_.StartTimeUs() - tracer_->wall_.StartTimeUs()));
    event.set_cpu_timestamp_usec(
        static_cast<uint64_t>(cpu_.StartTimeUs() - tracer_->cpu_.StartTimeUs()));
    TraceLocation* location = event.mutable_location();
    location->set_file(location_.file != nullptr ? location_.file : "");
    location->set_identifier(location_.function != nullptr ? location_.function : "");
    location->set_line(location_.line);
    // The vector is cleared after the move because its moved-from contents are unspecified, so END
    // carries only arguments added later.
    AddEventArguments(std::move(arguments_), &event);
    arguments_.clear();
    // Records that a BEGIN went out, so End sends its END even if tracing has since been switched
    // off.
    begun_ = true;
    recorder->RecordTraceEvent(event);
  }
}

void TraceImpl::End() {
  std::shared_ptr<TraceRecorder> recorder = tracer_->GetRecorder();
  if (!recorder) {
    KOBAL_LOG(kError, "Ending trace events beyond trace recorder's lifetime.");
    return;
  }
  // Read before logging, so the time spent logging is not counted.
  const int64_t wall_us = wall_.ElapsedUs();
  const int64_t cpu_us = cpu_.ElapsedUs();
  if (location_.level == kFine) {
    const Location end_location("trace_end", "", 0);
    // Elapsed microseconds are printed as milliseconds with one decimal: 2000 us prints as 2.0.
    Logf(kFine, &end_location, "< %s[%llu] %.01f(wall) %.01f(cpu)", name_.c_str(),
         static_cast<unsigned long long>(id_), static_cast<double>(wall_us) / 1000.0,
         static_cast<double>(cpu_us) / 1000.0);
  }
  // Checked again at the end, so if recording was turned off in between, the begin gets no
  // matching end.
  if (tracer_->field_event_recording_.load() && field_event_ != UNKNOWN_FIELD_EVENT) {
    recorder->EndFieldEvent(field_event_, cancelled_, id_);
  }
  if (begun_) {
    TraceEvent event;
    event.set_type(TraceEvent::END);
    event.set_id(id_);
    event.set_thread_id(CurrentThreadId());
    // Start offset plus elapsed: a scope begun at offset 5000 us that ran 2000 us is stamped 7000.
    event.set_wall_timestamp_usec(
        static_cast<uint64_t>(wall_us + wall_.StartTimeUs() - tracer_->wall_.StartTimeUs()));
    event.set_cpu_timestamp_usec(
        static_cast<uint64_t>(cpu_us + cpu_.StartTimeUs() - tracer_->cpu_.StartTimeUs()));
    AddEventArguments(std::move(arguments_), &event);
    arguments_.clear();
    recorder->RecordTraceEvent(event);
  }
}

std::shared_ptr<TraceImpl> BeginTrace(Tracer* tracer, const Location& location, std::string name,
                                      TraceArguments arguments) {
  if (tracer == nullptr) return nullptr;
  return tracer->CreateTrace(location, std::move(name), std::move(arguments));
}

void EndTrace(std::shared_ptr<TraceImpl>* trace) {
  // Drops only this reference; other owners keep the scope open.
  if (trace != nullptr) trace->reset();
}

void SetTraceCancelled(std::shared_ptr<TraceImpl>* trace, bool cancelled) {
  // Does nothing for a null pointer or an empty scope, such as one requested while tracing was
  // off.
  if (trace != nullptr && *trace) (*trace)->set_cancelled(cancelled);
}

void AddTraceArguments(std::shared_ptr<TraceImpl>* trace, TraceArguments arguments) {
  if (trace != nullptr && *trace) (*trace)->AddArguments(std::move(arguments));
}

}  // namespace kobal
