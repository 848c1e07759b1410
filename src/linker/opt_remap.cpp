// Address remapping for the Code Compressor: the rewritten text (compressed
// program, then the created procedures) with every transfer re-encoded through
// the label map, the re-targeted vectors and function-label literals, and the
// address map that moves text symbols and debug addresses. Choosing what moves
// is opt_select's; the new indices come from opt_procs.
#include <algorithm>
#include <bit>

#include "linker/lkavr.h"
#include "linker/lksubs.h"
#include "linker/optimize.h"

namespace skarn {

namespace {

const LabelEntry* find_label(const LabelMap& labels, int32_t old_index) {
  if (!labels.label_bits.empty()) {
    const auto w = static_cast<uint32_t>(old_index) / 64;
    if (old_index < 0 || w >= labels.label_bits.size()) return nullptr;
    const uint64_t below = labels.label_bits[w] & ((uint64_t{1} << (old_index % 64)) - 1);
    if (!(labels.label_bits[w] >> (old_index % 64) & 1)) return nullptr;
    return &labels.entries[labels.labels_below[w] + static_cast<uint32_t>(std::popcount(below))];
  }
  auto it = std::lower_bound(labels.entries.begin(), labels.entries.end(), old_index,
                             [](const LabelEntry& e, int32_t x) { return e.old_index < x; });
  if (it == labels.entries.end() || it->old_index != old_index) return nullptr;
  return &*it;
}

uint32_t end_of_compressed(const CompressionJob& job) {
  return 2 * (job.compressed_text.start_pc + job.compressed_text.size);
}

}  // namespace

int32_t label_lookup(const CompressorParams& p, LabelMap& labels, int32_t old_index) {
  if (const LabelEntry* e = find_label(labels, old_index)) return e->new_index;
  compressor_message(p, "Internal Error - no target at %#x.\n", static_cast<unsigned>(old_index));
  if (p.compress_dumps == 0) throw CompressorAbandoned();
  // With -D the run goes on, so that the second listing shows the damage.
  labels.failed = true;
  return 0;
}

void build_rewritten_text(const CompressorParams& params, const CodeBlock& text,
                          const CodeBlock& miniprocs, LabelMap& labels, CodeBlock& rewritten) {
  const int64_t base = text.start_pc;
  uint32_t newi = 0;
  for (uint32_t i = 0; i < text.size; i += instruction_length(text, i)) {
    const uint32_t m = text.info[i].marks;
    const uint32_t len = text.info[i].length;
    const bool deleted = (m & WI_DELETED) != 0;
    if (!deleted) {
      if (newi + len > rewritten.size)
        consistency_failure(*params.err, "newi == miniprocs->start_pc", __FILE_NAME__, __LINE__);
      const uint16_t w = text.word(i);
      if ((m & (WI_CALL | WI_JUMP)) && (m & WI_LONG)) {
        const int64_t t = text.targets[i];
        int64_t t_new = t;
        if (t < 0 || t > text.size) {
          compressor_message(
              params, "!W warning: CALL/JMP target %#x at pc %#x is outside of the text area.\n",
              static_cast<unsigned>(base + t), i);
        } else {
          t_new = label_lookup(params, labels, static_cast<int32_t>(t));
        }
        rewritten.set_word(newi, w);
        rewritten.set_word(newi + 1, static_cast<uint16_t>((base + t_new) & 0xFFFF));
      } else if (m & (WI_CALL | WI_JUMP)) {
        const int32_t t_new = label_lookup(params, labels, text.targets[i]);
        const int32_t ni = text.new_index[i];
        rewritten.set_word(newi, avr_short_form(m & WI_CALL, int64_t{t_new} - ni - 1));
        if (params.compress_dumps > 0 && t_new == 0)
          compressor_message(params, "OLD PC %X NEW PC %X\n", static_cast<unsigned>(base + i),
                             static_cast<unsigned>(base + ni));
      } else if (m & WI_BRANCH) {
        const int32_t t_new = label_lookup(params, labels, text.targets[i]);
        const int64_t k = int64_t{t_new} - text.new_index[i] - 1;
        rewritten.set_word(newi, static_cast<uint16_t>((w & 0xFC07) | ((k & 0x7F) << 3)));
      } else {
        for (uint32_t k = 0; k < len; k++) rewritten.set_word(newi + k, text.word(i + k));
      }
    }
    // Marks of deleted words land on the next instruction written; only the
    // second listing shows them.
    if (newi < rewritten.size) rewritten.info[newi].marks |= m & (WI_EXCLUDED | WI_REPLACED);
    if (!deleted) newi += len;
  }
  if (newi != miniprocs.start_pc)
    consistency_failure(*params.err, "newi == miniprocs->start_pc", __FILE_NAME__, __LINE__);

  // Transfers inside a procedure keep their distances. Selection moves no
  // CALL; one that got here would still be re-targeted like any other.
  for (uint32_t p = 0; p < miniprocs.size; p += instruction_length(miniprocs, p)) {
    const uint32_t len = instruction_length(miniprocs, p);
    if (newi + p + len > rewritten.size)
      consistency_failure(*params.err, "newi == miniprocs->start_pc", __FILE_NAME__, __LINE__);
    if ((miniprocs.info[p].marks & WI_CALL) && len == 2) {
      rewritten.set_word(newi + p, miniprocs.word(p));
      const int32_t t_new = label_lookup(params, labels, miniprocs.targets[p]);
      rewritten.set_word(newi + p + 1, static_cast<uint16_t>((base + t_new) & 0xFFFF));
    } else {
      for (uint32_t k = 0; k < len; k++) rewritten.set_word(newi + p + k, miniprocs.word(p + k));
    }
  }
}

void retarget_entries(const CompressorParams& p, CodeBlock& vectors, CodeBlock& literals,
                      const CodeBlock& text, LabelMap& labels) {
  const int64_t base = text.start_pc;
  const uint32_t step = static_cast<uint32_t>(std::max(1, p.call_size));
  for (uint32_t v = 0; v < vectors.size; v += step) {
    const uint32_t m = vectors.info[v].marks;
    if ((m & WI_IGNORED) || !(m & (WI_JUMP | WI_CALL))) continue;
    const int32_t t_new = label_lookup(p, labels, static_cast<int32_t>(vectors.targets[v] - base));
    vectors.targets[v] = static_cast<int32_t>(base + t_new);
    // Each entry keeps its own form: a JMP or CALL gets a new second word, an
    // RJMP or RCALL a new offset (the vector block starts at word address 0).
    if ((m & WI_LONG) && v + 1 < vectors.size)
      vectors.set_word(v + 1, static_cast<uint16_t>((base + t_new) & 0xFFFF));
    else
      vectors.set_word(v, avr_short_form(m & WI_CALL, base + t_new - v - 1));
  }
  for (uint32_t i = 0; i < literals.size; i++) {
    const int32_t t_new = label_lookup(p, labels, static_cast<int32_t>(literals.word(i) - base));
    literals.set_word(i, static_cast<uint16_t>((base + t_new) & 0xFFFF));
  }
}

uint32_t map_text_address(LinkContext& ctx, CompressionJob& job, uint32_t address) {
  if (address == 0xFFFFFFFFu) return end_of_compressed(job);
  const CodeBlock& text = job.text;
  const uint32_t w = address / 2;
  if (w < text.start_pc || w > text.start_pc + text.size) {
    if (!job.in_run) return address;  // nothing of the text: nothing moved
    print_err(ctx, "Internal Error - lookup target out of range.\n");
    throw CompressorAbandoned();
  }
  uint32_t i = w - text.start_pc;
  if (i == text.size) return end_of_compressed(job);
  // A label keeps its own new index, 0 included: the start of the text is a
  // label too, and must not slide past a call placed there.
  if (const LabelEntry* e = find_label(job.labels, static_cast<int32_t>(i)))
    return 2 * (text.start_pc + static_cast<uint32_t>(e->new_index));
  while (text.info[i].marks & (WI_DELETED | WI_REPLACED | WI_EXT)) {
    if (++i == text.size) return end_of_compressed(job);
  }
  return 2 * (text.start_pc + static_cast<uint32_t>(text.new_index[i]));
}

uint32_t map_text_address(LinkContext& ctx, uint32_t address) {
  if (!ctx.compressor.job || !ctx.compressor.job->has_result) return address;
  return map_text_address(ctx, *ctx.compressor.job, address);
}

}  // namespace skarn
