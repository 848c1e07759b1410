// The Code Compressor driver: builds the job over the linked image, runs the
// steps in their fixed order (decode, fence, shorten, select, create, remap),
// computes the saving and, when the link accepts it, writes the result into
// the symbols and the image. Until then the rewritten words are held apart
// from the image, so that a run that gives up leaves the program linkable.
#include "linker/optimize.h"

#include <malloc.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linker/lkarea.h"
#include "linker/lkavr.h"
#include "linker/lknames.h"
#include "linker/lkrloc.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "linker/opt_verify.h"
#include "linker/opt_z.h"
#include "util/exit.h"
#include "util/strutil.h"

namespace skarn {

namespace {

bool is_jmp_word(uint16_t w) {
  return (w & 0xF000) == 0x9000;
}

// Under one-word calls (-W, or a vector table that does not start with a
// JMP) decoding takes every JMP/CALL of the vectors and the text for the
// placeholder of a converted branch. Any other is code for a core with long
// calls: refused here, walking each block as decoding does (LDS and STS take
// two words).
void check_long_calls(LinkContext& ctx, const CompressionJob& job) {
  const bool one_word =
      ctx.options.wrap_size != 0 || !(job.vectors.size > 0 && is_jmp_word(job.vectors.word(0)));
  if (!one_word) return;
  for (const CodeBlock* block : {&job.vectors, &job.text}) {
    for (uint32_t i = 0; i < block->size;) {
      const uint16_t w = block->word(i);
      if ((w & 0xFE0C) == AVR_JMP) {
        const uint32_t address = (block->start_pc + i) * 2;
        if (!branch_table_find(ctx, address)) {
          link_error(ctx, "JMP or CALL at 0x%X, where the program's calls take one word", address);
          throw ExitRequest(1);
        }
        i += 1;
      } else {
        i += avr_two_word(w) && i + 1 < block->size ? 2 : 1;
      }
    }
  }
}

// From here on the block's writes stay with the compressor: the image keeps
// what decoding and shortening made of the program.
void hold_apart(CodeBlock& b) {
  if (b.size == 0 || b.words == b.owned_words.data()) return;
  b.owned_words.assign(b.words, b.words + 2 * size_t{b.size});
  b.words = b.owned_words.data();
}

void mark_target(CodeBlock& text, int64_t word_address) {
  const uint32_t t = static_cast<uint32_t>(word_address - text.start_pc);
  text.info[t].marks |= WI_TARGET;
  if (text.refs[t] != UINT16_MAX) text.refs[t]++;
}

void write_block(Image& image, const CodeBlock& b) {
  const size_t from = 2 * size_t{b.start_pc};
  if (from >= image.size) return;
  const size_t n = std::min<size_t>(2 * size_t{b.size}, image.size - from);
  std::copy(b.words, b.words + n, image.bytes.begin() + static_cast<ptrdiff_t>(from));
  std::fill_n(image.marks.begin() + static_cast<ptrdiff_t>(from), n, uint8_t{1});
}

// Each occurrence keeps only its call; the procedures (bodies and RETs) cost
// their own words. Shortened transfers are not counted.
int32_t words_saved(const std::vector<Occurrence>& occurrences, int call_size,
                    uint32_t procs_size) {
  int32_t saved = 0;
  for (const Occurrence& r : occurrences) saved += r.length - call_size;
  return saved - static_cast<int32_t>(procs_size);
}

// The bytes of program memory as the new program has them, where they are
// not part of the text: the image with the run's data writes over it.
uint32_t new_byte(const Image& image, const std::unordered_map<uint32_t, uint8_t>& writes,
                  uint32_t position) {
  auto it = writes.find(position);
  if (it != writes.end()) return it->second;
  return position < image.size ? image.bytes[position] : 0xFF;
}

// Words of `count` bytes pairs from `bytes`, low byte first.
void words_of_bytes(const uint8_t* bytes, size_t count, uint16_t* w) {
  for (size_t k = 0; k < count; k++)
    w[k] = static_cast<uint16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8);
}

// Words past the image's end read 0.
std::vector<uint16_t> image_words(const Image& image, uint32_t word_address, uint32_t count) {
  std::vector<uint16_t> w(count);
  const size_t from = 2 * size_t{word_address};
  const size_t whole = from < image.size ? (image.size - from) / 2 : 0;
  if (whole > 0)
    words_of_bytes(image.bytes.data() + from, std::min<size_t>(count, whole), w.data());
  return w;
}

std::vector<uint16_t> block_words(const CodeBlock& b) {
  std::vector<uint16_t> w(b.size);
  words_of_bytes(b.words, b.size, w.data());
  return w;
}

// The symbols of the text area, listed once a job: their addresses stay
// until compressor_apply moves them.
const std::vector<TextSymbol>& job_text_symbols(LinkContext& ctx, CompressionJob& job) {
  if (job.text_symbols_listed) return job.text_symbols;
  job.text_symbols_listed = true;
  const Area* text_area = find_area(ctx, TEXT_AREA);
  if (!text_area) return job.text_symbols;
  for (Symbol* head : ctx.symbols.buckets)
    for (Symbol* s = head; s; s = s->next)
      if (s->extent && s->extent->area == text_area)
        job.text_symbols.push_back({s, symbol_value(ctx, *s), s->name == TEXT_END_SYMBOL});
  return job.text_symbols;
}

// The check of a result: the old program comes from the image (which the
// run has not written since shortening), the new one from the job.
std::string check_result(LinkContext& ctx, CompressionJob& job) {
  // The unwritten bytes read here hold the fill pattern: the blocks' (since
  // the job was built) and those of stored code addresses.
  uint32_t read_end = 2 * (job.text.start_pc + job.text.size);
  for (const CodeAddressField& f : ctx.compressor.code_addresses)
    read_end = std::max(read_end, f.position + 2);
  Image* image = image_find(ctx, 0, read_end);
  if (!image) return "no image";
  VerifyInput in;
  const CodeBlock& text = job.text;
  in.start_pc = text.start_pc;
  in.old_text = image_words(*image, text.start_pc, text.size);
  in.new_text = block_words(job.compressed_text);
  for (const auto& [begin, end] : job.procedures) in.procedures.push_back({begin, end});
  in.old_vectors = image_words(*image, 0, job.vectors.size);
  in.new_vectors = block_words(job.vectors);
  in.old_literals = image_words(*image, job.literals.start_pc, job.literals.size);
  in.new_literals = block_words(job.literals);
  std::unordered_map<uint32_t, uint8_t> writes(job.data_writes.begin(), job.data_writes.end());
  for (const CodeAddressField& f : ctx.compressor.code_addresses) {
    VerifyCodeAddress c;
    c.old_target = f.target;
    c.mode = f.mode;
    c.immediate = f.kind == CodeAddressField::IMMEDIATE;
    const uint32_t b0 = new_byte(*image, writes, f.position);
    const uint32_t b1 = new_byte(*image, writes, f.position + 1);
    if (c.immediate && text.contains(f.position / 2)) {
      c.text_index = f.position / 2 - text.start_pc;
    } else if (c.immediate) {
      const uint32_t w = b0 | b1 << 8;
      c.new_value = ((w >> 4) & 0xF0) | (w & 0x0F);
    } else if (f.kind == CodeAddressField::BYTE) {
      c.new_value = b0;
    } else {
      c.new_value = f.high_byte_first ? b0 << 8 | b1 : b1 << 8 | b0;
    }
    in.code_addresses.push_back(c);
  }
  for (const TextSymbol& t : job_text_symbols(ctx, job))
    if (!t.text_end) in.symbols.push_back(t.address);
  in.symbol_moved = [&](uint32_t address) { return map_text_address(ctx, job, address); };
  in.wrap_words = ctx.options.wrap_size / 2;
  return verify_compression(in);
}

}  // namespace

