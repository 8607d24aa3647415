/*
 * Tests the registry of named initializers grouped by type: a dependency runs before its dependent
 * and each initializer runs at most once, the trace lines written at --v=4 have the checked forms,
 * and an unknown type does nothing. Cycles, duplicate names and unbuilt dependencies are fatal,
 * late registration is logged, the set of running initializers is visible while they run, and
 * other threads wait while one thread runs them. Every initializer is a function-local static, so
 * it registers the first time its test runs and stays registered for the rest of the process.
 */
#include "base/orvaneinit.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/commandlineflags.h"
#include "base/logging.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/base_state.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Allocated on the heap and never freed, so it stays usable whatever the order in which statics
// are destroyed; every Run* helper appends its letter here to record the order of runs.
std::vector<std::string>& Order() {
  static auto* order = new std::vector<std::string>;
  return *order;
}

void RunA() { Order().push_back("a"); }
void RunB() { Order().push_back("b"); }
void RunC() { Order().push_back("c"); }
void Nothing() {}

// Each test sees only the runs of its own initializers; the flags (v) are put
// back.
class OrvaneInitTest : public ::kobal::testing::BaseStateTest {
 protected:
  // Registrations persist across tests, so only the record of runs is reset here.
  void SetUp() override { Order().clear(); }
};

TEST_F(OrvaneInitTest, DependenciesRunFirstAndOnce) {
  static OrvaneInitializer a("dep_type", "a", &RunA);
  static OrvaneInitializer c("dep_type", "c", &RunC);
  // Makes a wait for c, so c is pulled ahead of a even though a registered first; b has no
  // dependency and runs after them, giving c, a, b.
  static InitializerDependency a_after_c("dep_type", "a", &a, {"c", &c});
  static OrvaneInitializer b("dep_type", "b", &RunB);
  absl::SetFlag(&FLAGS_v, 4);
  testing::internal::CaptureStderr();
  RunInitializersOfType("dep_type");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(Order(), ::testing::ElementsAre("c", "a", "b"));
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(c.done());
  EXPECT_THAT(err, HasSubstr("Dependency on dep_type:c from dep_type:a"));
  EXPECT_THAT(err, HasSubstr("Initializing  dep_type:a"));
  // The time depends on the machine's load: only its form is checked.
  EXPECT_THAT(err, ::testing::ContainsRegex("Finished      dep_type:c in [0-9]+ ms"));
  // The second run of the type and the explicit require find every initializer done, so the record
  // stays at three entries.
  RunInitializersOfType("dep_type");
  RequireInitializer(c);
  EXPECT_EQ(Order().size(), 3u);
}

// A --vmodule pattern with a slash names a unit by its path below the source
// root, as the flag's help promises. In a child: patterns cannot be removed.
TEST_F(OrvaneInitTest, VModuleSlashPatternReachesThisUnit) {
  // Nothing is installed for the duration, so the only source of the "Initializing" line is the
  // --vmodule pattern, matched against "base/orvaneinit" with v at 0; _exit(0) leaves at once so
  // the exit code is the one checked.
  EXPECT_EXIT(
      {
        static OrvaneInitializer init("vmodule_type", "x", &Nothing);
        absl::SetFlag(&FLAGS_v, 0);
        FLAGS_logtostderr = true;
        absl::SetFlag(&FLAGS_vmodule, "base/orvaneinit=4");
        RunInitializersOfType("vmodule_type");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "orvaneinit\\.cc:[0-9]+\\] Initializing  vmodule_type:x\n");
}

void RunNeighbour() { Order().push_back("neighbour"); }

// Running a type nobody registered runs nothing and reports nothing, not even
// the initializers of a type whose name sorts next to it; that type can
// still register and run later without being "too late".
TEST_F(OrvaneInitTest, UnknownTypeDoesNothing) {
  // Its type "nobody_registered_this_one" starts with the queried name "nobody_registered_this",
  // so a lookup by prefix or by the next sorted key would reach it.
  static OrvaneInitializer neighbour("nobody_registered_this_one", "n", &RunNeighbour);
  const size_t ran_before = Order().size();
  std::string err;
  {
    // Restores v and logtostderr when the block ends, so the later "too late" check runs at the
    // default verbosity.
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_v, 4);
    FLAGS_logtostderr = true;
    testing::internal::CaptureStderr();
    RunInitializersOfType("nobody_registered_this");
    // The empty type name must also run nothing and print nothing.
    RunInitializersOfType("");
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err, "");
  EXPECT_EQ(Order().size(), ran_before);
  EXPECT_FALSE(neighbour.done());

  testing::internal::CaptureStderr();
  // Registered only after its type was asked for, yet nothing of that type had run, so no "too
  // late" message appears and it still runs.
  static OrvaneInitializer late("nobody_registered_this", "late", &Nothing);
  RunInitializersOfType("nobody_registered_this");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("too late")));
  EXPECT_TRUE(late.done());
}

TEST_F(OrvaneInitTest, CycleIsFatal) {
  static OrvaneInitializer a("cycle_type", "a", &Nothing);
  static OrvaneInitializer b("cycle_type", "b", &Nothing);
  // The two dependencies make a and b wait on each other; running the type must end in the cycle
  // check on a.
  static InitializerDependency a_after_b("cycle_type", "a", &a, {"b", &b});
  static InitializerDependency b_after_a("cycle_type", "b", &b, {"a", &a});
  EXPECT_DEATH(RunInitializersOfType("cycle_type"),
               "Check failed: !init->is_active_ : Cycle involving initializer 'a'of type "
               "cycle_type");
}

