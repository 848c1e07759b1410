#include "linker/lkread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "linker/lkexpr.h"
#include "linker/lklib.h"
#include "reader_fixture.h"
#include "scratch_dir.h"
#include "util/exit.h"

namespace skarn {
namespace {

using testing::LinkFixture;
namespace fs = std::filesystem;

// ---- Records ----------------------------------------------------------------

TEST(Records, RadixLinesSetRadixAndByteOrder) {
  LinkFixture f;
  f.start(0);
  f.feed({"XH"});
  EXPECT_EQ(f.ctx.reader.radix, 16);
  EXPECT_TRUE(f.ctx.reader.high_byte_first);
  f.feed({"XX"});  // byte order unchanged
  EXPECT_EQ(f.ctx.reader.radix, 16);
  EXPECT_TRUE(f.ctx.reader.high_byte_first);
  f.feed({"  QL"});
  EXPECT_EQ(f.ctx.reader.radix, 8);
  EXPECT_FALSE(f.ctx.reader.high_byte_first);
  f.feed({"XH"});
  f.start(1);  // a new pass reads decimal again but keeps the byte order
  EXPECT_EQ(f.ctx.reader.radix, 10);
  EXPECT_TRUE(f.ctx.reader.high_byte_first);
  f.feed({"D"});
  EXPECT_EQ(f.ctx.reader.radix, 10);
  EXPECT_TRUE(f.ctx.reader.high_byte_first);
}

TEST(Records, HeaderCountsFollowTheRadix) {
  LinkFixture f;
  f.start(0);
  f.feed({"XH", "H 10 areas 1A global symbols", "M main.c", "DL", "H 2 areas 3 global symbols"});
  ASSERT_EQ(f.ctx.header_list.size(), 2u);
  const ModuleHeader& a = f.ctx.header_list[0];
  EXPECT_EQ(a.area_count, 16);
  EXPECT_EQ(a.symbol_count, 26);
  EXPECT_EQ(a.name, "main.c");
  const ModuleHeader& b = f.ctx.header_list[1];
  EXPECT_EQ(b.area_count, 2);
  EXPECT_EQ(b.symbol_count, 3);
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(f.ctx.current_header, &b);
  // The next H record ends the first module without the areas and symbols it announced.
  EXPECT_EQ(f.err.str(),
            "!ERROR module 'main.c' is cut short: its header announces 16 areas and 26 symbols, 0 "
            "and 0 arrived\n");
}

TEST(Records, SecondPassRevisitsTheHeadersInOrder) {
  LinkFixture f;
  f.start(0);
  f.feed({"H 1 areas 0 global symbols", "M one", "H 0 areas 0 global symbols", "M two"});
  f.start(1);
  EXPECT_EQ(f.ctx.current_header, nullptr);
  f.feed({"H 1 areas 0 global symbols", "M ignored"});
  EXPECT_EQ(f.ctx.current_header, &f.ctx.header_list[0]);
  EXPECT_EQ(f.ctx.header_list[0].name, "one");
  f.feed({"H 0 areas 0 global symbols"});
  EXPECT_EQ(f.ctx.current_header, &f.ctx.header_list[1]);
  EXPECT_EQ(f.ctx.header_list.size(), 2u);
}

TEST(Records, ModuleNameBeforeAnyHeaderIsAnError) {
  LinkFixture f;
  f.ctx.diag.source_name = "a.o";
  f.start(0);
  f.feed({"; comment", "", "   ", "M main"});
  EXPECT_EQ(f.err.str(), "!E a.o(4): no header defined\n");
  EXPECT_EQ(f.ctx.diag.error_count, 1);
  EXPECT_TRUE(f.ctx.header_list.empty());
}

TEST(Records, HugeHeaderCountIsOutOfMemoryNotACrash) {
  LinkFixture f;
  f.start(0);
  f.ctx.reader.radix = 16;
  scan_set(f.ctx, "H FFFFFFFF areas 0 global symbols");
  EXPECT_THROW(dispatch_record(f.ctx), std::bad_alloc);
}

// A damaged header may announce billions of areas and symbols; slots are
// taken as the records arrive, so such a module costs what its records cost.
TEST(Records, SlotsFollowTheRecordsNotTheAnnouncedCounts) {
  LinkFixture f;
  f.start(0);
  f.feed({"XL", "H 7FFFFFFF areas 7FFFFFFF global symbols", "A text size 4 flags 0", "S a Def0",
          "A data size 2 flags 0", "S b Ref0"});
  EXPECT_EQ(f.err.str(), "");
  const ModuleHeader& h = f.ctx.header_list[0];
  EXPECT_EQ(h.area_count, 0x7FFFFFFF);
  EXPECT_EQ(h.symbol_count, 0x7FFFFFFF);
  ASSERT_EQ(h.areas.size(), 2u);
  EXPECT_EQ(h.areas[0]->area->name, "text");
  EXPECT_EQ(h.areas[1]->area->name, "data");
  ASSERT_EQ(h.symbols.size(), 2u);
  EXPECT_EQ(h.symbols[0]->name, "a");
  EXPECT_EQ(h.symbols[1]->name, "b");
}

TEST(Records, BaseDefinitionLinesInTheFirstPassOnly) {
  LinkFixture f;
  f.start(0);
  f.feed({"!b text:0x100", "! x data:0x60", "!  bdata=0x60"});
  ASSERT_EQ(f.ctx.options.base_definitions.size(), 2u);
  EXPECT_EQ(f.ctx.options.base_definitions[0].name, "text");
  EXPECT_EQ(f.ctx.options.base_definitions[0].text, " text:0x100");
  EXPECT_EQ(f.ctx.options.base_definitions[1].name, "data");
  EXPECT_EQ(f.ctx.options.base_definitions[1].text, "data=0x60");
  f.start(1);
  f.feed({"!b eeprom:0"});
  EXPECT_EQ(f.ctx.options.base_definitions.size(), 2u);
}

// ---- Reading files ------------------------------------------------------------

class ReadFiles : public ::testing::Test {
 protected:
  void add(const std::string& name, const std::string& content,
           InputFileKind kind = InputFileKind::OBJECT) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    f_.ctx.input_files.push_back({p.string(), kind});
  }

