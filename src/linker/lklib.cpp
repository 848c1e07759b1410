// Library processing: input classification, archive module indexes, depth-first
// selection of the needed modules and their extraction into one temporary
// object file. Modules are looked at only through their first characters and
// copied unchanged; the object reader parses them in the passes.
// An archive is indexed from its whole text, mapped where the system allows
// it, so that names can point into it and modules are copied from it; lines
// are taken whole, whatever their length, so that a long line can never be
// taken for a start, end or symbol line.
// The temporary file's text is kept for the passes, which need not read it
// back.
#include "linker/lklib.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "linker/lkelfin.h"
#include "linker/lkread.h"
#include "linker/lksubs.h"
#include "util/exit.h"
#include "util/inputfile.h"
#include "util/namehash.h"

namespace skarn {

namespace {

// A table of 256 flags, one for each character value, set for `Chars`.
template <char... Chars>
constexpr std::array<bool, 256> char_flags() {
  std::array<bool, 256> flags{};
  ((flags[static_cast<unsigned char>(Chars)] = true), ...);
  return flags;
}

// The starts of the lines of a text whose first character is one of
// `Letters`, in order, and the newlines that end them. Every character that
// follows a newline starts a line. The newlines of 64 characters at a time
// come as one bit mask, kept between calls, and only the character after each
// is looked at: this is what lets the index pass over the text and relocation
// lines (three quarters of an archive) at a few instructions a line. Nothing
// at or past the end of the text is read.
template <char... Letters>
class LineStarts {
 public:
  // Positioned at the start of the text: the first line is never returned.
  LineStarts(const char* text, size_t size)
      : text_(text), size_(size), mask_(size ? newlines(0) : 0) {}

  // The start of the next such line, or the size of the text.
  size_t next() {
    static constexpr std::array<bool, 256> kLetters = char_flags<Letters...>();
    // In locals: the text's characters may alias the members.
    const char* const text = text_;
    const size_t size = size_;
    size_t base = base_;
    uint64_t mask = mask_;
    // Every newline of these pieces is followed by a character.
    while (base + 64 < size) {
      const char* const after = text + base + 1;
      for (; mask; mask &= mask - 1) {
        const auto i = static_cast<unsigned>(__builtin_ctzll(mask));
        if (kLetters[static_cast<unsigned char>(after[i])]) {
          base_ = base;
          mask_ = mask & (mask - 1);
          return base + 1 + i;
        }
      }
      base += 64;
      mask = newlines(base);
    }
    // The last piece: its last character may be a newline.
    if (base < size) {
      for (; mask; mask &= mask - 1) {
        const size_t at = base + static_cast<unsigned>(__builtin_ctzll(mask)) + 1;
        if (at >= size) break;
        if (kLetters[static_cast<unsigned char>(text[at])]) {
          base_ = base;
          mask_ = mask & (mask - 1);
          return at;
        }
      }
    }
    base_ = size;
    mask_ = 0;
    return size;
  }
  // The first newline not yet passed (the end of the line last returned, or
  // of the line after the newline last taken), or the size of the text.
  // next() looks at the line that follows it.
  size_t peek_newline() {
    while (!mask_)
      if (!advance()) return size_;
    return base_ + static_cast<size_t>(__builtin_ctzll(mask_));
  }
  // As peek_newline(), passing over that newline: next() does not look at
  // the line that follows it.
  size_t take_newline() {
    const size_t at = peek_newline();
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  bool advance() {
    base_ += 64;
    if (base_ >= size_) {
      base_ = size_;
      return false;
    }
    mask_ = newlines(base_);
    return true;
  }
  // Bit i: a newline at `at + i`.
  uint64_t newlines(size_t at) const {
    const char* p = text_ + at;
    if (size_ - at < 64) {
      // The last piece, copied so that the loads stay inside the text.
      std::array<char, 64> tail{};
      std::memcpy(tail.data(), p, size_ - at);
      return newlines_of(tail.data());
    }
    return newlines_of(p);
  }
  static uint64_t newlines_of(const char* p) {
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    const auto part = [&](int at) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      return static_cast<uint64_t>(
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, newline))));
    };
    return part(0) | part(16) << 16 | part(32) << 32 | part(48) << 48;
#else
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(p[i] == '\n') << i;
    return m;
#endif
  }

  const char* text_;
  size_t size_;
  size_t base_ = 0;  // the piece `mask_` covers
  uint64_t mask_;    // its newlines not yet passed
};

