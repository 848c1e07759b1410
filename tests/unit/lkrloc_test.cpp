/*
 * Relocates small hand-written object modules and checks the resulting image bytes, the
 * diagnostics, the table of converted branches and the code addresses kept for the compressor.
 * Most tests build a PlaceFixture, let run() set the options, area bases and standard module, and
 * append their own records; a T record supplies address and data, and the R or P record after it
 * relocates them. The fixture's context holds the state the checks read afterwards, so a new one
 * is built for each link. The remaining tests feed records without a header, use a module of their
 * own, call the branch table directly or send random records.
 */
#include "linker/lkrloc.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "place_fixture.h"

namespace skarn {
namespace {

using testing::exit_status;
using testing::PlaceFixture;

// One module: text at 0 (t200 = 0x200, t10 = 0x10, big = 0x1234 and
// t2100 = 0x2100 in it), lit after text at 0x3000, eeprom at 0, high at
// 0x10000 and the paged area pg at 0x200. Hexadecimal numbers.
std::vector<std::string> module(bool high_byte_first) {
  // The order of these lines fixes the numbers the records use. Areas are text 0, lit 1, eeprom 2,
  // high 3 and pg 4; symbols are t200 0, t10 1, big 2, t2100 3 and e0 4. An index such as 9 is
  // therefore out of range in both lists. Inserting an area or symbol anywhere but at the end
  // would silently redirect the relocation items below. The radix line must stay first, because
  // the header counts and sizes are already hexadecimal.
  return {high_byte_first ? "XH" : "XL",
          "H 5 areas 5 global",
          "M mod",
          "A text size 3000 flags 0",
          "S t200 Def200",
          "S t10 Def10",
          "S big Def1234",
          "S t2100 Def2100",
          "A lit size 10 flags 0",
          "A eeprom size 20 flags 0",
          "S e0 Def0",
          "A high size 40 flags 0",
          "A pg size 100 flags 10"};
}

// Link settings of one case. The constants below fill it by position, so the order of the members
// matters.
struct Options {
  bool high_byte_first = false;
  bool wrap = false;
  bool compress = false;
  bool strong = false;  // -Z
};
// Low byte first: the address values 0 1 mean 0x100.
constexpr Options LE{};
// High byte first for addresses, data words and indexes: 1 0 means 0x100. Instruction words are
// the exception and keep their low byte first, as RjmpBigEndianObject shows with 0 C0 for 0xC000.
constexpr Options BE{true, false, false};
// Branches wrap around at 8192 bytes. In WrapAround the jump at 0x1F00 to 0x10 goes forward:
// (0x2010 - 0x1F02) / 2 = 0x87 words. Both ends must lie below 0x2000, otherwise the link reports
// the current or the target PC as too large.
constexpr Options WRAP{false, true, false};
// A relative branch out of reach becomes a long one instead of an error. The rcall at 0x1010 to
// 0x10 turns into the opcode 0x940E, and the table receives the pair 0x1010 and 0x10 / 2 = 8.
constexpr Options COMPRESS{false, false, true};
// With wrapping on as well, even a branch within reach is converted: the jump from 0x100 to 0x200
// gets a table entry with target word 0x100.
constexpr Options COMPRESS_WRAP{false, true, true};
// Sets compress too, since run() copies that switch separately from the level.
constexpr Options STRONG{false, false, true, true};

using Table = std::vector<std::pair<uint32_t, uint32_t>>;

// One row of the table: the records appended to the standard module and everything the link must
// leave behind.
struct RelocCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  Options opt;
  std::vector<std::string> records;
  uint32_t address;
  // Bytes nothing has written read as 0xFF, so a trailing 0xFF proves that a record stopped there.
  // An empty list leaves the image unchecked.
  std::vector<uint8_t> expect;  // image bytes from `address`
  // The complete diagnostic text, compared exactly; empty means the link must be silent.
  std::string err;
  // Pairs of instruction address in bytes and target in words.
  Table table;  // converted branches
};

// Links the standard module followed by the given records. The caller's fixture keeps the results,
// and an output base set beforehand is respected.
PlaceFixture* run(PlaceFixture& f, const Options& opt, const std::vector<std::string>& records) {
  f.ctx.options.wrap_size = opt.wrap ? 8192 : 0;
  f.ctx.options.compress = opt.compress;
  // The strong setting wins: STRONG gives level 2, COMPRESS level 1 and the others level 0.
  f.ctx.options.compress_level = opt.strong ? 2 : opt.compress ? 1 : 0;
  // eeprom records create an EEPROM file next to the output base.
  if (f.ctx.options.output_base.empty())
    f.ctx.options.output_base = ::testing::TempDir() + "/reloc_test";
  f.base("eeprom=0");
  // The end address is inclusive. This area lies above 64 KB, so records in it show whether the
  // upper address bits survive.
  f.base("high=0x10000.0x10063");
  // PageOnBoundary adds 0 to this base and gets 0x200, which is accepted; PageOffBoundary adds
  // 0x10 and gets 0x210, which is refused.
  f.base("pg=0x200");
  // The module comes first because the records refer to its areas and symbols by index.
  std::vector<std::string> lines = module(opt.high_byte_first);
  lines.insert(lines.end(), records.begin(), records.end());
  f.link(lines);
  return &f;
}

// In Word, the T values 0 1 give address 0x100 and 34 12 the data 0x1234. The R record starts with
// two zeros and the area index of the data; then come items of mode, field index and target index.
// The field index counts T values from the address on, so 2 is the first data byte: 0x1234 + 0x200
// = 0x1434, stored as 34 14. Immediate items carry an extra addend. Relative branches count words
// from the next instruction: from 0x100 to 0x200 is (0x200 - 0x102) / 2 = 0x7F.
const RelocCase kCases[] = {
    // Stores, in both byte orders.
    {"Word", LE, {"T 0 1 34 12", "R 0 0 0 0 A 2 0 0"}, 0x100, {0x34, 0x14}, "", {}},
    {"WordBigEndian", BE, {"T 1 0 12 34", "R 0 0 0 0 A 2 0 0"}, 0x100, {0x14, 0x34}, "", {}},
    {"AreaTarget", LE, {"T 0 1 5 0", "R 0 0 0 0 8 2 1 0"}, 0x100, {0x05, 0x30}, "", {}},
    {"WordAddress", LE, {"T 0 1 0 0", "R 0 0 0 0 1A 2 0 0"}, 0x100, {0x00, 0x01}, "", {}},
    {"PcRelativeWord", LE, {"T 0 1 0 0", "R 0 0 0 0 E 2 0 0"}, 0x100, {0xFE, 0x00}, "", {}},
    {"OneByte", LE, {"T 0 1 5 0 AA", "R 0 0 0 0 B 2 0 0"}, 0x100, {0x05, 0xAA, 0xFF}, "", {}},
    {"OneByteBigEndian",
     BE,
     {"T 1 0 0 5 AA", "R 0 0 0 0 B 2 0 0"},
     0x100,
     {0x05, 0xAA, 0xFF},
     "",
     {}},
    {"OneBytePcRelative", LE, {"T 0 1 0 0", "R 0 0 0 0 F 2 1 0"}, 0x100, {0x0F, 0xFF}, "", {}},
    {"RemovedByteShiftsPcRelativeBase",
     LE,
     {"T 0 1 0 0 0 0", "R 0 0 0 0 B 2 0 0 E 4 0 0"},
     0x100,
     {0x00, 0xFD, 0x00, 0xFF},
     "",
     {}},
    {"SeventeenValuesKeepSixteen",
     LE,
     {"T 0 1 1 2 3 4 5 6 7 8 9 A B C D E F", "R 0 0 0 0"},
     0x100,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF},
     "",
     {}},
    {"HighRecordAddress", LE, {"T 0 0 AA BB", "R 0 0 3 0"}, 0x10000, {0xAA, 0xBB}, "", {}},
    // Immediates (LDI 0xE000, SUBI 0x5000); instruction words stay little-endian.
    {"Imm8Low", LE, {"T 0 1 0 E0", "R 0 0 0 0 22 2 2 0 0 0"}, 0x100, {0x04, 0xE3}, "", {}},
    {"Imm8High", LE, {"T 0 1 0 E0", "R 0 0 0 0 62 2 2 0 0 0"}, 0x100, {0x02, 0xE1}, "", {}},
    {"HiByteWithoutImm8",
     LE,
     {"T 0 1 0 E0", "R 0 0 0 0 42 2 2 0 0 0"},
     0x100,
     {0x02, 0xE1},
     "",
     {}},
    {"Imm8Addend", LE, {"T 0 1 0 E0", "R 0 0 0 0 22 2 2 0 10 0"}, 0x100, {0x04, 0xE4}, "", {}},
    {"Imm8BigEndian", BE, {"T 1 0 0 E0", "R 0 0 0 0 22 2 0 2 0 10"}, 0x100, {0x04, 0xE4}, "", {}},
    {"Imm8DropsAssemblerNibbles",
     LE,
     {"T 0 1 FF EF", "R 0 0 0 0 22 2 2 0 0 0"},
     0x100,
     {0xF4, 0xE3},
     "",
     {}},
    {"NegatedLow", LE, {"T 0 1 0 50", "R 0 0 0 0 122 2 2 0 0 0"}, 0x100, {0x0C, 0x5C}, "", {}},
    {"NegatedHigh", LE, {"T 0 1 0 50", "R 0 0 0 0 162 2 2 0 0 0"}, 0x100, {0x0D, 0x5E}, "", {}},
    {"NegatedWithAddend",
     LE,
     {"T 0 1 0 50", "R 0 0 0 0 122 2 2 0 1 0"},
     0x100,
     {0x0B, 0x5C},
     "",
     {}},
    // With R_WORDADR the immediate is a byte of the halved sum: the word
    // address of code (0x1234 / 2 = 0x091A), after the negation if any.
    {"WordLow", LE, {"T 0 1 0 E0", "R 0 0 0 0 32 2 2 0 0 0"}, 0x100, {0x0A, 0xE1}, "", {}},
    {"WordHigh", LE, {"T 0 1 0 E0", "R 0 0 0 0 72 2 2 0 0 0"}, 0x100, {0x09, 0xE0}, "", {}},
    {"WordWithAddend", LE, {"T 0 1 0 E0", "R 0 0 0 0 32 2 2 0 2 0"}, 0x100, {0x0B, 0xE1}, "", {}},
    {"WordNegatedLow", LE, {"T 0 1 0 50", "R 0 0 0 0 132 2 2 0 0 0"}, 0x100, {0x06, 0x5E}, "", {}},
    {"WordNegatedHigh", LE, {"T 0 1 0 50", "R 0 0 0 0 172 2 2 0 0 0"}, 0x100, {0x06, 0x5F}, "", {}},
    // Relative branches.
    {"Rjmp", LE, {"T 0 1 0 C0", "R 0 0 0 0 82 2 0 0"}, 0x100, {0x7F, 0xC0}, "", {}},
    {"RjmpBigEndianObject", BE, {"T 1 0 0 C0", "R 0 0 0 0 82 2 0 0"}, 0x100, {0x7F, 0xC0}, "", {}},
    {"FieldIsOffsetFromTarget",
     LE,
     {"T 0 1 2 C0", "R 0 0 0 0 82 2 1 0"},
     0x100,
     {0x89, 0xCF},
     "",
     {}},
    {"RcallAtBackwardReach",
     LE,
     {"T E 10 0 D0", "R 0 0 0 0 82 2 1 0"},
     0x100E,
     {0x00, 0xD8},
     "",
     {}},
    {"RcallBeyondReach",
     LE,
     {"T 10 10 0 D0", "R 0 0 0 0 82 2 1 0"},
     0,
     {},
     "!ERROR offset too large for rcall or rjmp to 't10'\n",
     {}},
    {"WrapCurrentTooLarge",
     WRAP,
     {"T FE 1F 0 C0", "R 0 0 0 0 82 2 1 0"},
     0,
     {},
     "!ERROR current PC too large for rcall or rjmp to 't10'\n",
     {}},
    {"WrapTargetTooLarge",
     WRAP,
     {"T 0 1 0 C0", "R 0 0 0 0 82 2 3 0"},
     0,
     {},
     "!ERROR target PC too large for rcall or rjmp to 't2100'\n",
     {}},
    {"WrapAround", WRAP, {"T 0 1F 0 C0", "R 0 0 0 0 82 2 1 0"}, 0x1F00, {0x87, 0xC0}, "", {}},
    {"WrapInReach", WRAP, {"T 0 1 0 C0", "R 0 0 0 0 82 2 0 0"}, 0x100, {0x7F, 0xC0}, "", {}},
    {"CompressKeepsShortBranch",
     COMPRESS,
     {"T 0 1 0 C0", "R 0 0 0 0 82 2 0 0"},
     0x100,
     {0x7F, 0xC0},
     "",
     {}},
    {"CompressConvertsFarCall",
     COMPRESS,
     {"T 10 10 0 D0", "R 0 0 0 0 82 2 1 0"},
     0x1010,
     {0x0E, 0x94},
     "",
     {{0x1010, 0x8}}},
    {"CompressConvertsFarJump",
     COMPRESS,
     {"T 10 10 0 C0", "R 0 0 0 0 82 2 1 0"},
     0x1010,
     {0x0C, 0x94},
     "",
     {{0x1010, 0x8}}},
    {"CompressWithWrapConvertsAll",
     COMPRESS_WRAP,
     {"T 0 1 0 C0", "R 0 0 0 0 82 2 0 0"},
     0x100,
     {0x0C, 0x94},
     "",
     {{0x100, 0x100}}},
    // The table holds the address the instruction has in the image.
    {"ConvertedAfterRemovedByte",
     COMPRESS,
     {"T 0 11 5 0 0 D0", "R 0 0 0 0 B 2 1 0 82 4 1 0"},
     0x1100,
     {0x15, 0x0E, 0x94},
     "",
     {{0x1101, 0x8}}},
    // Damaged records are reported and write nothing.
    {"InputErrorContinues",
     LE,
     {"T 0 1 34 12", "R 1 0 0 0 A 2 0 0"},
     0x100,
     {0x34, 0x14},
     "!ERROR R input error\n",
     {}},
    {"FieldBelowData",
     LE,
     {"T 0 1 0 0", "R 0 0 0 0 A 1 0 0"},
     0x100,
     {0xFF, 0xFF},
     "!ERROR R field index 1 out of range\n",
     {}},
    {"FieldPastRecord",
     LE,
     {"T 0 1 0", "R 0 0 0 0 A 2 0 0"},
     0x100,
     {0xFF},
     "!ERROR R field index 2 out of range\n",
     {}},
    {"FieldPastBuffer",
     LE,
     {"T 0 1 1 2 3 4 5 6 7 8 9 A B C D E", "R 0 0 0 0 A F 0 0"},
     0x100,
     {0xFF},
     "!ERROR R field index 15 out of range\n",
     {}},
    {"FieldIndexHuge",
     LE,
     {"T 0 1 0 0", "R 0 0 0 0 A FFFFFFFF 0 0"},
     0x100,
     {0xFF},
     "!ERROR R field index 4294967295 out of range\n",
     {}},
    {"RecordAreaOutOfRange",
     LE,
     {"T 0 1 0 0", "R 0 0 9 0"},
     0x100,
     {0xFF},
     "!ERROR R area error\n",
     {}},
    {"ItemAreaOutOfRange",
     LE,
     {"T 0 1 0 0", "R 0 0 0 0 8 2 9 0"},
     0x100,
     {0xFF},
     "!ERROR R area error\n",
     {}},
    {"ItemSymbolOutOfRange",
     LE,
     {"T 0 1 0 0", "R 0 0 0 0 A 2 9 0"},
     0x100,
     {0xFF},
     "!ERROR R symbol error\n",
     {}},
    {"TValueNotANumber",
     LE,
     {"T 0 1 zz", "R 0 0 0 0"},
     0x100,
     {0xFF},
     "!ERROR invalid number in T record\n",
     {}},
    {"RValueNotANumber",
     LE,
     {"T 0 1 0 0", "R 0 0 0 0 A 2 zz"},
     0x100,
     {0xFF},
     "!ERROR invalid number in R record\n",
     {}},
    {"RWithoutT", LE, {"R 0 0 0 0"}, 0x100, {0xFF}, "!ERROR R record without T record\n", {}},
    // A T record is relocated once: a second R or P record after it would add
    // the bases again and rewrite the data elsewhere.
    {"SecondRForOneT",
     LE,
     {"T 0 1 34 12", "R 0 0 0 0 A 2 0 0", "R 0 0 0 0 A 2 0 0"},
     0x100,
     {0x34, 0x14},
     "!ERROR R record without T record\n",
     {}},
    {"PAfterRForOneT",
     LE,
     {"T 0 1 4 0 10 0", "R 0 0 0 0", "P 0 0 0 0"},
     0x100,
     {0x04, 0x00, 0x10, 0x00},
     "!ERROR P record without T record\n",
     {}},
    {"TWithoutAddress",
     LE,
     {"T 0", "R 0 0 0 0"},
     0,
     {0xFF},
     "!ERROR T record without address\n",
     {}},
    // Page definitions (the page address at values 4-5 is relocated first).
    {"PageOnBoundary", LE, {"T 0 1 4 0 0 0", "P 0 0 0 0 8 4 4 0"}, 0x100, {0xFF}, "", {}},
    {"PageOffBoundary",
     LE,
     {"T 0 1 4 0 10 0", "P 0 0 0 0 8 4 4 0"},
     0x100,
     {0xFF},
     "!ERROR Page Definition Boundary Error in 'mod' area 'pg'\n",
     {}},
    {"PInputError", LE, {"T 0 1 4 0 0 0", "P 1 0 0 0"}, 0, {}, "!ERROR P input error\n", {}},
    {"PAreaError", LE, {"T 0 1 4 0 0 0", "P 0 0 9 0"}, 0, {}, "!ERROR P area error\n", {}},
    {"PSymbolError",
     LE,
     {"T 0 1 4 0 0 0", "P 0 0 0 0 A 4 9 0"},
     0,
     {},
     "!ERROR P symbol error\n",
     {}},
    {"PPagedAreaError", LE, {"T 0 1 9 0 0 0", "P 0 0 0 0"}, 0, {}, "!ERROR P area error\n", {}},
    {"PWithoutPageAddress",
     LE,
     {"T 0 1 4 0", "P 0 0 0 0"},
     0,
     {},
     "!ERROR P field index 4 out of range\n",
     {}},
    // Values of every width and separator read alike (two hexadecimal digits
    // after one blank are taken by a shorter path than the rest).
    {"ValueForms",
     LE,
     {"T 00 01 0A\t0B  1C2 00C 0D;x", "R 0 00\t00  000 ;y"},
     0x100,
     {0x0A, 0x0B, 0xC2, 0x0C, 0x0D, 0xFF},
     "",
     {}},
    {"ValuesPastTheBufferAreDropped",
     LE,
     {"T 00 01 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 110", "R 00 00 00 00"},
     0x100,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF},
     "",
     {}},
    {"ValueGluedToALetter",
     LE,
     {"T 00 01 0AG", "R 00 00 00 00"},
     0x100,
     {0xFF},
     "!ERROR invalid number in T record\n",
     {}},
};

