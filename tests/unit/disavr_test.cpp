// The AVR instruction decoder and its listing files: one row per instruction
// form, the placeholder, wrap-around and large-device target rules, the edges
// of a block, and golden listings under tests/data/disavr.
#include "linker/disavr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "linker/lkrloc.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "util/exit.h"
#include "util/strutil.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  // A file that can't be opened reads as an empty string, so a golden comparison fails on its
  // contents instead of throwing.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A link with an Area "text" (one extent at byte address 0) whose symbols
// isTextAreaSymbol sees.
class Disavr : public ::testing::Test {
 protected:
  // Declared before ctx because members are initialised in declaration order and ctx is built from
  // both streams. Tests compare err as a whole, so an unexpected warning fails them too.
  std::ostringstream out, err;
  LinkContext ctx{out, err};
  AreaExtent* text_extent = nullptr;

  // The extent names its area and the area lists the extent, so the link can be followed from
  // either side. The area's name "text" is what makes its symbols text symbols.
  void SetUp() override {
    Area& area = ctx.areas.emplace_back();
    area.name = "text";
    text_extent = &ctx.placement.extents.emplace_back();
    text_extent->area = &area;
    area.extents.push_back(text_extent);
  }
  // A symbol's value is a byte address while the decoder works in words, hence the factor of two:
  // word 0x0011 is stored as 0x22. The symbol also needs the defined flag and the text extent to
  // stand for a text label.
  void text_label(const std::string& name, uint32_t word_address) {
    Symbol* s = symbol_lookup(ctx, name, true);
    s->flags |= SYM_DEFINED;
    s->extent = text_extent;
    s->value = 2 * word_address;
  }
  // Runs `f`, which must stop with a consistency failure naming `condition`.
  template <typename F>
  void expect_consistency_failure(F f, const std::string& condition) {
    try {
      f();
      ADD_FAILURE() << "no consistency failure";
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), 1);
      // The two blanks before and the " at " after pin down the whole condition as the message
      // prints it, so a longer condition that merely contains this one does not pass.
      EXPECT_NE(err.str().find("  " + condition + " at "), std::string::npos) << err.str();
    }
  }
  // Decodes the one instruction at word address pc and returns its text. Marks, targets and
  // reference counts are left in the block for the caller to inspect; the length is handed back
  // because this call does not store it there.
  std::string decode_text(CodeBlock& block, uint32_t pc, uint32_t* length = nullptr) {
    char text[DISAVR_TEXT_SIZE];
    uint32_t n = disavr_decode(ctx, pc, block, text);
    if (length) *length = n;
    return text;
  }
};

// ---- One row per instruction form ----------------------------------------

constexpr uint32_t kStart = 0x100;  // block start
// The middle of a 0x100-word block, which leaves 0x80 words before and 0x7F after. The short
// transfers in the table therefore land inside the block, where marks and counts can be checked.
constexpr uint32_t kAt = 0x80;      // index of the decoded word
constexpr uint32_t kPc = kStart + kAt;
// Targets are held in 64 bits so that -1 can't be mistaken for a 32-bit word address.
constexpr int64_t kNone = -1;

struct Form {
  // The second is placed right after the first in the block. A zero there is a NOP, which one-word
  // forms leave undecoded.
  uint16_t w, w2;
  const char* text;
  // What the decoded word and the one after it must carry, apart from WI_TARGET, which the test
  // checks on its own.
  uint32_t marks, next_marks;
  uint32_t length;
  int64_t target;  // word address, or kNone when no transfer is decoded
};

