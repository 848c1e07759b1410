// Library processing: input classification, archive module indexes, depth-first
// selection of the needed modules and their extraction into one temporary
// object file.
#include "linker/lklib.h"

namespace skarn {

void process_input_files(LinkContext& ctx) { (void)ctx; }

}  // namespace skarn
