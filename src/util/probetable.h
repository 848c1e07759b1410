// A table of small entries found by a 32-bit hash and a test the caller
// supplies: open addressing with linear probing over a power-of-two number of
// slots, at most three quarters full, doubled (from 1024 slots) when a new
// entry would pass that. Entries are never removed one by one. The table
// keeps no order a caller could see: it answers look-ups only.
//
// `Entry` is copyable, has a `uint32_t hash` member and `bool used() const`,
// and a value-initialised Entry is a free slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skarn {

template <typename Entry>
class ProbeTable {
 public:
  size_t size() const { return used_; }
  void clear() {
    slots_.clear();
    used_ = 0;
  }

  // The used entry of `hash` that `match(entry)` accepts, or null.
  template <typename Match>
  const Entry* find(uint32_t hash, Match match) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i].used(); i = (i + 1) & mask)
      if (slots_[i].hash == hash && match(slots_[i])) return &slots_[i];
    return nullptr;
  }

  // Enters `entry` unless the table holds an entry of its hash that
  // `match(entry)` accepts; false then. One probe does both.
  template <typename Match>
  bool insert_new(const Entry& entry, Match match) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = entry.hash & mask;
    for (; slots_[i].used(); i = (i + 1) & mask)
      if (slots_[i].hash == entry.hash && match(slots_[i])) return false;
    slots_[i] = entry;
    ++used_;
    return true;
  }

  // Enters `entry`, which the caller knows is not in the table: its place is
  // the first free slot of the probe, found without a single comparison.
  void insert(const Entry& entry) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    slots_[free_slot(entry.hash)] = entry;
    ++used_;
  }

 private:
  size_t free_slot(uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].used()) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Entry> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Entry{});
    for (const Entry& e : old)
      if (e.used()) slots_[free_slot(e.hash)] = e;
  }

  std::vector<Entry> slots_;
  size_t used_ = 0;
};

}  // namespace skarn
