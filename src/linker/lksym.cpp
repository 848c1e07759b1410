// Symbol table (not yet built).
#include "linker/lksym.h"

namespace skarn {

unsigned symbol_hash(std::string_view) { return 0; }
Symbol* symbol_lookup(LinkContext&, std::string_view, bool) { return nullptr; }
uint32_t symbol_value(LinkContext&, const Symbol& sym) { return sym.value; }
bool symbol_find_value(LinkContext&, std::string_view, uint32_t&) { return false; }
void set_final_value(Symbol& sym, uint32_t address) { sym.final_value = address; }
void read_symbol_record(LinkContext&) {}
void check_symbols(LinkContext&, std::FILE*) {}
bool isTextAreaSymbol(LinkContext&, uint32_t) { return false; }

}  // namespace skarn
