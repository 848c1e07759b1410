// The program entry and the main sequence of a link.
#pragma once

#include <ostream>

#include "linker/context.h"

namespace skarn {

// Runs one whole link as the command line asks and returns the exit status.
// Exit-time clean-up (temporary file, "@-" response files) has run on return.
int skarn_main(int argc, char** argv, std::ostream& out, std::ostream& err);

// The main sequence; ends by returning normally (status 0 or 1 decided by
// error_count) or by throwing ExitRequest.
void run_link(LinkContext& ctx, int argc, char** argv);

// Removes the temporary file and the "@-" response files, newest registration first.
void run_exit_cleanup(LinkContext& ctx);

}  // namespace skarn