// The one-word JMP/CALL placeholders that relocation makes under -O are
// re-encoded only by decoding the text in a run with one-word calls. When no
// run can decode them (no job could be built, or the vector table makes
// JMP/CALL real two-word instructions) they are put back here as the
// RJMP/RCALL they stand for, or refused as a link without -O refuses them:
// -O must never leave a one-word JMP/CALL in the program.
static void resolve_placeholders(LinkContext& ctx) {
  uint32_t read_end = 0;
  for (const BranchTable::Entry& e : ctx.branch_table.entries)
    read_end = std::max(read_end, e.address + 2);
  Image* image = image_find(ctx, 0, read_end);
  if (!image) return;
  for (const BranchTable::Entry& e : ctx.branch_table.entries) {
    if (uint64_t{e.address} + 2 > image->size) continue;
    uint8_t* at = &image->bytes[e.address];
    const uint16_t word = static_cast<uint16_t>(at[0] | at[1] << 8);
    if (word != AVR_JMP && word != AVR_CALL) continue;
    const uint32_t target = 2 * e.target_word;
    const BranchFix fix = avr_branch_fix(target, e.address + 2, ctx.options.wrap_size, false);
    if (fix.outcome == BranchOutcome::FIELD) {
      const uint16_t rel =
          static_cast<uint16_t>((word == AVR_JMP ? AVR_RJMP : AVR_RCALL) | fix.field);
      at[0] = static_cast<uint8_t>(rel);
      at[1] = static_cast<uint8_t>(rel >> 8);
      continue;
    }
    set_error_source(ctx, std::nullopt);
    const std::string name = strprintf("0x%X", target);
    if (fix.outcome == BranchOutcome::OUT_OF_REACH)
      link_error(ctx, "offset too large for rcall or rjmp to '%s'", name.c_str());
    else
      link_error(ctx, "%s PC too large for rcall or rjmp to '%s'",
                 fix.outcome == BranchOutcome::PC_TOO_LARGE_CURRENT ? "current" : "target",
                 name.c_str());
  }
}