// Runs the same body for each row of kCases, so a failing row is reported as a test of its own.
class Relocation : public ::testing::TestWithParam<RelocCase> {};

TEST_P(Relocation, Applies) {
  const RelocCase& c = GetParam();
  PlaceFixture f;
  run(f, c.opt, c.records);
  // Compared for rows without an error as well, so an unexpected message fails them.
  EXPECT_EQ(f.err.str(), c.err);
  // The number of bytes read follows the expected list; rows that expect an empty list check the
  // message and table alone.
  EXPECT_EQ(f.bytes(c.address, static_cast<uint32_t>(c.expect.size())), c.expect);
  Table table;
  // Entries are copied in their stored order, so a row with several conversions would have to list
  // them in that order.
  for (const auto& e : f.ctx.branch_table.entries) table.emplace_back(e.address, e.target_word);
  // Most rows expect an empty table, which catches a branch converted without need.
  EXPECT_EQ(table, c.table);
}

// Without this naming function the tests would be known by their index, which shifts whenever a
// row is inserted.
INSTANTIATE_TEST_SUITE_P(Reloc, Relocation, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Under -O only the text and the vector table are decoded and re-targeted: a
// relative jump from any other area into the text would keep its old offset.
TEST(Reloc, RelativeJumpIntoTheTextFromElsewhereKeepsTheCompressorOff) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    // Whether the link must note a text address it cannot follow.
    bool untracked;
  };
  const Case cases[] = {
      {"from the text", {"T 0 1 0 C0", "R 0 0 0 0 82 2 0 0"}, false},
      {"from lit", {"T 0 30 0 C0", "R 0 0 1 0 82 2 3 0"}, true},
  };
  for (const Case& c : cases) {
    PlaceFixture f;
    run(f, COMPRESS, c.records);
    // The link itself succeeds in both cases: losing compression is not an error.
    EXPECT_EQ(f.err.str(), "") << c.name;
    // The noted text is not compared, just whether there is one.
    EXPECT_EQ(!f.ctx.compressor.untracked_text_address.empty(), c.untracked) << c.name;
  }
}

