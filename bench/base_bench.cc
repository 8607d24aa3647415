// The base library's hot paths, each beside a peer: the seeded string hash
// against absl::Hash and std::hash, and the lock-free table's lookups and
// inserts against an absl::flat_hash_map behind an absl::Mutex (reader lock
// for lookups), on one thread and on several.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/synchronization/mutex.h"
#include "util/gtl/lockfree_hashtable_internal.h"
#include "util/hash/hasher.h"

namespace {

// Builds n lowercase letters where character i is 'a' plus (i * 7) % 26, so the text starts
// "ahovc...": at i = 4, 28 % 26 gives 2, which is 'c'. Every hash benchmark below hashes this same
// text.
std::string Text(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

void BM_Hash32StringWithSeed(benchmark::State& state) {
  const std::string s = Text(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Hash32StringWithSeed(s.data(), s.size(), 314159265));
  }
  // Reports throughput as bytes hashed, so results at the 8-, 64- and 1024-byte lengths can be
  // compared per byte.
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_Hash32StringWithSeed)->Arg(8)->Arg(64)->Arg(1024);

void BM_Hash64String(benchmark::State& state) {
  const std::string s = Text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Hash64String(s.data(), s.size()));
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_Hash64String)->Arg(8)->Arg(64)->Arg(1024);

void BM_HasherInPieces(benchmark::State& state) {
  const std::string s = Text(state.range(0));
  for (auto _ : state) {
    // The hasher is built inside the loop, so each round's time includes its construction; it uses
    // the same seed as the one-shot benchmark.
    Hasher hasher(314159265);
    for (size_t i = 0; i < s.size(); i += 100) {
      // Feeds pieces of at most 100 bytes: for 1024 bytes that is ten full pieces and a last one
      // of 1024 - 1000 = 24 bytes.
      hasher.AddString(s.data() + i, static_cast<uint32_t>(std::min<size_t>(100, s.size() - i)));
    }
    benchmark::DoNotOptimize(hasher.Result());
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_HasherInPieces)->Arg(1024);

void BM_Peer_AbslHash(benchmark::State& state) {
  const std::string s = Text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(absl::Hash<std::string_view>{}(s));
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_Peer_AbslHash)->Arg(8)->Arg(64)->Arg(1024);

void BM_Peer_StdHash(benchmark::State& state) {
  const std::string s = Text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string_view>{}(s));
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_Peer_StdHash)->Arg(8)->Arg(64)->Arg(1024);

// Keys are addresses in a fixed array, as descriptor pointers would be.
constexpr int kEntries = 1000;
// Only the addresses of these elements are used; their values are never read.
int keys[kEntries];

using Table = gtl::LockFreeHashTable<const int*, const int*>;

Table& SharedTable() {
  // Built on first use and never deleted, so every benchmark and thread shares one filled table;
  // function-local static initialisation runs once even when threads race.
  static Table* table = [] {
    Table* t = new Table;
    // Each key maps to itself, so a successful Find returns its own argument.
    for (int i = 0; i < kEntries; ++i) t->Insert(&keys[i], &keys[i]);
    return t;
  }();
  return *table;
}

class LockedMap {
 public:
  void Insert(const int* key, const int* value) {
    absl::MutexLock lock(&mutex_);
    // emplace leaves an existing entry unchanged if the key is already present.
    map_.emplace(key, value);
  }
  const int* Find(const int* key) const {
    absl::ReaderMutexLock lock(&mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  // Mutable so that the const Find can still take the reader lock.
  mutable absl::Mutex mutex_;
  absl::flat_hash_map<const int*, const int*> map_ ABSL_GUARDED_BY(mutex_);
};

LockedMap& SharedMap() {
  static LockedMap* map = [] {
    LockedMap* m = new LockedMap;
    for (int i = 0; i < kEntries; ++i) m->Insert(&keys[i], &keys[i]);
    return m;
  }();
  return *map;
}

void BM_LockFreeFind(benchmark::State& state) {
  const Table& table = SharedTable();
  // Each thread starts 97 keys further along, so with four threads the starting indexes are 0, 97,
  // 194 and 291.
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Find(&keys[i]));
    // Cycles through all 1000 keys, so every lookup hits.
    if (++i == kEntries) i = 0;
  }
}
BENCHMARK(BM_LockFreeFind)->Threads(1)->Threads(4);

void BM_Peer_FlatHashMapFindUnderMutex(benchmark::State& state) {
  const LockedMap& map = SharedMap();
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.Find(&keys[i]));
    if (++i == kEntries) i = 0;
  }
}
BENCHMARK(BM_Peer_FlatHashMapFindUnderMutex)->Threads(1)->Threads(4);

void BM_LockFreeInsert1000(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh table each round, so the time includes building and destroying it.
    Table table;
    for (int i = 0; i < kEntries; ++i) table.Insert(&keys[i], &keys[i]);
    benchmark::DoNotOptimize(table.size());
  }
  // Counts each insert as one item.
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_LockFreeInsert1000);

void BM_Peer_FlatHashMapInsert1000UnderMutex(benchmark::State& state) {
  for (auto _ : state) {
    LockedMap map;
    for (int i = 0; i < kEntries; ++i) map.Insert(&keys[i], &keys[i]);
    // LockedMap has no size method, so a lookup of the first key keeps the inserts observable
    // instead.
    benchmark::DoNotOptimize(map.Find(&keys[0]));
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Peer_FlatHashMapInsert1000UnderMutex);

}  // namespace
