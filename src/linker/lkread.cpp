// The object-module reader: line-by-line reading of the input file list in
// each pass, and dispatch of records by their letter. Only H and M records
// are understood here; areas, symbols, relocation, debug records and base
// definitions belong to their own modules, and the character scanner to
// lkscan.
#include "linker/lkread.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "linker/debug.h"
#include "linker/lkarea.h"
#include "linker/lkexpr.h"
#include "linker/lkrloc.h"
#include "linker/lkscan.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "util/exit.h"
#include "util/inputfile.h"

namespace skarn {

namespace {

// The physical line limit: LINE_BUFFER_SIZE less the terminating NUL.
constexpr size_t kMaxLineLength = LINE_BUFFER_SIZE - 1;

// The first newline or NUL in [p, end), or end: one look at each byte finds
// both where the line ends and whether it holds a NUL. Sixteen bytes at a
// time while sixteen are left; nothing at or past `end` is read.
const char* find_newline_or_nul(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, newline), _mm_cmpeq_epi8(bytes, nul))));
    if (hits != 0) return p + __builtin_ctz(hits);
    p += 16;
  }
#endif
  while (p < end && *p != '\n' && *p != '\0') ++p;
  return p;
}

// Puts back the line end that the NUL after the current line replaced.
void restore_line_end(ReaderState& r) {
  if (r.line_end) *r.line_end = r.line_end_char;
  r.line_end = nullptr;
}

// The text of the file a pass reads next. Library processing has read the
// object files already; the passes open through open_or_fail, so a name it
// would refuse is refused here too.
FileText& pass_file_text(LinkContext& ctx, const InputFile& file) {
  auto& texts = ctx.reader.file_texts;
  auto it = texts.find(file.name);
  if (it != texts.end() && file.name.size() <= MAX_FILE_NAME) return it->second;
  FilePtr stream = open_or_fail(ctx, file.name, nullptr, "r");
  store_file_text(ctx, file.name, stream.get());
  return texts.find(file.name)->second;
}

// A count that does not fit a signed 32-bit number could never be allocated.
int32_t slot_count(uint32_t n) {
  if (n > static_cast<uint32_t>(INT32_MAX)) throw std::bad_alloc();
  return static_cast<int32_t>(n);
}

// A module ends at the next H record and at the end of its file. Every area
// and symbol its H record announced must have come by then: fewer means the
// file was cut (or its header lies), and the module would link without them.
void close_module(LinkContext& ctx) {
  ModuleHeader* h = ctx.reader.open_header;
  ctx.reader.open_header = nullptr;
  if (!h) return;
  const size_t areas = static_cast<size_t>(std::count_if(
      h->areas.begin(), h->areas.end(), [](const AreaExtent* a) { return a != nullptr; }));
  // Modules taken from archives were framed there, so they are whole; their
  // symbol counts have been a bound only, and stay so.
  const bool from_archive = h->file && h->file->kind == InputFileKind::LIBRARY_MODULES;
  if (areas < static_cast<size_t>(h->area_count) ||
      (!from_archive && h->symbols.size() < static_cast<size_t>(h->symbol_count)))
    link_error(ctx,
               "module '%s' is cut short: its header announces %d areas and %d symbols, "
               "%zu and %zu arrived",
               h->name.c_str(), h->area_count, h->symbol_count, areas, h->symbols.size());
}