CompressorParams compressor_params(const LinkContext& ctx) {
  CompressorParams p;
  p.err = ctx.diag.err;
  p.call_size = ctx.compressor.call_size;
  p.wrap_size = ctx.options.wrap_size;
  p.compress_dumps = ctx.options.compress_dumps;
  p.level = ctx.options.compress_level;
  return p;
}

void compressor_message(const CompressorParams& p, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  *p.err << vstrprintf(fmt, ap);
  va_end(ap);
}

std::unique_ptr<CompressionJob> compressor_build_job(LinkContext& ctx) {
  const Area* vector = find_area(ctx, VECTOR_AREA);
  if (!vector) return nullptr;
  uint32_t lit_start, lit_end, text_start, text_end;
  if (!symbol_find_value(ctx, FUNC_LIT_START_SYMBOL, lit_start) ||
      !symbol_find_value(ctx, FUNC_LIT_END_SYMBOL, lit_end) ||
      !symbol_find_value(ctx, TEXT_START_SYMBOL, text_start) ||
      !symbol_find_value(ctx, TEXT_END_SYMBOL, text_end))
    return nullptr;
  Image* image = image_find_written(ctx, 0);
  if (!image) return nullptr;
  // Blocks view the image: each must lie inside it, and end after it starts.
  auto fits = [&](uint32_t byte_start, uint32_t words) {
    return uint64_t{byte_start} + 2 * uint64_t{words} <= image->size;
  };
  const uint32_t vec_words = vector->size / 2;
  const uint32_t lit_words = lit_end >= lit_start ? (lit_end - lit_start) / 2 : 0;
  const uint32_t text_words = text_end >= text_start ? (text_end - text_start) / 2 : 0;
  if (!fits(0, vec_words) || !fits(lit_start & ~1u, lit_words) ||
      !fits(text_start & ~1u, text_words))
    return nullptr;

  // The fill pattern is put in the unwritten bytes as far as the blocks
  // reach, not through the whole image.
  image_find(ctx, 0,
             std::max({2 * vec_words, 2 * (lit_start / 2) + 2 * lit_words,
                       2 * (text_start / 2) + 2 * text_words}));
  auto job = std::make_unique<CompressionJob>();
  job->vectors = code_block_view(image->bytes.data(), 0, vec_words);
  job->literals =
      code_block_view(image->bytes.data() + 2 * (lit_start / 2), lit_start / 2, lit_words, false);
  job->text =
      code_block_view(image->bytes.data() + 2 * (text_start / 2), text_start / 2, text_words);
  job->compressed_text.start_pc = job->text.start_pc;
  return job;
}