// Blank, tab, newline, vertical tab, form feed, carriage return.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// White space within a line: all but the newline, which ends it.
bool is_blank_in_line(char c) {
  static constexpr std::array<bool, 256> kBlank = char_flags<' ', '\t', '\v', '\f', '\r'>();
  return kBlank[static_cast<unsigned char>(c)];
}

// `text` (of `size` characters from `at` on) begins with `prefix`.
bool starts_with(const char* text, size_t at, size_t size, std::string_view prefix) {
  return size - at >= prefix.size() && std::memcmp(text + at, prefix.data(), prefix.size()) == 0;
}

// A symbol line ("S" in column 1): the name runs from the first non-blank
// after the "S" to the next white space; "R" right after it marks a reference.
struct SymbolLine {
  std::string_view name;
  bool reference;
};

// The first white space at or after `at`, else `size`. Characters above the
// blank are never white space; the others below it are part of a name too.
size_t name_end(const char* text, size_t at, size_t size) {
#if defined(__SSE2__)
  const __m128i above_blank = _mm_set1_epi8(' ' + 1);
  while (size - at >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    // Bit i: character i is the blank or below it.
    const unsigned low = ~static_cast<unsigned>(_mm_movemask_epi8(
                             _mm_cmpeq_epi8(_mm_max_epu8(chunk, above_blank), chunk))) &
                         0xffffu;
    if (!low) {
      at += 16;
      continue;
    }
    at += static_cast<size_t>(__builtin_ctz(low));
    if (is_space(text[at])) return at;
    at++;
  }
#endif
  for (; at < size; at++)
    if (is_space(text[at])) return at;
  return size;
}

// The symbol line that starts at `at` in a text of `size` characters; the
// line ends at its newline (or with the text).
SymbolLine parse_symbol_line(const char* text, size_t at, size_t size) {
  size_t i = at + 1;
  while (i < size && is_blank_in_line(text[i])) i++;
  const size_t start = i;
  i = name_end(text, i, size);
  std::string_view name(text + start, std::min(i - start, size_t{NAME_SIZE}));
  while (i < size && is_blank_in_line(text[i])) i++;
  return {name, i < size && text[i] == 'R'};
}

// Indexes the modules of an archive text: `text` holds `size` characters of
// `archive` from file position `origin` on. Names point into the text where
// `names` is null, else are copied there.
void index_archive_text(LinkContext& ctx, std::FILE* archive, const char* text, size_t size,
                        long origin, NameStore* names) {
  LibraryState& lib = library_state(ctx);
  const auto keep = [names](std::string_view s) { return names ? names->keep(s) : s; };
  LineStarts<'S', 'H', 'M', '.'> lines(text, size);
  // The line expected to be a start line.
  for (size_t at = 0; at < size;) {
    if (!starts_with(text, at, size, ".start")) {
      link_error(ctx, "bad library file, module start expected");
      return;
    }
    // The line after the start line is the first one of the module.
    const size_t offset = std::min(lines.peek_newline() + 1, size);
    size_t body_end = size;
    // One record per framed module: a second H line (a second object module
    // in the same frame) keeps the record, so that the definitions read
    // before it still select the module.
    LibraryModule* module = nullptr;
    std::string_view name;
    bool named = false;
    for (size_t line = lines.next(); line < size; line = lines.next()) {
      const char c = text[line];
      if (c == 'S') {
        // References are read again from the module's text once it is needed.
        const SymbolLine s = parse_symbol_line(text, line, size);
        if (!s.reference) lib.definitions.add(s.name, module, names);
      } else if (c == 'H') {
        if (!module) module = &lib.module_storage.emplace_back();
      } else if (c == 'M') {
        // The rest of the line after blanks and tabs, without its last
        // character (the newline where the line has one).
        const size_t newline = lines.peek_newline();
        size_t from = line + 1;
        while (from < newline && (text[from] == ' ' || text[from] == '\t')) from++;
        const size_t to = newline < size ? newline : std::max(from, size - 1);
        name = keep(std::string_view(text + from, to - from));
        named = true;
        if (newline == size)
          link_error(ctx, "incorrect module name format '%s'", std::string(name).c_str());
      } else if (starts_with(text, line, size, ".end")) {
        body_end = line;
        break;
      }
    }
    if (body_end == size) {
      // A read failure is the caller's to report; it is no end of the module.
      if (std::ferror(archive)) return;
      link_error(ctx, "bad library file, module end expected '%s'", std::string(name).c_str());
      return;
    }
    if (!module) {
      link_error(ctx, "missing header");
      return;
    }
    if (!named) {
      link_error(ctx, "missing module");
      return;
    }
    module->name = name;
    module->offset = origin + static_cast<long>(offset);
    module->length = body_end - offset;
    module->archive = archive;
    lib.module_list.push_back(module);
    // The line after the end line is taken here, not by lines.next().
    at = std::min(lines.take_newline() + 1, size);
  }
}

