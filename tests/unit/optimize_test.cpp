// The Code Compressor on small hand-made instruction blocks: repeat
// selection and the movability rules, created procedures and the calls that
// replace occurrences, the rewritten text with its re-targeted transfers and
// the address map, and the driver's step over a linked image.
#include "linker/optimize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "linker/lkrloc.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "util/exit.h"

namespace skarn {
namespace {

// Plain one-word instructions (LDI R16..R21) with no marks.
constexpr uint16_t A = 0xE001, B = 0xE012, C = 0xE023, D = 0xE034, E = 0xE045, X = 0xE056,
                   Y = 0xE067;
constexpr uint16_t NOP = 0x0000, RET = 0x9508, RCALL0 = 0xD000;

uint16_t rjmp(int k) {
  return static_cast<uint16_t>(0xC000 | (k & 0x0FFF));
}
uint16_t breq(int k) {
  return static_cast<uint16_t>(0xF001 | ((k & 0x7F) << 3));
}

std::vector<uint16_t> words_of(const CodeBlock& b) {
  std::vector<uint16_t> w;
  for (uint32_t i = 0; i < b.size; i++) w.push_back(b.word(i));
  return w;
}

class Compressor : public ::testing::Test {
 protected:
  std::ostringstream out, err;
  LinkContext ctx{out, err};

  // A decoded text block as the run has it before selection.
  CodeBlock decoded(uint32_t start_pc, const std::vector<uint16_t>& words) {
    CodeBlock b = code_block_own(start_pc, words);
    disavr_block(ctx, b, nullptr);
    return b;
  }

  // The run's settings as the link now has them.
  CompressorParams params() { return compressor_params(ctx); }

  std::vector<Repeat> select(CodeBlock& text) { return choose_repeats(params(), text); }

  std::vector<const Repeat*> used(const std::vector<Repeat>& r) {
    std::vector<const Repeat*> u;
    for (const Repeat& x : r)
      if (x.count > 1) u.push_back(&x);
    return u;
  }

  // A job over owned blocks, for compressor_run.
  CompressionJob job(std::vector<uint16_t> vectors, std::vector<uint16_t> literals,
                     uint32_t text_start, std::vector<uint16_t> text) {
    CompressionJob j;
    j.vectors = code_block_own(0, vectors);
    j.literals = code_block_own(0, literals);
    j.text = code_block_own(text_start, text);
    j.compressed_text.start_pc = text_start;
    return j;
  }
};

// ---- Selection ------------------------------------------------------------

TEST_F(Compressor, OneRepeatOfFourWordsAtTwoSites) {
  CodeBlock text = decoded(0, {A, B, C, D, X, A, B, C, D, Y});
  std::vector<Repeat> r = select(text);
  auto u = used(r);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0]->length, 4);
  EXPECT_EQ(u[0]->weight, 8);
  EXPECT_EQ(u[0]->start, 0);
  EXPECT_EQ(u[0]->positions, (std::vector<int32_t>{0, 5}));
}

TEST_F(Compressor, RepeatsNeitherOverlapThemselvesNorCountBelowFourWords) {
  CodeBlock same = decoded(0, {A, A, A, A, A});
  EXPECT_TRUE(select(same).empty());
  CodeBlock three = decoded(0, {A, B, C, X, A, B, C, Y});
  EXPECT_TRUE(select(three).empty());
}

TEST_F(Compressor, RepeatsAreAtMost255WordsLong) {
  // 300 distinct LDIs twice: the full repeat's node is too deep, but its
  // later suffixes reach 255 words at nodes of their own.
  std::vector<uint16_t> w;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 300; i++)
      w.push_back(
          static_cast<uint16_t>(0xE000 | (((i & 0xFF) >> 4) << 8) | ((i >> 8) << 4) | (i & 0xF)));
    w.push_back(round == 0 ? X : Y);
  }
  CodeBlock text = decoded(0, w);
  std::vector<Repeat> r = select(text);
  auto u = used(r);
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(u[0]->length, 255);
  for (const Repeat& x : r) EXPECT_LE(x.length, 255);
}

TEST_F(Compressor, HeavierRepeatWinsOverlappingWords) {
  // B C D E occurs three times (weight 12) and beats A B C D E and B C D E X
  // (weight 10 each), whose occurrences all meet its own.
  CodeBlock text = decoded(0, {A, B, C, D, E, Y, A, B, C, D, E, X, B, C, D, E, X});
  auto r = select(text);
  auto u = used(r);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0]->length, 4);
  EXPECT_EQ(u[0]->weight, 12);
  EXPECT_EQ(u[0]->start, 1);
  EXPECT_EQ(u[0]->count, 3);
}

struct MovableCase {
  const char* name;
  std::vector<uint16_t> words;
  int32_t first, last;
  bool movable;
};

