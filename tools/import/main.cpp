/*
 * Runs import_main on the command line with std::cerr; its result becomes the exit status.
 */
#include <iostream>

#include "import/elfimport.h"

int main(int argc, char** argv) {
  return skarn::import::import_main(argc, argv, std::cerr);
}
