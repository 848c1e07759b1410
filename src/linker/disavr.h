// AVR instruction decoding for the Code Compressor and its disassembly
// listings: the per-word marks, lengths, transfer targets and reference counts
// of a CodeBlock. Choosing the call size, building the blocks and everything
// the compressor does with the marks are left to the compressor driver.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "linker/context.h"

namespace skarn {

// The marks of a word. Bits 0-7 are mark byte 1, bits 8-15 mark byte 2,
// bits 16-23 mark byte 3. Marks take 24 bits (WordInfo keeps no more).
// Bits not named here belong to the Code Compressor.
enum WordMark : uint32_t {
  // byte 1
  WI_CALL = 0x01u,
  WI_BRANCH = 0x02u,
  WI_JUMP = 0x04u,
  WI_TARGET = 0x08u,
  WI_RETURN = 0x10u,
  WI_NOP = 0x20u,
  WI_REPLACED = 0x40u,
  WI_REGION_START = 0x80u,
  // byte 2
  WI_REGION_END = 0x01u << 8,
  WI_DELETED = 0x02u << 8,
  WI_EXCLUDED = 0x04u << 8,
  WI_EXT = 0x08u << 8,
  WI_PUSH = 0x10u << 8,
  WI_POP = 0x20u << 8,
  WI_LONG = 0x80u << 8,
  // byte 3
  WI_IGNORED = 0x01u << 16,
  WI_SKIP = 0x02u << 16,
  WI_SKIPPED = 0x04u << 16,
};

// One is kept for every word of the text: four bytes, not eight.
struct WordInfo {
  uint32_t marks : 24 = 0;  // WordMark bits; decoding only ever adds marks
  uint32_t length : 8 = 0;  // instruction length in words, on its first word only
};

// A run of instruction words with its per-word arrays. `words` points at
// 2 * size bytes, low byte first: either the memory image's own bytes (so a
// rewritten placeholder changes the image) or `owned_words`. Blocks move but
// do not copy, since a copy would alias the image or the owner's words.
struct CodeBlock {
  uint32_t size = 0;
  uint32_t start_pc = 0;  // word address of words[0]
  uint8_t* words = nullptr;
  std::vector<uint8_t> owned_words;
  std::vector<WordInfo> info;
  std::vector<int32_t> targets;    // decoded transfer target - start_pc
  std::vector<uint16_t> refs;      // transfers targeting the word (saturates)
  std::vector<std::string> texts;  // instruction texts, kept only for a listing
  std::vector<int32_t> new_index;  // index in the rewritten text

  CodeBlock() = default;
  CodeBlock(CodeBlock&&) = default;
  CodeBlock& operator=(CodeBlock&&) = default;
  CodeBlock(const CodeBlock&) = delete;
  CodeBlock& operator=(const CodeBlock&) = delete;

  uint16_t word(uint32_t index) const {
    return static_cast<uint16_t>(words[2 * index] | (words[2 * index + 1] << 8));
  }
  void set_word(uint32_t index, uint16_t w) {
    words[2 * index] = static_cast<uint8_t>(w);
    words[2 * index + 1] = static_cast<uint8_t>(w >> 8);
  }
  bool contains(int64_t word_address) const {
    return word_address >= start_pc && word_address - start_pc < size;
  }
};

// The length in words of the instruction at index i, at least 1: second words
// carry length 0, and walking from one must still advance.
inline uint32_t instruction_length(const CodeBlock& b, uint32_t i) {
  return std::max<uint32_t>(1, b.info[i].length);
}

// A block over `bytes` (2 * size of them, not owned). With `per_word_arrays`
// false only the words are there (the function-label literals need no more).
CodeBlock code_block_view(uint8_t* bytes, uint32_t start_pc, uint32_t size,
                          bool per_word_arrays = true);
// A block that owns a copy of `words`, with all per-word arrays.
CodeBlock code_block_own(uint32_t start_pc, const std::vector<uint16_t>& words);
// The same for `size` words of 0.
CodeBlock code_block_zeroed(uint32_t start_pc, uint32_t size);

// Every instruction text fits in 88 characters.
constexpr int DISAVR_TEXT_SIZE = 96;

// The word addresses of the text area's symbols, as isTextAreaSymbol knows
// them, for a pass that asks about many (JMP/CALL targets on large devices,
// -W transfers): a bit each over the span they cover, or a sorted list where
// that span is very wide.
class TextSymbolWords {
 public:
  explicit TextSymbolWords(std::vector<uint32_t> words);
  bool contains(uint64_t word_address) const;

 private:
  std::vector<uint32_t> sorted_;  // used without bits
  std::vector<uint64_t> bits_;
  uint32_t low_ = 0;
};

// Decodes the instruction at word address pc with the call size
// ctx.compressor.call_size: sets its marks, `targets` and `refs`, may turn a
// placeholder back into an RJMP/RCALL, and formats its text into `text` when
// that is not null.
// Returns its length in words; does not store it.
uint32_t disavr_decode(LinkContext& ctx, uint32_t pc, CodeBlock& block, char* text);

// Decodes a whole block, storing each instruction's length. With a listing
// name it keeps the texts and writes the listing; false when the listing
// could not be written ("can't write to %s\n" is on the error stream), so that
// the compressor can give up its run.
// `symbols`, when given, answers for isTextAreaSymbol.
bool disavr_block(LinkContext& ctx, CodeBlock& block, const std::string* listing_name,
                  const TextSymbolWords* symbols = nullptr);

// Decodes the interrupt vectors; JMP/CALL targets are adjusted and checked
// against the text block, while marks and targets go to the vectors.
void disavr_vectors(LinkContext& ctx, CodeBlock& vectors, const CodeBlock& text,
                    const TextSymbolWords* symbols = nullptr);

void disavr_mark_target(CodeBlock& block, uint32_t pc, int64_t target);

// The target of the RJMP/RCALL `w` at pc once wrap-around mode (-W) has been
// taken into account; `block` is the block being decoded.
int64_t disavr_wrap_target(LinkContext& ctx, uint16_t w, uint32_t pc, int64_t target,
                           const CodeBlock& block, const TextSymbolWords* symbols = nullptr);

// output_base with its extension (from a "." in its last path component on)
// replaced by `ext`, or with `ext` appended: "prog" + ".dis" = "prog.dis".
std::string disavr_listing_name(const std::string& output_base, const char* ext);

}  // namespace skarn