TEST_F(Compressor, MovabilityRules) {
  const uint16_t SBRS = 0xFF07, SBRC = 0xFD07, PUSH = 0x930F, POP = 0x910F, RETI = 0x9518,
                 IJMP = 0x9409, OUT_SPL = 0xBFCD, IN_SPH = 0xB7DE, CALL = 0x940E;
  const MovableCase cases[] = {
      {"plain", {A, B, C, D}, 0, 3, true},
      {"after a skip", {SBRS, A, B, C, D}, 1, 4, false},
      {"ends with a skip", {A, B, C, SBRC, D}, 0, 3, false},
      {"branch back to its first word", {X, A, B, C, rjmp(-4), D}, 1, 4, true},
      {"branch out of it", {A, B, rjmp(2), C, D, E}, 0, 3, false},
      {"label inside", {rjmp(2), X, A, B, C, D}, 2, 5, false},
      {"label on its first word", {rjmp(1), X, A, B, C, D}, 2, 5, true},
      {"balanced push and pop", {PUSH, A, B, POP}, 0, 3, true},
      {"lone pop", {A, B, C, POP}, 0, 3, false},
      {"push without pop", {PUSH, A, B, C}, 0, 3, false},
      {"return", {A, B, RET, C}, 0, 3, false},
      {"RETI", {A, B, RETI, C}, 0, 3, false},
      {"RCALL", {A, B, RCALL0, C}, 0, 3, false},
      {"IJMP", {A, B, IJMP, C}, 0, 3, false},
      {"ends on a first word of two", {A, B, C, CALL, 0x0100}, 0, 3, false},
      {"whole two-word CALL", {A, B, CALL, 0x0100}, 0, 3, false},
      {"ICALL", {A, B, 0x9509, C}, 0, 3, false},
      {"EICALL", {A, B, 0x9519, C}, 0, 3, false},
      {"SPM", {A, B, 0x95E8, C}, 0, 3, true},
      {"stack pointer set", {A, OUT_SPL, B, C}, 0, 3, false},
      {"stack pointer read", {A, B, IN_SPH, C}, 0, 3, false},
      {"stack pointer read from data space", {A, 0x9100, 0x005D, B}, 0, 3, false},
      {"stack pointer set through data space", {A, 0x9300, 0x005E, B}, 0, 3, false},
      {"other data word", {A, 0x9300, 0x0060, B}, 0, 3, true},
  };
  for (const MovableCase& c : cases) {
    CodeBlock text = decoded(0, c.words);
    const std::vector<WordInfo> before = text.info;
    EXPECT_EQ(movable_sequence(params(), text, c.first, c.last), c.movable) << c.name;
    for (size_t i = 0; i < before.size(); i++)  // the test leaves the marks as they were
      EXPECT_EQ(text.info[i].marks, before[i].marks) << c.name << " word " << i;
  }
}

TEST_F(Compressor, InternalTargetAlsoCalledFromElsewhereIsALabel) {
  // The RJMP at 4 targets word 1, which the CALL at 6 also targets.
  CodeBlock text = decoded(0, {X, A, B, C, rjmp(-4), D, 0x940E, 0x0001});
  EXPECT_FALSE(movable_sequence(params(), text, 1, 4));
}

TEST_F(Compressor, FencedRegionIsExcludedUntilItsEnd) {
  const uint16_t START = 0x23CC, END = 0x23DD;  // AND R28,R28 / AND R29,R29
  CodeBlock fenced = decoded(0, {A, START, B, C, END, D});
  mark_excluded_regions(fenced);
  for (uint32_t i = 0; i < fenced.size; i++)
    EXPECT_EQ((fenced.info[i].marks & WI_EXCLUDED) != 0, i >= 1 && i <= 4) << i;
  CodeBlock open = decoded(0, {START, B, RET, END, D});
  mark_excluded_regions(open);
  for (uint32_t i : {0u, 1u, 3u, 4u}) EXPECT_FALSE(open.info[i].marks & WI_EXCLUDED) << i;
}

// ---- Shortening -------------------------------------------------------------

TEST_F(Compressor, TransfersWithinReachBecomeOneWord) {
  std::vector<uint16_t> w(3200, A);
  auto put = [&](uint32_t at, uint16_t op, uint16_t target) {
    w[at] = op;
    w[at + 1] = target;
  };
  put(10, 0x940C, 2000);  // JMP within reach
  put(20, 0x940C, 3000);  // JMP out of reach
  put(30, 0x940E, 3000);  // CALL out of reach
  put(40, 0x940E, 41);    // CALL within reach (to its own second word)
  CodeBlock text = decoded(0, w);
  shorten_transfers(text);
  EXPECT_EQ(text.word(10), 0xC7C5);
  EXPECT_EQ(text.word(11), 0x0000);
  EXPECT_EQ(text.info[10].marks & ~WI_TARGET, WI_JUMP | WI_BRANCH);
  EXPECT_EQ(text.info[11].marks, WI_NOP | WI_DELETED);
  EXPECT_EQ(text.word(20), 0x940C);
  EXPECT_TRUE(text.info[20].marks & WI_EXCLUDED);
  EXPECT_EQ(text.word(30), 0x940E);
  EXPECT_FALSE(text.info[30].marks & WI_EXCLUDED);
  EXPECT_EQ(text.word(40), 0xD000);
  EXPECT_EQ(text.info[40].marks & ~WI_TARGET, WI_CALL | WI_EXCLUDED);
}

