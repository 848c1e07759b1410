// AVR ELF inputs converted in memory. An object becomes the text of one object
// module; an archive becomes the text of a skarn library archive, one framed
// module per member in member order, exactly what skarn-import writes, so the
// link that follows is the same as through imported files. A member whose
// symbol table tells what its module defines and references waits, as a
// frame of those symbols, until a link selects it (library processing checks
// the converted module against the frame). Archive members are opened by
// libelf inside the archive's own bytes: nothing is written to disk.
#include "linker/lkelfin.h"

#include "linker/lksubs.h"

#ifdef SKARN_ELF_INPUT
#include <ar.h>
#include <emmintrin.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "import/elfimport.h"
#include "linker/device.h"
#include "linker/lkscan.h"
#endif

namespace skarn {

#ifdef SKARN_ELF_INPUT

namespace {

struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};
using ElfPtr = std::unique_ptr<Elf, ElfEnd>;

// The global symbols a member defines, read from its symbol table alone;
// empty when even that cannot be read.
std::vector<std::string> defined_globals(Elf* elf) {
  std::vector<std::string> names;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) continue;
    const size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
      const int binding = GELF_ST_BIND(sym.st_info);
      if ((binding != STB_GLOBAL && binding != STB_WEAK) || sym.st_shndx == SHN_UNDEF) continue;
      const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
      if (name && *name) names.emplace_back(name);
    }
  }
  return names;
}

// Where the member whose header starts at `at` ends by its header's size field.
size_t declared_end(std::string_view archive, size_t at) {
  const size_t field = at + offsetof(ar_hdr, ar_size);
  if (field + sizeof(ar_hdr::ar_size) > archive.size()) return SIZE_MAX;
  size_t size = 0;
  for (size_t i = field; i < field + sizeof(ar_hdr::ar_size) && archive[i] != ' '; ++i) {
    if (archive[i] < '0' || archive[i] > '9' || size > archive.size()) return SIZE_MAX;
    size = size * 10 + static_cast<size_t>(archive[i] - '0');
  }
  return at + sizeof(ar_hdr) + size;
}

// A frame the index reads like any other: the member's definitions, no areas.
std::string definitions_frame(const std::string& module, const std::vector<std::string>& names) {
  std::string frame =
      ".start\nH 0 areas " + std::to_string(names.size()) + " global symbols\nM " + module + "\n";
  for (const std::string& n : names) frame += "S " + n + " Def0000\n";
  return frame + ".end\n";
}

// A symbol of a module's frame: its name, and true for a reference. Names
// point into the member's string table or the module's text.
using FrameSymbol = std::pair<std::string_view, bool>;

void sort_unique(std::vector<FrameSymbol>& symbols) {
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
}

// The length of the name at `name`, which ends with a NUL within `room`
// bytes, when it goes into an object file as it stands; 0 when not.
size_t plain_name(const char* name, size_t room) {
  const void* nul = std::memchr(name, 0, room);
  if (!nul) return 0;
  const size_t n = static_cast<size_t>(static_cast<const char*>(nul) - name);
  if (n == 0 || n > static_cast<size_t>(NAME_SIZE) || (name[0] >= '0' && name[0] <= '9')) return 0;
  for (size_t i = 0; i < n; ++i)
    if (!is_name_char(name[i])) return 0;
  return n;
}

// A little-endian field of `size` (2 or 4) bytes at `at` of a member.
uint32_t field(const char* data, size_t at, size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    if (size == 4) {
      uint32_t v;
      std::memcpy(&v, data + at, 4);
      return v;
    }
    uint16_t v;
    std::memcpy(&v, data + at, 2);
    return v;
  }
  uint32_t v = 0;
  for (size_t i = size; i-- > 0;) v = v << 8 | static_cast<unsigned char>(data[at + i]);
  return v;
}

