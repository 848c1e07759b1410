// Writes a synthetic library link into a folder: main.o, the archive
// libbench.a and selected.o (the same link with the needed modules already
// extracted). Usage: libgen_tool DIR [MODULES [NEEDED]]
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "libgen.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [MODULES [NEEDED]]\n", argv[0]);
    return 1;
  }
  skarn::bench::LibraryLink p;
  if (argc > 2) p.modules = std::atoi(argv[2]);
  if (argc > 3) p.needed = std::atoi(argv[3]);
  if (p.modules < 1 || p.needed < 0 || p.needed > p.modules) {
    std::fprintf(stderr, "%s: need 0 <= NEEDED <= MODULES, MODULES >= 1\n", argv[0]);
    return 1;
  }
  std::filesystem::create_directories(argv[1]);
  skarn::bench::write_library_link(argv[1], p);
  return 0;
}
