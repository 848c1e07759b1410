// Intel HEX output (not yet built).
#include "linker/lkhex.h"

namespace skarn {

void hex_write_image(LinkContext&) {}
void hex_write_run(LinkContext&, uint32_t, const uint8_t*, uint32_t, std::FILE*) {}
void eep_write_record(LinkContext&, bool) {}

}  // namespace skarn