// What the converted module of the ELF object `data` defines and references,
// told from its symbol table alone, appended to `names`: first every global
// or weak definition and every common symbol (more than the converter may
// keep: it leaves out the symbols of the sections it drops), `definitions`
// of them, then every undefined global that the member does not define,
// named as the converter names it, `references` of them (either may repeat
// a name). Never fewer definitions than the module, or than the
// definitions-only frame of a member that cannot be converted: a member left
// out of a selection on these frames would also be left out of a selection
// on the converted modules. Read from the bytes in place (every member of a
// library passes here on every link). False, `names` as it was, when they
// give no sure answer: not a 32-bit little-endian ELF file with its section
// headers, one symbol table of 16-byte entries and its string table all
// inside it, or a name that could not be written in an object file.
bool frame_symbols(const char* data, size_t size, std::vector<std::string_view>& names,
                   size_t& definitions, size_t& references) {
  definitions = references = 0;
  constexpr size_t kHeader = 52, kSection = 40, kSymbol = 16;
  if (size < kHeader || std::memcmp(data, ELFMAG, SELFMAG) != 0 || data[EI_CLASS] != ELFCLASS32 ||
      data[EI_DATA] != ELFDATA2LSB || data[EI_VERSION] != EV_CURRENT ||
      field(data, 20, 4) != EV_CURRENT || field(data, 40, 2) != kHeader)
    return false;
  const size_t phoff = field(data, 28, 4), phentsize = field(data, 42, 2),
               phnum = field(data, 44, 2);
  const size_t shoff = field(data, 32, 4), shentsize = field(data, 46, 2),
               shnum = field(data, 48, 2), shstrndx = field(data, 50, 2);
  if (shentsize != kSection || shnum == 0 || shoff > size || (size - shoff) / kSection < shnum ||
      shstrndx >= shnum)
    return false;
  if (phnum != 0 && (phentsize != 32 || phoff > size || (size - phoff) / 32 < phnum)) return false;
  const auto section = [&](size_t i, size_t at, size_t n) {
    return field(data, shoff + i * kSection + at, n);
  };
  size_t table = 0;
  for (size_t i = 1; i < shnum; ++i) {
    if (section(i, 4, 4) != SHT_SYMTAB) continue;
    if (table) return false;
    table = i;
  }
  if (!table) return true;
  const size_t sym_off = section(table, 16, 4), sym_size = section(table, 20, 4),
               strings = section(table, 24, 4);
  if (section(table, 36, 4) != kSymbol || sym_size % kSymbol != 0 || sym_off > size ||
      sym_size > size - sym_off || strings == 0 || strings >= shnum ||
      section(strings, 4, 4) != SHT_STRTAB)
    return false;
  const size_t str_off = section(strings, 16, 4), str_size = section(strings, 20, 4);
  if (str_off > size || str_size > size - str_off) return false;
  const char* const strtab = data + str_off;
  // Definitions go in first, references after them (moved down over any
  // definition that follows).
  const size_t first = names.size();
  for (size_t at = sym_off + kSymbol; at < sym_off + sym_size; at += kSymbol) {
    const size_t name_at = field(data, at, 4);
    const unsigned info = static_cast<unsigned char>(data[at + 12]);
    const size_t shndx = field(data, at + 14, 2);
    const unsigned binding = ELF32_ST_BIND(info);
    const bool global = binding == STB_GLOBAL || binding == STB_WEAK;
    if (!global && shndx != SHN_COMMON) continue;
    const size_t n = name_at < str_size ? plain_name(strtab + name_at, str_size - name_at) : 0;
    if (n == 0) {
      names.resize(first);
      return false;
    }
    const std::string_view name(strtab + name_at, n);
    if (shndx != SHN_UNDEF) {
      names.push_back(name);
      if (references) std::swap(names[first + definitions], names.back());
      ++definitions;
    } else if (ELF32_ST_TYPE(info) != STT_FILE) {
      // The converter's counterpart of the heap's start is the end of bss.
      names.push_back(name == "__heap_start" ? std::string_view("__bss_end") : name);
      ++references;
    }
  }
  // A name the member defines is no reference of its module.
  const auto defs = names.begin() + static_cast<ptrdiff_t>(first);
  const auto refs = defs + static_cast<ptrdiff_t>(definitions);
  std::vector<std::string_view> sorted;
  if (definitions > 16 && references) {
    sorted.assign(defs, refs);
    std::sort(sorted.begin(), sorted.end());
  }
  const auto defined = [&](std::string_view r) {
    return sorted.empty() ? std::find(defs, refs, r) != refs
                          : std::binary_search(sorted.begin(), sorted.end(), r);
  };
  const auto kept = std::remove_if(refs, names.end(), defined);
  references = static_cast<size_t>(kept - refs);
  names.erase(kept, names.end());
  return true;
}

