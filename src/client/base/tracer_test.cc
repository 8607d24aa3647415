/*
 * Checks the tracer and its scopes against two recording providers: one receives the log, the
 * other acts as the trace recorder, which the tracer holds only through a weak pointer. The tests
 * cover the switches and when scopes come back null, the content and timing of BEGIN and END
 * events, and field-event boundaries. They also cover THREAD_NAME events for the creator and for
 * workers, behaviour after the recorder is released, fine-level log lines, and trace-id uniqueness
 * across threads.
 */
#include "client/base/tracer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/logging.h"
#include "client/proto/trace_event.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/fake_clock.h"
#include "testing/logger_state.h"
#include "testing/recording_instrumentation_provider.h"

namespace kobal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::RecordingInstrumentationProvider;

// Matches a trace event argument by both its key and its value.
MATCHER_P2(ArgIs, key, value, "") { return arg.key() == key && arg.value() == value; }

class TracerTest : public testing::LoggerStateTest {
 protected:
  // The tracer receives recorder_ converted to a weak pointer, so resetting recorder_ in a test
  // leaves the tracer with no recorder.
  void SetUp() override {
    log_ = std::make_shared<RecordingInstrumentationProvider>();
    recorder_ = std::make_shared<RecordingInstrumentationProvider>();
    Instrumentation::Initialize(log_);
    tracer_ = Tracer::Create(recorder_);
  }
  // Undoes the Initialize call made in SetUp.
  void TearDown() override { Instrumentation::Cleanup(); }

  // Trace timestamps come from the steady clock; time moves only by hand.
  testing::FakeClock clock_;
  // A location whose site logs at kInfo, so that scopes write no FINE lines.
  const Location site_{"Fetch", "tolm.cc", 40, kInfo};
  std::shared_ptr<RecordingInstrumentationProvider> log_;
  std::shared_ptr<RecordingInstrumentationProvider> recorder_;
  std::unique_ptr<Tracer> tracer_;
};

TEST_F(TracerTest, NullTracerGivesAnEmptyScopeAndCallsNothing) {
  // With a null tracer, every helper below must accept the null scope, and EndTrace a null
  // pointer, without recording or logging anything.
  std::shared_ptr<TraceImpl> scope = BeginTrace(nullptr, site_, "RunTask", {{"k", "v"}});
  EXPECT_EQ(scope, nullptr);
  SetTraceCancelled(&scope, true);
  AddTraceArguments(&scope, {{"a", "b"}});
  EndTrace(&scope);
  EndTrace(nullptr);
  EXPECT_THAT(recorder_->trace_events(), IsEmpty());
  EXPECT_THAT(log_->lines(), IsEmpty());
}

TEST_F(TracerTest, SwitchesStartOffAndScopesAreEmptyThen) {
  EXPECT_FALSE(tracer_->event_tracing());
  EXPECT_FALSE(tracer_->field_event_recording());
  EXPECT_EQ(BeginTrace(tracer_.get(), site_, "RunTask"), nullptr);
  EXPECT_EQ(tracer_->CreateFieldEventTrace(site_, TOTAL_SYNC_TIME, {}), nullptr);
  // Recording turns on because the recorder is alive, yet CreateTrace still checks only event
  // tracing.
  tracer_->SetFieldEventRecording(true);
  EXPECT_EQ(tracer_->CreateTrace(site_, "RunTask", {}), nullptr)
      << "field-event recording alone opens no plain scope";
  EXPECT_THAT(recorder_->trace_events(), IsEmpty());
}