// Under -Z every other stored address of the text is remembered with its
// place, encoding and target; only what no rewrite could reach keeps the
// compressor off.
TEST(Reloc, StrongLevelRemembersStoredCodeAddresses) {
  using K = CodeAddressField::Kind;
  // Each case is linked twice, first with STRONG and then with COMPRESS, and the expected result
  // of the second link is derived from these same members.
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::tuple<uint32_t, uint32_t, K>> fields;  // position, target, kind
    bool untracked;
  };
  // Positions and targets are full byte addresses, whatever the field stores. The word at lit
  // offset 0x30 has position 0x3000 + 0x30 = 0x3030; its target is 0x200 although the halved value
  // 0x100 is stored. The one-byte item keeps the whole target 0x204, though the image holds just
  // its low byte. An addend is included: t10 plus 2 gives 0x12. The operand of the JMP expects
  // neither a remembered field nor an untracked address.
  const Case cases[] = {
      {"pm word in lit", {"T 30 0 0 0", "R 0 0 1 0 1A 2 0 0"}, {{0x3030, 0x200, K::WORD}}, false},
      {"byte address word in lit",
       {"T 30 0 4 0", "R 0 0 1 0 A 2 1 0"},
       {{0x3030, 0x14, K::WORD}},
       false},
      {"byte in lit", {"T 32 0 4 0", "R 0 0 1 0 B 2 0 0"}, {{0x3032, 0x204, K::BYTE}}, false},
      {"pm immediate in the text",
       {"T 2 0 E0 E0", "R 0 0 0 0 7A 2 1 0 2 0"},
       {{0x2, 0x12, K::IMMEDIATE}},
       false},
      {"byte address immediate in the text",
       {"T 2 0 E0 E0", "R 0 0 0 0 6A 2 2 0 0 0"},
       {{0x2, 0x1234, K::IMMEDIATE}},
       false},
      {"JMP target word in the text", {"T 2 0 C 94 0 0", "R 0 0 0 0 1A 4 0 0"}, {}, false},
      {"word in eeprom", {"T 0 0 0 0", "R 0 0 2 0 A 2 0 0"}, {}, true},
      {"relative jump from lit", {"T 0 30 0 C0", "R 0 0 1 0 82 2 3 0"}, {}, true},
  };
  for (const Case& c : cases) {
    PlaceFixture f;
    run(f, STRONG, c.records);
    EXPECT_EQ(f.err.str(), "") << c.name;
    EXPECT_EQ(!f.ctx.compressor.untracked_text_address.empty(), c.untracked) << c.name;
    std::vector<std::tuple<uint32_t, uint32_t, K>> got;
    // Flattened to tuples so that position, target and kind are compared together, in the order
    // they were recorded.
    for (const CodeAddressField& field : f.ctx.compressor.code_addresses)
      got.emplace_back(field.position, field.target, field.kind);
    EXPECT_EQ(got, c.fields) << c.name;
    // -O remembers nothing and refuses every one of them.
    PlaceFixture plain;
    // The same records at level 1.
    run(plain, COMPRESS, c.records);
    EXPECT_TRUE(plain.ctx.compressor.code_addresses.empty()) << c.name;
    // What the stronger level could remember is untracked here, and what it could not track stays
    // untracked. The JMP operand is the case that is neither, so it must not block this level
    // either.
    EXPECT_EQ(!plain.ctx.compressor.untracked_text_address.empty(),
              c.untracked || !c.fields.empty())
        << c.name;
  }
}

