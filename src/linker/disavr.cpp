// Decodes AVR instruction words for the Code Compressor: lengths, the marks
// that say what may be moved, transfer targets (resolving placeholders,
// wrap-around and the 22-bit JMP/CALL view of large devices) and the listing
// files. What the marks mean to the compressor is decided in its own steps.
#include "linker/disavr.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "linker/lkavr.h"
#include "linker/lkrloc.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"

namespace skarn {

namespace {

const char* const kBranchNames[16] = {"BRCS", "BREQ", "BRMI", "BRVS", "BRLT", "BRHS",
                                      "BRTS", "BRIE", "BRCC", "BRNE", "BRPL", "BRVC",
                                      "BRGE", "BRHC", "BRTC", "BRID"};
const char* const kOneOperandNames[16] = {"COM", "NEG", "SWAP",  "INC",   "NULL", "ASR",
                                          "LSR", "ROR", nullptr, nullptr, "DEC"};
const char* const kIoBitNames[4] = {"CBI", "SBIC", "SBI", "SBIS"};
const char* const kRegBitNames[4] = {"BLD", "BST", "SBRC", "SBRS"};
const char kFlagLetters[] = "CZNVSHTI";

// True when the word just before `address` lies in `block` and returns. A word
// outside the block is unknown and never counts as a return: the heuristics
// then fall back to keeping the target as computed.
bool follows_return(const CodeBlock& block, int64_t address) {
  if (!block.contains(address - 1)) return false;
  uint16_t before = block.word(static_cast<uint32_t>(address - 1 - block.start_pc));
  return before == AVR_RET || before == AVR_RETI;
}

// The few conversions the instruction texts use (%c %d %u %s %-8s %0NX), several
// times faster than vsnprintf, which dominated the time of a listing. Every
// text fits in DISAVR_TEXT_SIZE; `fmt` is always one of this file's literals.
void format_text(char* out, const char* fmt, va_list ap) {
  static const char kHex[] = "0123456789ABCDEF";
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      *out++ = *fmt;
      continue;
    }
    char conv = *++fmt;
    if (conv == 'c') {
      *out++ = static_cast<char>(va_arg(ap, int));
    } else if (conv == 'd' || conv == 'u') {
      unsigned v = va_arg(ap, unsigned);  // never negative here
      char digits[12];
      int n = 0;
      do digits[n++] = static_cast<char>('0' + v % 10);
      while (v /= 10);
      while (n) *out++ = digits[--n];
    } else if (conv == 's') {
      for (const char* str = va_arg(ap, const char*); *str;) *out++ = *str++;
    } else if (conv == '-') {  // %-8s
      fmt += 2;
      const char* str = va_arg(ap, const char*);
      int n = 0;
      for (; *str; n++) *out++ = *str++;
      for (; n < 8; n++) *out++ = ' ';
    } else {  // %0NX
      int width = fmt[1] - '0';
      fmt += 2;
      unsigned v = va_arg(ap, unsigned);
      while (width < 8 && (v >> (4 * width)) != 0) width++;  // as printf: never cut
      for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) *out++ = kHex[(v >> shift) & 0xF];
    }
  }
  *out = '\0';
}