void mark_entry_targets(const CompressorParams& p, CodeBlock& vectors, const CodeBlock& literals,
                        CodeBlock& text) {
  for (uint32_t v = 0; v < vectors.size; v += std::max<uint32_t>(1, vectors.info[v].length)) {
    WordInfo& info = vectors.info[v];
    // Entries holding a call are followed like jumps: left alone they would
    // still point at the old address once their target moves.
    if ((info.marks & WI_IGNORED) || !(info.marks & (WI_JUMP | WI_CALL))) continue;
    const int64_t t = vectors.targets[v];
    if (!text.contains(t)) {
      compressor_message(p, "vector %d target %d start %d size %d\n", static_cast<int>(v),
                         static_cast<int>(t), static_cast<int>(text.start_pc),
                         static_cast<int>(text.size));
      compressor_message(p,
                         "Warning - interrupt vector target out of range.\n"
                         "  Possibly internal optimizer error. Please contact %s.\n",
                         support_contact);
      info.marks |= WI_IGNORED;
      continue;
    }
    mark_target(text, t);
  }
  for (uint32_t i = 0; i < literals.size; i++) {
    const uint16_t w = literals.word(i);
    if (!text.contains(w)) {
      compressor_message(p, "Internal Error - function label target out of range.\n");
      throw CompressorAbandoned();
    }
    mark_target(text, w);
  }
}

void shorten_transfers(CodeBlock& text) {
  for (uint32_t i = 0; i < text.size;) {
    WordInfo& info = text.info[i];
    const uint32_t length = std::max<uint32_t>(1, info.length);
    const uint32_t m = info.marks;
    if (m & WI_EXCLUDED) {
      i += length;
      continue;
    }
    // NOPs vanish from the rewritten text, except one that a skip jumps
    // over: without it the skip would pass over the next instruction.
    if ((m & WI_NOP) && !(m & WI_SKIPPED)) info.marks |= WI_DELETED;
    if ((m & WI_LONG) && (m & (WI_CALL | WI_JUMP)) && i + 1 < text.size) {
      const int64_t d = int64_t{text.targets[i]} - i - 1;
      if (avr_branch_reaches(d)) {
        const bool call = (m & WI_CALL) != 0;
        // A skipped JMP/CALL stays skipped: no sequence may start on it.
        info.marks =
            (m & (WI_TARGET | WI_SKIPPED)) | (call ? WI_CALL | WI_EXCLUDED : WI_JUMP | WI_BRANCH);
        info.length = 1;
        text.set_word(i, avr_short_form(call, d));
        text.info[i + 1].marks = WI_NOP | WI_DELETED;
        text.info[i + 1].length = 1;
        text.set_word(i + 1, 0x0000);
      } else if (m & WI_JUMP) {
        info.marks |= WI_EXCLUDED;  // a long JMP is never moved
      }
    }
    i += length;
  }
}

