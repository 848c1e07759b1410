// The debug records and the debug file on whole links of hand-written object
// lines: relocation to absolute addresses, merging of one source's pieces,
// directories, every kind of line, the checks on function line lists and the
// records the reader refuses or drops.
#include "linker/debug.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "linker/coff.h"
#include "place_fixture.h"
#include "scratch_dir.h"

namespace skarn {
namespace {

using testing::exit_status;
using testing::PlaceFixture;
using testing::read_whole_file;
using testing::ScratchDir;

const std::string kHeader = "TORVANE DEBUG FORMAT\nVERSION 1.1\nCPU AVR\n";

class DebugTest : public ::testing::Test {
 protected:
  ScratchDir dir_{"skarn-debug-"};
  PlaceFixture f_;

  void SetUp() override { f_.ctx.options.output_base = (dir_.path / "prog").string(); }

  // Links the lines and returns the debug file, or "" if it was not written.
  std::string write(const std::vector<std::string>& lines) {
    f_.link(lines);
    debug_write(f_.ctx, f_.ctx.options.output_base);
    return read_whole_file(dir_.path / "prog.dbg");
  }
  std::string err() const { return f_.err.str(); }
};

// A text extent at 0x100: addresses are relative to it until the link.
std::vector<std::string> main_module(std::vector<std::string> debug) {
  std::vector<std::string> lines = {"XL", "H 1 areas 1 global", "M a", "A text size 10 flags 0",
                                    "S main Def0000"};
  lines.insert(lines.end(), debug.begin(), debug.end());
  return lines;
}

TEST_F(DebugTest, FunctionLinesBecomeAbsolute) {
  f_.base("text=0x100");
  const std::string dbg = write(main_module({
      "d file a.c",
      "d func e main 0 I",
      "d line FFFFFFFF 0",
      "d line 10 0",
      "d line 11 4",
      "d line 0 8",
  }));
  EXPECT_EQ(dbg, kHeader +
                     "FILE a.c\n"
                     "FUNC main 100 I\n"
                     "BLOCK 16 100\n"
                     "LINE 16 100\n"
                     "LINE 17 104\n"
                     "FUNCEND 108\n");
  EXPECT_EQ(err(), "");
}

// Symbols, structs, blocks and an anonymous function in one source; a local
// record needs a function, a static one goes to the file even inside one.
TEST_F(DebugTest, EveryKindOfLine) {
  f_.base("text=0x100");
  std::vector<std::string> lines = main_module({
      "d file src/lib/a.c", "d struct 4 point",      "d field 0 x i",     "d field 2 y i",
      "d union 2 u",        "d field 0 c c",         "d sym l lost 1 i",  "d func e main 2 I",
      "d stack 4 ignored",  "d sym l i 2 i",         "d sym r k 18 l",    "d sym s cnt 6 pS[point]",
      "d struct 2 inner",   "d field 0 b c",         "d line FFFFFFFF 2", "d line 10 2",
      "d line FFFFFFFE 4",  "d line 12 6",           "d line 0 8",        "d sym l after 3 i",
      "d func s ? 8 V",     "d sym l t 1 c",         "d line 20 8",       "d line 0 A",
      "d whatever 1 2",     "A bss size 4 flags 20", "S __start Def0002", "d sym e glob 2 I",
  });
  lines[1] = "H 2 areas 2 global";
  f_.base("bss=0x200");
  EXPECT_EQ(write(lines), kHeader +
                              "DIR src\\lib\\\n"
                              "FILE a.c\n"
                              "STRUCT 4 point\n"
                              "FIELD 0 x i\n"
                              "FIELD 2 y i\n"
                              "STRUCTEND\n"
                              "UNION 2 u\n"
                              "FIELD 0 c c\n"
                              "UNIONEND\n"
                              "FUNC main 102 I\n"
                              "BLOCK 16 102\n"
                              "STRUCT 2 inner\n"
                              "FIELD 0 b c\n"
                              "STRUCTEND\n"
                              "DEFLOCAL i 2 i\n"
                              "DEFREG k 24 l\n"
                              "LINE 16 102\n"
                              "BLOCKEND 18 106\n"
                              "LINE 18 106\n"
                              "FUNCEND 108\n"
                              "DEFLOCAL t 1 c\n"
                              "LINE 32 108\n"
                              "FUNCEND 10A\n"
                              "DEFSTATIC cnt 106 pS[point]\n"
                              "DEFGLOBAL glob 202 I\n"
                              "START 0202\n");
}

// Pieces of one source merge per Area, ignoring case, and keep the first
// piece's name; the same source in another Area is a FILE of its own. The
// directory is written only when it changes.
TEST_F(DebugTest, PiecesOfOneSourceMerge) {
  f_.base("text=0x100");
  f_.base("bss=0x200");
  std::vector<std::string> lines = {
      "XL",
      "H 2 areas 0 global",
      "A text size 4 flags 0",
      "d file lib/A.c",
      "d func e f 0 V",
      "d line FFFFFFFF 0",
      "d line 1 0",
      "d line 0 2",
      "A bss size 2 flags 20",
      "d file lib/a.c",
      "d sym e x 0 c",
      "H 2 areas 0 global",
      "A text size 4 flags 0",
      "d file LIB/a.C",
      "d func e g 0 V",
      "d line FFFFFFFF 0",
      "d line 7 0",
      "d line 0 2",
      "A bss size 2 flags 20",
      "d file b.c",
      "d sym s y 1 c",
  };
  EXPECT_EQ(write(lines), kHeader +
                              "DIR lib\\\n"
                              "FILE A.c\n"
                              "FUNC f 100 V\n"
                              "BLOCK 1 100\n"
                              "LINE 1 100\n"
                              "FUNCEND 102\n"
                              "FUNC g 104 V\n"
                              "BLOCK 7 104\n"
                              "LINE 7 104\n"
                              "FUNCEND 106\n"
                              "FILE a.c\n"
                              "DEFGLOBAL x 200 c\n"
                              "FILE b.c\n"
                              "DEFSTATIC y 203 c\n");
}

// Malformed records are reported where they stand and change nothing else;
// records without the file, function or struct they belong to are dropped.
TEST_F(DebugTest, RecordsRefusedOrDropped) {
  std::vector<std::string> lines = {
      "XL",
      "H 1 areas 0 global",
      "d file before-any-area.c",
      "d func e lost 0 I",
      "A text size 4 flags 0",
      "d func e nofile 0 I",
      "d line 1 0",
      "d field 0 x i",
      "d struct 2 s",
      "d file a.c",
      "d func e f 0 I",
      "d func e g 0",
      "d func e h zz I",
      "d func e i 100000000 I",
      "d line FFFFFFFF 0",
      "d line 1",
      "d line 1 G",
      "d sym l v 2",
      "d struct 4",
      "d struct x y",
      "d struct 2 s",
      "d field 0 x",
      "d line 3 0",
      "d line 0 2",
  };
  f_.start(0);
  f_.ctx.diag.source_name = "a.o";
  f_.ctx.diag.line_number = 0;
  f_.feed_lines(lines);
  EXPECT_EQ(err(),
            "!E a.o(12): invalid debug record 'func'\n"
            "!E a.o(13): invalid debug record 'func'\n"
            "!E a.o(14): invalid debug record 'func'\n"
            "!E a.o(16): invalid debug record 'line'\n"
            "!E a.o(17): invalid debug record 'line'\n"
            "!E a.o(18): invalid debug record 'sym'\n"
            "!E a.o(19): invalid debug record 'struct'\n"
            "!E a.o(20): invalid debug record 'struct'\n"
            "!E a.o(22): invalid debug record 'field'\n");
  f_.end_first_pass();
  debug_write(f_.ctx, f_.ctx.options.output_base);
  EXPECT_EQ(read_whole_file(dir_.path / "prog.dbg"), kHeader +
                                                         "FILE a.c\n"
                                                         "FUNC f 0 I\n"
                                                         "BLOCK 3 0\n"
                                                         "STRUCT 2 s\n"
                                                         "STRUCTEND\n"
                                                         "LINE 3 0\n"
                                                         "FUNCEND 2\n");
}

TEST_F(DebugTest, RecordsAreReadInTheFirstPassOnly) {
  std::vector<std::string> lines = {"XL", "H 1 areas 0 global", "A text size 4 flags 0",
                                    "d file a.c"};
  f_.link(lines);
  f_.feed({"d file b.c"});  // still the second pass
  debug_write(f_.ctx, f_.ctx.options.output_base);
  EXPECT_EQ(read_whole_file(dir_.path / "prog.dbg"), kHeader + "FILE a.c\n");
}

TEST_F(DebugTest, TypesKeep132Characters) {
  const std::string type(140, 'p');
  const std::string dbg =
      write(main_module({"d file a.c", "d sym e x 0 " + type, "d sym e y 0 " + type + "I"}));
  const std::string kept(132, 'p');
  EXPECT_EQ(dbg, kHeader + "FILE a.c\nDEFGLOBAL x 0 " + kept + "\nDEFGLOBAL y 0 " + kept + "\n");
}

TEST_F(DebugTest, WriteFailureIsReported) {
  std::filesystem::create_symlink("/dev/full", dir_.path / "prog.dbg");
  f_.link(main_module({"d file a.c"}));
  debug_write(f_.ctx, f_.ctx.options.output_base);
  EXPECT_EQ(err(), "!ERROR cannot write '" + f_.ctx.options.output_base + ".dbg'\n");
  EXPECT_EQ(f_.ctx.diag.error_count, 1);
}

// A named function must start with its start marker and have a line after
// it; a block end needs the entry that says where the block ends. Lines that
// do not are an input error at the func record once the input is read, and
// the function is left out of the debug file.
TEST_F(DebugTest, BrokenFunctionLinesAreInputErrors) {
  struct Case {
    std::vector<std::string> lines;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {{"d line 10 0", "d line 0 2"}, ""},
      {{}, ""},
      {{"d line FFFFFFFF 0"}, ": no line after its start"},
      {{"d line FFFFFFFF 0", "d line 10 0", "d line FFFFFFFE 2"},
       ": a block end without the line that ends the block"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    PlaceFixture f;
    f.ctx.options.output_base = (dir_.path / "prog").string();
    std::vector<std::string> debug = {"d file a.c", "d func e main 0 I"};
    debug.insert(debug.end(), cases[i].lines.begin(), cases[i].lines.end());
    f.ctx.diag.source_name = "a.o";
    f.pass1(main_module(debug));
    f.ctx.diag.source_name = std::nullopt;
    debug_check_functions(f.ctx);
    EXPECT_EQ(f.err.str(),
              "!E a.o(7): incorrect debug information file: \"a.c\" function: \"main\"" +
                  cases[i].fault + "\n")
        << i;
    EXPECT_EQ(f.ctx.diag.error_count, 1) << i;
    EXPECT_EQ(f.ctx.diag.source_name, std::nullopt) << i;
    debug_write(f.ctx, f.ctx.options.output_base);
    EXPECT_EQ(read_whole_file(f.ctx.options.output_base + ".dbg"), kHeader + "FILE a.c\n") << i;
  }
}

// While the COFF file is written, a type it cannot translate is refused
// where the record is read; without it the type is only copied.
TEST_F(DebugTest, MalformedCoffTypesAreInputErrors) {
  const std::vector<std::string> records = {
      "d file a.c",       "d func e main 0 Q",   "d line FFFFFFFF 0", "d line 10 0",
      "d line 0 2",       "d sym e x 0 A[2]i",   "d sym e y 0 pkI",   "d struct 4 pt",
      "d field 0 a F[3]", "d field 2 b I extra", "d sym s z 0 Ix",
  };
  for (bool coff : {false, true}) {
    PlaceFixture f;
    f.ctx.options.debug_level = 1;
    if (coff) coff_open(f.ctx);
    f.ctx.diag.source_name = "a.o";
    f.pass1(main_module(records));
    const std::string errors =
        "!E a.o(7): invalid COFF type 'Q' in debug record 'func'\n"
        "!E a.o(11): invalid COFF type 'A[2]i' in debug record 'sym'\n"
        "!E a.o(14): invalid COFF type 'F[3]' in debug record 'field'\n"
        "!E a.o(16): invalid COFF type 'Ix' in debug record 'sym'\n";
    EXPECT_EQ(f.err.str(), coff ? errors : "") << coff;
    EXPECT_EQ(f.ctx.debug->funcs.size(), coff ? 0u : 1u) << coff;
    EXPECT_EQ(f.ctx.debug->syms.size(), coff ? 1u : 3u) << coff;
    EXPECT_EQ(f.ctx.debug->fields.size(), coff ? 1u : 2u) << coff;
  }
}

// The walk that drives the COFF writer: .file with the base name for
// version 0 and the path otherwise, lines relative to the first walked line,
// block ends from the entry after the marker, the last positive line at the
// function's end, and an anonymous function without a block.
TEST_F(DebugTest, DrivesTheCoffWriter) {
  for (int version : {0, 1}) {
    PlaceFixture f;
    f.ctx.options.output_base = (dir_.path / "prog").string();
    f.ctx.options.debug_level = 1;
    f.ctx.options.coff_version = version;
    f.base("text=0x100");
    f.link(main_module({
        "d file src/a.c",
        "d func e main 0 I",
        "d line FFFFFFFF 0",
        "d line 10 0",
        "d sym l i 2 i",
        "d line 12 4",
        "d line FFFFFFFE 6",
        "d line 13 6",
        "d line 0 8",
        "d func s ? 8 V",
        "d line 20 8",
        "d line 0 A",
        "d sym s cnt 2 c",
    }));
    f.ctx.coff_stream.reset(std::fopen((dir_.path / "prog.cof").c_str(), "wb"));
    coff_begin(f.ctx);
    debug_write(f.ctx, f.ctx.options.output_base);
    const CoffState& c = *f.ctx.coff;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.symbols.size(); i += 1 + c.symbols[i][17])
      names.emplace_back(reinterpret_cast<const char*>(c.symbols[i].data()),
                         strnlen(reinterpret_cast<const char*>(c.symbols[i].data()), 8));
    EXPECT_EQ(names, (std::vector<std::string>{".file", "main", ".bf", ".bb", "i", ".eb", ".ef",
                                               "?", ".bf", ".ef", "cnt"}));
    const std::string file_aux(reinterpret_cast<const char*>(c.symbols[1].data()));
    EXPECT_EQ(file_aux, version == 0 ? "a.c" : "src\\a.c");
    auto aux_line = [&](size_t index) { return c.symbols[index][4] | c.symbols[index][5] << 8; };
    // .file 0-1, main 2-3, .bf 4-5, .bb 6-7, i 8, .eb 9-10, .ef 11-12, ? 13-14,
    // .bf 15-16, .ef 17-18, cnt 19.
    EXPECT_EQ(aux_line(5), 16);
    EXPECT_EQ(aux_line(7), 16);
    EXPECT_EQ(aux_line(10), 19);
    EXPECT_EQ(aux_line(12), 19);
    EXPECT_EQ(aux_line(16), 32);
    EXPECT_EQ(aux_line(18), 32);
    EXPECT_EQ(c.symbols[3][4], 8);   // main's size: its last line entry minus its address
    EXPECT_EQ(c.symbols[14][4], 2);  // the anonymous function's
    std::vector<std::pair<int, int>> lines;
    for (const auto& l : c.lines) lines.emplace_back(l[0] | l[1] << 8, l[4] | l[5] << 8);
    EXPECT_EQ(lines, (std::vector<std::pair<int, int>>{
                         {2, 0}, {0x100, 1}, {0x104, 3}, {0x106, 4}, {13, 0}, {0x108, 1}}));
  }
}

}  // namespace
}  // namespace skarn