// A skip jumps over exactly the next instruction: the word after it must
// stay what it was, or the skip lands somewhere else.
TEST_F(Compressor, WordAfterASkipKeepsItsPlace) {
  const uint16_t SBRS = 0xFF07, CPSE = 0x1001;
  for (uint16_t skip : {SBRS, CPSE}) {
    CodeBlock nop = decoded(0, {skip, NOP, A, B});
    shorten_transfers(nop);
    EXPECT_FALSE(nop.info[1].marks & WI_DELETED) << std::hex << skip;  // a NOP it skips stays
  }
  // A skipped JMP within reach becomes an RJMP that is still skipped: no
  // sequence may start on it, even one its own jump stays inside.
  CodeBlock jmp = decoded(0, {SBRS, 0x940C, 5, A, B, C, D});
  shorten_transfers(jmp);
  EXPECT_EQ(jmp.word(1), rjmp(3));
  EXPECT_TRUE(jmp.info[1].marks & WI_SKIPPED);
  EXPECT_FALSE(movable_sequence(params(), jmp, 1, 5));
}

// ---- Procedures and calls -------------------------------------------------

struct CallCase {
  int call_size;
  uint32_t start_pc;
  std::vector<uint16_t> rewritten;
};

TEST_F(Compressor, ProceduresAndCallsForBothCallSizes) {
  const CallCase cases[] = {
      {1, 0, {0xD003, X, 0xD001, Y, A, B, C, D, RET}},
      {2, 0x30, {0x940E, 0x36, X, 0x940E, 0x36, Y, A, B, C, D, RET}},
  };
  for (const CallCase& c : cases) {
    ctx.compressor.call_size = c.call_size;
    CodeBlock text = decoded(c.start_pc, {A, B, C, D, X, A, B, C, D, Y});
    LabelMap labels = build_label_map(text);
    std::vector<Repeat> r = select(text);
    CodeBlock procs = build_procedures(params(), text, r);
    EXPECT_EQ(words_of(procs), (std::vector<uint16_t>{A, B, C, D, RET}));
    std::vector<Occurrence> occ = list_occurrences(std::move(r));
    ASSERT_EQ(occ.size(), 2u);
    CodeBlock rewritten = replace_occurrences(params(), text, procs, occ, labels);
    EXPECT_EQ(procs.start_pc, c.call_size == 1 ? 4u : 6u);
    for (uint32_t k = c.call_size; k < 4; k++) {
      EXPECT_TRUE(text.info[k].marks & WI_DELETED) << k;
      EXPECT_TRUE(text.info[5 + k].marks & WI_DELETED) << k;
    }
    build_rewritten_text(params(), text, procs, labels, rewritten);
    EXPECT_EQ(words_of(rewritten), c.rewritten) << "call size " << c.call_size;
  }
}

// Calls in a row with their arguments pushed before them and cleaned up
// after the last (as for varargs functions): the common middle holds the
// calls but none of the pushes, and the callees would read their arguments
// two bytes off inside a created procedure.
TEST_F(Compressor, SequenceHoldingACallStaysInPlace) {
  ctx.compressor.call_size = 2;
  const uint16_t CALL = 0x940E, PUSH = 0x930F, STS = 0x92F0;
  CodeBlock text =
      decoded(0, {PUSH, CALL, 20,    CALL,   21,     STS, 0x100, PUSH, CALL, 20,  CALL,
                  21,   STS,  0x100, 0x910F, 0x910F, RET, Y,     Y,    Y,    RET, RET});
  EXPECT_TRUE(select(text).empty());
}

TEST_F(Compressor, RcallBeyondReachAbandonsTheRunUnlessTheFlashWraps) {
  for (uint32_t wrap : {0u, 8192u}) {
    ctx.options.wrap_size = wrap;
    ctx.compressor.call_size = 1;
    std::vector<uint16_t> w = {A, B, C, D, X};
    w.resize(2100, Y);
    for (uint16_t k : {A, B, C, D}) w.push_back(k);
    w.push_back(RET);
    CodeBlock text = decoded(0, w);
    // Labels keep the run of Y words unmovable, so that only A B C D moves.
    for (uint32_t i = 5; i < 2100; i++) text.info[i].marks |= WI_TARGET;
    LabelMap labels = build_label_map(text);
    std::vector<Repeat> r = select(text);
    CodeBlock procs = build_procedures(params(), text, r);
    std::vector<Occurrence> occ = list_occurrences(std::move(r));
    if (wrap == 0) {
      EXPECT_THROW(replace_occurrences(params(), text, procs, occ, labels), CompressorAbandoned);
      EXPECT_NE(err.str().find("out of reach"), std::string::npos);
    } else {
      // Modulo the 4096 words of an 8 KB flash every target is in reach.
      replace_occurrences(params(), text, procs, occ, labels);
      EXPECT_EQ(text.word(0), 0xD000 | ((2099 - 0 - 1) & 0x0FFF));  // N = 2099
    }
  }
}

// ---- The run and the address map -------------------------------------------