// Maps all of `archive`, a regular file, into `text` from its stream
// position on; false where the system does not allow it. The mapping lasts
// as long as the library state.
bool map_archive(LibraryState& lib, std::FILE* archive, LibraryState::ArchiveText& text) {
  const int fd = ::fileno(archive);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  const long at = std::ftell(archive);
  if (at < 0 || at > st.st_size) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  lib.mappings.emplace_back(p, size);
  text = {archive, static_cast<const char*>(p) + at, size - static_cast<size_t>(at), at};
  return true;
}

// Reads the rest of `archive` into `text`, kept in the library state; a
// read failure ends the text and is left in the stream's error flag.
void read_archive(LibraryState& lib, std::FILE* archive, LibraryState::ArchiveText& text) {
  const long at = std::ftell(archive);
  std::string& bytes = lib.read_texts.emplace_back();
  constexpr size_t kPiece = 64 * 1024;
  for (size_t n = kPiece; n == kPiece;) {
    const size_t had = bytes.size();
    bytes.resize(had + kPiece);
    n = std::fread(bytes.data() + had, 1, kPiece, archive);
    bytes.resize(had + n);
  }
  text = {archive, bytes.data(), bytes.size(), at};
}

enum class FileType { OBJECT, ARCHIVE, UNKNOWN };

FileType classify(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 2 != name.size()) return FileType::UNKNOWN;
  char c = name[dot + 1];
  if (c == 'o' || c == 'O') return FileType::OBJECT;
  if (c == 'a' || c == 'A') return FileType::ARCHIVE;
  return FileType::UNKNOWN;
}

// Inputs are regular files only, checked without blocking (a FIFO with no
// writer would hang the open); archives must also be seekable, since
// modules are copied by seeking, which a regular file is.
FilePtr open_input(const std::string& name, InputRefusal& why) {
  return FilePtr(open_input_file(name, why));
}

// The refusal of an input that opened but cannot be linked; "can't open
// file" for one that did not open.
void refuse_input(LinkContext& ctx, const std::string& name, InputRefusal why) {
  if (why == InputRefusal::CANNOT_OPEN)
    link_error(ctx, "can't open file '%s'", name.c_str());
  else
    link_error(ctx, "input file '%s' %s", name.c_str(), input_refusal_text(why));
}

// Binary inputs, told by their first bytes.
bool is_elf_object(std::string_view head) {
  return head.starts_with(
      "\x7f"
      "ELF");
}

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::string_view kThinArMagic = "!<thin>\n";

// The first bytes of an archive; leaves the stream at its start.
std::string_view archive_head(std::FILE* f, std::array<char, 8>& head) {
  const size_t n = std::fread(head.data(), 1, head.size(), f);
  std::rewind(f);
  return std::string_view(head.data(), n);
}

