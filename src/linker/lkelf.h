// The ELF32 AVR executable (extension "elf"): program memory as .text, the
// initialised RAM data as .data (its load image is the idata area in program
// memory), .bss, .eeprom, the program header table and a symbol table of
// every global symbol, with the Code Compressor's created procedures as
// sized local functions, and with -g the DWARF line information (lkdwarf).
// It reads the finished link and changes nothing;
// the EEPROM bytes, which never reach the image, are kept for it in pass 2.
#pragma once

#include <cstdint>
#include <vector>

#include "linker/context.h"

namespace skarn {

// The avr-gcc architecture numbers that go into e_flags (avr2 to avr6, xmega).
constexpr uint32_t ELF_ARCH_AVR5 = 5;

// The bytes relocation writes to the eeprom area, by EEPROM address.
struct ElfState {
  std::vector<uint8_t> eeprom_bytes;
  std::vector<uint8_t> eeprom_marks;  // 1 where eeprom_bytes holds a written byte
};

// Keeps `length` bytes written at EEPROM address `address` for the ELF file.
void elf_keep_eeprom(LinkContext& ctx, uint32_t address, const uint8_t* bytes, uint32_t length);

// The whole file as bytes, for `elf_write` and for tests.
std::vector<uint8_t> elf_build(LinkContext& ctx);

// Writes <output_base>.elf; a failed write is a counted error.
void elf_write(LinkContext& ctx);

}  // namespace skarn
