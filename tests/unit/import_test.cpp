// skarn-import: the record structure of converted objects, the refusals, and
// damaged ELF input. The fixtures are our own assembly (tests/data/import,
// rebuilt by its make_fixtures.sh); exact converted texts are golden cases.
#include "import/elfimport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "linker/lkrloc.h"
#include "scratch_dir.h"

namespace skarn::import {
namespace {

const std::string kData = std::string(SKARN_TEST_DATA) + "/import/";

std::string fixture(const std::string& name) {
  return skarn::testing::read_whole_file(kData + name);
}

// Reads to the end of the stream. std::stoul throws on a word that does not start with a hex
// digit, so a malformed record fails the test instead of being skipped.
std::vector<uint32_t> hex_values(std::istringstream& in) {
  std::vector<uint32_t> v;
  for (std::string w; in >> w;) v.push_back(std::stoul(w, nullptr, 16));
  return v;
}

// Walks every T/R pair: at most 14 data values, every field inside its own
// record, and the records of an area following each other without a gap.
void check_records(const std::string& module) {
  std::istringstream lines(module);
  std::string line, t_line;
  // Holds, for each area slot, the address at which its next T record has to start. Records of
  // different areas may interleave, so one running address would not do.
  std::map<uint32_t, uint32_t> next_address;  // by area slot
  int pairs = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("T ", 0) == 0) {
      t_line = line;
      continue;
    }
    if (line.rfind("R ", 0) != 0) continue;
    // A failed ASSERT only returns from this helper. The calling loop still goes on to its next
    // fixture.
    ASSERT_FALSE(t_line.empty()) << "R record without T record: " << line;
    std::istringstream ts(t_line.substr(2)), rs(line.substr(2));
    std::vector<uint32_t> t = hex_values(ts), r = hex_values(rs);
    ASSERT_GE(t.size(), 3u) << t_line;
    // The first two values are the address, so 14 data values make 16 at most.
    ASSERT_LE(t.size(), 16u) << t_line;
    ASSERT_GE(r.size(), 4u) << line;
    // Both numbers are stored low byte first: a T record starting "02 01" has address 0x0102.
    uint32_t slot = r[2] | r[3] << 8, address = t[0] | t[1] << 8;
    uint32_t bytes = uint32_t(t.size() - 2);
    for (size_t k = 4; k < r.size();) {
      uint32_t mode = r[k], index = r[k + 1];
      // The index counts from the start of the T record with its two address values, so 2 is the
      // first data value.
      EXPECT_GE(index, 2u) << line;
      // A field covers two values. In a full record of 16 values, index 14 still fits, while 15
      // would need a value from the next record.
      EXPECT_LT(index + 1, t.size()) << "field split off its record: " << t_line << " / " << line;
      // With six data values and one such field, the area grows by five bytes, and the next record
      // must start at address + 5.
      if (mode & R_ONEBYTE) bytes--;  // one of its two values is removed by the linker
      // A relocation entry takes four values, or six when either of these mode bits is set. A
      // wrong step here would read the rest of the record as false modes and indexes.
      k += (mode & (R_IMM8 | R_HIBYTE)) ? 6 : 4;
      ASSERT_LE(k, r.size()) << line;
    }
    // The first record of an area has no predecessor, so its start address is not judged.
    if (next_address.count(slot)) {
      EXPECT_EQ(address, next_address[slot]) << t_line;
    }
    next_address[slot] = address + bytes;
    // Forgetting the T record lets the check above catch a second R record that has no T record of
    // its own.
    t_line.clear();
    pairs++;
  }
  // Without this, a module with no records at all would pass.
  EXPECT_GT(pairs, 0);
}

TEST(ImportObject, RecordsKeepEveryFieldWhole) {
  for (const char* name : {"reloc.o", "dense.o", "negate.o", "pm.o"}) {
    // The messages in check_records quote only record lines; the trace adds which fixture they
    // came from.
    SCOPED_TRACE(name);
    check_records(convert_object(fixture(name), "m", {}));
  }
}