// `collect`: the symbol lines are wanted, that is, some archive is to be read.
void scan_object_file(LinkContext& ctx, const std::string& name, bool collect) {
  InputRefusal why;
  FilePtr f = open_input(name, why);
  if (!f) {
    refuse_input(ctx, name, why);
    return;
  }
  // The passes take the object file from this text instead of reading it again.
  const FileText& text = store_file_text(ctx, name, f.get());
  // An ELF object is read as the module it converts to; an ar archive can
  // only be a library.
  if (text.complete && is_elf_object(text.bytes) &&
      !elf_convert_object(ctx, name, ctx.reader.file_texts[name].bytes))
    return;
  if (std::string_view(text.bytes).starts_with(kArMagic)) {
    link_error(ctx, "'%s' is an ar archive: name it with the extension .a to link it as a library",
               name.c_str());
    return;
  }
  LibraryState& lib = library_state(ctx);
  const std::string_view all = collect ? std::string_view(text.bytes) : std::string_view();
  LineStarts<'S'> lines(all.data(), all.size());
  for (size_t at = !all.empty() && all[0] == 'S' ? 0 : lines.next(); at < all.size();
       at = lines.next()) {
    const SymbolLine s = parse_symbol_line(all.data(), at, all.size());
    if (s.reference)
      lib.reference_list.push_back(lib.names.keep(s.name));
    else
      lib.definitions.add(s.name, nullptr, &lib.names);
  }
  // A stream that failed has not ended: its remaining references would be lost.
  if (!text.complete) link_error(ctx, "cannot read '%s'", name.c_str());
}

// An archive is looked up as named, then in the library directory (which
// ends with a separator; one leading separator of the name is dropped).
FilePtr open_archive(LinkContext& ctx, const std::string& name, InputRefusal& why) {
  FilePtr f = open_input(name, why);
  const std::string& dir = ctx.options.library_dir;
  if (!f && why == InputRefusal::CANNOT_OPEN && !dir.empty()) {
    std::string_view rest = name;
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    f = open_input(dir + std::string(rest), why);
  }
  return f;
}

// An ar archive of ELF objects: converted, then indexed like any library
// archive. The index reads the converted text through a stream over memory;
// extraction copies from the text. With `defer`, members are converted only
// once selected (see convert_selected).
void read_converted_archive(LinkContext& ctx, const std::string& name, FilePtr f, bool defer) {
  auto text = std::make_unique<std::string>();
  ArchiveFrames frames;
  std::vector<UnconvertedMember> unconverted;
  DeferredArchivePtr deferred;
  if (!elf_convert_archive(ctx, name, f.get(), *text, frames, unconverted,
                           defer ? &deferred : nullptr) ||
      frames.frames.empty())
    return;
  // The text's terminator stands in for an empty text.
  FilePtr stream(::fmemopen(text->data(), std::max<size_t>(text->size(), 1), "r"));
  if (!stream) throw std::bad_alloc();
  LibraryState& lib = library_state(ctx);
  const size_t first = lib.module_list.size();
  set_error_source(ctx, name);
  // Converted modules are indexed from the text (consecutive ones at once),
  // a deferred member's frame as its symbols would read there. Modules are
  // appended to the text later: names from the text are copied.
  const std::vector<ArchiveFrame>& all = frames.frames;
  const auto errors = ctx.diag.error_count;
  for (size_t i = 0; i < all.size() && ctx.diag.error_count == errors;) {
    const ArchiveFrame& f = all[i++];
    if (f.deferred) {
      LibraryModule* module = &lib.module_storage.emplace_back();
      const std::string_view* names = frames.names.data() + f.first_name;
      // The names lie in the archive's bytes, kept with `deferred`; the
      // references are symbol lines of the text, read once it is selected.
      for (size_t k = 0; k < f.definitions; ++k) lib.definitions.add(names[k], module, nullptr);
      module->offset = static_cast<long>(f.text_at);
      module->length = f.text_size;
      module->name = lib.names.keep(f.module);
      module->archive = stream.get();
      lib.module_list.push_back(module);
      continue;
    }
    size_t end = f.text_at + f.text_size;
    for (; i < all.size() && !all[i].deferred; ++i) end = all[i].text_at + all[i].text_size;
    index_archive_text(ctx, stream.get(), text->data() + f.text_at, end - f.text_at,
                       static_cast<long>(f.text_at), &lib.names);
  }
  for (UnconvertedMember& u : unconverted)
    if (first + u.frame < lib.module_list.size())
      lib.unconverted.emplace_back(lib.module_list[first + u.frame], std::move(u.message));
  lib.archives.push_back({std::move(stream), name, std::move(text), std::move(deferred), first});
}

