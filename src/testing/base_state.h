// A fixture for tests of the base library that change its process-wide
// state. When the test ends it puts back:
// - every registered flag, old-style ones included (the logging flags, v,
//   vmodule, symbolize_stacktrace...): value, modified and command-line marks
//   and validator, through absl::FlagSaver;
// - the exit-on-fatal switch;
// - the stack-dump hook.
// State that cannot be put back (a flag's default, recorded program
// arguments, the time zone of raw-log prefixes, the per-module verbose list,
// the claimed fatal slot, once-only initialization) is left to tests that run
// in a process of their own (testing/fresh_process.h).
#ifndef KOBAL_TESTING_BASE_STATE_H_
#define KOBAL_TESTING_BASE_STATE_H_

#include <gtest/gtest.h>

#include "absl/flags/reflection.h"
#include "base/examine_stack.h"
#include "base/logging.h"

namespace kobal::testing {

class BaseStateTest : public ::testing::Test {
 protected:
  ~BaseStateTest() override {
    base_logging::SetExitOnFatal(exit_on_fatal_);
    ::SetStackDumpHook(stack_dump_hook_);
  }

 private:
  absl::FlagSaver flags_;
  const bool exit_on_fatal_ = base_logging::ExitOnFatal();
  const base::StackDumpHook stack_dump_hook_ = ::GetStackDumpHook();
};

}  // namespace kobal::testing

#endif  // KOBAL_TESTING_BASE_STATE_H_
