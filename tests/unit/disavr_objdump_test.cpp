// Differential test of the instruction decoder against the GNU disassembler:
// every one of the 65 536 words, each followed by the same second word, is
// decoded by both. Where the decoder names an instruction, mnemonic, operand
// values and length must agree; the deliberate differences are listed below.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "linker/disavr.h"
#include "util/strutil.h"

namespace skarn {
namespace {

constexpr uint16_t kSecondWord = 0x1234;  // CPSE R3,R20: one word, never a desync

// An instruction reduced to what both disassemblers must agree on. Unknown
// words have the mnemonic "?".
struct Insn {
  // Lower case on both sides, since the comparison is by exact text.
  std::string mnemonic;
  std::vector<std::string> operands;
  unsigned length = 1;  // words
  // Used in failure messages: ADD R1,R18 reads "add r1,r18 /1", the last number being the length
  // in words.
  std::string str() const {
    std::string s = mnemonic;
    for (size_t i = 0; i < operands.size(); i++) s += (i ? "," : " ") + operands[i];
    return s + " /" + std::to_string(length);
  }
  // Compares mnemonic, operands and length exactly, so both parsers have to bring their operands
  // to one spelling first.
  bool operator==(const Insn&) const = default;
};

std::string lower(std::string s) {
  // The cast comes first because std::tolower is undefined for negative values other than EOF,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  // Both searches fail together on an empty or blank string, and the test of b turns that into an
  // empty result.
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
  // An empty string gives no elements, and two separators in a row give an empty one between them.
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(trim(cur));
  return out;
}

// Numbers (hex or decimal) become decimal; registers lower case; pointer
// operands stay as written.
std::string number_or_text(const std::string& op) {
  if (op.empty()) return op;
  // Both disassemblers' numbers meet in decimal here: "0x1F" and "31" both become "31".
  if (op.size() > 2 && op[0] == '0' && (op[1] == 'x' || op[1] == 'X'))
    return std::to_string(std::stoul(op.substr(2), nullptr, 16));
  if (std::isdigit(static_cast<unsigned char>(op[0]))) return std::to_string(std::stoul(op));
  // The digit test keeps this to numbered registers: "R17" becomes "r17", while "Z+" and "-Y" fall
  // through unchanged.
  if ((op[0] == 'R' || op[0] == 'r') && op.size() > 1 &&
      std::isdigit(static_cast<unsigned char>(op[1])))
    return lower(op);
  return op;
}

// The decoder's text: "    MNEMONIC operands" (the LPM forms use tabs); a
// relative target "+0x0012 ; Destination: ..." is an offset in words.
Insn from_decoder(const std::string& text, unsigned length) {
  std::string t = trim(text);
  Insn insn;
  insn.length = length;
  // The misspelling is the text the decoder prints. Words shown as a comment, such as "// (0) -
  // 9003", count as unknown too, and neither kind keeps operands.
  if (t == "UNKOWN" || t.rfind("//", 0) == 0) {
    insn.mnemonic.assign(1, '?');
    return insn;
  }
  size_t sp = t.find_first_of(" \t");
  insn.mnemonic = lower(t.substr(0, sp));
  if (sp == std::string::npos) return insn;
  std::string ops = trim(t.substr(sp));
  // Cuts off the "; Destination: ..." part, which the GNU side gives in another form.
  if (size_t semi = ops.find(';'); semi != std::string::npos) ops = trim(ops.substr(0, semi));
  for (const std::string& op : split(ops, ',')) {
    // The digit after the minus tells an offset such as "-0x0001" from a pre-decrement operand
    // such as "-Z".
    if (op[0] == '+' || (op[0] == '-' && op.size() > 1 && op[1] == '0')) {
      long words = std::stol(op.substr(1), nullptr, 16);
      std::string offset(1, '.');
      // Words become bytes, the unit of the GNU offsets: "+0x0012" gives ".36" and "-0x0001" gives
      // ".-2".
      offset += std::to_string((op[0] == '-' ? -2 : 2) * words);
      insn.operands.push_back(offset);
    } else {
      insn.operands.push_back(number_or_text(op));
    }
  }
  // The GNU disassembler shows JMP/CALL targets as byte addresses.
  if (insn.mnemonic == "jmp" || insn.mnemonic == "call")
    insn.operands[0] = std::to_string(2 * std::stoul(insn.operands[0]));
  // LD/ST through Y or Z are LDD/STD with displacement 0.
  if (insn.mnemonic == "ldd" && insn.operands[1].ends_with("+0")) {
    // "LDD R0,Z+0" becomes "ld r0,Z". A displacement of 10 ends in "10", not "+0", so it is left
    // as LDD.
    insn.mnemonic = "ld";
    insn.operands[1].resize(1);
  }
  // The pointer comes first in a store, hence operand 0 here and operand 1 above.
  if (insn.mnemonic == "std" && insn.operands[0].ends_with("+0")) {
    insn.mnemonic = "st";
    insn.operands[0].resize(1);
  }
  return insn;
}

// One line of `avr-objdump -D`: "addr:\tbytes \tmnemonic\toperands\t; comment".
bool from_objdump(const std::string& line, uint32_t& address, Insn& insn) {
  std::vector<std::string> cols;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, '\t')) cols.push_back(cur);
  // Headings, blank lines and section titles are turned away before the address is parsed, because
  // std::stoul throws on text without a number.
  if (cols.size() < 3 || cols[0].empty() || cols[0].back() != ':') return false;
  address = static_cast<uint32_t>(std::stoul(trim(cols[0]), nullptr, 16));
  insn = Insn{};
  // The byte column holds pairs separated by blanks: "0c 94 34 12" splits into four, which is two
  // words.
  insn.length = static_cast<unsigned>(split(trim(cols[1]), ' ').size() / 2);
  insn.mnemonic = trim(cols[2]);
  // The GNU disassembler prints data it can't decode as ".word"; its value is dropped so that it
  // compares as a plain unknown.
  if (insn.mnemonic == ".word") {
    insn.mnemonic = "?";
    return true;
  }
  if (cols.size() > 3) {
    std::string ops = trim(cols[3]);
    if (size_t semi = ops.find(';'); semi != std::string::npos) ops = trim(ops.substr(0, semi));
    // A column that held just a comment is empty by now. Offsets lose their plus sign through
    // std::stol, so ".+36" becomes ".36", the spelling from_decoder produces.
    if (!ops.empty())
      for (const std::string& op : split(ops, ','))
        insn.operands.push_back(op[0] == '.'
                                    ? op.substr(0, 1) + std::to_string(std::stol(op.substr(1)))
                                    : number_or_text(op));
  }
  return true;
}

