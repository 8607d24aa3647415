// Copyright 2026 The Kobal Authors.
//
// LockFreeHashTable is an insert-only concurrent map from pointer keys to
// pointer values. Lookups take no lock and allocate nothing; inserts are
// serialized by a mutex. It serves tables that are filled at registration and
// then read very often, such as a message factory's map from a type's
// descriptor to its default instance.
//
// Three decisions keep lock-free readers safe:
//  1. A bucket array is never freed while the table lives. Growing allocates
//     a twice larger array and retires the old one, so a reader still walking
//     the old array stays valid.
//  2. A node's `next` link never changes once the node is reachable. When an
//     entry must also sit in the new array with a different successor, a
//     small alias node standing for it is linked there instead.
//  3. Nodes count the links (bucket slots, `next` links, alias targets) that
//     reach them, so the destructor frees each node exactly once.

#ifndef UTIL_GTL_LOCKFREE_HASHTABLE_INTERNAL_H_
#define UTIL_GTL_LOCKFREE_HASHTABLE_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/hash/hash.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace gtl {

// The table of `Key` to `Value`, both pointer types. Thread-safe: any number
// of Find() calls may run concurrently with each other and with Insert().
// Destruction must not overlap any other call.
template <typename Key, typename Value>
class LockFreeHashTable {
  static_assert(std::is_pointer<Key>::value, "keys are pointers");
  static_assert(std::is_pointer<Value>::value, "values are pointers");

 public:
  // A chain node: an entry, or an alias standing for an entry in a later
  // bucket array.
  struct Node {
    Node* next;        // written once, before the node becomes reachable
    uint8_t is_entry;  // 1 for EntryNode, 0 for AliasNode
    int32_t refcount;  // links reaching this node
  };
  struct EntryNode : Node {
    Key key;
    Value value;
  };
  struct AliasNode : Node {
    EntryNode* target;
  };

  // One heap block: this header followed by `capacity` bucket heads.
  struct BucketArray {
    uint64_t capacity;  // a power of two, at least 1
    uint64_t mask;      // capacity - 1

    std::atomic<Node*>* buckets() { return reinterpret_cast<std::atomic<Node*>*>(this + 1); }
    const std::atomic<Node*>* buckets() const {
      return reinterpret_cast<const std::atomic<Node*>*>(this + 1);
    }
  };

  // Where an entry sits: the bucket array it was found or inserted in, the
  // bucket index there and the entry itself.
  struct Position {
    const BucketArray* array;
    uint64_t bucket;
    const EntryNode* entry;

    Key key() const { return entry->key; }
    Value value() const { return entry->value; }
  };

  // Creates an empty table with 4 buckets.
  LockFreeHashTable() : current_(NewBucketArray(kInitialCapacity)) {}

  LockFreeHashTable(const LockFreeHashTable&) = delete;
  LockFreeHashTable& operator=(const LockFreeHashTable&) = delete;

  // Frees every node and bucket array. Values and keys are not owned.
  ~LockFreeHashTable() {
    BucketArray* current = current_.load(std::memory_order_relaxed);
    ReleaseChains(current);
    DeleteBucketArray(current);
    for (BucketArray* retired : retired_) {
      ReleaseChains(retired);
      DeleteBucketArray(retired);
    }
    for (Node* node : detached_) Release(node);
  }

  // Returns the value stored for `key`, or nullopt when `key` is absent.
  // Takes no lock and allocates nothing.
  std::optional<Value> Find(Key key) const {
    return FindInArray(current_.load(std::memory_order_acquire), key);
  }

  // Stores `value` for `key` unless `key` is present already. Returns the
  // entry's position and true when it was inserted, or the existing entry's
  // position and false (the stored value is left unchanged).
  std::pair<Position, bool> Insert(Key key, Value value) {
    Position found{};
    if (Lookup(current_.load(std::memory_order_acquire), key, &found)) return {found, false};

    absl::MutexLock lock(&mutex_);
    BucketArray* array = current_.load(std::memory_order_relaxed);
    if (Lookup(array, key, &found)) return {found, false};
    // The load limit is 0.7 in single precision, as the table has always
    // used: growth while inserting the 4th, 7th and 13th entries.
    if (static_cast<float>(size_.load(std::memory_order_relaxed)) >=
        kMaxLoadFactor * static_cast<float>(array->capacity)) {
      Grow();
      array = current_.load(std::memory_order_relaxed);
    }
    const uint64_t bucket = BucketOf(array, key);
    std::atomic<Node*>& slot = array->buckets()[bucket];
    EntryNode* entry = new EntryNode;
    entry->next = slot.load(std::memory_order_relaxed);
    entry->is_entry = 1;
    entry->refcount = 1;
    entry->key = key;
    entry->value = value;
    slot.store(entry, std::memory_order_release);  // publishes the filled node
    size_.fetch_add(1, std::memory_order_relaxed);
    return {Position{array, bucket, entry}, true};
  }

