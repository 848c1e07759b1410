// skarn-import: turns AVR ELF32 relocatable objects (what the GNU assembler
// writes) into skarn object modules, and ar archives of them into skarn
// library archives. ELF parsing is left to libelf; this layer only maps
// sections to areas, symbols to S records and relocations to R records.
#pragma once

#include <libelf.h>

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::import {

// A reason why an input cannot be converted; the text names what and where,
// without the program or file prefix.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImportOptions {
  // Texts of "!b" base-definition lines written into every module, in order.
  std::vector<std::string> base_definitions;
  // The ELF architecture number (e_flags) of the device the code is linked
  // for: an object compiled for one whose code it cannot run is refused.
  // 0 takes any.
  unsigned device_arch = 0;
};

// Whether code compiled for ELF architecture `object` runs on a device of
// architecture `device`: the same, or a smaller classic core (avr25 code on
// an avr5 device); avr6 mixes with nothing else, its return addresses take
// three bytes.
bool architecture_suits(unsigned object, unsigned device);

// Converts one ELF relocatable object held in memory into the text of one
// skarn object module named `module_name`. Throws ImportError.
std::string convert_object(const std::string& elf_bytes, const std::string& module_name,
                           const ImportOptions& options);

// The same for an object opened by libelf (an archive member, say).
std::string convert_elf(Elf* elf, const std::string& module_name, const ImportOptions& options);

// A module name made of name characters only: the base name of `path`
// up to its first "." after the first character, other characters replaced by "_".
std::string module_name_for(std::string_view path);

// The program: skarn-import [-b TEXT]... -o OUT.o IN.o | -o OUT.a IN.a|IN.o ...
// Returns the exit status; messages go to `err`.
int import_main(int argc, char** argv, std::ostream& err);

}  // namespace skarn::import
