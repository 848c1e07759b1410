// Areas and memory sections: A records, base definitions, and placement of
// every area's extents into address ranges with the end symbols and checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "linker/context.h"

namespace skarn {

// A record, first pass; the scan position is just after the letter.
void read_area_record(LinkContext& ctx);
void area_declare(LinkContext& ctx, std::string_view name, uint32_t size, uint32_t flags);
void add_range(LinkContext& ctx, Area& area, uint32_t low, uint32_t high);
void apply_bases(LinkContext& ctx);
void place_areas(LinkContext& ctx);
Area* find_area(LinkContext& ctx, std::string_view name);

}  // namespace skarn