// Damaged records that once reached a consistency check: each is refused as
// an input error, and nothing of the record reaches the image.
TEST(Reloc, DamagedRecordsAreInputErrors) {
  // Each message is matched in full, including the mode or the address and sizes it quotes.
  struct Case {
    const char* name;
    std::vector<std::string> records;
    const char* err;
  } cases[] = {
      {"one-byte item without its byte mode",
       {"T 0 1 0 0", "R 0 0 0 0 3 2 0 0"},
       "!ERROR R record one-byte item (mode 0x3) lacks its byte mode\n"},
      {"data past the image",
       {"T 60 0 1 2 3 4", "R 0 0 3 0"},
       "!ERROR T record of 4 bytes at 0x10060 reaches past the memory image (0x10064 bytes)\n"},
  };
  for (const Case& c : cases) {
    PlaceFixture f;
    run(f, LE, c.records);
    EXPECT_EQ(f.err.str(), c.err) << c.name;
    // Exactly one error: the refusal must not set off further messages for the same record.
    EXPECT_EQ(f.ctx.diag.error_count, 1) << c.name;
    EXPECT_EQ(f.ctx.image->marks[0], 0) << c.name;
    // The second case's data would start at this address, so a mark here would mean that part of
    // it was stored before the refusal.
    EXPECT_EQ(f.ctx.image->marks[0x10060], 0) << c.name;
  }
}

