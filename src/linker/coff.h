// The COFF file for the AVR Studio debugger: file, optional and section
// headers, the program text, line numbers, symbols with their aux entries and
// the string table, in versions 0 to 2 (-S). The tables grow in memory and the
// file is written at the end; the debug module (debug.h) supplies the
// symbolic information through the calls below when -g is given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "linker/context.h"
#include "linker/debug.h"

namespace skarn {

constexpr uint32_t COFF_HEADERS_SIZE = 128;  // file, optional and two section headers
constexpr size_t COFF_SYMBOL_SIZE = 18;
constexpr size_t COFF_LINE_SIZE = 6;
constexpr size_t COFF_BACKPATCH_LIMIT = 2048;

using CoffEntry = std::array<uint8_t, COFF_SYMBOL_SIZE>;

struct CoffState {
  int32_t version = 0;
  uint32_t time_stamp = 0;

  bool has_text = false;
  uint32_t text_start = 0;
  uint32_t text_size = 0;  // S: the text range rounded up to 4 bytes

  std::vector<CoffEntry> symbols;  // symbols and aux entries, by index
  std::vector<std::array<uint8_t, COFF_LINE_SIZE>> lines;
  std::string strings;  // the string table, size word included; empty if none

  int32_t last_file = -1;          // index of the latest .file symbol
  int32_t last_function_aux = -1;  // index of the latest function's aux entry
  bool tags_written = false;
  bool const_warning_given = false;

  // Struct lookup: the lists of the current source and function, and the
  // file-level lists of the sources written so far.
  std::string file_name;
  DebugStruct* file_structs = nullptr;
  DebugStruct* function_structs = nullptr;
  struct EarlierSource {
    std::string name;
    DebugStruct* structs;
  };
  std::vector<EarlierSource> earlier;

  struct Backpatch {
    int32_t aux_index;  // aux entry whose first word takes the tag index
    std::string name;
  };
  std::vector<Backpatch> backpatch;
};

// When the COFF file is created: the time of the link it will carry, read
// before anything is linked so that a bad SOURCE_DATE_EPOCH stops the link
// before any file is written.
void coff_open(LinkContext& ctx);

// True when `type` is a debug type string the COFF writer can translate:
// the reader refuses the others while the COFF file is to be written.
bool coff_type_well_formed(const std::string& type);

// After the map file: the text range, and without -g the only .file symbol.
void coff_begin(LinkContext& ctx);

// Debug-driven calls, in the order the debug module walks a source.
void coff_file(LinkContext& ctx, const std::string& name);
void coff_structs(LinkContext& ctx, DebugStruct* list, bool function_level);
void coff_function(LinkContext& ctx, const std::string& name, int32_t line, int32_t address,
                   const std::string& type, int32_t size);
void coff_block(LinkContext& ctx, char which, int32_t line, int32_t address);
void coff_symbol(LinkContext& ctx, const std::string& name, char sym_class, int32_t value,
                 const std::string& type, int16_t section);
void coff_line(LinkContext& ctx, int32_t relative_line, int32_t address);
void coff_function_end(LinkContext& ctx, int32_t line);
// At the end of each source (final false) and after the last (final true).
void coff_resolve(LinkContext& ctx, bool final);

// After the debug file: section symbols, the whole file, and closing it.
void coff_finish(LinkContext& ctx);

}  // namespace skarn