CompressorResult compressor_run(LinkContext& ctx, CompressionJob& job,
                                const std::string& output_base) {
  const LinkOptions& o = ctx.options;
  CodeBlock& text = job.text;
  job.in_run = true;
  job.has_result = false;

  // Vector entries and replacing calls are as long as the table's first entry.
  if (o.wrap_size != 0)
    ctx.compressor.call_size = 1;
  else
    ctx.compressor.call_size = job.vectors.size > 0 && is_jmp_word(job.vectors.word(0)) ? 2 : 1;
  // Two-word calls: decoding would read a placeholder as a JMP/CALL with
  // whatever follows it as its target.
  if (ctx.compressor.call_size == 2 && !ctx.branch_table.entries.empty()) {
    resolve_placeholders(ctx);
    throw CompressorAbandoned();
  }
  // The second word of a CALL/JMP, a vector entry or a literal holds 16 bits
  // of the target's word address; the high bits of a target that moves would
  // be left as they were, and created procedures could lie on the next page.
  if (uint64_t{text.start_pc} + text.size > 0x10000) {
    print_err(ctx,
              "!W warning: the program text reaches past word address 0xFFFF, beyond what the "
              "Code Compressor can re-target\n");
    throw CompressorAbandoned();
  }

  const CompressorParams p = compressor_params(ctx);
  // Symbols stay where they are until the result is applied. Decoding asks
  // about them only on large devices and under -W, for every JMP/CALL or
  // wrapped transfer: the job's list of them answers.
  std::optional<TextSymbolWords> symbol_words;
  if (o.wrap_size != 0 || ctx.layout.flash_end >= 0x20000) {
    std::vector<uint32_t> words;
    for (const TextSymbol& t : job_text_symbols(ctx, job)) words.push_back(t.address / 2);
    symbol_words.emplace(std::move(words));
  }
  const TextSymbolWords* symbols = symbol_words ? &*symbol_words : nullptr;
  disavr_vectors(ctx, job.vectors, text, symbols);
  mark_entry_targets(p, job.vectors, job.literals, text);
  if (o.compress_dumps > 0) {
    const std::string name = disavr_listing_name(output_base, ".dis");
    if (!disavr_block(ctx, text, &name, symbols)) throw CompressorAbandoned();
  } else {
    disavr_block(ctx, text, nullptr, symbols);
  }
  job.text_decoded = true;
  mark_code_address_targets(ctx.compressor.code_addresses, text);
  mark_excluded_regions(text);
  shorten_transfers(text);
  hold_apart(text);
  hold_apart(job.vectors);
  hold_apart(job.literals);
  job.labels = build_label_map(text);

  std::vector<Repeat> selected = choose_repeats(p, text);
  if (selected.empty()) {
    print_err(ctx, "no worthwhile duplicate found\n");
    job.in_run = false;
    return {};
  }

  job.miniprocs = build_procedures(p, text, selected);
  job.occurrences = list_occurrences(std::move(selected));
  CodeBlock rewritten = replace_occurrences(p, text, job.miniprocs, job.occurrences, job.labels);
  build_rewritten_text(p, text, job.miniprocs, job.labels, rewritten);

  const int32_t saved = words_saved(job.occurrences, ctx.compressor.call_size, job.miniprocs.size);

  retarget_entries(p, job.vectors, job.literals, text, job.labels);
  mark_entry_targets(p, job.vectors, job.literals, rewritten);
  if (o.compress_dumps > 0) {
    const std::string name = disavr_listing_name(output_base, ".ds2");
    if (!disavr_block(ctx, rewritten, &name, symbols)) throw CompressorAbandoned();
  }
  if (job.labels.failed) throw CompressorAbandoned();

  job.compressed_text = std::move(rewritten);
  // One entry a procedure, not one an occurrence: a procedure is known by
  // where it starts.
  job.procedures.clear();
  std::vector<bool> listed(job.miniprocs.size);
  for (const Occurrence& r : job.occurrences) {
    const auto at = static_cast<uint32_t>(r.proc_start);
    if (at < listed.size()) {
      if (listed[at]) continue;
      listed[at] = true;
    }
    const uint32_t begin = job.miniprocs.start_pc + at;
    job.procedures.emplace_back(begin, begin + static_cast<uint32_t>(r.length) + 1);
  }
  std::sort(job.procedures.begin(), job.procedures.end());
  job.procedures.erase(std::unique(job.procedures.begin(), job.procedures.end()),
                       job.procedures.end());
  retarget_code_addresses(ctx, job, ctx.compressor.code_addresses, job.compressed_text);
  job.procs_start = text.start_pc + job.miniprocs.start_pc;
  // Every text symbol must have a place in the new text before anything is
  // applied; the addresses themselves are stored by compressor_apply.
  for (const TextSymbol& t : job_text_symbols(ctx, job))
    if (!t.text_end) map_text_address(ctx, job, t.address);
  job.in_run = false;
  job.has_result = true;
  return {true, saved};
}

void compressor_apply(LinkContext& ctx, CompressionJob& job) {
  Area* text_area = find_area(ctx, TEXT_AREA);
  if (!text_area) consistency_failure(ctx, "rp", "lkmain.cpp", __LINE__);
  text_area->size = job.compressed_text.size * 2;

  // All new addresses first: the old ones are still what symbol_value gives.
  std::vector<std::pair<Symbol*, uint32_t>> moved;
  for (const TextSymbol& t : job_text_symbols(ctx, job))
    moved.emplace_back(t.symbol, map_text_address(ctx, job, t.text_end ? 0xFFFFFFFFu : t.address));
  for (auto& [s, address] : moved) set_final_value(*s, address);

  // Only writes: the unwritten bytes get their fill when they are read.
  Image* image = image_find_written(ctx, 0);
  if (!image) consistency_failure(ctx, "rp", "lkmain.cpp", __LINE__);
  const size_t old_from = 2 * size_t{job.text.start_pc};
  const size_t old_to = std::min<size_t>(old_from + 2 * size_t{job.text.size}, image->size);
  if (old_from < old_to) {
    std::fill(image->marks.begin() + static_cast<ptrdiff_t>(old_from),
              image->marks.begin() + static_cast<ptrdiff_t>(old_to), uint8_t{0});
    std::fill(image->bytes.begin() + static_cast<ptrdiff_t>(old_from),
              image->bytes.begin() + static_cast<ptrdiff_t>(old_to),
              static_cast<uint8_t>(ctx.options.fill_pattern));
  }
  write_block(*image, job.vectors);
  write_block(*image, job.literals);
  write_block(*image, job.compressed_text);
  for (const auto& [position, byte] : job.data_writes) {
    if (position >= image->size) continue;
    image->bytes[position] = byte;
    image->marks[position] = 1;
  }
}