// Starting the second pass clears the current header, so records that arrive before an H line have
// no module to belong to, even though the first pass declared one.
TEST(Reloc, RecordsBeforeAnyHeaderAreRefused) {
  PlaceFixture f;
  f.pass1({"XL", "H 1 areas 0 global", "A text size 10 flags 0"});
  f.start(1);
  // The new pass reads decimal again but keeps the low-byte-first order, so 0 1 still means
  // address 0x100.
  f.feed({"T 0 1 34 12", "R 0 0 0 0", "P 0 0 0 0"});
  // Three records yield a single message.
  EXPECT_EQ(f.err.str(), "!ERROR no header defined\n");
  EXPECT_EQ(f.ctx.image->marks[0x100], 0);
}

// The header announces three areas and two symbols, but one of each arrives. Area index 2 and
// symbol index 1 are below the announced counts and still have no slot, so the bound must be the
// number of declared entries. Each R record has its own T record, because a T record is used up by
// the first one.
TEST(Reloc, AnnouncedButUndeclaredSlotsAreOutOfRange) {
  PlaceFixture f;
  f.link({"XL", "H 3 areas 2 global", "A text size 10 flags 0", "S a Def0", "T 0 0 0 0",
          "R 0 0 2 0", "T 0 0 0 0", "R 0 0 0 0 A 2 1 0"});
  EXPECT_EQ(f.err.str(), "!ERROR R area error\n!ERROR R symbol error\n");
}

