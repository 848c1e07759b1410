// Conversion of one AVR ELF32 relocatable object into one skarn object module.
// Sections are laid out area by area in a fixed order (so a startup object that
// names every area fixes the order of areas for the whole link); symbols become
// S records and relocations become fields of T records with R items. Reading the
// ELF container itself is libelf's job; archives and the command line are in
// importmain.cpp.
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "import/elfimport.h"
#include "import/strmerge.h"
#include "linker/lkavr.h"
#include "linker/lknames.h"
#include "linker/lkrloc.h"
#include "linker/lkscan.h"
#include "util/strutil.h"

namespace skarn::import {

namespace {

// Areas in the order every module declares them. `text` is the last area in
// program memory so that "__text_end" is the end of the program.
enum AreaId { A_VECTOR, A_FUNC_LIT, A_LIT, A_IDATA, A_TEXT, A_DATA, A_BSS, A_EEPROM, A_COUNT };

// What the converter needs to know of each area.
struct AreaTraits {
  const char* name;
  uint8_t flags;  // AreaFlags: A_RAM or none
  bool has_bytes;
};

constexpr std::array<AreaTraits, A_COUNT> kAreas = {{
    {VECTOR_AREA, 0, true},
    {FUNC_LIT_AREA, 0, true},
    {LIT_AREA, 0, true},
    {IDATA_AREA, 0, true},
    {TEXT_AREA, 0, true},
    {DATA_AREA, A_RAM, false},
    {BSS_AREA, A_RAM, false},
    {EEPROM_AREA, 0, true},
}};

constexpr uint16_t kMachineAvr = 83;
constexpr uint32_t kArchMask = 0x7F;  // the architecture number in e_flags

// AVR ELF relocation types used here (numbering of the AVR ELF ABI).
enum ElfReloc : uint32_t {
  R_AVR_NONE = 0,
  R_AVR_7_PCREL = 2,
  R_AVR_13_PCREL = 3,
  R_AVR_16 = 4,
  R_AVR_16_PM = 5,
  R_AVR_LO8_LDI = 6,
  R_AVR_HI8_LDI = 7,
  R_AVR_LO8_LDI_NEG = 9,
  R_AVR_HI8_LDI_NEG = 10,
  R_AVR_LO8_LDI_PM = 12,
  R_AVR_HI8_LDI_PM = 13,
  R_AVR_LO8_LDI_PM_NEG = 15,
  R_AVR_HI8_LDI_PM_NEG = 16,
  R_AVR_CALL = 18,
  R_AVR_LO8_LDI_GS = 24,
  R_AVR_HI8_LDI_GS = 25,
  R_AVR_8 = 26,
  R_AVR_8_LO8 = 27,
  R_AVR_DIFF8 = 30,
  R_AVR_DIFF16 = 31,
  R_AVR_DIFF32 = 32,
};

// What skarn makes of each relocation type it supports: the bytes it
// occupies, how its field is written, the R item mode bits the linker
// applies, and what is stored when the target's value is known here. Any
// type not listed is refused.
struct RelocKind {
  enum Form {
    IGNORED,         // nothing to do for a linker that does not relax
    BRANCH7,         // conditional branch: resolved within the area, else refused
    BRANCH13,        // RJMP/RCALL: resolved within the area, else a 12-bit branch field
    WORD,            // 16-bit value
    CODE_WORD,       // 16-bit word address of code
    CALL,            // JMP/CALL: the word address in the instruction's second word
    IMMEDIATE,       // LDI immediate, a byte of the value
    CODE_IMMEDIATE,  // LDI immediate, a byte of a code word address
    BYTE,            // one data byte
    UNSUPPORTED,
  };
  enum Constant { NO_STORE, STORE_WORD, STORE_BYTE, STORE_IMMEDIATE };
  uint32_t type;
  Form form;
  uint8_t size;
  uint32_t mode;
  Constant constant;
};

constexpr RelocKind kRelocKinds[] = {
    {R_AVR_NONE, RelocKind::IGNORED, 0, 0, RelocKind::NO_STORE},
    {R_AVR_DIFF8, RelocKind::IGNORED, 0, 0, RelocKind::NO_STORE},
    {R_AVR_DIFF16, RelocKind::IGNORED, 0, 0, RelocKind::NO_STORE},
    {R_AVR_DIFF32, RelocKind::IGNORED, 0, 0, RelocKind::NO_STORE},
    {R_AVR_7_PCREL, RelocKind::BRANCH7, 2, 0, RelocKind::NO_STORE},
    {R_AVR_13_PCREL, RelocKind::BRANCH13, 2, R_BRANCH12 | R_BYT2, RelocKind::NO_STORE},
    {R_AVR_16, RelocKind::WORD, 2, R_BYT2, RelocKind::STORE_WORD},
    {R_AVR_16_PM, RelocKind::CODE_WORD, 2, R_BYT2 | R_WORDADR, RelocKind::NO_STORE},
    {R_AVR_CALL, RelocKind::CALL, 4, R_BYT2 | R_WORDADR, RelocKind::NO_STORE},
    {R_AVR_LO8_LDI, RelocKind::IMMEDIATE, 2, R_BYT2 | R_IMM8, RelocKind::STORE_IMMEDIATE},
    {R_AVR_HI8_LDI, RelocKind::IMMEDIATE, 2, R_BYT2 | R_IMM8 | R_HIBYTE,
     RelocKind::STORE_IMMEDIATE},
    {R_AVR_LO8_LDI_NEG, RelocKind::IMMEDIATE, 2, R_BYT2 | R_IMM8 | R_NEGATE,
     RelocKind::STORE_IMMEDIATE},
    {R_AVR_HI8_LDI_NEG, RelocKind::IMMEDIATE, 2, R_BYT2 | R_IMM8 | R_HIBYTE | R_NEGATE,
     RelocKind::STORE_IMMEDIATE},
    {R_AVR_LO8_LDI_PM, RelocKind::CODE_IMMEDIATE, 2, R_BYT2 | R_IMM8 | R_WORDADR,
     RelocKind::NO_STORE},
    {R_AVR_HI8_LDI_PM, RelocKind::CODE_IMMEDIATE, 2, R_BYT2 | R_IMM8 | R_WORDADR | R_HIBYTE,
     RelocKind::NO_STORE},
    {R_AVR_LO8_LDI_PM_NEG, RelocKind::CODE_IMMEDIATE, 2, R_BYT2 | R_IMM8 | R_WORDADR | R_NEGATE,
     RelocKind::NO_STORE},
    {R_AVR_HI8_LDI_PM_NEG, RelocKind::CODE_IMMEDIATE, 2,
     R_BYT2 | R_IMM8 | R_WORDADR | R_HIBYTE | R_NEGATE, RelocKind::NO_STORE},
    {R_AVR_LO8_LDI_GS, RelocKind::CODE_IMMEDIATE, 2, R_BYT2 | R_IMM8 | R_WORDADR,
     RelocKind::NO_STORE},
    {R_AVR_HI8_LDI_GS, RelocKind::CODE_IMMEDIATE, 2, R_BYT2 | R_IMM8 | R_WORDADR | R_HIBYTE,
     RelocKind::NO_STORE},
    {R_AVR_8, RelocKind::BYTE, 1, R_BYT2 | R_ONEBYTE, RelocKind::STORE_BYTE},
    {R_AVR_8_LO8, RelocKind::BYTE, 1, R_BYT2 | R_ONEBYTE, RelocKind::STORE_BYTE},
};

// The kind of `type`; an unsupported one takes the size of most fields, so
// that its refusal names the type rather than the section's end.
const RelocKind& reloc_kind(uint32_t type) {
  static constexpr RelocKind kUnsupported = {0, RelocKind::UNSUPPORTED, 2, 0, RelocKind::NO_STORE};
  for (const RelocKind& k : kRelocKinds)
    if (k.type == type) return k;
  return kUnsupported;
}

const char* reloc_name(uint32_t type) {
  static const char* const names[] = {
      "R_AVR_NONE",
      "R_AVR_32",
      "R_AVR_7_PCREL",
      "R_AVR_13_PCREL",
      "R_AVR_16",
      "R_AVR_16_PM",
      "R_AVR_LO8_LDI",
      "R_AVR_HI8_LDI",
      "R_AVR_HH8_LDI",
      "R_AVR_LO8_LDI_NEG",
      "R_AVR_HI8_LDI_NEG",
      "R_AVR_HH8_LDI_NEG",
      "R_AVR_LO8_LDI_PM",
      "R_AVR_HI8_LDI_PM",
      "R_AVR_HH8_LDI_PM",
      "R_AVR_LO8_LDI_PM_NEG",
      "R_AVR_HI8_LDI_PM_NEG",
      "R_AVR_HH8_LDI_PM_NEG",
      "R_AVR_CALL",
      "R_AVR_LDI",
      "R_AVR_6",
      "R_AVR_6_ADIW",
      "R_AVR_MS8_LDI",
      "R_AVR_MS8_LDI_NEG",
      "R_AVR_LO8_LDI_GS",
      "R_AVR_HI8_LDI_GS",
      "R_AVR_8",
      "R_AVR_8_LO8",
      "R_AVR_8_HI8",
      "R_AVR_8_HLO8",
      "R_AVR_DIFF8",
      "R_AVR_DIFF16",
      "R_AVR_DIFF32",
      "R_AVR_LDS_STS_16",
      "R_AVR_PORT6",
      "R_AVR_PORT5",
      "R_AVR_32_PCREL",
  };
  return type < std::size(names) ? names[type] : nullptr;
}

bool has_prefix(const std::string& s, const char* p) {
  return s.rfind(p, 0) == 0;
}

// ".text" and ".text.anything", but not ".textfoo".
bool is_family(const std::string& s, const char* base) {
  size_t n = std::strlen(base);
  return s.compare(0, n, base) == 0 && (s.size() == n || s[n] == '.');
}

std::optional<AreaId> area_of_section(const std::string& name) {
  if (is_family(name, ".text")) return A_TEXT;
  if (has_prefix(name, ".progmem")) return A_LIT;
  if (is_family(name, ".data") || is_family(name, ".rodata")) return A_IDATA;
  if (is_family(name, ".bss")) return A_BSS;
  if (name == ".eeprom") return A_EEPROM;
  if (name == ".vectors") return A_VECTOR;
  if (name == ".func_lit") return A_FUNC_LIT;
  return std::nullopt;
}

// Symbols live in RAM for initialised data; the bytes go to flash (idata).
AreaId symbol_area(AreaId a) {
  return a == A_IDATA ? A_DATA : a;
}

// Names are significant to 128 characters in the linker; a longer one would
// silently merge with another.
void check_name(const std::string& name) {
  bool ok = !name.empty() && name.size() <= static_cast<size_t>(NAME_SIZE) &&
            !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) ok = ok && is_name_char(c);
  if (!ok)
    throw ImportError(
        strprintf("symbol name '%s' cannot be written in an object file", name.c_str()));
}

// One relocated field of an area's bytes. Its bytes in the area hold what the
// linker adds the target to (the addend), except for immediates, whose addend
// travels in the R item.
struct Field {
  uint8_t width = 2;    // source bytes; a one-byte field is written as two values
  uint32_t mode = 0;    // RelocMode bits
  uint32_t target = 0;  // symbol slot with R_SYMREF, else area slot (resolved at emission)
  bool area_target = false;
  AreaId target_area = A_TEXT;
  uint16_t addend = 0;  // immediates only
};

struct AreaBuild {
  bool declared = false;
  uint32_t size = 0;
  std::vector<uint8_t> bytes;
  std::map<uint32_t, Field> fields;  // by position
  std::vector<std::pair<std::string, uint32_t>> definitions;
  int slot = -1;
};

struct SectionPlace {
  bool kept = false;
  AreaId area = A_TEXT;
  uint32_t offset = 0;
  uint32_t size = 0;        // as placed (after merging)
  uint32_t input_size = 0;  // as in the object
  std::string name;
  std::optional<MergedStrings> merged;  // a string section whose tails were merged
};

// What a relocation points at.
struct Target {
  enum Kind { SYMBOL, AREA, CONSTANT } kind = CONSTANT;
  uint32_t slot = 0;           // SYMBOL
  std::optional<AreaId> area;  // defining area (SYMBOL if defined here, AREA)
  int64_t offset = 0;  // offset in that area (AREA, defined SYMBOL), or the value (CONSTANT)
  std::string name;
  // Defined in a merged string section: that section and the symbol's value
  // there, for moving the addends of relocations against it.
  const SectionPlace* merged_in = nullptr;
  uint32_t input_value = 0;
};

class ElfHandle {
 public:
  explicit ElfHandle(Elf* e) : elf_(e) {}
  ~ElfHandle() {
    if (elf_) elf_end(elf_);
  }
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  Elf* get() const { return elf_; }

