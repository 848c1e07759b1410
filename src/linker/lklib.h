#pragma once

#include "linker/context.h"

namespace skarn {

// Selection state of library processing (filled by process_input_files).
struct LibraryState {};

// Classifies the input files, reads the archives' module indexes, selects the
// needed modules and replaces the archives by one temporary object file at
// the end of the input list. Exits with status 1 after any error.
void process_input_files(LinkContext& ctx);

}  // namespace skarn