// Record addresses keep 24 bits in the image; an area placed higher must not
// have its data land, silently, at the address 16 MB lower.
TEST(Reloc, RecordBeyondSixteenMegabytesIsRefused) {
  PlaceFixture f;
  f.base("far=0x1000100.0x10001FF");
  f.link({"XL", "H 1 areas 0 global", "A far size 4 flags 0", "T 0 0 1 2", "R 0 0 0 0"});
  EXPECT_EQ(f.err.str(), "!ERROR address 0x1000100 beyond the 16 MB reach of program memory\n");
  // The low 24 bits of 0x1000100 are 0x100, the place where truncated data would show up.
  EXPECT_EQ(f.ctx.image->marks[0x100], 0);
}

// EEPROM addresses overlap those of the text, so data at EEPROM address 0x10 must go to its own
// file and leave the same address in the image unmarked.
TEST(Reloc, EepromDataNeverReachesTheImage) {
  PlaceFixture f;
  std::string dir = ::testing::TempDir();
  // Set before run(), which replaces an empty base alone; the separate name keeps this file apart
  // from the one the other cases write.
  f.ctx.options.output_base = dir + "/reloc_eeprom";
  run(f, LE, {"T 10 0 1 2", "R 0 0 2 0"});
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(f.ctx.image->marks[0x10], 0);
  ASSERT_TRUE(f.ctx.eep_stream);
  // Closes the file so that buffered output is on disk before it is read back.
  f.ctx.eep_stream.reset();
  // An Intel HEX record: 2 bytes at address 0x0010, type 00, data 01 02. The values add up to
  // 0x15, so the checksum is 0x100 - 0x15 = 0xEB.
  EXPECT_EQ(testing::read_file(f.ctx.options.output_base + ".eep"), ":020010000102EB\n");
}

