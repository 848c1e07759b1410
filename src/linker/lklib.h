// Library processing: classifies the input files, reads the symbol lines of
// the object files and the module index of every archive, selects the needed
// archive modules depth first and copies them into one temporary object file
// that replaces the archives at the end of the input list. Reading that file
// is left to the object reader; removing it at exit to the program entry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "linker/context.h"

namespace skarn {

struct LibraryModule;

enum class LibrarySymbolKind : uint8_t { DEFINITION, REFERENCE };

struct LibrarySymbol {
  std::string name;  // at most NAME_SIZE characters
  LibrarySymbolKind kind = LibrarySymbolKind::DEFINITION;
  LibraryModule* module = nullptr;  // null: defined by an object file
};

struct LibraryModule {
  std::string name;   // M line without its last character (the newline)
  long offset = 0;    // stream position just after the module's start line
  size_t length = 0;  // of the lines up to the end line: what extraction copies
  // The module's references in file order; selection walks them newest first.
  std::vector<LibrarySymbol*> references;
  std::FILE* archive = nullptr;  // one of LibraryState::archives
  bool needed = false;
};

struct LibraryState {
  // The first definition of every name. Keys view the entries' own names
  // (deque elements never move). Look-ups only: no order of this table
  // reaches the selection or the temporary file.
  std::unordered_map<std::string_view, LibrarySymbol*> definitions;
  std::deque<LibrarySymbol> symbol_storage;
  // References of the object files in file order; walked newest first.
  std::vector<LibrarySymbol*> reference_list;
  std::deque<LibraryModule> module_storage;
  // Every complete module of every archive: archives in input order, modules
  // in file order.
  std::vector<LibraryModule*> module_list;
  struct OpenArchive {
    FilePtr stream;
    std::string name;  // as given
  };
  std::vector<OpenArchive> archives;  // open until the link ends
  std::vector<char> read_buffer;      // reused by every archive read
};

// The definition of `name`, or null.
LibrarySymbol* library_lookup(LibraryState& lib, std::string_view name);

// Does everything: on return the input list holds only object files, the last
// one the temporary file of kind LIBRARY_MODULES when an archive was given.
// Exits with status 1 after any error.
void process_input_files(LinkContext& ctx);

// The steps, exposed for tests. read_library_index reports its errors with
// the current source name and line number; a read failure is left in the
// stream's error flag for the caller to report.
void read_library_index(LinkContext& ctx, std::FILE* archive);
void mark_needed(LinkContext& ctx, const std::vector<LibrarySymbol*>& references);
// Writes the needed modules in module_list order to the temporary file open
// as `temp_fd` (named ctx.temp_file in messages), and keeps that text for the
// passes; false after a reported error. Modules are read back from their
// archives by position.
bool extract_modules(LinkContext& ctx, int temp_fd);

// ctx.library, created on first use.
LibraryState& library_state(LinkContext& ctx);

}  // namespace skarn
