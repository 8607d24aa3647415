/*
 * Tests the closure.h binding helpers PostTask relies on, then RunTask's bookkeeping (count,
 * running flag, cancel, trace scope) through a fake executor, and RunInContext with and without a
 * pool. Probe and the two globals let the binding tests see which object a bound argument reaches.
 */
#include "client/base/task_executor.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/base/closure.h"
#include "client/base/execution_context.h"
#include "client/base/instrumentation.h"
#include "client/base/thread_executor.h"
#include "client/base/tracer.h"
#include "testing/fake_task_executor.h"
#include "testing/log_recorder.h"

namespace kobal {
namespace {

using testing::FakeTaskExecutor;

// Counts copies so a test can tell the stored argument from fresh copies.
struct Probe {
  Probe() = default;
  // Each copy counts one more than its source, so copies tells how many copies lie between an
  // object and the first one made.
  Probe(const Probe& other) : copies(other.copies + 1) {}
  int copies = 0;
};

const Probe* g_seen_by_reference = nullptr;
int g_copies_seen_by_value = -1;

// Records what it received so tests can compare the bound reference and value parameters across
// calls; adds extra to *out.
void TakesReferenceThenValue(const Probe& by_ref, Probe by_value, int extra, int* out) {
  g_seen_by_reference = &by_ref;
  g_copies_seen_by_value = by_value.copies;
  *out += extra;
}

// Binds both Probe parameters, leaving extra and out free: 2 then 3 are added, giving 5.
TEST(ClosureTest, BoundArgumentsAreStoredOnceAndNeverChange) {
  Probe probe;
  auto function = internal::BindFunction<void(int, int*)>(&TakesReferenceThenValue, probe, probe);
  std::function<void(int, int*)> call = function;
  int total = 0;
  call(2, &total);
  const Probe* first = g_seen_by_reference;
  const int first_copies = g_copies_seen_by_value;
  call(3, &total);
  EXPECT_EQ(total, 5);
  // The reference parameter sees the one stored object both times...
  EXPECT_EQ(g_seen_by_reference, first);
  // ...and the value parameter a fresh copy of the stored object each time.
  EXPECT_EQ(g_copies_seen_by_value, first_copies);
}

TEST(ClosureTest, StdFunctionHoldsOnlyTheSharedInvokerInline) {
  // The invoker is a posted task's one allocation: the std::function and its
  // copies keep their pointer to it inside themselves.
  auto function =
      internal::BindFunction<void(int, int*)>(&TakesReferenceThenValue, Probe(), Probe());
  std::function<void(int, int*)> held = function;
  std::function<void(int, int*)> copy = held;
  for (const auto* f : {&held, &copy}) {
    const auto* caller = f->target<internal::FunctionCaller<void(int, int*)>>();
    ASSERT_NE(caller, nullptr);
    const auto* begin = reinterpret_cast<const char*>(f);
    const auto* at = reinterpret_cast<const char*>(caller);
    // The caller's address lies inside the std::function object itself, so holding it needs no
    // heap allocation beyond the shared invoker.
    EXPECT_TRUE(at >= begin && at < begin + sizeof(*f));
    EXPECT_EQ(caller->invoker, function.invoker());
  }
}

TEST(ClosureTest, StdFunctionCopiesShareOneInvoker) {
  auto function =
      internal::BindFunction<void(int, int*)>(&TakesReferenceThenValue, Probe(), Probe());
  // Only `function` holds the invoker at first; a and the heap copy in b raise the count to 3.
  EXPECT_EQ(function.invoker().use_count(), 1);
  std::function<void(int, int*)> a = function;
  auto b = std::make_unique<std::function<void(int, int*)>>(a);
  EXPECT_EQ(function.invoker().use_count(), 3);
  // survivor is copied from *b before b and a go, so the shared invoker lives on and the call adds
  // 7.
  std::function<void(int, int*)> survivor = *b;
  b.reset();
  a = nullptr;
  int total = 0;
  survivor(7, &total);
  EXPECT_EQ(total, 7);
}

TEST(ClosureTest, MethodInvokerKeepsTargetAlive) {
  struct Target {
    void Add(int bound, int x) { sum += bound * x; }
    int sum = 0;
  };
  auto target = std::make_shared<Target>();
  // The invoker keeps its own shared pointer to target: after target.reset the object lives as
  // long as call does, and 10 * 4 gives 40; dropping call frees it.
  std::function<void(int)> call = internal::BindMethod<void(int)>(target, &Target::Add, 10);
  std::weak_ptr<Target> weak = target;
  Target* raw = target.get();
  target.reset();
  ASSERT_FALSE(weak.expired());
  call(4);
  EXPECT_EQ(raw->sum, 40);
  call = nullptr;
  EXPECT_TRUE(weak.expired());
}

class RunTaskTest : public ::testing::Test {
 protected:
  FakeTaskExecutor executor_;
  const std::shared_ptr<TaskExecutor::State>& state() { return executor_.state(); }
};

TEST_F(RunTaskTest, CountsAndFlagsWhileRunning) {
  int64_t count_inside = -1;
  bool running_inside = false;
  // Posting alone runs nothing: the count stays 0 until RunNext runs the task, which then sees
  // count 1 and the flag set.
  PostTask(&executor_, 0, KOBAL_FROM_HERE, [&] {
    count_inside = state()->executed_task_count.load();
    running_inside = state()->running.load();
  });
  EXPECT_EQ(state()->executed_task_count.load(), 0);
  ASSERT_TRUE(executor_.RunNext());
  EXPECT_EQ(count_inside, 1);
  EXPECT_TRUE(running_inside);
  EXPECT_FALSE(state()->running.load());
}

TEST_F(RunTaskTest, CancelledStateSkipsEverything) {
  bool ran = false;
  PostTask(&executor_, 0, KOBAL_FROM_HERE, [&] { ran = true; });
  // cancelled is read when each task comes to run, not when it is posted, so setting it between
  // the posts skips both.
  state()->cancelled.store(true);
  PostTask(&executor_, 0, KOBAL_FROM_HERE, [&] { ran = true; });  // also posted after
  executor_.RunAll();
  EXPECT_FALSE(ran);
  EXPECT_EQ(state()->executed_task_count.load(), 0);
  EXPECT_FALSE(state()->running.load());
}

TEST_F(RunTaskTest, RunningTwiceRunsFreshCopiesOfTheStoredTask) {
  std::vector<int> seen;
  // A stateful task: each run starts from the stored copy, so it sees 1 twice.
  struct Counter {
    void operator()() {
      ++calls;
      seen->push_back(calls);
    }
    std::vector<int>* seen;
    int calls = 0;
  };
  std::function<void()> captured;
  // An executor that only stores the closure, so the test can copy the wrapped task and run both
  // copies itself.
  struct Capture : TaskExecutor {
    void ScheduleWork(uint64_t, const Location&, std::function<void()> closure) override {
      *out = std::move(closure);
    }
    std::function<void()>* out;
  } capture;
  capture.out = &captured;
  PostTask(&capture, 0, KOBAL_FROM_HERE, Counter{&seen});
  std::function<void()> copy = captured;
  captured();
  copy();
  // RunTask takes the task by value, so each run gets a fresh copy of the stored Counter with
  // calls at 0, yet both runs are counted.
  EXPECT_EQ(seen, (std::vector<int>{1, 1}));
  EXPECT_EQ(capture.state()->executed_task_count.load(), 2);
}

TEST_F(RunTaskTest, ThrowingTaskStillClearsRunningFlag) {
  // executed_task_count rises before the task runs and RunningFlag's destructor clears the flag
  // during unwinding, so a throw leaves count 1 and running false.
  PostTask(&executor_, 0, KOBAL_FROM_HERE, [] { throw std::runtime_error("boom"); });
  EXPECT_THROW(executor_.RunNext(), std::runtime_error);
  EXPECT_EQ(state()->executed_task_count.load(), 1);
  EXPECT_FALSE(state()->running.load());

  // An empty task fails the standard way, and is still counted and unflagged.
  PostTask(&executor_, 0, KOBAL_FROM_HERE, std::function<void()>());
  EXPECT_THROW(executor_.RunNext(), std::bad_function_call);
  EXPECT_EQ(state()->executed_task_count.load(), 2);
  EXPECT_FALSE(state()->running.load());
}

TEST_F(RunTaskTest, PostTaskHandsDelayAndLocationToScheduleWork) {
  PostTask(&executor_, 250, KOBAL_FROM_HERE, [] {});
  ASSERT_EQ(executor_.posted().size(), 1u);
  EXPECT_EQ(executor_.last_posted().delay_ms, 250u);
  // The location records the enclosing function, which googletest names TestBody, and a file:line
  // string.
  EXPECT_EQ(executor_.last_posted().function, "TestBody");
  EXPECT_NE(executor_.last_posted().location.find("task_executor_test.cc:"), std::string::npos);
}

class RecordingTraceRecorder : public TraceRecorder {
 public:
  void RecordTraceEvent(const TraceEvent& event) override { events.push_back(event); }
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override {}
  std::vector<TraceEvent> events;
};

TEST(RunTaskTraceTest, TaskRunsInsideRunTaskScope) {
  auto recorder = std::make_shared<RecordingTraceRecorder>();
  Tracer tracer(recorder);
  tracer.EnableEventTracing();
  FakeTaskExecutor executor(nullptr, &tracer);
  size_t events_inside = 0;
  // RunTask opens its trace scope before running the task, so only the BEGIN event exists inside
  // it; END comes when the scope is released, with the same id.
  PostTask(&executor, 0, KOBAL_FROM_HERE, [&] { events_inside = recorder->events.size(); });
  executor.RunNext();
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(events_inside, 1u);  // BEGIN before the task, END after it
  EXPECT_EQ(recorder->events[0].type(), TraceEvent::BEGIN);
  EXPECT_EQ(recorder->events[0].name(), "RunTask");
  EXPECT_EQ(recorder->events[0].location().identifier(), "TestBody");
  EXPECT_EQ(recorder->events[1].type(), TraceEvent::END);
  EXPECT_EQ(recorder->events[1].id(), recorder->events[0].id());
}

TEST(RunInContextTest, ExecutorWithoutPoolDropsTheFunction) {
  auto log = testing::LogRecorder::Install(kInfo);
  FakeTaskExecutor executor;
  bool ran = false;
  // The fake executor has no pool, so the posted task logs one ERROR line and never calls the
  // function.
  executor.RunInContext(KOBAL_FROM_HERE, [&](ExecutionContext*) { ran = true; });
  executor.RunAll();
  EXPECT_FALSE(ran);
  EXPECT_EQ(log->CountContaining(kError, "RunInContext needs an executor"), 1);
}

TEST(RunInContextTest, RunsOnAContextOfTheExecutorThreadAfterEarlierTasks) {
  ExecutorThread thread("ctx", nullptr);
  std::vector<std::string> order;
  std::promise<void> done;
  ExecutionContext* seen_context = nullptr;
  uint64_t context_thread = 0;
  // Posted before RunInContext, this plain task runs first, since RunInContext also posts at delay
  // 0.
  thread.PostTask(KOBAL_FROM_HERE, [&] { order.push_back("task"); });
  thread.executor()->RunInContext(KOBAL_FROM_HERE, [&](ExecutionContext* context) {
    order.push_back("context");
    seen_context = context;
    context_thread = CurrentThreadId();
    done.set_value();
  });
  // Waits until the context function has run before stopping the thread, so order and
  // context_thread are complete when checked.
  done.get_future().wait();
  thread.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"task", "context"}));
  EXPECT_NE(seen_context, nullptr);
  EXPECT_NE(context_thread, CurrentThreadId());
}

}  // namespace
}  // namespace kobal
