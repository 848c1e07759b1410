/*
 * Feeds object-file lines and base definitions to the linker's area code and checks where each
 * area lands. A fixture collects the base texts first, then pass1 reads the lines and places the
 * areas; the tests then read addresses, extents, end symbols and layout limits from the link
 * context. Two tables drive parameterised tests, one for links that place cleanly and one for the
 * exact error text and exit status. The remaining tests call the base and range functions more
 * directly, to see ranges before anything is put into them.
 */
#include "linker/lkarea.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "place_fixture.h"
#include "util/strutil.h"

namespace skarn {
namespace {

using testing::exit_status;
using testing::PlaceFixture;

// "name @address size S: extent addresses" for every area, in list order.
std::vector<std::string> describe(const LinkContext& ctx) {
  std::vector<std::string> out;
  for (const Area& a : ctx.areas) {
    std::string s = strprintf("%s @%X size %X:", a.name.c_str(), a.address, a.size);
    // The end marker is the first extent, so the first address after the colon is where the area
    // ends, followed by the pieces in the order they were read. "text @0 size 30: 30 0 10" is an
    // end at 30 and two pieces at 0 and 10.
    for (const AreaExtent* e : a.extents) s += strprintf(" %X", e->address);
    out.push_back(s);
  }
  return out;
}

// Walks the linked range list and prints "free.high " for each node, blank included, so an
// expected text needs the trailing blank too. The high bound is inclusive. Used before placement,
// when free is still the low bound that the base gave.
std::string ranges_of(const Area& a) {
  std::string s;
  for (MemoryRange* r = a.address_range; r; r = r->next) s += strprintf("%X.%X ", r->free, r->high);
  return s;
}

struct PlacementCase {
  const char* name;
  std::vector<std::string> bases;
  // The first line sets the radix of the numbers that follow: under XL "size 10" is 16 bytes,
  // under DL "size 12" is twelve, printed as C by describe().
  std::vector<std::string> lines;
  std::vector<std::string> expect;  // the end marker is the first extent
};

// Some results traced. An area without a base goes on from the one before it, but text is moved to
// an even address: lit fills 0 to 2, so text starts at 4, not 3. In RangesSplitAt128K the first
// piece, 18000 long, does not fit in 10000 to 1FFFF and goes to 20000; the second, 10000 long,
// still fits at 10000. The end marker follows the highest piece, 20000 + 18000 = 38000, not the
// last one read. The overlay pieces both start at 100, and the longer one gives the size, 9.
const PlacementCase kPlacement[] = {
    {"ModulesConcatenate",
     {},
     {"XL", "H 1 areas 0 global", "A text size 10 flags 0", "H 1 areas 0 global",
      "A text size 20 flags 0"},
     {"text @0 size 30: 30 0 10"}},
    {"LaterAreasShareTheBasedSection",
     {"data=0x60.0x45F"},
     {"XL", "H 4 areas 0 global", "A idata size 10 flags 0", "A data size 10 flags 20",
      "A bss size 8 flags 20", "A noinit size 4 flags 20"},
     {"idata @0 size 10: 10 0", "data @60 size 10: 70 60", "bss @70 size 8: 78 70",
      "noinit @78 size 4: 7C 78"}},
    {"TextStartsEven",
     {},
     {"XL", "H 2 areas 0 global", "A lit size 3 flags 0", "A text size 4 flags 0"},
     {"lit @0 size 3: 3 0", "text @4 size 4: 8 4"}},
    {"OverlayExtentsShareTheAddress",
     {"ov=0x100"},
     {"XL", "H 1 areas 0 global", "A ov size 4 flags 4", "H 1 areas 0 global",
      "A ov size 9 flags 4"},
     {"ov @100 size 9: 109 100 100"}},
    {"EmptyOverlayAtTheEndOfAFullSection",
     {"lit=0x100.0x10F"},
     {"XL", "H 2 areas 0 global", "A lit size 10 flags 0", "A ov size 0 flags 4"},
     {"lit @100 size 10: 110 100", "ov @110 size 0: 110 110"}},
    {"PagedOverlayMovesToTheBoundaryOfALaterRange",
     {"lit=0x100.0x1FF:0x300.0x3FF"},
     {"XL", "H 2 areas 0 global", "A lit size 80 flags 0", "A pg size 100 flags 14"},
     {"lit @100 size 80: 180 100", "pg @300 size 100: 400 300"}},
    {"BaseOfUndeclaredAreaChangesNothing",
     {"nosuch=0x100"},
     {"XL", "H 1 areas 0 global", "A text size 10 flags 0"},
     {"text @0 size 10: 10 0"}},
    {"RangesSplitAt128K",
     {"big=0x10000.0x3FFFF"},
     {"XL", "H 2 areas 0 global", "A big size 18000 flags 0", "A big size 10000 flags 0"},
     {"big @10000 size 28000: 38000 20000 10000"}},
    {"FilledRangeIsSkipped",
     {"code=0x100.0x10F:0x200.0x2FF"},
     {"XL", "H 2 areas 0 global", "A code size 10 flags 0", "A code size 8 flags 0"},
     {"code @100 size 18: 208 100 200"}},
    {"AbsoluteAreaGetsNoEndMarker",
     {},
     {"XL", "H 2 areas 0 global", "A abs size 6 flags C", "A text size 4 flags 0"},
     {"abs @0 size 6: 0", "text @0 size 4: 4 0"}},
    {"PagedAreaOnPageBoundary",
     {"pg=0x100"},
     {"XL", "H 1 areas 0 global", "A pg size 100 flags 10"},
     {"pg @100 size 100: 200 100"}},
    {"EqualIdataAndData",
     {"data=0x60.0x45F"},
     {"DL", "H 2 areas 0 global", "A idata size 12 flags 0", "A data size 12 flags 32"},
     {"idata @0 size C: C 0", "data @60 size C: 6C 60"}},
};

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, ExtentsAndSizes) {
  const PlacementCase& c = GetParam();
  PlaceFixture f;
  // Bases must be known before pass1, because pass1 also places the areas.
  for (const std::string& b : c.bases) f.base(b.c_str());
  f.pass1(c.lines);
  // Checked on its own, so that a case which reports an error but still lands at the right
  // addresses fails.
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(describe(f.ctx), c.expect);
  // Every relocatable area's end symbol is its end marker's address.
  for (const Area& a : f.ctx.areas) {
    std::string end = strprintf("__%s_end", a.name.c_str());
    // The last argument, false, asks for a lookup without creating the symbol; otherwise the null
    // check for absolute areas below could not hold.
    Symbol* sym = symbol_lookup(f.ctx, end, false);
    if (a.flags & A_ABS) {
      EXPECT_EQ(sym, nullptr);
      continue;
    }
    ASSERT_NE(sym, nullptr) << end;
    // An exact comparison: the symbol must not carry SYM_ABSOLUTE as well, since its address comes
    // from the end marker's extent.
    EXPECT_EQ(sym->flags, SYM_DEFINED);
    EXPECT_EQ(symbol_value(f.ctx, *sym), a.extents.front()->address);
  }
}

// GoogleTest builds the test name from this text, so case names must be unique and contain no
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Areas, Placement, ::testing::ValuesIn(kPlacement),
                         [](const auto& info) { return std::string(info.param.name); });