// The same, as a set: each name with true for a reference.
std::optional<std::vector<FrameSymbol>> frame_symbol_set(const char* data, size_t size) {
  std::vector<std::string_view> names;
  size_t definitions = 0, references = 0;
  if (!frame_symbols(data, size, names, definitions, references)) return std::nullopt;
  std::vector<FrameSymbol> symbols;
  for (size_t i = 0; i < names.size(); ++i) symbols.emplace_back(names[i], i >= definitions);
  sort_unique(symbols);
  return symbols;
}

// The date, owner, group and mode fields of an ar header `h` (32 bytes from
// offset 16): each digits (octal for the mode) followed by blanks, or blanks
// only. Tested on all 32 bytes at once: every header of an archive passes
// here on every link.
bool plain_numbers(const char* h) {
  const __m128i zero = _mm_set1_epi8('0'), blank = _mm_set1_epi8(' ');
  const auto masks = [&](const char* at, uint32_t& digits, uint32_t& octal, uint32_t& blanks) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), zero);
    // Unsigned v <= limit, as max(v, limit) == limit.
    const auto at_most = [&v](char limit) {
      const __m128i l = _mm_set1_epi8(limit);
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, l), l)));
    };
    digits = at_most(9);
    octal = at_most(7);
    blanks = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_add_epi8(v, zero), blank)));
  };
  uint32_t d0, o0, b0, d1, o1, b1;
  masks(h + 16, d0, o0, b0);
  masks(h + 32, d1, o1, b1);
  const uint32_t digits = d0 | d1 << 16, octal = o0 | o1 << 16, blanks = b0 | b1 << 16;
  if ((digits | blanks) != 0xFFFFFFFFu) return false;
  // Per field, the digits are a run from its first byte on.
  constexpr struct { unsigned at, size; } kFields[] = {{0, 12}, {12, 6}, {18, 6}, {24, 8}};
  for (const auto& f : kFields) {
    const uint32_t run = (digits >> f.at) & ((1u << f.size) - 1);
    if (run & (run + 1)) return false;
  }
  return ((digits >> 24) & ~(octal >> 24)) == 0;
}

// A member of an archive as its header gives it.
struct PlainMember {
  size_t header = 0;  // offset of its header
  size_t data = 0;    // of its bytes
  size_t size = 0;
  std::string_view name;  // in the archive; empty for its symbol index and long-name table
};

// The members of an ar archive of the common form (GNU names, "//" table),
// read straight from their headers; none when anything is less than plain,
// and libelf then walks the archive and tells what is wrong. Same names as
// libelf gives: up to the "/" that ends them.
std::optional<std::vector<PlainMember>> plain_members(std::string_view bytes) {
  constexpr size_t kHeader = 60;
  std::vector<PlainMember> members;
  std::string_view long_names;
  size_t at = SARMAG;
  while (at < bytes.size()) {
    if (bytes.size() - at < kHeader) return std::nullopt;
    const char* h = bytes.data() + at;
    if (h[58] != '`' || h[59] != '\n' || !plain_numbers(h)) return std::nullopt;
    size_t size = 0;
    size_t i = 48;
    for (; i < 58 && h[i] >= '0' && h[i] <= '9'; ++i) size = size * 10 + (h[i] - '0');
    if (i == 48) return std::nullopt;
    for (; i < 58; ++i)
      if (h[i] != ' ') return std::nullopt;
    const size_t data = at + kHeader;
    if (size > bytes.size() - data) return std::nullopt;
    const std::string_view field16(h, 16);
    PlainMember m{at, data, size, {}};
    if (field16 == "//              ") {
      if (!long_names.empty()) return std::nullopt;
      long_names = std::string_view(bytes.data() + data, size);
    } else if (field16 != "/               ") {
      std::string_view name;
      if (field16[0] == '/') {
        size_t offset = 0;
        size_t k = 1;
        for (; k < 16 && field16[k] >= '0' && field16[k] <= '9'; ++k)
          offset = offset * 10 + (field16[k] - '0');
        if (k == 1 || offset >= long_names.size()) return std::nullopt;
        for (; k < 16; ++k)
          if (field16[k] != ' ') return std::nullopt;
        const size_t end = long_names.find("/\n", offset);
        if (end == std::string_view::npos) return std::nullopt;
        name = long_names.substr(offset, end - offset);
      } else {
        const size_t slash = field16.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        for (size_t k = slash + 1; k < 16; ++k)
          if (field16[k] != ' ') return std::nullopt;
        name = field16.substr(0, slash);
      }
      if (name.empty() || name.find('/') != std::string_view::npos ||
          name.find('\0') != std::string_view::npos)
        return std::nullopt;
      m.name = name;
    }
    members.push_back(std::move(m));
    at = data + size + (size & 1);
    if (size & 1 && at > bytes.size()) at = bytes.size();
  }
  return members;
}

