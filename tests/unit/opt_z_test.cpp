// The strongest level (-Z) on small linked images: the clean-ups (NOP,
// CALL+RET, RET after a jump) and where they must hold back, tails entered by
// a jump, and the choice against -O.
#include "linker/opt_z.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "linker/lksubs.h"
#include "linker/lksym.h"

namespace skarn {
namespace {

constexpr uint16_t A = 0xE001, B = 0xE012, C = 0xE023, D = 0xE034, E = 0xE045;
constexpr uint16_t NOP = 0x0000, RET = 0x9508, PUSH16 = 0x930F, POP16 = 0x910F;
constexpr uint16_t SBRC0 = 0xFC00;  // skips the next instruction

uint16_t rjmp(int k) {
  return static_cast<uint16_t>(0xC000 | (k & 0x0FFF));
}
uint16_t rcall(int k) {
  return static_cast<uint16_t>(0xD000 | (k & 0x0FFF));
}
uint16_t breq(int k) {
  return static_cast<uint16_t>(0xF001 | ((k & 0x7F) << 3));
}

// A -Z link of `text` at word 0x20, with one RJMP vector to its start and no
// literals; on a device with more than 64 K words of flash the vector is a
// JMP.
struct StrongLink {
  std::ostringstream out, err;
  LinkContext ctx{out, err};
  Area* text_area = nullptr;
  AreaExtent* text_extent = nullptr;

