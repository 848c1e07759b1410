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
// True when a symbol of the area "text" lies at this word address.
bool isTextAreaSymbol(LinkContext& ctx, uint32_t word_address);

// While a scope is open, isTextAreaSymbol answers from an index of the text
// symbols' word addresses, built at its first question, instead of walking
// the table. Open one around a decoding pass only: nothing may give a symbol
// a new value or an area a new address while it is open. Scopes nest; the
// index goes with the outermost.
class TextSymbolScope {
 public:
  explicit TextSymbolScope(LinkContext& ctx);
  ~TextSymbolScope();
  TextSymbolScope(const TextSymbolScope&) = delete;
  TextSymbolScope& operator=(const TextSymbolScope&) = delete;

 private:
  LinkContext& ctx_;
};

}  // namespace skarn