// The symbol lines of a module's text.
std::vector<FrameSymbol> module_symbols(const std::string& text) {
  std::vector<FrameSymbol> symbols;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, 2, "S ") == 0) {
      const size_t space = text.find(' ', at + 2);
      if (space < end)
        symbols.emplace_back(std::string_view(text).substr(at + 2, space - at - 2),
                             space + 1 < end && text[space + 1] == 'R');
    }
    at = end + 1;
  }
  sort_unique(symbols);
  return symbols;
}

}  // namespace

// An archive's bytes: its file mapped privately (copied on write, as a copy
// read into memory would be, should libelf write into them), or read.
class ArchiveBytes {
 public:
  ArchiveBytes() = default;
  ArchiveBytes(const ArchiveBytes&) = delete;
  ArchiveBytes& operator=(const ArchiveBytes&) = delete;
  ~ArchiveBytes() {
    if (map_) ::munmap(map_, size_);
  }
  // False after a read error.
  bool read(std::FILE* file) {
    struct stat st;
    const int fd = ::fileno(file);
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        map_ = static_cast<char*>(p);
        size_ = static_cast<size_t>(st.st_size);
        return true;
      }
      read_.resize(static_cast<size_t>(st.st_size));
    }
    read_.resize(std::fread(read_.data(), 1, read_.size(), file));
    std::array<char, 64 * 1024> chunk;
    for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
      read_.append(chunk.data(), n);
    size_ = read_.size();
    return !std::ferror(file);
  }
  char* data() { return map_ ? map_ : read_.data(); }
  const char* data() const { return map_ ? map_ : read_.data(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }

 private:
  char* map_ = nullptr;
  size_t size_ = 0;
  std::string read_;
};

struct DeferredArchive {
  std::string name;
  import::ImportOptions options;
  ArchiveBytes image;  // libelf reads the members in place
  ElfPtr top;
  struct Member {
    size_t frame = 0;
    size_t offset = 0;  // of its header in the archive
    size_t data = 0;    // of its bytes in `image`
    size_t size = 0;
    std::string name;  // as the archive names it
    std::string module;
  };
  std::vector<Member> members;  // in frame order
};

void DeferredArchiveDeleter::operator()(DeferredArchive* archive) const {
  delete archive;
}

std::vector<size_t> deferred_frames(const DeferredArchive& archive) {
  std::vector<size_t> frames;
  for (const DeferredArchive::Member& m : archive.members) frames.push_back(m.frame);
  return frames;
}

DeferredConversion elf_convert_deferred(DeferredArchive& archive, size_t frame) {
  DeferredConversion c;
  const auto m = std::lower_bound(
      archive.members.begin(), archive.members.end(), frame,
      [](const DeferredArchive::Member& member, size_t f) { return member.frame < f; });
  if (m == archive.members.end() || m->frame != frame) return c;
  if (elf_rand(archive.top.get(), m->offset) != m->offset) return c;
  ElfPtr member(elf_begin(-1, ELF_C_READ_MMAP, archive.top.get()));
  if (!member) return c;
  // The frame's symbols, read again as they were read for the frame.
  const std::optional<std::vector<FrameSymbol>> said =
      frame_symbol_set(archive.image.data() + m->data, m->size);
  if (!said) return c;
  try {
    c.text = import::convert_elf(member.get(), m->module, archive.options);
    c.converted = true;
    c.agrees = module_symbols(c.text) == *said;
  } catch (const import::ImportError& e) {
    const std::vector<std::string> names = defined_globals(member.get());
    std::vector<FrameSymbol> defined;
    for (const std::string& n : names) defined.emplace_back(n, false);
    sort_unique(defined);
    c.agrees = defined == *said;
    c.text = "cannot convert '" + archive.name + "(" + m->name + ")': " + e.what();
  }
  return c;
}

bool elf_input_available() {
  return true;
}

namespace {

// The converter's options for this link: with -mmcu, objects must suit the
// device's architecture.
import::ImportOptions conversion_options(const LinkContext& ctx){import::ImportOptions options;
if (ctx.options.device) options.device_arch = ctx.options.device->elf_arch;
return options;
}  // namespace

}  // namespace

