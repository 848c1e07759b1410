// Reporting side of UTIL_CHECK: the message goes straight to stderr with the
// C library, because the program is about to stop without unwinding.
#include "util/check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace skarn {

const char* util_source_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void util_check_failed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", cond, util_source_name(file),
               line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace skarn