// The texts are compared to the letter, blanks, tabs and the spelling UNKOWN included. Relative
// targets count from the following word: 0xC012 at 0x180 is RJMP +0x12, so 0x180 + 1 + 0x12 =
// 0x193. AND of R28 with itself marks a region start and AND of R29 with itself its end, while the
// mixed pair marks nothing.
const Form kForms[] = {
    {0x0000, 0, "    NOP", WI_NOP, 0, 1, kNone},
    {0x0001, 0, "    UNKOWN", 0, 0, 1, kNone},
    {0x01AB, 0, "    MOVW    R20,R22", 0, 0, 1, kNone},
    {0x0412, 0, "    CPC     R1,R2", 0, 0, 1, kNone},
    {0x0812, 0, "    SBC     R1,R2", 0, 0, 1, kNone},
    {0x0E12, 0, "    ADD     R1,R18", 0, 0, 1, kNone},
    {0x1012, 0, "    CPSE    R1,R2", WI_SKIP, WI_SKIPPED, 1, kNone},
    {0x1412, 0, "    CP      R1,R2", 0, 0, 1, kNone},
    {0x1812, 0, "    SUB     R1,R2", 0, 0, 1, kNone},
    {0x1C12, 0, "    ADC     R1,R2", 0, 0, 1, kNone},
    {0x23CC, 0, "    AND     R28,R28", WI_REGION_START, 0, 1, kNone},
    {0x23DD, 0, "    AND     R29,R29", WI_REGION_END, 0, 1, kNone},
    {0x23CD, 0, "    AND     R28,R29", 0, 0, 1, kNone},
    {0x2412, 0, "    EOR     R1,R2", 0, 0, 1, kNone},
    {0x2812, 0, "    OR      R1,R2", 0, 0, 1, kNone},
    {0x2C12, 0, "    MOV     R1,R2", 0, 0, 1, kNone},
    {0x3F0F, 0, "    CPI     R16,0xFF", 0, 0, 1, kNone},
    {0x4A5B, 0, "    SBCI    R21,0xAB", 0, 0, 1, kNone},
    {0x5A5B, 0, "    SUBI    R21,0xAB", 0, 0, 1, kNone},
    {0x6A5B, 0, "    ORI     R21,0xAB", 0, 0, 1, kNone},
    {0x7A5B, 0, "    ANDI    R21,0xAB", 0, 0, 1, kNone},
    {0x8000, 0, "    LDD     R0,Z+0", 0, 0, 1, kNone},
    {0x8208, 0, "    STD     Y+0,R0", 0, 0, 1, kNone},
    {0xADF7, 0, "    LDD     R31,Z+63", 0, 0, 1, kNone},
    {0xAFFF, 0, "    STD     Y+63,R31", 0, 0, 1, kNone},
    {0x9180, 0x0100, "    LDS     R24,0x0100", WI_LONG, WI_EXT, 2, kNone},
    {0x9001, 0, "    LD      R0,Z+", 0, 0, 1, kNone},
    {0x9002, 0, "    LD      R0,-Z", 0, 0, 1, kNone},
    {0x91E4, 0, " LPM\t\tR30,Z", 0, 0, 1, kNone},
    {0x91E5, 0, " LPM\t\tR30,Z+", 0, 0, 1, kNone},
    {0x9009, 0, "    LD      R0,Y+", 0, 0, 1, kNone},
    {0x900A, 0, "    LD      R0,-Y", 0, 0, 1, kNone},
    {0x900C, 0, "    LD      R0,X", 0, 0, 1, kNone},
    {0x900D, 0, "    LD      R0,X+", 0, 0, 1, kNone},
    {0x900E, 0, "    LD      R0,-X", 0, 0, 1, kNone},
    {0x91FF, 0, "    POP     R31", WI_POP, 0, 1, kNone},
    {0x9003, 0, "    // (0) - 9003", 0, 0, 1, kNone},
    {0x900B, 0, "    // (0) - 900B", 0, 0, 1, kNone},
    {0x9310, 0xFFFF, "    STS     0xFFFF,R17", WI_LONG, WI_EXT, 2, kNone},
    {0x9201, 0, "    ST      Z+,R0", 0, 0, 1, kNone},
    {0x9202, 0, "    ST      -Z,R0", 0, 0, 1, kNone},
    {0x9209, 0, "    ST      Y+,R0", 0, 0, 1, kNone},
    {0x920A, 0, "    ST      -Y,R0", 0, 0, 1, kNone},
    {0x920C, 0, "    ST      X,R0", 0, 0, 1, kNone},
    {0x920D, 0, "    ST      X+,R0", 0, 0, 1, kNone},
    {0x920E, 0, "    ST      -X,R0", 0, 0, 1, kNone},
    {0x920F, 0, "    PUSH    R0", WI_PUSH, 0, 1, kNone},
    {0x9204, 0, "    // (1) - 9204", 0, 0, 1, kNone},
    {0x940C, 0x0190, "    JMP     0x000190", WI_JUMP | WI_LONG, WI_EXT, 2, 0x190},
    {0x940E, 0x0101, "    CALL    0x000101", WI_CALL | WI_LONG, WI_EXT, 2, 0x101},
    {0x9408, 0, "    SEC", 0, 0, 1, kNone},
    {0x9478, 0, "    SEI", 0, 0, 1, kNone},
    {0x9488, 0, "    CLC", 0, 0, 1, kNone},
    {0x94F8, 0, "    CLI", 0, 0, 1, kNone},
    {0x9509, 0, "    ICALL", 0, 0, 1, kNone},
    {0x9409, 0, "    IJMP", WI_EXCLUDED, 0, 1, kNone},
    {0x9400, 0, "    COM     R0", 0, 0, 1, kNone},
    {0x95F1, 0, "    NEG     R31", 0, 0, 1, kNone},
    {0x9402, 0, "    SWAP    R0", 0, 0, 1, kNone},
    {0x9403, 0, "    INC     R0", 0, 0, 1, kNone},
    {0x9404, 0, "    NULL    R0", 0, 0, 1, kNone},
    {0x9405, 0, "    ASR     R0", 0, 0, 1, kNone},
    {0x9406, 0, "    LSR     R0", 0, 0, 1, kNone},
    {0x9407, 0, "    ROR     R0", 0, 0, 1, kNone},
    {0x940A, 0, "    DEC     R0", 0, 0, 1, kNone},
    {0x940B, 0, "    // (3) - 940B", 0, 0, 1, kNone},
    {0x9508, 0, "    RET", WI_RETURN | WI_EXCLUDED, 0, 1, kNone},
    {0x9518, 0, "    RETI", WI_RETURN | WI_EXCLUDED, 0, 1, kNone},
    {0x9588, 0, "    SLEEP", 0, 0, 1, kNone},
    {0x95A8, 0, "    WDR", 0, 0, 1, kNone},
    {0x95C8, 0, "    LPM", 0, 0, 1, kNone},
    {0x95E8, 0, "    // (2) - 95E8", 0, 0, 1, kNone},
    {0x9612, 0, "    ADIW    R26,0x02", 0, 0, 1, kNone},
    {0x97FF, 0, "    SBIW    R30,0x3F", 0, 0, 1, kNone},
    {0x9812, 0, "    CBI     0x02,2", 0, 0, 1, kNone},
    {0x99FF, 0, "    SBIC    0x1F,7", WI_SKIP, WI_SKIPPED, 1, kNone},
    {0x9A12, 0, "    SBI     0x02,2", 0, 0, 1, kNone},
    {0x9B12, 0, "    SBIS    0x02,2", WI_SKIP, WI_SKIPPED, 1, kNone},
    {0x9C12, 0, "    MUL     R1,R2", 0, 0, 1, kNone},
    {0x9E12, 0, "    MUL     R1,R18", 0, 0, 1, kNone},
    {0xB012, 0, "    IN      R1,0x02", 0, 0, 1, kNone},
    {0xBFFF, 0, "    OUT     0x3F,R31", 0, 0, 1, kNone},
    {0xC012, 0, "    RJMP    +0x0012           ; Destination: 0x000193", WI_JUMP | WI_BRANCH, 0, 1,
     0x193},
    {0xCFFF, 0, "    RJMP    -0x0001           ; Destination: 0x000180", WI_JUMP | WI_BRANCH, 0, 1,
     kPc},
    {0xCF80, 0, "    RJMP    -0x0080           ; Destination: 0x000101", WI_JUMP | WI_BRANCH, 0, 1,
     0x101},
    {0xDFFF, 0, "    RCALL   -0x0001           ; Destination: 0x000180", WI_CALL | WI_EXCLUDED, 0,
     1, kPc},
    {0xEF0F, 0, "    LDI     R16,0xFF", 0, 0, 1, kNone},
    {0xF800, 0, "    BLD     R0,0", 0, 0, 1, kNone},
    {0xFBF7, 0, "    BST     R31,7", 0, 0, 1, kNone},
    {0xFC00, 0, "    SBRC    R0,0", WI_SKIP, WI_SKIPPED, 1, kNone},
    {0xFE07, 0, "    SBRS    R0,7", WI_SKIP, WI_SKIPPED, 1, kNone},
    {0xFC08, 0, "    SBRC    R0,0", 0, 0, 1, kNone},  // bit 3 set: no skip marks
    {0xF3F9, 0, "    BREQ    -0x01             ; Destination: 0x000180", WI_BRANCH, 0, 1, kPc},
    {0xF009, 0, "    BREQ    +0x01             ; Destination: 0x000182", WI_BRANCH, 0, 1, kPc + 2},
    {0xF000, 0, "    BRCS    +0x00             ; Destination: 0x000181", WI_BRANCH, 0, 1, kPc + 1},
    {0xF7FF, 0, "    BRID    -0x01             ; Destination: 0x000180", WI_BRANCH, 0, 1, kPc},
    {0xF5FC, 0, "    BRGE    +0x3F             ; Destination: 0x0001C0", WI_BRANCH, 0, 1, 0x1C0},
    {0xF20B, 0, "    BRVS    -0x3F             ; Destination: 0x000142", WI_BRANCH, 0, 1, 0x142},
};

