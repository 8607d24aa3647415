/*
 * Tests ExecutionContextPool and ExecutionContext through their public calls: a pool runs a
 * function on a context, the function yields with a ResumeToken, and the test later resumes it
 * from its own stack. Most tests push strings into a vector at each step and compare the whole
 * sequence, which pins down which side of a switch each step ran on. The pool's context_count and
 * free_count show whether a context is still busy or back in the free queue. ERROR lines are
 * counted through the LogRecorder installed in SetUp. Death tests run fatal paths in a child
 * process, where the logger is reinitialised without a provider so that its lines reach standard
 * error.
 */
#include "client/base/execution_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/location.h"
#include "platform/platform.h"
#include "testing/log_recorder.h"

namespace kobal {

// A friend of ExecutionContext that clears its private interruption flag, so that a test can make
// interrupted code suspend again, which Yield itself refuses to do.
class ExecutionContextTestPeer {
 public:
  static void ForgetInterruption(ExecutionContext* context) { context->interrupted_ = false; }
};

namespace {

// Every test gets its own pool, bound to the test thread when the fixture is built, and its own
// log recorder at kInfo, so that ERROR lines can be counted by their text.
class ExecutionContextTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = testing::LogRecorder::Install(kInfo); }

  std::shared_ptr<testing::LogRecorder> log_;
  ExecutionContextPool pool_;
};

// A function that returns without yielding is finished inside Run: its completion callback runs
// before Run returns, the context is already back in the free queue, and started() reads false
// again once the context has been cleared for reuse.
TEST_F(ExecutionContextTest, FunctionThatNeverYieldsFinishesInsideRun) {
  std::vector<std::string> order;
  ExecutionContext* used = nullptr;
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext* context) {
    used = context;
    order.push_back("body");
    context->SetCompletionCallback([&] { order.push_back("completion"); });
  });
  order.push_back("after run");
  EXPECT_EQ(order, (std::vector<std::string>{"body", "completion", "after run"}));
  EXPECT_EQ(pool_.context_count(), 1u);
  EXPECT_EQ(pool_.free_count(), 1u);
  EXPECT_FALSE(used->started());
}

// Two runs in a row take the same context from the free queue, and each reuse raises the
// generation by one, for example from g to g+1, which tells the two runs apart.
TEST_F(ExecutionContextTest, SequentialRunsReuseOneContextWithNewGeneration) {
  std::vector<std::pair<ExecutionContext*, int64_t>> seen;
  auto record = [&](ExecutionContext* c) { seen.emplace_back(c, c->generation()); };
  pool_.Run(KOBAL_FROM_HERE, record);
  pool_.Run(KOBAL_FROM_HERE, record);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, seen[1].first);
  EXPECT_EQ(seen[1].second, seen[0].second + 1);
  EXPECT_EQ(pool_.context_count(), 1u);
}

TEST_F(ExecutionContextTest, FreeContextsAreTakenOldestFirst) {
  // Three suspended contexts, finished in the order 3, 1, 2.
  ResumeToken tokens[3];
  ExecutionContext* contexts[3];
  for (int i = 0; i < 3; ++i) {
    pool_.Run(KOBAL_FROM_HERE, [&, i](ExecutionContext* c) {
      contexts[i] = c;
      c->Yield(KOBAL_FROM_HERE, &tokens[i], nullptr);
    });
  }
  // All three contexts are still suspended in Yield, so none of them is free.
  EXPECT_EQ(pool_.free_count(), 0u);
  contexts[2]->Resume(&tokens[2]);
  contexts[0]->Resume(&tokens[0]);
  contexts[1]->Resume(&tokens[1]);
  // Each new run stays suspended, so the next Run has to take the next free context instead of the
  // one just released.
  std::vector<ExecutionContext*> reused;
  for (int i = 0; i < 3; ++i) {
    pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext* c) {
      reused.push_back(c);
      ResumeToken never;
      c->Yield(KOBAL_FROM_HERE, &never, nullptr);  // stay busy so the next Run takes another
    });
  }
  // The free queue hands contexts out in the order they finished (indices 2, 0, 1), not in the
  // order they were created.
  EXPECT_EQ(reused, (std::vector<ExecutionContext*>{contexts[2], contexts[0], contexts[1]}));
}

// A local stored on the context's stack before Yield (41) is still there after Resume, giving
// "resumed with 42". The yield callback runs on the caller's side before Run returns.
TEST_F(ExecutionContextTest, YieldAndResumeKeepTheStack) {
  std::vector<std::string> order;
  ResumeToken token;
  ExecutionContext* context = nullptr;
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext* c) {
    context = c;
    int local = 41;  // lives on the context's stack across the switch
    order.push_back("before yield");
    EXPECT_EQ(c->Yield(KOBAL_FROM_HERE, &token, [&] { order.push_back("yield callback"); }),
              vessa::ds::SUCCESS);
    order.push_back("resumed with " + std::to_string(local + 1));
  });
  order.push_back("run returned");
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(context->started());
  // While it is suspended, the context is not in the free queue.
  EXPECT_EQ(pool_.free_count(), 0u);
  context->Resume(&token);
  order.push_back("resume returned");
  EXPECT_EQ(order, (std::vector<std::string>{"before yield", "yield callback", "run returned",
                                             "resumed with 42", "resume returned"}));
  // The run finished inside Resume, which put the context back into the free queue.
  EXPECT_EQ(pool_.free_count(), 1u);
}

