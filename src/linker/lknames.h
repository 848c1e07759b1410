// Names of areas and symbols that mean something to the linker itself, to
// the Code Compressor or to the importer: the program text and its bounds,
// the vector table, the function-label literals, the RAM and EEPROM areas.
// Every other area and symbol name is the input's own business.
#pragma once

namespace skarn {

// Areas. `text` is the last area of program memory, so its end symbol is the
// end of the program; `idata` holds the initial bytes of `data`.
inline constexpr char VECTOR_AREA[] = "vector";
inline constexpr char FUNC_LIT_AREA[] = "func_lit";
inline constexpr char LIT_AREA[] = "lit";
inline constexpr char IDATA_AREA[] = "idata";
inline constexpr char TEXT_AREA[] = "text";
inline constexpr char DATA_AREA[] = "data";
inline constexpr char BSS_AREA[] = "bss";
inline constexpr char EEPROM_AREA[] = "eeprom";

// Symbols the linker defines at the bounds of areas, and the program's entry.
inline constexpr char TEXT_START_SYMBOL[] = "__text_start";
inline constexpr char TEXT_END_SYMBOL[] = "__text_end";
inline constexpr char FUNC_LIT_START_SYMBOL[] = "__func_lit_start";
inline constexpr char FUNC_LIT_END_SYMBOL[] = "__func_lit_end";
inline constexpr char START_SYMBOL[] = "__start";

}  // namespace skarn
