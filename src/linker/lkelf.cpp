// The ELF32 AVR executable. Addresses follow the AVR tools: program memory at
// its byte addresses, RAM at 0x800000 + address, EEPROM at 0x810000 + address.
// .text is the program memory image from address 0 to its last written byte,
// exactly the bytes the HEX file holds; .data carries the initial RAM values
// from the idata area, which is also its load address. Sections that would be
// empty are left out, .text excepted. The file is laid out in one buffer:
// header, program headers, section contents, section headers.
#include "linker/lkelf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include "linker/lkarea.h"
#include "linker/lkavr.h"
#include "linker/lkdwarf.h"
#include "linker/lknames.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "linker/optimize.h"
#include "util/lebytes.h"

namespace skarn {

namespace {

constexpr uint32_t kRamOffset = 0x800000;
constexpr uint32_t kEepromOffset = 0x810000;

// ELF constants (System V ABI; machine 83 is AVR).
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t EM_AVR = 83;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;
constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOBITS = 8;
constexpr uint32_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint16_t SHN_ABS = 0xFFF1;
constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1;
constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2;
constexpr uint32_t kHeaderSize = 52, kProgramHeaderSize = 32, kSectionHeaderSize = 40;
constexpr uint32_t kSymbolSize = 16;

// A string table: offset 0 is the empty name.
class Strings {
 public:
  uint32_t add(const std::string& s) {
    if (s.empty()) return 0;
    const auto at = static_cast<uint32_t>(text_.size());
    text_ += s;
    text_ += '\0';
    return at;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_ = std::string(1, '\0');
};

struct Section {
  std::string name;
  uint32_t type = SHT_PROGBITS;
  uint32_t flags = 0;
  uint32_t address = 0;
  uint32_t load_address = 0;  // for the program header
  uint32_t size = 0;
  std::vector<uint8_t> bytes;  // contents of a PROGBITS section
  uint32_t align = 1;
  uint32_t link = 0;
  uint32_t info = 0;
  uint32_t entry_size = 0;
  bool loaded = false;  // has a program header
  uint32_t offset = 0;  // in the file, set while laying out
  uint32_t name_offset = 0;
};

struct ElfSymbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t binding = STB_GLOBAL;
  uint8_t type = STT_NOTYPE;
  uint16_t section = 0;
};

enum SectionId { S_TEXT, S_DATA, S_BSS, S_EEPROM, S_COUNT };

ElfState& elf_state(LinkContext& ctx) {
  if (!ctx.elf) ctx.elf = std::make_unique<ElfState>();
  return *ctx.elf;
}

class ElfBuilder {
 public:
  explicit ElfBuilder(LinkContext& ctx) : ctx_(ctx) {}

  std::vector<uint8_t> run() {
    make_sections();
    make_symbols();
    return layout();
  }

 private:
  void make_sections() {
    Section& text = sections_[S_TEXT];
    text.name = ".text";
    text.flags = SHF_ALLOC | SHF_EXECINSTR;
    text.align = 2;
    text.loaded = true;
    if (ctx_.image) {
      // Up to the last written byte below the end of program memory.
      const Image& image = *ctx_.image;
      uint32_t last = std::min({ctx_.layout.flash_end, image.size, image.marked_end});
      while (last > 0 && !image.marks[last - 1]) --last;
      const uint8_t* bytes = image_find(ctx_, 0, last)->bytes.data();
      text.bytes.assign(bytes, bytes + last);
    }
    text.size = static_cast<uint32_t>(text.bytes.size());

    const Area* data = find_area(ctx_, DATA_AREA);
    const Area* idata = find_area(ctx_, IDATA_AREA);
    if (data && data->size > 0 && (data->flags & A_RAM)) {
      Section& s = sections_[S_DATA];
      s.name = ".data";
      s.flags = SHF_ALLOC | SHF_WRITE;
      s.address = kRamOffset + data->address;
      s.size = data->size;
      s.loaded = true;
      s.bytes.assign(s.size, 0);
      // The startup code copies idata to data: that is the initial image.
      if (idata && idata->size == data->size && idata->address + idata->size <= text.size) {
        std::copy_n(text.bytes.begin() + idata->address, s.size, s.bytes.begin());
        s.load_address = idata->address;
      } else {
        s.load_address = s.address;
      }
    }
    const Area* bss = find_area(ctx_, BSS_AREA);
    if (bss && bss->size > 0 && (bss->flags & A_RAM)) {
      Section& s = sections_[S_BSS];
      s.name = ".bss";
      s.type = SHT_NOBITS;
      s.flags = SHF_ALLOC | SHF_WRITE;
      s.address = s.load_address = kRamOffset + bss->address;
      s.size = bss->size;
      s.loaded = true;
    }
    const Area* eeprom = find_area(ctx_, EEPROM_AREA);
    if (eeprom && eeprom->size > 0 && ctx_.elf) {
      const ElfState& st = *ctx_.elf;
      Section& s = sections_[S_EEPROM];
      s.name = ".eeprom";
      s.flags = SHF_ALLOC | SHF_WRITE;
      s.address = s.load_address = kEepromOffset + eeprom->address;
      s.size = eeprom->size;
      s.loaded = true;
      s.bytes.assign(s.size, static_cast<uint8_t>(ctx_.options.fill_pattern));
      for (uint32_t k = 0; k < s.size; ++k) {
        const uint32_t a = eeprom->address + k;
        if (a < st.eeprom_marks.size() && st.eeprom_marks[a]) s.bytes[k] = st.eeprom_bytes[a];
      }
    }
  }