void put_text(char* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put_text(char* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_text(out, fmt, ap);
  va_end(ap);
}

void print_contact(LinkContext& ctx) {
  print_err(ctx, "  Please contact %s\n", support_contact);
}

// Whether a text symbol lies at the word address: from `symbols` when given.
bool text_symbol_at(LinkContext& ctx, const TextSymbolWords* symbols, int64_t word_address) {
  if (symbols) return symbols->contains(static_cast<uint32_t>(word_address));
  return isTextAreaSymbol(ctx, static_cast<uint32_t>(word_address));
}

// One instruction being decoded. `ref` is the block whose addresses JMP/CALL
// targets are judged by: the text block for the vectors, else the block itself.
struct Decoder {
  LinkContext& ctx;
  CodeBlock& b;
  const CodeBlock& ref;
  uint32_t pc;
  uint32_t i;  // pc - b.start_pc
  uint16_t w;
  char* text;
  const TextSymbolWords* symbols;

  // Decoding without a listing formats nothing, and makes no call for it.
  template <typename... Args>
  void put(const char* fmt, Args... args) {
    if (text) put_text(text, fmt, args...);
  }
  // Marks stay inside the block: a skip at its last word has no next word here.
  void mark(uint32_t index, uint32_t m) {
    if (index < b.size) b.info[index].marks |= m;
  }
  bool has_second_word() const { return i + 1 < b.size; }
  uint16_t second_word() const { return b.word(i + 1); }

  unsigned rd() const { return (w >> 4) & 0x1F; }
  unsigned rr() const { return ((w >> 5) & 0x10) | (w & 0x0F); }
  unsigned rd_upper() const { return 16 + ((w >> 4) & 0x0F); }
  unsigned k8() const { return ((w >> 4) & 0xF0) | (w & 0x0F); }

  uint32_t run();
  void two_registers(const char* format) { put(format, rd(), rr()); }
  void skip_instruction() {
    mark(i, WI_SKIP);
    mark(i + 1, WI_SKIPPED);
  }
  uint32_t truncated();
  void relative12(const char* mnemonic);
  void conditional_branch();
  uint32_t load_group();
  uint32_t store_group();
  uint32_t misc_group();
  uint32_t jmp_call();
  // The same words for a JMP: both are judged by the reference block.
  void warn_unexpected_call(int64_t k) {
    print_err(ctx,
              "warning: probable internal error with Code Compressor, CALL with unexpected "
              "target.\n");
    print_contact(ctx);
    print_err(ctx, "  pc %x k is %x start %x size is %x\n", pc, static_cast<unsigned>(k),
              ref.start_pc, ref.size);
  }
  void unknown_comment(int group) { put("    // (%d) - %02X%02X", group, w >> 8, w & 0xFF); }
};

// A two-word instruction whose second word is not in the block: its operand is
// unknown, so it is kept as a one-word unit the compressor must not move.
uint32_t Decoder::truncated() {
  mark(i, WI_EXCLUDED);
  put("    // (incomplete) - %02X%02X", w >> 8, w & 0xFF);
  return 1;
}

void Decoder::relative12(const char* mnemonic) {
  unsigned k = w & 0x0FFF;
  int64_t target = (k & 0x800) ? int64_t{pc} - (k ^ 0x0FFF) : int64_t{pc} + 1 + k;
  target = disavr_wrap_target(ctx, w, pc, target, b, symbols);
  disavr_mark_target(b, pc, target);
  if (k & 0x800)
    put("    %-8s-0x%04X           ; Destination: 0x%06X", mnemonic, (k ^ 0x0FFF) + 1,
        static_cast<unsigned>(target));
  else
    put("    %-8s+0x%04X           ; Destination: 0x%06X", mnemonic, k,
        static_cast<unsigned>(target));
}

void Decoder::conditional_branch() {
  unsigned k = (w >> 3) & 0x7F;
  int64_t target = (k & 0x40) ? int64_t{pc} - (k ^ 0x7F) : int64_t{pc} + 1 + k;
  disavr_mark_target(b, pc, target);
  mark(i, WI_BRANCH);
  const char* name = kBranchNames[((w >> 10) & 1) * 8 + (w & 7)];
  if (k & 0x40)
    put("    %-8s-0x%02X             ; Destination: 0x%06X", name, (k ^ 0x7F) + 1,
        static_cast<unsigned>(target));
  else
    put("    %-8s+0x%02X             ; Destination: 0x%06X", name, k,
        static_cast<unsigned>(target));
}

uint32_t Decoder::load_group() {
  switch (w & 0xF) {
    case 0:
      if (!has_second_word()) return truncated();
      mark(i, WI_LONG);
      mark(i + 1, WI_EXT);
      put("    LDS     R%u,0x%04X", rd(), second_word());
      return 2;
    case 1:
      put("    LD      R%u,Z+", rd());
      break;
    case 2:
      put("    LD      R%u,-Z", rd());
      break;
    case 4:
      put(" LPM\t\tR%u,Z", rd());
      break;
    case 5:
      put(" LPM\t\tR%u,Z+", rd());
      break;
    case 9:
      put("    LD      R%u,Y+", rd());
      break;
    case 10:
      put("    LD      R%u,-Y", rd());
      break;
    case 12:
      put("    LD      R%u,X", rd());
      break;
    case 13:
      put("    LD      R%u,X+", rd());
      break;
    case 14:
      put("    LD      R%u,-X", rd());
      break;
    case 15:
      mark(i, WI_POP);
      put("    POP     R%u", rd());
      break;
    default:
      unknown_comment(0);
      break;
  }
  return 1;
}

uint32_t Decoder::store_group() {
  switch (w & 0xF) {
    case 0:
      if (!has_second_word()) return truncated();
      mark(i, WI_LONG);
      mark(i + 1, WI_EXT);
      put("    STS     0x%04X,R%u", second_word(), rd());
      return 2;
    case 1:
      put("    ST      Z+,R%u", rd());
      break;
    case 2:
      put("    ST      -Z,R%u", rd());
      break;
    case 9:
      put("    ST      Y+,R%u", rd());
      break;
    case 10:
      put("    ST      -Y,R%u", rd());
      break;
    case 12:
      put("    ST      X,R%u", rd());
      break;
    case 13:
      put("    ST      X+,R%u", rd());
      break;
    case 14:
      put("    ST      -X,R%u", rd());
      break;
    case 15:
      mark(i, WI_PUSH);
      put("    PUSH    R%u", rd());
      break;
    default:
      unknown_comment(1);
      break;
  }
  return 1;
}

uint32_t Decoder::jmp_call() {
  bool is_call = (w & 0x2) != 0;
  if (ctx.compressor.call_size == 1) {
    // A one-word placeholder for an RJMP/RCALL that was out of reach before
    // compression; its target is in the converted-branch table.
    int64_t target = branch_table_lookup(ctx, pc * 2);
    disavr_mark_target(b, pc, target);
    if (is_call) {
      mark(i, WI_CALL | WI_EXCLUDED);
      b.set_word(i, avr_short_form(true, target - pc - 1));
      put("    RCALL   <0x%06X>", static_cast<unsigned>(target));
    } else {
      mark(i, WI_JUMP | WI_BRANCH);
      b.set_word(i, avr_short_form(false, target - pc - 1));
      put("    RJMP   <0x%06X>", static_cast<unsigned>(target));
    }
    return 1;
  }
  if (!has_second_word()) return truncated();
  int64_t k = (int64_t{((w >> 3) & 0x3E) | (w & 1)} << 16) | second_word();
  const int64_t ref_end = int64_t{ref.start_pc} + ref.size;
  bool range_check = true;
  if (ctx.layout.flash_end >= 0x20000) {
    // The block's view holds 16 bits of the target's top bits; on a device
    // past 128 KB the target may lie 0x10000 words higher.
    if (text_symbol_at(ctx, symbols, k)) {
      if (text_symbol_at(ctx, symbols, k + 0x10000))
        consistency_failure(ctx, "!isTextAreaSymbol(k+0x10000)", __FILE_NAME__, __LINE__);
    } else if (text_symbol_at(ctx, symbols, k + 0x10000)) {
      k += 0x10000;
    } else if (!is_call) {
      if (k < ref.start_pc || (pc >= 0xE000 && k < pc && k + 0x10000 <= ref_end && k < 0x5000))
        k += 0x10000;
    } else if (k + 0x10000 <= ref_end) {
      if (k == ref.start_pc || (k > ref.start_pc && follows_return(ref, k))) {
        // k stands
      } else if (follows_return(ref, k + 0x10000)) {
        k += 0x10000;
      } else {
        warn_unexpected_call(k);
        range_check = false;
      }
    }
  }
  if (range_check && !ref.contains(k)) {
    warn_unexpected_call(k);
  }
  disavr_mark_target(b, pc, k);
  mark(i, (is_call ? WI_CALL : WI_JUMP) | WI_LONG);
  mark(i + 1, WI_EXT);
  put(is_call ? "    CALL    0x%06X" : "    JMP     0x%06X", static_cast<unsigned>(k));
  return 2;
}

uint32_t Decoder::misc_group() {
  if ((w & 0x020C) == 0x000C) return jmp_call();
  if ((w & 0x010F) == 0x0008) {
    put((w & 0x80) ? "    CL%c" : "    SE%c", kFlagLetters[(w >> 4) & 7]);
  } else if ((w & 0x000F) == 0x0009) {
    if (w & 0x100) {
      put("    ICALL");
    } else {
      mark(i, WI_EXCLUDED);
      put("    IJMP");
    }
  } else if ((w & 0x010F) != 0x0108) {
    const char* name = kOneOperandNames[w & 0xF];
    if (name)
      put("    %-8sR%u", name, rd());
    else
      unknown_comment(3);
  } else if ((w & 0x0090) == 0) {
    mark(i, WI_RETURN | WI_EXCLUDED);
    put("    RET");
  } else if ((w & 0x0090) == 0x0010) {
    mark(i, WI_RETURN | WI_EXCLUDED);
    put("    RETI");
  } else {
    switch (w & 0x00E0) {
      case 0x80:
        put("    SLEEP");
        break;
      case 0xA0:
        put("    WDR");
        break;
      case 0xC0:
        put("    LPM");
        break;
      default:
        unknown_comment(2);
        break;
    }
  }
  return 1;
}

uint32_t Decoder::run() {
  if ((w & 0xD000) == 0x8000) {
    // LDD/STD; LD/ST through Y or Z without displacement are q = 0.
    unsigned q = ((w >> 8) & 0x20) | ((w >> 7) & 0x18) | (w & 7);
    char ptr = (w & 8) ? 'Y' : 'Z';
    if (w & 0x200)
      put("    STD     %c+%u,R%u", ptr, q, rd());
    else
      put("    LDD     R%u,%c+%u", rd(), ptr, q);
    return 1;
  }
  switch (w & 0xF000) {
    case 0x0000:
      if (w == 0) {
        mark(i, WI_NOP);
        put("    NOP");
      } else if ((w & 0x0F00) == 0x0100) {
        put("    MOVW    R%u,R%u", 2 * ((w >> 4) & 0xF), 2 * (w & 0xF));
      } else {
        switch (w & 0x0C00) {
          case 0x0400:
            two_registers("    CPC     R%u,R%u");
            break;
          case 0x0800:
            two_registers("    SBC     R%u,R%u");
            break;
          case 0x0C00:
            two_registers("    ADD     R%u,R%u");
            break;
          default:
            put("    UNKOWN");
            break;
        }
      }
      return 1;
    case 0x1000:
      switch (w & 0x0C00) {
        case 0x0000:
          // CPSE skips like SBRC/SBIC: it must stay with the word it skips.
          skip_instruction();
          two_registers("    CPSE    R%u,R%u");
          break;
        case 0x0400:
          two_registers("    CP      R%u,R%u");
          break;
        case 0x0800:
          two_registers("    SUB     R%u,R%u");
          break;
        default:
          two_registers("    ADC     R%u,R%u");
          break;
      }
      return 1;
    case 0x2000:
      switch (w & 0x0C00) {
        case 0x0000:
          if (rd() == rr() && rd() == 28) mark(i, WI_REGION_START);
          if (rd() == rr() && rd() == 29) mark(i, WI_REGION_END);
          two_registers("    AND     R%u,R%u");
          break;
        case 0x0400:
          two_registers("    EOR     R%u,R%u");
          break;
        case 0x0800:
          two_registers("    OR      R%u,R%u");
          break;
        default:
          two_registers("    MOV     R%u,R%u");
          break;
      }
      return 1;
    case 0x3000:
      put("    CPI     R%u,0x%02X", rd_upper(), k8());
      return 1;
    case 0x4000:
      put("    SBCI    R%u,0x%02X", rd_upper(), k8());
      return 1;
    case 0x5000:
      put("    SUBI    R%u,0x%02X", rd_upper(), k8());
      return 1;
    case 0x6000:
      put("    ORI     R%u,0x%02X", rd_upper(), k8());
      return 1;
    case 0x7000:
      put("    ANDI    R%u,0x%02X", rd_upper(), k8());
      return 1;
    case 0x9000:
      switch (w & 0x0E00) {
        case 0x000:
          return load_group();
        case 0x200:
          return store_group();
        case 0x400:
          return misc_group();
        case 0x600:
          put((w & 0x100) ? "    SBIW    R%u,0x%02X" : "    ADIW    R%u,0x%02X",
              24 + 2 * ((w >> 4) & 3), ((w >> 2) & 0x30) | (w & 0xF));
          return 1;
        case 0x800:
        case 0xA00:
          if ((w & 0xFF00) == 0x9900 || (w & 0xFF00) == 0x9B00) skip_instruction();
          put("    %-8s0x%02X,%d", kIoBitNames[(w >> 8) & 3], (w >> 3) & 0x1F, w & 7);
          return 1;
        default:
          two_registers("    MUL     R%u,R%u");
          return 1;
      }
    case 0xB000: {
      unsigned a = ((w >> 5) & 0x30) | (w & 0xF);
      if (w & 0x800)
        put("    OUT     0x%02X,R%u", a, rd());
      else
        put("    IN      R%u,0x%02X", rd(), a);
      return 1;
    }
    case 0xC000:
      mark(i, WI_JUMP | WI_BRANCH);
      relative12("RJMP");
      return 1;
    case 0xD000:
      mark(i, WI_CALL | WI_EXCLUDED);
      relative12("RCALL");
      return 1;
    case 0xE000:
      put("    LDI     R%u,0x%02X", rd_upper(), k8());
      return 1;
    default:  // 0xF000
      if (w & 0x800) {
        if ((w & 0xFE08) == 0xFC00 || (w & 0xFE08) == 0xFE00) skip_instruction();
        put("    %-8sR%u,%d", kRegBitNames[(w >> 9) & 3], rd(), w & 7);
      } else {
        conditional_branch();
      }
      return 1;
  }
}

void check_arrays(LinkContext& ctx, const CodeBlock& block) {
  LINK_CHECK(ctx, block.words != nullptr && block.info.size() >= block.size &&
                      block.targets.size() >= block.size && block.refs.size() >= block.size);
}

// A word that Decoder::run gives no mark, target or reference and decodes
// as one word: most arithmetic, moves, immediates, LDD/STD and I/O. Without a
// listing such a word needs only its length.
bool decodes_plain(uint16_t w) {
  switch (w >> 12) {
    case 0x0:
      return w != 0;  // NOP
    case 0x1:
      return (w & 0x0C00) != 0;  // CPSE
    case 0x2:
      return w != 0x23CC && w != 0x23DD;  // AND R28,R28 and AND R29,R29 fence regions
    case 0x9:
      switch (w & 0x0E00) {
        case 0x000:
        case 0x200:
          return (w & 0xF) != 0x0 && (w & 0xF) != 0xF;  // LDS, STS, POP, PUSH
        case 0x400:
          return false;  // JMP, CALL, RET, IJMP and their kin
        case 0x800:
        case 0xA00:
          return (w & 0x0100) == 0;  // SBIC, SBIS
        default:
          return true;  // ADIW, SBIW, MUL
      }
    case 0xC:
    case 0xD:
      return false;
    case 0xF:
      return (w & 0x0800) != 0 && (w & 0xFC08) != 0xFC00;  // branches, SBRC, SBRS
    default:
      return true;
  }
}

// Decodes every instruction of `block`, storing lengths (and texts when kept).
void decode_all(LinkContext& ctx, CodeBlock& block, const CodeBlock& ref, bool keep_texts,
                const TextSymbolWords* symbols) {
  // A pass may ask about every JMP/CALL and wrapped branch; symbols do not move during it.
  TextSymbolScope text_symbols(ctx);
  char text[DISAVR_TEXT_SIZE];
  for (uint32_t i = 0; i < block.size;) {
    const uint16_t w = block.word(i);
    if (!keep_texts && decodes_plain(w)) {
      block.info[i++].length = 1;
      continue;
    }
    Decoder d{ctx, block, ref, block.start_pc + i, i, w, keep_texts ? text : nullptr, symbols};
    uint32_t length = d.run();
    block.info[i].length = static_cast<uint8_t>(length);
    if (keep_texts) block.texts[i] = text;
    i += length;
  }
}

}  // namespace

