// Relocation in pass 2: T records fill the relocation buffer, the R record
// after one adds extent and symbol addresses to its fields and sends the
// buffer to the image (or, for eeprom, to the EEPROM HEX file); P records
// check page definitions. The AVR field encodings live in lkavr, the image
// in lksubs, the HEX records in lkhex.
#include "linker/lkrloc.h"

#include "util/strutil.h"

#include <algorithm>

#include "linker/device.h"
#include "linker/lkavr.h"
#include "linker/lkhex.h"
#include "linker/lknames.h"
#include "linker/lkscan.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"

namespace skarn {

namespace {

// rtcnt of a T record that was refused with an error: the R or P records
// after it are dropped without a second message.
constexpr int kAbandoned = -1;

// A T record is relocated by exactly one R or P record. Once that record has
// been read the buffer is spent, so a further R or P record reports that it
// has no T record instead of adding the bases a second time.
struct SpendBuffer {
  RelocBuffer& rb;
  ~SpendBuffer() { rb.rtcnt = 0; }
};

// A blank and two hexadecimal digits that end the value, at `p`: taken, and
// `p` moved past them. A digit is never NUL, so nothing past the end of the
// line is read.
inline bool short_hex_at(const char*& p, uint32_t& v) {
  if (p[0] != ' ') return false;
  const uint32_t high = digit_value(p[1]);
  if (high >= 16) return false;
  const uint32_t low = digit_value(p[2]);
  if (low >= 16 || digit_value(p[3]) < 16) return false;
  p += 3;
  v = high * 16 + low;
  return true;
}

// Reads the numbers of one record. A character that cannot start a number
// where one belongs would otherwise stall the item loops, so it marks the
// record bad; a missing number at the end of the line reads 0.
// The reader works on a cursor of its own, as scan_more and scan_number
// would, and hands it back to the scanner when the record is done: the
// records of pass 2 are most of the text of a link.
struct RecordReader {
  LinkContext& ctx;
  const char* p;
  const uint32_t radix;
  const uint32_t digits;  // digit values below this count: 16, 10 or 8
  bool bad = false;
  bool cut = false;  // a value was asked for at the end of the items

  explicit RecordReader(LinkContext& c)
      : ctx(c),
        p(c.reader.scan.pos),
        radix(static_cast<uint32_t>(c.reader.radix)),
        digits(radix == 16  ? 16
               : radix == 8 ? 8
                            : 10) {}
  ~RecordReader() { ctx.reader.scan.pos = p; }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // scan_more: is there another item before the end or a comment?
  bool more() {
    while (*p == ' ' || *p == '\t') ++p;
    return *p != 0 && *p != ';';
  }

  // short_hex_at: the form of nearly every value of a hexadecimal object,
  // taken without the loops of more() and number(), which read it the same.
  bool short_hex(uint32_t& v) { return digits == 16 && short_hex_at(p, v); }

  // more() and number(): the next item's first value, false at the end.
  bool next(uint32_t& v) {
    if (short_hex(v)) return true;
    if (!more()) return false;
    v = number();
    return true;
  }

  // The next value; at the end of the items, 0 (and `cut` is set).
  uint32_t value() {
    uint32_t v;
    if (short_hex(v)) return v;
    if (more()) return number();
    cut = true;
    return 0;
  }

  // The number at the position, where more() has just found an item.
  uint32_t number() {
    const char* before = p;
    uint32_t v = 0;
    for (uint32_t d; (d = digit_value(*p)) < digits; ++p) v = v * radix + d;
    if (p == before) bad = true;
    return v;
  }