  // The section index a symbol's area maps to, with the address offset of
  // its memory; false for an area outside every section.
  bool place(const Area& a, uint16_t& index, uint32_t& offset, uint8_t& type) {
    if (a.flags & A_RAM) {
      offset = kRamOffset;
      type = STT_OBJECT;
      index = a.name == DATA_AREA ? S_DATA : a.name == BSS_AREA ? S_BSS : S_COUNT;
    } else if (a.name == EEPROM_AREA) {
      offset = kEepromOffset;
      type = STT_OBJECT;
      index = S_EEPROM;
    } else {
      offset = 0;
      type = a.name == TEXT_AREA ? STT_FUNC : STT_NOTYPE;
      index = S_TEXT;
    }
    return index != S_COUNT && !sections_[index].name.empty();
  }

  void make_symbols() {
    for (const Symbol& s : ctx_.symbols.storage) {
      if (!(s.flags & SYM_DEFINED)) continue;
      ElfSymbol e;
      e.name = s.name;
      e.value = symbol_value(ctx_, s);
      if (s.flags & SYM_ABSOLUTE || !s.extent || !s.extent->area) {
        e.section = SHN_ABS;
      } else {
        uint16_t index = 0;
        uint32_t offset = 0;
        if (place(*s.extent->area, index, offset, e.type))
          e.section = index;  // the section number is fixed in layout()
        else
          e.section = SHN_ABS;
        e.value += offset;
      }
      globals_.push_back(std::move(e));
    }
    // Address order, then name: the order of the table is the same whatever
    // order the symbols were read in.
    std::sort(globals_.begin(), globals_.end(), [](const ElfSymbol& a, const ElfSymbol& b) {
      return std::tie(a.value, a.name) < std::tie(b.value, b.name);
    });
    make_procedure_symbols();
  }

  // The created procedures, as the compressor placed them: -O puts them one
  // after another at the end of the text, -Z in blocks among the program's
  // own code, so they are taken from the run's list rather than from the
  // code (which would name the program's functions after the first block).
  void make_procedure_symbols() {
    if (!ctx_.compressor.compressed || !ctx_.compressor.job) return;
    const CompressionJob& job = *ctx_.compressor.job;
    std::vector<std::pair<uint32_t, uint32_t>> spans = job.procedures;
    std::sort(spans.begin(), spans.end());
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
    for (const auto& [begin, end] : spans) {
      if (end <= begin) continue;
      ElfSymbol e;
      e.name = "__created_procedure_" + std::to_string(locals_.size());
      e.value = 2 * (job.compressed_text.start_pc + begin);
      e.size = 2 * (end - begin);
      e.binding = STB_LOCAL;
      e.type = STT_FUNC;
      e.section = S_TEXT;
      locals_.push_back(std::move(e));
    }
  }