// The callback runs after the switch out, so a Resume called from it switches straight back in.
// The rest of the function ("continued") runs before the callback continues, and the whole run
// finishes inside the first Run call.
TEST_F(ExecutionContextTest, ResumeFromTheYieldCallbackContinuesAtOnce) {
  std::vector<std::string> order;
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext* c) {
    ResumeToken token;
    c->Yield(KOBAL_FROM_HERE, &token, [&, c] {
      order.push_back("callback");
      c->Resume(&token);
      order.push_back("callback after resume");
    });
    order.push_back("continued");
  });
  order.push_back("run returned");
  EXPECT_EQ(order, (std::vector<std::string>{"callback", "continued", "callback after resume",
                                             "run returned"}));
  EXPECT_EQ(pool_.free_count(), 1u);
}

// Resume before Yield only sets token.resumed. The later Yield sees this, runs its callback inline
// on the context's stack and returns without switching.
TEST_F(ExecutionContextTest, ResumeBeforeYieldDoesNotSwitch) {
  std::vector<std::string> order;
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext* c) {
    ResumeToken token;
    c->Resume(&token);
    c->Yield(KOBAL_FROM_HERE, &token, [&] { order.push_back("inline callback"); });
    order.push_back("went on");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"inline callback", "went on"}));
}

TEST_F(ExecutionContextTest, FailureInsideTheFunctionReachesTheCaller) {
  // A throw before any yield finishes the context and is rethrown from Run itself.
  EXPECT_THROW(pool_.Run(KOBAL_FROM_HERE, [](ExecutionContext*) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // An empty function fails the standard way.
  EXPECT_THROW(pool_.GetContext(KOBAL_FROM_HERE)->Start(std::function<void()>()),
               std::bad_function_call);
  // After a resume, too; and the context is reusable afterwards.
  ResumeToken token;
  ExecutionContext* context = nullptr;
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext* c) {
    context = c;
    c->Yield(KOBAL_FROM_HERE, &token, nullptr);
    throw std::logic_error("after resume");
  });
  // The logic_error thrown after resuming comes out of Resume, not out of the earlier Run.
  EXPECT_THROW(context->Resume(&token), std::logic_error);
  bool ran = false;
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext*) { ran = true; });
  EXPECT_TRUE(ran);
  // A count of one shows that each failed context went back to the free queue and was reused,
  // including the one taken by GetContext.
  EXPECT_EQ(pool_.context_count(), 1u);
}

// Clear resumes the suspended context with INTERRUPTED and the function returns. The completion
// callback does not run, and the context is destroyed rather than freed.
TEST_F(ExecutionContextTest, ClearInterruptsASuspendedContext) {
  std::vector<std::string> order;
  bool completion_ran = false;
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext* c) {
    c->SetCompletionCallback([&] { completion_ran = true; });
    ResumeToken token;
    vessa::ds::Status status = c->Yield(KOBAL_FROM_HERE, &token, nullptr);
    order.push_back(status == vessa::ds::INTERRUPTED ? "interrupted" : "resumed");
    EXPECT_TRUE(c->interrupted());
    // A second yield while unwinding returns at once, with two ERROR lines.
    ResumeToken again;
    EXPECT_EQ(c->Yield(KOBAL_FROM_HERE, &again, [&] { order.push_back("never"); }),
              vessa::ds::INTERRUPTED);
  });
  // Drops the lines logged so far, so that only the lines logged during Clear are counted.
  log_->Clear();
  pool_.Clear();
  EXPECT_EQ(order, (std::vector<std::string>{"interrupted"}));
  EXPECT_FALSE(completion_ran);
  EXPECT_EQ(pool_.context_count(), 0u);
  // The first line names the context's creation site in this file, and the second names the Yield
  // call site. Both carry execution_context.cc and Yield as their own prefix.
  EXPECT_EQ(
      log_->CountContaining(kError,
                            "Trying to yield while interrupted, execution context creation/reuse "
                            "location: execution_context_test.cc:"),
      1);
  EXPECT_EQ(log_->CountContaining(kError, "Yield location: execution_context_test.cc:"), 1);
  // Both lines come from Yield's own call sites.
  EXPECT_EQ(log_->CountContaining(kError, "] execution_context.cc:"), 2);
  EXPECT_EQ(log_->CountContaining(kError, ":Yield Trying to yield while interrupted"), 1);
  EXPECT_EQ(log_->CountContaining(kError, ":Yield Yield location: "), 1);
  // The function returned after being interrupted, so the unwind check never fires.
  EXPECT_EQ(log_->CountContaining(kError, "Context did not unwind"), 0);
}