TEST_F(Disavr, EveryInstructionForm) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(strprintf("word %04X", f.w));
    // The rest of the block is zero words, but a single instruction is decoded, so they gain no
    // NOP marks that would disturb the comparison.
    std::vector<uint16_t> words(0x100);
    words[kAt] = f.w;
    words[kAt + 1] = f.w2;
    CodeBlock block = code_block_own(kStart, words);
    uint32_t length = 0;
    EXPECT_EQ(decode_text(block, kPc, &length), f.text);
    EXPECT_EQ(length, f.length);
    // WI_TARGET is masked out because a transfer may point at itself or at the next word: BRCS +0
    // at 0x180 goes to 0x181.
    EXPECT_EQ(block.info[kAt].marks & ~WI_TARGET, f.marks);
    // The decoded word is a target just when it jumps to itself, as RJMP -1 does: 0x180 + 1 - 1 =
    // 0x180.
    EXPECT_EQ((block.info[kAt].marks & WI_TARGET) != 0, f.target == kPc);
    EXPECT_EQ(block.info[kAt + 1].marks & ~WI_TARGET, f.next_marks);
    EXPECT_EQ(block.info[kAt].length, 0) << "decoding itself stores no length";
    if (f.target == kNone) {
      // Zero is also what a transfer to the block's first word would store, so code reading
      // targets has to consult the marks to tell the two apart.
      EXPECT_EQ(block.targets[kAt], 0);
    } else {
      // Targets are stored relative to the block's start: 0x193 in a block at 0x100 is 0x93, which
      // also indexes info and refs.
      EXPECT_EQ(block.targets[kAt], f.target - kStart);
      EXPECT_TRUE(block.info[f.target - kStart].marks & WI_TARGET);
      EXPECT_EQ(block.refs[f.target - kStart], 1);
    }
    EXPECT_EQ(block.word(kAt), f.w) << "only placeholders are rewritten";
    EXPECT_EQ(err.str(), "");
  }
}

// ---- Targets --------------------------------------------------------------

TEST_F(Disavr, TransferOutsideTheBlockRecordsItsTargetButMarksNothing) {
  // The RJMP reaches word 0x900, far past this three-word block. Its target is still recorded, but
  // no mark or count is written, since the index 0x800 lies beyond the arrays.
  CodeBlock block = code_block_own(0x100, {0xC7FF, 0xF3FF, 0x0000});
  disavr_block(ctx, block, nullptr);
  EXPECT_EQ(block.targets[0], 0x800);  // 0x100 + 1 + 0x7FF - 0x100
  EXPECT_EQ(block.targets[1], 1);      // BREQ to itself
  // The sole reference inside the block is the branch at word 1 to itself.
  for (uint32_t i = 0; i < block.size; i++) EXPECT_EQ(block.refs[i], i == 1 ? 1 : 0);
  EXPECT_FALSE(block.info[2].marks & WI_TARGET);
}

TEST_F(Disavr, BackwardTransferBelowWordZeroShowsItsNegativeTarget) {
  // Without -W nothing wraps: the destination is printed as the 32-bit value.
  CodeBlock block = code_block_own(0, {0xC800});
  EXPECT_EQ(decode_text(block, 0), "    RJMP    -0x0800           ; Destination: 0xFFFFF801");
  // 0 + 1 - 0x800 is -0x7FF, so targets must be signed; as an unsigned 32-bit number it is the
  // 0xFFFFF801 printed above.
  EXPECT_EQ(block.targets[0], -0x7FF);
}

