// The COFF writer. Symbols, aux entries, line numbers and long names are
// gathered in memory, with forward links (next .file, next function, end of
// a struct, tags named before they are written) patched once known; the file
// is written in one go at the end. All fields are little-endian. What the
// symbols mean comes from the debug module; this file only encodes them.
#include "linker/coff.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "linker/lksubs.h"

namespace skarn {

namespace {

// Copied into the first two bytes of the file header by coff_finish.
constexpr uint16_t kMagic = 0x0A12;
constexpr uint16_t kOptionalMagic = 0xC0DE;
constexpr uint16_t kOptionalHeaderSize = 28;
constexpr uint32_t kBssAddress = 0x60;
constexpr size_t kFileNamePerAux = 14;

// Storage classes.
constexpr uint8_t C_AUTO = 1;
constexpr uint8_t C_EXT = 2;
constexpr uint8_t C_STAT = 3;
constexpr uint8_t C_EXTDEF = 5;
constexpr uint8_t C_MOS = 8;
constexpr uint8_t C_STRTAG = 10;
constexpr uint8_t C_MOU = 11;
constexpr uint8_t C_UNTAG = 12;
constexpr uint8_t C_REG = 17;
constexpr uint8_t C_FIELD = 18;
constexpr uint8_t C_BLOCK = 100;
constexpr uint8_t C_FCN = 101;
constexpr uint8_t C_EOS = 102;
constexpr uint8_t C_FILE = 103;

constexpr int16_t SECTION_DEBUG = -2;
// Section numbers count from 1 in the order coff_finish lays out its section headers, .text first
// and .bss second. Swapping those headers means swapping these two values as well.
constexpr int16_t SECTION_TEXT = 1;
constexpr int16_t SECTION_BSS = 2;

// Base type codes by their one-character names; '-' marks unused codes.
constexpr char kTypeMap[] = "--CSILD-X---csil";

// Keeps just the low 16 bits; put32 relies on this to split a word. For example, 0x12345678
// through put32 is stored as 78 56 34 12.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// The last byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

CoffState& state(LinkContext& ctx) {
  LINK_CHECK(ctx, ctx.coff != nullptr);
  return *ctx.coff;
}

int32_t next_index(const CoffState& c) {
  return static_cast<int32_t>(c.symbols.size());
}

// The pointer lasts until the next entry is added, because growing the vector may move its
// storage. Code that holds an entry across an add must keep the index and call this again.
uint8_t* entry(CoffState& c, int32_t index) {
  return c.symbols[static_cast<size_t>(index)].data();
}

// A new entry starts out all zero, so fields nobody sets read as 0 and the aux count at byte 17
// can simply be incremented.
int32_t new_entry(LinkContext& ctx, CoffState& c) {
  try {
    c.symbols.emplace_back();
  } catch (const std::bad_alloc&) {
    consistency_failure(ctx, "symbol_table", __FILE_NAME__, __LINE__);
  }
  return next_index(c) - 1;
}

// Up to 8 bytes sit in the entry itself, zero-padded, with no terminator at exactly 8. A longer
// name leaves the first four bytes zero and puts its string table offset in the next four. Offsets
// include the table's own 4-byte size word: a first 9-character name lands at 4, the next long
// name at 4 + 9 + 1 = 14.
void set_name(LinkContext& ctx, CoffState& c, uint8_t* e, const std::string& name) {
  if (name.size() <= 8) {
    std::memcpy(e, name.data(), name.size());
    return;
  }
  try {
    if (c.strings.empty()) c.strings.assign(4, '\0');
    put32(e + 4, static_cast<uint32_t>(c.strings.size()));
    c.strings.append(name);
    c.strings.push_back('\0');
  } catch (const std::bad_alloc&) {
    consistency_failure(ctx, "string_table", __FILE_NAME__, __LINE__);
  }
}

// Layout of a symbol entry: name at 0, value at 8, section at 12, type at 14 (filled in by
// TypeParser), storage class at 16 and aux count at 17. The returned index stays valid as the
// table grows.
int32_t add_symbol(LinkContext& ctx, CoffState& c, const std::string& name, uint32_t value,
                   int16_t section, uint8_t storage_class) {
  const int32_t index = new_entry(ctx, c);
  uint8_t* e = entry(c, index);
  set_name(ctx, c, e, name);
  put32(e + 8, value);
  put16(e + 12, static_cast<uint16_t>(section));
  e[16] = storage_class;
  return index;
}

// Aux entries follow their symbol directly; each raises its count.
int32_t add_aux(LinkContext& ctx, CoffState& c, int32_t symbol) {
  // The entry is created before the count is touched, so the pointer to the symbol is taken after
  // any move of the table. Nothing else may be added between a symbol and its last aux entry, or
  // the count would cover a foreign entry.
  const int32_t index = new_entry(ctx, c);
  entry(c, symbol)[17]++;
  return index;
}

void add_line(LinkContext& ctx, CoffState& c, uint32_t address, uint32_t line) {
  std::array<uint8_t, COFF_LINE_SIZE> l{};
  put32(l.data(), address);
  put16(l.data() + 4, line);
  try {
    c.lines.push_back(l);
  } catch (const std::bad_alloc&) {
    consistency_failure(ctx, "lineno_table", __FILE_NAME__, __LINE__);
  }
}

// The .file chain: each .file symbol's value is the index of what follows it.
void patch_last_file(CoffState& c) {
  // Does nothing before the first .file symbol, while last_file is still -1. Calling it again
  // overwrites the earlier value.
  if (c.last_file >= 0) put32(entry(c, c.last_file) + 8, static_cast<uint32_t>(next_index(c)));
}

// ---- Struct tags ------------------------------------------------------------

int32_t find_in(DebugStruct* list, const std::string& name) {
  // A tag_index of 0 stands for "not written yet", so such a struct is passed over and the search
  // goes on; the first written match wins.
  for (DebugStruct* s = list; s; s = s->next)
    if (s->name == name && s->tag_index != 0) return s->tag_index;
  return 0;
}

// A struct whose tag is not written yet counts as not found, so that the
// reference waits for the end of the source instead of keeping 0.
int32_t find_tag(CoffState& c, const std::string& name, bool final) {
  // The innermost scope comes first, so a struct local to the function hides one of the same name
  // at file level. Unless the pass is final, lists of earlier sources are searched too, but just
  // those recorded under the current file name.
  if (int32_t t = find_in(c.function_structs, name)) return t;
  if (int32_t t = find_in(c.file_structs, name)) return t;
  if (final) return 0;
  for (const CoffState::EarlierSource& e : c.earlier)
    if (e.name == c.file_name)
      if (int32_t t = find_in(e.structs, name)) return t;
  return 0;
}

void refer_to_tag(LinkContext& ctx, CoffState& c, int32_t aux, const std::string& name) {
  if (int32_t t = find_tag(c, name, false)) {
    put32(entry(c, aux), static_cast<uint32_t>(t));
    return;
  }
  // Past the limit the reference is dropped with a warning, and its aux entry keeps a tag index of
  // 0. Below it, the aux index is queued for coff_resolve, which fills in the word once the tag is
  // known.
  if (c.backpatch.size() >= COFF_BACKPATCH_LIMIT) {
    print_err(ctx, "warning: internal error - COFF backpatch table overflowed\n");
    return;
  }
  c.backpatch.push_back({aux, name});
}

// ---- Type strings -----------------------------------------------------------

struct TypeParser {
  LinkContext& ctx;
  CoffState& c;
  int32_t symbol;
  const std::string& text;
  const char* p;