// A Resume from another thread is reported by the pool's thread checker. The report names
// execution_context.cc as the site and NonKobalThread as the thread, since that thread has no name
// record, but the token is still marked.
TEST_F(ExecutionContextTest, WrongThreadChecksNameTheOperationsSite) {
  ExecutionContext* context = pool_.GetContext(KOBAL_FROM_HERE);
  ResumeToken token;  // never yielded: Resume only marks it
  std::thread([&] { context->Resume(&token); }).join();
  EXPECT_TRUE(token.resumed);
  EXPECT_EQ(log_->CountContaining(kError, "Location: execution_context.cc:"), 1);
  EXPECT_EQ(log_->CountContaining(kError, "Current thread: NonKobalThread"), 1);
}

// After Shutdown, Run drops the function without creating a context.
TEST_F(ExecutionContextTest, ShutdownDropsLaterRuns) {
  pool_.Shutdown();
  bool ran = false;
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext*) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool_.context_count(), 0u);
}

// StackSize is a whole number of pages, exactly 131072 bytes (128 KiB) with 4096-byte pages. The
// lowest page of the region is the guard page.
TEST_F(ExecutionContextTest, StackIsWholePagesWithAGuardPage) {
  EXPECT_EQ(ExecutionContext::StackSize() % platform::PageSize(), 0u);
  if (platform::PageSize() == 4096) {
    EXPECT_EQ(ExecutionContext::StackSize(), 131072u);
  }
  ExecutionContext* context = pool_.GetContext(KOBAL_FROM_HERE);
  const char* lowest = context->stack();
  ASSERT_NE(lowest, nullptr);
  // The page above the guard is usable.
  volatile const char* usable = lowest + platform::PageSize();
  // Freshly mapped memory reads as zero.
  EXPECT_EQ(*usable, 0);
  // The volatile pointer keeps the read from being optimised away, so the guard page really is
  // touched and the child process dies.
  EXPECT_DEATH(
      {
        volatile const char* guard = lowest;
        (void)*guard;
      },
      "");
}

// While stack allocation is forced to fail, Run throws std::bad_alloc while creating the context,
// logs one ERROR line, never runs the function and keeps no context.
TEST_F(ExecutionContextTest, MissingStackFailsTheCall) {
  internal::FailStackAllocationForTesting(true);
  bool ran = false;
  EXPECT_THROW(pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext*) { ran = true; }), std::bad_alloc);
  // Switched off right after the failing call, so that the later Run in this test gets a real
  // stack.
  internal::FailStackAllocationForTesting(false);
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool_.context_count(), 0u);
  EXPECT_EQ(log_->CountContaining(kError, "Could not allocate a guarded execution context stack"),
            1);
  // The pool works again once memory is there.
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext*) { ran = true; });
  EXPECT_TRUE(ran);
}

using ExecutionContextDeathTest = ExecutionContextTest;

// Resuming a token whose run has already finished is fatal. The child prints two lines with
// Resume's own site as prefix, and the second names the creation site in this file.
TEST_F(ExecutionContextDeathTest, ResumingAFinishedRunStopsTheProcess) {
  ResumeToken token;
  ExecutionContext* context = nullptr;
  pool_.Run(KOBAL_FROM_HERE, [&](ExecutionContext* c) {
    context = c;
    c->Yield(KOBAL_FROM_HERE, &token, nullptr);
  });
  context->Resume(&token);  // finishes the run
  // Without a live provider (in the child only) the lines go to standard error.
  EXPECT_DEATH(
      {
        Instrumentation::Initialize(nullptr);
        context->Resume(&token);
      },
      "execution_context\\.cc:[0-9]+:Resume Trying to resume an invalid run function that has "
      "already completed.*\n"
      ".*execution_context\\.cc:[0-9]+:Resume Execution context creation/reuse location: "
      "execution_context_test.cc:");
}

// Code that suspends again after being interrupted makes Clear stop the process, with a line
// naming the context's creation site.
TEST_F(ExecutionContextDeathTest, ContextThatDoesNotUnwindStopsTheProcess) {
  EXPECT_DEATH(
      {
        Instrumentation::Initialize(nullptr);
        ExecutionContextPool pool;
        pool.Run(KOBAL_FROM_HERE, [](ExecutionContext* c) {
          ResumeToken first;
          c->Yield(KOBAL_FROM_HERE, &first, nullptr);
          // Code that swallows the interruption and suspends again: Yield
          // itself refuses to, so clear the flag behind its back.
          ExecutionContextTestPeer::ForgetInterruption(c);
          ResumeToken second;
          // With the flag cleared, this Yield really suspends, so the context has not finished
          // when Clear's interruption returns to it.
          c->Yield(KOBAL_FROM_HERE, &second, nullptr);
        });
        pool.Clear();
      },
      "Context did not unwind when interrupted. This is caused when Status::INTERRUPTED is "
      "swallowed by code running on the ExecutionContext stack.*\n"
      ".*Execution context creation/reuse location: execution_context_test.cc:");
}

}  // namespace
}  // namespace kobal
