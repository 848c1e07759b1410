// Source-level debug information: the "d" records of the object files,
// collected in the first pass on the area extent current when they are read;
// after the link, their relocation to absolute addresses, the merging of the
// pieces of one source file, the debug file ("dbg") and the walk that gives
// the COFF writer (coff.h) its symbolic information; coff.h owns the bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "linker/context.h"

namespace skarn {

// A list in insertion order through the records' own `next` links. Merging
// one source's pieces splices whole lists, so a record belongs to one list.
template <class T>
struct DebugList {
  T* head = nullptr;
  T* tail = nullptr;
  void append(T* item) {
    if (tail)
      tail->next = item;
    else
      head = item;
    tail = item;
  }
  void splice(DebugList& other) {
    if (!other.head) return;
    if (tail)
      tail->next = other.head;
    else
      head = other.head;
    tail = other.tail;
  }
};

struct DebugField {
  DebugField* next = nullptr;
  std::string text;  // offset, name and type, as read
};

struct DebugStruct {
  DebugStruct* next = nullptr;
  DebugList<DebugField> fields;
  int32_t tag_index = 0;  // COFF symbol index of its tag; 0 until written
  std::string name;       // the text after its first blank
  bool is_struct = true;  // false for a union
  std::string text;       // size and name, as read
};

// class: 'l' local on the stack, 'r' register, 's' static, 'e' global.
struct DebugSym {
  DebugSym* next = nullptr;
  int32_t value = 0;             // address, stack offset or register number
  AreaExtent* extent = nullptr;  // file-level symbols: the extent they belong to
  std::string type;
  char sym_class = 0;
  std::string name;
};

// Line values: > 0 a source line, -1 a function's start marker (its first
// entry), -2 a block end (the next entry holds its line and address), 0 the
// end of the function.
struct DebugLine {
  DebugLine* next = nullptr;
  int32_t address = 0;  // extent-relative when read, absolute after consolidation
  int32_t line = 0;
};

constexpr int32_t DEBUG_LINE_FUNCTION_START = -1;
constexpr int32_t DEBUG_LINE_BLOCK_END = -2;
constexpr int32_t DEBUG_LINE_FUNCTION_END = 0;

struct DebugFunc {
  DebugFunc* next = nullptr;
  DebugList<DebugLine> lines;
  int32_t address = 0;  // extent-relative when read, absolute after consolidation
  std::string type;
  char func_class = 0;  // kept, not used
  std::string stack;    // the stack record's text; kept, not used
  DebugList<DebugSym> locals;
  DebugList<DebugStruct> structs;
  std::string name;  // "?" for an anonymous function
  // Where its func record was read, for the checks at the end of the input.
  std::string file_name;
  std::optional<std::string> source;
  int32_t source_line = 0;
  bool refused = false;  // its lines are incomplete: nothing is written of it
};

struct DebugFile {
  DebugFile* next = nullptr;  // next file of the same extent
  DebugList<DebugFunc> functions;
  DebugList<DebugSym> symbols;
  DebugList<DebugStruct> structs;
  std::string name;  // the source path, with backslashes for slashes
};

// One per distinct source name (ignoring case) per Area; its file receives
// the lists of every later piece of the same name.
struct DebugSource {
  DebugFile* file = nullptr;
  Area* area = nullptr;
};

struct DebugState {
  std::deque<DebugFile> files;
  std::deque<DebugFunc> funcs;
  std::deque<DebugLine> lines;
  std::deque<DebugSym> syms;
  std::deque<DebugStruct> structs;
  std::deque<DebugField> fields;

  // Reader: these persist across modules until a record replaces them.
  DebugFile* current_file = nullptr;
  DebugFunc* current_func = nullptr;
  DebugStruct* current_struct = nullptr;

  std::vector<DebugSource> sources;  // built by consolidation
};

// Reads one debug record; the scan position is just after the 'd'.
// Does nothing outside the first pass.
void debug_record(LinkContext& ctx);

// After the first pass: every function's lines must hold what the writer
// walks (a start marker first for a named function, a line after it, and
// after each block end the line that ends the block). A function that does
// not is an input error, reported at its func record, and is not written.
void debug_check_functions(LinkContext& ctx);

// Relocates and merges the records, then writes `output_base`.dbg and, when
// the COFF file is written, drives the COFF writer's debug calls.
void debug_write(LinkContext& ctx, const std::string& output_base);

}  // namespace skarn