// 0 BREQ to 6; 1-4 A B C D; 5 NOP; 6 E (a label); 7-10 A B C D; 11 RET, at
// word address 0x20 with one-word vectors: the vector targets E, a
// function-label literal too.
TEST_F(Compressor, RunRewritesTextVectorsAndLiterals) {
  CompressionJob j =
      job({rjmp(0x25)}, {0x26}, 0x20, {breq(5), A, B, C, D, NOP, E, A, B, C, D, RET});
  CompressorResult res = compressor_run(ctx, j, "prog");
  ASSERT_TRUE(res.has_result) << err.str();
  EXPECT_EQ(ctx.compressor.call_size, 1);
  EXPECT_EQ(res.saved, 1);
  EXPECT_EQ(words_of(j.compressed_text),
            (std::vector<uint16_t>{breq(1), 0xD003, E, 0xD001, RET, A, B, C, D, RET}));
  EXPECT_EQ(j.procs_start, 0x25u);
  EXPECT_EQ(j.vectors.word(0), rjmp(0x21));
  EXPECT_EQ(j.literals.word(0), 0x22);

  struct Mapped {
    uint32_t old_word, new_word;
  };
  for (Mapped m : {Mapped{0x26, 0x22}, Mapped{0x23, 0x22}, Mapped{0x2C, 0x2A}, Mapped{0x20, 0x20},
                   Mapped{0x21, 0x22}})
    EXPECT_EQ(map_text_address(ctx, j, 2 * m.old_word), 2 * m.new_word) << std::hex << m.old_word;
  EXPECT_EQ(map_text_address(ctx, j, 0xFFFFFFFFu), 2u * 0x2A);
}

TEST_F(Compressor, AddressOutsideTheTextAbandonsOnlyDuringTheRun) {
  CompressionJob j =
      job({rjmp(0x25)}, {0x26}, 0x20, {breq(5), A, B, C, D, NOP, E, A, B, C, D, RET});
  ASSERT_TRUE(compressor_run(ctx, j, "prog").has_result);
  j.in_run = true;
  EXPECT_THROW(map_text_address(ctx, j, 2 * 0x1F), CompressorAbandoned);
  EXPECT_THROW(map_text_address(ctx, j, 2 * (0x20 + 12) + 2), CompressorAbandoned);
  EXPECT_NE(err.str().find("Internal Error - lookup target out of range.\n"), std::string::npos);
  j.in_run = false;
  EXPECT_EQ(map_text_address(ctx, j, 0x10), 0x10u);  // after the run: left alone
}

TEST_F(Compressor, LabelAtTheStartOfTheTextStaysOnItsCall) {
  // The vector targets word 0, which is also the first replaced site.
  CompressionJob j = job({rjmp(0x1F)}, {}, 0x20, {A, B, C, D, X, A, B, C, D, RET});
  ASSERT_TRUE(compressor_run(ctx, j, "prog").has_result) << err.str();
  EXPECT_EQ(map_text_address(ctx, j, 2 * 0x20), 2u * 0x20);
  EXPECT_EQ(j.vectors.word(0), rjmp(0x1F));
}

// With two-word calls the word after a site's first is the call's second
// word: a label there (a loop head inside the moved sequence) goes, like the
// deleted words, to the instruction after the call, not to the text's start.
TEST_F(Compressor, LabelOnTheSecondWordOfALongCallSiteFollowsTheSite) {
  CompressionJob j =
      job({0x940C, 0x20}, {}, 0x20, {A, B, C, breq(-3), X, A, B, C, breq(-3), Y, RET});
  ASSERT_TRUE(compressor_run(ctx, j, "prog").has_result) << err.str();
  ASSERT_EQ(ctx.compressor.call_size, 2);
  // CALL p, X, CALL p, Y, RET | A B C BREQ RET
  EXPECT_EQ(map_text_address(ctx, j, 2 * (0x20 + 1)), 2u * (0x20 + 2));
  EXPECT_EQ(map_text_address(ctx, j, 2 * (0x20 + 6)), 2u * (0x20 + 5));
}

TEST_F(Compressor, EntryIntoTheMiddleOfASequenceKeepsItInPlace) {
  // A function-label literal or a vector entry at word 7, inside the second
  // A B C D: that occurrence may not move, and one alone is not worth it.
  CompressionJob lit = job({rjmp(0x1F)}, {0x27}, 0x20, {A, B, C, D, X, A, B, C, D, RET});
  EXPECT_FALSE(compressor_run(ctx, lit, "prog").has_result);
  CompressionJob vec = job({rjmp(0x1F), rjmp(0x25)}, {}, 0x20, {A, B, C, D, X, A, B, C, D, RET});
  EXPECT_FALSE(compressor_run(ctx, vec, "prog").has_result);
  EXPECT_EQ(err.str(), "no worthwhile duplicate found\nno worthwhile duplicate found\n");
}

TEST_F(Compressor, LiteralOutsideTheTextAbandonsTheRun) {
  CompressionJob j = job({rjmp(0x1F)}, {0x2A}, 0x20, {A, B, C, D, X, A, B, C, D, RET});
  EXPECT_THROW(compressor_run(ctx, j, "prog"), CompressorAbandoned);
  EXPECT_EQ(err.str(), "Internal Error - function label target out of range.\n");
}

