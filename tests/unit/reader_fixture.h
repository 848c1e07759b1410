// A link context with captured diagnostics, fed object-file lines directly
// through the record dispatcher (no files needed).
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>

#include "linker/context.h"
#include "linker/lkread.h"
#include "linker/lkscan.h"

namespace skarn::testing {

struct LinkFixture {
  std::ostringstream out, err;
  LinkContext ctx{out, err};

  // Dispatches each line in the current pass, counting lines.
  void feed(std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
      ctx.reader.line = line;
      ctx.diag.line_number++;
      scan_set(ctx, line);
      dispatch_record(ctx);
    }
  }
  void start(int pass) { reader_start_pass(ctx, pass); }
};

}  // namespace skarn::testing
