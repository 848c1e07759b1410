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

#include <cstddef>
#include <cstdint>
#include <memory>

#include "import/elfimport.h"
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

}  // namespace

bool elf_input_available() {
  return true;
}

bool elf_convert_object(LinkContext& ctx, const std::string& name, std::string& text) {
  try {
    text = import::convert_object(text, import::module_name_for(name), {});
    return true;
  } catch (const import::ImportError& e) {
    set_error_source(ctx, std::nullopt);
    link_error(ctx, "cannot convert '%s': %s", name.c_str(), e.what());
    return false;
  }
}

bool elf_convert_archive(LinkContext& ctx, const std::string& name, const std::string& bytes,
                         std::string& text, std::vector<UnconvertedMember>& unconverted) {
  elf_version(EV_CURRENT);
  // libelf reads the members in place; its copy stays alive until they end.
  std::string image = bytes;
  ElfPtr top(elf_memory(image.data(), image.size()));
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
    if (const int64_t at = elf_getaroff(member.get()); at >= 0)
      members_end = declared_end(bytes, static_cast<size_t>(at));
    if (elf_next(member.get()) == ELF_C_NULL) cmd = ELF_C_NULL;
    if (member_name.empty() || member_name[0] != '/') {
      const std::string module = import::module_name_for(member_name);
      try {
        text += ".start\n" + import::convert_elf(member.get(), module, {}) + ".end\n";
      } catch (const import::ImportError& e) {
        text += definitions_frame(module, defined_globals(member.get()));
        unconverted.push_back(
            {frames, "cannot convert '" + name + "(" + member_name + ")': " + e.what()});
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

bool elf_convert_archive(LinkContext& ctx, const std::string& name, const std::string&,
                         std::string&, std::vector<UnconvertedMember>&) {
  refuse(ctx, name);
  return false;
}

#endif

}  // namespace skarn