bool elf_convert_object(LinkContext& ctx, const std::string& name, std::string& text) {
  try {
    text = import::convert_object(text, import::module_name_for(name), conversion_options(ctx));
    return true;
  } catch (const import::ImportError& e) {
    set_error_source(ctx, std::nullopt);
    link_error(ctx, "cannot convert '%s': %s", name.c_str(), e.what());
    return false;
  }
}

namespace {

// A frame of the member's symbols, kept with what converting it needs; false,
// nothing kept, when its symbol table gives no sure answer.
bool add_deferred_frame(DeferredArchive& archive, size_t header, size_t data, size_t size,
                        std::string_view member_name, std::string& text, ArchiveFrames& frames) {
  ArchiveFrame f;
  f.deferred = true;
  f.first_name = frames.names.size();
  if (!frame_symbols(archive.image.data() + data, size, frames.names, f.definitions, f.references))
    return false;
  // Its references, as the symbol lines that selection reads.
  f.text_at = text.size();
  for (size_t k = f.first_name + f.definitions; k < frames.names.size(); ++k) {
    text += "S ";
    text += frames.names[k];
    text += " Ref0000\n";
  }
  f.text_size = text.size() - f.text_at;
  f.module = import::module_name_for(member_name);
  archive.members.push_back(
      {frames.frames.size(), header, data, size, std::string(member_name), f.module});
  frames.frames.push_back(std::move(f));
  return true;
}

// The frame of one member: its symbols only when they can be told from its
// symbol table and `defer`, else its converted module, else (kept in
// `unconverted`) its definitions.
void add_frame(DeferredArchive& archive, Elf* member, size_t header, std::string_view member_name,
               bool defer, std::string& text, ArchiveFrames& frames,
               std::vector<UnconvertedMember>& unconverted) {
  if (defer) {
    size_t size = 0;
    const char* data = member ? elf_rawfile(member, &size) : nullptr;
    if (data &&
        add_deferred_frame(archive, header, static_cast<size_t>(data - archive.image.data()), size,
                           member_name, text, frames))
      return;
  }
  const std::string module = import::module_name_for(member_name);
  ArchiveFrame f;
  f.text_at = text.size();
  try {
    text += ".start\n" + import::convert_elf(member, module, archive.options) + ".end\n";
  } catch (const import::ImportError& e) {
    text += definitions_frame(module, defined_globals(member));
    unconverted.push_back({frames.frames.size(), "cannot convert '" + archive.name + "(" +
                                                     std::string(member_name) + ")': " + e.what()});
  }
  f.text_size = text.size() - f.text_at;
  frames.frames.push_back(std::move(f));
}

// The frames of an archive whose members `plain_members` read: the members
// open in libelf only to be converted. False when libelf cannot open one,
// which its own walk of the archive then reports.
bool add_plain_frames(DeferredArchive& archive, const std::vector<PlainMember>& members,
                      std::string& text, ArchiveFrames& frames,
                      std::vector<UnconvertedMember>& unconverted) {
  // Room for all at once: a library has many small members.
  frames.frames.reserve(members.size());
  frames.names.reserve(members.size() * 4);
  archive.members.reserve(members.size());
  for (const PlainMember& pm : members) {
    if (pm.name.empty() ||
        add_deferred_frame(archive, pm.header, pm.data, pm.size, pm.name, text, frames))
      continue;
    if (elf_rand(archive.top.get(), pm.header) != pm.header) return false;
    ElfPtr member(elf_begin(-1, ELF_C_READ_MMAP, archive.top.get()));
    if (!member) return false;
    add_frame(archive, member.get(), pm.header, pm.name, false, text, frames, unconverted);
  }
  return true;
}

}  // namespace

