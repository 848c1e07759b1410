// AVR ELF inputs converted in memory. An object becomes the text of one object
// module; an archive becomes the text of a skarn library archive, one framed
// module per member in member order, exactly what skarn-import writes, so the
// link that follows is the same as through imported files. Archive members
// are opened by libelf inside the archive's own bytes: nothing is written to
// disk.
#include "linker/lkelfin.h"

#include "linker/lksubs.h"

#ifdef SKARN_ELF_INPUT
#include <ar.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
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
size_t declared_end(const std::string& archive, size_t at) {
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

// A name that goes into an object file as it stands.
bool plain_name(const char* name) {
  const size_t n = std::strlen(name);
  if (n == 0 || n > static_cast<size_t>(NAME_SIZE) || (name[0] >= '0' && name[0] <= '9'))
    return false;
  return std::all_of(name, name + n, [](char c) { return is_name_char(c); });
}

// What the converted module of `elf` defines and references, told from its
// symbol table alone, sorted: every global or weak definition and every
// common symbol (more than the converter may keep: it leaves out the symbols
// of the sections it drops), and every undefined global that the member
// does not define, named as the converter names it. Never fewer definitions
// than the module, or than the definitions-only frame of a member that cannot
// be converted: a member left out of a selection on these frames would also
// be left out of a selection on the converted modules. None when the table
// gives no sure answer (not one table of 16-byte entries, a name that could
// not be written in an object file).
std::optional<std::vector<FrameSymbol>> frame_symbols(Elf* elf) {
  // The tables are read in place (every member of a library passes here on
  // every link): section headers as the file has them, the names from their
  // string table's bytes, each one bounded and ended as libelf would check it.
  Elf_Scn* table = nullptr;
  const Elf32_Shdr* sh = nullptr;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    const Elf32_Shdr* h = elf32_getshdr(scn);
    if (!h) return std::nullopt;
    if (h->sh_type != SHT_SYMTAB) continue;
    if (table) return std::nullopt;
    table = scn;
    sh = h;
  }
  std::vector<FrameSymbol> symbols;
  if (!table) return symbols;
  if (sh->sh_entsize != sizeof(Elf32_Sym) || sh->sh_size % sizeof(Elf32_Sym) != 0)
    return std::nullopt;
  Elf_Data* data = elf_getdata(table, nullptr);
  if (!data || !data->d_buf || data->d_type != ELF_T_SYM || data->d_size != sh->sh_size)
    return std::nullopt;
  Elf_Scn* strings = elf_getscn(elf, sh->sh_link);
  const Elf32_Shdr* ssh = strings ? elf32_getshdr(strings) : nullptr;
  if (!ssh || ssh->sh_type != SHT_STRTAB) return std::nullopt;
  Elf_Data* text = elf_getdata(strings, nullptr);
  if (!text || !text->d_buf || text->d_off != 0 || text->d_size != ssh->sh_size)
    return std::nullopt;
  const char* const names = static_cast<const char*>(text->d_buf);
  const size_t names_size = text->d_size;
  const auto* const table_symbols = static_cast<const Elf32_Sym*>(data->d_buf);
  std::vector<std::string_view> references;
  const size_t count = sh->sh_size / sizeof(Elf32_Sym);
  for (size_t i = 1; i < count; ++i) {
    const Elf32_Sym& sym = table_symbols[i];
    const int binding = ELF32_ST_BIND(sym.st_info);
    const bool global = binding == STB_GLOBAL || binding == STB_WEAK;
    if (!global && sym.st_shndx != SHN_COMMON) continue;
    if (sym.st_name >= names_size) return std::nullopt;
    const char* const name = names + sym.st_name;
    if (!std::memchr(name, 0, names_size - sym.st_name) || !plain_name(name)) return std::nullopt;
    if (sym.st_shndx != SHN_UNDEF)
      symbols.emplace_back(name, false);
    else if (ELF32_ST_TYPE(sym.st_info) != STT_FILE)
      // The converter's counterpart of the heap's start is the end of bss.
      references.emplace_back(std::strcmp(name, "__heap_start") == 0 ? "__bss_end" : name);
  }
  sort_unique(symbols);
  for (std::string_view r : references)
    if (!std::binary_search(symbols.begin(), symbols.end(), FrameSymbol(r, false)))
      symbols.emplace_back(r, true);
  sort_unique(symbols);
  return symbols;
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

// Appends a frame of symbols only: definitions, then references.
void append_symbols_frame(std::string& text, const std::string& module,
                          const std::vector<FrameSymbol>& symbols) {
  text += ".start\nH 0 areas ";
  text += std::to_string(symbols.size());
  text += " global symbols\nM ";
  text += module;
  text += '\n';
  for (bool reference : {false, true})
    for (const auto& [name, ref] : symbols)
      if (ref == reference) {
        text += "S ";
        text += name;
        text += ref ? " Ref0000\n" : " Def0000\n";
      }
  text += ".end\n";
}

}  // namespace

struct DeferredArchive {
  std::string name;
  import::ImportOptions options;
  std::string image;  // libelf reads the members in place
  ElfPtr top;
  struct Member {
    size_t frame = 0;
    size_t offset = 0;  // of its header in the archive
    std::string name;   // as the archive names it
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
  const std::optional<std::vector<FrameSymbol>> said = frame_symbols(member.get());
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

bool elf_convert_archive(LinkContext& ctx, const std::string& name, std::string bytes_read,
                         std::string& text, std::vector<UnconvertedMember>& unconverted,
                         DeferredArchivePtr* deferred) {
  elf_version(EV_CURRENT);
  // libelf reads the members in place; its copy stays alive until they end,
  // or as long as a deferred member may still be converted.
  DeferredArchivePtr keep(new DeferredArchive);
  keep->name = name;
  keep->options = conversion_options(ctx);
  keep->image = std::move(bytes_read);
  const std::string& bytes = keep->image;
  std::string& image = keep->image;
  keep->top.reset(elf_memory(image.data(), image.size()));
  const ElfPtr& top = keep->top;
  set_error_source(ctx, std::nullopt);
  if (!top || elf_kind(top.get()) != ELF_K_AR) {
    link_error(ctx, "cannot read archive '%s' (%s)", name.c_str(), elf_errmsg(-1));
    return false;
  }
  text.clear();
  if (bytes.size() == SARMAG) return true;  // no members at all
  size_t frames = 0;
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
      const std::string module = import::module_name_for(member_name);
      std::optional<std::vector<FrameSymbol>> symbols;
      if (deferred && at >= 0 && elf_kind(member.get()) == ELF_K_ELF)
        symbols = frame_symbols(member.get());
      if (symbols) {
        append_symbols_frame(text, module, *symbols);
        keep->members.push_back({frames, static_cast<size_t>(at), member_name, module});
      } else {
        try {
          text += ".start\n" + import::convert_elf(member.get(), module, keep->options) + ".end\n";
        } catch (const import::ImportError& e) {
          text += definitions_frame(module, defined_globals(member.get()));
          unconverted.push_back(
              {frames, "cannot convert '" + name + "(" + member_name + ")': " + e.what()});
        }
      }
      ++frames;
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

bool elf_convert_archive(LinkContext& ctx, const std::string& name, std::string, std::string&,
                         std::vector<UnconvertedMember>&, DeferredArchivePtr*) {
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