  explicit StrongLink(const std::vector<uint16_t>& text, uint32_t flash_end = 0xFFFF) {
    image_create(ctx, 0xFF, 0x200);
    ctx.layout.flash_end = flash_end;
    const bool long_vector = flash_end > 0xFFFF;
    Area& vec = ctx.areas.emplace_back();
    vec.name = "vector";
    vec.size = long_vector ? 4 : 2;
    text_area = &ctx.areas.emplace_back();
    text_area->name = "text";
    text_extent = &ctx.placement.extents.emplace_back();
    text_extent->area = text_area;
    text_area->extents.push_back(text_extent);
    text_area->size = static_cast<uint32_t>(2 * text.size());
    symbol("__func_lit_start", 0x30, false);
    symbol("__func_lit_end", 0x30, false);
    symbol("__text_start", 0x40, true);
    symbol("__text_end", static_cast<uint32_t>(0x40 + 2 * text.size()), true);
    if (long_vector) {
      put(0, 0x940C);
      put(2, 0x0020);
    } else {
      put(0, rjmp(0x1F));
    }
    for (size_t i = 0; i < text.size(); i++) put(0x40 + 2 * i, text[i]);
    ctx.options.compress = true;
    ctx.options.compress_level = 2;
    compressor_step(ctx);
  }
  void symbol(const char* name, uint32_t value, bool in_text) {
    Symbol* s = symbol_lookup(ctx, name, true);
    s->flags |= SYM_DEFINED;
    if (in_text)
      s->extent = text_extent;
    else
      s->flags |= SYM_ABSOLUTE;
    s->value = value;
  }
  void put(size_t at, uint16_t w) {
    ctx.image->bytes[at] = static_cast<uint8_t>(w);
    ctx.image->bytes[at + 1] = static_cast<uint8_t>(w >> 8);
    ctx.image->marks[at] = ctx.image->marks[at + 1] = 1;
  }
  std::vector<uint16_t> text_words() const {
    std::vector<uint16_t> w;
    for (uint32_t a = 0x40; a < 0x40 + text_area->size; a += 2)
      w.push_back(static_cast<uint16_t>(ctx.image->bytes[a] | ctx.image->bytes[a + 1] << 8));
    return w;
  }
};

TEST(Strongest, CallBeforeReturnBecomesJumpAndNopsGo) {
  // 0: RCALL 3; 1: RET; 2: NOP; 3: A; 4: B; 5: RET
  StrongLink l({rcall(2), RET, NOP, A, B, RET});
  EXPECT_TRUE(l.ctx.compressor.compressed) << l.err.str();
  // The RET and the NOP are gone; the RJMP reaches A at its new place.
  EXPECT_EQ(l.text_words(), (std::vector<uint16_t>{rjmp(0), A, B, RET}));
  EXPECT_EQ(l.err.str(), "6 words before Code Compression, 4 after. 33% reduction.\n");
}

// Each keeps every word: a RET that something reaches, a skipped call or
// jump (the skip would land on the next instruction), a NOP that is skipped,
// a call whose callee pops its own return address (it returns past an
// inline argument: as a jump it would step past its caller's caller).
TEST(Strongest, CleanUpsHoldBackWhereTheFlowDependsOnTheWord) {
  const std::vector<std::vector<uint16_t>> cases = {
      {A, rcall(1), RET, POP16, PUSH16, RET},  // the callee reads its return address
      {breq(1), rjmp(1), RET, A, RET},         // the RET after the RJMP is a label
      {SBRC0, rcall(1), RET, A, RET},          // the RCALL is skipped
      {SBRC0, rjmp(1), RET, A, RET},           // the RJMP is skipped
      {SBRC0, NOP, A, RET},                    // the NOP is skipped
  };
  for (const std::vector<uint16_t>& text : cases) {
    StrongLink l(text);
    EXPECT_FALSE(l.ctx.compressor.compressed) << testing::PrintToString(text) << l.err.str();
  }
}

// A sequence that ends the flow may push and pop unbalanced: it is entered
// by a jump, so no return address lies between its pops and the caller's
// pushes. Both sites become RJMPs to one tail.
TEST(Strongest, TailsAreEnteredByAJump) {
  const std::vector<uint16_t> tail = {POP16, A, B, C, D, E, RET};
  std::vector<uint16_t> text = {PUSH16, breq(8)};     // 1: to the second tail
  text.insert(text.end(), tail.begin(), tail.end());  // 2..8
  text.push_back(PUSH16);                             // 9
  text.insert(text.end(), tail.begin(), tail.end());  // 10..16
  StrongLink l(text);
  ASSERT_TRUE(l.ctx.compressor.compressed) << l.err.str();
  // PUSH, BREQ to the second site, the first site, PUSH, the second site,
  // and the tail after them (the BREQ spans the place after the first site).
  std::vector<uint16_t> expected = {PUSH16, breq(2), rjmp(2), PUSH16, rjmp(0)};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(l.text_words(), expected);
}

// A wait loop ends in a jump that a skip passes over to leave it: entered by
// a jump, its copy would run on past its end. It is called instead, and the
// skip lands on the procedure's RET.
TEST(Strongest, AWaitLoopLeftBySkippingItsJumpIsCalled) {
  const std::vector<uint16_t> loop = {A, B, SBRC0, rjmp(-4)};
  std::vector<uint16_t> text = {E};  // the vector's target, apart from the loops
  text.insert(text.end(), loop.begin(), loop.end());
  text.insert(text.end(), loop.begin(), loop.end());
  text.push_back(RET);
  StrongLink l(text);
  ASSERT_TRUE(l.ctx.compressor.compressed) << l.err.str();
  // The second call and the RET after it become one jump in the next run.
  std::vector<uint16_t> expected = {E, rcall(1), rjmp(0)};
  expected.insert(expected.end(), loop.begin(), loop.end());
  expected.push_back(RET);
  EXPECT_EQ(l.text_words(), expected);
}

// Past 128 KB of flash a JMP 0 (a restart) keeps its target, read from its
// own words, not moved 64 K words up.
TEST(Strongest, AJumpToZeroOnALargeDeviceStaysAtZero) {
  const std::vector<uint16_t> seq = {A, B, C, D, E, A, B};
  std::vector<uint16_t> text = seq;
  text.insert(text.end(), {0x940C, 0x0000});  // JMP 0
  text.insert(text.end(), seq.begin(), seq.end());
  text.push_back(RET);
  StrongLink l(text, 0x3FFFF);
  ASSERT_TRUE(l.ctx.compressor.compressed) << l.err.str();
  // The check reads the transfer from the words of both programs.
  EXPECT_EQ(l.err.str().find("does not run as the original"), std::string::npos) << l.err.str();
  // Its new place is in RJMP reach of 0: 0x21 + 1 - 34.
  EXPECT_EQ(l.text_words()[1], rjmp(-34));
}

// A call inside a called procedure finds the procedure's return address
// above its own: only a callee that never looks there may be called from
// one. Three pushes, each followed by RCALL G, A, B (the repeat, which pays
// only with its call) and a POP of its own; G reads SP one way or another,
// or not at all.
TEST(Strongest, ACallInACalledProcedureNeedsACalleeThatLeavesTheStack) {
  constexpr uint16_t LDI_XL_SPL = 0xE5AD, LD_ZL_XPLUS = 0x91ED, IN_ZL_SPL = 0xB7ED;
  constexpr uint16_t POP17 = 0x911F, POP18 = 0x912F;
  struct Case {
    std::vector<uint16_t> callee;
    bool compressed;
  };
  const Case cases[] = {
      {{C, RET}, true},
      {{IN_ZL_SPL, RET}, false},
      {{LDI_XL_SPL, LD_ZL_XPLUS, RET}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> text = {PUSH16, rcall(16), A, B, POP16, RET,  // G is at 18
                                  PUSH16, rcall(10), A, B, POP17, RET,
                                  PUSH16, rcall(4),  A, B, POP18, RET};
    text.insert(text.end(), c.callee.begin(), c.callee.end());
    StrongLink l(text);
    EXPECT_EQ(l.ctx.compressor.compressed, c.compressed)
        << testing::PrintToString(c.callee) << l.err.str();
  }
}

}  // namespace
}  // namespace skarn