// The module itself defines __text_end at offset 4 of a 10 (hex) byte area. The linker's own
// definition wins, so the value is the end address 0x10 and not 4.
TEST(Areas, EndSymbolReplacesAModuleDefinition) {
  PlaceFixture f;
  f.pass1({"XL", "H 1 areas 1 global", "A text size 10 flags 0", "S __text_end Def4"});
  Symbol* sym = symbol_lookup(f.ctx, "__text_end", false);
  EXPECT_EQ(sym->flags, SYM_DEFINED);
  EXPECT_EQ(f.symbol("__text_end"), 0x10u);
}

// A base for func_lit does more than place that area: its low bound becomes code_start and its
// high bound flash_end. The image size is larger than flash_end and is checked separately.
TEST(Areas, FuncLitBaseSetsProgramMemoryLimits) {
  PlaceFixture f;
  f.base("func_lit:0x1a.0x2000");
  f.pass1({"XL", "H 2 areas 0 global", "A func_lit size 4 flags 0", "A text size 6 flags 0"});
  EXPECT_EQ(f.ctx.layout.code_start, 0x1Au);
  EXPECT_EQ(f.ctx.layout.flash_end, 0x2000u);
  EXPECT_EQ(f.ctx.layout.image_size, 0x10064u);
  // text has no base and continues after func_lit: 1A + 4 = 1E, already even, so no byte is
  // skipped.
  EXPECT_EQ(describe(f.ctx),
            (std::vector<std::string>{"func_lit @1A size 4: 1E 1A", "text @1E size 6: 24 1E"}));
}

