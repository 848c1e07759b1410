// Intel HEX output: the program file from the memory image and the EEPROM
// file written record by record during pass 2.
#pragma once

#include <cstdint>
#include <cstdio>

#include "linker/context.h"

namespace skarn {

void hex_write_image(LinkContext& ctx);
void hex_write_run(LinkContext& ctx, uint32_t address, const uint8_t* bytes, uint32_t length,
                   std::FILE* file);
// end == false: the current relocation buffer as one data record (opening
// the EEPROM file on first use); end == true: the end record.
void eep_write_record(LinkContext& ctx, bool end);

}  // namespace skarn
