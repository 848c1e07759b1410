#pragma once

#include "linker/context.h"

namespace skarn {

struct DebugState {};

}  // namespace skarn
