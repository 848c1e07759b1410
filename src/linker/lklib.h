#pragma once

#include "linker/context.h"

namespace skarn {

struct LibraryState {};

}  // namespace skarn