TEST(BranchTable, LookupSortsOnceAndFindsExactAddresses) {
  PlaceFixture f;
  // The entries are added out of address order, so the lookups succeed only if the table is put in
  // order first.
  branch_table_add(f.ctx, 0x300, 0x10);
  branch_table_add(f.ctx, 0x100, 0x20);
  // Shares its low 16 bits with 0x200, so comparing shortened addresses would wrongly satisfy the
  // failing lookup below.
  branch_table_add(f.ctx, 0x10200, 0x30);
  EXPECT_EQ(branch_table_lookup(f.ctx, 0x100), 0x20u);
  EXPECT_EQ(branch_table_lookup(f.ctx, 0x10200), 0x30u);
  EXPECT_EQ(branch_table_lookup(f.ctx, 0x300), 0x10u);
  EXPECT_TRUE(f.ctx.branch_table.sorted);
  // An address without an entry ends the link with status 1 instead of returning a default or a
  // neighbour's target.
  EXPECT_EQ(exit_status([&] { branch_table_lookup(f.ctx, 0x200); }), 1);
  // The match stops at the bracket, so the source position printed after it may change.
  EXPECT_NE(f.err.str().find("entry != 0 at lkrloc.cpp("), std::string::npos);
}

}  // namespace
}  // namespace skarn

