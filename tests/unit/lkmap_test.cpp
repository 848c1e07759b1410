// The map writer on hand-built links: area blocks with their attributes and
// paging marks, symbol order and units, the files with their modules, the
// command-line definitions and the undefined symbols.
#include "linker/lkmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "linker/lksym.h"
#include "scratch_dir.h"
#include "util/exit.h"
#include "util/strutil.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;

const char kNote[] =
    "NOTE: AVR Code addresses are word addresses\n"
    "All other addresses (including ones in FLASH) are byte addresses\n";
// Printed again for each area block, not once for the map.
const char kAreaHeader[] =
    "\nArea                               Addr   Size   Decimal Bytes (Attributes)\n"
    "--------------------------------   ----   ----   ------- ----- ------------\n";
// Starts with the newline that ends the attribute line and has none at its own end, because each
// symbol line begins with one. A block with symbols is therefore closed by a single newline after
// the last name.
const char kSymbolHeader[] =
    "\n\n       Addr  Global Symbol\n      -----  --------------------------------";

// Builds a link by hand, without reading objects or placing areas. The helpers return references
// that the tests keep while they add more elements, and the records point at each other, so the
// lists in the context must not move their elements when they grow.
class MapTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_.options.output_base = (dir_ / "prog").string(); }

  // Address and size are taken as given and not worked out from the extents, so a test has to keep
  // the two in agreement itself.
  Area& area(const std::string& name, uint8_t flags, uint32_t address, uint32_t size) {
    Area& a = ctx_.areas.emplace_back();
    a.name = name;
    a.flags = flags;
    a.address = address;
    a.size = size;
    return a;
  }
  InputFile& input(const std::string& name, InputFileKind kind = InputFileKind::OBJECT) {
    return ctx_.input_files.emplace_back(InputFile{name, kind});
  }
  ModuleHeader& header(InputFile& file, const std::string& name) {
    ModuleHeader& h = ctx_.header_list.emplace_back();
    h.file = &file;
    h.name = name;
    return h;
  }
  // Links the extent to its module and enters it in the area's own list; without that entry the
  // area would not lead to the extent.
  AreaExtent& extent(Area& a, ModuleHeader& m, uint32_t address, uint32_t size) {
    AreaExtent& e = ctx_.placement.extents.emplace_back();
    e.area = &a;
    e.module = &m;
    e.address = address;
    e.size = size;
    a.extents.push_back(&e);
    return e;
  }
  // The value is an offset from the start of the extent: 0xC in an extent at 0x60 is listed as
  // 006C. An absolute symbol has a null extent and carries its full value. Flags are added to
  // those the symbol already has.
  Symbol& define(const std::string& name, AreaExtent* e, uint32_t value, uint8_t extra = 0) {
    Symbol* s = symbol_lookup(ctx_, name, true);
    s->extent = e;
    s->value = value;
    s->flags |= SYM_DEFINED | extra;
    return *s;
  }
  std::string map(const char* ext = "mp") {
    map_write(ctx_, ext);
    return read_whole_file(ctx_.options.output_base + "." + ext);
  }
  // Gives the text of one area block without writing a map file. The stream sets buf and len when
  // it is closed, so they are read only after fclose, and the buffer then belongs to the caller,
  // who frees it.
  std::string area_block(const Area& a) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = ::open_memstream(&buf, &len);
    map_write_area(ctx_, f, a);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
  }

  testing::ScratchDir scratch_{"skarn-lkmap-"};
  const fs::path dir_ = scratch_.path;
  std::ostringstream out_, err_;
  // Declared after the two streams because members are built in order and the context is
  // constructed from them.
  LinkContext ctx_{out_, err_};
};