  [[noreturn]] void fail(const char* condition) {
    consistency_failure(ctx, condition, __FILE_NAME__, __LINE__);
  }
  void expect(char ch, const char* condition) {
    if (*p != ch) fail(condition);
    ++p;
  }
  bool take(char ch) {
    if (*p != ch) return false;
    ++p;
    return true;
  }
  uint32_t decimal() {
    uint32_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)))
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    return v;
  }
  uint8_t* sym() { return entry(c, symbol); }

  // Each qualifier shifts two bits into d: 1 for a pointer, 2 for a function, 3 for an array. The
  // aux entry with the pointer's size and const mark exists from version 2 on; older versions get
  // a single warning per file instead.
  void pointer(uint32_t& d) {
    const bool konst = take('k');
    if (c.version >= 2) {
      uint8_t* aux = entry(c, add_aux(ctx, c, symbol));
      put16(aux + 6, 2);
      put16(aux + 8, konst ? 1 : 2);
    } else if (!c.const_warning_given) {
      c.const_warning_given = true;
      print_err(ctx, "warning: Studio version below 4.06 does not support 'const' data type\n");
    }
    d = d << 2 | 1;
  }

  // Reads the total size, then up to four dimensions. "A[6:3:2]c" gives size 6 and dimensions 3,
  // 2, 0, 0. A missing number counts as 0. Unlike the pointer's, this aux entry is written in all
  // versions.
  void array(uint32_t& d) {
    expect('[', "*p == '['");
    const uint32_t size = decimal();
    expect(':', "*p == ':'");
    uint32_t dims[4] = {};
    for (int n = 0;; ++n) {
      if (n == 4) {
        print_err(ctx,
                  "warning: COFF debug format does not support more than 4 dimensions in array "
                  "type\n");
        while (*p && *p != ']') ++p;
        break;
      }
      dims[n] = decimal();
      if (!take(':')) break;
    }
    expect(']', "*p == ']'");
    const bool konst = take('k');
    uint8_t* aux = entry(c, add_aux(ctx, c, symbol));
    put16(aux + 6, size);
    for (int n = 0; n < 4; ++n) put16(aux + 8 + 2 * n, dims[n]);
    put16(aux + 16, konst ? 1 : 2);
    d = d << 2 | 3;
  }

  uint32_t struct_reference() {
    const char* end = std::strchr(p, ']');
    if (!end) fail("*p == ']'");
    const std::string name(p, end);
    p = end + 1;
    // The tag index goes into the first word of this aux entry, now or through the backpatch list
    // if the struct has not been written yet.
    refer_to_tag(ctx, c, add_aux(ctx, c, symbol), name);
    return 8;
  }

  uint32_t bit_field() {
    int val = 0;
    uint32_t offset = 0, width = 0;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      offset = decimal();
      ++val;
      if (take(':') && std::isdigit(static_cast<unsigned char>(*p))) {
        width = decimal();
        ++val;
      }
    }
    if (val != 2) fail("val == 2");
    expect(']', "*p == ']'");
    uint8_t* s = sym();
    s[16] = C_FIELD;
    // coff_structs stored the member's byte offset as the value; it becomes a bit offset here. A
    // member at byte 2 with "F[3:4]" gets 2 * 8 + 3 = 19 and a width of 4. This must happen before
    // the aux entry is added below, which may invalidate s.
    put32(s + 8, get32(s + 8) * 8 + offset);
    if (c.version >= 2) put16(entry(c, add_aux(ctx, c, symbol)) + 6, width);
    return 14;
  }

  uint32_t base() {
    const char ch = *p;
    // 'S' and 'F' mean a struct or bit field just when a bracket follows; a plain 'S' goes on to
    // the type map.
    if ((ch == 'S' || ch == 'F') && p[1] == '[') {
      p += 2;
      return ch == 'S' ? struct_reference() : bit_field();
    }
    if (ch == 'V') {
      ++p;
      return 12;
    }
    // The end of the string needs its own test, since strchr would match the map's terminator and
    // yield 16, which does not fit the 4-bit base code.
    const char* at = ch ? std::strchr(kTypeMap, ch) : nullptr;
    if (!at) {
      print_err(ctx, "type == %s\n", text.c_str());
      fail("tymapper[i]");
    }
    ++p;
    return static_cast<uint32_t>(at - kTypeMap);
  }

  void run() {
    if (take('k')) {
      uint8_t* s = sym();
      // A const at the very front moves a symbol from the .bss section to .text. Symbols given
      // another section keep it.
      if (static_cast<int16_t>(s[12] | s[13] << 8) == SECTION_BSS) put16(s + 12, SECTION_TEXT);
    }
    uint32_t d = 0;
    for (;;) {
      if (take('p')) {
        pointer(d);
      } else if (take('f')) {
        take('k');
        d = d << 2 | 2;
      } else if (take('A')) {
        array(d);
      } else {
        break;
      }
    }
    const uint32_t code = base();
    if (*p != 0) fail("*p == 0");
    // The base code takes the low 4 bits and the qualifiers the bits above, the first one read
    // ending up highest. "pc" gives 1 << 4 | 12 = 0x1C. Twelve bits remain for qualifiers, so six
    // fit. The entry is fetched afresh because aux entries may have been added since.
    put16(sym() + 14, d << 4 | code);
  }
};

