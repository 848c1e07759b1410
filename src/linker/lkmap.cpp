// The map file writer. It reads the link as the passes left it (areas,
// symbols, module headers, the command-line definitions) and changes
// nothing but the "base listed" mark of the areas, which belongs to one map.
// Undefined symbols are listed by check_symbols, which also counts them.
#include "linker/lkmap.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "linker/lknames.h"
#include "linker/lkscan.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"

namespace skarn {

namespace {

void write_files(std::FILE* map, LinkContext& ctx) {
  std::fputs("\nFiles Linked      [ module(s) ]\n\n", map);
  std::unordered_map<const InputFile*, std::vector<const ModuleHeader*>> modules;
  for (const ModuleHeader& h : ctx.header_list) modules[h.file].push_back(&h);
  for (const InputFile& file : ctx.input_files) {
    std::fprintf(map, "%s\t",
                 file.kind == InputFileKind::LIBRARY_MODULES ? "<library>" : file.name.c_str());
    // A line of modules closes once the names on it reach 80 characters
    // (separators not counted). Whether a line is open is kept apart from
    // the count, so that modules without a name still get their brackets.
    size_t count = 0;
    bool open = false;
    for (const ModuleHeader* h : modules[&file]) {
      std::fputs(open ? ", " : "[ ", map);
      open = true;
      std::fputs(h->name.c_str(), map);
      count += h->name.size();
      if (count >= 80) {
        std::fputs(" ]\n", map);
        count = 0;
        open = false;
      }
    }
    if (open) std::fputs(" ]", map);
    std::fputs("\n", map);
  }
}

void write_global_definitions(std::FILE* map, LinkContext& ctx) {
  if (ctx.options.global_definitions.empty()) return;
  std::fputs("\nUser Global Definitions\n\n", map);
  for (const GlobalDefinition& def : ctx.options.global_definitions) {
    // The name is read the way the definition was applied; a definition
    // that was refused defined no symbol and is left out.
    scan_set(ctx, def.text.c_str());
    const std::string name = scan_name(ctx, -1);
    const Symbol* sym = symbol_lookup(ctx, name, false);
    if (sym) std::fprintf(map, "%s = 0x%x\n", name.c_str(), sym->value);
  }
}

void write_base_definitions(std::FILE* map, LinkContext& ctx) {
  if (ctx.options.base_definitions.empty()) return;
  std::fputs("\nUser Base Address Definitions\n\n", map);
  for (const BaseDefinition& def : ctx.options.base_definitions) {
    Area* area = nullptr;
    for (Area& a : ctx.areas)
      if (a.name == def.name) {
        area = &a;
        break;
      }
    if (!area) {
      std::fprintf(map, "%s\n", def.text.c_str());
    } else if (!(area->state & AREA_BASE_LISTED)) {
      std::fprintf(map, "%s = 0x%x\n", def.name.c_str(), area->address);
      area->state |= AREA_BASE_LISTED;
    }
  }
}

using AreaSymbols = std::unordered_map<const Area*, std::vector<const Symbol*>>;

// Every listed symbol grouped by its area, each group in table order. A
// link has few areas and its symbols come in runs of one area, so the group
// of the previous symbol is tried first.
AreaSymbols symbols_by_area(LinkContext& ctx) {
  AreaSymbols groups;
  const Area* last_area = nullptr;
  std::vector<const Symbol*>* last_group = nullptr;
  for (const Symbol* head : ctx.symbols.buckets)
    for (const Symbol* s = head; s; s = s->next) {
      if (!s->extent) continue;
      if (!last_group || s->extent->area != last_area) {
        last_area = s->extent->area;
        last_group = &groups[last_area];
      }
      last_group->push_back(s);
    }
  return groups;
}

// One symbol line, "\n       %04X  %.*s" with at most NAME_SIZE characters of
// the name, formatted here: the map has a line for every global symbol.
void write_symbol_line(std::FILE* map, uint32_t value, const std::string& name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char line[16 + 8 + NAME_SIZE];
  char* p = line;
  for (char c : std::string_view("\n       ")) *p++ = c;
  int digits = 4;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  for (int d = digits - 1; d >= 0; --d) *p++ = kDigits[(value >> (4 * d)) & 0xF];
  *p++ = ' ';
  *p++ = ' ';
  const size_t n = ::strnlen(name.c_str(), NAME_SIZE);
  std::memcpy(p, name.c_str(), n);
  p += n;
  std::fwrite(line, 1, static_cast<size_t>(p - line), map);
}

// Sorts by ascending key, equal keys in the order given: a least significant
// digit first radix sort, stable by construction, on keys taken once. On the
// thousands of symbols of a large program a comparison sort spends most of its
// time on mispredicted branches and on chasing two pointers per comparison; a
// few symbols (most areas of a small program) cost less by insertion, which is
// stable too, than four passes over the digit counts.
void sort_by_address(std::vector<const Symbol*>& symbols) {
  struct Keyed {
    uint32_t key;
    uint32_t position;  // in `symbols`
  };
  std::vector<Keyed> from;
  from.reserve(symbols.size());
  for (const Symbol* s : symbols)
    from.push_back({s->value + s->extent->address, static_cast<uint32_t>(from.size())});
  if (from.size() <= 32) {
    for (size_t i = 1; i < from.size(); ++i) {
      const Keyed k = from[i];
      size_t j = i;
      for (; j > 0 && from[j - 1].key > k.key; --j) from[j] = from[j - 1];
      from[j] = k;
    }
  } else {
    std::vector<Keyed> to(from.size());
    for (int shift = 0; shift < 32; shift += 8) {
      std::array<size_t, 257> start{};
      for (const Keyed& k : from) ++start[((k.key >> shift) & 0xFF) + 1];
      // A digit that all keys share leaves the order as it is.
      if (std::find(start.begin(), start.end(), from.size()) != start.end()) continue;
      for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
      for (const Keyed& k : from) to[start[(k.key >> shift) & 0xFF]++] = k;
      from.swap(to);
    }
  }
  std::vector<const Symbol*> sorted;
  sorted.reserve(symbols.size());
  for (const Keyed& k : from) sorted.push_back(symbols[k.position]);
  symbols.swap(sorted);
}

void write_area(LinkContext& ctx, std::FILE* map, const Area& area,
                std::vector<const Symbol*> symbols) {
  const bool is_text = area.name == TEXT_AREA;
  if (area.size == 0 && !(area.flags & A_ABS)) return;
  std::fputs("\nArea                               Addr   Size   Decimal Bytes (Attributes)\n",
             map);
  std::fputs("--------------------------------   ----   ----   ------- ----- ------------\n", map);
  std::fprintf(map, "%*s   %04X   %04X = %6u. bytes ", 32, area.name.c_str(), area.address,
               area.size, area.size);
  std::fputs(area.flags & A_ABS ? "(abs" : "(rel", map);
  std::fputs(area.flags & A_OVR ? ",ovr" : ",con", map);
  if (area.flags & A_PAG) std::fputs(",pag", map);
  std::fputs(area.flags & A_RAM ? ",ram" : ",rom", map);
  std::fputs(")", map);
  if (area.flags & A_PAG) {
    const bool boundary = (area.address & 0xFF) != 0;
    const bool length = area.size > 256;
    if (boundary || length) {
      std::fputs("  ", map);
      if (boundary) std::fputs(" Boundary", map);
      if (boundary && length) std::fputs(" /", map);
      if (length) std::fputs(" Length", map);
      std::fputs(" Error", map);
    }
  }

  if (symbols.empty()) {
    std::fputs("\n", map);
    return;
  }
  // By address; equal addresses keep table order. The key is the address
  // before any Code Compressor remapping.
  sort_by_address(symbols);

  std::fputs("\n\n       Addr  Global Symbol\n      -----  --------------------------------", map);
  for (const Symbol* s : symbols) {
    if (is_text && ctx.compressor.compressed && s->name == TEXT_END_SYMBOL)
      std::fprintf(map, "\n       %04X  <created procedures>",
                   ctx.compressor.created_procedures_start);
    uint32_t value = symbol_value(ctx, *s);
    if (is_text) value /= 2;  // code is listed by word address
    write_symbol_line(map, value, s->name);
  }
  std::fputs("\n", map);
}

}  // namespace

void map_write_area(LinkContext& ctx, std::FILE* map, const Area& area) {
  write_area(ctx, map, area, std::move(symbols_by_area(ctx)[&area]));
}

void map_write(LinkContext& ctx, const char* ext) {
  FilePtr file = open_or_fail(ctx, ctx.options.output_base, ext, "w");
  std::FILE* map = file.get();
  // "Base listed" marks one map's own listing; an earlier map of the same
  // link (the "mp2" map) must not hide the bases from this one.
  for (Area& area : ctx.areas) area.state &= ~AREA_BASE_LISTED;

  std::fputs(
      "NOTE: AVR Code addresses are word addresses\n"
      "All other addresses (including ones in FLASH) are byte addresses\n",
      map);
  AreaSymbols groups = symbols_by_area(ctx);
  for (const Area& area : ctx.areas) write_area(ctx, map, area, std::move(groups[&area]));
  write_files(map, ctx);
  write_global_definitions(map, ctx);
  write_base_definitions(map, ctx);
  std::fputs("\n", map);
  check_symbols(ctx, map);

  close_output(ctx, file, ctx.options.output_base + "." + ext);
}

}  // namespace skarn