TEST_F(Compressor, VectorBelowTheTextIsWarnedAboutAndKept) {
  CompressionJob j = job({rjmp(0x0F), rjmp(0x22)}, {}, 0x20, {A, B, C, D, X, A, B, C, D, RET});
  ASSERT_TRUE(compressor_run(ctx, j, "prog").has_result) << err.str();
  EXPECT_EQ(j.vectors.word(0), rjmp(0x0F));
  EXPECT_TRUE(j.vectors.info[0].marks & WI_IGNORED);
  EXPECT_EQ(j.vectors.word(1), rjmp(0x1F));  // X moved from 0x24 to 0x21
  const std::string e = err.str();
  EXPECT_NE(e.find("vector 0 target 16 start 32 size 10\n"), std::string::npos) << e;
  EXPECT_EQ(e.find("Warning - interrupt vector target out of range."),
            e.rfind("Warning - interrupt vector target out of range."));
}

TEST_F(Compressor, WithDumpsAMissingLabelAbandonsOnlyAfterTheSecondListing) {
  ctx.options.compress_dumps = 1;
  const std::string base = ::testing::TempDir() + "opt_dumps";
  std::remove((base + ".ds2").c_str());
  // The RJMP at 0x20 leaves the text downwards: its target is no label.
  CompressionJob j = job({rjmp(0x1F)}, {}, 0x20, {rjmp(-5), A, B, C, D, X, A, B, C, D, RET});
  EXPECT_THROW(compressor_run(ctx, j, base), CompressorAbandoned);
  const std::string e = err.str();
  EXPECT_NE(e.find("Internal Error - no target at 0xfffffffc.\nOLD PC 20 NEW PC 20\n"),
            std::string::npos)
      << e;
  EXPECT_TRUE(std::ifstream(base + ".ds2").good());
  EXPECT_FALSE(j.has_result);
}

TEST_F(Compressor, UnwritableListingAbandonsTheRun) {
  ctx.options.compress_dumps = 1;
  CompressionJob j = job({rjmp(0x1F)}, {}, 0x20, {A, B, C, D, X, A, B, C, D, RET});
  EXPECT_THROW(compressor_run(ctx, j, "/nonexistent-dir/prog"), CompressorAbandoned);
  EXPECT_EQ(err.str(), "can't write to /nonexistent-dir/prog.dis\n");
}

TEST_F(Compressor, FarCallOutsideTheTextKeepsItsTarget) {
  // Text at 0x1000; the CALL at index 5 targets word 0x10, out of RCALL reach.
  const uint16_t CALL = 0x940E;
  CompressionJob j =
      job({0x940C, 0x1000}, {}, 0x1000, {A, B, C, D, X, CALL, 0x10, A, B, C, D, RET});
  ASSERT_TRUE(compressor_run(ctx, j, "prog").has_result) << err.str();
  EXPECT_NE(err.str().find("!W warning: CALL/JMP target 0x10 at pc 0x5 is outside of the text "
                           "area.\n"),
            std::string::npos)
      << err.str();
  // CALL p, X, CALL 0x10, CALL p, RET | A B C D RET
  EXPECT_EQ(words_of(j.compressed_text), (std::vector<uint16_t>{CALL, 0x1008, X, CALL, 0x10, CALL,
                                                                0x1008, RET, A, B, C, D, RET}));
}

TEST_F(Compressor, VectorEntriesHoldingCallsFollowTheirTargets) {
  // JMP to X at 0x24, CALL to the RET at 0x29.
  CompressionJob j = job({0x940C, 0x24, 0x940E, 0x29}, {}, 0x20, {A, B, C, D, X, A, B, C, D, RET});
  ASSERT_TRUE(compressor_run(ctx, j, "prog").has_result) << err.str();
  EXPECT_EQ(words_of(j.vectors), (std::vector<uint16_t>{0x940C, 0x22, 0x940E, 0x25}));
}

// Two-word calls and jumps carry 16 bits of a word address here: a text that
// reaches past word 0xFFFF would get calls to the wrong 64K-word page.
TEST_F(Compressor, TextPastWordFFFFIsNotCompressed) {
  CompressionJob j =
      job({0x940C, 0xFFF8}, {}, 0xFFF8, {A, B, C, D, X, A, B, C, D, Y, A, B, C, D, RET});
  EXPECT_THROW(compressor_run(ctx, j, "prog"), CompressorAbandoned);
  EXPECT_EQ(err.str(),
            "!W warning: the program text reaches past word address 0xFFFF, beyond what the "
            "Code Compressor can re-target\n");
  CompressionJob below =
      job({0x940C, 0xFFF0}, {}, 0xFFF0, {A, B, C, D, X, A, B, C, D, Y, A, B, C, D, RET});
  EXPECT_TRUE(compressor_run(ctx, below, "prog").has_result) << err.str();
}

TEST_F(Compressor, NothingRepeatedPrintsSoAndGivesNoResult) {
  CompressionJob j = job({rjmp(0x1F)}, {}, 0x20, {A, B, C, X, A, B, C, RET});
  CompressorResult res = compressor_run(ctx, j, "prog");
  EXPECT_FALSE(res.has_result);
  EXPECT_EQ(res.saved, 0);
  EXPECT_EQ(err.str(), "no worthwhile duplicate found\n");
}

