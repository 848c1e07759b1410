// DWARF version 2 line information: per source file a compile unit (name,
// code range, offset of its line program) and a line program with one
// sequence per function, rows in address order, ended at the function's end.
// Addresses are program-memory byte addresses, as the AVR debuggers expect.
#include "linker/lkdwarf.h"

#include <algorithm>
#include <string>

#include "linker/debug.h"
#include "util/lebytes.h"

namespace skarn {

namespace {

constexpr uint8_t DW_TAG_compile_unit = 0x11;
constexpr uint8_t DW_AT_name = 0x03, DW_AT_stmt_list = 0x10, DW_AT_low_pc = 0x11,
                  DW_AT_high_pc = 0x12, DW_AT_producer = 0x25;
constexpr uint8_t DW_FORM_addr = 0x01, DW_FORM_data4 = 0x06, DW_FORM_string = 0x08;
constexpr uint8_t DW_LNS_copy = 1, DW_LNS_advance_pc = 2, DW_LNS_advance_line = 3;
constexpr uint8_t DW_LNE_end_sequence = 1, DW_LNE_set_address = 2;
constexpr uint8_t kOpcodeBase = 13;

struct Row {
  uint32_t address;
  int32_t line;
};

struct Sequence {
  std::vector<Row> rows;
  uint32_t end = 0;
};

// The rows of a function (source lines, in address order) and its end: the
// address of its end record, else just past its last row.
Sequence sequence_of(const DebugFunc& f) {
  Sequence s;
  bool has_end = false;
  for (const DebugLine* l = f.lines.head; l; l = l->next) {
    if (l->line > 0) s.rows.push_back({static_cast<uint32_t>(l->address), l->line});
    if (l->line == DEBUG_LINE_FUNCTION_END) {
      s.end = static_cast<uint32_t>(l->address);
      has_end = true;
    }
  }
  std::stable_sort(s.rows.begin(), s.rows.end(),
                   [](const Row& a, const Row& b) { return a.address < b.address; });
  if (!s.rows.empty() && (!has_end || s.end <= s.rows.back().address))
    s.end = s.rows.back().address + 2;
  return s;
}

void set_address(LeBytes& o, uint32_t address) {
  o.u8(0);  // extended opcode
  o.uleb(5);
  o.u8(DW_LNE_set_address);
  o.u32(address);
}

// One line program; returns its offset in .debug_line.
uint32_t write_line_program(LeBytes& o, const std::string& file,
                            const std::vector<Sequence>& sequences) {
  const auto start = static_cast<uint32_t>(o.size());
  o.u32(0);  // unit length, patched
  o.u16(2);  // version
  const size_t header_length_at = o.size();
  o.u32(0);                        // header length, patched
  o.u8(1);                         // minimum instruction length: addresses count bytes
  o.u8(1);                         // default is_stmt
  o.u8(static_cast<uint8_t>(-5));  // line base
  o.u8(14);                        // line range
  o.u8(kOpcodeBase);
  for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) o.u8(n);
  o.u8(0);  // no include directories: the file name is the whole path
  o.str(file);
  o.uleb(0);  // directory
  o.uleb(0);  // modification time
  o.uleb(0);  // length
  o.u8(0);
  o.patch32(header_length_at, static_cast<uint32_t>(o.size() - header_length_at - 4));
  for (const Sequence& s : sequences) {
    set_address(o, s.rows.front().address);
    uint32_t address = s.rows.front().address;
    int32_t line = 1;
    for (const Row& r : s.rows) {
      if (r.address != address) {
        o.u8(DW_LNS_advance_pc);
        o.uleb(r.address - address);
        address = r.address;
      }
      if (r.line != line) {
        o.u8(DW_LNS_advance_line);
        o.sleb(r.line - line);
        line = r.line;
      }
      o.u8(DW_LNS_copy);
    }
    o.u8(DW_LNS_advance_pc);
    o.uleb(s.end - address);
    o.u8(0);
    o.uleb(1);
    o.u8(DW_LNE_end_sequence);
  }
  o.patch32(start, static_cast<uint32_t>(o.size() - start - 4));
  return start;
}

}  // namespace

DwarfSections dwarf_build(LinkContext& ctx) {
  DwarfSections d;
  if (!ctx.debug) return d;
  LeBytes abbrev(d.abbrev), info(d.info), line(d.line);
  for (const DebugSource& src : ctx.debug->sources) {
    std::vector<Sequence> sequences;
    for (const DebugFunc* f = src.file->functions.head; f; f = f->next) {
      Sequence s = sequence_of(*f);
      if (!s.rows.empty()) sequences.push_back(std::move(s));
    }
    if (sequences.empty()) continue;
    // The debug records keep paths with backslashes; the debuggers want slashes.
    std::string name = src.file->name;
    std::replace(name.begin(), name.end(), '\\', '/');
    uint32_t low = sequences.front().rows.front().address, high = 0;
    for (const Sequence& s : sequences) {
      low = std::min(low, s.rows.front().address);
      high = std::max(high, s.end);
    }
    const uint32_t program = write_line_program(line, name, sequences);
    const auto unit = info.size();
    info.u32(0);  // unit length, patched
    info.u16(2);  // version
    info.u32(0);  // the one abbreviation table
    info.u8(4);   // address size
    info.uleb(1);
    info.str(name);
    info.u32(program);
    info.u32(low);
    info.u32(high);
    info.str("skarn");
    info.patch32(unit, static_cast<uint32_t>(info.size() - unit - 4));
  }
  if (d.info.empty()) return d;
  abbrev.uleb(1);
  abbrev.uleb(DW_TAG_compile_unit);
  abbrev.u8(0);  // no children
  for (const auto& [attribute, form] :
       {std::pair{DW_AT_name, DW_FORM_string}, std::pair{DW_AT_stmt_list, DW_FORM_data4},
        std::pair{DW_AT_low_pc, DW_FORM_addr}, std::pair{DW_AT_high_pc, DW_FORM_addr},
        std::pair{DW_AT_producer, DW_FORM_string}}) {
    abbrev.uleb(attribute);
    abbrev.uleb(form);
  }
  abbrev.u8(0);
  abbrev.u8(0);
  abbrev.u8(0);  // end of the table
  return d;
}

}  // namespace skarn