  std::vector<uint8_t> layout() {
    // Section numbers: the null section, the sections kept, then the tables.
    std::array<uint16_t, S_COUNT> number{};
    std::vector<Section*> order;
    uint16_t next = 1;
    for (int i = 0; i < S_COUNT; ++i) {
      if (sections_[i].name.empty()) continue;
      number[i] = next++;
      order.push_back(&sections_[i]);
    }
    // With -g, the line information of the debug records.
    std::vector<Section> debug;
    if (ctx_.options.debug_level != 0) {
      DwarfSections dwarf = dwarf_build(ctx_);
      if (!dwarf.empty()) {
        for (auto& [name, bytes] :
             {std::pair{".debug_abbrev", &dwarf.abbrev}, std::pair{".debug_info", &dwarf.info},
              std::pair{".debug_line", &dwarf.line}}) {
          Section& d = debug.emplace_back();
          d.name = name;
          d.bytes = std::move(*bytes);
          d.size = static_cast<uint32_t>(d.bytes.size());
        }
      }
    }
    for (Section& d : debug) {
      order.push_back(&d);
      ++next;
    }
    Section symtab, strtab, shstrtab;
    symtab.name = ".symtab";
    symtab.type = SHT_SYMTAB;
    symtab.align = 4;
    symtab.entry_size = kSymbolSize;
    strtab.name = ".strtab";
    strtab.type = SHT_STRTAB;
    shstrtab.name = ".shstrtab";
    shstrtab.type = SHT_STRTAB;

    Strings names;
    std::vector<uint8_t> symbol_bytes;
    LeBytes syms(symbol_bytes);
    for (uint32_t k = 0; k < kSymbolSize; ++k) syms.u8(0);
    auto put_symbol = [&](const ElfSymbol& e) {
      syms.u32(names.add(e.name));
      syms.u32(e.value);
      syms.u32(e.size);
      syms.u8(static_cast<uint32_t>(e.binding << 4 | e.type));
      syms.u8(0);
      syms.u16(e.section == SHN_ABS ? SHN_ABS : number[e.section]);
    };
    for (const ElfSymbol& e : locals_) put_symbol(e);
    for (const ElfSymbol& e : globals_) put_symbol(e);
    symtab.bytes = std::move(symbol_bytes);
    symtab.size = static_cast<uint32_t>(symtab.bytes.size());
    symtab.info = static_cast<uint32_t>(1 + locals_.size());  // the first global
    strtab.bytes.assign(names.text().begin(), names.text().end());
    strtab.size = static_cast<uint32_t>(strtab.bytes.size());
    symtab.link = next + 1u;  // .strtab follows .symtab
    order.push_back(&symtab);
    order.push_back(&strtab);
    order.push_back(&shstrtab);
    Strings section_names;
    for (Section* s : order) s->name_offset = section_names.add(s->name);
    shstrtab.bytes.assign(section_names.text().begin(), section_names.text().end());
    shstrtab.size = static_cast<uint32_t>(shstrtab.bytes.size());

    uint32_t loads = 0;
    for (const Section* s : order) loads += s->loaded ? 1 : 0;

    // The headers go in front once the layout is known.
    std::vector<uint8_t> file(kHeaderSize + loads * kProgramHeaderSize);
    LeBytes out(file);
    for (Section* s : order) {
      out.align(s->align);
      s->offset = out.size();
      if (s->type != SHT_NOBITS) out.put(s->bytes.data(), s->bytes.size());
    }
    out.align(4);
    const uint32_t section_headers = out.size();
    for (uint32_t k = 0; k < kSectionHeaderSize; ++k) out.u8(0);
    for (const Section* s : order) {
      out.u32(s->name_offset);
      out.u32(s->type);
      out.u32(s->flags);
      out.u32(s->address);
      out.u32(s->offset);
      out.u32(s->size);
      out.u32(s->link);
      out.u32(s->info);
      out.u32(s->align);
      out.u32(s->entry_size);
    }

    std::vector<uint8_t> header;
    LeBytes head(header);
    const std::array<uint8_t, 16> ident = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
    head.put(ident.data(), ident.size());
    head.u16(ET_EXEC);
    head.u16(EM_AVR);
    head.u32(1);  // version
    head.u32(0);  // entry: the reset vector
    head.u32(loads ? kHeaderSize : 0);
    head.u32(section_headers);
    head.u32(ctx_.options.elf_arch);
    head.u16(kHeaderSize);
    head.u16(kProgramHeaderSize);
    head.u16(loads);
    head.u16(kSectionHeaderSize);
    head.u16(static_cast<uint32_t>(order.size() + 1));
    head.u16(static_cast<uint32_t>(order.size()));  // .shstrtab is the last
    for (const Section* s : order) {
      if (!s->loaded) continue;
      const bool code = s->flags & SHF_EXECINSTR;
      head.u32(PT_LOAD);
      head.u32(s->offset);
      head.u32(s->address);
      head.u32(s->load_address);
      head.u32(s->type == SHT_NOBITS ? 0 : s->size);
      head.u32(s->size);
      head.u32(code ? PF_R | PF_X : PF_R | PF_W);
      head.u32(s->align);
    }
    std::copy(header.begin(), header.end(), file.begin());
    return file;
  }

  LinkContext& ctx_;
  std::array<Section, S_COUNT> sections_;
  std::vector<ElfSymbol> locals_;
  std::vector<ElfSymbol> globals_;
};

}  // namespace

void elf_keep_eeprom(LinkContext& ctx, uint32_t address, const uint8_t* bytes, uint32_t length) {
  ElfState& st = elf_state(ctx);
  if (st.eeprom_bytes.size() < address + length) {
    st.eeprom_bytes.resize(address + length);
    st.eeprom_marks.resize(address + length);
  }
  std::copy_n(bytes, length, st.eeprom_bytes.begin() + address);
  std::fill_n(st.eeprom_marks.begin() + address, length, 1);
}

std::vector<uint8_t> elf_build(LinkContext& ctx) {
  return ElfBuilder(ctx).run();
}

void elf_write(LinkContext& ctx) {
  const std::vector<uint8_t> file = elf_build(ctx);
  FilePtr stream = open_or_fail(ctx, ctx.options.output_base, "elf", "wb");
  std::FILE* f = stream.release();
  const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  if (std::fclose(f) != 0 || !written) {
    set_error_source(ctx, std::nullopt);
    link_error(ctx, "cannot write '%s.elf'", ctx.options.output_base.c_str());
  }
}

}  // namespace skarn
