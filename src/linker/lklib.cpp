// Library processing: input classification, archive module indexes, depth-first
// selection of the needed modules and their extraction into one temporary
// object file. Modules are looked at only through their first characters and
// copied unchanged; the object reader parses them in the passes.
// Lines are taken whole, whatever their length, so that a long line can never
// be taken for a start, end or symbol line because it was read in pieces.
// The temporary file's text is kept for the passes, which need not read it
// back.
#include "linker/lklib.h"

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

namespace skarn {

namespace {

// The first line after `from` and before `limit` whose first character is
// one of `Letters`: its start, else `limit`, and the end of that line (just
// after its newline) when the search saw it, else 0. Every character that
// follows a newline starts a line; nothing at or past `limit` is read. The
// newlines of 64 characters at a time come as one bit mask, and only the
// character after each is looked at: this is what lets the index pass over
// the text and relocation lines (three quarters of an archive) at a few
// instructions a line.
struct LineFound {
  size_t start;
  size_t end;
};

template <char... Letters>
LineFound next_line_starting(const char* text, size_t from, size_t limit) {
  size_t p = from;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  const auto newlines = [&](size_t at) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    return static_cast<uint64_t>(
        static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, newline))));
  };
  // A newline at p + 63 is followed by p + 64, which must be below `limit`.
  for (; p + 65 <= limit; p += 64) {
    for (uint64_t m =
             newlines(p) | newlines(p + 16) << 16 | newlines(p + 32) << 32 | newlines(p + 48) << 48;
         m; m &= m - 1) {
      const size_t at = p + static_cast<size_t>(__builtin_ctzll(m)) + 1;
      const char c = text[at];
      if (((c == Letters) || ...)) {
        const uint64_t after = m & (m - 1);
        return {at, after ? p + static_cast<size_t>(__builtin_ctzll(after)) + 1 : 0};
      }
    }
  }
#endif
  for (; p + 1 < limit; ++p)
    if (text[p] == '\n' && ((text[p + 1] == Letters) || ...)) return {p + 1, 0};
  return {limit, 0};
}

// One whole line at a time, newline kept; embedded NUL bytes are kept too. A
// line is never empty: it holds at least its newline or the last characters
// of the stream. The stream is read in large pieces into one reused buffer
// (grown only for a line longer than it), and the position is counted here:
// asking the stream for it costs a system call per module.
class LineReader {
 public:
  LineReader(std::FILE* f, std::vector<char>& buffer) : f_(f), buf_(buffer), pos_(std::ftell(f)) {
    if (buf_.empty()) buf_.resize(64 * 1024);
  }

  bool next(std::string_view& line) {
    for (;;) {
      const size_t left = end_ - begin_;
      const void* newline = left ? std::memchr(buf_.data() + begin_, '\n', left) : nullptr;
      if (newline || (ended_ && left)) {
        const size_t after =
            newline ? static_cast<size_t>(static_cast<const char*>(newline) - buf_.data()) + 1
                    : end_;
        line = std::string_view(buf_.data() + begin_, after - begin_);
        pos_ += static_cast<long>(after - begin_);
        begin_ = after;
        return true;
      }
      if (ended_) return false;
      fill();
    }
  }
  // As next(), passing over the lines whose first character is none of
  // `Letters` (lines the caller would ignore) without handing them out.
  template <char... Letters>
  bool next_starting(std::string_view& line) {
    for (;;) {
      if (begin_ < complete_) {
        const char c = buf_[begin_];
        if (((c == Letters) || ...)) {
          // A complete line: the buffer holds its newline.
          const auto* newline =
              static_cast<const char*>(std::memchr(buf_.data() + begin_, '\n', complete_ - begin_));
          const size_t after = static_cast<size_t>(newline - buf_.data()) + 1;
          line = std::string_view(buf_.data() + begin_, after - begin_);
          pos_ += static_cast<long>(after - begin_);
          begin_ = after;
          return true;
        }
        const LineFound found = next_line_starting<Letters...>(buf_.data(), begin_, complete_);
        pos_ += static_cast<long>(found.start - begin_);
        begin_ = found.start;
        if (found.end) {
          line = std::string_view(buf_.data() + found.start, found.end - found.start);
          pos_ += static_cast<long>(line.size());
          begin_ = found.end;
          return true;
        }
        if (found.start < complete_) return next(line);
      }
      if (ended_) return next(line);
      fill();
    }
  }
  long position() const { return pos_; }  // just after the current line

