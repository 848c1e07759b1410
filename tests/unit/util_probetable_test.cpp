// Probe table: look-ups through collisions and the wrap at the table's end,
// and every entry still found after the table has grown or been cleared.
#include <gtest/gtest.h>

#include <cstdint>

#include "util/probetable.h"

namespace skarn {
namespace {

struct Entry {
  uint32_t hash = 0;
  uint32_t key = 0;  // 0: a free slot
  bool used() const { return key != 0; }
};

const Entry* find(const ProbeTable<Entry>& t, uint32_t hash, uint32_t key) {
  return t.find(hash, [key](const Entry& e) { return e.key == key; });
}

TEST(ProbeTable, EmptyTableFindsNothing) {
  ProbeTable<Entry> t;
  EXPECT_EQ(find(t, 0, 1), nullptr);
  EXPECT_EQ(t.size(), 0u);
}

TEST(ProbeTable, CollidingHashesAreToldApartByTheTest) {
  ProbeTable<Entry> t;
  // The same hash for all, at the last slot of 1024, so the probe wraps.
  for (uint32_t k = 1; k <= 5; k++) t.insert({1023, k});
  for (uint32_t k = 1; k <= 5; k++) {
    const Entry* e = find(t, 1023, k);
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->key, k);
  }
  EXPECT_EQ(find(t, 1023, 6), nullptr);
  EXPECT_EQ(find(t, 1022, 1), nullptr);  // the test alone does not match
}

TEST(ProbeTable, GrowingAndClearing) {
  ProbeTable<Entry> t;
  constexpr uint32_t kCount = 5000;  // past three quarters of 1024, 2048, 4096
  for (uint32_t k = 1; k <= kCount; k++) t.insert({k * 2654435761u, k});
  EXPECT_EQ(t.size(), kCount);
  for (uint32_t k = 1; k <= kCount; k++) ASSERT_NE(find(t, k * 2654435761u, k), nullptr) << k;
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(find(t, 2654435761u, 1), nullptr);
  t.insert({7, 7});
  EXPECT_NE(find(t, 7, 7), nullptr);
}

TEST(ProbeTable, InsertNewEntersOnlyWhatTheTestFindsNowhere) {
  ProbeTable<Entry> t;
  // Two keys per hash, through three doublings: the second insertion of
  // either is refused, and a key of another hash is still entered.
  constexpr uint32_t kCount = 3000;
  for (uint32_t k = 1; k <= kCount; k++) {
    const auto same = [k](const Entry& e) { return e.key == k; };
    ASSERT_TRUE(t.insert_new({k / 2 * 2654435761u, k}, same)) << k;
    ASSERT_FALSE(t.insert_new({k / 2 * 2654435761u, k}, same)) << k;
  }
  EXPECT_EQ(t.size(), kCount);
  for (uint32_t k = 1; k <= kCount; k++) ASSERT_NE(find(t, k / 2 * 2654435761u, k), nullptr) << k;
}

}  // namespace
}  // namespace skarn
