// Relocation of T records by their R and P records in pass 2, and the
// converted-branch table of JMP/CALL placeholders made under -O.
#pragma once

#include <cstdint>

#include "linker/context.h"

namespace skarn {

enum RelocMode : uint32_t {
  R_ONEBYTE = 0x01,
  R_SYMREF = 0x02,
  R_PCREL = 0x04,
  R_BYT2 = 0x08,
  R_WORDADR = 0x10,
  R_IMM8 = 0x20,
  R_HIBYTE = 0x40,
  R_BRANCH12 = 0x80,
  // Extension for compiler output: the immediate store takes the two's
  // complement of target + addend (SUBI/SBCI adding an address to a pair).
  // With R_WORDADR the immediate store also halves it (after the negation):
  // the word address of code loaded into a register pair.
  R_NEGATE = 0x100,
};

// Scan position just after the record letter.
void reloc_text(LinkContext& ctx);
void reloc_apply(LinkContext& ctx);
void reloc_page(LinkContext& ctx);
// At the end of an input file in the second pass: a T record still waiting
// for its R or P record is an error (the file was cut after it).
void reloc_end_of_file(LinkContext& ctx);

void branch_table_add(LinkContext& ctx, uint32_t address, uint32_t target_word);
// Target word address of the placeholder at `address`, or null.
const uint32_t* branch_table_find(LinkContext& ctx, uint32_t address);
// Target word address of the placeholder at `address`; a miss is the
// consistency failure "entry != 0".
uint32_t branch_table_lookup(LinkContext& ctx, uint32_t address);

}  // namespace skarn