  // Returns the number of entries.
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }

  // Returns the number of buckets of the current array.
  uint64_t capacity() const { return current_.load(std::memory_order_acquire)->capacity; }

  // Returns the value for `key` in `array`, which may be a retired array of
  // a live table, or nullopt when `array` does not hold `key`.
  static std::optional<Value> FindInArray(const BucketArray* array, Key key) {
    Position found{};
    if (!Lookup(array, key, &found)) return std::nullopt;
    return found.value();
  }

  // Returns a new bucket array of `max_size` empty buckets. `max_size` must be
  // a power of two (1 included); anything else ends the process with a failed
  // check. Free it with DeleteBucketArray().
  static BucketArray* NewBucketArray(uint64_t max_size) {
    if (!(max_size >= 1u)) {
      CheckFailed(660, base_logging::MakeCheckOpString(max_size, uint64_t{1}, "max_size >= 1u"));
    }
    const uint64_t low_bits = (max_size - 1) & max_size;
    if (!(low_bits == 0u)) {
      CheckFailed(662, base_logging::MakeCheckOpString(low_bits, uint64_t{0},
                                                       "(max_size - 1) & max_size == 0u"));
    }
    // A size whose byte count overflows could never be allocated; refuse it
    // rather than allocate a short block.
    if (max_size > (std::numeric_limits<size_t>::max() - sizeof(BucketArray)) / sizeof(Node*)) {
      throw std::bad_alloc();
    }
    void* block = ::operator new(sizeof(BucketArray) + max_size * sizeof(Node*));
    BucketArray* array = new (block) BucketArray{max_size, max_size - 1};
    std::atomic<Node*>* buckets = array->buckets();
    for (uint64_t i = 0; i < max_size; ++i) new (&buckets[i]) std::atomic<Node*>(nullptr);
    return array;
  }

  // Frees a bucket array made by NewBucketArray(), but not its nodes.
  static void DeleteBucketArray(BucketArray* array) {
    // std::atomic<Node*> and BucketArray are trivially destructible.
    ::operator delete(static_cast<void*>(array));
  }

 private:
  static constexpr uint64_t kInitialCapacity = 4;
  static constexpr float kMaxLoadFactor = 0.7f;
  static constexpr char kSourceFile[] = "./util/gtl/lockfree_hashtable_internal.h";

  static_assert(sizeof(BucketArray) == 16, "bucket array header is two words");
  static_assert(sizeof(std::atomic<Node*>) == sizeof(Node*), "bucket slots are plain words");

  [[noreturn]] static void CheckFailed(int line, const std::string* failure_text) {
    base_logging::LogMessageFatal(kSourceFile, line, *failure_text);
    std::abort();  // not reached: the fatal message ends the process
  }

  static EntryNode* EntryOf(Node* node) {
    return node->is_entry ? static_cast<EntryNode*>(node) : static_cast<AliasNode*>(node)->target;
  }

  static uint64_t BucketOf(const BucketArray* array, Key key) {
    return static_cast<uint64_t>(absl::Hash<Key>{}(key)) & array->mask;
  }

  static bool Lookup(const BucketArray* array, Key key, Position* found) {
    const uint64_t bucket = BucketOf(array, key);
    for (Node* node = array->buckets()[bucket].load(std::memory_order_acquire); node != nullptr;
         node = node->next) {
      EntryNode* entry = EntryOf(node);
      if (entry->key == key) {
        *found = Position{array, bucket, entry};
        return true;
      }
    }
    return false;
  }

  // Moves every entry into a new array of twice the capacity and retires the
  // current one. No node reachable by readers is changed.
  void Grow() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    mutex_.AssertHeld();
    BucketArray* old_array = current_.load(std::memory_order_relaxed);
    BucketArray* new_array = NewBucketArray(old_array->capacity * 2);
    for (uint64_t i = 0; i < old_array->capacity; ++i) {
      Node* node = old_array->buckets()[i].load(std::memory_order_relaxed);
      while (node != nullptr) {
        Node* const next = node->next;  // read before `node` is linked anew
        EntryNode* entry = EntryOf(node);
        std::atomic<Node*>& slot = new_array->buckets()[BucketOf(new_array, entry->key)];
        Node* const head = slot.load(std::memory_order_relaxed);
        Node* link;
        if (entry->refcount == 0) {
          // Linked nowhere yet, so its next may still be set.
          entry->next = head;
          link = entry;
        } else if (head == nullptr && entry->next == nullptr) {
          // A null next is right in both arrays.
          link = entry;
        } else {
          AliasNode* alias = new AliasNode;
          alias->next = head;
          alias->is_entry = 0;
          alias->refcount = 0;
          alias->target = entry;
          ++entry->refcount;
          link = alias;
        }
        ++link->refcount;
        slot.store(link, std::memory_order_relaxed);  // published with new_array below
        node = next;
      }
    }
    retired_.push_back(old_array);
    current_.store(new_array, std::memory_order_release);
  }

  // Drops one link to `node`, freeing it (and a link to an alias's target)
  // when it was the last.
  static void Release(Node* node) {
    if (node->refcount >= 2) {
      --node->refcount;
      return;
    }
    if (node->is_entry) {
      delete static_cast<EntryNode*>(node);
    } else {
      AliasNode* alias = static_cast<AliasNode*>(node);
      Release(alias->target);
      delete alias;
    }
  }

  // Drops the links held by `array`: its bucket slots and its nodes' next
  // links.
  static void ReleaseChains(BucketArray* array) {
    for (uint64_t i = 0; i < array->capacity; ++i) {
      Node* node = array->buckets()[i].load(std::memory_order_relaxed);
      while (node != nullptr) {
        Node* const next = node->next;
        Release(node);
        node = next;
      }
    }
  }

  absl::Mutex mutex_;
  std::atomic<uint64_t> size_{0};
  std::atomic<BucketArray*> current_;
  std::vector<BucketArray*> retired_ ABSL_GUARDED_BY(mutex_);
  // Nodes unlinked from every array, freed with the table. Nothing adds to it
  // yet; it keeps their release with the table's.
  std::vector<Node*> detached_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace gtl

#endif  // UTIL_GTL_LOCKFREE_HASHTABLE_INTERNAL_H_