TextSymbolWords::TextSymbolWords(std::vector<uint32_t> words) {
  std::sort(words.begin(), words.end());
  if (words.empty()) return;
  low_ = words.front();
  // A bit a word while that takes no more than the list would.
  const uint64_t span = uint64_t{words.back()} - low_ + 1;
  if (span / 64 > words.size()) {
    sorted_ = std::move(words);
    return;
  }
  bits_.assign(static_cast<size_t>(span / 64 + 1), 0);
  for (const uint32_t w : words) bits_[(w - low_) / 64] |= uint64_t{1} << ((w - low_) % 64);
}

bool TextSymbolWords::contains(uint64_t word_address) const {
  if (bits_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), word_address);
  if (word_address < low_) return false;
  const uint64_t at = word_address - low_;
  return at / 64 < bits_.size() && (bits_[at / 64] >> (at % 64) & 1);
}

CodeBlock code_block_view(uint8_t* bytes, uint32_t start_pc, uint32_t size, bool per_word_arrays) {
  CodeBlock b;
  b.size = size;
  b.start_pc = start_pc;
  b.words = bytes;
  if (per_word_arrays) {
    b.info.resize(size);
    b.targets.resize(size);
    b.refs.resize(size);
    b.new_index.resize(size);
  }
  return b;
}

