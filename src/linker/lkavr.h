// AVR instruction words and fields, the one home of the encodings that the
// relocation, the Code Compressor, the disassembler and the importer write:
// the 12-bit word offset of RJMP/RCALL and its reach (with the 8 KB
// wrap-around of -W), the split 8-bit immediate of LDI/SUBI/SBCI/ANDI/ORI/CPI,
// JMP/CALL and their one-word placeholders made under -O, RET. Pure
// encodings; reading the records and reporting belong to lkrloc.
#pragma once

#include <cstdint>

namespace skarn {

constexpr uint16_t AVR_OPCODE_MASK = 0xF000;
constexpr uint16_t AVR_RJMP = 0xC000;
constexpr uint16_t AVR_RCALL = 0xD000;
constexpr uint16_t AVR_JMP = 0x940C;
constexpr uint16_t AVR_CALL = 0x940E;
constexpr uint16_t AVR_RET = 0x9508;
constexpr uint16_t AVR_RETI = 0x9518;
constexpr uint16_t AVR_BRANCH12_MASK = 0x0FFF;

// RJMP/RCALL reach: a signed 12-bit word offset.
constexpr int32_t AVR_BRANCH_MIN = -2048;
constexpr int32_t AVR_BRANCH_MAX = 2047;
constexpr bool avr_branch_reaches(int64_t word_offset) {
  return word_offset >= AVR_BRANCH_MIN && word_offset <= AVR_BRANCH_MAX;
}
// The RJMP (or with `call` the RCALL) of a word offset, taken modulo 4096
// words: in reach, or going round a wrap-around flash.
constexpr uint16_t avr_short_form(bool call, int64_t word_offset) {
  return static_cast<uint16_t>((call ? AVR_RCALL : AVR_RJMP) | (word_offset & AVR_BRANCH12_MASK));
}
// Devices of 8 KB flash wrap relative jumps around the end of memory.
constexpr uint32_t AVR_WRAP_LIMIT = 0x2000;

enum class BranchOutcome {
  FIELD,                 // `field` holds the 12-bit offset to add to the opcode
  CONVERT,               // becomes a JMP/CALL placeholder for the Code Compressor
  PC_TOO_LARGE_CURRENT,  // -W: the instruction lies beyond 8 KB
  PC_TOO_LARGE_TARGET,   // -W: the target lies beyond 8 KB
  OUT_OF_REACH,
};

struct BranchFix {
  BranchOutcome outcome;
  uint32_t field;  // valid for FIELD
};

// Decides the encoding of a relative branch from `next` (the byte address
// after the instruction) to the byte address `target`. `wrap_size` is 0 or the
// flash size relative jumps wrap around; `compress` asks for placeholders
// instead of failures (and always under -W, where the compressor re-encodes).
BranchFix avr_branch_fix(uint32_t target, uint32_t next, uint32_t wrap_size, bool compress);

// Replaces the immediate K of an LDI-form word: K7..4 go to bits 11-8 and
// K3..0 to bits 3-0; the opcode and register bits are kept.
inline uint16_t avr_set_imm8(uint16_t word, uint8_t k) {
  return static_cast<uint16_t>((word & 0xF0F0) | ((k << 4) & 0x0F00) | (k & 0x0F));
}

// The 8-bit immediate a relocation stores: the low (or with `hibyte` the
// high) byte of value + addend, optionally of its two's complement, which is
// how the compiler adds an address to a register pair with SUBI/SBCI, and
// optionally halved (`word`: the word address of code, as ICALL and the
// return addresses pushed by hand want it).
inline uint8_t avr_imm8_value(uint32_t value, uint32_t addend, bool hibyte, bool negate,
                              bool word = false) {
  uint32_t b = value + addend;
  if (negate) b = 0u - b;
  if (word) b >>= 1;
  if (hibyte) b >>= 8;
  return static_cast<uint8_t>(b & 0xFF);
}

// LDS, STS, JMP and CALL take a second word.
inline bool avr_two_word(uint16_t w) {
  return (w & 0xFC0F) == 0x9000 || (w & 0xFE0C) == 0x940C;
}

// JMP for an RJMP word, CALL for anything else (RCALL).
inline uint16_t avr_long_form(uint16_t branch_word) {
  return (branch_word & AVR_OPCODE_MASK) == AVR_RJMP ? AVR_JMP : AVR_CALL;
}

}  // namespace skarn