TEST(Areas, FuncLitRangeReachesTheImageEndUnderCompression) {
  PlaceFixture f;
  // Must be set before pass1, which works out the layout and the ranges from it.
  f.ctx.options.compress = true;
  f.base("func_lit:0x1a.0x2000");
  f.pass1({"XL", "H 1 areas 0 global", "A func_lit size 4 flags 0"});
  EXPECT_EQ(f.ctx.layout.flash_end, 0x2000u);
  EXPECT_EQ(f.ctx.layout.image_size, 0x11000u);
  Area* lit = find_area(f.ctx, "func_lit");
  ASSERT_NE(lit->address_range, nullptr);
  // With compression the range runs up to image_size instead of the 0x2000 written in the base,
  // while flash_end keeps the 0x2000. Code may thus be placed past the flash end.
  EXPECT_EQ(lit->address_range->high, 0x11000u);
}

TEST(Areas, AddRangeCutsAt128KBoundaries) {
  PlaceFixture f;
  // The area is put into the list directly, without reader lines or a base, so its range list
  // starts empty and holds just what add_range gives it.
  Area& a = f.ctx.areas.emplace_back();
  auto ranges = [&] {
    std::string s;
    for (MemoryRange* r = a.address_range; r; r = r->next)
      s += strprintf("%X.%X ", r->free, r->high);
    return s;
  };
  add_range(f.ctx, a, 0x100, 0xFFFF);
  EXPECT_EQ(ranges(), "100.FFFF ");
  // 18000 to 50000 crosses the boundaries at 20000 and 40000, which makes three ranges. They are
  // appended behind the existing one, and each cut ends one byte before the boundary because high
  // bounds are inclusive.
  add_range(f.ctx, a, 0x18000, 0x50000);
  EXPECT_EQ(ranges(), "100.FFFF 18000.1FFFF 20000.3FFFF 40000.50000 ");
}

// One base definition for an area named t, with the start address and the ranges_of() text it must
// produce.
struct BaseCase {
  const char* text;
  uint32_t address;
  const char* ranges;
};

// The address comes from the first range as written, even when a later one lies lower (0x300
// before 0x100). Text after a blank that is no bound is ignored. Bounds may be expressions in
// parentheses: (4*0x40) is 0x100 and (0x100|0xFF) is 0x1FF.
const BaseCase kBases[] = {
    {"t=0x100", 0x100, "100.FFFF "},  // the high bound defaults to flash_end
    {"t=0x60 .0x45F", 0x60, "60.45F "},
    {"t:0x100 xyz", 0x100, "100.FFFF "},
    {"t=0x300.0x3FF:0x100.0x1FF", 0x300, "300.3FF 100.1FF "},
    {"t=0x10000.0x3FFFF", 0x10000, "10000.1FFFF 20000.3FFFF "},
    {"t=(4*0x40).(0x100|0xFF)", 0x100, "100.1FF "},
};

