// Procedure creation for the Code Compressor: the label map, one created
// procedure per chosen repeat (its words and a RET), the occurrences by
// position, their replacement by calls and the new index of every surviving
// instruction. Laying out and re-encoding the rewritten text is opt_remap's.
#include <algorithm>

#include "linker/lkavr.h"
#include "linker/lksubs.h"
#include "linker/optimize.h"
#include "util/radixsort.h"

namespace skarn {

namespace {

bool used(const Repeat& r) {
  return r.count > 1;
}

// Only a wrap-around device (-W) may take an RCALL's offset modulo its 4096
// words.
bool rcall_reaches(const CompressorParams& p, int64_t offset) {
  return p.wrap_size != 0 || avr_branch_reaches(offset);
}

}  // namespace

LabelMap build_label_map(const CodeBlock& text) {
  LabelMap map;
  map.label_bits.assign(size_t{text.size} / 64 + 1, 0);
  map.labels_below.assign(map.label_bits.size(), 0);
  for (uint32_t i = 0; i < text.size; i++) {
    if (i % 64 == 0) map.labels_below[i / 64] = static_cast<uint32_t>(map.entries.size());
    if (text.info[i].marks & WI_TARGET) {
      map.entries.push_back({static_cast<int32_t>(i), 0});
      map.label_bits[i / 64] |= uint64_t{1} << (i % 64);
    }
  }
  return map;
}

CodeBlock build_procedures(const CompressorParams& p, const CodeBlock& text,
                           std::vector<Repeat>& repeats) {
  uint32_t size = 0;
  for (const Repeat& r : repeats)
    if (used(r)) size += static_cast<uint32_t>(r.length) + 1;
  CodeBlock procs = code_block_zeroed(0, size);

  uint32_t o = 0;
  for (Repeat& r : repeats) {
    if (!used(r)) continue;
    r.proc_start = static_cast<int32_t>(o);
    // The copy comes from the lowest occurrence, before any site is rewritten.
    int32_t j = 0;
    while (j < r.length) {
      const uint32_t from = static_cast<uint32_t>(r.start + j);
      const uint32_t len = instruction_length(text, from);
      if (from + len > text.size || o + len > size) break;
      for (uint32_t k = 0; k < len; k++) {
        procs.info[o + k] = text.info[from + k];
        procs.set_word(o + k, text.word(from + k));
      }
      if (text.info[from].marks & WI_CALL) procs.targets[o] = text.targets[from];
      o += len;
      j += static_cast<int32_t>(len);
    }
    if (j != r.length) consistency_failure(*p.err, "j == repeat->length", __FILE_NAME__, __LINE__);
    procs.set_word(o, AVR_RET);
    procs.info[o] = WordInfo{};
    procs.info[o].length = 1;
    o += 1;
  }
  if (o != size) consistency_failure(*p.err, "pc == size", __FILE_NAME__, __LINE__);
  return procs;
}

std::vector<Occurrence> list_occurrences(std::vector<Repeat>&& repeats) {
  std::vector<Occurrence> list;
  for (const Repeat& r : repeats)
    if (used(r))
      for (int32_t j = 0; j < r.count; j++)
        list.push_back({r.positions[j], r.length, r.proc_start});
  // Positions are distinct and not negative: sorted by their bytes.
  radix_sort_by(
      list, [](const Occurrence& o) { return static_cast<uint32_t>(o.position); }, 0, 4);
  repeats.clear();
  return list;
}

int32_t compute_new_indices(CodeBlock& text, LabelMap& labels) {
  int32_t sum = 0;
  for (uint32_t i = 0; i < text.size; i += instruction_length(text, i)) {
    text.new_index[i] = sum;
    if (!(text.info[i].marks & WI_DELETED)) sum += text.info[i].length;
    // A second word (of a kept two-word instruction, or of a two-word call
    // at a site) goes where the next instruction goes, as deleted words do:
    // a label there must not fall back to index 0.
    for (uint32_t k = 1; k < instruction_length(text, i) && i + k < text.size; k++)
      text.new_index[i + k] = sum;
  }
  for (LabelEntry& e : labels.entries) e.new_index = text.new_index[e.old_index];
  return sum;
}

CodeBlock replace_occurrences(const CompressorParams& params, CodeBlock& text, CodeBlock& miniprocs,
                              const std::vector<Occurrence>& occurrences, LabelMap& labels) {
  const uint32_t call_size = static_cast<uint32_t>(params.call_size);
  for (const Occurrence& r : occurrences) {
    const uint32_t p = static_cast<uint32_t>(r.position);
    for (uint32_t k = 0; k < call_size; k++) text.info[p + k] = WordInfo{};
    text.info[p].marks = WI_REPLACED;
    text.info[p].length = static_cast<uint8_t>(call_size);
    if (call_size == 2) text.info[p + 1].marks = WI_EXT;
    for (uint32_t k = call_size; k < static_cast<uint32_t>(r.length); k++) {
      text.info[p + k].marks |= WI_DELETED;
      text.info[p + k].length = 1;
    }
  }

  const int32_t n = compute_new_indices(text, labels);
  miniprocs.start_pc = static_cast<uint32_t>(n);

  for (const Occurrence& r : occurrences) {
    const uint32_t p = static_cast<uint32_t>(r.position);
    const int64_t callee = int64_t{text.start_pc} + n + r.proc_start;
    if (call_size == 2) {
      text.set_word(p, AVR_CALL);
      text.set_word(p + 1, static_cast<uint16_t>(callee & 0xFFFF));
    } else {
      const int64_t caller = int64_t{text.start_pc} + text.new_index[p];
      const int64_t offset = callee - caller - 1;
      if (!rcall_reaches(params, offset)) {
        // The offset would wrap to some other address of the program.
        compressor_message(params, "Internal Error - created procedure out of reach at %#x.\n",
                           static_cast<unsigned>(caller));
        throw CompressorAbandoned();
      }
      text.set_word(p, avr_short_form(true, offset));
    }
  }
  // The rewritten text needs its marks and reference counts; transfer targets
  // only for the -D listing that decodes it, new indices never.
  CodeBlock rewritten =
      code_block_view(nullptr, text.start_pc, static_cast<uint32_t>(n) + miniprocs.size, false);
  rewritten.owned_words.assign(2 * size_t{rewritten.size}, 0);
  rewritten.words = rewritten.owned_words.data();
  rewritten.info.resize(rewritten.size);
  rewritten.refs.resize(rewritten.size);
  if (params.compress_dumps > 0) rewritten.targets.resize(rewritten.size);
  return rewritten;
}

}  // namespace skarn