bool elf_convert_archive(LinkContext& ctx, const std::string& name, std::FILE* file,
                         std::string& text, ArchiveFrames& frames,
                         std::vector<UnconvertedMember>& unconverted,
                         DeferredArchivePtr* deferred) {
  elf_version(EV_CURRENT);
  // libelf reads the members in place; the bytes stay until they end, or as
  // long as a deferred member may still be converted.
  DeferredArchivePtr keep(new DeferredArchive);
  keep->name = name;
  keep->options = conversion_options(ctx);
  if (!keep->image.read(file)) {
    link_error(ctx, "cannot read '%s'", name.c_str());
    return false;
  }
  const std::string_view bytes = keep->image.view();
  ArchiveBytes& image = keep->image;
  keep->top.reset(elf_memory(image.data(), image.size()));
  const ElfPtr& top = keep->top;
  set_error_source(ctx, std::nullopt);
  if (!top || elf_kind(top.get()) != ELF_K_AR) {
    link_error(ctx, "cannot read archive '%s' (%s)", name.c_str(), elf_errmsg(-1));
    return false;
  }
  text.clear();
  if (bytes.size() == SARMAG) return true;  // no members at all
  // A plain archive is read by its headers, libelf opening only the members
  // it converts; anything else is walked by libelf, which checks it.
  if (deferred) {
    const size_t unconverted_before = unconverted.size();
    if (std::optional<std::vector<PlainMember>> plain = plain_members(bytes);
        plain && add_plain_frames(*keep, *plain, text, frames, unconverted)) {
      if (!keep->members.empty()) *deferred = std::move(keep);
      return true;
    }
    text.clear();
    frames = ArchiveFrames();
    unconverted.resize(unconverted_before);
    keep->members.clear();
    keep->top.reset(elf_memory(image.data(), image.size()));
    if (!keep->top) {
      link_error(ctx, "cannot read archive '%s' (%s)", name.c_str(), elf_errmsg(-1));
      return false;
    }
  }
  // libelf takes a header cut short for the end of the archive and a member
  // cut short for a smaller one: the members as their headers declare them
  // must end where the archive does (an odd end may carry a padding byte).
  size_t members_end = SARMAG;
  // Members of an archive in memory open in its mapping, as READ_MMAP does.
  Elf_Cmd cmd = ELF_C_READ_MMAP;
  elf_errno();  // clears the last error, so that the end of the loop tells why
  for (Elf* raw; (raw = elf_begin(-1, cmd, top.get())) != nullptr;) {
    ElfPtr member(raw);
    // The header is the current member's: read it before moving on.
    const Elf_Arhdr* h = elf_getarhdr(member.get());
    const std::string member_name = h && h->ar_name ? h->ar_name : "?";
    const int64_t at = elf_getaroff(member.get());
    if (at >= 0) members_end = declared_end(bytes, static_cast<size_t>(at));
    if (elf_next(member.get()) == ELF_C_NULL) cmd = ELF_C_NULL;
    if (member_name.empty() || member_name[0] != '/') {
      add_frame(*keep, member.get(), static_cast<size_t>(at), member_name,
                deferred && at >= 0 && elf_kind(member.get()) == ELF_K_ELF, text, frames,
                unconverted);
    }
    elf_errno();
    if (cmd == ELF_C_NULL) break;
  }
  if (const int e = elf_errno(); e != 0) {
    link_error(ctx, "cannot read archive '%s' (%s)", name.c_str(), elf_errmsg(e));
    return false;
  }
  if (members_end > bytes.size() || members_end + (members_end & 1) < bytes.size()) {
    link_error(ctx, "cannot read archive '%s' (cut short or damaged)", name.c_str());
    return false;
  }
  if (deferred && !keep->members.empty()) *deferred = std::move(keep);
  return true;
}

#else  // no libelf in this build

namespace {

void refuse(LinkContext& ctx, const std::string& name) {
  set_error_source(ctx, std::nullopt);
  link_error(ctx,
             "'%s' is an ELF file or ar archive, and this skarn was built without libelf, "
             "which reading it needs (install libelf-dev and build again)",
             name.c_str());
}

}  // namespace

bool elf_input_available() {
  return false;
}

bool elf_convert_object(LinkContext& ctx, const std::string& name, std::string&) {
  refuse(ctx, name);
  return false;
}

bool elf_convert_archive(LinkContext& ctx, const std::string& name, std::FILE*, std::string&,
                         ArchiveFrames&, std::vector<UnconvertedMember>&, DeferredArchivePtr*) {
  refuse(ctx, name);
  return false;
}

struct DeferredArchive {};

void DeferredArchiveDeleter::operator()(DeferredArchive* archive) const {
  delete archive;
}

std::vector<size_t> deferred_frames(const DeferredArchive&) {
  return {};
}

DeferredConversion elf_convert_deferred(DeferredArchive&, size_t) {
  return {};
}

#endif

}  // namespace skarn