TEST_F(Disavr, ReferenceCountsAddUpAndSaturate) {
  // A NOP, an RJMP back to it, then 70 000 JMPs to it.
  std::vector<uint16_t> words = {0x0000, 0xCFFE};
  // Together with the RJMP this makes 70 001 references, more than the 65 535 a 16-bit counter can
  // hold.
  for (int i = 0; i < 70000; i++) words.insert(words.end(), {0x940C, 0x0000});
  CodeBlock block = code_block_own(0, words);
  disavr_block(ctx, block, nullptr);
  EXPECT_EQ(block.refs[0], UINT16_MAX) << "the counter must not wrap round to a small count";
  EXPECT_TRUE(block.info[0].marks & WI_TARGET);

  // Three kinds of transfer to word 0 share one counter: RJMP -2 at word 1, JMP at word 2 and BREQ
  // -5 at word 4, where 4 + 1 - 5 = 0. Word 3 is the second half of the JMP.
  CodeBlock few = code_block_own(0, {0x0000, 0xCFFE, 0x940C, 0x0000, 0xF3D9});
  disavr_block(ctx, few, nullptr);
  EXPECT_EQ(few.refs[0], 3);
  EXPECT_EQ(err.str(), "");
}

TEST_F(Disavr, WarnsOfJmpAndCallOutsideTheBlock) {
  // The first word of the CALL holds address bits above 16: 0x941F contributes 3, so with 0x0021
  // the target is word 0x30021. Both targets lie outside words 0x20 to 0x23, and each gives its
  // own warning.
  CodeBlock block = code_block_own(0x20, {0x940C, 0x1234, 0x941F, 0x0021});
  disavr_block(ctx, block, nullptr);
  EXPECT_EQ(block.targets[0], 0x1234 - 0x20);
  EXPECT_EQ(block.targets[2], 0x30021 - 0x20);
  // disavr_block stores the lengths that disavr_decode merely returns.
  EXPECT_EQ(block.info[0].length, 2);
  EXPECT_EQ(block.info[2].length, 2);
  const std::string warning =
      "warning: probable internal error with Code Compressor, CALL with unexpected target.\n"
      "  Please contact the skarn developers\n";
  EXPECT_EQ(err.str(), warning + "  pc 20 k is 1234 start 20 size is 4\n" + warning +
                           "  pc 22 k is 30021 start 20 size is 4\n");
}

// ---- Placeholders (call size 1) ---------------------------------------------

TEST_F(Disavr, PlaceholdersBecomeRelativeTransfersThroughTheBranchTable) {
  ctx.compressor.call_size = 1;
  std::vector<uint16_t> words(0x200);
  words[0x100] = 0x940E;  // CALL placeholder at word 0x100
  words[0x101] = 0x940C;  // JMP placeholder at word 0x101
  CodeBlock block = code_block_own(0, words);
  // The table is keyed by the byte address of the placeholder and holds the word address of its
  // target: 0x202 is word 0x101. The entries go in with the higher address first, so finding them
  // may not depend on insertion order.
  branch_table_add(ctx, 0x202, 0x180);
  branch_table_add(ctx, 0x200, 0x080);
  uint32_t length = 0;
  EXPECT_EQ(decode_text(block, 0x100, &length), "    RCALL   <0x000080>");
  EXPECT_EQ(length, 1u);
  // 0x80 - 0x101 = -0x81, which is 0xF7F in the twelve offset bits. The placeholder is overwritten
  // with this one-word call.
  EXPECT_EQ(block.word(0x100), 0xDF7F);  // RCALL -0x81
  EXPECT_EQ(block.info[0x100].marks, WI_CALL | WI_EXCLUDED);
  EXPECT_EQ(decode_text(block, 0x101), "    RJMP   <0x000180>");
  // 0x180 - 0x102 = 0x7E, counted from the word after the jump.
  EXPECT_EQ(block.word(0x101), 0xC07E);
  EXPECT_EQ(block.info[0x101].marks, WI_JUMP | WI_BRANCH);
  EXPECT_EQ(block.targets[0x100], 0x80);
  EXPECT_EQ(block.refs[0x80], 1);
  EXPECT_EQ(block.refs[0x180], 1);
  // A later decoding sees the real instructions.
  EXPECT_EQ(decode_text(block, 0x100), "    RCALL   -0x0081           ; Destination: 0x000080");
  EXPECT_EQ(decode_text(block, 0x101), "    RJMP    +0x007E           ; Destination: 0x000180");
  EXPECT_EQ(err.str(), "");
}

TEST_F(Disavr, PlaceholderMissingFromTheBranchTableIsAConsistencyFailure) {
  ctx.compressor.call_size = 1;
  // No table entry is added, so the lookup for byte address 0 finds nothing and the decoder has no
  // target to write.
  CodeBlock block = code_block_own(0, {0x940C});
  expect_consistency_failure([&] { disavr_block(ctx, block, nullptr); }, "entry != 0");
}

// ---- Wrap-around (-W) -------------------------------------------------------

struct WrapCase {
  const char* what;
  // In bytes, where 0 turns wrapping off; 8192 bytes are 0x1000 words, the distance between the
  // two candidates.
  uint32_t wrap_size;
  uint16_t w;
  std::vector<uint32_t> labels;   // text symbols (word addresses)
  std::vector<uint32_t> returns;  // words holding RET
  int64_t target;
  bool warning;
};

