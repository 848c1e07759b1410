// The global symbol table: 512 buckets hashed by the byte sum of the name,
// newest symbol first in each chain; S records, values, and the report of
// undefined symbols.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "linker/context.h"

namespace skarn {

unsigned symbol_hash(std::string_view name);
Symbol* symbol_lookup(LinkContext& ctx, std::string_view name, bool create);
// Forgets every symbol (their records stay allocated).
void symbol_table_clear(LinkContext& ctx);
uint32_t symbol_value(LinkContext& ctx, const Symbol& sym);
bool symbol_find_value(LinkContext& ctx, std::string_view name, uint32_t& out);
void set_final_value(Symbol& sym, uint32_t address);
// S record, first pass; the scan position is just after the letter.
void read_symbol_record(LinkContext& ctx);
// End of pass 1 (map == nullptr: report on the error stream through
// link_error) and end of the map file (map != nullptr: one line each).
void check_symbols(LinkContext& ctx, std::FILE* map = nullptr);
bool isTextAreaSymbol(LinkContext& ctx, uint32_t word_address);

}  // namespace skarn
