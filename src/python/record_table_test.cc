#include "python/record_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kobal {
namespace python {
namespace {

// Only addresses are compared; no record is ever read.
struct Record {};

const Record* At(uintptr_t address) { return reinterpret_cast<const Record*>(address); }

// Addresses 1 KiB apart inside one 8 KiB block share the first slot of a
// 64-slot table: the first probe of each lands on `slot`.
std::vector<const Record*> Colliding(uintptr_t slot, int count) {
  std::vector<const Record*> records;
  for (int k = 0; k < count; ++k) records.push_back(At(0x100000 + slot * 16 + k * 1024));
  return records;
}

// Consecutive records, on consecutive slots: one run the probes walk.
std::vector<const Record*> Consecutive(uintptr_t first, int count) {
  std::vector<const Record*> records;
  for (int k = 0; k < count; ++k) records.push_back(At(first + k * 16));
  return records;
}

struct LookupCase {
  const char* name;
  std::vector<const Record*> added;
  // Records never added, some of which collide with the added ones: each
  // lookup ends at an empty slot, which answers it as absent.
  std::vector<const Record*> absent;
};

TEST(RecordTableTest, FindsWhatWasAddedAndStopsAtAnEmptySlotForTheRest) {
  const std::vector<const Record*> chain = Colliding(5, 8);
  const std::vector<const Record*> wrapping = Colliding(63, 8);
  const std::vector<const Record*> many = Consecutive(0x200000, 300);
  const LookupCase cases[] = {
      {"an empty table", {}, {At(0x100000), At(0x1000)}},
      {"a chain of records on one slot, and one more that lands there",
       {chain.begin(), chain.end() - 1},
       {chain.back(), At(0x100000 + 6 * 16)}},
      {"a chain that wraps past the last slot",
       {wrapping.begin(), wrapping.end() - 1},
       {wrapping.back(), At(0x100000)}},
      {"a table at its fullest before it grows (half its slots)", Consecutive(0x300000, 32),
       Colliding(0, 8)},
      {"a table grown twice", {many.begin(), many.begin() + 200}, {many.begin() + 200, many.end()}},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordTable<Record, int> table;
    std::vector<int> values(c.added.size());
    for (size_t i = 0; i < c.added.size(); ++i) {
      values[i] = static_cast<int>(i);
      table.Add(c.added[i], &values[i]);
    }
    EXPECT_EQ(table.size(), c.added.size());
    const int none = -1;
    std::vector<const Record*> answered;
    auto absent = [&](const Record* record) -> const int& {
      answered.push_back(record);
      return none;
    };
    for (size_t i = 0; i < c.added.size(); ++i) {
      EXPECT_EQ(&table.Find(c.added[i], absent), &values[i]) << "added record " << i;
    }
    EXPECT_TRUE(answered.empty());
    for (size_t i = 0; i < c.absent.size(); ++i) {
      EXPECT_EQ(&table.Find(c.absent[i], absent), &none) << "absent record " << i;
    }
    EXPECT_EQ(answered, c.absent);
  }
}

}  // namespace
}  // namespace python
}  // namespace kobal