 private:
  Elf* elf_;
};

// libelf answers "no error" for some damage it notices only as missing data.
[[noreturn]] void elf_fail(const char* what) {
  int e = elf_errno();
  throw ImportError(strprintf("malformed ELF file (%s: %s)", what,
                              e != 0 ? elf_errmsg(e) : "damaged or cut short"));
}

uint16_t get16(const std::vector<uint8_t>& b, uint32_t at) {
  return b[at] | b[at + 1] << 8;
}
void put16(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void put_ldi(std::vector<uint8_t>& b, uint32_t at, uint32_t k) {
  put16(b, at, avr_set_imm8(get16(b, at), static_cast<uint8_t>(k)));
}

class Converter {
 public:
  Converter(Elf* elf, std::string module, const ImportOptions& options)
      : elf_(elf), module_(std::move(module)), options_(options) {}

  std::string run() {
    check_header();
    read_sections();
    read_symbols();
    read_relocations();
    return emit();
  }

 private:
  void check_header() {
    if (elf_kind(elf_) != ELF_K_ELF) throw ImportError("not an ELF object file");
    if (gelf_getclass(elf_) != ELFCLASS32) throw ImportError("not a 32-bit ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf_, &eh)) elf_fail("header");
    if (eh.e_ident[EI_DATA] != ELFDATA2LSB) throw ImportError("not a little-endian ELF file");
    if (eh.e_machine != kMachineAvr)
      throw ImportError(strprintf("not an AVR object (ELF machine %u)", unsigned(eh.e_machine)));
    if (eh.e_type != ET_REL) throw ImportError("not a relocatable object");
    const unsigned arch = eh.e_flags & kArchMask;
    if (options_.device_arch != 0 && !architecture_suits(arch, options_.device_arch))
      throw ImportError(strprintf("compiled for avr%u, which the device (avr%u) cannot run", arch,
                                  options_.device_arch));
    size_t n = 0;
    if (elf_getshdrnum(elf_, &n) != 0) elf_fail("section count");
    check_extent(eh, n);
    if (elf_getshdrstrndx(elf_, &shstrndx_) != 0) elf_fail("section names");
    sections_.resize(n);
  }

  // libelf takes a section-header table that lies past the end of the file
  // for none at all, and reads sections cut short as far as they go: the
  // header's figures are checked against the bytes that exist, so a cut or
  // lying file is refused instead of converting to an empty module.
  void check_extent(const GElf_Ehdr& eh, size_t n) {
    size_t file_size = 0;
    if (!elf_rawfile(elf_, &file_size)) elf_fail("file contents");
    const unsigned long long size = file_size;
    if (eh.e_shoff == 0) throw ImportError("has no section headers");
    if (eh.e_shentsize != sizeof(Elf32_Shdr))
      throw ImportError(strprintf("section header size %u is not %zu", unsigned(eh.e_shentsize),
                                  sizeof(Elf32_Shdr)));
    // libelf counts no sections when their table is not all there.
    const size_t count = n != 0 ? n : eh.e_shnum;
    const unsigned long long table_end =
        static_cast<unsigned long long>(eh.e_shoff) + count * sizeof(Elf32_Shdr);
    if (eh.e_shoff >= size || table_end > size || n == 0)
      throw ImportError(
          strprintf("is cut short or damaged: its %zu section headers end at byte %llu of %llu",
                    count, table_end, size));
    // With 0 in the header the count is in section 0, which libelf has read.
    if (eh.e_shnum != 0 && eh.e_shnum != n)
      throw ImportError(
          strprintf("section count %u in the header, %zu read", unsigned(eh.e_shnum), n));
    for (size_t i = 1; i < n; i++) {
      GElf_Shdr sh = header(i);
      if (sh.sh_type == SHT_NOBITS || sh.sh_type == SHT_NULL) continue;
      if (sh.sh_offset > size || sh.sh_size > size - sh.sh_offset)
        throw ImportError(strprintf(
            "is cut short or damaged: section %zu (%llu bytes at %llu) ends past its %llu bytes", i,
            static_cast<unsigned long long>(sh.sh_size),
            static_cast<unsigned long long>(sh.sh_offset), size));
    }
  }

  // A table section's entries must be the size this reader decodes; any
  // other size would drop or misread entries without a word.
  void check_entries(const GElf_Shdr& sh, size_t entry_size, const char* what) {
    if (sh.sh_entsize != entry_size || sh.sh_size % entry_size != 0)
      throw ImportError(
          strprintf("%s section has entries of %llu bytes (%llu in all); they must be %zu bytes",
                    what, static_cast<unsigned long long>(sh.sh_entsize),
                    static_cast<unsigned long long>(sh.sh_size), entry_size));
  }

  Elf_Scn* section(size_t i) {
    Elf_Scn* s = elf_getscn(elf_, i);
    if (!s) elf_fail("section");
    return s;
  }

  GElf_Shdr header(size_t i) {
    GElf_Shdr sh;
    if (!gelf_getshdr(section(i), &sh)) elf_fail("section header");
    return sh;
  }

  // The bytes of a section, or zeros for one that occupies no file space.
  std::vector<uint8_t> contents(size_t i, const GElf_Shdr& sh) {
    std::vector<uint8_t> out(sh.sh_size, 0);
    if (sh.sh_type == SHT_NOBITS) return out;
    // A section read from a file arrives as one piece.
    Elf_Data* d = elf_getdata(section(i), nullptr);
    if (out.empty()) return out;
    if (!d || !d->d_buf || d->d_off != 0 || d->d_size != out.size()) elf_fail("section data");
    std::memcpy(out.data(), d->d_buf, d->d_size);
    return out;
  }

  // Sections that relocations apply to: their bytes must stay where they are.
  std::vector<bool> relocated_sections() {
    std::vector<bool> relocated(sections_.size(), false);
    for (size_t i = 1; i < sections_.size(); i++) {
      GElf_Shdr sh = header(i);
      if ((sh.sh_type == SHT_RELA || sh.sh_type == SHT_REL) && sh.sh_info < sections_.size())
        relocated[sh.sh_info] = true;
    }
    return relocated;
  }

  void read_sections() {
    const std::vector<bool> relocated = relocated_sections();
    for (size_t i = 1; i < sections_.size(); i++) {
      GElf_Shdr sh = header(i);
      const char* nm = elf_strptr(elf_, shstrndx_, sh.sh_name);
      if (!nm) elf_fail("section name");
      SectionPlace& sp = sections_[i];
      sp.name = nm;
      if (sh.sh_type == SHT_SYMTAB) {
        if (symtab_) throw ImportError("more than one symbol table");
        symtab_ = i;
      }
      if (!(sh.sh_flags & SHF_ALLOC)) continue;  // debug, comment and other non-loaded sections
      std::optional<AreaId> a = area_of_section(sp.name);
      if (!a) throw ImportError(strprintf("section '%s' has no skarn area", nm));
      if (sh.sh_size > 0xFFFF)
        throw ImportError(strprintf("section '%s' is larger than 64 KB", nm));
      AreaBuild& ab = areas_[*a];
      uint32_t align = sh.sh_addralign > 1 ? uint32_t(std::min<uint64_t>(sh.sh_addralign, 256)) : 1;
      // Instructions start on even addresses, also after an odd-sized
      // section of the same module (data bytes in code, say).
      if (*a == A_TEXT || *a == A_VECTOR || *a == A_FUNC_LIT) align = std::max<uint32_t>(align, 2);
      ab.size = (ab.size + align - 1) / align * align;
      sp.kept = true;
      sp.area = *a;
      sp.offset = ab.size;
      sp.size = sp.input_size = uint32_t(sh.sh_size);
      ab.declared = true;
      std::vector<uint8_t> bytes =
          kAreas[*a].has_bytes ? contents(i, sh) : std::vector<uint8_t>(sh.sh_size, 0);
      // Strings that end other strings of the section are shared, as an ELF
      // linker shares them.
      if ((sh.sh_flags & SHF_MERGE) && (sh.sh_flags & SHF_STRINGS) && sh.sh_entsize == 1 &&
          kAreas[*a].has_bytes && !relocated[i]) {
        sp.merged = merge_string_tails(bytes);
        if (sp.merged) {
          bytes = sp.merged->bytes;
          sp.size = uint32_t(bytes.size());
        }
      }
      if (*a == A_BSS && sh.sh_type != SHT_NOBITS &&
          std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }))
        throw ImportError(strprintf("section '%s' holds data but is placed in bss", nm));
      ab.bytes.resize(ab.size, 0);
      ab.bytes.insert(ab.bytes.end(), bytes.begin(), bytes.end());
      ab.size += sp.size;
      if (ab.size > 0xFFFF)
        throw ImportError(strprintf("area '%s' is larger than 64 KB", kAreas[*a].name));
    }
    // Every contribution to program memory has an even size: instructions
    // stay on even addresses in the next module, and the areas before `text`
    // leave no hole in front of it.
    for (int a : {A_VECTOR, A_FUNC_LIT, A_LIT, A_IDATA, A_TEXT}) {
      AreaBuild& ab = areas_[a];
      if (ab.size & 1) {
        ab.size++;
        ab.bytes.push_back(0);
      }
    }
    // Initialised data has its bytes in flash (idata) and its symbols in RAM.
    if (areas_[A_IDATA].declared) {
      areas_[A_DATA].declared = true;
      areas_[A_DATA].size = areas_[A_IDATA].size;
    }
  }

  // One Target per symbol table entry, read by the kind of the symbol; then
  // the S record slots.
  void read_symbols() {
    if (!symtab_) return;
    GElf_Shdr sh = header(symtab_);
    if (sh.sh_link >= sections_.size()) elf_fail("symbol names");
    check_entries(sh, sizeof(Elf32_Sym), "symbol table");
    Elf_Data* d = elf_getdata(section(symtab_), nullptr);
    if (!d) elf_fail("symbol table");
    size_t count = sh.sh_size / sh.sh_entsize;
    if (d->d_size != sh.sh_size) elf_fail("symbol table");
    targets_.resize(count);
    for (size_t i = 1; i < count; i++) {
      GElf_Sym sym;
      if (!gelf_getsym(d, int(i), &sym)) elf_fail("symbol");
      const char* nm = elf_strptr(elf_, sh.sh_link, sym.st_name);
      if (!nm) elf_fail("symbol name");
      Target& t = targets_[i];
      t.name = nm;
      int bind = GELF_ST_BIND(sym.st_info);
      bool global = bind == STB_GLOBAL || bind == STB_WEAK;
      if (GELF_ST_TYPE(sym.st_info) == STT_FILE) continue;
      if (sym.st_shndx == SHN_COMMON)
        read_common_symbol(t, sym);
      else if (sym.st_shndx == SHN_UNDEF)
        read_undefined_symbol(t, i, global);
      else if (sym.st_shndx == SHN_ABS)
        read_absolute_symbol(t, sym, global);
      else
        read_section_symbol(t, i, sym, global);
    }
    assign_slots();
  }

  // A tentative definition (`int x;` under -fcommon, or a library's errno or
  // __iob) becomes this module's own bss variable, aligned as the symbol
  // asks. Two modules defining the same one are then a "multiple define" in
  // skarn, where an ELF linker would merge them.
  void read_common_symbol(Target& t, const GElf_Sym& sym) {
    check_name(t.name);
    AreaBuild& bss = areas_[A_BSS];
    uint64_t align = std::max<uint64_t>(1, sym.st_value);
    uint64_t at = (bss.size + align - 1) / align * align;
    if (at + sym.st_size > 0xFFFF)
      throw ImportError(strprintf("area '%s' is larger than 64 KB", kAreas[A_BSS].name));
    bss.declared = true;
    bss.size = uint32_t(at + sym.st_size);
    t.kind = Target::SYMBOL;
    t.area = A_BSS;
    t.offset = uint32_t(at);
    bss.definitions.emplace_back(t.name, uint32_t(at));
  }

  void read_undefined_symbol(Target& t, size_t index, bool global) {
    if (!global) return;
    // The GNU linker's script defines the first free RAM address for the
    // heap; skarn's counterpart is the end of bss, the last RAM area.
    if (t.name == "__heap_start") t.name = "__bss_end";
    check_name(t.name);
    t.kind = Target::SYMBOL;
    pending_refs_.emplace_back(index, t.name);
  }

  // Known values: relocations against them are stored here, and the global
  // ones are also written for other modules.
  void read_absolute_symbol(Target& t, const GElf_Sym& sym, bool global) {
    t.kind = Target::CONSTANT;
    t.offset = sym.st_value;
    if (global) {
      check_name(t.name);
      absolute_.emplace_back(t.name, uint32_t(sym.st_value));
    }
  }

  void read_section_symbol(Target& t, size_t index, const GElf_Sym& sym, bool global) {
    if (sym.st_shndx >= sections_.size() || sym.st_shndx == SHN_XINDEX)
      throw ImportError(strprintf("symbol '%s' names no section", t.name.c_str()));
    const SectionPlace& sp = sections_[sym.st_shndx];
    if (!sp.kept) {
      // A label of a dropped (debug) section; only a relocation into loaded
      // code could make it matter, and that is refused where it is used.
      t.kind = Target::CONSTANT;
      t.area.reset();
      dropped_.push_back(index);
      return;
    }
    if (sym.st_value > sp.input_size)
      throw ImportError(strprintf("symbol '%s' lies outside its section", t.name.c_str()));
    AreaId a = symbol_area(sp.area);
    t.area = a;
    t.offset = sp.offset + sym.st_value;
    if (sp.merged) {
      t.merged_in = &sp;
      t.input_value = uint32_t(sym.st_value);
      t.offset = sp.offset + merged_offset(*sp.merged, sym.st_value);
    }
    if (global) {
      check_name(t.name);
      t.kind = Target::SYMBOL;
      areas_[a].definitions.emplace_back(t.name, uint32_t(t.offset));
    } else {
      t.kind = Target::AREA;
    }
  }

  // Slots follow the S record order: definitions area by area, absolute
  // symbols, then references.
  void assign_slots() {
    uint32_t slot = 0;
    std::map<std::string, uint32_t> by_name;
    for (int a = 0; a < A_COUNT; a++)
      for (auto& [name, off] : areas_[a].definitions) by_name.emplace(name, slot++);
    for (auto& [name, value] : absolute_) by_name.emplace(name, slot++);
    for (auto& [i, name] : pending_refs_) {
      if (by_name.emplace(name, slot).second) {
        references_.push_back(name);
        slot++;
      }
    }
    symbol_count_ = slot;
    for (size_t i = 1; i < targets_.size(); i++)
      if (targets_[i].kind == Target::SYMBOL) targets_[i].slot = by_name.at(targets_[i].name);
  }

  [[noreturn]] void refuse(uint32_t type, const SectionPlace& sp, uint64_t off,
                           const std::string& why) {
    const char* rn = reloc_name(type);
    std::string tn = rn ? rn : strprintf("type %u", unsigned(type));
    throw ImportError(strprintf("relocation %s in section '%s' at offset %#llx %s", tn.c_str(),
                                sp.name.c_str(), static_cast<unsigned long long>(off),
                                why.c_str()));
  }

  void read_relocations() {
    for (size_t i = 1; i < sections_.size(); i++) {
      GElf_Shdr sh = header(i);
      if (sh.sh_type != SHT_RELA && sh.sh_type != SHT_REL) continue;
      if (sh.sh_info == 0 || sh.sh_info >= sections_.size()) elf_fail("relocation section");
      const SectionPlace& sp = sections_[sh.sh_info];
      if (!sp.kept) continue;  // relocations of debug information
      // AVR objects carry their addends in RELA entries; the fields hold no addend.
      if (sh.sh_type == SHT_REL)
        throw ImportError(strprintf("REL relocations of '%s' are not supported", sp.name.c_str()));
      if (sh.sh_link != symtab_)
        throw ImportError(strprintf("relocations of '%s' use no symbol table", sp.name.c_str()));
      check_entries(sh, sizeof(Elf32_Rela), "relocation");
      Elf_Data* d = elf_getdata(section(i), nullptr);
      if (!d || d->d_size != sh.sh_size) elf_fail("relocations");
      size_t count = sh.sh_size / sh.sh_entsize;
      for (size_t r = 0; r < count; r++) {
        GElf_Rela rel{};
        if (!gelf_getrela(d, int(r), &rel)) elf_fail("relocation");
        relocate(sp, rel);
      }
    }
  }

  void add_field(const SectionPlace& sp, uint32_t type, uint64_t off, uint32_t pos, Field f) {
    AreaBuild& ab = areas_[sp.area];
    auto next = ab.fields.lower_bound(pos);
    bool clash = next != ab.fields.end() && next->first < pos + f.width;
    if (next != ab.fields.begin()) {
      auto prev = std::prev(next);
      clash = clash || prev->first + prev->second.width > pos;
    }
    if (clash) refuse(type, sp, off, "overlaps another relocation");
    ab.fields.emplace(pos, f);
  }

  void relocate(const SectionPlace& sp, const GElf_Rela& rel) {
    uint32_t type = GELF_R_TYPE(rel.r_info);
    size_t si = GELF_R_SYM(rel.r_info);
    uint64_t off = rel.r_offset;
    const RelocKind& k = reloc_kind(type);
    if (k.form == RelocKind::IGNORED) return;
    if (si == 0 || si >= targets_.size()) refuse(type, sp, off, "names no symbol");
    if (!kAreas[sp.area].has_bytes) refuse(type, sp, off, "lies in an area without contents");
    if (off + k.size > sp.size) refuse(type, sp, off, "lies outside its section");
    uint32_t pos = sp.offset + uint32_t(off);
    const Target& t = targets_[si];
    if (std::find(dropped_.begin(), dropped_.end(), si) != dropped_.end())
      refuse(type, sp, off,
             strprintf("refers to '%s' in a section that is not loaded", t.name.c_str()));
    int64_t addend = rel.r_addend;
    // Into merged strings: the addend moves with the string it points into.
    if (t.merged_in)
      addend = merged_offset(*t.merged_in->merged, t.input_value + addend) -
               merged_offset(*t.merged_in->merged, t.input_value);

    // Branches within this module's part of one area keep their distance
    // wherever the area is placed: resolve them here.
    bool branch = k.form == RelocKind::BRANCH7 || k.form == RelocKind::BRANCH13;
    if (branch && t.area && *t.area == sp.area && t.kind != Target::CONSTANT) {
      resolve_branch(sp, type, off, pos, k, t.offset + addend - (int64_t(pos) + 2));
      return;
    }
    if (t.kind == Target::CONSTANT) {
      resolve_constant(sp, type, off, pos, k, t.offset + addend);
      return;
    }

    Field f;
    f.mode = k.mode;
    if (t.kind == Target::SYMBOL) {
      f.mode |= R_SYMREF;
      f.target = t.slot;
    } else {
      f.area_target = true;
      f.target_area = *t.area;
      addend += t.offset;  // area-relative: the label's place in this module's part
    }
    store_field(sp, type, off, pos, k, t, addend, f);
    add_field(sp, type, off, pos, f);
  }

  // A branch whose target lies at `distance` bytes from the next instruction.
  void resolve_branch(const SectionPlace& sp, uint32_t type, uint64_t off, uint32_t pos,
                      const RelocKind& k, int64_t distance) {
    AreaBuild& ab = areas_[sp.area];
    if (distance & 1) refuse(type, sp, off, "branches to an odd address");
    int64_t words = distance / 2;
    uint32_t w = get16(ab.bytes, pos);
    if (k.form == RelocKind::BRANCH7) {
      if (words < -64 || words > 63) refuse(type, sp, off, "branches out of reach");
      w = (w & 0xFC07) | ((uint32_t(words) & 0x7F) << 3);
    } else {
      if (!avr_branch_reaches(words)) refuse(type, sp, off, "branches out of reach");
      w = (w & AVR_OPCODE_MASK) | (uint32_t(words) & AVR_BRANCH12_MASK);
    }
    put16(ab.bytes, pos, w);
  }

  // The field's bytes (or its R item's addend) for a target the linker adds.
  // `pos` moves to the word the field is in (the second word of a CALL).
  void store_field(const SectionPlace& sp, uint32_t type, uint64_t off, uint32_t& pos,
                   const RelocKind& k, const Target& t, int64_t addend, Field& f) {
    AreaBuild& ab = areas_[sp.area];
    switch (k.form) {
      case RelocKind::WORD:
        put16(ab.bytes, pos, uint32_t(addend));
        return;
      case RelocKind::CODE_WORD:
      case RelocKind::CALL:
        if (addend & 1) refuse(type, sp, off, "has an odd word-address addend");
        if (addend < 0 || addend / 2 > 0xFFFF) refuse(type, sp, off, "has an addend out of range");
        if (k.form == RelocKind::CALL) {
          // The 22-bit target's upper bits stay 0: targets lie below 128 KB.
          put16(ab.bytes, pos, get16(ab.bytes, pos) & 0xFE0E);
          pos += 2;
        }
        put16(ab.bytes, pos, uint32_t(addend / 2));
        return;
      case RelocKind::CODE_IMMEDIATE:
        // pm() and gs(): the word address of code. Below 128 KB gs() needs no
        // stub and is pm(); skarn makes no stubs and refuses a target whose
        // word address does not fit the pair. The halved sum keeps bit 16 of
        // the addend, so only addends that fit in 16 bits unsigned are exact.
        // Code lies on even addresses: an odd sum has no word address.
        if (addend & 1) refuse(type, sp, off, "has an odd word-address addend");
        if (addend < 0 || addend > 0xFFFF) refuse(type, sp, off, "has an addend out of range");
        [[fallthrough]];
      case RelocKind::IMMEDIATE:
        // Only bits 0-15 of target + addend reach the byte, so 16 bits of
        // addend (two's complement for negative ones) are exact.
        f.addend = uint16_t(addend);
        put_ldi(ab.bytes, pos, 0);
        return;
      case RelocKind::BYTE:
        f.width = 1;
        f.addend = uint16_t(addend);  // written as the field's two values
        return;
      case RelocKind::BRANCH13:
        // The field holds the distance from the target in words; skarn
        // subtracts the place of the branch.
        if (addend & 1) refuse(type, sp, off, "has an odd branch addend");
        if (addend < 0 || addend / 2 > 0x0FFF) refuse(type, sp, off, "has an addend out of range");
        put16(ab.bytes, pos, (get16(ab.bytes, pos) & AVR_OPCODE_MASK) | uint32_t(addend / 2));
        return;
      case RelocKind::BRANCH7:
        refuse(type, sp, off,
               strprintf("to '%s' cannot be expressed (conditional branch out of its area)",
                         t.name.c_str()));
      case RelocKind::IGNORED:
      case RelocKind::UNSUPPORTED:
        break;
    }
    refuse(type, sp, off, "cannot be expressed in a skarn object");
  }

  // A target of known value: the tool stores the result itself.
  void resolve_constant(const SectionPlace& sp, uint32_t type, uint64_t off, uint32_t pos,
                        const RelocKind& k, int64_t v) {
    AreaBuild& ab = areas_[sp.area];
    uint32_t u = uint32_t(v);
    if (k.mode & R_NEGATE) u = 0u - u;
    if (k.mode & R_HIBYTE) u >>= 8;
    switch (k.constant) {
      case RelocKind::STORE_WORD:
        put16(ab.bytes, pos, u);
        return;
      case RelocKind::STORE_BYTE:
        ab.bytes[pos] = u & 0xFF;
        return;
      case RelocKind::STORE_IMMEDIATE:
        put_ldi(ab.bytes, pos, u & 0xFF);
        return;
      case RelocKind::NO_STORE:
        break;
    }
    refuse(type, sp, off, "to an absolute value cannot be expressed");
  }

  // The records are formatted by hand: a library of a few hundred members is
  // converted on every link that names it, and formatting its data bytes one
  // printf call at a time was most of the link's time.
  std::string emit() {
    std::string out = "XL\n";
    int slot = 0;
    size_t bytes = 0;
    for (auto& ab : areas_)
      if (ab.declared) {
        ab.slot = slot++;
        bytes += ab.size;
      }
    // Three characters a byte, one T/R record pair per 14 of them at most.
    out.reserve(256 + module_.size() + bytes * 5);
    out += "H ";
    append_hex(out, unsigned(slot));
    out += " areas ";
    append_hex(out, symbol_count_);
    out += " global symbols\nM ";
    out += module_;
    out += '\n';
    for (const std::string& b : options_.base_definitions) out += "!b " + b + "\n";
    const auto symbol_line = [&out](const std::string& name, const char* kind, uint32_t value) {
      out += "S ";
      out += name;
      out += kind;
      append_hex(out, value, 4);
      out += '\n';
    };
    for (int a = 0; a < A_COUNT; a++) {
      const AreaBuild& ab = areas_[a];
      if (!ab.declared) continue;
      out += "A ";
      out += kAreas[a].name;
      out += " size ";
      append_hex(out, ab.size);
      out += " flags ";
      append_hex(out, kAreas[a].flags);
      out += '\n';
      for (auto& [name, off] : ab.definitions) symbol_line(name, " Def", off);
    }
    for (auto& [name, value] : absolute_) symbol_line(name, " Equ", value);
    for (const std::string& name : references_) symbol_line(name, " Ref", 0);
    for (int a = 0; a < A_COUNT; a++)
      if (areas_[a].declared && kAreas[a].has_bytes) emit_records(out, areas_[a]);
    return out;
  }

  // " XX": one value of a T or R record (a byte, or more digits if larger).
  static void append_value(std::string& out, uint32_t v) {
    out += ' ';
    append_hex(out, v, 2);
  }

  // T records of at most 14 data values each, every one followed by its R
  // record. A field never straddles two records.
  void emit_records(std::string& out, const AreaBuild& ab) {
    constexpr size_t kMaxValues = 14;
    std::string items;
    // The first field at or after `pos`: fields come in position order.
    auto next = ab.fields.begin();
    uint32_t pos = 0;
    while (pos < ab.size) {
      out += "T";
      append_value(out, pos & 0xFF);
      append_value(out, pos >> 8);
      items.clear();
      size_t values = 0;
      while (pos < ab.size) {
        while (next != ab.fields.end() && next->first < pos) ++next;
        if (next == ab.fields.end() || next->first != pos) {
          if (values + 1 > kMaxValues) break;
          append_value(out, ab.bytes[pos++]);
          values++;
          continue;
        }
        if (values + 2 > kMaxValues) break;
        const Field& fd = next->second;
        const uint32_t index = uint32_t(values + 2);
        if (fd.width == 1) {
          append_value(out, fd.addend & 0xFF);
          append_value(out, fd.addend >> 8);
        } else {
          append_value(out, ab.bytes[pos]);
          append_value(out, ab.bytes[pos + 1]);
        }
        values += 2;
        const uint32_t target = fd.area_target ? uint32_t(areas_[fd.target_area].slot) : fd.target;
        items += ' ';
        append_hex(items, fd.mode);
        items += ' ';
        append_hex(items, index);
        append_value(items, target & 0xFF);
        append_value(items, target >> 8);
        if (fd.mode & (R_IMM8 | R_HIBYTE)) {
          append_value(items, fd.addend & 0xFF);
          append_value(items, fd.addend >> 8);
        }
        pos += fd.width;
      }
      out += "\nR 00 00";
      append_value(out, unsigned(ab.slot) & 0xFF);
      append_value(out, unsigned(ab.slot) >> 8);
      out += items;
      out += '\n';
    }
  }

  Elf* elf_;
  std::string module_;
  const ImportOptions& options_;
  size_t shstrndx_ = 0;
  size_t symtab_ = 0;
  std::vector<SectionPlace> sections_;
  std::array<AreaBuild, A_COUNT> areas_;
  std::vector<Target> targets_;
  std::vector<size_t> dropped_;
  std::vector<std::pair<std::string, uint32_t>> absolute_;
  std::vector<std::string> references_;
  std::vector<std::pair<size_t, std::string>> pending_refs_;
  uint32_t symbol_count_ = 0;
};

}  // namespace

