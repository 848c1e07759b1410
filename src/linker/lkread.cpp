// The object-module reader: the character scanner every record parser uses,
// line-by-line reading of the input file list in each pass, and dispatch of
// records by their letter. Only H and M records are understood here; areas,
// symbols, relocation, debug records and base definitions belong to their
// own modules.
#include "linker/lkread.h"

#include <array>
#include <new>

#include "linker/debug.h"
#include "linker/lkarea.h"
#include "linker/lkexpr.h"
#include "linker/lkrloc.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "util/exit.h"

namespace skarn {

namespace {

constexpr std::array<uint8_t, 128> make_class_table() {
  std::array<uint8_t, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = CC_DIGIT | CC_DEC | CC_HEX;
  for (int c = '0'; c <= '7'; ++c) t[c] |= CC_OCT;
  t['0'] |= CC_BIN;
  t['1'] |= CC_BIN;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = CC_NAME;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = CC_NAME;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= CC_HEX;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= CC_HEX;
  for (char c : {'$', '.', '_'}) t[static_cast<uint8_t>(c)] = CC_NAME;
  for (char c : {'%', '&', '*', '+', '-', '/', '<', '>', '^', '|'})
    t[static_cast<uint8_t>(c)] = CC_OPERATOR;
  return t;
}

constexpr std::array<uint8_t, 128> kClassTable = make_class_table();

// The physical line limit: LINE_BUFFER_SIZE less the terminating NUL.
constexpr size_t kMaxLineLength = LINE_BUFFER_SIZE - 1;
constexpr size_t kStreamBufferSize = 16 * 1024;

uint8_t radix_class(int radix) {
  switch (radix) {
    case 16:
      return CC_HEX;
    case 8:
      return CC_OCT;
    default:
      return CC_DEC;
  }
}

// Reads one physical line into `line`. Returns false at the end of the file
// with nothing read; `had_newline` tells whether the line was terminated.
// Reading stops storing at `limit` characters but always consumes the whole
// physical line, so an overlong line never turns into extra records.
bool read_physical_line(std::FILE* f, std::string& line, size_t limit, bool& had_newline,
                        bool& overlong) {
  line.clear();
  had_newline = false;
  overlong = false;
  int c = getc_unlocked(f);
  if (c == EOF) return false;
  for (; c != EOF; c = getc_unlocked(f)) {
    if (c == '\n') {
      had_newline = true;
      break;
    }
    if (line.size() < limit)
      line.push_back(static_cast<char>(c));
    else
      overlong = true;
  }
  return true;
}

// A count that does not fit a signed 32-bit number could never be allocated.
int32_t slot_count(uint32_t n) {
  if (n > static_cast<uint32_t>(INT32_MAX)) throw std::bad_alloc();
  return static_cast<int32_t>(n);
}

// The counts only bound the slots: they are taken as the A and S records
// arrive, so a damaged count cannot make a small file claim gigabytes.
void new_header(LinkContext& ctx) {
  ReaderState& r = ctx.reader;
  ModuleHeader& h = ctx.header_list.emplace_back();
  ctx.current_header = &h;
  if (r.file_started && r.current_file != ctx.input_files.end()) h.file = &*r.current_file;
  h.area_count = slot_count(scan_number(ctx));
  skip_word(ctx);
  h.symbol_count = slot_count(scan_number(ctx));
}

// lkarea puts an A record's extent into the first empty area slot; give it
// one while the module has announced more areas than it has filled.
void offer_area_slot(LinkContext& ctx) {
  ModuleHeader* h = ctx.current_header;
  if (!h) return;
  std::vector<AreaExtent*>& slots = h->areas;
  bool has_empty = !slots.empty() && slots.back() == nullptr;
  if (!has_empty && slots.size() < static_cast<size_t>(h->area_count)) slots.push_back(nullptr);
}

// Pass 2 walks the headers of pass 1 again, one per H record, so both passes
// agree on the module every record belongs to.
void next_header(LinkContext& ctx) {
  LINK_CHECK(ctx, ctx.reader.next_header < ctx.header_list.size());
  ctx.current_header = &ctx.header_list[ctx.reader.next_header++];
}

void module_name(LinkContext& ctx) {
  if (ctx.header_list.empty()) {
    link_error(ctx, "no header defined");
    return;
  }
  ctx.current_header->name = scan_name(ctx, -1);
}

void radix_line(LinkContext& ctx, int letter) {
  ctx.reader.radix = letter == 'X' ? 16 : letter == 'D' ? 10 : 8;
  int order = scan_char(ctx);
  if (order == 'H')
    ctx.reader.high_byte_first = true;
  else if (order == 'L')
    ctx.reader.high_byte_first = false;
}

}  // namespace

uint8_t char_class(int c) {
  return c >= 0 && c < 128 ? kClassTable[c] : 0;
}

void scan_set(LinkContext& ctx, const char* text) {
  ctx.reader.scan.pos = text;
}

int scan_char(LinkContext& ctx) {
  const char*& p = ctx.reader.scan.pos;
  int c = static_cast<unsigned char>(*p);
  if (c != 0) ++p;
  return c;
}

void scan_unget(LinkContext& ctx, int c) {
  if (c != 0) --ctx.reader.scan.pos;
}

int scan_skip_blanks(LinkContext& ctx) {
  int c;
  do c = scan_char(ctx);
  while (c == ' ' || c == '\t');
  return c;
}

int scan_record_letter(LinkContext& ctx) {
  int c = scan_skip_blanks(ctx);
  return c == ';' ? 0 : c;
}

bool scan_more(LinkContext& ctx) {
  int c = scan_skip_blanks(ctx);
  scan_unget(ctx, c);
  return c != 0 && c != ';';
}

std::string scan_name(LinkContext& ctx, int first) {
  std::string name;
  int c = first == -1 ? scan_skip_blanks(ctx) : first;
  // The first character is kept whatever its class; only the end of the text
  // cannot be part of a name.
  if (c == 0) return name;
  name.push_back(static_cast<char>(c));
  while (is_name_char(c = scan_char(ctx)))
    if (name.size() < static_cast<size_t>(NAME_SIZE)) name.push_back(static_cast<char>(c));
  scan_unget(ctx, c);
  return name;
}

void skip_word(LinkContext& ctx) {
  scan_skip_blanks(ctx);
  int c;
  while (is_name_char(c = scan_char(ctx))) {
  }
  scan_unget(ctx, c);
}

uint32_t scan_number(LinkContext& ctx) {
  const uint32_t radix = static_cast<uint32_t>(ctx.reader.radix);
  const uint8_t digit_class = radix_class(ctx.reader.radix);
  uint32_t value = 0;
  int c = scan_skip_blanks(ctx);
  for (; char_class(c) & digit_class; c = scan_char(ctx)) {
    uint32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * radix + digit;
  }
  scan_unget(ctx, c);
  return value;
}

void reader_start_pass(LinkContext& ctx, int pass) {
  ReaderState& r = ctx.reader;
  r.pass = pass;
  r.stream.reset();
  r.file_started = false;
  r.current_file = ctx.input_files.end();
  r.radix = 10;
  r.next_header = 0;
  r.line.clear();
  scan_set(ctx, r.line.c_str());
  ctx.current_header = nullptr;
}

bool read_next_line(LinkContext& ctx) {
  ReaderState& r = ctx.reader;
  for (;;) {
    bool had_newline = false, overlong = false;
    if (r.stream &&
        read_physical_line(r.stream.get(), r.line, kMaxLineLength + 1, had_newline, overlong)) {
      // Files written on hosts with CRLF line ends read the same as LF ones.
      if (had_newline && !overlong && !r.line.empty() && r.line.back() == '\r') r.line.pop_back();
      overlong = overlong || r.line.size() > kMaxLineLength;
      if (had_newline) ctx.diag.line_number++;
      if (overlong) {
        // A cut line would be read as a different record; refuse it whole,
        // and say so once, in the first pass.
        if (r.pass == 0) link_error(ctx, "line too long");
        r.line.clear();
      }
      scan_set(ctx, r.line.c_str());
      return true;
    }
    // The end of a stream that failed is no end of its module: the records
    // after the failure would be missing from the link without a word.
    if (r.stream && std::ferror(r.stream.get())) {
      link_error(ctx, "cannot read '%s'", r.current_file->name.c_str());
      throw ExitRequest(1);
    }
    r.stream.reset();
    if (!r.file_started) {
      r.file_started = true;
      r.current_file = ctx.input_files.begin();
    } else if (r.current_file != ctx.input_files.end()) {
      ++r.current_file;
    }
    if (r.current_file == ctx.input_files.end()) return false;
    const InputFile& file = *r.current_file;
    r.stream = open_or_fail(ctx, file.name, nullptr, "r");
    set_error_source(
        ctx, file.kind == InputFileKind::LIBRARY_MODULES ? std::string("<library>") : file.name);
    std::setvbuf(r.stream.get(), nullptr, _IOFBF, kStreamBufferSize);
    ctx.diag.line_number = 0;
  }
}

void dispatch_record(LinkContext& ctx) {
  const bool first_pass = ctx.reader.pass == 0;
  int letter = scan_record_letter(ctx);
  switch (letter) {
    case 'X':
    case 'D':
    case 'Q':
      radix_line(ctx, letter);
      break;
    case 'H':
      if (first_pass)
        new_header(ctx);
      else
        next_header(ctx);
      break;
    case 'M':
      if (first_pass) module_name(ctx);
      break;
    case 'A':
      if (first_pass) {
        offer_area_slot(ctx);
        read_area_record(ctx);
      }
      break;
    case 'S':
      if (first_pass) read_symbol_record(ctx);
      break;
    case 'T':
      if (!first_pass) reloc_text(ctx);
      break;
    case 'R':
      if (!first_pass) reloc_apply(ctx);
      break;
    case 'P':
      if (!first_pass) reloc_page(ctx);
      break;
    case 'd':
      if (first_pass) debug_record(ctx);
      break;
    case '!':
      if (first_pass && scan_skip_blanks(ctx) == 'b')
        add_base_definition(ctx, std::string(ctx.reader.scan.pos), true);
      break;
    default:
      // End of line, comment, or a record letter nobody uses.
      break;
  }
}

}  // namespace skarn
