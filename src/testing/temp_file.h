// Paths for the files a test writes in the temporary folder. That folder is
// shared: the same binary runs whole and case by case at once, the plain and
// sanitized builds run together, and two checkouts share one machine. A fixed
// name there lets one run read what another wrote.
#ifndef KOBAL_TESTING_TEMP_FILE_H_
#define KOBAL_TESTING_TEMP_FILE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace kobal::testing {

// `name` in the temporary folder, made this process's own by its id.
inline std::string ProcessTempPath(const std::string& name) {
  return ::testing::TempDir() + name + "." + std::to_string(getpid());
}

}  // namespace kobal::testing

#endif  // KOBAL_TESTING_TEMP_FILE_H_
