// Relocation (not yet built).
#include "linker/lkrloc.h"

namespace skarn {

void reloc_text(LinkContext&) {}
void reloc_apply(LinkContext&) {}
void reloc_page(LinkContext&) {}
void branch_table_add(LinkContext&, uint32_t, uint32_t) {}
uint32_t branch_table_lookup(LinkContext&, uint32_t) { return 0; }

}  // namespace skarn
