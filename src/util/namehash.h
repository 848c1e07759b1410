// A 32-bit hash of a name for tables found by hash: eight characters a step,
// the last word read so that it ends with the name (overlapping the one
// before it); a name of less than eight characters is read as two
// overlapping halves, or by single characters. Nothing outside the name is
// read, so a name hashes alike wherever it stands.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace skarn {

namespace detail {
inline uint64_t name_load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline uint64_t name_load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
}  // namespace detail

inline uint32_t name_hash(std::string_view name) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t h = n * kMultiplier;
  const auto mix = [&h](uint64_t w) { h = (((h << 5) | (h >> 59)) ^ w) * kMultiplier; };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) mix(detail::name_load64(p + i));
    mix(detail::name_load64(p + n - 8));
  } else if (n >= 4) {
    mix(detail::name_load32(p) | detail::name_load32(p + n - 4) << 32);
  } else if (n > 0) {
    mix(static_cast<uint8_t>(p[0]) | static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8 |
        static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16);
  }
  h ^= h >> 29;
  h *= kMultiplier;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace skarn
