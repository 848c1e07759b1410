// Command-line definitions and expressions (not yet built).
#include "linker/lkexpr.h"

namespace skarn {

void add_global_definition(LinkContext&, const std::string&) {}
void add_base_definition(LinkContext&, const std::string&, bool) {}
void apply_global_definitions(LinkContext&) {}
uint32_t eval_expression(LinkContext&, int) { return 0; }
int scan_char_constant(LinkContext&, int) { return 0; }

}  // namespace skarn
