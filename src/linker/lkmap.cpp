// The map file writer.
#include "linker/lkmap.h"

namespace skarn {

void map_write(LinkContext& ctx, const char* ext) {
  (void)ctx;
  (void)ext;
}

}  // namespace skarn
