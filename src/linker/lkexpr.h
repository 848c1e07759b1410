// Command-line definitions: -d global symbols, -b and "!b" base definitions,
// and the expression evaluator that reads their values.
#pragma once

#include <cstdint>
#include <string>

#include "linker/context.h"

namespace skarn {

void add_global_definition(LinkContext& ctx, const std::string& text);
void add_base_definition(LinkContext& ctx, const std::string& text, bool from_object);
// End of pass 1: defines the -d symbols as absolute symbols.
void apply_global_definitions(LinkContext& ctx);

// Evaluates at the scan position; priority 0 reads a whole expression.
uint32_t eval_expression(LinkContext& ctx, int priority);
// One character constant; delimiter -1 for none.
int scan_char_constant(LinkContext& ctx, int delimiter);

}  // namespace skarn