CodeBlock code_block_zeroed(uint32_t start_pc, uint32_t size) {
  CodeBlock b = code_block_view(nullptr, start_pc, size);
  b.owned_words.assign(2 * size_t{size}, 0);
  b.words = b.owned_words.data();
  return b;
}

CodeBlock code_block_own(uint32_t start_pc, const std::vector<uint16_t>& words) {
  CodeBlock b = code_block_zeroed(start_pc, static_cast<uint32_t>(words.size()));
  for (uint32_t i = 0; i < b.size; i++) b.set_word(i, words[i]);
  return b;
}

void disavr_mark_target(CodeBlock& block, uint32_t pc, int64_t target) {
  block.targets[pc - block.start_pc] = static_cast<int32_t>(target - block.start_pc);
  if (!block.contains(target)) return;
  uint32_t t = static_cast<uint32_t>(target - block.start_pc);
  block.info[t].marks |= WI_TARGET;
  // A wrapped count could make a much-used label look like a single branch's
  // own target, which the compressor may then move.
  if (block.refs[t] != UINT16_MAX) block.refs[t]++;
}

int64_t disavr_wrap_target(LinkContext& ctx, uint16_t w, uint32_t pc, int64_t target,
                           const CodeBlock& block, const TextSymbolWords* symbols) {
  if (ctx.options.wrap_size == 0) return target;
  if (target < 0) return target + 0x1000;
  if (target < pc || target < 0x1000) return target;
  // A forward transfer past word 0x1000 may in truth have wrapped around the
  // end of an 8 KB flash; labels and preceding returns tell which is meant.
  int64_t alt = target - 0x1000;
  if (alt < block.start_pc) return target;
  if (text_symbol_at(ctx, symbols, target)) {
    if (text_symbol_at(ctx, symbols, alt))
      consistency_failure(ctx, "!isTextAreaSymbol(target - 0x1000)", __FILE_NAME__, __LINE__);
    return target;
  }
  if (text_symbol_at(ctx, symbols, alt)) return alt;
  if (follows_return(block, target)) return target;
  if (follows_return(block, alt)) return alt;
  if ((w & AVR_OPCODE_MASK) != AVR_RJMP) {
    print_err(ctx,
              "warning: probable internal error with Code Compressor, RCALL with unexpected "
              "target.\n");
    print_contact(ctx);
    print_err(ctx, "  pc %x target is %x start %x\n", pc, static_cast<unsigned>(target),
              block.start_pc);
  }
  return target;
}