 private:
  // Keeps the unfinished line at the front and reads after it; a read that
  // brings nothing is the end, or a failure left in the stream's error flag.
  void fill() {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    const size_t n = std::fread(buf_.data() + end_, 1, buf_.size() - end_, f_);
    end_ += n;
    if (n == 0) ended_ = true;
    const void* last = end_ ? ::memrchr(buf_.data(), '\n', end_) : nullptr;
    complete_ = last ? static_cast<size_t>(static_cast<const char*>(last) - buf_.data()) + 1 : 0;
  }

  std::FILE* f_;
  std::vector<char>& buf_;
  size_t begin_ = 0;  // the unread part of the buffer
  size_t end_ = 0;
  size_t complete_ = 0;  // just after the last newline of the buffer
  long pos_;
  bool ended_ = false;
};

// Blank, tab, newline, vertical tab, form feed, carriage return.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool starts_with(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// A symbol line ("S" in column 1): the name runs from the first non-blank
// after the "S" to the next white space; "R" right after it marks a reference.
struct SymbolLine {
  std::string_view name;
  bool reference;
};

// The first white space at or after `i`, else `end`. Characters above the
// blank are never white space, and a line that ends in its newline needs no
// bound in the loop that passes over them.
const char* name_end(const char* i, const char* end) {
  if (i == end) return end;  // "S" and blanks only: the newline was passed over too
  const bool bounded = end[-1] == '\n';
  for (;;) {
    if (bounded) {
      while (static_cast<unsigned char>(*i) > ' ') i++;
    } else {
      while (i<end&& static_cast<unsigned char>(*i)> ' ') i++;
    }
    if (i == end || is_space(*i)) return i;
    i++;
  }
}

SymbolLine parse_symbol_line(std::string_view line) {
  const char* i = line.data() + 1;
  const char* const end = line.data() + line.size();
  while (i < end && is_space(*i)) i++;
  const char* const start = i;
  i = name_end(i, end);
  std::string_view name(start, std::min(static_cast<size_t>(i - start), size_t{NAME_SIZE}));
  while (i < end && is_space(*i)) i++;
  return {name, i < end && *i == 'R'};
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
  for (size_t at = 0; at < all.size();) {
    if (all[at] != 'S') {
      at = next_line_starting<'S'>(all.data(), at, all.size()).start;
      continue;
    }
    const size_t newline = all.find('\n', at);
    const std::string_view line = all.substr(at, newline == all.npos ? all.npos : newline + 1 - at);
    at += line.size();
    SymbolLine s = parse_symbol_line(line);
    if (s.reference)
      lib.reference_list.push_back(lib.names.keep(s.name));
    else
      lib.definitions.add(s.name, nullptr, lib.names);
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
  // In one read where the size is known.
  std::string bytes;
  struct stat st;
  if (::fstat(::fileno(f.get()), &st) == 0 && st.st_size > 0)
    bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = std::fread(bytes.data(), 1, bytes.size(), f.get());
  std::array<char, 64 * 1024> chunk;
  bytes.resize(got);
  for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), f.get())) > 0;)
    bytes.append(chunk.data(), n);
  if (std::ferror(f.get())) {
    link_error(ctx, "cannot read '%s'", name.c_str());
    return;
  }
  auto text = std::make_unique<std::string>();
  std::vector<UnconvertedMember> unconverted;
  DeferredArchivePtr deferred;
  if (!elf_convert_archive(ctx, name, std::move(bytes), *text, unconverted,
                           defer ? &deferred : nullptr) ||
      text->empty())
    return;
  FilePtr stream(::fmemopen(text->data(), text->size(), "r"));
  if (!stream) throw std::bad_alloc();
  LibraryState& lib = library_state(ctx);
  const size_t first = lib.module_list.size();
  set_error_source(ctx, name);
  read_library_index(ctx, stream.get());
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
// the needed modules. The file is registered for removal as soon as it
// exists, so that it goes away also when a later step fails.
void write_library_modules(LinkContext& ctx) {
  const std::string tmpl = temp_template();
  std::string name = tmpl;
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    link_error(ctx, "can't open temporary file '%s'", tmpl.c_str());
    return;
  }
  ctx.temp_file = name;
  ctx.temp_file_registered = true;
  ctx.input_files.push_back(InputFile{name, InputFileKind::LIBRARY_MODULES});
  check_unconverted(ctx);
  const bool ok = ctx.diag.error_count == 0 && extract_modules(ctx, fd);
  if (::close(fd) != 0 && ok) link_error(ctx, "cannot write '%s'", name.c_str());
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