// The check of a -Z result, its run's messages first.
static bool check_strongest(LinkContext& ctx, CompressionJob& job, const std::ostringstream& log) {
  *ctx.diag.err << log.str();
  const std::string problem = check_result(ctx, job);
  if (problem.empty()) return true;
  print_err(ctx,
            "!W warning: the -Z program does not run as the original: %s; -Z's result dropped\n",
            problem.c_str());
  if (std::getenv("SKARN_VERIFY_FATAL")) {
    set_error_source(ctx, std::nullopt);
    link_error(ctx, "the compressed program failed its check (SKARN_VERIFY_FATAL)");
  }
  return false;
}

// Decoding tells a JMP/CALL target past 128 KB, or a branch wrapped round an
// 8 KB flash (-W), by the text symbol at one of its two places; with a
// symbol at each, the text cannot be decoded. The pair's byte addresses, or
// none.
static std::optional<std::pair<uint32_t, uint32_t>> aliased_text_symbols(LinkContext& ctx,
                                                                         CompressionJob& job) {
  const bool wraps = ctx.options.wrap_size != 0, large = ctx.layout.flash_end >= 0x20000;
  if (!wraps && !large) return std::nullopt;
  std::vector<uint32_t> words;
  for (const TextSymbol& t : job_text_symbols(ctx, job)) words.push_back(t.address / 2);
  std::sort(words.begin(), words.end());
  // The words 0x1000 and 0x10000 above each, found by two cursors that only
  // move up.
  auto wrap_at = words.begin(), large_at = words.begin();
  auto has = [&](std::vector<uint32_t>::iterator& at, uint64_t w) {
    while (at != words.end() && *at < w) ++at;
    return at != words.end() && *at == w;
  };
  for (uint32_t w : words) {
    if (wraps && has(wrap_at, uint64_t{w} + 0x1000)) return std::pair{2 * w, 2 * (w + 0x1000)};
    if (large && has(large_at, uint64_t{w} + 0x10000)) return std::pair{2 * w, 2 * (w + 0x10000)};
  }
  return std::nullopt;
}

