// Copyright 2026 The Kobal Authors.

#include "util/gtl/lockfree_hashtable_internal.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

// Counts live heap blocks so that tests can see the table free everything it
// allocated. The counting replaces the global allocation functions of this
// test binary only.
namespace {
// The net count of blocks from the replaced operator new, less those freed. It is atomic because
// the threaded tests allocate from several threads.
std::atomic<int64_t> live_blocks{0};
}  // namespace

// These are the replacements themselves, so malloc and free are the match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // A zero-size request still gets a distinct non-null block.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  live_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  // Deleting null is a no-op and must not lower the count.
  if (p == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
// The sized form forwards so that both delete forms keep the count balanced.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using Table = gtl::LockFreeHashTable<const int*, const int*>;

// Distinct keys and values that are never dereferenced.
class LockFreeHashTableTest : public ::testing::Test {
 protected:
  static constexpr int kCount = 5000;
  LockFreeHashTableTest() : keys_(kCount), values_(kCount) {}
  // Keys and values are addresses of distinct vector elements. Only the addresses are hashed and
  // compared, never what they point to.
  const int* key(int i) const { return &keys_[i]; }
  const int* value(int i) const { return &values_[i]; }

  std::vector<int> keys_;
  std::vector<int> values_;
};

TEST_F(LockFreeHashTableTest, GrowsAtSevenTenthsLoad) {
  Table table;
  EXPECT_EQ(table.capacity(), 4u);
  EXPECT_EQ(table.size(), 0u);
  // Capacity after the n-th insertion.
  const uint64_t expected[] = {4, 4, 4, 8, 8, 8, 16, 16, 16, 16, 16, 16, 32, 32};
  for (int i = 0; i < 14; ++i) {
    auto [position, inserted] = table.Insert(key(i), value(i));
    EXPECT_TRUE(inserted);
    // The returned position names the array that took the entry, which after a growth is the new
    // current array.
    EXPECT_EQ(position.array->capacity, table.capacity());
    EXPECT_EQ(table.capacity(), expected[i]) << "after insertion " << i + 1;
    EXPECT_EQ(table.size(), static_cast<uint64_t>(i + 1));
  }
}

TEST_F(LockFreeHashTableTest, InsertOfAnExistingKeyKeepsTheFirstValue) {
  Table table;
  auto first = table.Insert(key(0), value(0));
  ASSERT_TRUE(first.second);
  EXPECT_EQ(first.first.key(), key(0));
  EXPECT_EQ(first.first.value(), value(0));

  // A second insert of the same key returns the existing entry and false, and leaves value(0) in
  // place.
  auto again = table.Insert(key(0), value(1));
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first.entry, first.first.entry);
  EXPECT_EQ(again.first.bucket, first.first.bucket);
  EXPECT_EQ(again.first.value(), value(0));
  EXPECT_EQ(table.Find(key(0)), value(0));
  EXPECT_EQ(table.size(), 1u);

  // Still reported after the entry moved through several growths.
  for (int i = 1; i < 100; ++i) table.Insert(key(i), value(i));
  auto late = table.Insert(key(0), value(2));
  EXPECT_FALSE(late.second);
  // Lookup resolves an alias to its target, so the same EntryNode comes back even though it is
  // reached through the newest array.
  EXPECT_EQ(late.first.entry, first.first.entry);
  EXPECT_EQ(late.first.array->capacity, table.capacity());
  EXPECT_EQ(table.size(), 100u);
}

TEST_F(LockFreeHashTableTest, FindsEveryEntryAfterManyGrowths) {
  Table table;
  EXPECT_EQ(table.Find(key(0)), std::nullopt);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(table.Insert(key(i), value(i)).second);
    // Rechecking every earlier key at every 97th insertion catches an entry lost in any growth
    // without a full quadratic scan.
    if (i % 97 == 0) {
      for (int j = 0; j <= i; ++j) ASSERT_EQ(table.Find(key(j)), value(j)) << i << " " << j;
    }
  }
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(table.Find(key(i)), value(i));
  EXPECT_EQ(table.size(), static_cast<uint64_t>(kCount));
  // 0.7 * 4096 = 2867.2, so the table grows to 8192 while inserting the 2868th entry. 0.7 * 8192 =
  // 5734.4 is never reached by 5000 entries.
  EXPECT_EQ(table.capacity(), 8192u);
  int absent = 0;
  EXPECT_EQ(table.Find(&absent), std::nullopt);
}

TEST_F(LockFreeHashTableTest, NullValuesAreStoredAndFound) {
  Table table;
  table.Insert(key(0), nullptr);
  std::optional<const int*> found = table.Find(key(0));
  // A stored null value comes back as an engaged optional holding null, unlike an absent key,
  // which gives nullopt.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, nullptr);
}

