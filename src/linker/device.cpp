// The device table of -mmcu=NAME, the device's memory bounds as base
// definitions, and the summary of a link's memory use on the device.
// The facts are those of avr-libc's <avr/io.h> for each device; the test
// device_table_matches_avr_libc checks them against it.
#include "linker/device.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "linker/context.h"
#include "linker/lkexpr.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "util/strutil.h"

namespace skarn {

namespace {

// The ATmega2560's 256 KB are past the reach of a 16-bit word address: an
// indirect call (a function pointer) to code past 128 KB needs EIND and
// jump stubs, which skarn does not make, so its programs stop at 128 KB.
constexpr std::array<Device, 5> kDevices = {{
    {"atmega328p", 0x8000, 0x8000, 0x100, 0x8FF, 0x400, 26 * 4, true, 5},
    {"attiny85", 0x2000, 0x2000, 0x60, 0x25F, 0x200, 15 * 2, false, 25},
    {"atmega32u4", 0x8000, 0x8000, 0x100, 0xAFF, 0x400, 43 * 4, true, 5},
    {"atmega1284p", 0x20000, 0x20000, 0x100, 0x40FF, 0x1000, 35 * 4, true, 51},
    {"atmega2560", 0x40000, 0x20000, 0x200, 0x21FF, 0x1000, 57 * 4, true, 6},
}};

enum class Memory { PROGRAM, DATA, EEPROM };

Memory memory_of(const Area& area) {
  if (area.name == "eeprom") return Memory::EEPROM;
  return (area.flags & A_RAM) ? Memory::DATA : Memory::PROGRAM;
}

constexpr size_t kContributors = 5;

// The modules that use most of one memory, largest first (ties in link
// order), as "file(module)" with their bytes.
void print_contributors(LinkContext& ctx, Memory memory) {
  std::map<const ModuleHeader*, uint32_t> bytes;
  std::vector<const ModuleHeader*> order;
  for (const Area& area : ctx.areas) {
    if (memory_of(area) != memory) continue;
    for (const AreaExtent* ext : area.extents) {
      if (!ext->module || ext->size == 0) continue;
      auto [it, fresh] = bytes.emplace(ext->module, 0);
      if (fresh) order.push_back(ext->module);
      it->second += ext->size;
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](const ModuleHeader* a, const ModuleHeader* b) {
    return bytes[a] > bytes[b];
  });
  if (order.size() > kContributors) order.resize(kContributors);
  print_err(ctx, "  largest users:\n");
  for (const ModuleHeader* m : order) {
    const bool library = m->file && m->file->kind == InputFileKind::LIBRARY_MODULES;
    const std::string file = !m->file ? std::string() : library ? "<library>" : m->file->name;
    print_err(ctx, "    %8u  %s(%s)\n", bytes[m], file.c_str(), m->name.c_str());
  }
}

// One line of the summary; true when the memory overflows.
bool print_use(LinkContext& ctx, const char* what, uint32_t used, uint32_t size) {
  const double percent = size == 0 ? 100.0 : 100.0 * used / size;
  print_err(ctx, "  %-8s %8u of %8u bytes (%.1f%%)%s\n", what, used, size, percent,
            used > size ? ", too large" : "");
  return used > size;
}

}  // namespace

std::span<const Device> all_devices() {
  return kDevices;
}

const Device* find_device(std::string_view name) {
  for (const Device& d : kDevices)
    if (name == d.name) return &d;
  return nullptr;
}

void add_device_bases(LinkContext& ctx) {
  const Device* d = ctx.options.device;
  if (!d) return;
  const std::array<std::string, 3> texts = {
      strprintf("data=%#x.%#x", d->ram_start, d->ram_end),
      strprintf("eeprom=0.%#x", d->eeprom_size - 1),
      strprintf("func_lit:%#x.%#x", d->vector_bytes, d->program_limit),
  };
  auto& defs = ctx.options.base_definitions;
  for (const std::string& text : texts) {
    const std::string name = text.substr(0, text.find_first_of("=:"));
    // A base of the command line or of an object file (the runtime's
    // startup object names the same bounds) is kept as it is.
    if (std::none_of(defs.begin(), defs.end(),
                     [&](const BaseDefinition& b) { return b.name == name; }))
      add_base_definition(ctx, text, false);
  }
}

void print_memory_summary(LinkContext& ctx) {
  const Device* d = ctx.options.device;
  if (!d) return;
  uint32_t program = 0;
  uint32_t data = 0;
  uint32_t eeprom = 0;
  for (const Area& area : ctx.areas) {
    switch (memory_of(area)) {
      case Memory::PROGRAM:
        program += area.size;
        break;
      case Memory::DATA:
        data += area.size;
        break;
      case Memory::EEPROM:
        eeprom += area.size;
        break;
    }
  }
  // Placed, the program ends with its text (only alignment lies between the
  // areas); a link whose placement failed has only the sizes.
  if (ctx.diag.error_count == 0) symbol_find_value(ctx, "__text_end", program);
  print_err(ctx, "Memory use on %s:\n", d->name);
  if (print_use(ctx, "program", program, d->program_limit)) {
    if (d->program_limit < d->flash_size)
      print_err(ctx,
                "  (the %s's flash past %u KB needs EIND and jump stubs, which skarn does not "
                "make)\n",
                d->name, d->program_limit / 1024);
    print_contributors(ctx, Memory::PROGRAM);
  }
  if (print_use(ctx, "data", data, d->ram_end - d->ram_start + 1))
    print_contributors(ctx, Memory::DATA);
  if (print_use(ctx, "eeprom", eeprom, d->eeprom_size)) print_contributors(ctx, Memory::EEPROM);
}

}  // namespace skarn
