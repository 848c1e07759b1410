// DWARF line information for the ELF file: one compile unit per source file
// of the debug records (-g), each with its line-number program, so that a
// debugger maps code addresses to source lines. It reads the sources as the
// debug module consolidated them (absolute, and after compression moved,
// addresses); types, variables and frames are not described.
#pragma once

#include <cstdint>
#include <vector>

#include "linker/context.h"

namespace skarn {

struct DwarfSections {
  std::vector<uint8_t> abbrev;  // .debug_abbrev
  std::vector<uint8_t> info;    // .debug_info
  std::vector<uint8_t> line;    // .debug_line
  bool empty() const { return info.empty(); }
};

// Empty when the link has no consolidated debug records with lines.
DwarfSections dwarf_build(LinkContext& ctx);

}  // namespace skarn
