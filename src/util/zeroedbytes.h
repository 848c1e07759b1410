// A fixed-size array of bytes that starts as zeros, its memory taken from the
// kernel untouched: a page is paid for when it is first used, so a large
// array of which a program uses a little costs the little. (Filling it, as a
// std::vector does, makes the kernel hand over and clear every page at once.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skarn {

class ZeroedBytes {
 public:
  using value_type = uint8_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;

  ZeroedBytes() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit ZeroedBytes(size_t size);
  ~ZeroedBytes();
  ZeroedBytes(ZeroedBytes&& other) noexcept;
  ZeroedBytes& operator=(ZeroedBytes&& other) noexcept;
  ZeroedBytes(const ZeroedBytes&) = delete;
  ZeroedBytes& operator=(const ZeroedBytes&) = delete;

  size_t size() const { return size_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  // A copy of the contents.
  operator std::vector<uint8_t>() const { return {begin(), end()}; }
  friend bool operator==(const ZeroedBytes& a, const std::vector<uint8_t>& b);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace skarn
