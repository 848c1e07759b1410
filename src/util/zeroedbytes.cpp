/*
 * Owns one private anonymous mapping per non-empty array, which moves hand over and the destructor
 * unmaps.
 */
#include "util/zeroedbytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

namespace skarn {

ZeroedBytes::ZeroedBytes(size_t size) {
  // mmap fails on length 0, so an empty array keeps a null pointer.
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
}

ZeroedBytes::~ZeroedBytes() {
  if (data_) ::munmap(data_, size_);
}

ZeroedBytes::ZeroedBytes(ZeroedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Swapping leaves this array's old mapping with `other`, whose destructor releases it.
ZeroedBytes& ZeroedBytes::operator=(ZeroedBytes&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

bool operator==(const ZeroedBytes& a, const std::vector<uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace skarn
