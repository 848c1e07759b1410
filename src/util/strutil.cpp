/*
 * Formats printf-style text in a stack buffer, formatting again on the heap when it is too long.
 */
#include "util/strutil.h"

#include <cstdio>

namespace skarn {

std::string vstrprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The first pass uses up the copy, leaving `ap` unread for the second.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // `n` excludes the terminator: 255 characters fit, 256 do not.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(n);
  return out;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace skarn
