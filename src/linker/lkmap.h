// The map file: areas with their symbols, files with their modules, the
// command-line definitions and the undefined symbols.
#pragma once

#include "linker/context.h"

namespace skarn {

// Writes output_base.<ext> ("mp" or "mp2").
void map_write(LinkContext& ctx, const char* ext);

}  // namespace skarn
