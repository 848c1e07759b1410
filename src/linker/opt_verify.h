// The check of a compressed program against the program it replaces, made
// after every Code Compressor run from the two programs' words alone: none of
// the compressor's own marks, label map or occurrence list is trusted. The
// driver builds the input from the image (the old program) and the job (the
// new one) and abandons the run when the check fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace skarn {

// A created procedure of the new text: [begin, end) in words from its start.
// One that ends in RET is entered by a call; any other by a jump, and it ends
// in an unconditional transfer.
struct VerifyProcedure {
  uint32_t begin = 0;
  uint32_t end = 0;
};

// A stored code address: where it is, what it referred to and what it holds
// now.
struct VerifyCodeAddress {
  uint32_t old_target = 0;  // byte address of the code it referred to
  uint32_t new_value = 0;   // the field's contents in the new program
  uint32_t mode = 0;        // relocation mode bits: R_WORDADR, R_HIBYTE, R_NEGATE
  bool immediate = false;   // an LDI-form field: new_value is its 8-bit K
  int64_t text_index = -1;  // an immediate of the old text: its word index there
};

struct VerifyInput {
  uint32_t start_pc = 0;           // word address of both texts
  std::vector<uint16_t> old_text;  // the program as the compressor found it
  std::vector<uint16_t> new_text;  // the compressed program with its procedures
  std::vector<VerifyProcedure> procedures;
  std::vector<uint16_t> old_vectors, new_vectors;    // from word address 0
  std::vector<uint16_t> old_literals, new_literals;  // function-label literals
  std::vector<VerifyCodeAddress> code_addresses;
  std::vector<uint32_t> symbols;  // byte addresses of the text symbols
  // Where the compressor moves a text symbol (asked only for those the
  // program reaches).
  std::function<uint32_t(uint32_t)> symbol_moved;
  uint32_t wrap_words = 0;  // -W: relative transfers wrap round this many words
};

// Empty when the new program executes the old one's instruction stream: every
// call or jump into a created procedure expanded, every other instruction the
// same, every transfer, skip, vector, literal, stored code address and text
// symbol on the image of its old target, and every procedure returning or
// jumping where its occurrences went on. Otherwise the first difference found.
std::string verify_compression(const VerifyInput& in);

}  // namespace skarn
