#include <iostream>

#include "linker/lkmain.h"

int main(int argc, char** argv) { return skarn::skarn_main(argc, argv, std::cout, std::cerr); }