TEST(ImportObject, CodeSectionsStartOnWords) {
  // .text.odd holds one byte; the padding keeps the next function even.
  std::string m = convert_object(fixture("dense.o"), "m", {});
  // One byte of code plus one of padding puts after_odd at offset 2, and the remaining two bytes
  // make the size 4.
  EXPECT_NE(m.find("A text size 4 flags 0\nS after_odd Def0002\n"), std::string::npos) << m;
}

TEST(ImportObject, BaseDefinitionsFollowTheModuleName) {
  ImportOptions o;
  o.base_definitions = {"data=0x100.0x8FF", "func_lit:0x68.0x8000"};
  std::string m = convert_object(fixture("negate.o"), "crt", o);
  // The trailing "A " is part of the match: it pins the definitions between the module name and
  // the first area, in the order given and with their '=' or ':' unchanged.
  EXPECT_NE(m.find("M crt\n!b data=0x100.0x8FF\n!b func_lit:0x68.0x8000\nA "), std::string::npos)
      << m;
}

TEST(ImportObject, TentativeDefinitionsBecomeAlignedBssVariables) {
  std::string m = convert_object(fixture("common.o"), "m", {});
  // Sizes are hexadecimal like the addresses: counter starts at 0xC and the area ends at 0x10,
  // which leaves it four bytes. The one-byte flag lets buffer follow at 1, and the gap before
  // counter may include alignment padding.
  EXPECT_NE(m.find("A bss size 10 flags 20\nS flag Def0000\nS buffer Def0001\nS counter Def000C\n"),
            std::string::npos)
      << m;
}

TEST(ImportObject, RefusesWhatCannotBeExpressed) {
  const std::pair<const char*, const char*> cases[] = {
      {"err_hh8.o", "relocation R_AVR_HH8_LDI in section '.text' at offset 0 cannot be expressed"},
      {"err_pmhh8.o",
       "relocation R_AVR_HH8_LDI_PM in section '.text' at offset 0 cannot be expressed"},
      {"err_pmodd.o",
       "relocation R_AVR_LO8_LDI_PM in section '.text' at offset 0 has an odd word-address "
       "addend"},
      {"err_branch.o",
       "relocation R_AVR_7_PCREL in section '.text' at offset 0 to 'faraway' cannot be expressed"},
      {"err_init.o", "section '.init4' has no skarn area"},
  };
  for (const auto& [file, message] : cases) {
    try {
      convert_object(fixture(file), "m", {});
      // Reached only when nothing was thrown. It does not stop the loop, so the remaining fixtures
      // are still tried.
      ADD_FAILURE() << file << " was accepted";
    } catch (const ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << file << ": " << e.what();
    }
  }
}

// Converting must end in a text or an ImportError, never anything else.
void expect_clean_outcome(const std::string& bytes, const std::string& what) {
  try {
    convert_object(bytes, "m", {});
  } catch (const ImportError&) {
  } catch (...) {
    // Catches, for example, a std::out_of_range or std::bad_alloc escaping from the parser.
    // Catching it here lets the caller's loop go on and names the damaged input.
    ADD_FAILURE() << what << ": unexpected exception";
  }
}