TEST_F(Compressor, FourWordsAtTwoSitesWithLongCallsLoseAWord) {
  CompressionJob j = job({0x940C, 0x0020}, {}, 0x20, {A, B, C, D, X, A, B, C, D, RET});
  CompressorResult res = compressor_run(ctx, j, "prog");
  EXPECT_EQ(ctx.compressor.call_size, 2);
  ASSERT_TRUE(res.has_result);
  EXPECT_EQ(res.saved, -1);
}

// Random texts made of a few repeated snippets and random words, branches and
// calls among them: a run either gives up through its own exception or
// produces a text in which every label still has a place.
TEST_F(Compressor, RandomTextsNeverBreakTheRun) {
  std::mt19937 rng(2024);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // One instruction of the usual mix; transfers reach a few words.
  auto instruction = [&](std::vector<uint16_t>& w) {
    const int k = pick(20);
    if (k < 9)
      w.push_back(static_cast<uint16_t>(0xE000 | pick(0x1000)));  // LDI
    else if (k < 11)
      w.push_back(static_cast<uint16_t>(0x2C00 | pick(0x400)));  // MOV
    else if (k == 11)
      w.push_back(breq(pick(17) - 8));
    else if (k == 12)
      w.push_back(rjmp(pick(41) - 20));
    else if (k == 13)
      w.push_back(RET);
    else if (k == 14)
      w.push_back(0x930F);  // PUSH R16
    else if (k == 15)
      w.push_back(0x910F);  // POP R16
    else if (k == 16)
      w.push_back(0xFD07);  // SBRC
    else if (k == 17)
      w.push_back(NOP);
    else if (k == 18)
      w.push_back(static_cast<uint16_t>(0xD000 | ((pick(41) - 20) & 0x0FFF)));
    else {
      w.push_back(0x9100);  // LDS R16
      w.push_back(static_cast<uint16_t>(0x100 + pick(0x100)));
    }
  };
  int produced = 0;
  for (int round = 0; round < 300; round++) {
    std::vector<std::vector<uint16_t>> snippets(4);
    for (auto& sn : snippets)
      for (int k = 0; k < 4 + pick(12); k++) instruction(sn);
    std::vector<uint16_t> w;
    while (w.size() < 200) {
      if (pick(3) == 0) {
        const auto& sn = snippets[pick(4)];
        w.insert(w.end(), sn.begin(), sn.end());
      } else {
        instruction(w);
      }
    }
    std::ostringstream e;
    LinkContext c(out, e);
    c.options.compress_dumps = 0;
    CompressionJob j =
        job({rjmp(0x1F + pick(8))}, {static_cast<uint16_t>(0x20 + pick(8))}, 0x20, w);
    try {
      CompressorResult res = compressor_run(c, j, "prog");
      if (!res.has_result) continue;
      produced++;
      for (const LabelEntry& l : j.labels.entries) {
        ASSERT_GE(l.new_index, 0);
        ASSERT_LT(static_cast<uint32_t>(l.new_index), j.compressed_text.size);
      }
      for (uint32_t a = 2 * 0x20; a <= 2 * (0x20 + j.text.size); a += 2) {
        const uint32_t m = map_text_address(c, j, a);
        ASSERT_GE(m, 2u * 0x20);
        ASSERT_LE(m, 2u * (0x20 + j.compressed_text.size));
      }
    } catch (const CompressorAbandoned&) {
    } catch (const ExitRequest&) {
      // The decoder's own checks on words it cannot place (placeholders
      // without a table entry) end the link; that is not the compressor's.
    }
  }
  EXPECT_GT(produced, 30);  // the check above saw enough finished runs
}

// ---- The link step ------------------------------------------------------------

// A linked image: one RJMP vector, a literal at byte 0x30, the text at byte
// 0x40 with symbols of the area "text".
class CompressorStep : public Compressor {
 protected:
  Area* text_area = nullptr;
  AreaExtent* text_extent = nullptr;

  void SetUp() override {
    image_create(ctx, 0xFF, 0x100);
    Area& vec = ctx.areas.emplace_back();
    vec.name = "vector";
    vec.size = 2;
    text_area = &ctx.areas.emplace_back();
    text_area->name = "text";
    text_extent = &ctx.placement.extents.emplace_back();
    text_extent->area = text_area;
    text_area->extents.push_back(text_extent);
    absolute("__func_lit_start", 0x30);
    absolute("__func_lit_end", 0x32);
    in_text("__text_start", 0x40);
    in_text("__text_end", 0x40 + 2 * 12);
    in_text("label_e", 2 * 0x26);
    const std::vector<uint16_t> text = {breq(5), A, B, C, D, NOP, E, A, B, C, D, RET};
    put(0, rjmp(0x25));
    put(0x30, 0x26);
    for (size_t i = 0; i < text.size(); i++) put(0x40 + 2 * i, text[i]);
    ctx.options.compress = true;
  }
  void absolute(const char* name, uint32_t value) {
    Symbol* s = symbol_lookup(ctx, name, true);
    s->flags |= SYM_DEFINED | SYM_ABSOLUTE;
    s->value = value;
  }
  void in_text(const char* name, uint32_t value) {
    Symbol* s = symbol_lookup(ctx, name, true);
    s->flags |= SYM_DEFINED;
    s->extent = text_extent;
    s->value = value;
  }
  void put(size_t at, uint16_t w) {
    ctx.image->bytes[at] = static_cast<uint8_t>(w);
    ctx.image->bytes[at + 1] = static_cast<uint8_t>(w >> 8);
    ctx.image->marks[at] = ctx.image->marks[at + 1] = 1;
  }
  uint16_t at(size_t a) const { return ctx.image->bytes[a] | (ctx.image->bytes[a + 1] << 8); }
  uint32_t final_of(const char* name) {
    uint32_t v = 0;
    symbol_find_value(ctx, name, v);
    return v;
  }
};