TEST_F(MapTest, AttributeLines) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t address, size;
    const char* line;  // the attribute line after the right-aligned name
  };
  // The paging rows sit on both sides of the limits. An address passes if its low byte is 0, so
  // 0x100 does and 0x101 does not; a size passes up to 0x100, and 0x101 is too long. 0x180 with
  // 0x120 breaks both rules and gets the joint message.
  const Case cases[] = {
      {"data", A_RAM, 0x60, 0x10, "   0060   0010 =     16. bytes (rel,con,ram)"},
      {"absv", A_ABS | A_OVR, 0x1234, 0, "   1234   0000 =      0. bytes (abs,ovr,rom)"},
      {"big", 0, 0x12345, 0x10000, "   12345   10000 =  65536. bytes (rel,con,rom)"},
      {"pg_ok", A_PAG, 0x100, 0x100, "   0100   0100 =    256. bytes (rel,con,pag,rom)"},
      {"pg_both", A_PAG, 0x180, 0x120,
       "   0180   0120 =    288. bytes (rel,con,pag,rom)   Boundary / Length Error"},
      {"pg_bound", A_PAG | A_RAM, 0x101, 0x10,
       "   0101   0010 =     16. bytes (rel,con,pag,ram)   Boundary Error"},
      {"pg_len", A_PAG | A_ABS, 0x200, 0x101,
       "   0200   0101 =    257. bytes (abs,con,pag,rom)   Length Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The areas pile up in the context from case to case, but a block shows only the area passed
    // in.
    const Area& a = area(c.name, c.flags, c.address, c.size);
    // Names are right-aligned in 32 columns: "data" gets 28 blanks before it.
    const std::string name = std::string(32 - std::string(c.name).size(), ' ') + c.name;
    EXPECT_EQ(area_block(a), kAreaHeader + name + c.line + "\n");
  }
  // A relocatable area of size 0 has no block.
  EXPECT_EQ(area_block(area("empty", A_RAM, 0x60, 0)), "");
}

TEST_F(MapTest, WholeMap) {
  InputFile& crt = input("crtAVR.o", InputFileKind::STARTUP);
  InputFile& main = input("main.o");
  InputFile& util = input("util.o");
  // The file name must not show in the map, where this kind is listed as <library>.
  InputFile& lib = input("/tmp/skarnAbc123", InputFileKind::LIBRARY_MODULES);
  InputFile& many = input("many.o");
  ModuleHeader& m_crt = header(crt, "crt");
  ModuleHeader& m_main = header(main, "main.c");
  // The three names of 30 characters share one line of the module list, and "tail" then opens a
  // new bracket on the next. The names of 40 and 45 characters in many.o still fit on one line.
  const std::string n30a(30, 'a'), n30b(30, 'b'), n30c(30, 'c');
  ModuleHeader& m_lib = header(lib, n30a);
  header(lib, n30b);
  header(lib, n30c);
  header(lib, "tail");
  header(many, std::string(40, 'p'));
  header(many, std::string(45, 'q'));
  (void)util;

  // The area lines give byte addresses, but symbols in text are listed by word: main at byte 4
  // becomes 0002. The eeprom area is relocatable and empty, so it has no block, while abs0 is just
  // as empty but absolute and keeps its block.
  Area& vector = area("vector", 0, 0, 4);
  Area& text = area("text", 0, 4, 0x200);
  Area& data = area("data", A_RAM, 0x60, 0x10);
  area("eeprom", 0, 0, 0);
  area("abs0", A_ABS, 0, 0);
  extent(vector, m_crt, 0, 4);
  AreaExtent& t_main = extent(text, m_main, 4, 0x120);
  AreaExtent& t_lib = extent(text, m_lib, 0x124, 0xE0);
  AreaExtent& d_main = extent(data, m_main, 0x60, 0x10);

  // The end is at byte 0x124 + 0xE0 = 0x204, listed as word 0102. It is defined first but comes
  // last, as symbols are sorted by address.
  define("__text_end", &t_lib, 0xE0);
  // Listed at its new address, sorted by its address before compression.
  define("helper", &t_lib, 0).final_value = 0x1F0;
  define("main", &t_main, 0);
  define("tail", &d_main, 0xC);
  define("buf", &d_main, 0);
  // Has no extent, so it appears under no area and shows up only among the user's global
  // definitions.
  define("foo", nullptr, 0x100, SYM_ABSOLUTE);
  // Referenced but never defined. It is reported through the symbol list of the module that uses
  // it, which supplies the file name in the message.
  Symbol* missing = symbol_lookup(ctx_, "missing", true);
  missing->flags = SYM_REFERENCED;
  m_main.symbols.push_back(missing);
  ctx_.compressor.compressed = true;
  // Already a word address: it is printed as 00F0, not halved like the symbols around it. The
  // helper's final_value 0x1F0 is in bytes and becomes 00F8.
  ctx_.compressor.created_procedures_start = 0xF0;
  // A definition without "=" gives no line, so "nosym" is absent from the expected text. Among the
  // bases, "text:0x4" is split at the colon, while the entry for "nowhere", which is no area here,
  // is printed as it was given.
  ctx_.options.global_definitions = {{"foo=0x100"}, {"nosym"}};
  ctx_.options.base_definitions = {{"text", "text:0x4", {}, 0},
                                   {"nowhere", "nowhere:0x300 x", {}, 0}};

  const std::string want =
      std::string(kNote) + kAreaHeader +
      "                          vector   0000   0004 =      4. bytes (rel,con,rom)\n" +
      kAreaHeader + "                            text   0004   0200 =    512. bytes (rel,con,rom)" +
      kSymbolHeader +
      "\n       0002  main"
      "\n       00F8  helper"
      "\n       00F0  <created procedures>"
      "\n       0102  __text_end"
      "\n" +
      kAreaHeader + "                            data   0060   0010 =     16. bytes (rel,con,ram)" +
      kSymbolHeader +
      "\n       0060  buf"
      "\n       006C  tail"
      "\n" +
      kAreaHeader +
      "                            abs0   0000   0000 =      0. bytes (abs,con,rom)\n" +
      "\nFiles Linked      [ module(s) ]\n\n"
      "crtAVR.o\t[ crt ]\n"
      "main.o\t[ main.c ]\n"
      "util.o\t\n"
      "<library>\t[ " +
      n30a + ", " + n30b + ", " + n30c + " ]\n[ tail ]\n" + "many.o\t[ " + std::string(40, 'p') +
      ", " + std::string(45, 'q') + " ]\n\n" +
      "\nUser Global Definitions\n\n"
      "foo = 0x100\n"
      "\nUser Base Address Definitions\n\n"
      "text = 0x4\n"
      "nowhere:0x300 x\n"
      "\n"
      "file 'main.o': undefined symbol 'missing'\n";
  // Compares the whole file, so the order of the sections and each blank line between them count.
  EXPECT_EQ(map(), want);
  // The undefined symbol counts as an error although its message goes to the map and the error
  // stream stays empty.
  EXPECT_EQ(ctx_.diag.error_count, 1);
  EXPECT_EQ(err_.str(), "");
}

