// Memory image (not yet built).
#include "linker/lksubs.h"

namespace skarn {

void image_create(LinkContext&, int32_t, uint32_t) {}
Image* image_find(LinkContext&, int) { return nullptr; }
void image_write_record(LinkContext&) {}

}  // namespace skarn