TEST_F(Disavr, WrapAroundResolution) {
  // An RJMP/RCALL at word 0x0FF0 with offset +0x20 lands at 0x1011; its
  // wrapped alternative is 0x0011. The block covers words 0 to 0x17FF.
  const WrapCase cases[] = {
      {"no wrap-around mode", 0, 0xC020, {0x0011}, {}, 0x1011, false},
      {"label at the alternative", 8192, 0xC020, {0x0011}, {}, 0x0011, false},
      {"label at the target", 8192, 0xC020, {0x1011}, {0x0010}, 0x1011, false},
      {"return before the target", 8192, 0xC020, {}, {0x1010, 0x0010}, 0x1011, false},
      {"return before the alternative", 8192, 0xC020, {}, {0x0010}, 0x0011, false},
      {"neither, RJMP", 8192, 0xC020, {}, {}, 0x1011, false},
      {"neither, RCALL warns", 8192, 0xD020, {}, {}, 0x1011, true},
  };
  // The cases show what decides, in order. A label at either candidate settles it; without one, a
  // RET just before the target keeps the target, even if the alternative has one as well; a RET
  // before the alternative alone selects the alternative. With no evidence the target stands,
  // silently for RJMP and with a warning for RCALL.
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Labels and messages of the previous case would otherwise decide or fail this one.
    symbol_table_clear(ctx);
    err.str("");
    ctx.options.wrap_size = c.wrap_size;
    for (uint32_t l : c.labels) text_label(strprintf("L%x", l), l);
    std::vector<uint16_t> words(0x1800);
    // 0x9508 is RET. The block starts at word 0, so word addresses serve as indexes.
    for (uint32_t r : c.returns) words[r] = 0x9508;
    words[0x0FF0] = c.w;
    CodeBlock block = code_block_own(0, words);
    std::string text = decode_text(block, 0x0FF0);
    EXPECT_EQ(block.targets[0x0FF0], c.target);
    // The last eight characters are the printed destination, which must show the resolved address
    // and not the plain sum.
    EXPECT_EQ(text.substr(text.size() - 8), strprintf("0x%06X", static_cast<unsigned>(c.target)));
    EXPECT_EQ(err.str(), c.warning
                             ? "warning: probable internal error with Code Compressor, RCALL with "
                               "unexpected target.\n  Please contact the skarn developers\n"
                               "  pc ff0 target is 1011 start 0\n"
                             : "");
    // The whole block, with the text symbols given instead of asked for.
    CodeBlock again = code_block_own(0, words);
    const TextSymbolWords symbols(c.labels);
    disavr_block(ctx, again, nullptr, &symbols);
    EXPECT_EQ(again.targets[0x0FF0], c.target);
  }
}

TEST_F(Disavr, WrapAroundOfBackwardTransfersAndAtTheBlockEdges) {
  ctx.options.wrap_size = 8192;
  // RJMP -0x10 at word 2 of a block at word 0 would land at -14: it wraps to
  // the top of the 4K-word flash.
  CodeBlock low = code_block_own(0, {0, 0, 0xCFEF});
  disavr_block(ctx, low, nullptr);
  EXPECT_EQ(low.targets[2], 0x1000 - 14);
  // The last word of a block at 0x0011 jumps to 0x1011, past the block's end;
  // the alternative 0x0011 is its first word. Neither word before lies in the
  // block (none is read), so neither counts as a return: the target stands.
  std::vector<uint16_t> words(0x0FE0);
  // The block covers words 0x0011 to 0x0FF0, so its last word is the one decoded at 0x0FF0. A look
  // at the word before either candidate has to check both ends of the block first.
  words.back() = 0xC020;
  CodeBlock edges = code_block_own(0x0011, words);
  disavr_decode(ctx, 0x0FF0, edges, nullptr);
  EXPECT_EQ(edges.targets[0x0FDF] + 0x0011, 0x1011);
  // The alternative below the block's start: the target stands.
  CodeBlock above = code_block_own(0x0800, std::vector<uint16_t>(0x900, 0));
  // Index 0x0800 in a block starting at 0x0800 is word 0x1000, and 0x1000 + 1 + 0x20 = 0x1021 is
  // still inside it.
  above.set_word(0x0800, 0xC020);  // word 0x1000 jumps to 0x1021, alt 0x0021 < start
  disavr_decode(ctx, 0x1000, above, nullptr);
  EXPECT_EQ(above.targets[0x0800] + 0x0800, 0x1021);
  EXPECT_EQ(err.str(), "");
}

TEST_F(Disavr, LabelsAtBothWrapCandidatesAreAConsistencyFailure) {
  ctx.options.wrap_size = 8192;
  // Two labels exactly 0x1000 words apart leave no way to choose, so the decoder stops instead of
  // picking one.
  text_label("a", 0x0011);
  text_label("b", 0x1011);
  std::vector<uint16_t> words(0x1800);
  words[0x0FF0] = 0xC020;
  CodeBlock block = code_block_own(0, words);
  expect_consistency_failure([&] { disavr_decode(ctx, 0x0FF0, block, nullptr); },
                             "!isTextAreaSymbol(target - 0x1000)");
}

// ---- JMP/CALL on devices past 128 KB ---------------------------------------

struct LargeCase {
  const char* what;
  uint16_t w;
  uint16_t w2;
  // Word address of the instruction. JMP looks at it: from 0xE000 a low k may mean the copy
  // 0x10000 words higher, from 0xD000 it does not.
  uint32_t pc;
  std::vector<uint32_t> labels;
  std::vector<uint32_t> returns;
  int64_t target;
  bool warning;  // one warning
};