// "%04X": four digits at least, as many as the value needs.
TEST_F(MapTest, SymbolAddressesWidenPastFourDigits) {
  InputFile& f = input("main.o");
  ModuleHeader& m = header(f, "main");
  Area& data = area("data", A_RAM, 0, 0x10);
  AreaExtent& e = extent(data, m, 0, 0x10);
  // The longest name must be printed whole, next to the widest address a 32-bit value can give.
  const std::string longest(NAME_SIZE, 'n');
  define("zero", &e, 0);
  define("abc", &e, 0xABC);
  define("five", &e, 0x12345);
  define(longest, &e, 0xFFFFFFFF);
  EXPECT_EQ(area_block(data), std::string(kAreaHeader) +
                                  "                            data   0000   0010 =     16. "
                                  "bytes (rel,con,ram)" +
                                  kSymbolHeader +
                                  "\n       0000  zero"
                                  "\n       0ABC  abc"
                                  "\n       12345  five"
                                  "\n       FFFFFFFF  " +
                                  longest + "\n");
}

// Keys that differ in any of their bytes are ordered; equal keys keep the
// table's order (here the buckets of "a" and "c", 97 before 99).
TEST_F(MapTest, SymbolsByAddressWithTiesInTableOrder) {
  InputFile& f = input("main.o");
  ModuleHeader& m = header(f, "main");
  Area& data = area("data", A_RAM, 0, 0x10);
  AreaExtent& low = extent(data, m, 0, 0x10);
  AreaExtent& high = extent(data, m, 0x10000, 0x10);
  // Defined out of order, so that neither the order of definition nor the value alone gives the
  // right list: "c" at 0 + 0x10000 ties with "a" at 0x10000 + 0, and "a" must come first.
  define("c", &low, 0x10000);
  // 0x10000 + 0x00FF0000 is 0x1000000, a carry into the top byte, so the sort must look at all
  // four bytes of the sum.
  define("d", &high, 0x00FF0000);
  define("e", &low, 0);
  define("a", &high, 0);
  define("b", &low, 0xFF);
  EXPECT_EQ(area_block(data), std::string(kAreaHeader) +
                                  "                            data   0000   0010 =     16. "
                                  "bytes (rel,con,ram)" +
                                  kSymbolHeader +
                                  "\n       0000  e"
                                  "\n       00FF  b"
                                  "\n       10000  a"
                                  "\n       10000  c"
                                  "\n       1000000  d\n");
}

