// Little-endian binary output into a byte vector: fixed-size integers,
// LEB128 numbers, NUL-terminated strings, alignment and later patching of a
// reserved 32-bit field. The vector is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skarn {

class LeBytes {
 public:
  explicit LeBytes(std::vector<uint8_t>& bytes) : b_(bytes) {}

  void u8(uint32_t v) { b_.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v);
    u16(v >> 16);
  }
  void uleb(uint32_t v) {
    do {
      const uint8_t byte = v & 0x7F;
      v >>= 7;
      u8(v ? byte | 0x80 : byte);
    } while (v);
  }
  void sleb(int32_t v) {
    for (;;) {
      const uint8_t byte = v & 0x7F;
      v >>= 7;  // arithmetic: the sign stays
      const bool done = (v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40));
      u8(done ? byte : byte | 0x80);
      if (done) return;
    }
  }
  void str(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    u8(0);
  }
  void put(const uint8_t* p, size_t n) { b_.insert(b_.end(), p, p + n); }
  void align(uint32_t a) {
    while (b_.size() % a) u8(0);
  }
  // Writes the 32-bit value at `at`, over bytes reserved earlier.
  void patch32(size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b_[at + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  uint32_t size() const { return static_cast<uint32_t>(b_.size()); }

 private:
  std::vector<uint8_t>& b_;
};

}  // namespace skarn