TEST_F(Disavr, JmpAndCallTargetsOnLargeDevices) {
  // The block covers words 0x0100 to 0x102FF.
  const LargeCase cases[] = {
      {"label at k", 0x940E, 0x0200, 0x0100, {0x0200}, {}, 0x0200, false},
      {"label at k + 0x10000", 0x940E, 0x0200, 0x0100, {0x10200}, {}, 0x10200, false},
      {"JMP below the start", 0x940C, 0x0050, 0x0100, {}, {}, 0x10050, false},
      {"JMP high up to a low word", 0x940C, 0x0280, 0xE000, {}, {}, 0x10280, false},
      {"JMP high up, k too far up", 0x940C, 0x5000, 0xE000, {}, {}, 0x5000, false},
      {"JMP from below 0xE000", 0x940C, 0x0280, 0xD000, {}, {}, 0x0280, false},
      {"CALL to the block start", 0x940E, 0x0100, 0x0200, {}, {0x100FF}, 0x0100, false},
      {"CALL after a return", 0x940E, 0x0280, 0x0200, {}, {0x027F, 0x1027F}, 0x0280, false},
      {"CALL after a return up", 0x940E, 0x0280, 0x0200, {}, {0x1027F}, 0x10280, false},
      {"CALL guessing warns once", 0x940E, 0x0280, 0x0200, {}, {}, 0x0280, true},
      {"CALL whose k + 0x10000 is past the end", 0x940E, 0x0400, 0x0200, {}, {}, 0x0400, false},
      {"CALL below the start is range checked", 0x940E, 0x0050, 0x0200, {}, {}, 0x0050, true},
  };
  // The operand gives k, and k + 0x10000 is the rival. Labels decide first. A JMP below the start
  // moves up, so 0x0050 becomes 0x10050. A CALL keeps k at the block's start or after a RET, and
  // moves up if just the upper candidate follows a RET. Where 0x10400 would pass the block's end,
  // 0x0400 stays without a warning.
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.what);
    symbol_table_clear(ctx);
    err.str("");
    // The end of flash as a byte address, so 256 KB. This is what brings in the second candidate;
    // the tests that leave it alone take k as it stands.
    ctx.layout.flash_end = 0x3FFFF;
    for (uint32_t l : c.labels) text_label(strprintf("L%x", l), l);
    std::vector<uint16_t> words(0x10200);
    // The block starts at word 0x100, so word addresses have to be shifted before they can index
    // the vector.
    for (uint32_t r : c.returns) words[r - 0x100] = 0x9508;
    words[c.pc - 0x100] = c.w;
    words[c.pc - 0x100 + 1] = c.w2;
    CodeBlock block = code_block_own(0x100, words);
    uint32_t length = 0;
    // A consistency failure is recorded for this case and the loop goes on, so one bad row does
    // not hide the rest.
    try {
      decode_text(block, c.pc, &length);
    } catch (const ExitRequest&) {
      ADD_FAILURE() << err.str();
      continue;
    }
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(block.targets[c.pc - 0x100] + 0x100, c.target);
    // Built for each case but expected just where the case asks for it. The size is in
    // hexadecimal, and k is the target finally chosen.
    std::string warning =
        "warning: probable internal error with Code Compressor, CALL with unexpected target.\n"
        "  Please contact the skarn developers\n" +
        strprintf("  pc %x k is %x start 100 size is 10200\n", c.pc,
                  static_cast<unsigned>(c.target));
    EXPECT_EQ(err.str(), c.warning ? warning : "");
    // The whole block, with the text symbols given instead of asked for.
    CodeBlock again = code_block_own(0x100, words);
    const TextSymbolWords symbols(c.labels);
    disavr_block(ctx, again, nullptr, &symbols);
    EXPECT_EQ(again.targets[c.pc - 0x100] + 0x100, c.target);
  }
}

// Bits over a dense span, a sorted list over a sparse one: the same answers.
TEST(TextSymbolWords, AnswersAsTheListOfWords) {
  // The dense set has neighbours on both sides of multiples of 64, such as 0x13F and 0x140, where
  // a bitmap passes from one 64-bit unit to the next.
  const std::vector<std::vector<uint32_t>> sets = {
      {},
      {0x40},
      {0x100, 0x101, 0x13F, 0x140, 0x17F, 0x180, 0x100},  // dense, with a duplicate
      {0x10, 0x10200, 0x3FFFF0},                          // sparse
  };
  for (const std::vector<uint32_t>& words : sets) {
    const TextSymbolWords symbols(words);
    for (const uint32_t w : words) {
      // Probes the word itself, both neighbours and the distances 63 and 64, where a slip in a bit
      // index would give a wrong answer.
      for (const int64_t d : {-1, 0, 1, 63, 64}) {
        const int64_t a = int64_t{w} + d;
        if (a < 0) continue;
        const bool listed = std::find(words.begin(), words.end(), a) != words.end();
        EXPECT_EQ(symbols.contains(static_cast<uint64_t>(a)), listed) << std::hex << a;
      }
    }
    // Far beyond the listed words, so a lookup must check its range before it indexes. For the
    // empty set this is the one probe made.
    EXPECT_FALSE(symbols.contains(0xFFFFFFFFu));
  }
}

TEST_F(Disavr, LabelsAtBothLargeDeviceCandidatesAreAConsistencyFailure) {
  ctx.layout.flash_end = 0x3FFFF;
  text_label("a", 0x0200);
  text_label("b", 0x10200);
  // Neither candidate lies in this two-word block, so the clash of labels is found before any
  // check against the block's range.
  CodeBlock block = code_block_own(0x100, {0x940C, 0x0200});
  expect_consistency_failure([&] { disavr_block(ctx, block, nullptr); },
                             "!isTextAreaSymbol(k+0x10000)");
}

TEST_F(Disavr, VectorsAreJudgedAgainstTheTextBlock) {
  CodeBlock text = code_block_own(0x10, std::vector<uint16_t>(0x10, 0));
  // The JMP goes to 0x12, inside the text block at 0x10 to 0x1F, and stays silent. The CALL to
  // 0x30 is outside and warns. The RJMP at word 4 goes to 4 + 1 + 0xF = 0x14.
  CodeBlock vectors = code_block_own(0, {0x940C, 0x0012, 0x940E, 0x0030, 0xC00F});
  disavr_vectors(ctx, vectors, text);
  // Stored relative to the vectors' own start, which is word 0, although the range check uses the
  // text block.
  EXPECT_EQ(vectors.targets[0], 0x12);
  EXPECT_EQ(vectors.targets[2], 0x30);
  EXPECT_EQ(vectors.targets[4], 0x14);
  EXPECT_EQ(vectors.info[0].marks, WI_JUMP | WI_LONG);
  EXPECT_EQ(vectors.info[0].length, 2);
  EXPECT_EQ(vectors.info[2].marks, WI_CALL | WI_LONG);
  EXPECT_EQ(vectors.info[4].length, 1);
  // Not even the targets inside the text block are marked, and its zero words carry no NOP mark,
  // so the text is consulted without being decoded.
  for (uint32_t i = 0; i < text.size; i++) EXPECT_EQ(text.info[i].marks, 0u);
  EXPECT_EQ(err.str(),
            "warning: probable internal error with Code Compressor, CALL with unexpected "
            "target.\n  Please contact the skarn developers\n  pc 2 k is 30 start 10 size is 10\n");
}