// Past a few dozen symbols the sort takes another way (digit counts, not
// insertion): the order must be the same, ties in table order.
TEST_F(MapTest, ManySymbolsByAddressWithTiesInTableOrder) {
  InputFile& f = input("main.o");
  ModuleHeader& m = header(f, "main");
  Area& data = area("data", A_RAM, 0, 0x10);
  AreaExtent& e = extent(data, m, 0x100, 0x10);
  std::vector<std::pair<uint32_t, std::string>> want;
  for (uint32_t i = 0; i < 40; ++i) {
    // 7 and 10 share no factor, so each run of ten numbers meets all ten digits once. Multiplying
    // by 0x101 puts the digit in both low bytes: i = 1 gives 0x707 and the address 0x807.
    const uint32_t offset = (i * 7) % 10 * 0x101;  // ten addresses, four each
    const std::string name = "s" + std::to_string(i);
    define(name, &e, offset);
    want.emplace_back(0x100 + offset, name);
  }
  // A stable sort keeps equal addresses in the order of definition, which is the order the symbol
  // table must give for these names.
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string lines;
  for (const auto& [address, name] : want)
    lines += strprintf("\n       %04X  %s", address, name.c_str());
  const std::string block = area_block(data);
  // Only the lines behind the symbol header are compared.
  EXPECT_EQ(block.substr(block.find(kSymbolHeader) + std::strlen(kSymbolHeader)), lines + "\n");
}

TEST_F(MapTest, CreatedProceduresOnlyAfterCompression) {
  InputFile& f = input("main.o");
  ModuleHeader& m = header(f, "main");
  Area& text = area("text", 0, 0, 0x10);
  // The compressed flag is left unset here, so a text area with an end symbol is not enough to
  // bring up the line.
  define("__text_end", &extent(text, m, 0, 0x10), 0x10);
  EXPECT_EQ(map().find("<created procedures>"), std::string::npos);
}

TEST_F(MapTest, EveryMapListsTheBases) {
  // The "mp2" map of a -O -D link comes first; the "mp" map must still list
  // the base of every based area.
  InputFile& f = input("main.o");
  ModuleHeader& m = header(f, "main");
  Area& data = area("data", A_RAM, 0x100, 2);
  extent(data, m, 0x100, 2);
  ctx_.options.base_definitions = {{"data", "data:0x100", {}, 0}};
  const std::string mp2 = map("mp2");
  const std::string mp = map("mp");
  // Both maps come from the same context, so writing the first must leave the base definitions and
  // the rest of the link as they were.
  EXPECT_EQ(mp, mp2);
  EXPECT_NE(mp.find("\nUser Base Address Definitions\n\ndata = 0x100\n\n"), std::string::npos)
      << mp;
}

TEST_F(MapTest, MapThatCannotBeCreatedStopsTheLink) {
  // The folder does not exist, so the file cannot be opened; the error names the full path with
  // the extension before the link is stopped.
  ctx_.options.output_base = (dir_ / "no such dir" / "prog").string();
  EXPECT_THROW(map_write(ctx_, "mp"), ExitRequest);
  EXPECT_EQ(err_.str(), "!ERROR cannot create '" + ctx_.options.output_base + ".mp'\n");
}

}  // namespace
}  // namespace skarn
