// The global symbol table: a fixed 512-bucket table hashed by the byte sum of
// the name, each new symbol at the front of its chain (the map and the
// undefined-symbol report show that order). S records, symbol values and the
// end-of-pass check live here; areas and their addresses belong to lkarea.
#include "linker/lksym.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "linker/lklib.h"
#include "linker/lknames.h"
#include "linker/lkscan.h"
#include "linker/lksubs.h"
#include "util/exit.h"
#include "util/namehash.h"

namespace skarn {

namespace {

std::string_view significant(std::string_view name) {
  return name.substr(0, std::min(name.size(), static_cast<size_t>(NAME_SIZE)));
}

// Reports may name modules from any host; only the text after the last full
// stop is the extension.
std::string object_name(const std::string& module) {
  size_t dot = module.rfind('.');
  return (dot == std::string::npos ? module : module.substr(0, dot)) + ".o";
}

// The modules naming each undefined symbol, once per slot, in header order
// and slot order within a module: one walk over all slots for the whole
// report, however many symbols are missing.
using Referrers = std::unordered_map<const Symbol*, std::vector<const ModuleHeader*>>;

Referrers undefined_referrers(const LinkContext& ctx) {
  Referrers referrers;
  for (const ModuleHeader& h : ctx.header_list)
    for (const Symbol* slot : h.symbols)
      if (slot && !(slot->flags & SYM_DEFINED)) referrers[slot].push_back(&h);
  return referrers;
}

void report_undefined(LinkContext& ctx, std::FILE* map, const Symbol& sym,
                      const Referrers& referrers) {
  set_error_source(ctx, std::nullopt);
  auto found = referrers.find(&sym);
  if (found == referrers.end()) return;
  for (const ModuleHeader* h : found->second) {
    std::string file = object_name(h->name);
    if (map) {
      std::fprintf(map, "file '%s': undefined symbol '%s'\n", file.c_str(), sym.name.c_str());
      ctx.diag.error_count++;
    } else {
      link_error(ctx, "file '%s': undefined symbol '%s'", file.c_str(), sym.name.c_str());
      // The name above is made from the module's; the user knows the file.
      const InputFile* given = h->file;
      const std::string module = h->name.empty() ? "an unnamed module" : "module '" + h->name + "'";
      if (given && given->kind == InputFileKind::LIBRARY_MODULES) {
        const std::string archive = library_module_archive(ctx, *h);
        if (!archive.empty()) {
          print_err(ctx, "  ('%s' is %s of the library '%s')\n", file.c_str(), module.c_str(),
                    archive.c_str());
        }
      } else if (given && given->name != file) {
        print_err(ctx, "  ('%s' is %s of the file '%s')\n", file.c_str(), module.c_str(),
                  given->name.c_str());
      }
    }
  }
}

void store_in_module_slot(LinkContext& ctx, Symbol* sym) {
  if (ctx.header_list.empty()) {
    link_error(ctx, "no header defined");
    throw ExitRequest(1);
  }
  // Slots are taken as the records come, up to the count of the H record.
  ModuleHeader& h = *ctx.current_header;
  if (h.symbols.size() >= static_cast<size_t>(h.symbol_count)) {
    link_error(ctx, "header symbol list overflow");
    throw ExitRequest(1);
  }
  h.symbols.push_back(sym);
}

}  // namespace

unsigned symbol_hash(std::string_view name) {
  unsigned sum = 0;
  for (char c : significant(name)) sum += static_cast<unsigned char>(c);
  return sum % SYMBOL_BUCKETS;
}

// Names are found through the exact-name index: the byte sum crowds similar
// names into few buckets, and the chains would make every look-up walk them.
Symbol* symbol_lookup(LinkContext& ctx, std::string_view name, bool create) {
  name = significant(name);
  const uint32_t hash = name_hash(name);
  auto same_name = [&](const SymbolTable::IndexSlot& slot) {
    return ctx.symbols.storage[slot.number - 1].name == name;
  };
  if (const auto* found = ctx.symbols.index.find(hash, same_name))
    return &ctx.symbols.storage[found->number - 1];
  if (!create) return nullptr;
  Symbol& sym = ctx.symbols.storage.emplace_back();
  sym.name = name;
  Symbol*& head = ctx.symbols.buckets[symbol_hash(name)];
  sym.next = head;
  head = &sym;
  ctx.symbols.index.insert({hash, static_cast<uint32_t>(ctx.symbols.storage.size())});
  return &sym;
}

void symbol_table_clear(LinkContext& ctx) {
  ctx.symbols.buckets.fill(nullptr);
  ctx.symbols.index.clear();
}

uint32_t symbol_value(LinkContext& ctx, const Symbol& sym) {
  if (sym.final_value != 0) return sym.final_value;
  if (!sym.extent || (sym.flags & SYM_ABSOLUTE)) return sym.value;
  // -d definitions are evaluated before any area is placed: only areas given a
  // base already have a known address.
  const Area* area = sym.extent->area;
  if (ctx.defining_globals && !(area && (area->state & AREA_BASED))) {
    link_error(ctx, "command line option: symbol '%s' address not yet known", sym.name.c_str());
    throw ExitRequest(1);
  }
  return sym.value + sym.extent->address;
}

bool symbol_find_value(LinkContext& ctx, std::string_view name, uint32_t& out) {
  const Symbol* sym = symbol_lookup(ctx, name, false);
  if (!sym) return false;
  out = symbol_value(ctx, *sym);
  return true;
}

void set_final_value(Symbol& sym, uint32_t address) {
  sym.final_value = address;
}

namespace {

// Uninitialised RAM: a RAM area whose contents no idata copy gives.
bool in_uninitialised_ram(const AreaExtent* extent) {
  return extent && extent->area && (extent->area->flags & A_RAM) && extent->area->name != "data";
}

void report_multiple_definition(LinkContext& ctx, const Symbol& sym) {
  link_error(ctx, "multiple define: '%s'", sym.name.c_str());
  // Two modules defining the same uninitialised variable: C's "int x;" in
  // two files, which a compiler using common symbols leaves to the linker.
  if (in_uninitialised_ram(sym.extent) && in_uninitialised_ram(ctx.current_extent)) {
    print_err(ctx,
              "  both definitions are in uninitialised RAM ('%s'): a C variable defined in"
              " more than one file; compile with -fno-common (so that a link by avr-gcc"
              " reports it as well), keep one definition and declare it 'extern' elsewhere\n",
              sym.extent->area->name.c_str());
  }
}

}  // namespace

void read_symbol_record(LinkContext& ctx) {
  Symbol* sym = symbol_lookup(ctx, scan_name_view(ctx), true);
  int type = scan_skip_blanks(ctx);
  scan_char(ctx);
  scan_char(ctx);
  switch (type) {
    case 'R':
      sym->flags |= SYM_REFERENCED;
      if (scan_number(ctx) != 0) link_error(ctx, "non zero S_REF");
      break;
    case 'D':
    case 'E': {
      uint32_t value = scan_number(ctx);
      // The last definition wins, but the link is already failed.
      if (sym->flags & SYM_DEFINED) report_multiple_definition(ctx, *sym);
      sym->flags |= SYM_DEFINED;
      if (type == 'E') sym->flags |= SYM_ABSOLUTE;
      sym->value = value;
      sym->extent = ctx.current_extent;
      break;
    }
    default:
      link_error(ctx, "invalid symbol type %c for '%s'", type, sym->name.c_str());
      throw ExitRequest(1);
  }
  store_in_module_slot(ctx, sym);
}

void check_symbols(LinkContext& ctx, std::FILE* map) {
  // Symbols defined before the first A record belong to the first placed
  // area from here on.
  AreaExtent* first_extent = nullptr;
  if (!ctx.areas.empty() && !ctx.areas.front().extents.empty())
    first_extent = ctx.areas.front().extents.front();
  // Neither step depends on the order of the other's symbols: the records
  // are taken in the order they were made, and the buckets, whose order the
  // report shows, are walked only when there is something to report.
  bool any_undefined = false;
  for (Symbol& s : ctx.symbols.storage) {
    if (!s.extent && !(s.flags & SYM_ABSOLUTE)) s.extent = first_extent;
    any_undefined = any_undefined || !(s.flags & SYM_DEFINED);
  }
  if (!any_undefined) return;
  const Referrers referrers = undefined_referrers(ctx);
  for (const Symbol* head : ctx.symbols.buckets)
    for (const Symbol* s = head; s; s = s->next)
      if (!(s->flags & SYM_DEFINED)) report_undefined(ctx, map, *s, referrers);
}

namespace {

const Area* text_area_or_fail(LinkContext& ctx) {
  for (const Area& a : ctx.areas)
    if (a.name == TEXT_AREA) return &a;
  // Only the disassembler asks, and it runs on a link that has a text area.
  consistency_failure(ctx, "rp", __FILE_NAME__, __LINE__);
}

bool is_text_symbol(const Symbol& s, const Area* text) {
  return s.extent && s.extent->area == text;
}

void build_text_symbol_index(LinkContext& ctx) {
  const Area* text = text_area_or_fail(ctx);
  std::vector<uint32_t>& words = ctx.symbols.text_symbols.words;
  words.clear();
  // The buckets, not the storage: forgotten symbols do not count.
  for (const Symbol* head : ctx.symbols.buckets)
    for (const Symbol* s = head; s; s = s->next)
      if (is_text_symbol(*s, text)) words.push_back(symbol_value(ctx, *s) / 2);
  std::sort(words.begin(), words.end());
  ctx.symbols.text_symbols.built = true;
}

}  // namespace

bool isTextAreaSymbol(LinkContext& ctx, uint32_t word_address) {
  if (ctx.symbols.text_symbols.open_scopes > 0) {
    if (!ctx.symbols.text_symbols.built) build_text_symbol_index(ctx);
    const std::vector<uint32_t>& words = ctx.symbols.text_symbols.words;
    return std::binary_search(words.begin(), words.end(), word_address);
  }
  // Without a scope each question walks the table: a single decoded
  // instruction needs no index.
  const Area* text = text_area_or_fail(ctx);
  for (const Symbol* head : ctx.symbols.buckets)
    for (const Symbol* s = head; s; s = s->next)
      if (is_text_symbol(*s, text) && symbol_value(ctx, *s) / 2 == word_address) return true;
  return false;
}

TextSymbolScope::TextSymbolScope(LinkContext& ctx) : ctx_(ctx) {
  ctx_.symbols.text_symbols.open_scopes++;
}

TextSymbolScope::~TextSymbolScope() {
  if (--ctx_.symbols.text_symbols.open_scopes > 0) return;
  ctx_.symbols.text_symbols.built = false;
  ctx_.symbols.text_symbols.words.clear();
}

}  // namespace skarn