namespace skarn {
namespace {

// Damaged records of every shape: each either relocates or is refused, and
// never touches storage outside the buffer, the module's slots or the image
// (the sanitizer build checks the last part).
TEST(Reloc, RandomRecordsStayInBounds) {
  // A fixed seed gives the same records in every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Mixes small indexes, modes used in the cases above, values too large for an index, a
  // non-number and the semicolon that starts a comment.
  const char* tokens[] = {"0",  "1", "2", "3",  "4",   "F", "FF", "100", "FFFF", "FFFFFFFF",
                          "82", "A", "B", "22", "162", "E", "1A", "zz",  ";",    "10"};
  auto pick = [&] { return tokens[rng() % std::size(tokens)]; };
  for (int round = 0; round < 300; ++round) {
    PlaceFixture f;
    f.ctx.options.compress = round % 3 == 0;
    f.ctx.options.wrap_size = round % 2 ? 8192 : 0;
    std::vector<std::string> records;
    // Eight pairs share one link, so a refused record can also upset the ones that follow it.
    for (int r = 0; r < 8; ++r) {
      // A T record always comes first, followed by an R record in about three of four pairs and
      // otherwise by a P record.
      for (const char* letter : {"T", rng() % 4 ? "R" : "P"}) {
        std::string line = letter;
        // Mostly well-formed heads, so that the items are reached.
        if (*letter != 'T' && rng() % 4) line += std::string(" 0 0 ") + tokens[rng() % 5] + " 0";
        // Appends 0 to 17 values. A T record keeps 16, so the longest lines also exercise the
        // overflow.
        for (unsigned n = rng() % 18; n > 0; --n) line += std::string(" ") + pick();
        records.push_back(line);
      }
    }
    // Reaching the end and stopping with status 1 are both accepted. Another exception type is not
    // caught here and fails the test.
    try {
      run(f, round % 4 == 1 ? BE : LE, records);
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), 1);
    }
  }
}

}  // namespace
}  // namespace skarn
