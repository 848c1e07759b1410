// The AVR devices that -mmcu=NAME names (as avr-gcc names them): their
// memories, vector table, instruction set and ELF architecture, in one
// table. What a device changes in a link is applied by the driver
// (lkmain) and by placement (device base definitions, which end program
// memory at program_limit); the runtime for each
// device is built from the same facts (runtime/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace skarn {

struct LinkContext;

struct Device {
  const char* name;
  uint32_t flash_size;     // bytes of program memory
  uint32_t program_limit;  // end of the program memory a link may use
  uint32_t ram_start;      // first byte of SRAM (after the I/O space)
  uint32_t ram_end;        // last byte of SRAM
  uint32_t eeprom_size;    // bytes
  uint32_t vector_bytes;   // size of the interrupt vector table
  bool jmp_call;           // JMP and CALL exist (two-word vectors)
  unsigned elf_arch;       // e_flags architecture number (avr25 is 25, avr6 is 6)
};

std::span<const Device> all_devices();
const Device* find_device(std::string_view name);

// The base definitions of the device's memories, for every area the link has
// no base definition of: data and bss in SRAM, eeprom, and func_lit from the
// end of the vector table to the end of usable program memory.
void add_device_bases(LinkContext& ctx);

// After a link for a device: program, data and EEPROM use against the
// device's sizes, and for a memory that overflows, the modules that use most
// of it.
void print_memory_summary(LinkContext& ctx);

}  // namespace skarn
