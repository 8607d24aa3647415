/*
 * Tests the clock readings, the stopwatches and the status_util helpers. Steady readings must
 * agree across units, and system time must match std::chrono and std::time within a tolerance. The
 * stopwatch tests expect a testing::FakeClock to drive SteadyTimeNs, so elapsed times are exact.
 * Status tests check both errno tables and LocalTime's accepted range.
 */
#include "client/base/clock.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "client/base/status_util.h"
#include "gtest/gtest.h"
#include "testing/fake_clock.h"

namespace kobal {
namespace {

using vessa::ds::Status;

// Each unit is read between two nanosecond readings, so dividing both bounds by that unit's
// divisor must bracket it.
TEST(ClockTest, ReadingsAgreeInEveryUnit) {
  const int64_t ns_before = SteadyTimeNs();
  const int64_t us = SteadyTimeUs();
  const int64_t ms = SteadyTimeMs();
  const int64_t sec = SteadyTimeSec();
  const int64_t ns_after = SteadyTimeNs();
  EXPECT_LE(ns_before / 1000, us);
  EXPECT_LE(us, ns_after / 1000);
  EXPECT_LE(ns_before / 1000000, ms);
  EXPECT_LE(ms, ns_after / 1000000);
  EXPECT_LE(ns_before / 1000000000, sec);
  EXPECT_LE(sec, ns_after / 1000000000);
}

TEST(ClockTest, SystemTimeCountsFromTheUnixEpoch) {
  const int64_t expected_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  EXPECT_NEAR(static_cast<double>(SystemTimeMs()), static_cast<double>(expected_ms), 1000.0);
  EXPECT_NEAR(static_cast<double>(SystemTimeSec()), static_cast<double>(std::time(nullptr)), 2.0);
  const int64_t us = SystemTimeUs();
  // Microseconds divided by 1000 must land within a second of the millisecond reading taken just
  // after.
  EXPECT_NEAR(static_cast<double>(us / 1000), static_cast<double>(SystemTimeMs()), 1000.0);
}

TEST(StopwatchTest, MeasuresFromConstructionAndRestart) {
  testing::FakeClock clock;
  Stopwatch stopwatch;
  EXPECT_EQ(stopwatch.ElapsedUs(), 0);
  EXPECT_EQ(stopwatch.StartTimeUs(), clock.now_ns() / 1000);

  // 1,500,999 ns truncates to 1500 us and to 1 ms; nothing is rounded up.
  clock.AdvanceNs(1500999);
  EXPECT_EQ(stopwatch.ElapsedUs(), 1500);
  EXPECT_EQ(stopwatch.ElapsedMs(), 1);

  stopwatch.Restart();
  EXPECT_EQ(stopwatch.ElapsedUs(), 0);
  clock.AdvanceMs(2);
  EXPECT_EQ(stopwatch.ElapsedMs(), 2);
}

// Runs on the real clock, so only a range is checked: non-negative and under one second.
TEST(StopwatchTest, MeasuresTheKernelsMonotonicClock) {
  Stopwatch stopwatch;
  const int64_t elapsed = stopwatch.ElapsedUs();
  EXPECT_GE(elapsed, 0);
  EXPECT_LT(elapsed, 1000000);
  EXPECT_LE(stopwatch.StartTimeUs(), SteadyTimeUs());
}

TEST(StopwatchTest, StartTimesOfStopwatchesStartedApartDiffer) {
  testing::FakeClock clock;
  Stopwatch first;
  clock.AdvanceMs(1);
  Stopwatch second;
  EXPECT_EQ(second.StartTimeUs() - first.StartTimeUs(), 1000);
  EXPECT_EQ(second.StartTimeUs(), SteadyTimeUs());
  clock.AdvanceMs(1);
  // Copying duplicates start_ns_, so restarting the copy leaves first unchanged; 2 ms have passed
  // since first started, giving 2000 us.
  Stopwatch copy = first;
  copy.Restart();
  EXPECT_EQ(copy.StartTimeUs() - first.StartTimeUs(), 2000) << "copies are independent";
}

// CpuTimeUs is the constant 0, so start and elapsed stay 0 however the clock moves.
TEST(CpuStopwatchTest, AlwaysReadsZero) {
  testing::FakeClock clock;
  CpuStopwatch stopwatch;
  EXPECT_EQ(stopwatch.StartTimeUs(), 0);
  clock.AdvanceMs(1);
  EXPECT_EQ(stopwatch.ElapsedUs(), 0);
  stopwatch.Restart();
  EXPECT_EQ(stopwatch.ElapsedUs(), 0);
}

// Values missing from the mapping, such as EBUSY, -1 and 100000, all fall back to GENERIC_ERROR.
TEST(StatusUtilTest, ErrnoToStatusTable) {
  const struct {
    int error;
    Status status;
  } cases[] = {
      {0, vessa::ds::SUCCESS},
      {EPERM, vessa::ds::PERMISSION_DENIED},
      {ENOENT, vessa::ds::UNAVAILABLE_RESOURCE},
      {EIO, vessa::ds::FILE_IO_ERROR},
      {EACCES, vessa::ds::AUTH_ERROR},
      {EEXIST, vessa::ds::FILE_EXISTS},
      {ENOTDIR, vessa::ds::FILE_IS_NOT_A_DIRECTORY},
      {EINVAL, vessa::ds::INVALID_ARGUMENT},
      {EMFILE, vessa::ds::TOO_MANY_OPEN_FILES},
      {ENOSPC, vessa::ds::DISK_FULL},
      {EROFS, vessa::ds::CANT_WRITE_ON_READ_ONLY_MODE},
      {ECANCELED, vessa::ds::CANCELLED},
      {ENODATA, vessa::ds::MISSING_ATTRIBUTE},
      {ENOTSUP, vessa::ds::UNSUPPORTED},
      {EBUSY, vessa::ds::GENERIC_ERROR},
      {-1, vessa::ds::GENERIC_ERROR},
      {100000, vessa::ds::GENERIC_ERROR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoToStatus(c.error), c.status) << "errno " << c.error;
  }
}

// Several statuses share one errno, and round trips can change the code: EEXIST maps to
// FILE_EXISTS, which maps back to EIO.
TEST(StatusUtilTest, StatusToErrnoTable) {
  const struct {
    Status status;
    int error;
  } cases[] = {
      {vessa::ds::SUCCESS, 0},
      {vessa::ds::AUTH_ERROR, EACCES},
      {vessa::ds::UNSUPPORTED, ENOTSUP},
      {vessa::ds::UNSUPPORTED_FOR_SPOTLIGHT, ENOTSUP},
      {vessa::ds::CANCELLED, ECANCELED},
      {vessa::ds::UNAVAILABLE_RESOURCE, ENOENT},
      {vessa::ds::DELETED_RESOURCE, ENOENT},
      {vessa::ds::INVALID_ARGUMENT, EINVAL},
      {vessa::ds::INVALID_LOCAL_TITLE, EINVAL},
      {vessa::ds::TOO_MANY_OPEN_FILES, EMFILE},
      {vessa::ds::PERMISSION_DENIED, EPERM},
      {vessa::ds::MISSING_ATTRIBUTE, ENODATA},
      {vessa::ds::DISK_FULL, ENOSPC},
      {vessa::ds::DISK_FREE_SPACE_TOO_LOW, ENOSPC},
      {vessa::ds::NO_PERMISSION_TO_CREATE_FILE, EROFS},
      {vessa::ds::FILE_IS_NOT_A_DIRECTORY, ENOTDIR},
      // Not inverses of the other table:
      {vessa::ds::FILE_EXISTS, EIO},
      {vessa::ds::FILE_IO_ERROR, EIO},
      {vessa::ds::CANT_WRITE_ON_READ_ONLY_MODE, EIO},
      {vessa::ds::GENERIC_ERROR, EIO},
      {vessa::ds::TIMEOUT_EXCEEDED, EIO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusToErrno(c.status), c.error) << vessa::ds::Status_Name(c.status);
  }
}

TEST(StatusUtilTest, LocalTimeReportsThroughTheErrnoTable) {
  // TZ is set to UTC so local time equals UTC and the expected calendar fields are fixed; tm_year
  // counts from 1900, so 70 is 1970.
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm tm{};
  EXPECT_EQ(LocalTime(0, &tm), vessa::ds::SUCCESS);
  EXPECT_EQ(tm.tm_year, 70);
  EXPECT_EQ(tm.tm_mday, 1);
  // The test accepts 32535215999, which LocalTime must turn into 31 December of tm_year 1100, the
  // year 3000; one second later is rejected.
  EXPECT_EQ(LocalTime(32535215999, &tm), vessa::ds::SUCCESS);
  EXPECT_EQ(tm.tm_year, 1100);
  EXPECT_EQ(tm.tm_mon, 11);
  EXPECT_EQ(tm.tm_mday, 31);
  // On rejection the test expects the checked fields set to -1 rather than left at their zero
  // initialisation.
  for (int64_t seconds : {int64_t{-1}, int64_t{32535216000}, INT64_MIN, INT64_MAX}) {
    std::tm rejected{};
    EXPECT_EQ(LocalTime(seconds, &rejected), vessa::ds::INVALID_ARGUMENT) << seconds;
    EXPECT_EQ(rejected.tm_year, -1);
    EXPECT_EQ(rejected.tm_mday, -1);
    EXPECT_EQ(rejected.tm_sec, -1);
  }
}

}  // namespace
}  // namespace kobal
