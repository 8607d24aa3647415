// Copyright 2026 The Kobal Authors.

#include "util/malloc_extension.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fresh_process.h"

// Under AddressSanitizer an allocation that cannot be served ends the process
// unless the sanitizer is told to fail it as the plain allocator does; the
// allocation tests below need that failure. Variables set in ASAN_OPTIONS
// still win.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using heapora::MallocExtension;

class RecordingExtension : public MallocExtension {
 public:
  void ReleaseToSystem(size_t num_bytes) override { released.push_back(num_bytes); }
  std::vector<size_t> released;
};

TEST(MallocExtensionTest, NotesCreateTheDefaultInstanceOnceAcrossThreads) {
  if (!::kobal::testing::InFreshProcess()) return;  // the default is created once per process
  std::vector<std::thread> threads;
  std::vector<MallocExtension*> seen(8, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      if (i % 2 == 0) {
        MallocExtension::NoteThreadIdle();
      } else {
        MallocExtension::NoteThreadBusy();
      }
      seen[i] = MallocExtension::instance();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (MallocExtension* instance : seen) EXPECT_EQ(instance, seen[0]);
  EXPECT_EQ(MallocExtension::default_instance(), seen[0]);
}

// Puts back the current instance and the Valgrind marker that the tests of
// InstallInstance() change.
class MallocExtensionInstallTest : public ::testing::Test {
 protected:
  ~MallocExtensionInstallTest() override {
    unsetenv("RUNNING_ON_VALGRIND");
    MallocExtension::InstallInstance(current_);
    if (had_marker_) setenv("RUNNING_ON_VALGRIND", marker_.c_str(), 1);
  }

 private:
  MallocExtension* const current_ = MallocExtension::instance();
  const bool had_marker_ = std::getenv("RUNNING_ON_VALGRIND") != nullptr;
  const std::string marker_ = had_marker_ ? std::getenv("RUNNING_ON_VALGRIND") : "";
};

TEST_F(MallocExtensionInstallTest, InstallInstanceMakesItCurrentAndKeepsTheDefault) {
  unsetenv("RUNNING_ON_VALGRIND");
  static RecordingExtension* custom = new RecordingExtension;
  MallocExtension::InstallInstance(custom);
  EXPECT_EQ(MallocExtension::instance(), custom);
  EXPECT_NE(MallocExtension::default_instance(), custom);
  EXPECT_NE(MallocExtension::default_instance(), nullptr);
  MallocExtension::NoteThreadIdle();  // does nothing with the custom instance
  EXPECT_TRUE(custom->released.empty());
}

TEST_F(MallocExtensionInstallTest, UnderValgrindTheDefaultStaysCurrent) {
  static RecordingExtension* custom = new RecordingExtension;
  for (const char* value : {"1", "yes"}) {
    setenv("RUNNING_ON_VALGRIND", value, 1);
    MallocExtension* before = MallocExtension::instance();
    MallocExtension::InstallInstance(custom);
    EXPECT_EQ(MallocExtension::instance(), before) << value;
  }
  // "0" means not under Valgrind.
  setenv("RUNNING_ON_VALGRIND", "0", 1);
  MallocExtension::InstallInstance(custom);
  EXPECT_EQ(MallocExtension::instance(), custom);
  unsetenv("RUNNING_ON_VALGRIND");
}

TEST(MallocExtensionTest, ReleaseFreeMemoryReleasesEverything) {
  RecordingExtension extension;
  extension.ReleaseFreeMemory();
  ASSERT_EQ(extension.released.size(), 1u);
  EXPECT_EQ(extension.released[0], static_cast<size_t>(0xFFFFFFFFFFFFFFFFull));
  MallocExtension plain;
  plain.ReleaseToSystem(100);  // a no-op by default
  plain.ReleaseFreeMemory();
}

TEST(AllocateAtLeastTest, ReturnsAUsableBlockOfTheRequestedSize) {
  heapora::SizedPtr block = heapora::AllocateAtLeast(24);
  ASSERT_NE(block.p, nullptr);
  EXPECT_EQ(block.n, 24u);
  std::memset(block.p, 0xAB, block.n);
  ::operator delete(block.p);

  block = heapora::AllocateAtLeastNoThrow(24);
  ASSERT_NE(block.p, nullptr);
  EXPECT_EQ(block.n, 24u);
  std::memset(block.p, 0xCD, block.n);
  ::operator delete(block.p);

  EXPECT_EQ(heapora::EstimatedAllocationSize(1000), 1000u);
  EXPECT_EQ(heapora::EstimatedAllocationSize(0), 0u);
}

TEST(AllocateAtLeastTest, NoThrowReportsAFailedAllocationAsEmpty) {
  heapora::SizedPtr block = heapora::AllocateAtLeastNoThrow(SIZE_MAX / 2);
  EXPECT_EQ(block.p, nullptr);
  EXPECT_EQ(block.n, 0u);
}

TEST(AllocateAtLeastTest, ThrowingFormThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's throwing operator new cannot throw, whatever its options:
  // it ends the process. What matters holds all the same: a failed allocation
  // never comes back as a block.
  EXPECT_DEATH(heapora::AllocateAtLeast(SIZE_MAX / 2), "out of memory|exceeds maximum");
#else
  EXPECT_THROW(heapora::AllocateAtLeast(SIZE_MAX / 2), std::bad_alloc);
#endif
}

}  // namespace
