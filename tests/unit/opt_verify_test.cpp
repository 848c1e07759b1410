// The check of a compressed program: a correct result passes, and faults
// planted in it (a corrupted created procedure, a remapped branch off by one,
// a stale vector, literal or stored code address, a skip in front of a call,
// a dropped instruction) are each caught and named.
#include "linker/opt_verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "linker/lkrloc.h"

namespace skarn {
namespace {

constexpr uint16_t A = 0xE001, B = 0xE012, C = 0xE023, D = 0xE034, E = 0xE045;
constexpr uint16_t NOP = 0x0000, RET = 0x9508, SBRS = 0xFF07;

uint16_t rjmp(int k) {
  return static_cast<uint16_t>(0xC000 | (k & 0x0FFF));
}
uint16_t rcall(int k) {
  return static_cast<uint16_t>(0xD000 | (k & 0x0FFF));
}
uint16_t breq(int k) {
  return static_cast<uint16_t>(0xF001 | ((k & 0x7F) << 3));
}

// The text at word 0x20: BREQ to E, A B C D, NOP, E (a label: the vector,
// the literal, a stored code address and a symbol all name it), A B C D,
// RET; A B C D moved into one procedure called by RCALL, the NOP dropped.
VerifyInput compressed() {
  VerifyInput in;
  in.start_pc = 0x20;
  in.old_text = {breq(5), A, B, C, D, NOP, E, A, B, C, D, RET};
  in.new_text = {breq(1), rcall(3), E, rcall(1), RET, A, B, C, D, RET};
  in.procedures = {{5, 10}};
  in.old_vectors = {rjmp(0x25)};
  in.new_vectors = {rjmp(0x21)};
  in.old_literals = {0x26};
  in.new_literals = {0x22};
  in.code_addresses = {{2 * 0x26, 0x22, R_WORDADR, false, -1}};
  // The second symbol lies in a moved sequence.
  in.symbols = {2 * 0x26, 2 * 0x23};
  in.symbol_moved = [](uint32_t a) { return a == 2 * 0x26 ? 2 * 0x22 : 2 * 0x40; };
  return in;
}

TEST(Verify, CorrectResultPasses) {
  EXPECT_EQ(verify_compression(compressed()), "");
}

TEST(Verify, PlantedFaultsAreCaught) {
  struct Case {
    const char* name;
    std::function<void(VerifyInput&)> plant;
    const char* message;
  };
  const Case cases[] = {
      {"corrupted procedure word", [](VerifyInput& in) { in.new_text[7] = E; },
       "instructions differ at old 0x23, new 0x27"},
      {"procedure without its RET", [](VerifyInput& in) { in.new_text[9] = NOP; },
       "created procedure at 0x25 runs past its end"},
      {"remapped branch off by one", [](VerifyInput& in) { in.new_text[0] = breq(2); },
       "the transfer at old 0x20 to 0x26 lands on 0x23"},
      {"call to the wrong procedure word", [](VerifyInput& in) { in.new_text[3] = rcall(2); },
       "instruction kinds differ at old 0x27, new 0x23"},
      {"stale vector", [](VerifyInput& in) { in.new_vectors = in.old_vectors; },
       "vector 0 does not reach the image of its target"},
      {"stale literal", [](VerifyInput& in) { in.new_literals = in.old_literals; },
       "function-label literal 0 does not hold the image of 0x26"},
      {"stale stored code address", [](VerifyInput& in) { in.code_addresses[0].new_value = 0x26; },
       "the stored code address 0x4c holds 0x26, not 0x22"},
      {"symbol off its instruction",
       [](VerifyInput& in) {
         in.symbol_moved = [](uint32_t a) { return a == 2 * 0x26 ? 2 * 0x23 : 2 * 0x40; };
       },
       "text symbol at 0x4c moved to 0x46, not 0x44"},
      {"instruction lost", [](VerifyInput& in) { in.new_text[2] = RET; },
       "instruction kinds differ at old 0x26, new 0x22"},
      {"skip in front of a call",
       [](VerifyInput& in) {
         in = VerifyInput{};
         in.start_pc = 0x20;
         in.old_text = {E, A, B, C, D, E, SBRS, A, B, C, D, RET};  // SBRS skips the second A
         in.new_text = {E, rcall(4), E, SBRS, rcall(1), RET, A, B, C, D, RET};
         in.procedures = {{6, 11}};
       },
       "instruction kinds differ at old 0x27, new 0x24"},
  };
  for (const Case& c : cases) {
    VerifyInput in = compressed();
    c.plant(in);
    EXPECT_EQ(verify_compression(in), c.message) << c.name;
  }
}

// A procedure entered by a jump ends in its unconditional transfer.
TEST(Verify, JumpEnteredProcedure) {
  VerifyInput in;
  in.start_pc = 0x30;
  // A B C D RET at 0 and 5: moved whole, entered by JMP (no return address).
  in.old_text = {A, B, C, D, RET, A, B, C, D, RET};
  in.new_text = {0x940C, 0x34, 0x940C, 0x34, A, B, C, D, RET};
  in.procedures = {{4, 9}};
  EXPECT_EQ(verify_compression(in), "");
  in.new_text[8] = NOP;  // no longer ends in the transfer
  EXPECT_NE(verify_compression(in), "");
}

// CALL followed by RET may become one jump to the callee, unless a skip
// stands before the call (it would skip the jump, not just the call).
TEST(Verify, CallAndReturnBecomeAJump) {
  VerifyInput in;
  in.start_pc = 0x40;
  in.old_text = {rcall(2), NOP, RET, B, RET};  // a shortened CALL to B, then RET
  in.new_text = {rjmp(0), B, RET};
  EXPECT_EQ(verify_compression(in), "");
  in.old_text = {SBRS, rcall(2), NOP, RET, B, RET};
  in.new_text = {SBRS, rjmp(0), B, RET};
  EXPECT_EQ(verify_compression(in), "instruction kinds differ at old 0x41, new 0x41");
}

// Results whose every instruction matches its old one, wrong all the same:
// the program falls into a procedure, a RET that a skip or a dropped NOP's
// label still reaches is gone, a called procedure reads the stack pointer or
// pops what its caller pushed (its own return address lies there now).
TEST(Verify, WrongFlowAroundMatchingWordsIsCaught) {
  constexpr uint16_t IN_SPL = 0xB78D, POP24 = 0x918F, PUSH24 = 0x938F;
  struct Case {
    const char* name;
    std::vector<uint16_t> old_text, new_text;
    std::vector<VerifyProcedure> procedures;
    const char* message;
  };
  const Case cases[] = {
      {"falls into a procedure",
       {A, B, RET},
       {A, E, RET, B, RET},
       {{1, 3}},
       "the program runs into the created procedure at 0x21"},
      {"falls into procedures at the end",
       {A, B},
       {A, B, E, RET},
       {{2, 4}},
       "the program runs into the created procedure at 0x22"},
      {"RET after a skipped jump dropped",
       {SBRS, rjmp(1), RET, A, RET},
       {SBRS, rjmp(0), A, RET},
       {},
       "instruction kinds differ at old 0x22, new 0x22"},
      {"RET after a labelled NOP dropped",
       {breq(1), rjmp(2), NOP, RET, A, RET},
       {breq(1), rjmp(0), A, RET},
       {},
       "instruction kinds differ at old 0x23, new 0x22"},
      {"called procedure reads SP",
       {IN_SPL, A, B, IN_SPL, A, B, RET},
       {rcall(2), rcall(1), RET, IN_SPL, A, B, RET},
       {{3, 7}},
       "a called procedure at 0x23 reads or moves the stack pointer"},
      {"called procedure pops its caller's push",
       {PUSH24, POP24, A, B, PUSH24, POP24, A, B, RET},
       {PUSH24, rcall(3), PUSH24, rcall(1), RET, POP24, A, B, RET},
       {{5, 9}},
       "a called procedure at 0x25 pops what it did not push"},
  };
  for (const Case& c : cases) {
    VerifyInput in;
    in.start_pc = 0x20;
    in.old_text = c.old_text;
    in.new_text = c.new_text;
    in.procedures = c.procedures;
    EXPECT_EQ(verify_compression(in), c.message) << c.name;
  }
  // Balanced pushes and pops inside a called procedure are fine.
  VerifyInput in;
  in.start_pc = 0x20;
  in.old_text = {PUSH24, A, POP24, PUSH24, A, POP24, RET};
  in.new_text = {rcall(2), rcall(1), RET, PUSH24, A, POP24, RET};
  in.procedures = {{3, 7}};
  EXPECT_EQ(verify_compression(in), "");
}

}  // namespace
}  // namespace skarn
