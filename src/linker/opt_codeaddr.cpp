// Stored code addresses under -Z: the fields that relocation remembered
// (immediates loading a code address, words and bytes of initialised data
// and of program-memory tables) make their targets labels before selection,
// and get the moved addresses once the text is rewritten. Collecting the
// fields is lkrloc's; the address map is opt_remap's.
#include <algorithm>

#include "linker/lkavr.h"
#include "linker/lkrloc.h"
#include "linker/lksubs.h"
#include "linker/optimize.h"

namespace skarn {

namespace {

// The field lies in the program text, so it moves with its instruction.
bool in_text(const CodeBlock& text, const CodeAddressField& f) {
  return f.position / 2 >= text.start_pc && f.position / 2 - text.start_pc < text.size;
}

uint32_t text_index(const CodeBlock& text, const CodeAddressField& f) {
  return f.position / 2 - text.start_pc;
}

// The field's contents for code at byte address `address`, as relocation
// stores them.
uint32_t field_value(const CodeAddressField& f, uint32_t address) {
  return (f.mode & R_WORDADR) ? address / 2 : address;
}

}  // namespace

const CodeAddressField* unusable_code_address(const CompressionJob& job,
                                              const std::vector<CodeAddressField>& fields) {
  const CodeBlock& text = job.text;
  const uint64_t text_from = 2 * uint64_t{text.start_pc};
  const uint64_t text_to = text_from + 2 * uint64_t{text.size};
  auto inside = [&](uint64_t a, uint64_t size) { return a < text_to && a + size > text_from; };
  for (const CodeAddressField& f : fields) {
    // The address must name a place of the text (its end included) ...
    if (f.target < text_from || f.target > text_to) return &f;
    // ... as a word address, unless it is the text's end: a byte address
    // inside the text is where the program reads program memory (LPM), and
    // those words are data, which the compressor would move as code.
    if (!(f.mode & R_WORDADR) && f.target < text_to) return &f;
    // ... and the field must stay where it can be written: an immediate of
    // the text, or any field of another region that the compressor leaves.
    if (f.kind == CodeAddressField::IMMEDIATE && in_text(text, f)) {
      if (f.position % 2 != 0) return &f;
      continue;
    }
    const uint32_t size = f.kind == CodeAddressField::BYTE ? 1 : 2;
    if (inside(f.position, size)) return &f;
    const uint64_t vec_to = 2 * uint64_t{job.vectors.size};
    const uint64_t lit_from = 2 * uint64_t{job.literals.start_pc};
    const uint64_t lit_to = lit_from + 2 * uint64_t{job.literals.size};
    if (f.position < vec_to || (f.position + size > lit_from && f.position < lit_to)) return &f;
  }
  return nullptr;
}

void mark_code_address_targets(const std::vector<CodeAddressField>& fields, CodeBlock& text) {
  for (const CodeAddressField& f : fields) {
    const int64_t t = f.target / 2;
    if (text.contains(t)) {
      const uint32_t i = static_cast<uint32_t>(t - text.start_pc);
      text.info[i].marks |= WI_TARGET;
      if (text.refs[i] != UINT16_MAX) text.refs[i]++;
    }
    // An immediate inside a created procedure would serve every occurrence,
    // though an equal word elsewhere may be a plain constant: it stays.
    if (f.kind == CodeAddressField::IMMEDIATE && in_text(text, f))
      text.info[text_index(text, f)].marks |= WI_EXCLUDED;
  }
}

void retarget_code_addresses(LinkContext& ctx, CompressionJob& job,
                             const std::vector<CodeAddressField>& fields, CodeBlock& rewritten) {
  job.data_writes.clear();
  for (const CodeAddressField& f : fields) {
    const uint32_t moved = map_text_address(ctx, job, f.target & ~1u) + (f.target & 1u);
    const uint32_t value = field_value(f, moved);
    if (f.kind == CodeAddressField::IMMEDIATE) {
      const uint8_t b = avr_imm8_value(moved, 0, (f.mode & R_HIBYTE) != 0, (f.mode & R_NEGATE) != 0,
                                       (f.mode & R_WORDADR) != 0);
      if (in_text(job.text, f)) {
        const int32_t ni = job.text.new_index[text_index(job.text, f)];
        rewritten.set_word(static_cast<uint32_t>(ni), avr_set_imm8(rewritten.word(ni), b));
        continue;
      }
      // An instruction outside the text, which the image holds as it is.
      const Image* image = image_find(ctx, 0, f.position + 2);
      if (!image || uint64_t{f.position} + 2 > image->size) continue;
      const auto old =
          static_cast<uint16_t>(image->bytes[f.position] | image->bytes[f.position + 1] << 8);
      const uint16_t w = avr_set_imm8(old, b);
      job.data_writes.push_back({f.position, static_cast<uint8_t>(w)});
      job.data_writes.push_back({f.position + 1, static_cast<uint8_t>(w >> 8)});
      continue;
    }
    if (f.kind == CodeAddressField::BYTE) {
      job.data_writes.push_back({f.position, static_cast<uint8_t>(value)});
      continue;
    }
    const auto lo = static_cast<uint8_t>(value), hi = static_cast<uint8_t>(value >> 8);
    job.data_writes.push_back({f.position, f.high_byte_first ? hi : lo});
    job.data_writes.push_back({f.position + 1, f.high_byte_first ? lo : hi});
  }
}

}  // namespace skarn
