#pragma once

#include "linker/context.h"

namespace skarn {

struct CoffState {};

}  // namespace skarn