  // Reads a whole pass; returns "source(line):text" for every line.
  std::vector<std::string> read_pass(int pass) {
    std::vector<std::string> got;
    reader_start_pass(f_.ctx, pass);
    while (read_next_line(f_.ctx)) {
      std::string src = f_.ctx.diag.source_name ? *f_.ctx.diag.source_name : "?";
      src = src.substr(src.find_last_of('/') + 1);
      got.push_back(src + "(" + std::to_string(f_.ctx.diag.line_number) +
                    "):" + f_.ctx.reader.scan.pos);
    }
    return got;
  }

  testing::ScratchDir scratch_{"skarn-reader-"};
  const fs::path& dir_ = scratch_.path;
  LinkFixture f_;
};

TEST_F(ReadFiles, LinesOfEveryFileInOrder) {
  add("a.o", "XH\nH 1\n\nlast");
  add("lib.o", "S x\r\nT 1\n", InputFileKind::LIBRARY_MODULES);
  std::vector<std::string> want = {
      "a.o(1):XH", "a.o(2):H 1", "a.o(3):", "a.o(3):last", "<library>(1):S x", "<library>(2):T 1"};
  EXPECT_EQ(read_pass(0), want);
  EXPECT_FALSE(read_next_line(f_.ctx));  // the list stays finished for this pass
  EXPECT_EQ(read_pass(1), want);
}

TEST_F(ReadFiles, OverlongLineIsAnErrorAndReadsAsNothing) {
  std::string ok(1023, 'x');
  std::string too_long = "T" + std::string(1100, ' ') + "1 2";
  add("a.o", "S a\n" + ok + "\n" + too_long + "\nS b\n" + std::string(1024, 'y'));
  std::vector<std::string> got = read_pass(0);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], "a.o(2):" + ok);
  EXPECT_EQ(got[2], "a.o(3):");
  EXPECT_EQ(got[3], "a.o(4):S b");
  EXPECT_EQ(got[4], "a.o(4):");
  std::string src = (dir_ / "a.o").string();
  EXPECT_EQ(f_.err.str(), "!E " + src + "(3): line too long\n!E " + src + "(4): line too long\n");
  EXPECT_EQ(f_.ctx.diag.error_count, 2);
  EXPECT_EQ(read_pass(1), got);  // refused again, reported once
  EXPECT_EQ(f_.ctx.diag.error_count, 2);
}

// A CR is removed only before a newline, and the length limit applies to the
// line without it.
TEST_F(ReadFiles, LineEndsAndTheLengthLimit) {
  std::string fits(1023, 'x');
  add("a.o", fits + "\r\n" + std::string(1024, 'y') + "\r\nS a\r\r\nS b\r");
  std::vector<std::string> want = {"a.o(1):" + fits, "a.o(2):", "a.o(3):S a\r", "a.o(3):S b\r"};
  EXPECT_EQ(read_pass(0), want);
  std::string src = (dir_ / "a.o").string();
  EXPECT_EQ(f_.err.str(), "!E " + src + "(2): line too long\n");
}