  // Two consecutive values combined in the object file's byte order.
  uint32_t pair() {
    uint32_t first = value();
    uint32_t second = value();
    return ctx.reader.high_byte_first ? first * 256 + second : first + second * 256;
  }
};

uint32_t get16(const LinkContext& ctx, const RelocBuffer& rb, int i) {
  auto a = static_cast<uint32_t>(rb.values[i]);
  auto b = static_cast<uint32_t>(rb.values[i + 1]);
  return ctx.reader.high_byte_first ? a * 256 + b : a + b * 256;
}

void put16(const LinkContext& ctx, RelocBuffer& rb, int i, uint32_t v) {
  auto lo = static_cast<int32_t>(v & 0xFF);
  auto hi = static_cast<int32_t>((v >> 8) & 0xFF);
  rb.values[i] = ctx.reader.high_byte_first ? hi : lo;
  rb.values[i + 1] = ctx.reader.high_byte_first ? lo : hi;
}

// AVR instruction words are little-endian whatever the object's byte order.
uint32_t get_insn(const RelocBuffer& rb, int i) {
  return static_cast<uint32_t>(rb.values[i + 1]) * 256 + static_cast<uint32_t>(rb.values[i]);
}

void put_insn(RelocBuffer& rb, int i, uint32_t word) {
  rb.values[i] = static_cast<int32_t>(word & 0xFF);
  rb.values[i + 1] = static_cast<int32_t>((word >> 8) & 0xFF);
}

AreaExtent* area_slot(const ModuleHeader& hdr, uint32_t index) {
  if (static_cast<int64_t>(index) >= hdr.area_count || index >= hdr.areas.size()) return nullptr;
  return hdr.areas[index];  // null when the module declared fewer areas than announced
}

Symbol* symbol_slot(const ModuleHeader& hdr, uint32_t index) {
  if (static_cast<int64_t>(index) >= hdr.symbol_count || index >= hdr.symbols.size())
    return nullptr;
  return hdr.symbols[index];
}

// The address a relocation item adds, and the name its messages show.
bool resolve_target(LinkContext& ctx, const ModuleHeader& hdr, uint32_t mode, uint32_t index,
                    char letter, uint32_t& v, const std::string*& name,
                    const Area** target_area = nullptr) {
  if (mode & R_SYMREF) {
    Symbol* sym = symbol_slot(hdr, index);
    if (!sym) {
      link_error(ctx, "%c symbol error", letter);
      return false;
    }
    v = symbol_value(ctx, *sym);
    name = &sym->name;
    if (target_area && sym->extent && !(sym->flags & SYM_ABSOLUTE))
      *target_area = sym->extent->area;
  } else {
    AreaExtent* ext = area_slot(hdr, index);
    if (!ext) {
      link_error(ctx, "%c area error", letter);
      return false;
    }
    v = ext->address;
    name = &ext->area->name;
    if (target_area) *target_area = ext->area;
  }
  return true;
}

// How the Code Compressor keeps a stored address of the program text right
// once code moves.
enum class TextAddress {
  DECODED,    // a transfer, vector entry or literal it decodes and re-targets
  TRACKED,    // -Z: a field it remembers and rewrites (CodeAddressField)
  UNTRACKED,  // nothing would move it: the compressor must not run
};

TextAddress text_address_kind(const LinkContext& ctx, const Area& record_area, uint32_t mode) {
  const std::string& in = record_area.name;
  // RJMP/RCALL are decoded and re-targeted in the text and the vector table
  // only; one anywhere else would keep its old offset.
  if ((mode & R_BRANCH12) && (in == TEXT_AREA || in == VECTOR_AREA)) return TextAddress::DECODED;
  const bool immediate = (mode & (R_IMM8 | R_HIBYTE)) != 0;
  if (in == VECTOR_AREA || in == FUNC_LIT_AREA) return TextAddress::DECODED;
  if (in == TEXT_AREA && !immediate) return TextAddress::DECODED;  // the target word of a JMP/CALL
  if (ctx.options.compress_level < 2) return TextAddress::UNTRACKED;
  // EEPROM data is written out at once, and a PC-relative field or a branch
  // outside the text depends on where the field itself lies.
  if (in == EEPROM_AREA || (mode & (R_PCREL | R_BRANCH12))) return TextAddress::UNTRACKED;
  return TextAddress::TRACKED;
}

std::string record_place(const LinkContext& ctx) {
  return strprintf("%s(%d)", ctx.diag.source_name.value_or("").c_str(), ctx.diag.line_number);
}

// The Code Compressor moves code and re-targets branches, jumps and calls,
// the vector table and the function-label literals, and under -Z every field
// remembered here; an address of the text stored anywhere else (under -O: a
// function pointer in initialised data, an immediate loading a code address)
// would keep pointing at the old place, so the first one is remembered and
// the compressor is not run.
void note_text_address(LinkContext& ctx, const Area& record_area, const Area& target_area,
                       uint32_t mode) {
  if (!ctx.compressor.untracked_text_address.empty() || target_area.name != TEXT_AREA) return;
  if (text_address_kind(ctx, record_area, mode) != TextAddress::UNTRACKED) return;
  ctx.compressor.untracked_text_address = record_place(ctx);
}

// A field takes two values of the T record after its address.
bool field_fits(LinkContext& ctx, const RelocBuffer& rb, uint32_t i, char letter) {
  if (i >= 2 && i < static_cast<uint32_t>(rb.rtcnt - 1)) return true;
  link_error(ctx, "%c field index %u out of range", letter, i);
  return false;
}

// The module and T record an R or P record applies to; null after an error.
ModuleHeader* record_context(LinkContext& ctx, char letter) {
  if (ctx.reloc.rtcnt == kAbandoned) return nullptr;
  if (!ctx.current_header) {
    link_error(ctx, "no header defined");
    return nullptr;
  }
  if (ctx.reloc.rtcnt < 2) {
    link_error(ctx, "%c record without T record", letter);
    return nullptr;
  }
  return ctx.current_header;
}

// Reads the two values that must be 0 and the area index of the record.
AreaExtent* record_header(LinkContext& ctx, RecordReader& in, const ModuleHeader& hdr,
                          char letter) {
  uint32_t z0 = in.value();
  uint32_t z1 = in.value();
  uint32_t index = in.pair();
  if (in.bad) {
    link_error(ctx, "invalid number in %c record", letter);
    return nullptr;
  }
  if (z0 != 0 || z1 != 0) link_error(ctx, "%c input error", letter);
  AreaExtent* ext = area_slot(hdr, index);
  if (!ext) link_error(ctx, "%c area error", letter);
  return ext;
}

// A branch out of reach under -O keeps its one-word size as a JMP/CALL
// opcode; the Code Compressor finds the target in the table by the address
// the instruction has in the image.
void convert_branch(LinkContext& ctx, RelocBuffer& rb, int i, uint32_t insn_address,
                    uint32_t target_word) {
  uint32_t op = avr_long_form(static_cast<uint16_t>(get_insn(rb, i)));
  branch_table_add(ctx, insn_address, target_word);
  put_insn(rb, i, op);
}

// A T record whose bytes were never relocated and so never reached the image.
void report_unrelocated_text(LinkContext& ctx) {
  if (ctx.reloc.rtcnt <= 0) return;
  link_error(ctx, "T record without its R record");
  ctx.reloc.rtcnt = 0;
}

}  // namespace

void reloc_end_of_file(LinkContext& ctx) {
  report_unrelocated_text(ctx);
}

void reloc_text(LinkContext& ctx) {
  RelocBuffer& rb = ctx.reloc;
  report_unrelocated_text(ctx);
  int count = 0;
  RecordReader in(ctx);
  // The values a buffer holds, while they are in short_hex's form, in a loop
  // of their own; the loop below takes the rest from where it stops.
  if (in.digits == 16) {
    const char* p = in.p;
    for (uint32_t value; count < RelocBuffer::kMaxValues && short_hex_at(p, value); ++count) {
      rb.values[count] = static_cast<int32_t>(value);
      rb.keep[count] = true;
    }
    in.p = p;
  }
  uint32_t v;
  while (in.next(v)) {
    if (in.bad) break;
    // Values past the buffer are read and dropped.
    if (count < RelocBuffer::kMaxValues) {
      rb.values[count] = static_cast<int32_t>(v);
      rb.keep[count] = true;
      ++count;
    }
  }
  rb.rtcnt = count;
  if (!ctx.current_header) {
    link_error(ctx, "no header defined");
    rb.rtcnt = kAbandoned;
  } else if (in.bad) {
    link_error(ctx, "invalid number in T record");
    rb.rtcnt = kAbandoned;
  } else if (rb.rtcnt < 2) {
    link_error(ctx, "T record without address");
    rb.rtcnt = kAbandoned;
  }
}

namespace {

// A device without JMP and CALL (-mmcu) cannot run one: a word address
// relocated into the word after a JMP or CALL opcode of the text is refused.
// (Objects that skarn-import converted do not say which core they were
// compiled for; this is where code for a larger core shows.)
void check_long_transfer(LinkContext& ctx, const Area& area, const RelocBuffer& rb, int i,
                         const std::string* name) {
  const Device* d = ctx.options.device;
  if (!d || d->jmp_call || area.name != TEXT_AREA || i < 4) return;
  if ((get_insn(rb, i - 2) & 0xFE0C) != AVR_JMP) return;
  link_error(ctx, "JMP or CALL to '%s', which the %s does not have", name ? name->c_str() : "?",
             d->name);
}

}  // namespace

void reloc_apply(LinkContext& ctx) {
  ModuleHeader* hdr = record_context(ctx, 'R');
  if (!hdr) return;
  RelocBuffer& rb = ctx.reloc;
  SpendBuffer spend{rb};
  RecordReader in(ctx);
  AreaExtent* ext = record_header(ctx, in, *hdr, 'R');
  if (!ext) return;

  uint32_t base = get16(ctx, rb, 0) + ext->address;
  bool eeprom = ext->area->name == EEPROM_AREA;
  // The image takes 24-bit record addresses; a higher one would wrap round to
  // the bottom of program memory. EEPROM records carry only 16 address bits.
  if (!eeprom && base > 0xFFFFFF) {
    link_error(ctx, "address %#x beyond the 16 MB reach of program memory", base);
    return;
  }
  put16(ctx, rb, 0, base);
  rb.ext_addr = static_cast<uint8_t>(base >> 16);

  // e - 2 counts the bytes removed so far by one-byte relocations; they shift
  // every later value of the record one address down.
  int e = 2;
  in.cut = false;
  uint32_t mode;
  while (in.next(mode)) {
    uint32_t field = in.value();
    uint32_t index = in.pair();
    if (in.bad) {
      link_error(ctx, "invalid number in R record");
      return;
    }
    // An item without all its values would take the missing ones as 0.
    if (in.cut) {
      link_error(ctx, "R record cut short: an item lacks its values");
      return;
    }
    uint32_t v = 0;
    const std::string* name = nullptr;
    const Area* target_area = nullptr;
    if (!resolve_target(ctx, *hdr, mode, index, 'R', v, name, &target_area)) return;
    if (ctx.options.compress && target_area) note_text_address(ctx, *ext->area, *target_area, mode);
    // -Z: the field is remembered once its contents are known (below).
    const bool tracked = ctx.options.compress_level >= 2 && ctx.options.compress && target_area &&
                         target_area->name == TEXT_AREA &&
                         text_address_kind(ctx, *ext->area, mode) == TextAddress::TRACKED;
    CodeAddressField code;
    if (!field_fits(ctx, rb, field, 'R')) return;
    int i = static_cast<int>(field);
    bool immediate = (mode & (R_IMM8 | R_HIBYTE)) != 0;
    bool convert = false;
    uint32_t k = 0;
    if (immediate) {
      k = in.pair();
      if (in.bad) {
        link_error(ctx, "invalid number in R record");
        return;
      }
      if (in.cut) {
        link_error(ctx, "R record cut short: an item lacks its values");
        return;
      }
    } else if (mode & R_BRANCH12) {
      // The field holds a word offset from the target symbol or area.
      uint32_t word = get_insn(rb, i);
      uint32_t target = v + (word & AVR_BRANCH12_MASK) * 2;
      v = target;
      put_insn(rb, i, word & AVR_OPCODE_MASK);
      uint32_t next = base + i - e + 2;
      BranchFix fix = avr_branch_fix(target, next, ctx.options.wrap_size, ctx.options.compress);
      switch (fix.outcome) {
        case BranchOutcome::FIELD:
          v = fix.field;
          break;
        case BranchOutcome::CONVERT:
          convert = true;
          break;
        case BranchOutcome::PC_TOO_LARGE_CURRENT:
        case BranchOutcome::PC_TOO_LARGE_TARGET:
          link_error(ctx, "%s PC too large for rcall or rjmp to '%s'",
                     fix.outcome == BranchOutcome::PC_TOO_LARGE_CURRENT ? "current" : "target",
                     name->c_str());
          break;
        case BranchOutcome::OUT_OF_REACH:
          link_error(ctx, "offset too large for rcall or rjmp to '%s'", name->c_str());
          break;
      }
    } else if (mode & R_WORDADR) {
      v >>= 1;
    }
    if (mode & R_PCREL) v -= base + i - e + ((mode & R_ONEBYTE) ? 1 : 2);

    if (convert) {
      convert_branch(ctx, rb, i, (base + i - e) & 0xFFFFFF, v >> 1);
    } else if (immediate) {
      // A register pair holds 16 bits of a word address: code past 128 KB
      // would be reached through a stub that skarn does not make.
      if ((mode & R_WORDADR) && (v + k) / 2 > 0xFFFF)
        link_error(ctx, "word address of '%s' does not fit in 16 bits", name->c_str());
      uint8_t b = avr_imm8_value(v, k, (mode & R_HIBYTE) != 0, (mode & R_NEGATE) != 0,
                                 (mode & R_WORDADR) != 0);
      put_insn(rb, i, avr_set_imm8(static_cast<uint16_t>(get_insn(rb, i)), b));
      code.kind = CodeAddressField::IMMEDIATE;
      code.target = (mode & R_WORDADR) ? v + k : (v + k) & 0xFFFF;
    } else if (mode & R_ONEBYTE) {
      // A one-byte field names which of its two bytes it keeps (R_BYT2).
      if (!(mode & R_BYT2)) {
        link_error(ctx, "R record one-byte item (mode %#x) lacks its byte mode", mode);
        return;
      }
      LINK_CHECK(ctx, (mode & R_BYT2) != 0);
      uint32_t sum = get16(ctx, rb, i) + v;
      // The byte that is not stored leaves the record.
      int stored = ctx.reader.high_byte_first ? i + 1 : i;
      int removed = ctx.reader.high_byte_first ? i : i + 1;
      rb.values[stored] = static_cast<int32_t>(sum);
      rb.keep[removed] = false;
      code.kind = CodeAddressField::BYTE;
      code.target = (mode & R_WORDADR) ? 2 * sum : sum & 0xFFFF;
    } else if (mode & R_BRANCH12) {
      put_insn(rb, i, get_insn(rb, i) + v);  // opcode | 12-bit offset
    } else {
      if (mode & R_WORDADR) check_long_transfer(ctx, *ext->area, rb, i, name);
      put16(ctx, rb, i, get16(ctx, rb, i) + v);
      const uint32_t stored = get16(ctx, rb, i);
      code.kind = CodeAddressField::WORD;
      code.target = (mode & R_WORDADR) ? 2 * stored : stored;
    }
    if (tracked) {
      code.position = (base + i - e) & 0xFFFFFF;
      code.mode = mode;
      code.high_byte_first = ctx.reader.high_byte_first;
      code.place = record_place(ctx);
      ctx.compressor.code_addresses.push_back(std::move(code));
    }
    if ((mode & R_ONEBYTE) && (mode & R_BYT2)) ++e;
  }

  if (eeprom) {
    eep_write_record(ctx, false);
    return;
  }
  // Every value counts, kept or not, and the record may not reach the last
  // address of the image.
  const uint32_t last = base + static_cast<uint32_t>(rb.rtcnt - 2);
  if (ctx.image && last >= ctx.image->size) {
    link_error(ctx, "T record of %d bytes at %#x reaches past the memory image (%#x bytes)",
               rb.rtcnt - 2, base, ctx.image->size);
    return;
  }
  image_write_record(ctx);
}

void reloc_page(LinkContext& ctx) {
  ModuleHeader* hdr = record_context(ctx, 'P');
  if (!hdr) return;
  RelocBuffer& rb = ctx.reloc;
  SpendBuffer spend{rb};
  RecordReader in(ctx);
  if (!record_header(ctx, in, *hdr, 'P')) return;
  uint32_t mode;
  while (in.next(mode)) {
    uint32_t field = in.value();
    uint32_t index = in.pair();
    if (in.bad) {
      link_error(ctx, "invalid number in P record");
      return;
    }
    uint32_t v = 0;
    const std::string* name = nullptr;
    if (!resolve_target(ctx, *hdr, mode, index, 'P', v, name)) return;
    if (!field_fits(ctx, rb, field, 'P')) return;
    int i = static_cast<int>(field);
    put16(ctx, rb, i, get16(ctx, rb, i) + v);
  }
  // The T record holds the paged area's index at values 2-3 and the page
  // address at values 4-5.
  if (!field_fits(ctx, rb, 2, 'P') || !field_fits(ctx, rb, 4, 'P')) return;
  AreaExtent* page = area_slot(*hdr, get16(ctx, rb, 2));
  if (!page) {
    link_error(ctx, "P area error");
    return;
  }
  uint32_t page_address = get16(ctx, rb, 4);
  if ((page->area->address & 0xFF) != 0 || (page_address & 0xFF) != 0)
    link_error(ctx, "%s in '%s' area '%s'", "Page Definition Boundary Error", hdr->name.c_str(),
               page->area->name.c_str());
}

void branch_table_add(LinkContext& ctx, uint32_t address, uint32_t target_word) {
  BranchTable& table = ctx.branch_table;
  if (table.entries.capacity() == 0) table.entries.reserve(128);
  table.entries.push_back({address, target_word});
  table.sorted = false;
}

const uint32_t* branch_table_find(LinkContext& ctx, uint32_t address) {
  BranchTable& table = ctx.branch_table;
  auto before = [](const BranchTable::Entry& a, const BranchTable::Entry& b) {
    // Instruction addresses stay below 2^24, where the unsigned order equals
    // the order of signed differences.
    return a.address < b.address;
  };
  if (!table.sorted) {
    std::stable_sort(table.entries.begin(), table.entries.end(), before);
    table.sorted = true;
  }
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(),
                             BranchTable::Entry{address, 0}, before);
  return it != table.entries.end() && it->address == address ? &it->target_word : nullptr;
}

uint32_t branch_table_lookup(LinkContext& ctx, uint32_t address) {
  const uint32_t* entry = branch_table_find(ctx, address);
  LINK_CHECK(ctx, entry != 0);
  return *entry;
}

}  // namespace skarn