TEST(ImportObject, WrongKindsOfElfAreNamed) {
  const std::string good = fixture("reloc.o");
  struct Patch {
    // Offset into the ELF header. The fields at 16 and 18 are two bytes wide, but in a
    // little-endian file the low byte comes first, so changing one byte is enough.
    size_t at;
    char value;
    const char* message;
  };
  const Patch patches[] = {
      {4, 2, "not a 32-bit ELF file"},
      {5, 2, "not a little-endian ELF file"},
      {16, 2, "not a relocatable object"},
      {18, 62, "not an AVR object (ELF machine 62)"},
  };
  for (const Patch& p : patches) {
    // Each case starts from a fresh copy, so only one header byte is wrong at a time and the
    // message can be tied to it.
    std::string bad = good;
    bad[p.at] = p.value;
    try {
      convert_object(bad, "m", {});
      ADD_FAILURE() << p.message;
    } catch (const ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(p.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(convert_object("plain text, not ELF", "m", {}), ImportError);
  EXPECT_THROW(convert_object("", "m", {}), ImportError);
}

TEST(ImportObject, DamagedFilesAreErrorsNotCrashes) {
  const std::string good = fixture("reloc.o");
  // Tries every proper prefix, including the empty one. With the loop below this makes three
  // conversions per byte of the fixture, so a larger fixture slows the test quickly.
  for (size_t n = 0; n < good.size(); n++) expect_clean_outcome(good.substr(0, n), "truncated");
  // Every byte of the file set to two extreme values in turn.
  for (size_t i = 0; i < good.size(); i++)
    for (char v : {'\xFF', '\x7F'}) {
      std::string bad = good;
      // A changed byte may be harmless, or may already hold this value, so a successful conversion
      // is accepted too.
      bad[i] = v;
      expect_clean_outcome(bad, "byte " + std::to_string(i));
    }
}

TEST(ModuleName, NameCharactersOnly) {
  // Directories and endings are dropped, '-' becomes '_', and a leading dot does not start an
  // ending. A path with an empty last part still yields a usable name, "_".
  const std::pair<const char*, const char*> cases[] = {
      {"dir/main.o", "main"},     {"libc_a-strlen.o", "libc_a_strlen"},
      {"crtAVR.elf.o", "crtAVR"}, {".hidden.o", ".hidden"},
      {"noext", "noext"},         {"a/b/", "_"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(module_name_for(path), want) << path;
}

struct Cli {
  // Messages pile up here over the life of the object, so the tests take a new Cli for each run.
  std::ostringstream err;
  int run(std::vector<std::string> args) {
    // Must come before argv is filled: inserting later would move the strings and leave the
    // collected pointers dangling.
    args.insert(args.begin(), "skarn-import");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return import_main(int(argv.size()), argv.data(), err);
  }
};

TEST(ImportMain, ArchiveLeavesOutTheMemberItCannotConvert) {
  skarn::testing::ScratchDir dir("skarn-import-");
  const std::string out = (dir.path / "lib.a").string();
  Cli cli;
  ASSERT_EQ(cli.run({"-o", out, kData + "mixed.a"}), 0) << cli.err.str();
  // Compares the whole text, so any further message would fail the test. The exit code stays 0
  // although a member is missing.
  EXPECT_EQ(cli.err.str(), "skarn-import: warning: " + kData +
                               "mixed.a(err_hh8.o) left out: relocation R_AVR_HH8_LDI in section "
                               "'.text' at offset 0 cannot be expressed in a skarn object\n");
  std::string lib = skarn::testing::read_whole_file(out);
  EXPECT_EQ(lib.rfind(".start\nXL\nH ", 0), 0u);
  EXPECT_NE(lib.find("M reloc\n"), std::string::npos);
  // Starting the match at the previous ".end" shows that negate directly follows another member,
  // with nothing in between.
  EXPECT_NE(lib.find(".end\n.start\nXL\nH 4 areas 2 global symbols\nM negate\n"),
            std::string::npos);
  EXPECT_EQ(lib.substr(lib.size() - 5), ".end\n");
}

// A failed run writes nothing: whatever the output path held stays as it was.
TEST(ImportMain, FailuresLeaveTheOutputAsItWas) {
  skarn::testing::ScratchDir dir("skarn-import-");
  const std::string out = (dir.path / "x.o").string();
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // first run.
  std::ofstream(out) << "kept";
  {
    Cli cli;
    // The same object that is only a warning inside an archive is an error when it is the sole
    // input.
    EXPECT_EQ(cli.run({"-o", out, kData + "err_hh8.o"}), 1);
    EXPECT_NE(cli.err.str().find("skarn-import: " + kData + "err_hh8.o: relocation R_AVR_HH8_LDI"),
              std::string::npos);
    EXPECT_EQ(skarn::testing::read_whole_file(out), "kept");
  }
  {
    Cli cli;
    EXPECT_EQ(cli.run({"-o", out, kData + "mixed.a"}), 1);
    EXPECT_NE(cli.err.str().find("is an archive; its output must end in .a"), std::string::npos);
    EXPECT_EQ(skarn::testing::read_whole_file(out), "kept");
  }
  // In turn: no input, two inputs, an unsuitable output name, an unknown option, and -o without a
  // value. The first element spells out its type because the bare braces give the loop nothing to
  // deduce it from.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-o", out},
                                               {"-o", out, "a.o", "b.o"},
                                               {"-o", "x.hex", "a.o"},
                                               {"-q", "a.o"},
                                               {"-o"}}) {
    Cli cli;
    EXPECT_EQ(cli.run(args), 1);
    EXPECT_EQ(cli.err.str().rfind("usage: skarn-import", 0), 0u);
  }
  Cli missing;
  EXPECT_EQ(missing.run({"-o", out, (dir.path / "none.o").string()}), 1);
  EXPECT_NE(missing.err.str().find("none.o: cannot open file"), std::string::npos);
  EXPECT_EQ(skarn::testing::read_whole_file(out), "kept");
}

// -b texts are checked as the linker will read them in every module.
TEST(ImportMain, BaseDefinitionsAreCheckedAtImport) {
  skarn::testing::ScratchDir dir("skarn-import-");
  const std::string out = (dir.path / "x.o").string();
  // Covers both separators, an optional end address after the dot, expressions in parentheses and
  // a leading space.
  for (const char* ok :
       {"text=0x100", "data:0x60.0x45F", "func_lit=(4*0x40).(0x100|0xFF)", " bss=0x100"}) {
    Cli cli;
    EXPECT_EQ(cli.run({"-b", ok, "-o", out, kData + "reloc.o"}), 0) << ok << cli.err.str();
  }
  // The accepted runs left an output file; with it gone, the existence check below speaks for the
  // refused runs alone.
  std::filesystem::remove(out);
  // A space before '=' is refused although a leading one is accepted. The last text matters
  // because each definition is written on a line of its own: its line break would add an area
  // record to the module.
  const std::pair<const char*, const char*> refused[] = {
      {"((((", "no area name in front of '=' or ':'"},
      {"text 0x100", "no '=' or ':' after the area name"},
      {"bss = 0x100", "no '=' or ':' after the area name"},
      {"text=(0x100", "has a '(' without its ')'"},
      {"text=0x100)", "has a ')' without its '('"},
      {"text=", "has no address after the area name"},
      {"text=0x100\nA evil size 2 flags 0", "holds a character that cannot be written"},
  };
  for (const auto& [text, why] : refused) {
    Cli cli;
    EXPECT_EQ(cli.run({"-b", text, "-o", out, kData + "reloc.o"}), 1) << text;
    EXPECT_NE(cli.err.str().find(why), std::string::npos) << text << ": " << cli.err.str();
    EXPECT_FALSE(std::filesystem::exists(out)) << text;
  }
}

// The output replaces the old file whole; a symbolic link to it stays a link.
TEST(ImportMain, OutputThroughASymbolicLinkReplacesItsTarget) {
  skarn::testing::ScratchDir dir("skarn-import-");
  const std::filesystem::path target = dir.path / "real.o";
  const std::filesystem::path link = dir.path / "link.o";
  std::ofstream(target) << "old";
  std::filesystem::create_symlink(target, link);
  Cli cli;
  ASSERT_EQ(cli.run({"-o", link.string(), kData + "reloc.o"}), 0) << cli.err.str();
  // Renaming a new file onto the link's own path would turn the link into a regular file, which
  // this catches.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Reads the target by its own path, so the new content must have arrived there and not merely be
  // visible through the link.
  EXPECT_EQ(skarn::testing::read_whole_file(target.string()).rfind("XL\nH ", 0), 0u);
  // No temporary file may remain beside the output after a successful run.
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().rfind(".skarn-import-", 0), std::string::npos);
}

}  // namespace
}  // namespace skarn::import