// Where the decoder deliberately differs from the GNU disassembler. A word
// matches a row when (w & mask) == value and both sides give the row's
// mnemonics ("?" = unknown).
struct Listed {
  uint16_t mask, value;
  // Compared after normalisation, so in lower case; "*" accepts whatever mnemonic the decoder
  // gives.
  const char* ours;
  const char* objdump;
  const char* reason;
};

// A mask's clear bits are free: 0xFE0F leaves the five register bits open, so one row covers 32
// words. The test fails for a row that matches nothing, so a row has to go once the decoder no
// longer differs there.
const Listed kListed[] = {
    {0xFF00, 0x0200, "?", "muls", "signed multiplies are outside the decoded set"},
    {0xFF88, 0x0300, "?", "mulsu", "signed multiplies are outside the decoded set"},
    {0xFF88, 0x0308, "?", "fmul", "fractional multiplies are outside the decoded set"},
    {0xFF88, 0x0380, "?", "fmuls", "fractional multiplies are outside the decoded set"},
    {0xFF88, 0x0388, "?", "fmulsu", "fractional multiplies are outside the decoded set"},
    {0xFE0E, 0x9006, "?", "elpm", "ELPM Rd,Z/Z+ are outside the decoded set"},
    {0xFE0F, 0x9204, "?", "xch", "XMEGA read-modify-write forms are not decoded"},
    {0xFE0F, 0x9205, "?", "las", "XMEGA read-modify-write forms are not decoded"},
    {0xFE0F, 0x9206, "?", "lac", "XMEGA read-modify-write forms are not decoded"},
    {0xFE0F, 0x9207, "?", "lat", "XMEGA read-modify-write forms are not decoded"},
    {0xFF0F, 0x940B, "?", "des", "DES is outside the decoded set"},
    {0xFE0F, 0x9404, "null", "?", "reserved one-operand slot 4 is shown with the name NULL"},
    {0xFFFF, 0x9419, "ijmp", "eijmp", "EIJMP is decoded as IJMP, an indirect jump all the same"},
    {0xFFFF, 0x9519, "icall", "eicall",
     "EICALL is decoded as ICALL, an indirect call all the same"},
    {0xFF0F, 0x9409, "ijmp", "?", "reserved register bits of IJMP/EIJMP are not checked"},
    {0xFF0F, 0x9509, "icall", "?", "reserved register bits of ICALL/EICALL are not checked"},
    {0xFF9F, 0x9508, "ret", "?", "reserved bits 5-6 of RET are not checked"},
    {0xFF9F, 0x9518, "reti", "?", "reserved bits 5-6 of RETI are not checked"},
    {0xFFFF, 0x9598, "sleep", "break", "BREAK is shown as SLEEP"},
    {0xFFFF, 0x95B8, "wdr", "?", "reserved bit 4 of WDR is not checked"},
    {0xFFFF, 0x95D8, "lpm", "elpm", "ELPM (no operands) is shown as LPM"},
    {0xFFEF, 0x95E8, "?", "spm", "SPM is outside the decoded set"},
    {0xF808, 0xF808, "*", "?", "reserved bit 3 of BLD/BST/SBRC/SBRS is not checked"},
};

