// The object-module reader: reading the input files line by line in each
// pass, and dispatching records by their letter (the character scanner the
// record parsers use is lkscan's). H and M records are handled here; the
// other records go to the modules that own them.
#pragma once

#include <cstdio>
#include <string>

#include "linker/context.h"

namespace skarn {

// Reads the open stream of input file `name` to its end and keeps the text
// for the passes; library processing reads the object files through it.
const FileText& store_file_text(LinkContext& ctx, const std::string& name, std::FILE* stream);
void reader_start_pass(LinkContext& ctx, int pass);
bool read_next_line(LinkContext& ctx);
void dispatch_record(LinkContext& ctx);

}  // namespace skarn