TEST_F(Disavr, VectorPlaceholdersAndWrappedRjmpsWithCallSizeOne) {
  ctx.compressor.call_size = 1;
  ctx.options.wrap_size = 8192;
  CodeBlock text = code_block_own(0x10, std::vector<uint16_t>(0x10, 0));
  // A JMP placeholder, then an RJMP -0x10 from word 1 that wraps to the top.
  CodeBlock vectors = code_block_own(0, {0x940C, 0xCFEF});
  branch_table_add(ctx, 0, 0x0015);
  disavr_vectors(ctx, vectors, text);
  // The placeholder at word 0 becomes RJMP to 0x15, with offset 0x15 - 1 = 0x14.
  EXPECT_EQ(vectors.word(0), 0xC014);
  EXPECT_EQ(vectors.targets[0], 0x15);
  // 1 + 1 - 0x11 = -15 wraps by 0x1000 words to 0x0FF1. That is outside the text block, yet an
  // RJMP gives no warning.
  EXPECT_EQ(vectors.targets[1], 0x1000 - 15);
  EXPECT_EQ(vectors.info[0].marks, WI_JUMP | WI_BRANCH);
  EXPECT_EQ(vectors.info[1].marks, WI_JUMP | WI_BRANCH);
  EXPECT_EQ(err.str(), "");
}

// ---- The edges of a block ---------------------------------------------------

TEST_F(Disavr, SkipAtTheLastWordMarksNothingBeyondIt) {
  CodeBlock block = code_block_own(0, {0x1012, 0x0000, 0xFC00});
  disavr_block(ctx, block, nullptr);
  // The skip mark is set while CPSE is decoded, before the NOP itself; decoding the NOP has to add
  // its mark without clearing that one.
  EXPECT_EQ(block.info[1].marks, WI_NOP | WI_SKIPPED);
  // SBRC stands in the last word, so there is no following entry that could take the skipped mark.
  EXPECT_EQ(block.info[2].marks, WI_SKIP);
}

TEST_F(Disavr, TwoWordInstructionCutOffByTheBlockEndStaysOneExcludedWord) {
  // LDS, STS, JMP and CALL, the instructions that need a second word.
  for (uint16_t w : {0x9180, 0x9310, 0x940C, 0x940E}) {
    SCOPED_TRACE(strprintf("word %04X", w));
    std::vector<uint16_t> words = {0x0000, w, 0x9508};  // the RET lies past the block
    CodeBlock block = code_block_own(0, words);
    // The storage still holds three words, so a decoder that ignored size would take the RET as
    // the operand and report a length of 2.
    block.size = 2;
    uint32_t length = 0;
    EXPECT_EQ(decode_text(block, 1, &length), strprintf("    // (incomplete) - %04X", w));
    EXPECT_EQ(length, 1u);
    // Excluded and without WI_LONG, so nothing that follows the marks expects a second word.
    EXPECT_EQ(block.info[1].marks, WI_EXCLUDED);
  }
  EXPECT_EQ(err.str(), "");
}

// ---- Listings ---------------------------------------------------------------