namespace {

uint32_t name_hash(std::string_view name) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(name));
}

}  // namespace

const DefinitionTable::Entry* DefinitionTable::find(std::string_view name, uint32_t hash) const {
  return table_.find(hash,
                     [name](const Entry& e) { return std::string_view(e.name, e.size) == name; });
}

const DefinitionTable::Entry* DefinitionTable::find(std::string_view name) const {
  return find(name, name_hash(name));
}

void DefinitionTable::add(std::string_view name, LibraryModule* module, NameStore& names) {
  const uint32_t hash = name_hash(name);
  if (find(name, hash)) return;
  // An empty name still needs a non-null text to mark its slot used.
  const std::string_view kept = name.empty() ? std::string_view("", 0) : names.keep(name);
  table_.insert(Entry{kept.data(), static_cast<uint32_t>(kept.size()), hash, module});
}

void read_library_index(LinkContext& ctx, std::FILE* archive) {
  LibraryState& lib = library_state(ctx);
  LineReader in(archive, lib.read_buffer);
  std::string_view line;
  while (in.next(line)) {
    if (!starts_with(line, ".start")) {
      link_error(ctx, "bad library file, module start expected");
      return;
    }
    const long offset = in.position();
    long body_end = -1;
    // One record per framed module: a second H line (a second object module
    // in the same frame) keeps the record, so that the definitions read
    // before it still select the module.
    LibraryModule* module = nullptr;
    const size_t first_reference = lib.module_references.size();
    std::string_view name;  // kept in the name store
    bool named = false;
    while (body_end < 0 && in.next_starting<'S', 'H', 'M', '.'>(line)) {
      switch (line[0]) {
        case 'S': {
          SymbolLine s = parse_symbol_line(line);
          if (s.reference)
            lib.module_references.push_back(lib.names.keep(s.name));
          else
            lib.definitions.add(s.name, module, lib.names);
          break;
        }
        case 'H':
          if (!module) module = &lib.module_storage.emplace_back();
          break;
        case 'M': {
          std::string_view rest = line.substr(1);
          while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
          const bool has_newline = !rest.empty() && rest.back() == '\n';
          if (!rest.empty()) rest.remove_suffix(1);
          name = lib.names.keep(rest);
          named = true;
          if (!has_newline)
            link_error(ctx, "incorrect module name format '%s'", std::string(name).c_str());
          break;
        }
        case '.':
          if (starts_with(line, ".end")) body_end = in.position() - static_cast<long>(line.size());
          break;
        default:
          break;
      }
    }
    if (body_end < 0) {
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
    module->offset = offset;
    module->length = static_cast<size_t>(body_end - offset);
    module->first_reference = first_reference;
    module->reference_count = lib.module_references.size() - first_reference;
    module->archive = archive;
    lib.module_list.push_back(module);
  }
}

void mark_needed(LinkContext& ctx, const std::string_view* references, size_t count) {
  LibraryState& lib = library_state(ctx);
  // Depth first, newest reference first, with an explicit stack: a long
  // chain of modules must not exhaust the call stack.
  struct Frame {
    const std::string_view* refs;
    size_t left;  // references not yet visited, taken from the back
  };
  std::vector<Frame> stack{{references, count}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.left == 0) {
      stack.pop_back();
      continue;
    }
    const DefinitionTable::Entry* def = lib.definitions.find(top.refs[--top.left]);
    if (!def || !def->module || def->module->needed) continue;
    LibraryModule& m = *def->module;
    m.needed = true;
    stack.push_back({lib.module_references.data() + m.first_reference, m.reference_count});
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
  // Needed modules lying close together in one archive come in one read of
  // the stretch that holds them; the stream's own position is left alone.
  constexpr long kMaxGap = 8 * 1024;
  constexpr long kMaxStretch = 256 * 1024;
  std::vector<char>& buffer = lib.read_buffer;
  size_t at = 0;
  for (size_t first = 0; first < mods.size(); ++first) {
    if (!mods[first]->needed) continue;
    const LibraryModule& head = *mods[first];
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
    for (const LibraryState::OpenArchive& a : lib.archives)
      if (a.stream.get() == head.archive && a.converted &&
          static_cast<size_t>(end) <= a.converted->size()) {
        std::memcpy(buffer.data(), a.converted->data() + start, stretch);
        done = stretch;
      }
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
        std::array<char, 8> buffer;
        const std::string_view head = archive_head(f.get(), buffer);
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
