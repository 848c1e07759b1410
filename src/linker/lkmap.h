// The map file: areas with their symbols, files with their modules, the
// command-line definitions and the undefined symbols.
#pragma once

#include <cstdio>

#include "linker/context.h"

namespace skarn {

// Writes output_base.<ext> ("mp" or "mp2") and closes it. A map that cannot
// be created stops the link; one that cannot be written counts an error.
void map_write(LinkContext& ctx, const char* ext);

// Writes one Area block (nothing for an empty relocatable Area).
void map_write_area(LinkContext& ctx, std::FILE* map, const Area& area);

}  // namespace skarn