// The counts only bound the slots: they are taken as the A and S records
// arrive, so a damaged count cannot make a small file claim gigabytes.
void new_header(LinkContext& ctx) {
  ReaderState& r = ctx.reader;
  close_module(ctx);
  ModuleHeader& h = ctx.header_list.emplace_back();
  r.open_header = &h;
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
  ctx.current_header->name = scan_name_view(ctx);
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

const FileText& store_file_text(LinkContext& ctx, const std::string& name, std::FILE* stream) {
  FileText& text = ctx.reader.file_texts[name];
  text.complete = read_input_stream(stream, text.bytes);
  return text;
}

void reader_start_pass(LinkContext& ctx, int pass) {
  ReaderState& r = ctx.reader;
  restore_line_end(r);
  r.pass = pass;
  r.text = nullptr;
  r.text_pos = 0;
  r.file_started = false;
  r.current_file = ctx.input_files.end();
  r.radix = 10;
  r.next_header = 0;
  r.open_header = nullptr;
  r.line = std::string_view("", 0);
  scan_set(ctx, "");
  ctx.current_header = nullptr;
}

namespace {

// The end of the current file (or the start of the pass): its module is
// closed and the next file of the list opened. False at the end of the list.
// Out of line: the path of every other line stays short.
[[gnu::noinline]] bool open_next_file(LinkContext& ctx) {
  ReaderState& r = ctx.reader;
  if (r.pass == 0 && r.text) close_module(ctx);
  if (r.pass == 1 && r.text) reloc_end_of_file(ctx);
  // The end of a file that failed to read is no end of its module: the
  // records after the failure would be missing from the link without a word.
  if (r.text && !r.text->complete) {
    link_error(ctx, "cannot read '%s'", r.current_file->name.c_str());
    throw ExitRequest(1);
  }
  r.text = nullptr;
  if (!r.file_started) {
    r.file_started = true;
    r.current_file = ctx.input_files.begin();
  } else if (r.current_file != ctx.input_files.end()) {
    ++r.current_file;
  }
  if (r.current_file == ctx.input_files.end()) {
    r.line = std::string_view("", 0);
    scan_set(ctx, "");
    return false;
  }
  const InputFile& file = *r.current_file;
  r.text = &pass_file_text(ctx, file);
  r.text_pos = 0;
  set_error_source(
      ctx, file.kind == InputFileKind::LIBRARY_MODULES ? std::string("<library>") : file.name);
  ctx.diag.line_number = 0;
  return true;
}

// A line that is refused reads as nothing; the first pass says why.
[[gnu::noinline]] void refuse_line(LinkContext& ctx, const char* why) {
  if (ctx.reader.pass == 0) link_error(ctx, "%s", why);
  ctx.reader.line = std::string_view("", 0);
  scan_set(ctx, "");
}

}  // namespace

bool read_next_line(LinkContext& ctx) {
  ReaderState& r = ctx.reader;
  restore_line_end(r);
  while (!r.text || r.text_pos >= r.text->bytes.size())
    if (!open_next_file(ctx)) return false;
  std::string& bytes = r.text->bytes;
  char* begin = bytes.data() + r.text_pos;
  const size_t left = bytes.size() - r.text_pos;
  char* const end = begin + left;
  char* newline = const_cast<char*>(find_newline_or_nul(begin, end));
  // A NUL before the line end: the line end lies further on.
  const bool has_nul = newline != end && *newline == '\0';
  if (has_nul) newline = static_cast<char*>(std::memchr(newline, '\n', end - newline));
  if (newline == end) newline = nullptr;
  size_t len = newline ? static_cast<size_t>(newline - begin) : left;
  r.text_pos += newline ? len + 1 : len;
  // Files written on hosts with CRLF line ends read the same as LF ones.
  if (newline && len > 0 && begin[len - 1] == '\r') --len;
  if (newline) ctx.diag.line_number++;
  if (len > kMaxLineLength) {
    // A cut line would be read as a different record; refuse it whole, and
    // say so once, in the first pass.
    refuse_line(ctx, "line too long");
    return true;
  }
  // The last line of a file without a newline ends at the text's own NUL.
  if (newline) {
    r.line_end = begin + len;
    r.line_end_char = *r.line_end;
    *r.line_end = '\0';
  }
  r.line = std::string_view(begin, len);
  scan_set(ctx, begin);
  // A NUL would end the line for every record parser: what follows it would
  // be dropped without a word. Both passes read it as nothing, so that they
  // agree on the records.
  if (has_nul) refuse_line(ctx, "NUL character in line");
  return true;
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
    case 0:    // end of line or comment
    case '.':  // the frame lines of library modules
      break;
    default:
      // Anything else is not part of an object file: trailing bytes of
      // another file, or damage.
      if (first_pass) link_error(ctx, "not an object record");
      break;
  }
}

}  // namespace skarn