// Converts the selected members of the archives read with deferred members,
// appending each module to its archive's text (the stream over that text is
// not read again). False, with the archive's name in `disagreeing`, when a
// member turns out to define or reference other names than its frame said:
// the selection then need not be the one the converted archive gives.
bool convert_selected(LinkContext& ctx, std::string& disagreeing) {
  LibraryState& lib = library_state(ctx);
  const size_t eager_unconverted = lib.unconverted.size();
  for (LibraryState::OpenArchive& a : lib.archives) {
    if (!a.deferred) continue;
    for (size_t frame : deferred_frames(*a.deferred)) {
      if (a.first_module + frame >= lib.module_list.size()) break;
      LibraryModule& m = *lib.module_list[a.first_module + frame];
      if (!m.needed) continue;
      DeferredConversion c = elf_convert_deferred(*a.deferred, frame);
      if (!c.agrees) {
        disagreeing = a.name;
        return false;
      }
      if (!c.converted) {
        lib.unconverted.emplace_back(&m, std::move(c.text));
        continue;
      }
      m.offset = static_cast<long>(a.converted->size());
      m.length = c.text.size();
      *a.converted += c.text;
    }
  }
  // Messages in module order, as the whole archives would give them.
  if (lib.unconverted.size() > eager_unconverted) {
    std::unordered_map<const LibraryModule*, size_t> position;
    for (size_t i = 0; i < lib.module_list.size(); ++i) position[lib.module_list[i]] = i;
    std::stable_sort(lib.unconverted.begin(), lib.unconverted.end(),
                     [&position](const auto& x, const auto& y) {
                       return position[x.first] < position[y.first];
                     });
  }
  return true;
}

// A needed module that could not be converted leaves the program without
// its code: an error, where an unneeded one is none.
void check_unconverted(LinkContext& ctx) {
  set_error_source(ctx, std::nullopt);
  for (const auto& [module, message] : library_state(ctx).unconverted)
    if (module->needed) link_error(ctx, "%s", message.c_str());
}

std::string temp_template() {
  const char* dir = std::getenv("TMPDIR");
  std::string t = dir && *dir ? dir : "/tmp";
  if (t.back() != '/') t += '/';
  return t + "skarnXXXXXX";
}

// Creates the temporary file, appends it to the input list and fills it with
// the needed modules. Where the folder for temporary files is one a file
// could be made in, the file is an anonymous one in memory, known by the
// name of the template: no directory entry is made and removed, it goes away
// with the link, and it cannot be confused with an input (whose names end
// in an extension). Otherwise, or where the system has no such files, it is
// made in that folder and registered for removal as soon as it exists, so
// that it goes away also when a later step fails.
void write_library_modules(LinkContext& ctx) {
  const std::string tmpl = temp_template();
  std::string name = tmpl;
  LibraryState& lib = library_state(ctx);
  const std::string folder = tmpl.substr(0, tmpl.rfind('/') + 1) + ".";
  int fd = ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0
               ? ::memfd_create("skarn", MFD_CLOEXEC)
               : -1;
  if (fd >= 0) {
    lib.temp_fd = fd;
  } else {
    fd = ::mkstemp(name.data());
    if (fd < 0) {
      link_error(ctx, "can't open temporary file '%s'", tmpl.c_str());
      return;
    }
    ctx.temp_file_registered = true;
  }
  ctx.temp_file = name;
  ctx.input_files.push_back(InputFile{name, InputFileKind::LIBRARY_MODULES});
  check_unconverted(ctx);
  const bool ok = ctx.diag.error_count == 0 && extract_modules(ctx, fd);
  if (lib.temp_fd < 0 && ::close(fd) != 0 && ok) link_error(ctx, "cannot write '%s'", name.c_str());
}

}  // namespace

