// The radix sort: the order of std::stable_sort by the same key, over keys
// that share bytes (skipped passes) and keys that tie.
#include "util/radixsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace skarn {
namespace {

using Item = std::pair<uint32_t, int>;  // key, place before sorting

std::vector<Item> stable_sorted(std::vector<Item> v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Item& a, const Item& b) { return a.first < b.first; });
  return v;
}

TEST(RadixSort, OrdersAsAStableSortByTheKey) {
  std::mt19937 random(11);
  const std::vector<uint32_t> key_masks = {0xFFFFFFFFu, 0x0000FF00u, 0x00000003u, 0u};
  for (const uint32_t mask : key_masks) {
    std::vector<Item> v;
    for (int i = 0; i < 2000; i++) v.push_back({static_cast<uint32_t>(random()) & mask, i});
    const std::vector<Item> expected = stable_sorted(v);
    radix_sort_by(
        v, [](const Item& x) { return x.first; }, 0, 4);
    EXPECT_EQ(v, expected) << std::hex << mask;
  }
}

TEST(RadixSort, SortsOnlyTheBytesAsked) {
  // By the upper two bytes only: the lower ones keep the first order.
  std::vector<uint32_t> v = {0x00020001, 0x00010002, 0x00020000, 0x00010001};
  radix_sort_by(
      v, [](uint32_t x) { return x; }, 2, 4);
  EXPECT_EQ(v, (std::vector<uint32_t>{0x00010002, 0x00010001, 0x00020001, 0x00020000}));
  std::vector<uint32_t> none;
  radix_sort_by(
      none, [](uint32_t x) { return x; }, 0, 4);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace skarn
