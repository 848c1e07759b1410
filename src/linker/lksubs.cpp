#include "linker/lksubs.h"

#include <cstdarg>

#include "util/exit.h"
#include "util/strutil.h"

namespace skarn {

const char* const support_contact = "the skarn developers";

void link_error(LinkContext& ctx, const char* fmt, ...) {
  std::ostream& err = *ctx.diag.err;
  if (ctx.diag.source_name)
    err << "!E " << *ctx.diag.source_name << '(' << ctx.diag.line_number << "): ";
  else
    err << "!ERROR ";
  va_list ap;
  va_start(ap, fmt);
  err << vstrprintf(fmt, ap) << '\n';
  va_end(ap);
  ctx.diag.error_count++;
}

void print_err(LinkContext& ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  *ctx.diag.err << vstrprintf(fmt, ap);
  va_end(ap);
}

std::optional<std::string> set_error_source(LinkContext& ctx, std::optional<std::string> name) {
  std::swap(ctx.diag.source_name, name);
  return name;
}

void consistency_failure(LinkContext& ctx, const char* condition, const char* file, int line) {
  print_err(ctx,
            "!X The compiler has failed an internal consistency check. This may be due\n"
            "  to incorrect input or an internal error. Please report the information\n"
            "  %s at %s(%d) to %s\n",
            condition, file, line, support_contact);
  throw ExitRequest(1);
}

FilePtr open_or_fail(LinkContext& ctx, const std::string& base, const char* ext, const char* mode) {
  std::string name = base;
  if (ext) {
    name += '.';
    name += ext;
  }
  // Composed names are limited to 255 characters; a longer one is refused
  // rather than cut.
  std::FILE* f = name.size() <= 255 ? std::fopen(name.c_str(), mode) : nullptr;
  if (!f) {
    link_error(ctx, "cannot %s '%s'", mode[0] == 'w' ? "create" : "open", name.c_str());
    throw ExitRequest(1);
  }
  return FilePtr(f);
}

}  // namespace skarn

// ---- Memory image (not yet built) ----

namespace skarn {

void image_create(LinkContext&, int32_t, uint32_t) {}
Image* image_find(LinkContext&, int) { return nullptr; }
void image_write_record(LinkContext&) {}

}  // namespace skarn