// Call this right after add_symbol, before anything else is added, since the type's aux entries
// must follow the symbol directly.
void parse_type(LinkContext& ctx, CoffState& c, int32_t symbol, const std::string& type) {
  TypeParser parser{ctx, c, symbol, type, type.c_str()};
  parser.run();
}

// "%d %s..." of struct and field texts (the reader checked their shape).
const char* read_int(const char* p, int32_t& out) {
  char* end = nullptr;
  out = static_cast<int32_t>(std::strtol(p, &end, 10));
  return end;
}

const char* read_word(const char* p, std::string& out) {
  while (*p == ' ' || *p == '\t') ++p;
  const char* start = p;
  while (*p && *p != ' ' && *p != '\t') ++p;
  out.assign(start, p);
  return p;
}

// The header's time of the link. Reproducible builds set SOURCE_DATE_EPOCH
// to the seconds since 1970 that every output should carry instead; a value
// that is not such a number is an error, and the link's own time is used.
uint32_t coff_time_stamp(LinkContext& ctx) {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  // An empty variable is treated like an unset one.
  if (!epoch || !*epoch) return static_cast<uint32_t>(std::time(nullptr));
  uint64_t seconds = 0;
  const char* p = epoch;
  // Stopping once the value passes 32 bits keeps the 64-bit sum from overflowing on long input.
  // 4294967295 is accepted; 4294967296 leaves the loop too large and is reported below, as is a
  // sign, a space or any other trailing character.
  while (std::isdigit(static_cast<unsigned char>(*p)) && seconds <= UINT32_MAX)
    seconds = seconds * 10 + static_cast<unsigned>(*p++ - '0');
  if (*p || seconds > UINT32_MAX) {
    set_error_source(ctx, std::nullopt);
    link_error(ctx, "SOURCE_DATE_EPOCH '%s' is not a number of seconds", epoch);
    return static_cast<uint32_t>(std::time(nullptr));
  }
  return static_cast<uint32_t>(seconds);
}

}  // namespace