bool architecture_suits(unsigned object, unsigned device) {
  if (object == device) return true;
  if (object == 6 || device == 6) return false;
  // The classic cores, each running the code of those before it.
  constexpr std::array<unsigned, 9> kCores = {1, 2, 25, 3, 31, 35, 4, 5, 51};
  const auto* o = std::find(kCores.begin(), kCores.end(), object);
  const auto* d = std::find(kCores.begin(), kCores.end(), device);
  return o != kCores.end() && d != kCores.end() && o < d;
}

std::string convert_elf(Elf* elf, const std::string& module_name, const ImportOptions& options) {
  return Converter(elf, module_name, options).run();
}

std::string convert_object(const std::string& elf_bytes, const std::string& module_name,
                           const ImportOptions& options) {
  elf_version(EV_CURRENT);
  std::string copy = elf_bytes;  // libelf may keep pointers into the image
  ElfHandle e(elf_memory(copy.data(), copy.size()));
  if (!e.get()) elf_fail("open");
  return convert_elf(e.get(), module_name, options);
}

std::string module_name_for(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.find('.', start + 1);
  const size_t end = dot == std::string_view::npos ? path.size() : dot;
  if (start >= end) return std::string(1, '_');
  std::string name(path.substr(start, end - start));
  for (char& c : name)
    if (!is_name_char(c)) c = '_';
  return name;
}

}  // namespace skarn::import