LibraryState& library_state(LinkContext& ctx) {
  if (!ctx.library) ctx.library = std::make_unique<LibraryState>();
  return *ctx.library;
}

std::string_view NameStore::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > room_) {
    constexpr size_t kBlock = 16 * 1024;
    room_ = std::max(kBlock, text.size());
    blocks_.emplace_back(new char[room_]);
    next_ = blocks_.back().get();
  }
  std::memcpy(next_, text.data(), text.size());
  const std::string_view kept(next_, text.size());
  next_ += text.size();
  room_ -= text.size();
  return kept;
}

const DefinitionTable::Entry* DefinitionTable::find(std::string_view name, uint32_t hash) const {
  return table_.find(hash,
                     [name](const Entry& e) { return std::string_view(e.name, e.size) == name; });
}

const DefinitionTable::Entry* DefinitionTable::find(std::string_view name) const {
  return find(name, name_hash(name));
}

void DefinitionTable::add(std::string_view name, LibraryModule* module, NameStore* names) {
  // An empty name still needs a non-null text to mark its slot used; a copy
  // is made only once the name is known to be new.
  Entry entry{name.empty() ? "" : name.data(), static_cast<uint32_t>(name.size()), name_hash(name),
              module};
  const auto same = [name](const Entry& e) { return std::string_view(e.name, e.size) == name; };
  if (!names || name.empty()) {
    table_.insert_new(entry, same);
  } else if (!table_.find(entry.hash, same)) {
    entry.name = names->keep(name).data();
    table_.insert(entry);
  }
}

namespace {

// Indexes an archive's text, kept for extraction.
void index_kept_text(LinkContext& ctx, const LibraryState::ArchiveText& text) {
  library_state(ctx).texts.push_back(text);
  index_archive_text(ctx, text.archive, text.data, text.size, text.origin, nullptr);
}

}  // namespace

void read_library_index(LinkContext& ctx, std::FILE* archive) {
  LibraryState& lib = library_state(ctx);
  LibraryState::ArchiveText text;
  if (!map_archive(lib, archive, text)) read_archive(lib, archive, text);
  index_kept_text(ctx, text);
}

LibraryState::~LibraryState() {
  for (const auto& [addr, size] : mappings) ::munmap(addr, size);
  if (temp_fd >= 0) ::close(temp_fd);
}

namespace {

// The text of module `m` (without its start and end lines) where its
// archive's text is at hand, else null.
const char* module_text(const LibraryState& lib, const LibraryModule& m) {
  for (const LibraryState::ArchiveText& t : lib.texts)
    if (t.archive == m.archive && m.offset >= t.origin &&
        static_cast<size_t>(m.offset - t.origin) + m.length <= t.size)
      return t.data + (m.offset - t.origin);
  for (const LibraryState::OpenArchive& a : lib.archives)
    if (a.stream.get() == m.archive && a.converted && m.offset >= 0 &&
        static_cast<size_t>(m.offset) + m.length <= a.converted->size())
      return a.converted->data() + m.offset;
  return nullptr;
}

// Appends the references of module `m` to `out` in file order: its symbol
// lines marked "R", read from its text as the index read them.
void append_module_references(const LibraryState& lib, const LibraryModule& m,
                              std::vector<std::string_view>& out) {
  const char* text = module_text(lib, m);
  if (!text) return;
  LineStarts<'S'> lines(text, m.length);
  for (size_t at = m.length && text[0] == 'S' ? 0 : lines.next(); at < m.length;
       at = lines.next()) {
    const SymbolLine s = parse_symbol_line(text, at, m.length);
    if (s.reference) out.push_back(s.name);
  }
}

}  // namespace

void mark_needed(LinkContext& ctx, const std::string_view* references, size_t count) {
  LibraryState& lib = library_state(ctx);
  // Depth first, newest reference first, with an explicit stack: a long
  // chain of modules must not exhaust the call stack. The references of
  // every module taken are appended to one list; a frame is a stretch of it.
  std::vector<std::string_view> refs(references, references + count);
  struct Frame {
    size_t first;
    size_t left;  // references not yet visited, taken from the back
  };
  std::vector<Frame> stack{{0, count}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.left == 0) {
      stack.pop_back();
      continue;
    }
    const DefinitionTable::Entry* def = lib.definitions.find(refs[top.first + --top.left]);
    if (!def || !def->module || def->module->needed) continue;
    LibraryModule& m = *def->module;
    m.needed = true;
    const size_t first = refs.size();
    append_module_references(lib, m, refs);
    stack.push_back({first, refs.size() - first});
  }
}

