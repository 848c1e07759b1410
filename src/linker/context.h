// The state of one link. Every module takes a LinkContext& as its first
// parameter, and a module's private state is a struct of its own held here
// (SymbolTable of lksym, PlacementState of lkarea, CompressorState of the Code
// Compressor, and the states of lklib, debug and coff); so a test can run
// many links in one process. The one state outside the context is the region
// allocator's (util/arena): its free-chunk list and byte totals are
// process-wide, so a later link reuses the chunks an earlier one gave back,
// and nothing a link writes depends on them. The records keep the field
// names of the object-file model; storage lives in deques so that the raw
// links between records stay valid.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/probetable.h"
#include "util/zeroedbytes.h"

namespace skarn {

constexpr int NAME_SIZE = 128;  // names are significant to 128 characters
constexpr int LINE_BUFFER_SIZE = 1024;
constexpr int SYMBOL_BUCKETS = 512;

// ---- Options and input list -------------------------------------------------

enum OutputFormat : unsigned { OUT_HEX = 2, OUT_COFF = 4, OUT_ELF = 8 };

enum class InputFileKind : uint8_t { OBJECT = 0, LIBRARY_MODULES = 1, STARTUP = 2 };

struct InputFile {
  std::string name;
  InputFileKind kind = InputFileKind::OBJECT;
};

struct GlobalDefinition {
  std::string text;  // the -d value as given
};

struct BaseDefinition {
  std::string name;  // area name, at most NAME_SIZE characters
  std::string text;  // whole definition text, area name included
  // Where a "!b" line stood, for the messages about it; none for -b.
  std::optional<std::string> source;
  int line = 0;
};

struct Device;

struct LinkOptions {
  unsigned formats = OUT_HEX | OUT_COFF;
  std::string output_base;
  std::string library_dir;
  std::string startup_file = "crtAVR.o";
  bool no_defaults = false;
  int32_t fill_pattern = 0xFF;
  bool fill_all = false;
  bool compress = false;
  // 1 with -O; 2 with -Z, the stronger level (it implies -O and goes beyond
  // the plain compressor wherever that saves bytes safely).
  int compress_level = 0;
  int compress_dumps = 0;
  uint32_t wrap_size = 0;
  int32_t coff_version = 0;
  int32_t debug_level = 0;
  // The avr-gcc architecture number of the device (5: avr5, the ATmega328P
  // when no -mmcu names one), for the ELF file's e_flags.
  uint32_t elf_arch = 5;
  std::vector<BaseDefinition> base_definitions;      // order of first appearance
  std::vector<GlobalDefinition> global_definitions;  // command-line order
  // -mmcu=NAME: the device, or null (it also sets elf_arch).
  const Device* device = nullptr;
};

// Program memory as the link lays it out: the base definitions of func_lit
// set its limits (lkarea), and the image is sized from them (image_size_for).
struct LinkLayout {
  uint32_t flash_end = 0xFFFF;  // last byte address of program memory
  uint32_t code_start = 0;      // first byte address after the vectors
  uint32_t image_size = 0;      // bytes of the memory image; 0 until sized
};

// ---- Modules, symbols, areas -------------------------------------------------

struct AreaExtent;
struct Area;
struct ModuleHeader;
struct DebugFile;  // debug records attached to an extent (debug module)

enum SymbolFlags : uint8_t { SYM_REFERENCED = 1, SYM_DEFINED = 2, SYM_ABSOLUTE = 4 };

struct Symbol {
  Symbol* next = nullptr;  // next symbol of the same bucket
  AreaExtent* extent = nullptr;
  uint8_t flags = 0;
  uint32_t value = 0;        // offset within extent, or the absolute value
  uint32_t final_value = 0;  // address after compression; 0 = not set
  std::string name;
};

struct ModuleHeader {
  InputFile* file = nullptr;
  // The slots grow with the records, up to the counts of the H record, so
  // they may be fewer than announced: an index past their end is an empty
  // slot. The reader adds at most one empty area slot for lkarea to fill.
  int32_t area_count = 0;
  std::vector<AreaExtent*> areas;  // A-record order; R and P records index it
  int32_t symbol_count = 0;
  std::vector<Symbol*> symbols;  // S-record order
  std::string name;
};

enum AreaFlags : uint8_t { A_OVR = 0x04, A_ABS = 0x08, A_PAG = 0x10, A_RAM = 0x20 };
enum AreaState : uint8_t { AREA_BASED = 0x01, AREA_BASE_LISTED = 0x02 };

// One piece of a memory section. A section is the singly linked list of
// ranges starting at an Area's address_range; areas that inherit a section
// share the same first range, so allocating for one moves the free address
// seen by all of them.
struct MemoryRange {
  MemoryRange* next = nullptr;
  uint32_t free = 0;  // next free address
  uint32_t high = 0;  // inclusive upper bound
};

struct AreaExtent {
  Area* area = nullptr;
  ModuleHeader* module = nullptr;
  uint32_t address = 0;
  uint32_t size = 0;
  DebugFile* debug_head = nullptr;
  DebugFile* debug_tail = nullptr;
};

struct Area {
  std::vector<AreaExtent*> extents;  // A-record order; the end marker goes in front
  uint32_t address = 0;
  MemoryRange* address_range = nullptr;
  uint32_t size = 0;
  uint8_t state = 0;
  uint8_t flags = 0;
  std::string name;
};

// ---- Image and relocation ---------------------------------------------------

// Both arrays start as untouched zero pages, so that a small program in a
// large program memory costs the pages it writes. An image made for a link
// gets its fill pattern in the unwritten bytes only when a reader asks for
// them (image_find): up to then the unwritten bytes at or past filled_end
// are zero. No byte at or past marked_end is marked, so the readers of
// marks pass over the untouched pages of a small program's image.
struct Image {
  int memory_map = 0;
  uint32_t size = 0;
  ZeroedBytes marks;  // 1 where an address was written
  ZeroedBytes bytes;
  uint8_t fill = 0;
  uint32_t filled_end = 0;
  uint32_t marked_end = 0;
};

// The current T record: values 0 and 1 are its address, the rest data bytes.
struct RelocBuffer {
  static constexpr int kMaxValues = 16;
  std::array<int32_t, kMaxValues> values{};
  std::array<bool, kMaxValues> keep{};
  int rtcnt = 0;
  uint8_t ext_addr = 0;  // bits 16-23 of the relocated record address
};

// Out-of-reach RJMP/RCALL turned into JMP/CALL placeholders under -O.
struct BranchTable {
  struct Entry {
    uint32_t address;      // instruction byte address
    uint32_t target_word;  // target word address
  };
  std::vector<Entry> entries;
  bool sorted = false;
};

// A field where relocation stored an address of the program text outside the
// transfers that the Code Compressor decodes (-Z): an LDI immediate, a word or
// a byte of initialised data or of a program-memory table. After compression
// the moved address is stored there in the same encoding.
struct CodeAddressField {
  enum Kind : uint8_t { IMMEDIATE, WORD, BYTE };
  uint32_t position = 0;  // byte address of the field in program memory
  uint32_t target = 0;    // byte address of the code it refers to
  uint32_t mode = 0;      // relocation mode bits (R_HIBYTE, R_NEGATE, R_WORDADR)
  Kind kind = WORD;
  bool high_byte_first = false;  // WORD: the object file's byte order
  std::string place;             // "file(line)" of the R record, for messages
};

// ---- Diagnostics ------------------------------------------------------------

struct Diagnostics {
  std::optional<std::string> source_name;
  int32_t line_number = 0;
  int32_t error_count = 0;
  std::string program_name = "skarn";
  std::ostream* out = nullptr;  // usage text and the one COFF warning
  std::ostream* err = nullptr;  // everything else
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// ---- Object reader ----------------------------------------------------------

// A cursor over NUL-terminated text: the current line, or a stored
// definition text while expressions are evaluated.
struct Scanner {
  const char* pos = "";
};

// The whole contents of an input file. Each file is read once per link:
// library processing reads the object files first, and both passes read
// every file from here.
struct FileText {
  std::string bytes;
  bool complete = true;  // false: reading failed after `bytes`
};

struct ReaderState {
  // The current line without its line end, followed by a NUL. It stands in
  // the file's text: the reader writes the NUL over the line end and puts
  // the line end back before it moves on.
  std::string_view line;
  Scanner scan;
  std::list<InputFile>::iterator current_file;
  bool file_started = false;                             // current_file is valid
  std::unordered_map<std::string, FileText> file_texts;  // by file name
  FileText* text = nullptr;                              // of current_file, null before it is read
  size_t text_pos = 0;                                   // start of the next line in text->bytes
  char* line_end = nullptr;                              // the character the NUL replaces, if any
  char line_end_char = 0;
  int radix = 10;
  bool high_byte_first = false;  // set only by radix lines, never reset
  int pass = 0;
  size_t next_header = 0;               // second pass: index of the next header to take
  ModuleHeader* open_header = nullptr;  // first pass: the module being read, not yet checked
};

// ---- Module states ----------------------------------------------------------

// lksym: the global symbol table. The buckets' chains, newest symbol first,
// give the order the map and the reports show; other modules read them.
struct SymbolTable {
  std::array<Symbol*, SYMBOL_BUCKETS> buckets{};
  std::deque<Symbol> storage;
  // Finds names for symbol_lookup. Eight slots share a cache line.
  struct IndexSlot {
    uint32_t hash = 0;
    uint32_t number = 0;  // position in storage + 1; 0: empty
    bool used() const { return number != 0; }
  };
  ProbeTable<IndexSlot> index;
  // The word addresses of the text area's symbols, sorted, for
  // isTextAreaSymbol while a decoding pass runs (TextSymbolScope, lksym.h).
  // Built at the pass's first question and dropped when the pass ends, so it
  // never outlives the symbol values and area addresses it was taken from.
  struct TextSymbolIndex {
    int open_scopes = 0;
    bool built = false;
    std::vector<uint32_t> words;
  };
  TextSymbolIndex text_symbols;
};

// lkarea: the storage of extents and memory ranges, and placement's values.
struct PlacementState {
  std::deque<AreaExtent> extents;
  std::deque<MemoryRange> ranges;
  std::string last_allocated_name;
  MemoryRange* contiguous_range = nullptr;  // the one range of idata or data
  int not_large_enough_count = 0;
};

struct CompressionJob;

// The Code Compressor (optimize and its opt_ files), and what the rest of the
// link reads of it.
struct CompressorState {
  // Words of a JMP/CALL (2), or 1 when they are one-word placeholders; chosen
  // at the start of each run, read by decoding.
  int call_size = 2;
  // Where a relocation first stored an address of the program text outside
  // the places the compressor re-targets ("file(line)"), written by lkrloc;
  // empty when none.
  std::string untracked_text_address;
  // -Z: every other stored address of the program text, in relocation order
  // (lkrloc writes them, the compressor rewrites them).
  std::vector<CodeAddressField> code_addresses;
  bool compressed = false;                // the image holds the compressed program
  uint32_t created_procedures_start = 0;  // word address, after compression
  std::unique_ptr<CompressionJob> job;    // the job in use, until the link ends
};

// State owned by later modules, defined in their own headers.
struct LibraryState;
struct DebugState;
struct CoffState;
struct ElfState;

// ---- The link ---------------------------------------------------------------

struct LinkContext {
  LinkContext(std::ostream& out, std::ostream& err);
  ~LinkContext();
  LinkContext(const LinkContext&) = delete;
  LinkContext& operator=(const LinkContext&) = delete;