TEST(Areas, BaseDefinitionsGiveAddressAndRanges) {
  for (const BaseCase& c : kBases) {
    PlaceFixture f;
    f.base(c.text);
    // start and feed_lines are used instead of pass1, so that apply_bases can be called by hand
    // and the ranges looked at before any area takes space from them.
    f.start(0);
    f.feed_lines({"XL", "H 1 areas 0 global", "A t size 10 flags 0"});
    // Needs the area to exist already, hence after the lines are read; a base naming an undeclared
    // area has nothing to act on.
    apply_bases(f.ctx);
    Area* t = find_area(f.ctx, "t");
    EXPECT_EQ(t->state, AREA_BASED) << c.text;
    EXPECT_EQ(t->address, c.address) << c.text;
    EXPECT_EQ(ranges_of(*t), c.ranges) << c.text;
    EXPECT_EQ(f.err.str(), "") << c.text;
  }
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> bases;
  std::vector<std::string> lines;
  // The complete error output after without_line_numbers(), so an extra or repeated message fails
  // the case too.
  std::string err;
  int status;  // -1: the link goes on
};

// Placement errors carry the number of the last line read, because areas are placed after the
// whole input; errors in a line itself, such as conflicting flags, carry that line's number. Sizes
// in the messages are high - low + 1: the inverted range 0x200.0x100 gives 256 - 512 + 1 = -255,
// and the filled range 0 to F gives 15 - 16 + 1 = 0. The first three "not large enough" errors let
// the link go on and the fourth ends it with status 1. A zero-size piece counts as well when its
// section is full.
const ErrorCase kErrors[] = {
    {"ConflictingFlags",
     {},
     {"XL", "H 3 areas 0 global", "A t size 2 flags 20", "A t size 2 flags 0",
      "A t size 2 flags 8"},
     "!E a.o(5): conflicting flags in area 't'\n",
     -1},
    {"NoHeader", {}, {"XL", "A t size 2 flags 0"}, "!E a.o(2): no header defined\n", 1},
    {"HeaderAreaListOverflow",
     {},
     {"XL", "H 1 areas 0 global", "A t size 2 flags 0", "A u size 2 flags 0"},
     "!E a.o(4): header area list overflow\n",
     1},
    {"BaseWithoutSeparator",
     {"text 0x100"},
     {"XL", "H 1 areas 0 global", "A text size 2 flags 0"},
     "!ERROR No '=' or ':' in base expression\n",
     -1},
    {"InvertedBaseRange",
     {"text=0x200.0x100"},
     {"XL", "H 1 areas 0 global", "A text size 10 flags 0"},
     "!ERROR invalid address range:0x200.0x100\n"
     "want size 16\n"
     "lo 512 hi 256 size -255\n"
     "!E a.o(3): area 'text' not large enough\n"
     "16 bytes missing in section 'text'\n",
     -1},
    {"AreaWithoutSection",
     {"t=0x30000.0x10"},
     {"XL", "H 1 areas 0 global", "A t size 2 flags 0"},
     "!ERROR invalid address range:0x30000.0x10\n"
     "!E a.o(3): no space left in section 't'\n",
     -1},
    {"InheritedSectionMissing",
     {"t=0x30000.0x10"},
     {"XL", "H 2 areas 0 global", "A t size 0 flags 0", "A u size 2 flags 0"},
     "!ERROR invalid address range:0x30000.0x10\n"
     "!E a.o(4): no space left in section 't'\n"
     "!E a.o(4): area 'u' follows area 't', which has no memory\n",
     1},
    {"FourthNotLargeEnoughStops",
     {"t=0.0xF"},
     {"XL", "H 5 areas 0 global", "A t size 10 flags 0", "A t size 0 flags 0", "A t size 1 flags 0",
      "A t size 1 flags 0", "A t size 1 flags 0"},
     "want size 0\nlo 16 hi 15 size 0\n!E a.o(7): area 't' not large enough\n"
     "0 bytes missing in section 't'\n"
     "want size 1\nlo 16 hi 15 size 0\n!E a.o(7): area 't' not large enough\n"
     "1 bytes missing in section 't'\n"
     "want size 1\nlo 16 hi 15 size 0\n!E a.o(7): area 't' not large enough\n"
     "1 bytes missing in section 't'\n"
     "want size 1\nlo 16 hi 15 size 0\n!E a.o(7): area 't' not large enough\n"
     "1 bytes missing in section 't'\n",
     1},
    {"DataSplitOverRanges",
     {"data=0x60.0x6F:0x100.0x1FF"},
     {"XL", "H 3 areas 0 global", "A idata size 20 flags 0", "A data size 10 flags 0",
      "A data size 10 flags 0"},
     "!E a.o(5): area 'data' must be contiguous\n",
     -1},
    {"PagedAreaOffBoundary",
     {"pg=0x180"},
     {"XL", "H 1 areas 0 global", "A pg size 10 flags 10"},
     "!E a.o(3): paged area 'pg' boundary error\n",
     -1},
    {"PagedOverlayMovedOffTheBoundary",
     {"lit=0x100.0x1FF:0x280.0x3FF"},
     {"XL", "H 2 areas 0 global", "A lit size 100 flags 0", "A pg size 10 flags 14"},
     "!E a.o(4): paged area 'pg' boundary error\n",
     -1},
    {"PagedAreaTooLong",
     {"pg=0x100"},
     {"XL", "H 1 areas 0 global", "A pg size 101 flags 10"},
     "!E a.o(3): paged area 'pg' length error\n",
     -1},
    {"IdataDataSizesDiffer",
     {},
     {"DL", "H 2 areas 0 global", "A idata size 12 flags 0", "A data size 14 flags 0"},
     "!E a.o(4): idata area 12 bytes not the same size as data area 14 bytes!\n",
     1},
    {"DataWithoutIdata",
     {},
     {"DL", "H 1 areas 0 global", "A data size 4 flags 0"},
     "!E a.o(3): idata area 0 bytes not the same size as data area 4 bytes!\n",
     1},
};