TEST_F(LockFreeHashTableTest, RetiredArraysStillFindTheirEntries) {
  // A reader that loaded an array before a growth keeps walking that array.
  Table table;
  std::vector<std::pair<const Table::BucketArray*, int>> snapshots;  // array, entries in it
  const Table::BucketArray* last = nullptr;
  for (int i = 0; i < 200; ++i) {
    const Table::BucketArray* array = table.Insert(key(i), value(i)).first.array;
    if (array != last) {
      // Insert grows before linking, so entry `i` is the first one in the new array. The old array
      // holds exactly entries 0 to i-1.
      if (last != nullptr) snapshots.emplace_back(last, i);
      last = array;
    }
  }
  // 200 entries pass through capacities 4 to 256, which retires six arrays.
  ASSERT_GE(snapshots.size(), 5u);
  for (const auto& [array, entries] : snapshots) {
    for (int i = 0; i < entries; ++i) {
      EXPECT_EQ(Table::FindInArray(array, key(i)), value(i)) << array->capacity << " " << i;
    }
    // The first entry inserted after the retirement must be absent from the retired array.
    EXPECT_EQ(Table::FindInArray(array, key(entries)), std::nullopt);
  }
}

TEST_F(LockFreeHashTableTest, DestructionFreesEveryNodeAndArray) {
  // 3 and 4 sit on both sides of the first growth; 7 and 13 trigger the next two. Even n = 0
  // allocates the initial bucket array, so the count rises.
  for (int n : {0, 1, 3, 4, 7, 13, 100, kCount}) {
    const int64_t before = live_blocks.load();
    {
      Table table;
      for (int i = 0; i < n; ++i) table.Insert(key(i), value(i));
      for (int i = 0; i < n; i += 3) table.Insert(key(i), value(0));  // duplicates allocate nothing
      EXPECT_GT(live_blocks.load(), before);
    }
    // Back to the starting count only if every entry, alias and retired array was freed exactly
    // once.
    EXPECT_EQ(live_blocks.load(), before) << n << " entries";
  }
}

TEST_F(LockFreeHashTableTest, ReadersRunDuringInserts) {
  Table table;
  std::atomic<int> published{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int n;
      do {
        // Readers check only keys whose Insert has returned, published by the release store below.
        // Each of those keys must already be found, even in the middle of a growth.
        n = published.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
          if (table.Find(key(i)) != value(i)) failed = true;
        }
      } while (n < kCount && !failed);
    });
  }
  for (int i = 0; i < kCount; ++i) {
    table.Insert(key(i), value(i));
    published.store(i + 1, std::memory_order_release);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(failed);
}

TEST_F(LockFreeHashTableTest, ConcurrentWritersAgreeOnOneValuePerKey) {
  Table table;
  constexpr int kThreads = 4;
  std::vector<std::vector<const int*>> seen(kThreads, std::vector<const int*>(kCount));
  std::vector<int> inserted(kThreads, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Each thread offers its own value for every key, in its own order.
      for (int n = 0; n < kCount; ++n) {
        // Even threads go up and odd threads go down, so they collide on keys from both ends and
        // in the middle.
        const int i = (t % 2 == 0) ? n : kCount - 1 - n;
        auto result = table.Insert(key(i), &values_[(i + t) % kCount]);
        seen[t][i] = result.first.value();
        // Each thread writes only its own counter, which is read after the join.
        inserted[t] += result.second ? 1 : 0;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(table.size(), static_cast<uint64_t>(kCount));
  // Exactly one Insert per key may report true across all threads.
  EXPECT_EQ(inserted[0] + inserted[1] + inserted[2] + inserted[3], kCount);
  for (int i = 0; i < kCount; ++i) {
    const std::optional<const int*> stored = table.Find(key(i));
    ASSERT_TRUE(stored.has_value());
    // Every thread, winner or not, must have been handed the one stored value.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][i], *stored) << i;
  }
}

TEST(NewBucketArrayTest, MakesEmptyPowerOfTwoArrays) {
  // Capacity 1 is allowed. Its mask is 0, so every key falls in bucket 0.
  for (uint64_t capacity : {1, 2, 4, 1024}) {
    Table::BucketArray* array = Table::NewBucketArray(capacity);
    EXPECT_EQ(array->capacity, capacity);
    EXPECT_EQ(array->mask, capacity - 1);
    for (uint64_t i = 0; i < capacity; ++i) EXPECT_EQ(array->buckets()[i].load(), nullptr);
    Table::DeleteBucketArray(array);
  }
}

TEST(NewBucketArrayTest, RefusesASizeWhoseByteCountOverflows) {
  // 2^62 slots of pointer size need more bytes than size_t can hold, so the size is refused before
  // anything is allocated.
  EXPECT_THROW(Table::NewBucketArray(uint64_t{1} << 62), std::bad_alloc);
}

using NewBucketArrayDeathTest = ::testing::Test;

TEST_F(NewBucketArrayDeathTest, RejectsZeroAndNonPowersOfTwo) {
  EXPECT_DEATH(Table::NewBucketArray(0),
               "lockfree_hashtable_internal\\.h:660.*Check failed: max_size >= 1u \\(0 vs\\. 1\\)");
  // 6 passes the first check but 5 & 6 = 4, so the second check fails and reports "4 vs. 0".
  EXPECT_DEATH(Table::NewBucketArray(6),
               "lockfree_hashtable_internal\\.h:662.*Check failed: \\(max_size - 1\\) & max_size "
               "== 0u \\(4 vs\\. 0\\)");
}

}  // namespace