bool extract_modules(LinkContext& ctx, int temp_fd) {
  LibraryState& lib = library_state(ctx);
  const std::vector<LibraryModule*>& mods = lib.module_list;
  FileText& text = ctx.reader.file_texts[ctx.temp_file];
  size_t size = 0;
  for (const LibraryModule* m : mods)
    if (m->needed) size += m->length;
  text.bytes.resize(size);
  // A module of an archive whose text is at hand (mapped, read or converted)
  // is copied from there. Other needed modules lying close together in one
  // archive come in one read of the stretch that holds them; the stream's
  // own position is left alone.
  constexpr long kMaxGap = 8 * 1024;
  constexpr long kMaxStretch = 256 * 1024;
  std::vector<char> buffer;
  size_t at = 0;
  for (size_t first = 0; first < mods.size(); ++first) {
    if (!mods[first]->needed) continue;
    const LibraryModule& head = *mods[first];
    if (const char* kept = module_text(lib, head)) {
      std::memcpy(text.bytes.data() + at, kept, head.length);
      at += head.length;
      continue;
    }
    const long start = head.offset;
    long end = head.offset + static_cast<long>(head.length);
    size_t last = first;
    for (size_t k = first + 1; k < mods.size(); ++k) {
      const LibraryModule& m = *mods[k];
      if (!m.needed) continue;
      const long m_end = m.offset + static_cast<long>(m.length);
      if (m.archive != head.archive || m.offset < end || m.offset - end > kMaxGap ||
          m_end - start > kMaxStretch)
        break;
      end = m_end;
      last = k;
    }
    const size_t stretch = static_cast<size_t>(end - start);
    if (buffer.size() < stretch) buffer.resize(stretch);
    size_t done = 0;
    while (done < stretch) {
      const ssize_t n = ::pread(::fileno(head.archive), buffer.data() + done, stretch - done,
                                static_cast<off_t>(start + static_cast<long>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done < stretch) {
      for (const LibraryState::OpenArchive& a : lib.archives)
        if (a.stream.get() == head.archive) link_error(ctx, "cannot read '%s'", a.name.c_str());
      return false;
    }
    for (size_t k = first; k <= last; ++k) {
      const LibraryModule& m = *mods[k];
      if (!m.needed) continue;
      std::memcpy(text.bytes.data() + at, buffer.data() + (m.offset - start), m.length);
      at += m.length;
    }
    first = last;
  }
  for (size_t done = 0; done < text.bytes.size();) {
    const ssize_t n = ::write(temp_fd, text.bytes.data() + done, text.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      link_error(ctx, "cannot write '%s'", ctx.temp_file.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string library_module_archive(const LinkContext& ctx, const ModuleHeader& header) {
  if (!ctx.library || !header.file) return {};
  // The temporary file holds the needed modules in module_list order, one
  // header each.
  size_t index = 0;
  size_t count = 0;
  for (const ModuleHeader& h : ctx.header_list) {
    if (h.file != header.file) continue;
    if (&h == &header) index = count;
    count++;
  }
  std::vector<const LibraryModule*> needed;
  for (const LibraryModule* m : ctx.library->module_list)
    if (m->needed) needed.push_back(m);
  if (count != needed.size() || index >= needed.size()) return {};
  for (const LibraryState::OpenArchive& a : ctx.library->archives)
    if (a.stream.get() == needed[index]->archive) return a.name;
  return {};
}

void print_library_hint(LinkContext& ctx, bool default_files) {
  if (default_files) {
    print_err(ctx,
              "  the startup object and libcAVR.a are looked for in the library directory:"
              " name it with -L<dir> or TVC_LIB (a build with the AVR toolchain makes them in"
              " build/runtime/atmega328p), or link without them with -R\n");
  } else {
    print_err(ctx,
              "  archives are looked for in the working directory, then in the library"
              " directory named by -L<dir> or TVC_LIB\n");
  }
}

namespace {

// The input list read in order: object files scanned, archives indexed (an
// ELF archive named in `convert_whole` with every member converted) and
// taken out of the list. True when there was an archive.
bool read_inputs(LinkContext& ctx, const std::vector<std::string>& convert_whole) {
  LibraryState& lib = library_state(ctx);
  bool any_archive = false;
  // Without an archive nothing is selected: the object files are still read
  // (and kept for the passes), but their symbol lines are not collected.
  const bool selecting =
      std::any_of(ctx.input_files.begin(), ctx.input_files.end(),
                  [](const InputFile& f) { return classify(f.name) == FileType::ARCHIVE; });
  for (auto it = ctx.input_files.begin(); it != ctx.input_files.end();) {
    set_error_source(ctx, std::nullopt);
    const std::string name = it->name;
    const FileType type = classify(name);
    if (type == FileType::OBJECT) {
      scan_object_file(ctx, name, selecting);
    } else if (type == FileType::ARCHIVE) {
      InputRefusal why;
      FilePtr f = open_archive(ctx, name, why);
      if (!f) {
        if (why != InputRefusal::CANNOT_OPEN) {
          refuse_input(ctx, name, why);
        } else {
          link_error(ctx, "can't open file '%s'", name.c_str());
          // Not where it was looked for at all (a directory of that name is
          // another matter).
          struct stat st;
          if (::stat(name.c_str(), &st) != 0)
            print_library_hint(ctx, name == "libcAVR.a" && !ctx.options.no_defaults);
        }
      } else {
        // The first bytes from the mapping where the archive maps, else from
        // the stream.
        LibraryState::ArchiveText mapped;
        std::array<char, 8> buffer;
        const std::string_view head =
            map_archive(lib, f.get(), mapped)
                ? std::string_view(mapped.data, std::min(mapped.size, buffer.size()))
                : archive_head(f.get(), buffer);
        if (head == kArMagic) {
          const bool defer =
              std::find(convert_whole.begin(), convert_whole.end(), name) == convert_whole.end();
          read_converted_archive(ctx, name, std::move(f), defer);
        } else if (head == kThinArMagic) {
          link_error(ctx,
                     "'%s' is a thin ar archive, which holds no members of its own: make a "
                     "normal one (avr-ar rcs)",
                     name.c_str());
        } else {
          set_error_source(ctx, name);
          if (mapped.data)
            index_kept_text(ctx, mapped);
          else
            read_library_index(ctx, f.get());
          if (std::ferror(f.get())) link_error(ctx, "cannot read '%s'", name.c_str());
          lib.archives.push_back({std::move(f), name});
        }
      }
    } else {
      link_error(ctx, "unknown file type '%s'", name.c_str());
    }
    if (ctx.diag.error_count) break;
    if (type == FileType::ARCHIVE) {
      it = ctx.input_files.erase(it);
      any_archive = true;
    } else {
      ++it;
    }
  }
  return any_archive;
}

}  // namespace

void process_input_files(LinkContext& ctx) {
  // Members of ELF archives are converted once selected, the selection made
  // on what their symbol tables say. Where a selected one disagrees, its
  // archive is read again converted whole, and everything again: the
  // selection is then the one of the converted archives.
  const auto inputs = ctx.input_files;
  std::vector<std::string> convert_whole;
  for (;;) {
    const bool any_archive = read_inputs(ctx, convert_whole);
    if (ctx.diag.error_count != 0 || !any_archive) break;
    LibraryState& lib = library_state(ctx);
    mark_needed(ctx, lib.reference_list.data(), lib.reference_list.size());
    std::string disagreeing;
    if (convert_selected(ctx, disagreeing)) {
      write_library_modules(ctx);
      break;
    }
    convert_whole.push_back(disagreeing);
    ctx.library.reset();
    ctx.input_files = inputs;
  }
  if (ctx.diag.error_count) throw ExitRequest(1);
}

}  // namespace skarn
