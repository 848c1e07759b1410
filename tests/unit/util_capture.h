// Test helper for the support library's printers, which write to a FILE*:
// runs a printer against an in-memory stream and returns what it wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace skarn::testing_support {

template <class Fn>
std::string capture_file(Fn&& print) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  print(f);
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

}  // namespace skarn::testing_support
