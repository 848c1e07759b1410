// The program entry, the command line and the main sequence of a link.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "linker/context.h"

namespace skarn {

// Runs one whole link as the command line asks and returns the exit status.
// Exit-time clean-up (temporary file, "@-" response files) has run on return.
int skarn_main(int argc, char** argv, std::ostream& out, std::ostream& err);
// The same with a fresh context of the caller's, which keeps it to the end.
int skarn_main(LinkContext& ctx, int argc, char** argv);

// The main sequence; ends by returning normally (status 0 or 1 decided by
// error_count) or by throwing ExitRequest.
void run_link(LinkContext& ctx, int argc, char** argv);

// Completes the argument list from "TVC_LIB", "TVCAVR_LINKER_OPTS" and
// response files, then fills ctx.options and ctx.input_files. Returns only
// when the arguments are acceptable; every refusal throws ExitRequest(1).
void parse_command_line(LinkContext& ctx, int argc, char** argv);

// The same, for an argument list already in hand (args[0] is the program name).
void parse_command_line(LinkContext& ctx, std::vector<std::string> args);

// Prints the usage text on the output stream and exits with status 1.
[[noreturn]] void show_usage(LinkContext& ctx);

// Prints the complete help on the output stream and exits with status 0.
[[noreturn]] void show_help(LinkContext& ctx);

// Removes the temporary file and the "@-" response files, newest registration first.
void run_exit_cleanup(LinkContext& ctx);

}  // namespace skarn