// Compares mnemonics alone; operands and lengths of a listed word are not looked at. The first
// matching row gets the count, and null makes the difference an unexpected one.
const Listed* find_listed(uint16_t w, const Insn& ours, const Insn& theirs) {
  for (const Listed& row : kListed)
    if ((w & row.mask) == row.value &&
        (ours.mnemonic == row.ours || std::string(row.ours) == "*") &&
        theirs.mnemonic == row.objdump)
      return &row;
  return nullptr;
}

std::string run_objdump(const std::filesystem::path& bin) {
  // The quotes keep a temporary path with blanks in one piece for the shell.
  std::string cmd = "avr-objdump -D -b binary -m avr:6 '" + bin.string() + "' 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // A failing command gives an empty string even if it printed something, so the caller has one
  // condition to assert.
  return status == 0 ? out : std::string();
}

TEST(DisavrObjdump, EveryWordAgreesOrDiffersAsListed) {
  if (std::system("command -v avr-objdump >/dev/null 2>&1") != 0)
    FAIL() << "avr-objdump is not installed: this test needs it (Debian package binutils-avr). "
              "It compares the AVR decoder with the GNU disassembler and must not be skipped.";

  std::vector<uint16_t> words;
  // The counter is wider than the words it yields, since a 16-bit one would wrap to zero and never
  // reach 0x10000.
  for (uint32_t w = 0; w < 0x10000; w++) {
    words.push_back(static_cast<uint16_t>(w));
    words.push_back(kSecondWord);
  }
  // The process id keeps test processes running at the same time from sharing one file.
  auto bin = std::filesystem::temp_directory_path() /
             ("skarn_disavr_" + std::to_string(getpid()) + ".bin");
  {
    // The inner scope closes the stream, so the bytes are on disk before avr-objdump reads them.
    std::ofstream out(bin, std::ios::binary);
    // AVR program words are stored low byte first: 0x940C is written as 0C 94.
    for (uint16_t w : words) out.put(static_cast<char>(w & 0xFF)).put(static_cast<char>(w >> 8));
  }
  std::string listing = run_objdump(bin);
  // Removed before the assertion, which returns from the test when it fails.
  std::filesystem::remove(bin);
  ASSERT_FALSE(listing.empty()) << "avr-objdump failed";

  std::map<uint32_t, Insn> theirs;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    uint32_t address;
    Insn insn;
    // Word w stands at byte 4*w. A line at 4*w + 2 is the second word decoded on its own after a
    // one-word instruction, and is dropped.
    if (from_objdump(line, address, insn) && address % 4 == 0) theirs[address / 4] = insn;
  }
  ASSERT_EQ(theirs.size(), 0x10000u);

  std::ostringstream out, err;
  LinkContext ctx(out, err);
  // With call size 2 JMP and CALL are real two-word instructions; with 1 they would be
  // placeholders looked up in the branch table.
  ctx.compressor.call_size = 2;
  CodeBlock block = code_block_own(0, words);
  int agree = 0, listed = 0, unexpected = 0;
  std::map<const Listed*, int> per_row;
  for (uint32_t w = 0; w < 0x10000; w++) {
    char text[DISAVR_TEXT_SIZE];
    // The decoder counts in words, so the pair for w starts at 2*w here and at byte 4*w in the
    // listing.
    unsigned length = disavr_decode(ctx, 2 * w, block, text);
    Insn ours = from_decoder(text, length);
    const Insn& other = theirs[w];
    // Two unknowns agree whatever lengths the two sides report for them.
    if (ours == other || (ours.mnemonic == "?" && other.mnemonic == "?")) {
      agree++;
    } else if (const Listed* row = find_listed(static_cast<uint16_t>(w), ours, other)) {
      listed++;
      per_row[row]++;
    } else {
      // The first 40 differences are printed in full; later ones are still counted for the check
      // below.
      if (unexpected++ < 40)
        ADD_FAILURE() << strprintf("word %04X: decoder '%s' (%s), avr-objdump '%s'", w, text,
                                   ours.str().c_str(), other.str().c_str());
    }
  }
  EXPECT_EQ(unexpected, 0);
  for (const Listed& row : kListed) {
    // Indexing the map enters a zero for a row that was never hit, which then fails the
    // comparison.
    EXPECT_GT(per_row[&row], 0) << "listed difference never seen: " << row.reason;
    std::printf("  %5d x %04X/%04X: %s\n", per_row[&row], row.value, row.mask, row.reason);
  }
  std::printf("[ decoder vs avr-objdump: %d agree, %d differ as listed, %d differ unexpectedly ]\n",
              agree, listed, unexpected);
}

}  // namespace
}  // namespace skarn