// The grammar TypeParser walks: qualifiers, then a base type, then the end.
bool coff_type_well_formed(const std::string& type) {
  const char* p = type.c_str();
  auto digits = [&p] {
    const char* from = p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    return p != from;
  };
  auto take = [&p](char ch) {
    if (*p != ch) return false;
    ++p;
    return true;
  };
  take('k');
  for (;;) {
    if (take('p') || take('f')) {
      take('k');
    } else if (take('A')) {
      if (!take('[')) return false;
      digits();
      if (!take(':')) return false;
      for (int n = 0;; ++n) {
        if (n == 4) {  // dimensions past the fourth are skipped
          while (*p && *p != ']') ++p;
          break;
        }
        digits();
        if (!take(':')) break;
      }
      if (!take(']')) return false;
      take('k');
    } else {
      break;
    }
  }
  if (*p == 'S' && p[1] == '[') {
    const char* end = std::strchr(p + 2, ']');
    if (!end) return false;
    p = end + 1;
  } else if (*p == 'F' && p[1] == '[') {
    p += 2;
    if (!digits() || !take(':') || !digits() || !take(']')) return false;
  } else if (*p == 'V' || (*p && std::strchr(kTypeMap, *p))) {
    ++p;
  } else {
    return false;
  }
  return *p == 0;
}

void coff_open(LinkContext& ctx) {
  ctx.coff = std::make_unique<CoffState>();
  ctx.coff->time_stamp = coff_time_stamp(ctx);
}

void coff_begin(LinkContext& ctx) {
  // The state is rebuilt from scratch, but the time read by coff_open is carried over so that the
  // clock and the environment are not consulted twice.
  const uint32_t time_stamp = ctx.coff ? ctx.coff->time_stamp : coff_time_stamp(ctx);
  ctx.coff = std::make_unique<CoffState>();
  CoffState& c = *ctx.coff;
  c.version = ctx.options.coff_version;
  c.time_stamp = time_stamp;
  c.symbols.reserve(512);
  c.lines.reserve(1024);

  // The text is what was written below flash_end.
  if (const Image* image = image_find_written(ctx, 0)) {
    // The sum is made in 64 bits so that a flash_end of 0xFFFFFFFF does not wrap to 0.
    const auto end = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{ctx.layout.flash_end} + 1, image->marks.size()));
    uint32_t low = 0, high = 0;
    bool found = false;
    for (uint32_t a = 0; a < end;) {
      const MarkRun run = image_next_run(*image, a, end);
      if (run.start == end) break;
      if (!found && run.start < ctx.layout.flash_end) {
        found = true;
        low = run.start;
      }
      // Later runs just push the end out, so gaps between written runs belong to the text range.
      if (found) high = run.end - 1;
      a = run.end;
    }
    if (found) {
      c.has_text = true;
      c.text_start = low;
      // Rounds the length up to a multiple of 4: bytes 0 to 101 are 102 long, and (102 + 3) with
      // the low two bits cleared is 104. Line and symbol offsets in the file build on this size,
      // so it must not change afterwards.
      c.text_size = (high - low + 1 + 3) & ~uint32_t{3};
    }
  }
  if (ctx.options.debug_level == 0) coff_file(ctx, ctx.coff_name);
}

