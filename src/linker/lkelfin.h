// AVR ELF inputs: relocatable objects and ar archives of them, converted in
// memory to the text of object modules and library archives by the converter
// skarn-import uses, so that a link reads them as if they had been imported.
// Recognising inputs and selecting modules are library processing's (lklib);
// the conversion itself is the importer's (tools/import). A build without
// libelf has no converter: an ELF input is then refused by name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "linker/context.h"

namespace skarn {

// True when ELF inputs can be converted (the importer is built in).
bool elf_input_available();

// Replaces `text`, the bytes of the ELF object `name`, by the text of its
// object module. Reports a failure naming the file and returns false.
bool elf_convert_object(LinkContext& ctx, const std::string& name, std::string& text);

// A member that cannot be converted. Its frame in the converted archive
// defines its global symbols only, so that selecting it can be told apart
// from not needing it: only a needed one is an error.
struct UnconvertedMember {
  size_t frame = 0;     // position among the archive's frames
  std::string message;  // "cannot convert 'lib.a(member.o)': why"
};

// Converts the ar archive `bytes` of file `name` into a skarn library archive
// (".start"/".end" framed modules in member order, as skarn-import writes
// it) in `text`. Reports a failure of the archive itself and returns false.
bool elf_convert_archive(LinkContext& ctx, const std::string& name, const std::string& bytes,
                         std::string& text, std::vector<UnconvertedMember>& unconverted);

}  // namespace skarn