class AreaErrors : public ::testing::TestWithParam<ErrorCase> {};

// Source line numbers of consistency reports ("lkarea.cpp(123)") become
// "(N)", so that the expected texts survive edits of the sources.
std::string without_line_numbers(const std::string& text) {
  std::string out;
  size_t i = 0;
  // Each round copies up to and including ".cpp(", so i moves forward by at least five characters
  // and the loop ends. "lkarea.cpp(123)" becomes "lkarea.cpp(N)", while "a.o(5)" is left alone,
  // since object line numbers are part of what is tested.
  for (;;) {
    size_t open = text.find(".cpp(", i);
    if (open == std::string::npos) return out.append(text, i);
    size_t digits = open + 5, end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text, i, digits - i);
    i = digits;
    // Only digits closed by a parenthesis are replaced. Otherwise i stays at the digits, and the
    // next round copies them unchanged.
    if (end > digits && end < text.size() && text[end] == ')') {
      out += "N)";
      i = end + 1;
    }
  }
}

TEST_P(AreaErrors, Reported) {
  const ErrorCase& c = GetParam();
  PlaceFixture f;
  // Gives the messages the name "a.o"; it has to be set before pass1 reports anything.
  set_error_source(f.ctx, std::string("a.o"));
  for (const std::string& b : c.bases) f.base(b.c_str());
  // The fixture lives outside the lambda, so its error stream can still be read after the link has
  // asked to exit.
  EXPECT_EQ(exit_status([&] { f.pass1(c.lines); }), c.status);
  EXPECT_EQ(without_line_numbers(f.err.str()), c.err);
}

INSTANTIATE_TEST_SUITE_P(Areas, AreaErrors, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skarn
