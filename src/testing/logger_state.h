// Puts the push client's process-wide logger back as a process starts with
// it: present, at the default level INFO, without file patterns and without a
// sink (lines go to standard error).
//
// What cannot be put back is the level each call site fixed on its first run.
// A test that needs a site's first run to happen under its own level (a
// filtered line, FINE lines of a site that other tests also run) runs in a
// process of its own (testing/fresh_process.h).
#ifndef KOBAL_TESTING_LOGGER_STATE_H_
#define KOBAL_TESTING_LOGGER_STATE_H_

#include <gtest/gtest.h>

#include <memory>

#include "client/base/instrumentation.h"
#include "client/base/logging.h"

namespace kobal::testing {

// Replaces the logger (also a cleaned-up one) by a new one in its first-use
// state.
inline void RestoreDefaultLogger() {
  internal::DestroyLogger();
  internal::InitializeLogger(std::weak_ptr<InstrumentationProvider>());
}

// A fixture for tests that set the logger's sink, default level or file
// patterns, or clean it up: the logger is put back when the test ends.
class LoggerStateTest : public ::testing::Test {
 protected:
  ~LoggerStateTest() override { RestoreDefaultLogger(); }
};

}  // namespace kobal::testing

#endif  // KOBAL_TESTING_LOGGER_STATE_H_
