// Tail merging of a section of NUL-terminated strings (an ELF section with
// SHF_MERGE and SHF_STRINGS, entry size 1): a string that ends another one
// ("V" of "IV", or a copy of it) is dropped and reached inside the longer
// one, as an ELF linker does. The converter then moves every offset into the
// section through the returned map.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace skarn::import {

struct MergedStrings {
  std::vector<uint8_t> bytes;  // the strings that remain, in their first order
  // For every offset 0 to the input size (inclusive), its offset in `bytes`.
  std::vector<uint32_t> offsets;
};

// None when the bytes do not end with a NUL (then they are no string table).
std::optional<MergedStrings> merge_string_tails(const std::vector<uint8_t>& bytes);

// An offset, also one before the start or past the end (an addend may point
// there), moved as the nearest end of the section moved.
int64_t merged_offset(const MergedStrings& m, int64_t offset);

}  // namespace skarn::import
