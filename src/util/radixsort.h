// A stable least-significant-digit radix sort by an unsigned key's bytes
// [first_byte, last_byte): one counting pass and one scatter pass a byte,
// and only the counting pass for a byte that every element shares. Elements
// with equal keys keep their order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace skarn {

template <typename T, typename Key>
void radix_sort_by(std::vector<T>& items, Key key, int first_byte, int last_byte) {
  if (items.empty()) return;
  std::vector<T> sorted(items.size());
  for (int shift = 8 * first_byte; shift < 8 * last_byte; shift += 8) {
    std::array<size_t, 257> start{};
    for (const T& x : items) start[((key(x) >> shift) & 0xFF) + 1]++;
    if (start[((key(items[0]) >> shift) & 0xFF) + 1] == items.size()) continue;
    for (size_t d = 0; d < 256; d++) start[d + 1] += start[d];
    for (const T& x : items) sorted[start[(key(x) >> shift) & 0xFF]++] = x;
    items.swap(sorted);
  }
}

}  // namespace skarn