void coff_file(LinkContext& ctx, const std::string& name) {
  CoffState& c = state(ctx);
  // Must come before the new symbol is added, so that the previous .file points at this one.
  patch_last_file(c);
  const int32_t index = add_symbol(ctx, c, ".file", 0, SECTION_DEBUG, C_FILE);
  // The name is cut into pieces of 14 bytes, one per aux entry: a 20-character name takes two,
  // with 14 and 6 characters. The rest of each entry stays zero.
  for (size_t at = 0; at < name.size(); at += kFileNamePerAux) {
    uint8_t* aux = entry(c, add_aux(ctx, c, index));
    const std::string part = name.substr(at, kFileNamePerAux);
    std::memcpy(aux, part.data(), part.size());
  }
  c.last_file = index;
  c.file_name = name;
}

void coff_structs(LinkContext& ctx, DebugStruct* list, bool function_level) {
  CoffState& c = state(ctx);
  if (function_level) {
    c.function_structs = list;
  } else {
    c.file_structs = list;
    // A new source must not find the local structs of the previous source's last function.
    c.function_structs = nullptr;
  }
  for (DebugStruct* s = list; s; s = s->next) {
    int32_t size = 0;
    std::string tag;
    read_word(read_int(s->text.c_str(), size), tag);
    // A tag such as ".5" is written as ".5fake". Lookups compare the struct's own name and are not
    // affected.
    if (tag.size() >= 2 && tag[0] == '.' && std::isdigit(static_cast<unsigned char>(tag[1])))
      tag += "fake";
    const int32_t tag_index = add_symbol(ctx, c, tag, 0, 0, s->is_struct ? C_STRTAG : C_UNTAG);
    // Set before the members are written, so that a struct holding a pointer to itself finds its
    // tag at once. Members naming a struct further down the list wait in the backpatch list.
    s->tag_index = tag_index;
    const int32_t tag_aux = add_aux(ctx, c, tag_index);
    put16(entry(c, tag_aux) + 6, static_cast<uint32_t>(size));

    for (DebugField* f = s->fields.head; f; f = f->next) {
      int32_t offset = 0;
      std::string name, type;
      read_word(read_word(read_int(f->text.c_str(), offset), name), type);
      const int32_t member =
          add_symbol(ctx, c, name, static_cast<uint32_t>(offset), 0, s->is_struct ? C_MOS : C_MOU);
      parse_type(ctx, c, member, type);
    }

    const int32_t eos = add_symbol(ctx, c, "", static_cast<uint32_t>(size), 0, C_EOS);
    uint8_t* eos_aux = entry(c, add_aux(ctx, c, eos));
    put32(eos_aux, static_cast<uint32_t>(tag_index));
    put16(eos_aux + 6, static_cast<uint32_t>(size));
    // Now that the end-of-struct symbol and its aux entry are in place, the tag can point to the
    // first entry after the whole struct.
    put32(entry(c, tag_aux) + 12, static_cast<uint32_t>(next_index(c)));
    c.tags_written = true;
  }
}

