// Library processing: classifies the input files, reads the symbol lines of
// the object files and the module index of every archive, selects the needed
// archive modules depth first and copies them into one temporary object file
// that replaces the archives at the end of the input list. Reading that file
// is left to the object reader; removing it at exit (when it was made by
// name, not in memory) to the program entry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linker/context.h"
#include "linker/lkelfin.h"
#include "util/probetable.h"

namespace skarn {

// Texts of the index (symbol and module names), kept for the whole link in
// large blocks: one allocation per block instead of one per name.
class NameStore {
 public:
  std::string_view keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t room_ = 0;
};

struct LibraryModule {
  std::string_view name;         // M line without its last character (the newline)
  long offset = 0;               // file position just after the module's start line
  size_t length = 0;             // of the lines up to the end line: what extraction copies
  std::FILE* archive = nullptr;  // one of LibraryState::archives
  bool needed = false;
};

// The first definition of every name and the module that made it (null: an
// object file). Look-ups only, so no order of this table reaches the
// selection or the temporary file.
class DefinitionTable {
 public:
  struct Entry {
    const char* name = nullptr;  // null: a free slot
    uint32_t size = 0;
    uint32_t hash = 0;
    LibraryModule* module = nullptr;
    bool used() const { return name != nullptr; }
  };
  // The entry of `name`, or null.
  const Entry* find(std::string_view name) const;
  // Enters `name` unless it is there already (the first definition wins),
  // its text copied into `names`, or taken as it is where `names` is null
  // (a text that outlives the table).
  void add(std::string_view name, LibraryModule* module, NameStore* names);

 private:
  const Entry* find(std::string_view name, uint32_t hash) const;

  ProbeTable<Entry> table_;
};

struct LibraryState {
  LibraryState() = default;
  LibraryState(const LibraryState&) = delete;
  LibraryState& operator=(const LibraryState&) = delete;
  ~LibraryState();

  NameStore names;
  DefinitionTable definitions;
  // References of the object files in file order; walked newest first.
  std::vector<std::string_view> reference_list;
  std::deque<LibraryModule> module_storage;
  // Every complete module of every archive: archives in input order, modules
  // in file order.
  std::vector<LibraryModule*> module_list;
  struct OpenArchive {
    FilePtr stream;
    std::string name;  // as given
    // An ar archive of ELF objects converted to a skarn archive: the text
    // `stream` reads, from which modules are copied too.
    std::unique_ptr<std::string> converted = nullptr;
    // Its members not converted yet, and where its frames start in module_list.
    DeferredArchivePtr deferred = nullptr;
    size_t first_module = 0;
  };
  std::vector<OpenArchive> archives;  // open until the link ends
  // Members of converted archives that could not be converted, with the
  // message that selecting one of them reports.
  std::vector<std::pair<const LibraryModule*, std::string>> unconverted;
  // The texts the indexes were read from, kept for extraction and for the
  // names that point into them: `data` holds the archive's bytes from file
  // position `origin` on. An archive is mapped where the system allows it,
  // else read whole into `read_texts`.
  struct ArchiveText {
    std::FILE* archive = nullptr;
    const char* data = nullptr;
    size_t size = 0;
    long origin = 0;
  };
  std::vector<ArchiveText> texts;
  std::deque<std::string> read_texts;
  std::vector<std::pair<void*, size_t>> mappings;  // unmapped with the state
  // The anonymous temporary file, open until the link ends (-1: none, or a
  // named one, closed once written).
  int temp_fd = -1;
};

// Does everything: on return the input list holds only object files, the last
// one the temporary file of kind LIBRARY_MODULES when an archive was given.
// Exits with status 1 after any error.
void process_input_files(LinkContext& ctx);

// The steps, exposed for tests. read_library_index reports its errors with
// the current source name and line number; a read failure is left in the
// stream's error flag for the caller to report.
void read_library_index(LinkContext& ctx, std::FILE* archive);
// Selects the modules that `count` references from `references` on need,
// newest first, depth first.
void mark_needed(LinkContext& ctx, const std::string_view* references, size_t count);
// Writes the needed modules in module_list order to the temporary file open
// as `temp_fd` (named ctx.temp_file in messages), and keeps that text for the
// passes; false after a reported error. Modules are read back from their
// archives by position.
bool extract_modules(LinkContext& ctx, int temp_fd);

// ctx.library, created on first use.
LibraryState& library_state(LinkContext& ctx);

// After the startup object or an archive was not found: where they are
// looked for and how to do without the default ones (one line on the error
// stream; `default_files`: the startup object or libcAVR.a).
void print_library_hint(LinkContext& ctx, bool default_files);

// The archive, as the user named it, that the extracted library module of
// `header` came from; empty when that cannot be told (a module of more than
// one header, or no archive at all).
std::string library_module_archive(const LinkContext& ctx, const ModuleHeader& header);

}  // namespace skarn