void compressor_step(LinkContext& ctx) {
  // The run's working arrays come and go in sizes of the text; freed ones
  // stay in the heap for the next instead of being unmapped, so that each
  // costs its page faults once, not once an array.
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
  std::unique_ptr<CompressionJob> job = compressor_build_job(ctx);
  if (!job) {
    resolve_placeholders(ctx);
    return;
  }
  // The text's bounds may come from symbols of other areas; the result is
  // applied to the text area, so without one there is nothing to compress.
  const Area* text_area = find_area(ctx, TEXT_AREA);
  if (!text_area) {
    print_err(ctx,
              "!W warning: the program has no '%s' area\n"
              "Code Compressor optimizer not run.\n",
              TEXT_AREA);
    resolve_placeholders(ctx);
    return;
  }
  if (const auto pair = aliased_text_symbols(ctx, *job)) {
    print_err(ctx,
              "!W warning: text symbols at 0x%X and 0x%X alias, so a transfer to either "
              "cannot be decoded\n"
              "Code Compressor optimizer not run.\n",
              static_cast<unsigned>(pair->first), static_cast<unsigned>(pair->second));
    resolve_placeholders(ctx);
    return;
  }
  const CodeAddressField* unusable = unusable_code_address(*job, ctx.compressor.code_addresses);
  if (!ctx.compressor.untracked_text_address.empty() || unusable) {
    print_err(ctx,
              "!W warning: %s: an address of the program text is stored where the Code "
              "Compressor cannot re-target it\n"
              "Code Compressor optimizer not run.\n",
              !ctx.compressor.untracked_text_address.empty()
                  ? ctx.compressor.untracked_text_address.c_str()
                  : unusable->place.c_str());
    resolve_placeholders(ctx);
    return;
  }
  check_long_calls(ctx, *job);
  // -Z runs first, on copies of its own, and is kept below when it comes out
  // smaller than -O; only the kept run's messages are shown.
  std::unique_ptr<CompressionJob> strongest;
  std::ostringstream strongest_log, plain_log;
  std::ostream* const err = ctx.diag.err;
  // The link's own stream comes back on every way out, a link error included.
  struct RestoreStream {
    LinkContext& ctx;
    std::ostream* err;
    ~RestoreStream() { ctx.diag.err = err; }
  } restore{ctx, err};
  if (ctx.options.compress_level >= 2) {
    ctx.diag.err = &strongest_log;
    strongest = compress_strongest(ctx);
    ctx.diag.err = strongest ? &plain_log : err;
  }
  ctx.compressor.job = std::move(job);
  CompressionJob& j = *ctx.compressor.job;

  CompressorResult result;
  try {
    result = compressor_run(ctx, j, ctx.options.output_base);
  } catch (const CompressorAbandoned&) {
    print_err(ctx, "Code Compressor optimizer not run.\n");
    // A run that gave up before decoding the text would leave the one-word
    // JMP/CALL placeholders of relocation in the program; decoding turns
    // them into the RJMP/RCALL they stand for.
    if (!j.text_decoded && ctx.compressor.call_size == 1) disavr_block(ctx, j.text, nullptr);
    j.text_decoded = true;
    j.in_run = false;
    j.has_result = false;
    result = {};
  }
  if (!result.has_result || result.saved <= 0) j.has_result = false;
  if (strongest) {
    ctx.diag.err = err;
    const uint32_t plain_size = j.has_result ? j.compressed_text.size : j.text.size;
    // A -Z result that fails its check gives way to the other run's.
    if (strongest->compressed_text.size < plain_size &&
        check_strongest(ctx, *strongest, strongest_log)) {
      ctx.compressor.job = std::move(strongest);
      CompressionJob& z = *ctx.compressor.job;
      print_err(ctx, "%d %s before Code Compression, %d after. %d%% reduction.\n",
                static_cast<int>(z.text.size), "words", static_cast<int>(z.compressed_text.size),
                static_cast<int>((z.text.size - z.compressed_text.size) * 100u / z.text.size));
      ctx.compressor.compressed = true;
      ctx.compressor.created_procedures_start = z.procs_start;
      compressor_apply(ctx, z);
      return;
    }
    *err << plain_log.str();
  }
  compressor_accept(ctx, j, result);
}

bool result_passes_check(LinkContext& ctx, CompressionJob& job) {
  const std::string problem = check_result(ctx, job);
  if (problem.empty()) return true;
  print_err(ctx,
            "!W warning: the compressed program does not run as the original: %s\n"
            "Code Compressor optimizer not run.\n",
            problem.c_str());
  // Tests and differential runs treat a failed check as a failure.
  if (std::getenv("SKARN_VERIFY_FATAL")) {
    set_error_source(ctx, std::nullopt);
    link_error(ctx, "the compressed program failed its check (SKARN_VERIFY_FATAL)");
  }
  job.has_result = false;
  return false;
}

void compressor_accept(LinkContext& ctx, CompressionJob& j, const CompressorResult& result) {
  if (!result.has_result || result.saved <= 0) {
    j.has_result = false;  // a result that saves nothing is discarded
    return;
  }
  // The result is checked on its own terms before anything of it is applied.
  if (!result_passes_check(ctx, j)) return;

  const uint32_t before = j.text.size;
  print_err(ctx, "%d %s before Code Compression, %d after. %d%% reduction.\n",
            static_cast<int>(before), "words", static_cast<int>(j.compressed_text.size),
            static_cast<int>(static_cast<uint32_t>(result.saved) * 100u / before));
  ctx.compressor.compressed = true;
  ctx.compressor.created_procedures_start = j.procs_start;
  compressor_apply(ctx, j);
}

}  // namespace skarn