TEST_F(TracerTest, ScopeSendsBeginAndEndWithTheSameId) {
  tracer_->EnableEventTracing();
  ASSERT_TRUE(tracer_->event_tracing());
  std::shared_ptr<TraceImpl> scope =
      BeginTrace(tracer_.get(), site_, "RunTask", {{"topic", "t1"}, {"n", "2"}});
  ASSERT_NE(scope, nullptr);
  // A second owner keeps the scope open after EndTrace drops the first.
  std::shared_ptr<TraceImpl> second_owner = scope;
  // Added after BEGIN was sent, so this argument goes out with END only.
  AddTraceArguments(&scope, {{"late", "yes"}});
  // Two fake milliseconds between begin and end give the 2000 us gap checked below.
  clock_.AdvanceMs(2);
  EndTrace(&scope);
  EXPECT_EQ(scope, nullptr);
  ASSERT_EQ(recorder_->trace_events().size(), 1u) << "the scope lives while any owner does";
  EndTrace(&second_owner);

  const auto events = recorder_->trace_events();
  ASSERT_EQ(events.size(), 2u);
  const TraceEvent& begin = events[0];
  const TraceEvent& end = events[1];
  EXPECT_EQ(begin.type(), TraceEvent::BEGIN);
  EXPECT_EQ(begin.name(), "RunTask");
  EXPECT_EQ(begin.thread_id(), CurrentThreadId());
  EXPECT_EQ(begin.location().file(), "tolm.cc");
  EXPECT_EQ(begin.location().identifier(), "Fetch");
  EXPECT_EQ(begin.location().line(), 40);
  EXPECT_THAT(begin.arg(), ElementsAre(ArgIs("topic", "t1"), ArgIs("n", "2")));
  EXPECT_FALSE(begin.has_parent_id());
  EXPECT_EQ(begin.cpu_timestamp_usec(), 0u);

  EXPECT_EQ(end.type(), TraceEvent::END);
  EXPECT_EQ(end.id(), begin.id());
  EXPECT_EQ(end.thread_id(), CurrentThreadId());
  // End sets neither a name nor a location, so END carries only the id, thread, times and late
  // arguments.
  EXPECT_FALSE(end.has_name());
  EXPECT_FALSE(end.has_location());
  EXPECT_THAT(end.arg(), ElementsAre(ArgIs("late", "yes")));
  EXPECT_EQ(end.cpu_timestamp_usec(), 0u);
  // END is the BEGIN offset plus the 2000 us elapsed, so the difference is exactly 2000.
  EXPECT_EQ(end.wall_timestamp_usec() - begin.wall_timestamp_usec(), 2000u);
}

TEST_F(TracerTest, EndFollowsBeginEvenWhenTracingWasTurnedOff) {
  tracer_->EnableEventTracing();
  auto scope = BeginTrace(tracer_.get(), site_, "RunTask");
  // Turning tracing off stops new scopes but not the END of a scope already begun.
  tracer_->DisableEventTracing();
  EXPECT_EQ(BeginTrace(tracer_.get(), site_, "Other"), nullptr);
  scope.reset();
  const auto events = recorder_->trace_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type(), TraceEvent::END);
}

TEST_F(TracerTest, FieldEventScopeReportsBoundariesWithoutTraceEvents) {
  tracer_->SetFieldEventRecording(true);
  auto scope = tracer_->CreateFieldEventTrace(site_, TOTAL_SYNC_TIME, {{"k", "v"}});
  ASSERT_NE(scope, nullptr);
  const uint64_t id = scope->id();
  // The cancelled flag reaches the recorder only through the field-event end.
  SetTraceCancelled(&scope, true);
  EndTrace(&scope);

  // Only recording is on, so begun_ stays false and neither BEGIN nor END is sent.
  EXPECT_THAT(recorder_->trace_events(), IsEmpty());
  const auto records = recorder_->field_events();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].begin);
  EXPECT_EQ(records[0].event, TOTAL_SYNC_TIME);
  EXPECT_EQ(records[0].id, id);
  EXPECT_FALSE(records[1].begin);
  EXPECT_EQ(records[1].event, TOTAL_SYNC_TIME);
  EXPECT_TRUE(records[1].cancelled);
  EXPECT_EQ(records[1].id, id);
}

TEST_F(TracerTest, FieldEventScopeIsNamedAfterTheEvent) {
  tracer_->EnableEventTracing();
  // Each scope is reset at once, giving BEGIN then END, four events in all; events[2] is the
  // second scope's BEGIN.
  tracer_->CreateFieldEventTrace(site_, TOTAL_SYNC_TIME, {}).reset();
  // The test relies on this number having no name in FieldEvent.
  tracer_->CreateFieldEventTrace(site_, static_cast<FieldEvent>(1), {}).reset();
  const auto events = recorder_->trace_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name(), "TOTAL_SYNC_TIME");
  EXPECT_EQ(events[2].name(), "") << "a number without a name gives the empty text";
  EXPECT_THAT(recorder_->field_events(), IsEmpty()) << "recording is off";
}

TEST_F(TracerTest, FieldEventBegunWhileRecordingGetsNoEndAfterRecordingStops) {
  tracer_->SetFieldEventRecording(true);
  auto scope = tracer_->CreateFieldEventTrace(site_, INITIALIZE_COMPLETE, {});
  // Turned off between begin and end, so End skips the field-event end and only the begin record
  // remains.
  tracer_->SetFieldEventRecording(false);
  scope.reset();
  ASSERT_EQ(recorder_->field_events().size(), 1u);
  EXPECT_TRUE(recorder_->field_events()[0].begin);
}