class DisavrListing : public Disavr {
 protected:
  fs::path dir;
  void SetUp() override {
    // The base fixture must run first, as it creates the text area that label lookups depend on.
    Disavr::SetUp();
    dir = fs::temp_directory_path() / ("skarn_disavr_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Decodes the whole block with a listing and returns the file's contents. The block keeps the
  // decoding's results, which the tests check afterwards.
  std::string list(CodeBlock& block, const std::string& name) {
    std::string path = (dir / name).string();
    EXPECT_TRUE(disavr_block(ctx, block, &path));
    return read_file(path);
  }
};

// Every kind of line with real two-word instructions: first-word and target
// addresses, all four marks, the <ext> line, every relative text.
TEST_F(DisavrListing, GoldenListingCallSizeTwo) {
  CodeBlock block =
      code_block_own(0x40, {
                               0xC002,          // 40 RJMP +2 -> 43
                               0x91E4,          // 41 LPM R30,Z
                               0x9180, 0x0100,  // 42 LDS R24,0x0100 (43 is its <ext>, targeted)
                               0x940E, 0x004A,  // 44 CALL 0x4A
                               0x940C, 0x0040,  // 46 JMP 0x40
                               0xF7D1,          // 48 BRNE -6 -> 43
                               0xDFFF,          // 49 RCALL to itself
                               0x0000,          // 4A NOP, replaced by a call
                               0x9003,          // 4B unknown
                               0x0000,          // 4C deleted
                               0x9508,          // 4D RET
                           });
  // Indexes are relative to the block's start, so 0xA is word 0x4A. Both marks are set before the
  // listing is made and must survive decoding to appear in it.
  block.info[0xA].marks |= WI_REPLACED;
  block.info[0xC].marks |= WI_DELETED;
  std::string listing = list(block, "cs2.dis");
  EXPECT_EQ(listing, read_file(fs::path(SKARN_TEST_DATA) / "disavr" / "call_size_2.dis"));
  // A listing also keeps each instruction's text in the block, next to the stored length.
  EXPECT_EQ(block.info[2].length, 2);
  EXPECT_EQ(block.texts[2], "    LDS     R24,0x0100");
  EXPECT_EQ(err.str(), "");
}

// The first listing of a -W link: one-word placeholders in their own form.
TEST_F(DisavrListing, GoldenListingCallSizeOne) {
  ctx.compressor.call_size = 1;
  ctx.options.wrap_size = 8192;
  CodeBlock block = code_block_own(0x10, {0x940E, 0x940C, 0x0000, 0xCFFC, 0x9508});
  // Keys are byte addresses again: 0x20 and 0x22 are the placeholders at words 0x10 and 0x11.
  branch_table_add(ctx, 0x20, 0x0014);
  branch_table_add(ctx, 0x22, 0x0FF0);
  EXPECT_EQ(list(block, "cs1.dis"),
            read_file(fs::path(SKARN_TEST_DATA) / "disavr" / "call_size_1.dis"));
  EXPECT_EQ(block.word(0), 0xD003);
  // From word 0x11 to 0x0FF0 the distance is 0x0FDE. In twelve bits that reads as -0x22, a short
  // jump back below word 0 that wraps to the top of the 0x1000-word flash.
  EXPECT_EQ(block.word(1), 0xCFDE);
}

// Decoding without a listing takes shortcuts; marks, lengths, targets,
// reference counts and words must come out as the listing's decoding makes
// them, for every word (each followed by a NOP, which skips and two-word
// forms reach).
TEST_F(DisavrListing, DecodingWithoutAListingAgreesForEveryWord) {
  std::vector<uint16_t> words;
  for (uint32_t w = 0; w <= 0xFFFF; w++) words.insert(words.end(), {static_cast<uint16_t>(w), 0});
  CodeBlock quiet = code_block_own(0x100, words);
  CodeBlock listed = code_block_own(0x100, words);
  ASSERT_TRUE(disavr_block(ctx, quiet, nullptr));
  list(listed, "all.dis");
  // Assertions stop at the first mismatch, since one slip could otherwise report up to 131 072 of
  // them. Clearing the low bit of k names the tested word even when the difference is in the NOP
  // after it.
  for (uint32_t k = 0; k < quiet.size; k++) {
    ASSERT_EQ(quiet.info[k].marks, listed.info[k].marks) << std::hex << words[k & ~1u];
    ASSERT_EQ(quiet.info[k].length, listed.info[k].length) << std::hex << words[k & ~1u];
    ASSERT_EQ(quiet.targets[k], listed.targets[k]) << std::hex << words[k & ~1u];
    ASSERT_EQ(quiet.refs[k], listed.refs[k]) << std::hex << words[k & ~1u];
    ASSERT_EQ(quiet.word(k), listed.word(k)) << std::hex << words[k & ~1u];
  }
}

TEST_F(DisavrListing, FirstLineAndLongInstructionExamples) {
  // The jump's destination 0x13 is past these eight words, so the first line alone carries an
  // address. L marks the two-word LDS and X the excluded RET.
  CodeBlock block = code_block_own(0, {0xC012, 0, 0, 0, 0, 0x9180, 0x0060, 0x9508});
  EXPECT_EQ(list(block, "a.dis"),
            "[0000]         RJMP    +0x0012           ; Destination: 0x000013\n"
            "               NOP\n"
            "               NOP\n"
            "               NOP\n"
            "               NOP\n"
            "       L       LDS     R24,0x0060\n"
            "                  <ext>\n"
            "        X      RET\n");
}

TEST_F(DisavrListing, EmptyBlockWritesNoFile) {
  CodeBlock block = code_block_own(0, {});
  std::string path = (dir / "empty.dis").string();
  // An empty block counts as success, so callers can't take a true result as proof that the file
  // exists.
  EXPECT_TRUE(disavr_block(ctx, block, &path));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(DisavrListing, ListingThatCannotBeCreatedIsReported) {
  CodeBlock block = code_block_own(0, {0x0000});
  // The parent directory does not exist, so the file can't even be opened.
  std::string path = (dir / "missing" / "prog.dis").string();
  EXPECT_FALSE(disavr_block(ctx, block, &path));
  EXPECT_EQ(err.str(), "can't write to " + path + "\n");
}

TEST_F(DisavrListing, ListingThatCannotBeWrittenIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this host";
  // Opening /dev/full succeeds and writing fails, so the error has to be noticed later, when
  // buffered text is flushed. A thousand lines make the listing several kilobytes long.
  CodeBlock block = code_block_own(0, std::vector<uint16_t>(1000, 0));
  std::string path = "/dev/full";
  EXPECT_FALSE(disavr_block(ctx, block, &path));
  EXPECT_EQ(err.str(), "can't write to /dev/full\n");
}

TEST(DisavrListingName, ReplacesTheExtensionOfTheFileName) {
  EXPECT_EQ(disavr_listing_name("prog", ".dis"), "prog.dis");
  EXPECT_EQ(disavr_listing_name("prog", ".ds2"), "prog.ds2");
  EXPECT_EQ(disavr_listing_name("prog.hex", ".dis"), "prog.dis");
  // Just the last extension is replaced.
  EXPECT_EQ(disavr_listing_name("a.b.c", ".dis"), "a.b.dis");
  // A dot in a directory name is not an extension: the search must stop at the last slash, or this
  // would become "out.dis".
  EXPECT_EQ(disavr_listing_name("out.d/prog", ".dis"), "out.d/prog.dis");
  EXPECT_EQ(disavr_listing_name("./prog", ".dis"), "./prog.dis");
  EXPECT_EQ(disavr_listing_name("../x/prog.o", ".ds2"), "../x/prog.ds2");
}

}  // namespace
}  // namespace skarn
