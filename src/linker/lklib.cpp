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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "linker/lkread.h"
#include "linker/lksubs.h"
#include "util/exit.h"
#include "util/inputfile.h"

namespace skarn {

namespace {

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
  }

  std::FILE* f_;
  std::vector<char>& buf_;
  size_t begin_ = 0;  // the unread part of the buffer
  size_t end_ = 0;
  long pos_;
  bool ended_ = false;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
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

SymbolLine parse_symbol_line(std::string_view line) {
  size_t i = 1;
  while (i < line.size() && is_space(line[i])) i++;
  size_t start = i;
  while (i < line.size() && !is_space(line[i])) i++;
  std::string_view name = line.substr(start, i - start);
  while (i < line.size() && is_space(line[i])) i++;
  if (name.size() > NAME_SIZE) name = name.substr(0, NAME_SIZE);
  return {name, i < line.size() && line[i] == 'R'};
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
  LibraryState& lib = library_state(ctx);
  for (std::string_view rest = collect ? std::string_view(text.bytes) : std::string_view();
       !rest.empty();) {
    const size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline == rest.npos ? rest.npos : newline + 1);
    rest.remove_prefix(line.size());
    if (line[0] != 'S') continue;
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
  LibraryState& lib = library_state(ctx);
  mark_needed(ctx, lib.reference_list.data(), lib.reference_list.size());
  const bool ok = extract_modules(ctx, fd);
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

size_t DefinitionTable::slot_of(std::string_view name, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry& e = slots_[i];
    if (!e.name || (e.hash == hash && std::string_view(e.name, e.size) == name)) return i;
  }
}

const DefinitionTable::Entry* DefinitionTable::find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const Entry& e =
      slots_[slot_of(name, static_cast<uint32_t>(std::hash<std::string_view>{}(name)))];
  return e.name ? &e : nullptr;
}

void DefinitionTable::add(std::string_view name, LibraryModule* module, NameStore& names) {
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();
  const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(name));
  Entry& e = slots_[slot_of(name, hash)];
  if (e.name) return;
  // An empty name still needs a non-null text to mark its slot used.
  const std::string_view kept = name.empty() ? std::string_view("", 0) : names.keep(name);
  e = Entry{kept.data(), static_cast<uint32_t>(kept.size()), hash, module};
  ++used_;
}

void DefinitionTable::grow() {
  std::vector<Entry> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Entry{});
  for (const Entry& e : old)
    if (e.name) slots_[slot_of(std::string_view(e.name, e.size), e.hash)] = e;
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
    std::string name;
    bool named = false;
    while (body_end < 0 && in.next(line)) {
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
          name = rest;
          named = true;
          if (!has_newline) link_error(ctx, "incorrect module name format '%s'", name.c_str());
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
      link_error(ctx, "bad library file, module end expected '%s'", name.c_str());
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
    module->name = lib.names.keep(name);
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

void process_input_files(LinkContext& ctx) {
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
        refuse_input(ctx, name, why);
      } else {
        set_error_source(ctx, name);
        read_library_index(ctx, f.get());
        if (std::ferror(f.get())) link_error(ctx, "cannot read '%s'", name.c_str());
        lib.archives.push_back({std::move(f), name});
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
  if (ctx.diag.error_count == 0 && any_archive) write_library_modules(ctx);
  if (ctx.diag.error_count) throw ExitRequest(1);
}

}  // namespace skarn