TEST_F(TracerTest, FirstNewThreadAlsoNamesTheCreator) {
  const uint64_t creator = CurrentThreadId();
  uint64_t worker = 0;
  // The worker's first call finds the creator flag unset, so the "Kobal" event for the creator
  // precedes "Worker"; the second call adds only its own event, three in all.
  std::thread([&] {
    worker = CurrentThreadId();
    tracer_->RecordNewThread("Worker");
    tracer_->RecordNewThread("Worker again");
  }).join();
  const auto events = recorder_->trace_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type(), TraceEvent::THREAD_NAME);
  EXPECT_EQ(events[0].name(), "Kobal");
  EXPECT_EQ(events[0].thread_id(), creator);
  EXPECT_EQ(events[1].name(), "Worker");
  EXPECT_EQ(events[1].thread_id(), worker);
  EXPECT_GT(events[1].id(), events[0].id());
  EXPECT_GE(events[1].wall_timestamp_usec(), events[0].wall_timestamp_usec())
      << "THREAD_NAME stamps are absolute steady times";
  EXPECT_EQ(events[2].name(), "Worker again");
  EXPECT_FALSE(events[1].has_location());
  EXPECT_FALSE(events[1].has_cpu_timestamp_usec());
}

TEST_F(TracerTest, ExplicitThreadIdZeroNamesTheCreator) {
  // Id 0 on the first call sets the creator flag, so the later call for thread 99 adds no "Kobal"
  // event and two events result.
  tracer_->RecordNewThread("Main", 0, 1234);
  tracer_->RecordNewThread("Other", 99, 5678);
  const auto events = recorder_->trace_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].thread_id(), CurrentThreadId());
  EXPECT_EQ(events[0].wall_timestamp_usec(), 1234u);
  EXPECT_EQ(events[1].thread_id(), 99u);
  EXPECT_EQ(events[1].wall_timestamp_usec(), 5678u);
}

TEST_F(TracerTest, ReleasedRecorderProducesErrorLinesInsteadOfEvents) {
  tracer_->EnableEventTracing();
  tracer_->SetFieldEventRecording(true);
  std::weak_ptr<RecordingInstrumentationProvider> gone = recorder_;
  // The tracer held only a weak reference, so this releases the recorder.
  recorder_.reset();
  ASSERT_TRUE(gone.expired());
  EXPECT_EQ(tracer_->GetRecorder(), nullptr);
  {
    // Both switches were set while the recorder lived, so a scope is still created; its Begin and
    // End each log an error and record nothing.
    auto scope = BeginTrace(tracer_.get(), site_, "RunTask");
    ASSERT_NE(scope, nullptr) << "the switch was set while the recorder lived";
  }
  tracer_->RecordNewThread("Late");
  EXPECT_THAT(log_->texts(),
              ElementsAre(::testing::EndsWith(" Beginning trace events beyond trace recorder's "
                                              "lifetime."),
                          ::testing::EndsWith(" Ending trace events beyond trace recorder's "
                                              "lifetime."),
                          ::testing::EndsWith(" Recording new thread beyond trace recorder's "
                                              "lifetime.")));
  // Turning the switches on again fails now: each call locks the expired recorder and stores
  // false.
  tracer_->EnableEventTracing();
  tracer_->SetFieldEventRecording(true);
  EXPECT_FALSE(tracer_->event_tracing());
  EXPECT_FALSE(tracer_->field_event_recording());
}

TEST_F(TracerTest, FineSiteLogsScopeBeginAndEnd) {
  // Lets FINE lines through the logger, so a scope at fine_site logs at both begin and end.
  Logger::SetSeverity(kFine);
  const Location fine_site("Fetch", "tolm.cc", 40, kFine);
  tracer_->EnableEventTracing();
  auto scope = BeginTrace(tracer_.get(), fine_site, "RunTask", {{"a", "1"}, {"b", "2"}});
  const std::string id = std::to_string(scope->id());
  scope.reset();
  const std::string tid = std::to_string(CurrentThreadId());
  const auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kFine);
  // The begin line gives the scope name and id, then ": key = value" for each argument in order.
  EXPECT_EQ(lines[0].text, "[" + tid + "] tolm.cc:40:Fetch > RunTask[" + id + "]: a = 1: b = 2");
  EXPECT_EQ(lines[1].level, kFine);
  // The end line uses the trace_end location and prints elapsed milliseconds with one decimal.
  EXPECT_THAT(lines[1].text, MatchesRegex("\\[" + tid + "\\] :trace_end < RunTask\\[" + id +
                                          "\\] [0-9]+\\.[0-9]\\(wall\\) 0\\.0\\(cpu\\)"));
}

TEST(TraceIdTest, IdentifiersAreUniqueAcrossThreads) {
  // Four threads take 1000 ids each; after sorting, adjacent_find finds no equal neighbours, so
  // all 4000 are distinct.
  std::vector<uint64_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 1000; ++i) list.push_back(internal::NextTraceId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (auto& list : ids) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Earlier tests in the same process may already have taken ids, so only the lower bound of 1 is
  // checked.
  EXPECT_GE(all.front(), 1u);
}

}  // namespace
}  // namespace kobal
