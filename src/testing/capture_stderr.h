// Captures what a piece of code writes to standard error, for tests of
// logging that goes there directly.
#ifndef KOBAL_TESTING_CAPTURE_STDERR_H_
#define KOBAL_TESTING_CAPTURE_STDERR_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace kobal::testing {

// Runs `body` and returns everything it wrote to standard error. Flushes on
// both sides so that buffered text lands on the right side of the capture.
inline std::string CaptureStderrOf(const std::function<void()>& body) {
  fflush(stderr);
  ::testing::internal::CaptureStderr();
  body();
  fflush(stderr);
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace kobal::testing

#endif  // KOBAL_TESTING_CAPTURE_STDERR_H_