  LinkOptions options;
  LinkLayout layout;
  std::list<InputFile> input_files;  // command-line order
  Diagnostics diag;

  // Exit-time clean-up, run by the program entry in reverse registration order.
  std::vector<std::string> delete_at_exit;  // "@-" response files (at most 10)
  std::string temp_file;                    // extracted library modules
  bool temp_file_registered = false;

  ReaderState reader;
  std::deque<ModuleHeader> header_list;
  ModuleHeader* current_header = nullptr;

  SymbolTable symbols;
  bool defining_globals = false;  // -d values are being evaluated (lkexpr)

  std::deque<Area> areas;                // order of first appearance
  AreaExtent* current_extent = nullptr;  // latest A record of pass 1
  PlacementState placement;

  std::unique_ptr<Image> image;
  RelocBuffer reloc;
  BranchTable branch_table;

  // Driver state.
  bool outputs_created = false;  // from here a failed link empties its outputs
  FilePtr hex_stream;
  FilePtr coff_stream;
  std::string coff_name;
  FilePtr eep_stream;

  CompressorState compressor;
  std::unique_ptr<LibraryState> library;
  std::unique_ptr<DebugState> debug;
  std::unique_ptr<CoffState> coff;
  std::unique_ptr<ElfState> elf;
};

}  // namespace skarn
