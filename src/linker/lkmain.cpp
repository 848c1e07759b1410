// The program entry: one link per call, every "exit with status N" arriving
// here as an ExitRequest, followed by the exit-time clean-up.
#include "linker/lkmain.h"

#include <cstdio>
#include <new>

#include "linker/lksubs.h"
#include "util/exit.h"

namespace skarn {

void run_exit_cleanup(LinkContext& ctx) {
  // Handlers run in reverse order of registration: the temporary file was
  // registered after the response files.
  if (ctx.temp_file_registered) std::remove(ctx.temp_file.c_str());
  for (const std::string& name : ctx.delete_at_exit) std::remove(name.c_str());
}

int skarn_main(int argc, char** argv, std::ostream& out, std::ostream& err) {
  LinkContext ctx(out, err);
  if (argc > 0 && argv[0]) ctx.diag.program_name = argv[0];
  int status = 0;
  try {
    run_link(ctx, argc, argv);
    status = ctx.diag.error_count ? 1 : 0;
  } catch (const ExitRequest& e) {
    status = e.status();
  } catch (const std::bad_alloc&) {
    print_err(ctx, "%s: out of memory\n", ctx.diag.program_name.c_str());
    status = 1;
  }
  // Flush every output before the clean-up removes anything.
  ctx.hex_stream.reset();
  ctx.coff_stream.reset();
  ctx.eep_stream.reset();
  run_exit_cleanup(ctx);
  out.flush();
  err.flush();
  return status;
}

void run_link(LinkContext& ctx, int argc, char** argv) {
  (void)ctx;
  (void)argc;
  (void)argv;
}

}  // namespace skarn