TEST_F(CompressorStep, AppliedRunRewritesImageAndSymbols) {
  compressor_step(ctx);
  EXPECT_EQ(err.str(), "12 words before Code Compression, 10 after. 8% reduction.\n");
  EXPECT_TRUE(ctx.compressor.compressed);
  EXPECT_EQ(ctx.compressor.created_procedures_start, 0x25u);
  EXPECT_EQ(at(0), rjmp(0x21));
  EXPECT_EQ(at(0x30), 0x22);
  EXPECT_EQ(at(0x40 + 2), 0xD003);
  EXPECT_EQ(final_of("__text_end"), 0x40u + 2 * 10);
  EXPECT_EQ(final_of("label_e"), 2u * 0x22);
  EXPECT_EQ(final_of("__text_start"), 0x40u);
  EXPECT_EQ(text_area->size, 20u);
  for (size_t a = 0x40 + 20; a < 0x40 + 24; a++) {
    EXPECT_EQ(ctx.image->bytes[a], 0xFF) << a;
    EXPECT_EQ(ctx.image->marks[a], 0) << a;
  }
  EXPECT_EQ(map_text_address(ctx, 2 * 0x26), 2u * 0x22);
}

// -Z: stored code addresses (here all of label_e, old word 0x26, new 0x22)
// get the moved address in their own encodings.
TEST_F(CompressorStep, StrongLevelRetargetsStoredCodeAddresses) {
  using K = CodeAddressField::Kind;
  ctx.options.compress_level = 2;
  const uint32_t e = 2 * 0x26;
  put(0x34, 0x26);                     // a word address in data
  put(0x36, 0x0026);                   // a word address, low byte only
  put(0x38, 0xE0E0 | 0x0206);          // LDI R30,lo8(pm(label_e)) outside the text
  put(0x40 + 2 * 6, 0xE040 | 0x0206);  // E becomes LDI R20,lo8(pm(label_e))
  ctx.compressor.code_addresses = {
      {0x34, e, R_WORDADR, K::WORD, false, "a(1)"},
      {0x36, e, R_WORDADR, K::BYTE, false, "a(2)"},
      {0x38, e, R_IMM8 | R_WORDADR, K::IMMEDIATE, false, "a(3)"},
      {0x40 + 2 * 6, e, R_IMM8 | R_WORDADR, K::IMMEDIATE, false, "a(4)"}};
  compressor_step(ctx);
  ASSERT_TRUE(ctx.compressor.compressed) << err.str();
  EXPECT_EQ(at(0x34), 0x22);
  EXPECT_EQ(at(0x36), 0x0022);
  EXPECT_EQ(at(0x38), 0xE0E0 | 0x0202);
  EXPECT_EQ(at(0x40 + 2 * 2), 0xE040 | 0x0202);  // E is at word 0x22 now
}

// A byte address inside the text is where the program reads program memory
// (LPM): those words may be a table, not code, and nothing may move them.
// The text's end (where the data initialisers follow) stays usable.
TEST_F(CompressorStep, StrongLevelKeepsOffTextReadAsData) {
  using K = CodeAddressField::Kind;
  ctx.options.compress_level = 2;
  put(0x38, 0xE0E0 | 0x040C);  // LDI R30,lo8(label_e) outside the text
  ctx.compressor.code_addresses = {{0x38, 2 * 0x26, R_IMM8, K::IMMEDIATE, false, "a(3)"}};
  compressor_step(ctx);
  EXPECT_FALSE(ctx.compressor.compressed);
  EXPECT_EQ(err.str(),
            "!W warning: a(3): an address of the program text is stored where the Code "
            "Compressor cannot re-target it\nCode Compressor optimizer not run.\n");
}

// A stored address inside a repeat keeps that occurrence in place (a label
// inside a sequence: only the NOP goes, and the address follows it); one
// outside the text keeps the compressor off, named.
TEST_F(CompressorStep, StrongLevelKeepsWhatItCannotMove) {
  using K = CodeAddressField::Kind;
  ctx.options.compress_level = 2;
  ctx.compressor.code_addresses = {{0x34, 2 * 0x29, R_WORDADR, K::WORD, false, "a(1)"}};
  compressor_step(ctx);
  EXPECT_EQ(err.str(), "12 words before Code Compression, 11 after. 8% reduction.\n");
  EXPECT_EQ(at(0x34), 0x28);
  EXPECT_EQ(at(0x40 + 2 * 8), C);  // the second A B C D stays, one word lower

  err.str("");
  ctx.compressor.code_addresses = {{0x34, 2 * 0x10, R_WORDADR, K::WORD, false, "a(7)"}};
  compressor_step(ctx);
  EXPECT_EQ(err.str(),
            "!W warning: a(7): an address of the program text is stored where the Code "
            "Compressor cannot re-target it\nCode Compressor optimizer not run.\n");
}