TEST_F(OrvaneInitTest, RepeatedDependencyDeclarationLogsOnce) {
  static OrvaneInitializer a("repeat_type", "a", &RunA);
  static OrvaneInitializer b("repeat_type", "b", &RunB);
  testing::internal::CaptureStderr();
  static InitializerDependency first("repeat_type", "b", &b, {"a", &a});
  static InitializerDependency second("repeat_type", "b", &b, {"a", &a});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Repeated dependency declaration to run 'a' before 'b'"));
  EXPECT_EQ(err.find("Repeated"), err.rfind("Repeated"));
  RequireInitializer(b);
  EXPECT_THAT(Order(), ::testing::ElementsAre("a", "b"));
}

TEST_F(OrvaneInitTest, UnconstructedDependencyIsFatalWhenRun) {
  // Storage of an initializer object whose constructor never runs.
  alignas(OrvaneInitializer) static char storage[sizeof(OrvaneInitializer)] = {};
  // Points at zero-filled storage that was never constructed as an initializer.
  auto* never = reinterpret_cast<OrvaneInitializer*>(storage);
  static OrvaneInitializer a("unbuilt_type", "a", &Nothing);
  // Requiring a reaches the unbuilt dependency "ghost", which must abort with the registration
  // message.
  static InitializerDependency dep("unbuilt_type", "a", &a, {"ghost", never});
  EXPECT_DEATH(RequireInitializer(a),
               "Wow! We've managed to attempt to run initializer 'ghost' of type unbuilt_type "
               "before it has been registered via its global OrvaneInitializer object "
               "constructor execution\\.");
}

TEST_F(OrvaneInitTest, DuplicateNameIsFatal) {
  static OrvaneInitializer a("dup_type", "a", &Nothing);
  // The duplicate is constructed only inside the death test's child, so the parent's registry
  // keeps the single "a".
  EXPECT_DEATH({ static OrvaneInitializer other("dup_type", "a", &Nothing); },
               "Check failed: idata->initializer_obj == init There is more than one initializer "
               "with name 'a'");
}

// Filled by test_inner while it runs, so it holds the running set as seen from inside the nested
// run.
std::set<std::string> seen_running;
void RecordRunning() { GetRunningModuleInitializers(&seen_running); }

TEST_F(OrvaneInitTest, LateRegistrationLogsAndRunningSetIsVisible) {
  static OrvaneInitializer inner("module", "test_inner", &RecordRunning);
  // Requires inner from within its own run, so both initializers are running when inner records
  // the set.
  static OrvaneInitializer outer("module", "test_outer", [] { RequireInitializer(inner); });
  RequireInitializer(outer);
  EXPECT_THAT(seen_running, ::testing::ElementsAre("test_inner", "test_outer"));
  std::set<std::string> now;
  GetRunningModuleInitializers(&now);
  // Once both have finished the running set is empty again.
  EXPECT_TRUE(now.empty());
  testing::internal::CaptureStderr();
  // "module" initializers have already run at this point, so registering another one logs the
  // late-registration message; it can still be required and run afterwards.
  static OrvaneInitializer late("module", "test_late", &Nothing);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Registering initializer 'test_late' too late: some initializers of type "
                        "'module' have executed"));
  RequireInitializer(late);
  EXPECT_TRUE(late.done());
}

TEST_F(OrvaneInitTest, RequiringFromAnotherInitializerNamesIt) {
  static OrvaneInitializer inner("nest_type", "inner", &Nothing);
  static OrvaneInitializer outer("nest_type", "outer", [] { RequireInitializer(inner); });
  absl::SetFlag(&FLAGS_v, 4);
  testing::internal::CaptureStderr();
  RequireInitializer(outer);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Requiring     nest_type:inner from nest_type:outer"));
}

void Sleep150() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

TEST_F(OrvaneInitTest, SlowInitializerBeforeFlagParsingStaysAtLevelFour) {
  // With v left at its default, the test checks that a 150 ms run still writes no "Finished" line.
  static OrvaneInitializer slow("slow_type", "slow", &Sleep150);
  testing::internal::CaptureStderr();
  RunInitializersOfType("slow_type");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              ::testing::Not(HasSubstr("Finished      slow_type:slow")));
}

TEST_F(OrvaneInitTest, OtherThreadsWaitForTheOwningThread) {
  static std::atomic<int> active{0};
  static std::atomic<int> max_active{0};
  // Captures nothing and reaches only the static counters; it records the largest number of bodies
  // that ran at the same time.
  auto body = [] {
    int now = ++active;
    int seen = max_active.load();
    // Raises max_active to now unless another thread already stored a value at least as large;
    // each failed exchange reloads seen.
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --active;
  };
  static OrvaneInitializer a("thread_type", "a", body);
  static OrvaneInitializer b("thread_type", "b", body);
  std::thread t1([] { RequireInitializer(a); });
  std::thread t2([] { RequireInitializer(b); });
  t1.join();
  t2.join();
  // A maximum of 1 means the two initializers, required from different threads, never ran at the
  // same time.
  EXPECT_EQ(max_active.load(), 1);
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
}

}  // namespace