void coff_function(LinkContext& ctx, const std::string& name, int32_t line, int32_t address,
                   const std::string& type, int32_t size) {
  CoffState& c = state(ctx);
  // Links the previous function to this one, so it has to run before the new symbol is added. The
  // last function keeps 0 there.
  if (c.last_function_aux >= 0)
    put32(entry(c, c.last_function_aux) + 12, static_cast<uint32_t>(next_index(c)));
  const int32_t index =
      add_symbol(ctx, c, name, static_cast<uint32_t>(address), SECTION_TEXT, C_EXT);
  parse_type(ctx, c, index, type);
  const int32_t aux = add_aux(ctx, c, index);
  put32(entry(c, aux) + 4, static_cast<uint32_t>(size));
  // File position of the line entry added next, hence computed before add_line. With 200 bytes of
  // text and 3 lines so far it is 128 + 200 + 18 = 346.
  const uint32_t line_offset =
      COFF_HEADERS_SIZE + c.text_size + static_cast<uint32_t>(COFF_LINE_SIZE * c.lines.size());
  add_line(ctx, c, static_cast<uint32_t>(index), 0);
  put32(entry(c, aux) + 8, line_offset);
  c.last_function_aux = aux;

  const int32_t bf = add_symbol(ctx, c, ".bf", static_cast<uint32_t>(address), SECTION_TEXT, C_FCN);
  put32(entry(c, add_aux(ctx, c, bf)) + 4, static_cast<uint32_t>(line));
}

void coff_block(LinkContext& ctx, char which, int32_t line, int32_t address) {
  CoffState& c = state(ctx);
  // Any character other than '{' closes a block.
  const int32_t index = add_symbol(ctx, c, which == '{' ? ".bb" : ".eb",
                                   static_cast<uint32_t>(address), SECTION_TEXT, C_BLOCK);
  put32(entry(c, add_aux(ctx, c, index)) + 4, static_cast<uint32_t>(line));
}

void coff_line(LinkContext& ctx, int32_t relative_line, int32_t address) {
  CoffState& c = state(ctx);
  // Line 0 marks a function's entry, whose first word is a symbol index; a
  // source line above the function's first has no line number to give.
  if (relative_line <= 0) return;
  add_line(ctx, c, static_cast<uint32_t>(address), static_cast<uint32_t>(relative_line));
}

void coff_function_end(LinkContext& ctx, int32_t line) {
  CoffState& c = state(ctx);
  const int32_t index = add_symbol(ctx, c, ".ef", 0, SECTION_TEXT, C_FCN);
  put32(entry(c, add_aux(ctx, c, index)) + 4, static_cast<uint32_t>(line));
}

void coff_symbol(LinkContext& ctx, const std::string& name, char sym_class, int32_t value,
                 const std::string& type, int16_t section) {
  CoffState& c = state(ctx);
  uint8_t storage = 0;
  switch (sym_class) {
    // A class not listed here leaves the storage class at 0.
    case 'e':
      storage = c.version >= 2 ? C_EXTDEF : C_STAT;
      break;
    case 's':
      storage = C_STAT;
      break;
    case 'l':
      storage = C_AUTO;
      break;
    case 'r':
      storage = C_REG;
      break;
  }
  uint32_t v = static_cast<uint32_t>(value);
  if (sym_class == 'r') {
    // The registers the variable occupies, lowest byte first; 0xFF: none.
    const uint32_t r = v & 0xFF;
    const char t = type.empty() ? 0 : type[0];
    // For a variable starting at register 16, a long becomes 0x13121110, a char 0xFFFFFF10 and
    // everything else, taken as two bytes, 0xFFFF1110.
    if (t == 'l' || t == 'L')
      v = r | ((r + 1) & 0xFF) << 8 | ((r + 2) & 0xFF) << 16 | ((r + 3) & 0xFF) << 24;
    else if (t == 'c' || t == 'C')
      v = r | 0xFFFFFF00u;
    else
      v = r | ((r + 1) & 0xFF) << 8 | 0xFFFF0000u;
  }
  const int32_t index = add_symbol(ctx, c, name, v, section, storage);
  parse_type(ctx, c, index, type);
}

void coff_resolve(LinkContext& ctx, bool final) {
  CoffState& c = state(ctx);
  std::vector<CoffState::Backpatch> pending;
  for (CoffState::Backpatch& b : c.backpatch) {
    // A reference still open at the end of a source is kept for the next call; in the final pass
    // it is dropped with a warning and its tag index stays 0.
    if (int32_t t = find_tag(c, b.name, final)) {
      put32(entry(c, b.aux_index), static_cast<uint32_t>(t));
    } else if (final) {
      *ctx.diag.out << "warning: COFF no struct tag '" << b.name << "' found for symbol index "
                    << b.aux_index << "\n";
    } else {
      pending.push_back(std::move(b));
    }
  }
  c.backpatch = std::move(pending);
  // The list is recorded by pointer, not copied, so the structs must outlive the COFF state's
  // lookups.
  if (!final) c.earlier.push_back({c.file_name, c.file_structs});
}