uint32_t disavr_decode(LinkContext& ctx, uint32_t pc, CodeBlock& block, char* text) {
  check_arrays(ctx, block);
  LINK_CHECK(ctx, block.contains(pc));
  uint32_t i = pc - block.start_pc;
  return Decoder{ctx, block, block, pc, i, block.word(i), text, nullptr}.run();
}

void disavr_vectors(LinkContext& ctx, CodeBlock& vectors, const CodeBlock& text,
                    const TextSymbolWords* symbols) {
  if (vectors.size == 0) return;
  check_arrays(ctx, vectors);
  decode_all(ctx, vectors, text, false, symbols);
}

std::string disavr_listing_name(const std::string& output_base, const char* ext) {
  size_t slash = output_base.find_last_of('/');
  size_t dot = output_base.find_last_of('.');
  // A "." in a directory name is no extension of the file.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return output_base + ext;
  return output_base.substr(0, dot) + ext;
}

bool disavr_block(LinkContext& ctx, CodeBlock& block, const std::string* listing_name,
                  const TextSymbolWords* symbols) {
  if (block.size == 0) return true;
  check_arrays(ctx, block);
  if (!listing_name) {
    decode_all(ctx, block, block, false, symbols);
    return true;
  }
  FilePtr file(std::fopen(listing_name->c_str(), "w"));
  if (!file) {
    print_err(ctx, "can't write to %s\n", listing_name->c_str());
    return false;
  }
  block.texts.assign(block.size, std::string());
  decode_all(ctx, block, block, true, symbols);

  std::string out;
  out.reserve(size_t{block.size} * 64);
  for (uint32_t i = 0; i < block.size;) {
    const WordInfo& info = block.info[i];
    if (i == 0 || (info.marks & WI_TARGET)) {
      char address[16];
      out.append(address, std::snprintf(address, sizeof address, "[%04X]", block.start_pc + i));
    } else {
      out += "      ";
    }
    out += (info.marks & WI_REPLACED) ? 'M' : ' ';
    out += (info.marks & WI_LONG) ? 'L' : ' ';
    out += (info.marks & WI_EXCLUDED) ? 'X' : ' ';
    out += (info.marks & WI_DELETED) ? 'D' : ' ';
    out += ' ';
    out += block.texts[i];
    out += '\n';
    if (info.marks & WI_LONG) {
      out += "                  <ext>\n";
      i += 2;
    } else {
      i += 1;
    }
  }
  // A listing cut short by a full disk is as useless as a missing one.
  bool written = std::fwrite(out.data(), 1, out.size(), file.get()) == out.size();
  written = close_written(file) && written;
  if (!written) {
    print_err(ctx, "can't write to %s\n", listing_name->c_str());
    return false;
  }
  return true;
}

}  // namespace skarn