// A fault planted in a finished run (a word of the created procedure, or the
// re-encoded branch) is caught by the check: the program stays as it was,
// and with SKARN_VERIFY_FATAL the link fails.
TEST_F(CompressorStep, CheckCatchesAPlantedFault) {
  for (int fault = 0; fault < 3; fault++) {
    SCOPED_TRACE(fault);
    SetUp();  // a fresh image and symbols for each round
    err.str("");
    ctx.diag.error_count = 0;
    std::unique_ptr<CompressionJob> job = compressor_build_job(ctx);
    ASSERT_TRUE(job);
    const CompressorResult result = compressor_run(ctx, *job, "");
    ASSERT_TRUE(result.has_result);
    const std::vector<uint8_t> before = ctx.image->bytes;
    CodeBlock& t = job->compressed_text;
    if (fault == 0) t.set_word(6, E);        // the procedure's B
    if (fault == 1) t.set_word(0, breq(2));  // the BREQ one word too far
    if (fault == 2) {
      t.set_word(9, NOP);  // the procedure's RET
      ::setenv("SKARN_VERIFY_FATAL", "1", 1);
    }
    compressor_accept(ctx, *job, result);
    ::unsetenv("SKARN_VERIFY_FATAL");
    EXPECT_NE(err.str().find("!W warning: the compressed program does not run as the original"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("Code Compressor optimizer not run.\n"), std::string::npos);
    EXPECT_FALSE(ctx.compressor.compressed);
    EXPECT_EQ(ctx.image->bytes, before);
    EXPECT_EQ(ctx.diag.error_count, fault == 2 ? 1 : 0);
  }
}

TEST_F(CompressorStep, AbandonedRunLeavesImageAndSymbols) {
  put(0x30, 0x40);  // a literal far past the text
  const std::vector<uint8_t> before = ctx.image->bytes;
  compressor_step(ctx);
  EXPECT_EQ(err.str(),
            "Internal Error - function label target out of range.\n"
            "Code Compressor optimizer not run.\n");
  EXPECT_FALSE(ctx.compressor.compressed);
  EXPECT_EQ(ctx.image->bytes, before);
  EXPECT_EQ(final_of("__text_end"), 0x40u + 24);
  EXPECT_EQ(map_text_address(ctx, 2 * 0x26), 2u * 0x26);  // nothing moved
}

TEST_F(CompressorStep, RunAbandonedBeforeDecodingLeavesNoPlaceholder) {
  put(0x30, 0x40);            // a bad literal abandons the run before the text is decoded
  put(0x40 + 2 * 1, 0x940C);  // a JMP placeholder at word 0x21 for a jump to 0x2B
  branch_table_add(ctx, 0x40 + 2 * 1, 0x2B);
  compressor_step(ctx);
  EXPECT_EQ(ctx.compressor.call_size, 1);
  EXPECT_EQ(at(0x40 + 2 * 1), rjmp(0x2B - 0x21 - 1));
}

// Placeholders that no run decodes are put back as relative transfers, or
// refused like a link without -O refuses them.
TEST_F(CompressorStep, PlaceholdersWithoutADecodingRunAreResolvedOrRefused) {
  ctx.areas.front().name = "vectors";  // no job can be built
  put(0x40 + 2 * 1, 0x940E);           // a CALL placeholder at word 0x21 to 0x2B
  branch_table_add(ctx, 0x40 + 2 * 1, 0x2B);
  put(0x40 + 2 * 2, 0x940C);  // a JMP placeholder at word 0x22, 0x900 words away
  branch_table_add(ctx, 0x40 + 2 * 2, 0x22 + 1 + 0x900);
  compressor_step(ctx);
  EXPECT_EQ(at(0x40 + 2 * 1), 0xD000 | (0x2B - 0x21 - 1));
  EXPECT_EQ(at(0x40 + 2 * 2), 0x940C);
  EXPECT_EQ(err.str(), "!ERROR offset too large for rcall or rjmp to '0x1246'\n");
  EXPECT_EQ(ctx.diag.error_count, 1);
}

TEST_F(CompressorStep, PlaceholdersUnderTwoWordCallsAbandonTheRun) {
  put(0, 0x940C);  // a JMP vector: calls are two words
  put(2, 0x0021);
  put(0x40 + 2 * 2, 0x940C);
  branch_table_add(ctx, 0x40 + 2 * 2, 0x22 + 1 + 0x900);
  const std::vector<uint8_t> before = ctx.image->bytes;
  compressor_step(ctx);
  EXPECT_EQ(err.str(),
            "!ERROR offset too large for rcall or rjmp to '0x1246'\n"
            "Code Compressor optimizer not run.\n");
  EXPECT_EQ(ctx.image->bytes, before);
  EXPECT_FALSE(ctx.compressor.compressed);
}

TEST_F(CompressorStep, NoJobWithoutAVectorArea) {
  ctx.areas.front().name = "vectors";
  const std::vector<uint8_t> before = ctx.image->bytes;
  compressor_step(ctx);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(ctx.image->bytes, before);
}

}  // namespace
}  // namespace skarn