void coff_finish(LinkContext& ctx) {
  CoffState& c = state(ctx);
  const uint32_t line_count = static_cast<uint32_t>(c.lines.size());

  patch_last_file(c);
  const int32_t text = add_symbol(ctx, c, ".text", c.text_start, SECTION_TEXT, C_STAT);
  uint8_t* text_aux = entry(c, add_aux(ctx, c, text));
  // Both fields are written before .bss is added, as that may move the table and invalidate
  // text_aux.
  put32(text_aux, c.text_size);
  put16(text_aux + 6, line_count);
  // Overwrites the value set above: with .text at index n and its aux entry at n + 1, the last
  // .file symbol ends up holding n + 2, the index of .bss.
  patch_last_file(c);
  const int32_t bss = add_symbol(ctx, c, ".bss", kBssAddress, SECTION_BSS, C_STAT);
  add_aux(ctx, c, bss);

  const uint32_t lines_at = COFF_HEADERS_SIZE + c.text_size;
  // With 200 bytes of text and 10 lines, the lines start at 328 and the symbols at 388. These
  // offsets hold as long as the writes below keep the order headers, text, lines, symbols,
  // strings.
  const uint32_t symbols_at = lines_at + static_cast<uint32_t>(COFF_LINE_SIZE) * line_count;

  // The 128 bytes are 20 for the file header, 28 for the optional header and 40 for each of the
  // two sections.
  uint8_t header[COFF_HEADERS_SIZE] = {};
  put16(header + 0, kMagic);
  put16(header + 2, 2);
  put32(header + 4, c.time_stamp);
  put32(header + 8, symbols_at);
  // Aux entries are counted too, since they share the table and its indexes.
  put32(header + 12, static_cast<uint32_t>(c.symbols.size()));
  put16(header + 16, kOptionalHeaderSize);
  put16(header + 18, 0x00FF);

  uint8_t* opt = header + 20;
  put16(opt, kOptionalMagic);
  put16(opt + 2, (c.version >= 1 ? 0x0001 : 0) | (c.tags_written ? 0x0002 : 0) |
                     (c.version >= 2 ? 0x0004 : 0));

  uint8_t* sec = header + 48;
  std::memcpy(sec, ".text", 5);
  put32(sec + 8, c.text_start);
  put32(sec + 12, c.text_start);
  put32(sec + 16, c.text_size);
  put32(sec + 20, COFF_HEADERS_SIZE);
  put32(sec + 28, lines_at);
  put16(sec + 34, line_count);
  put32(sec + 36, 0x20);
  sec += 40;
  std::memcpy(sec, ".bss", 4);
  put32(sec + 8, kBssAddress);
  put32(sec + 12, kBssAddress);
  put32(sec + 36, 0x40);

  // The raw text; the rounding bytes past the image's end carry the fill.
  std::vector<uint8_t> raw(c.text_size, static_cast<uint8_t>(ctx.options.fill_pattern));
  if (const Image* image = image_find(ctx, 0, c.text_start + c.text_size))
    for (uint32_t i = 0; i < c.text_size && c.text_start + i < image->bytes.size(); ++i)
      raw[i] = image->bytes[c.text_start + i];

  // Fills in the four bytes set_name reserved at the front; the size includes them. Without long
  // names the table is empty and the file ends after the symbols.
  if (!c.strings.empty())
    put32(reinterpret_cast<uint8_t*>(c.strings.data()), static_cast<uint32_t>(c.strings.size()));

  std::FILE* f = ctx.coff_stream.get();
  LINK_CHECK(ctx, f != nullptr);
  std::fseek(f, 0, SEEK_SET);
  std::fwrite(header, 1, sizeof header, f);
  if (!raw.empty()) std::fwrite(raw.data(), 1, raw.size(), f);
  for (const auto& l : c.lines) std::fwrite(l.data(), 1, l.size(), f);
  for (const CoffEntry& e : c.symbols) std::fwrite(e.data(), 1, e.size(), f);
  std::fwrite(c.strings.data(), 1, c.strings.size(), f);

  close_output(ctx, ctx.coff_stream, ctx.coff_name);
}

}  // namespace skarn
