#include <cstdlib>
#include <iostream>

#include "linker/lkmain.h"

int main(int argc, char** argv) {
  skarn::LinkContext ctx(std::cout, std::cerr);
  const int status = skarn::skarn_main(ctx, argc, argv);
  // Leaving without destroying the link: the process exit releases its
  // memory at once, where freeing its tens of thousands of records one by
  // one takes a tenth of a whole link. Every output is closed already, and
  // exit flushes the standard streams.
  std::exit(status);
}
