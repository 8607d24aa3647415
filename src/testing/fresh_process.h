// Runs a test in a process of its own, for the tests whose process-wide state
// can be set only once (a once-only initialization, a call site's cached
// level) and so cannot be put back when they end.
//
//   TEST(InitTest, FirstCallRecordsArguments) {
//     if (!kobal::testing::InFreshProcess()) return;  // arguments are kept once
//     ...
//   }
#ifndef KOBAL_TESTING_FRESH_PROCESS_H_
#define KOBAL_TESTING_FRESH_PROCESS_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kobal::testing {

// Names the test that a child started by InFreshProcess() runs.
inline constexpr char kFreshProcessTestVariable[] = "KOBAL_FRESH_PROCESS_TEST";

// In the process that runs the whole binary: runs the current test again,
// alone, in a new process of this binary, reports that run's failure (with its
// output) as this test's, and returns false; the caller then returns without
// running the body. In that new process: returns true, and the body runs.
inline bool InFreshProcess() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const char* running = std::getenv(kFreshProcessTestVariable);
  if (running != nullptr && name == running) return true;

  // Test names are identifiers (plus '/' for parameterized ones): safe to quote.
  const std::string command = std::string(kFreshProcessTestVariable) + "='" + name + "' /proc/" +
                              std::to_string(getpid()) + "/exe '--gtest_filter=" + name + "' 2>&1";
  std::fflush(nullptr);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return false;
  }
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  const bool exited_zero = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (exited_zero && output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    [&output] { GTEST_SKIP() << "skipped in its own process:\n" << output; }();
    return false;
  }
  // A filter that matched nothing also exits with 0: look for the one pass.
  if (!exited_zero || output.find("[  PASSED  ] 1 test.") == std::string::npos) {
    ADD_FAILURE() << name << " failed in its own process (wait status " << status << "):\n"
                  << output;
  }
  return false;
}

}  // namespace kobal::testing

#endif  // KOBAL_TESTING_FRESH_PROCESS_H_
