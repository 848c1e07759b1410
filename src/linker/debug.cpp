// Debug records: reading them in the first pass, and after the link turning
// them into absolute addresses, merging the pieces of one source per Area,
// and writing the debug file and (with COFF output) the COFF writer's calls.
// The records' syntax is checked here; type strings are COFF's business.
#include "linker/debug.h"

#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "linker/coff.h"
#include "linker/lknames.h"
#include "linker/lkscan.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "linker/optimize.h"

namespace skarn {

namespace {

constexpr size_t kMaxTypeLength = 132;

bool is_blank(int c) {
  return c == ' ' || c == '\t';
}

// A token runs from the next non-blank character to the next blank.
std::string next_token(LinkContext& ctx) {
  // An empty token means the line had no further word; the callers treat that as a missing part.
  std::string token;
  int c = scan_skip_blanks(ctx);
  while (c != 0 && !is_blank(c)) {
    token.push_back(static_cast<char>(c));
    c = scan_char(ctx);
  }
  scan_unget(ctx, c);
  return token;
}

// Unlike next_token, this keeps inner blanks, so a path such as "my file.c" stays whole. It relies
// on the scanned text ending in a NUL: the string is copied from the cursor up to it, and the
// cursor then moves there.
std::string rest_of_line(LinkContext& ctx) {
  int c = scan_skip_blanks(ctx);
  scan_unget(ctx, c);
  std::string rest(ctx.reader.scan.pos);
  scan_set(ctx, ctx.reader.scan.pos + rest.size());
  return rest;
}

// A number in the current radix that fits 32 bits; -1 and -2 arrive as
// their two's complements.
bool parse_number(LinkContext& ctx, const std::string& token, int32_t& out) {
  if (token.empty()) return false;
  const int radix = ctx.reader.radix;
  // The value is built in 64 bits and tested after each digit, so it cannot wrap before the range
  // test. In radix 16 "FFFFFFFF" gives 4294967295, which becomes -1, the function start marker;
  // "100000000" is refused, and so is a minus sign.
  uint64_t value = 0;
  for (char ch : token) {
    int digit;
    if (ch >= '0' && ch <= '9')
      digit = ch - '0';
    else if (std::isxdigit(static_cast<unsigned char>(ch)))
      digit = (ch | 0x20) - 'a' + 10;
    else
      return false;
    // A hex letter passes the tests above in any radix, so this is what refuses "1F" in radix 10.
    if (digit >= radix) return false;
    value = value * radix + digit;
    if (value > UINT32_MAX) return false;
  }
  out = static_cast<int32_t>(static_cast<uint32_t>(value));
  return true;
}

// "size name" of a struct, or "offset name type" of a field: what the COFF
// writer reads from them must be there, in decimal.
bool well_formed_text(const std::string& text, int words) {
  // `words` counts the leading number too: "4 point" satisfies 2, "-2 x I" satisfies 3. Text after
  // the last required word is accepted.
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return false;
  for (int w = 1; w < words; ++w) {
    // The number must end at a blank, so "4x y" is refused here.
    if (i == text.size() || !is_blank(text[i])) return false;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) return false;
    while (i < text.size() && !is_blank(text[i])) ++i;
  }
  return true;
}

// The parts of a func or sym record: class, name, a number, type.
struct NamedRecord {
  char cls = 0;
  std::string name;
  int32_t number = 0;
  std::string type;
};

bool read_named(LinkContext& ctx, NamedRecord& r) {
  // Each call moves the cursor, so the four parts are read in record order before they are judged
  // together. Only the first character of the class word counts, and a type that is too long is
  // cut, not refused.
  const std::string cls = next_token(ctx);
  r.name = next_token(ctx);
  const bool number_ok = parse_number(ctx, next_token(ctx), r.number);
  r.type = next_token(ctx).substr(0, kMaxTypeLength);
  r.cls = cls.empty() ? 0 : cls[0];
  return r.cls != 0 && !r.name.empty() && number_ok && !r.type.empty();
}

void bad_record(LinkContext& ctx, const std::string& keyword) {
  link_error(ctx, "invalid debug record '%s'", keyword.c_str());
}

// Word `n` (from 0) of a text of blank-separated words.
std::string word_of(const std::string& text, int n) {
  size_t at = 0;
  // Each round steps over one word, so n = 2 on "0 x I" returns "I". When the text has too few
  // words, both ends stand at its size and the result is empty.
  for (int w = 0;; ++w) {
    while (at < text.size() && is_blank(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !is_blank(text[end])) ++end;
    if (w == n) return text.substr(at, end - at);
    at = end;
  }
}

// A type the COFF writer cannot translate, while the COFF file is written.
bool bad_coff_type(LinkContext& ctx, const std::string& keyword, const std::string& type) {
  // Without a COFF state, or at debug level 0, the type passes unchecked. When this returns true
  // the error has already been reported, and the caller only has to drop the record.
  if (!ctx.coff || ctx.options.debug_level == 0 || coff_type_well_formed(type)) return false;
  link_error(ctx, "invalid COFF type '%s' in debug record '%s'", type.c_str(), keyword.c_str());
  return true;
}

void read_file(LinkContext& ctx, DebugState& d) {
  DebugFile& file = d.files.emplace_back();
  file.name = rest_of_line(ctx);
  for (char& ch : file.name)
    if (ch == '/') ch = '\\';
  // Before any A record there is no extent to carry the file: it becomes
  // current, so that its records are consumed, but nothing is written of it.
  if (AreaExtent* ext = ctx.current_extent) {
    // One extent can carry several files; they are chained in reading order, and consolidate walks
    // that chain from debug_head.
    if (ext->debug_tail)
      ext->debug_tail->next = &file;
    else
      ext->debug_head = &file;
    ext->debug_tail = &file;
  }
  d.current_file = &file;
}

void read_func(LinkContext& ctx, DebugState& d, const std::string& keyword) {
  // With no file to join, the record is skipped without a message; line and field records without
  // an owner are treated the same way.
  if (!d.current_file) return;
  NamedRecord r;
  if (!read_named(ctx, r)) return bad_record(ctx, keyword);
  if (bad_coff_type(ctx, keyword, r.type)) {
    d.current_func = nullptr;  // its records are consumed with it
    return;
  }
  DebugFunc& f = d.funcs.emplace_back();
  f.func_class = r.cls;
  f.name = std::move(r.name);
  f.address = r.number;
  f.type = std::move(r.type);
  f.file_name = d.current_file->name;
  f.source = ctx.diag.source_name;
  f.source_line = ctx.diag.line_number;
  d.current_file->functions.append(&f);
  d.current_func = &f;
}

void read_line(LinkContext& ctx, DebugState& d, const std::string& keyword) {
  if (!d.current_func) return;
  int32_t line = 0, address = 0;
  if (!parse_number(ctx, next_token(ctx), line) || !parse_number(ctx, next_token(ctx), address))
    return bad_record(ctx, keyword);
  DebugLine& l = d.lines.emplace_back();
  l.line = line;
  l.address = address;
  d.current_func->lines.append(&l);
  // The end marker closes the function for the reader too: until the next func record, line and
  // stack records and locals are dropped, and struct records go to the file.
  if (line == DEBUG_LINE_FUNCTION_END) d.current_func = nullptr;
}

void read_sym(LinkContext& ctx, DebugState& d, const std::string& keyword) {
  NamedRecord r;
  if (!read_named(ctx, r)) return bad_record(ctx, keyword);
  const char c = r.cls;
  DebugList<DebugSym>* list = nullptr;
  if ((c == 'l' || c == 'r') && d.current_func)
    list = &d.current_func->locals;
  else if ((c == 's' || c == 'e') && d.current_file)
    list = &d.current_file->symbols;
  // A well-formed record with an unknown class, or with no function or file to hold it, is dropped
  // silently. The list is tested first, so a type is checked only for a symbol that has an owner.
  if (!list || bad_coff_type(ctx, keyword, r.type)) return;
  DebugSym& s = d.syms.emplace_back();
  s.sym_class = c;
  s.name = std::move(r.name);
  s.value = r.number;
  s.type = std::move(r.type);
  // The area can change while one file stays current, so a variable may belong to another extent
  // than the file's functions. Locals get no extent, because a stack offset or register number
  // must not be relocated.
  if (c == 's' || c == 'e') s.extent = ctx.current_extent;
  list->append(&s);
}

void read_struct(LinkContext& ctx, DebugState& d, const std::string& keyword, bool is_struct) {
  // An open function takes the struct, otherwise the file does. This decides whether it is written
  // inside that function or ahead of the file's functions.
  DebugList<DebugStruct>* list = d.current_func   ? &d.current_func->structs
                                 : d.current_file ? &d.current_file->structs
                                                  : nullptr;
  if (!list) return;
  std::string text = rest_of_line(ctx);
  if (!well_formed_text(text, 2)) return bad_record(ctx, keyword);
  DebugStruct& s = d.structs.emplace_back();
  s.is_struct = is_struct;
  s.text = text;
  // The check above guarantees a blank, so the search cannot fail: "4 point" gives "point".
  s.name = text.substr(text.find_first_of(" \t") + 1);
  list->append(&s);
  d.current_struct = &s;
}

void read_field(LinkContext& ctx, DebugState& d, const std::string& keyword) {
  if (!d.current_struct) return;
  std::string text = rest_of_line(ctx);
  if (!well_formed_text(text, 3)) return bad_record(ctx, keyword);
  if (bad_coff_type(ctx, keyword, word_of(text, 2))) return;
  DebugField& f = d.fields.emplace_back();
  f.text = text;
  d.current_struct->fields.append(&f);
}

// ---- Consolidation ----------------------------------------------------------

bool same_name_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool in_text(const AreaExtent* ext) {
  // A null extent counts as not text; relocate_file relies on this for symbols that have none.
  return ext && ext->area && ext->area->name == TEXT_AREA;
}

int32_t moved(LinkContext& ctx, int32_t address) {
  return static_cast<int32_t>(map_text_address(ctx, static_cast<uint32_t>(address)));
}

// Absolute addresses for one piece, and compressed ones for text: this runs
// before the piece joins its source, while its lists are still its own.
void relocate_file(LinkContext& ctx, DebugFile& file, const AreaExtent& ext) {
  const int32_t base = static_cast<int32_t>(ext.address);
  const bool remap = ctx.compressor.compressed && in_text(&ext);
  for (DebugFunc* f = file.functions.head; f; f = f->next) {
    // The base is added first because the map is asked with the absolute address, not the offset
    // within the extent: with the extent at 0x200, offset 0x10 is looked up as 0x210. Line
    // addresses below follow the same order.
    f->address += base;
    if (remap) f->address = moved(ctx, f->address);
    for (DebugLine* l = f->lines.head; l; l = l->next) {
      l->address += base;
      if (remap) l->address = moved(ctx, l->address);
    }
  }
  for (DebugSym* s = file.symbols.head; s; s = s->next) {
    // A symbol moves with its own extent, not with the one that carries the file, and is remapped
    // only if that extent is text.
    if (s->extent) s->value += static_cast<int32_t>(s->extent->address);
    if (ctx.compressor.compressed && in_text(s->extent)) s->value = moved(ctx, s->value);
  }
}

std::string lower_case(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Sources are per Area, so one name index per Area finds a source's first
// piece; the source list keeps the order in which the pieces came.
void consolidate(LinkContext& ctx, DebugState& d) {
  // This must run only once per link: relocate_file adds the base in place, so a second run would
  // shift the addresses again and list the sources twice.
  for (Area& area : ctx.areas) {
    std::unordered_map<std::string, size_t> by_name;
    for (AreaExtent* ext : area.extents) {
      for (DebugFile* file = ext->debug_head; file; file = file->next) {
        relocate_file(ctx, *file, *ext);
        // The index offered is the one the next new source will get. If the name was already seen
        // in this area, try_emplace leaves the old entry alone and `it` leads to the first piece;
        // "Main.c" and "main.c" meet this way.
        auto [it, added] = by_name.try_emplace(lower_case(file->name), d.sources.size());
        if (added) {
          d.sources.push_back({file, &area});
          continue;
        }
        DebugFile* first = d.sources[it->second].file;
        // The later piece keeps its list heads, but only `first` stands in d.sources, so the
        // records are written once. The walk goes on through file->next, which splicing leaves
        // alone.
        first->functions.splice(file->functions);
        first->symbols.splice(file->symbols);
        first->structs.splice(file->structs);
      }
    }
  }
}

// ---- Writing ----------------------------------------------------------------

struct Writer {
  LinkContext& ctx;
  std::FILE* out;
  bool coff;
};

void write_structs(Writer& w, DebugStruct* list, bool function_level) {
  if (w.coff) coff_structs(w.ctx, list, function_level);
  for (DebugStruct* s = list; s; s = s->next) {
    const char* kind = s->is_struct ? "STRUCT" : "UNION";
    std::fprintf(w.out, "%s %s\n", kind, s->text.c_str());
    for (DebugField* f = s->fields.head; f; f = f->next)
      std::fprintf(w.out, "FIELD %s\n", f->text.c_str());
    std::fprintf(w.out, "%sEND\n", kind);
  }
}

void write_symbol(Writer& w, const DebugSym& s, int16_t section) {
  const char* name = s.name.c_str();
  const char* type = s.type.c_str();
  // Stack offsets and register numbers are written in decimal, the values of statics and globals
  // in hexadecimal: a local at 16 prints as 16, a static at 256 as 100.
  if (s.sym_class == 'l')
    std::fprintf(w.out, "DEFLOCAL %s %d %s\n", name, s.value, type);
  else if (s.sym_class == 'r')
    std::fprintf(w.out, "DEFREG %s %d %s\n", name, s.value, type);
  else
    std::fprintf(w.out, "DEF%s %s %X %s\n", s.sym_class == 'e' ? "GLOBAL" : "STATIC", name,
                 static_cast<unsigned>(s.value), type);
  if (w.coff) coff_symbol(w.ctx, s.name, s.sym_class, s.value, s.type, section);
}

void write_function(Writer& w, const DebugFile& file, const DebugFunc& f) {
  LinkContext& ctx = w.ctx;
  const DebugLine* first = f.lines.head;
  const bool anonymous = f.name == "?";
  // A named function begins with a marker entry followed by its opening line. An anonymous one
  // gets no FUNC or BLOCK line, and its entries are used from the first. debug_check_functions
  // refuses the functions that would fail these tests, so it has to run before the writer.
  if (!anonymous) {
    if (!first || first->line != DEBUG_LINE_FUNCTION_START) {
      link_error(ctx, "incorrect debug information file: \"%s\" function: \"%s\"\n",
                 file.name.c_str(), f.name.c_str());
      consistency_failure(ctx, "0", __FILE_NAME__, __LINE__);
    }
    if (!first->next)
      consistency_failure(ctx, "dbfunc->dbline_head->next", __FILE_NAME__, __LINE__);
    // Past the marker, `first` is the opening line, from which the COFF line numbers below are
    // counted.
    first = first->next;
    std::fprintf(w.out, "FUNC %s %X %s\n", f.name.c_str(), static_cast<unsigned>(f.address),
                 f.type.c_str());
    std::fprintf(w.out, "BLOCK %d %X\n", first->line, static_cast<unsigned>(first->address));
  }
  if (w.coff && first) {
    // The size reaches to the last entry: a function at 0x100 whose end marker is at 0x124 gets
    // 0x24. Both addresses are final by now, so for compressed text this is the compressed size.
    const int32_t size = f.lines.tail->address - f.address;
    coff_function(ctx, f.name, first->line, f.address, f.type, size);
    if (!anonymous) coff_block(ctx, '{', first->line, first->address);
  }
  write_structs(w, f.structs.head, true);
  for (const DebugSym* s = f.locals.head; s; s = s->next) write_symbol(w, *s, -1);

  int32_t last_line = first ? first->line : 0;
  for (const DebugLine* l = first; l; l = l->next) {
    if (l->line > 0) {
      std::fprintf(w.out, "LINE %d %X\n", l->line, static_cast<unsigned>(l->address));
      if (w.coff) coff_line(ctx, l->line - first->line + 1, l->address);
      last_line = l->line;
    } else if (l->line == DEBUG_LINE_BLOCK_END) {
      if (!l->next) consistency_failure(ctx, "dbline->next", __FILE_NAME__, __LINE__);
      // The block's closing line and address come from the next entry. The loop still visits that
      // entry afterwards, so a positive line there also gets its own LINE record.
      std::fprintf(w.out, "BLOCKEND %d %X\n", l->next->line,
                   static_cast<unsigned>(l->next->address));
      if (w.coff) coff_block(ctx, '}', l->next->line, l->next->address);
    } else if (l->line == DEBUG_LINE_FUNCTION_END) {
      std::fprintf(w.out, "FUNCEND %X\n", static_cast<unsigned>(l->address));
      if (w.coff) coff_function_end(ctx, last_line);
    }
  }
}

void write_source(Writer& w, const DebugFile& file, std::string& last_dir) {
  const std::string& p = file.name;
  const size_t slash = p.rfind('\\');
  const std::string b = slash == std::string::npos ? p : p.substr(slash + 1);
  if (slash != std::string::npos) {
    // The directory keeps its final backslash: "src\main.c" gives DIR "src\" and FILE "main.c".
    // last_dir carries over between sources, so neighbours in the same directory share one DIR
    // line.
    std::string dir = p.substr(0, slash + 1);
    if (!same_name_ignoring_case(dir, last_dir)) {
      std::fprintf(w.out, "DIR %s\n", dir.c_str());
      last_dir = dir;
    }
  }
  std::fprintf(w.out, "FILE %s\n", b.c_str());
  // COFF version 0 gets the bare file name, any other version the whole path.
  if (w.coff) coff_file(w.ctx, w.ctx.options.coff_version == 0 ? b : p);
  write_structs(w, file.structs.head, false);
  for (const DebugFunc* f = file.functions.head; f; f = f->next)
    if (!f->refused) write_function(w, file, *f);
  for (const DebugSym* s = file.symbols.head; s; s = s->next) write_symbol(w, *s, 2);
  // This call closes one source; debug_write makes the call with true once, after the last source.
  if (w.coff) coff_resolve(w.ctx, false);
}

}  // namespace

void debug_record(LinkContext& ctx) {
  // Collecting again in the second pass would duplicate the records.
  if (ctx.reader.pass != 0) return;
  if (!ctx.debug) ctx.debug = std::make_unique<DebugState>();
  DebugState& d = *ctx.debug;
  // The character after the 'd' is not looked at; the keyword follows it.
  if (scan_char(ctx) == 0) return;
  std::string keyword;
  for (int c = scan_char(ctx); c != 0 && !is_blank(c); c = scan_char(ctx))
    keyword.push_back(static_cast<char>(c));
  // A keyword that matches no branch is ignored without a message.
  if (keyword == "file")
    read_file(ctx, d);
  else if (keyword == "func")
    read_func(ctx, d, keyword);
  else if (keyword == "line")
    read_line(ctx, d, keyword);
  else if (keyword == "sym")
    read_sym(ctx, d, keyword);
  else if (keyword == "stack") {
    if (d.current_func) d.current_func->stack = rest_of_line(ctx);
  } else if (keyword == "struct" || keyword == "union")
    read_struct(ctx, d, keyword, keyword == "struct");
  else if (keyword == "field")
    read_field(ctx, d, keyword);
}

void debug_check_functions(LinkContext& ctx) {
  if (!ctx.debug) return;
  for (DebugFunc& f : ctx.debug->funcs) {
    const DebugLine* first = f.lines.head;
    // Null means no fault, while the empty string is a fault with no detail to add. A named
    // function holding only its start marker fails the second test. The third covers anonymous
    // functions too, because write_function reads the entry after a block end.
    const char* fault = nullptr;
    if (f.name != "?" && (!first || first->line != DEBUG_LINE_FUNCTION_START))
      fault = "";
    else if (f.name != "?" && !first->next)
      fault = ": no line after its start";
    else if (f.lines.tail && f.lines.tail->line == DEBUG_LINE_BLOCK_END)
      fault = ": a block end without the line that ends the block";
    if (!fault) continue;
    f.refused = true;
    // The input has been read by now, so the func record's source and line are put in place for
    // this message and the previous ones restored after it.
    std::optional<std::string> was = set_error_source(ctx, f.source);
    const int32_t was_line = ctx.diag.line_number;
    ctx.diag.line_number = f.source_line;
    link_error(ctx, "incorrect debug information file: \"%s\" function: \"%s\"%s",
               f.file_name.c_str(), f.name.c_str(), fault);
    set_error_source(ctx, std::move(was));
    ctx.diag.line_number = was_line;
  }
}

void debug_write(LinkContext& ctx, const std::string& output_base) {
  // An input without debug records still gets a dbg file with its header, plus START if that
  // symbol is found.
  if (!ctx.debug) ctx.debug = std::make_unique<DebugState>();
  DebugState& d = *ctx.debug;
  // The writers below take addresses as absolute and each source's pieces as merged, so this comes
  // first.
  consolidate(ctx, d);

  FilePtr file = open_or_fail(ctx, output_base, "dbg", "w");
  Writer w{ctx, file.get(), (ctx.options.formats & OUT_COFF) && ctx.coff != nullptr};
  std::fprintf(w.out, "TORVANE DEBUG FORMAT\nVERSION 1.1\nCPU %s\n", "AVR");
  std::string last_dir;
  for (const DebugSource& src : d.sources) write_source(w, *src.file, last_dir);
  if (w.coff) coff_resolve(ctx, true);
  if (Symbol* start = symbol_lookup(ctx, START_SYMBOL, false))
    std::fprintf(w.out, "START %04X\n", symbol_value(ctx, *start));

  close_output(ctx, file, output_base + ".dbg");
}

}  // namespace skarn
