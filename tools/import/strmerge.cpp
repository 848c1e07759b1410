// Strings sorted by their reversed text, longest first among equal tails,
// put each string that is a suffix of another directly after one such
// string: a string X is a suffix of every string in the block of those that
// end with X, and X sorts last in that block.
#include "import/strmerge.h"

#include <algorithm>
#include <string_view>

namespace skarn::import {

std::optional<MergedStrings> merge_string_tails(const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.back() != 0) return std::nullopt;
  struct Entry {
    uint32_t start;
    uint32_t length;  // the NUL included
    uint32_t host;    // index of the entry that holds it (itself when kept)
  };
  std::vector<Entry> entries;
  for (uint32_t at = 0; at < bytes.size();) {
    uint32_t end = at;
    while (bytes[end] != 0) ++end;
    entries.push_back({at, end - at + 1, uint32_t(entries.size())});
    at = end + 1;
  }
  auto text = [&](const Entry& e) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + e.start, e.length);
  };
  // Reversed comparison: descending, so that a tail follows what ends in it.
  auto reversed_greater = [&](uint32_t a, uint32_t b) {
    const std::string_view x = text(entries[a]), y = text(entries[b]);
    const bool less = std::lexicographical_compare(x.rbegin(), x.rend(), y.rbegin(), y.rend());
    const bool greater = std::lexicographical_compare(y.rbegin(), y.rend(), x.rbegin(), x.rend());
    return greater || (!less && a < b);  // equal strings: the first one hosts
  };
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), reversed_greater);
  for (size_t k = 1; k < order.size(); ++k) {
    Entry& e = entries[order[k]];
    const Entry& prev = entries[entries[order[k - 1]].host];
    if (prev.length >= e.length && text(prev).ends_with(text(e))) e.host = prev.host;
  }
  MergedStrings m;
  std::vector<uint32_t> new_start(entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (entries[i].host != i) continue;
    new_start[i] = uint32_t(m.bytes.size());
    const std::string_view t = text(entries[i]);
    m.bytes.insert(m.bytes.end(), t.begin(), t.end());
  }
  m.offsets.resize(bytes.size() + 1);
  for (const Entry& e : entries) {
    const Entry& h = entries[e.host];
    const uint32_t base = new_start[e.host] + (h.length - e.length);
    for (uint32_t i = 0; i < e.length; ++i) m.offsets[e.start + i] = base + i;
  }
  m.offsets[bytes.size()] = uint32_t(m.bytes.size());
  return m;
}

int64_t merged_offset(const MergedStrings& m, int64_t offset) {
  const int64_t size = int64_t(m.offsets.size()) - 1;
  if (offset < 0) return m.offsets[0] + offset;
  if (offset > size) return m.offsets[size] + (offset - size);
  return m.offsets[offset];
}

}  // namespace skarn::import
