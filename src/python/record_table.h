// A table from a bound function's record to what the front door keeps for
// it (front_door.cc), found on every bound call: open addressing keyed by
// the record's address, since a node-based map's lookup cost a bound call
// some 30 instructions more.
//
// The table is at most half full, so every probe sequence reaches an empty
// slot: a record the table does not hold is found absent there, however the
// addresses collide.
#ifndef KOBAL_PYTHON_RECORD_TABLE_H_
#define KOBAL_PYTHON_RECORD_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kobal {
namespace python {

template <typename Record, typename Value>
class RecordTable {
 public:
  RecordTable() : slots_(kMinSlots) {}

  // The value kept for `record`. A record the table does not hold is
  // answered by `absent(record)`, which returns a value or throws, at the
  // empty slot its probe reaches: a hit costs no more test than the probe.
  template <typename Absent>
  const Value& Find(const Record* record, Absent&& absent) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(record) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.record == record) return *slot.value;
      if (slot.record == nullptr) return absent(record);
    }
  }

  // Keeps `value` (not owned; it must outlive the table's use) for
  // `record`, which the table does not hold yet.
  void Add(const Record* record, const Value* value) {
    if (2 * (size_ + 1) > slots_.size()) Grow();
    Place(record, value);
    ++size_;
  }

  size_t size() const { return size_; }

 private:
  static constexpr size_t kMinSlots = 64;

  struct Slot {
    const Record* record = nullptr;
    const Value* value = nullptr;
  };

  static size_t Hash(const Record* record) {
    const auto address = reinterpret_cast<uintptr_t>(record);
    return (address >> 4) ^ (address >> 13);
  }

  void Place(const Record* record, const Value* value) {
    const size_t mask = slots_.size() - 1;
    size_t i = Hash(record) & mask;
    while (slots_[i].record != nullptr) i = (i + 1) & mask;
    slots_[i] = Slot{record, value};
  }

  void Grow() {
    std::vector<Slot> old(std::max(kMinSlots, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.record != nullptr) Place(slot.record, slot.value);
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half full
  size_t size_ = 0;
};

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_RECORD_TABLE_H_
