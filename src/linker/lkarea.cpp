// Areas and memory sections: the A records of pass 1, the base definitions
// (-b and "!b") and the placement of every area's extents into address ranges,
// with the end symbols and the paging, contiguity and idata/data checks.
// Reading definition texts is the scanner's and evaluator's; relocating the
// module data by the placed addresses is lkrloc's.
#include "linker/lkarea.h"

#include <algorithm>

#include "linker/lkexpr.h"
#include "linker/lknames.h"
#include "linker/lkscan.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "util/exit.h"
#include "util/strutil.h"

namespace skarn {

namespace {

// Lists the ranges of a section that could not take `size` bytes.
void report_ranges(LinkContext& ctx, const MemoryRange* range, uint32_t size) {
  print_err(ctx, "want size %d\n", static_cast<int>(size));
  for (; range; range = range->next)
    print_err(ctx, "lo %d hi %d size %d\n", static_cast<int>(range->free),
              static_cast<int>(range->high), static_cast<int>(range->high - range->free + 1));
}

// Allocates `size` bytes for one extent, first fit. Every extent of idata and
// of data must come from one range, because the startup code copies idata
// to data as a single block.
uint32_t allocate(LinkContext& ctx, Area& area, uint32_t size) {
  PlacementState& p = ctx.placement;
  if (!area.address_range) {
    link_error(ctx, "no space left in section '%s'", area.name.c_str());
    return 0;
  }
  MemoryRange* chosen = area.address_range;
  while (chosen && !(chosen->high >= chosen->free && chosen->high - chosen->free + 1 >= size))
    chosen = chosen->next;
  if (!chosen) {
    report_ranges(ctx, area.address_range, size);
    link_error(ctx, "area '%s' not large enough", area.name.c_str());
    // How far the largest free range falls short of the extent.
    uint32_t largest = 0;
    for (const MemoryRange* r = area.address_range; r; r = r->next)
      if (r->high >= r->free) largest = std::max(largest, r->high - r->free + 1);
    print_err(ctx, "%u bytes missing in section '%s'\n", size - largest, area.name.c_str());
    if (++p.not_large_enough_count > 3) throw ExitRequest(1);
    return 0;
  }
  if (area.name != p.last_allocated_name) {
    p.last_allocated_name = area.name;
    p.contiguous_range = area.name == IDATA_AREA || area.name == DATA_AREA ? chosen : nullptr;
  } else if (p.contiguous_range && chosen != p.contiguous_range) {
    link_error(ctx, "area '%s' must be contiguous", area.name.c_str());
  }
  uint32_t address = chosen->free;
  chosen->free += size;
  return address;
}

// Gives the extents of one area their addresses; returns the area's end.
uint32_t place_one(LinkContext& ctx, Area& area) {
  bool paged = (area.flags & A_PAG) != 0;
  bool overlay = (area.flags & A_OVR) != 0;
  uint32_t size = 0;
  uint32_t end = 0;
  if (overlay) {
    // Overlays share one address. A relocatable overlay also claims its size
    // from its section, as one block at the free address, so that the area
    // placed after it in the section does not land on top of it. An empty
    // one claims nothing: it may sit at the end of a full section.
    for (const AreaExtent* ext : area.extents) size = std::max(size, ext->size);
    if (!(area.flags & A_ABS) && size > 0) area.address = allocate(ctx, area, size);
  }
  // After the claim: an overlay that did not fit the first range has moved
  // to a later one, and its page boundary is that of where it now lies.
  if (paged && (area.address & 0xFF) != 0)
    link_error(ctx, "paged area '%s' boundary error", area.name.c_str());
  if (overlay) {
    for (AreaExtent* ext : area.extents) ext->address = area.address;
    end = area.address + size;
  } else {
    for (AreaExtent* ext : area.extents) {
      ext->address = allocate(ctx, area, ext->size);
      size += ext->size;
      end = std::max(end, ext->address + ext->size);
    }
  }
  area.size = size;
  if (paged && size > 256) link_error(ctx, "paged area '%s' length error", area.name.c_str());
  return end;
}

// The end marker carries the area's end address for "__<name>_end".
void define_end_symbol(LinkContext& ctx, Area& area, uint32_t end) {
  AreaExtent& marker = ctx.placement.extents.emplace_back();
  marker.area = &area;
  marker.module = area.extents.empty() ? nullptr : area.extents.front()->module;
  marker.address = end;
  marker.size = 0;
  area.extents.insert(area.extents.begin(), &marker);
  std::string name = strprintf("__%s_end", area.name.c_str());
  Symbol* sym = symbol_lookup(ctx, name, true);
  LINK_CHECK(ctx, sym != nullptr);
  sym->value = 0;
  sym->extent = &marker;
  sym->flags = SYM_DEFINED;
}

}  // namespace

void read_area_record(LinkContext& ctx) {
  const std::string_view name = scan_name_view(ctx);
  skip_word(ctx);
  uint32_t size = scan_number(ctx);
  skip_word(ctx);
  uint32_t flags = scan_number(ctx);
  area_declare(ctx, name, size, flags);
}

void area_declare(LinkContext& ctx, std::string_view name, uint32_t size, uint32_t flags) {
  const std::string_view key = name.substr(0, NAME_SIZE);
  Area* area = find_area(ctx, key);
  if (!area) {
    area = &ctx.areas.emplace_back();
    area->name = key;
  }
  AreaExtent& ext = ctx.placement.extents.emplace_back();
  ext.area = area;
  ext.module = ctx.current_header;
  ext.size = size;
  area->extents.push_back(&ext);
  ctx.current_extent = &ext;

  auto stored_flags = static_cast<uint8_t>(flags);
  if (area->extents.size() == 1)
    area->flags = stored_flags;
  else if (stored_flags != 0 && stored_flags != area->flags)
    link_error(ctx, "conflicting flags in area '%s'", area->name.c_str());

  if (ctx.header_list.empty() || !ctx.current_header) {
    link_error(ctx, "no header defined");
    throw ExitRequest(1);
  }
  // The slot number is the area index of this module's R and P records.
  auto& slots = ctx.current_header->areas;
  auto slot = std::find(slots.begin(), slots.end(), nullptr);
  if (slot == slots.end()) {
    link_error(ctx, "header area list overflow");
    throw ExitRequest(1);
  }
  *slot = &ext;
}

void add_range(LinkContext& ctx, Area& area, uint32_t low, uint32_t high) {
  // No range crosses a 128 KB boundary; below 64 KB a range stays whole.
  unsigned shift = high > 0xFFFF ? 17 : 16;
  uint32_t mask = high > 0xFFFF ? 0x1FFFF : 0xFFFF;
  MemoryRange** tail = &area.address_range;
  while (*tail) tail = &(*tail)->next;
  uint32_t first = low >> shift;
  uint32_t last = high >> shift;
  for (uint32_t i = first; i <= last; ++i) {
    MemoryRange& r = ctx.placement.ranges.emplace_back();
    r.free = i == first ? low : i << shift;
    r.high = i == last ? high : (i << shift) | mask;
    *tail = &r;
    tail = &r.next;
  }
}

void apply_bases(LinkContext& ctx) {
  const LinkOptions& opt = ctx.options;
  LinkLayout& layout = ctx.layout;
  const std::optional<std::string> source = ctx.diag.source_name;
  const int line = ctx.diag.line_number;
  for (const BaseDefinition& def : opt.base_definitions) {
    // Messages point at the "!b" line the definition came from, or at none
    // for a -b option.
    set_error_source(ctx, def.source);
    ctx.diag.line_number = def.line;
    scan_set(ctx, def.text.c_str());
    std::string name = scan_name(ctx, -1);
    int sep = scan_char(ctx);
    if (sep != '=' && sep != ':') {
      link_error(ctx, "No '=' or ':' in base expression");
      continue;
    }
    Area* area = find_area(ctx, name);
    if (!area) continue;  // still listed in the map
    while (sep == '=' || sep == ':') {
      uint32_t low = eval_expression(ctx, 0);
      uint32_t high = layout.flash_end;
      int c = scan_char(ctx);
      if (c == '.')
        high = eval_expression(ctx, 0);
      else
        scan_unget(ctx, c);
      if (!(area->state & AREA_BASED)) {
        area->address = low;
        area->state |= AREA_BASED;
      }
      if (high < low) link_error(ctx, "invalid address range:%#x.%#x", low, high);
      if (area->name == FUNC_LIT_AREA) {
        layout.code_start = low;
        layout.flash_end = high;
        if (opt.compress) {
          // An uncompressed program may run past flash_end; it is checked
          // against it only after compression.
          layout.image_size = image_size_for(layout.flash_end, true);
          high = layout.image_size;
        }
      }
      add_range(ctx, *area, low, high);
      sep = scan_char(ctx);
    }
  }
  set_error_source(ctx, source);
  ctx.diag.line_number = line;
}

void place_areas(LinkContext& ctx) {
  Area* last_ap = nullptr;
  uint32_t idata_size = 0;
  uint32_t data_size = 0;
  for (Area& area : ctx.areas) {
    if (area.flags & A_ABS) {
      place_one(ctx, area);
    } else {
      if (!(area.state & AREA_BASED)) {
        if (last_ap) {
          // Inherit the section of the area placed before, sharing its ranges.
          // That area has none when its base range was refused.
          if (!last_ap->address_range) {
            link_error(ctx, "area '%s' follows area '%s', which has no memory", area.name.c_str(),
                       last_ap->name.c_str());
            throw ExitRequest(1);
          }
          LINK_CHECK(ctx, last_ap->address_range);
          area.address_range = last_ap->address_range;
          if (area.name == TEXT_AREA)
            area.address_range->free = (area.address_range->free + 1) & ~1u;
          area.address = area.address_range->free;
        } else {
          add_range(ctx, area, 0, ctx.layout.flash_end);
        }
      }
      uint32_t end = place_one(ctx, area);
      last_ap = &area;
      define_end_symbol(ctx, area, end);
    }
    if (area.name == IDATA_AREA) idata_size = area.size;
    if (area.name == DATA_AREA) data_size = area.size;
  }
  if (idata_size != data_size) {
    link_error(ctx, "idata area %d bytes not the same size as data area %d bytes!",
               static_cast<int>(idata_size), static_cast<int>(data_size));
    throw ExitRequest(1);
  }
}

Area* find_area(LinkContext& ctx, std::string_view name) {
  for (Area& area : ctx.areas)
    if (area.name == name) return &area;
  return nullptr;
}

}  // namespace skarn