// Library processing reads the object files; the passes take the same text
// and do not open them again.
TEST_F(ReadFiles, ObjectFilesAreReadOncePerLink) {
  add("a.o", "S a Def0\nT 1\n");
  process_input_files(f_.ctx);
  fs::remove(dir_ / "a.o");
  std::vector<std::string> want = {"a.o(1):S a Def0", "a.o(2):T 1"};
  EXPECT_EQ(read_pass(0), want);
  EXPECT_EQ(read_pass(1), want);
  EXPECT_EQ(f_.err.str(), "");
}

// A NUL would end the line for the record parsers and drop what follows it.
TEST_F(ReadFiles, EmbeddedNulIsAnError) {
  add("a.o", std::string("M ab\0cd\nH", 9));
  std::vector<std::string> got = read_pass(0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "a.o(1):");
  EXPECT_EQ(got[1], "a.o(1):H");
  EXPECT_EQ(f_.err.str(), "!E " + (dir_ / "a.o").string() + "(1): NUL character in line\n");
}

// Line ends and NULs are searched sixteen bytes at a time and byte by byte
// in the last bytes of a file: each place finds the same line and the NUL.
TEST_F(ReadFiles, NulAndNewlineFoundAnywhereInALongLine) {
  const std::string tail = "\nS " + std::string(40, 'z');  // a second line, long
  std::string want_err;
  std::vector<std::string> want;
  int n = 0;
  for (size_t at : {0, 7, 15, 16, 17, 33, 39}) {
    for (const std::string& after :
         {tail, std::string("\nH"), std::string("\r\n"), std::string()}) {
      std::string line(40, 'x');
      line[at] = '\0';
      const std::string name = "n" + std::to_string(n++) + ".o";
      add(name, "M a\n" + line + after);
      want.push_back(name + "(1):M a");
      want.push_back(name + "(" + (after.empty() ? "1" : "2") + "):");
      if (after == tail) want.push_back(name + "(2):S " + std::string(40, 'z'));
      if (after == "\nH") want.push_back(name + "(2):H");
      want_err += "!E " + (dir_ / name).string() + "(" + (after.empty() ? "1" : "2") +
                  "): NUL character in line\n";
    }
  }
  EXPECT_EQ(read_pass(0), want);
  EXPECT_EQ(f_.err.str(), want_err);
  EXPECT_EQ(read_pass(1), want);  // the second pass reads the same, silently
  EXPECT_EQ(f_.err.str(), want_err);
}

TEST_F(ReadFiles, MissingFileStopsTheLink) {
  f_.ctx.input_files.push_back({(dir_ / "none.o").string(), InputFileKind::OBJECT});
  reader_start_pass(f_.ctx, 0);
  try {
    read_next_line(f_.ctx);
    FAIL() << "returned";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 1);
  }
  EXPECT_EQ(f_.err.str(), "!ERROR cannot open '" + (dir_ / "none.o").string() + "'\n");
}

// A stream that fails (here: a folder given as an object file) must not read
// as a short, valid module.
TEST_F(ReadFiles, ReadFailureStopsTheLink) {
  fs::create_directory(dir_ / "d.o");
  add("a.o", "H 0 areas 0 global symbols\n");
  f_.ctx.input_files.push_back({(dir_ / "d.o").string(), InputFileKind::OBJECT});
  reader_start_pass(f_.ctx, 0);
  try {
    while (read_next_line(f_.ctx)) {
    }
    FAIL() << "returned";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 1);
  }
  std::string name = (dir_ / "d.o").string();
  EXPECT_EQ(f_.err.str(), "!ERROR input file '" + name + "' is a directory\n");
}

TEST_F(ReadFiles, RadixCarriesIntoLaterFilesOfThePass) {
  add("a.o", "XH\nH 10 areas 1A global symbols\n");
  add("b.o", "H 10 areas 1A global symbols\n");
  for (int pass = 0; pass < 2; ++pass) {
    reader_start_pass(f_.ctx, pass);
    while (read_next_line(f_.ctx)) dispatch_record(f_.ctx);
  }
  ASSERT_EQ(f_.ctx.header_list.size(), 2u);
  EXPECT_EQ(f_.ctx.header_list[1].area_count, 16);
  EXPECT_EQ(f_.ctx.header_list[1].symbol_count, 26);
  EXPECT_EQ(f_.ctx.header_list[1].file, &f_.ctx.input_files.back());
  EXPECT_EQ(f_.ctx.current_header, &f_.ctx.header_list[1]);
}

}  // namespace
}  // namespace skarn
