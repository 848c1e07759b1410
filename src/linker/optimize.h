// The Code Compressor (-O): repeated instruction sequences of the linked text
// become created procedures reached by calls, and every address into the text
// is moved to match. The driver lives in optimize.cpp, selection in
// opt_select.cpp, procedure creation in opt_procs.cpp and remapping in
// opt_remap.cpp; decoding and listings are disavr's, the tree is util's.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "linker/context.h"
#include "linker/disavr.h"
#include "util/suffixtree.h"
#include "util/xhashtable.h"

namespace skarn {

// The compressor gives up its run: the message is already on the error
// stream, and the driver's compressor step links the program uncompressed.
class CompressorAbandoned : public std::exception {
 public:
  const char* what() const noexcept override { return "Code Compressor run abandoned"; }
};

// A repeated word sequence and the occurrences still wanted for it.
struct Repeat {
  int32_t start = 0;   // lowest of positions
  int32_t length = 0;  // 4 to 255 words
  int32_t count = 0;   // entries of positions in use
  std::vector<int32_t> positions;
  int32_t weight = 0;      // count * length as recorded, before any drop
  int32_t proc_start = 0;  // index of its procedure within miniprocs
};

struct Occurrence {
  int32_t position;
  int32_t length;
  int32_t proc_start;
};

// Every word of the text that something targets, with where it goes. Entries
// are in ascending old_index order (binary search).
struct LabelEntry {
  int32_t old_index;
  int32_t new_index;
};

struct LabelMap {
  std::vector<LabelEntry> entries;
  bool failed = false;  // a lookup failed while -D let the run go on
  // Filled by build_label_map: a bit for each old index that is a label, and
  // the number of labels below each 64 of them, so that a lookup is a bit
  // count. A map without them (entries added by hand) is searched instead.
  std::vector<uint64_t> label_bits;
  std::vector<uint32_t> labels_below;
};

// A symbol of the text area with its address before compression.
struct TextSymbol {
  Symbol* symbol;
  uint32_t address;
  bool text_end;  // the end of the text, which moves to the end of the new one
};

struct CompressionJob {
  CodeBlock vectors;
  CodeBlock literals;
  CodeBlock text;
  CodeBlock compressed_text;  // size 0 until a run succeeds
  bool has_result = false;
  uint32_t procs_start = 0;  // word address of the first created procedure
  // Every created procedure: [begin, end) in words of compressed_text, for
  // the check of the result.
  std::vector<std::pair<uint32_t, uint32_t>> procedures;

  // Working results of the run, kept for map_text_address.
  LabelMap labels;
  CodeBlock miniprocs;
  std::vector<Occurrence> occurrences;
  // -Z: bytes of program memory outside the text that hold stored code
  // addresses, with their new contents; written when the result is applied.
  std::vector<std::pair<uint32_t, uint8_t>> data_writes;
  // Every symbol of the text area in table order, listed on first use
  // (job_text_symbols): the table's chains are slow to walk.
  std::vector<TextSymbol> text_symbols;
  bool text_symbols_listed = false;
  bool in_run = false;        // a failed address lookup can still abandon the run
  bool text_decoded = false;  // placeholders in the text are real instructions
};

// What the steps of a run read of the link: its settings, fixed when the run
// starts, and the stream their messages go to (the link's error stream).
struct CompressorParams {
  std::ostream* err = nullptr;
  int call_size = 2;       // words of a call to a created procedure and of a vector entry
  uint32_t wrap_size = 0;  // -W: relative transfers wrap round the 8 KB flash
  int compress_dumps = 0;  // -D: listings; a failed lookup waits for the second one
  int level = 1;           // 1: -O, 2: -Z
};

CompressorParams compressor_params(const LinkContext& ctx);

// Writes a message of the run as it stands.
void compressor_message(const CompressorParams& p, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// ---- Driver (optimize.cpp) --------------------------------------------------

// The job over the image, or null without an area "vector" or one of the
// four bound symbols.
std::unique_ptr<CompressionJob> compressor_build_job(LinkContext& ctx);

struct CompressorResult {
  bool has_result = false;  // the label map and compressed text are ready
  int32_t saved = 0;        // words saved, 0 unless the run reached its end
};

// Throws CompressorAbandoned when it gives up.
CompressorResult compressor_run(LinkContext& ctx, CompressionJob& job,
                                const std::string& output_base);

// Gives the text symbols their new addresses and writes the compressed
// program (text, vectors, literals) into the image.
void compressor_apply(LinkContext& ctx, CompressionJob& job);

// The link driver's step: job, run, then compressor_accept.
void compressor_step(LinkContext& ctx);

// What becomes of a run's result: discarded when it saves nothing; checked
// against the old program (verify_compression), and abandoned with a warning
// when the check fails (a link error as well with SKARN_VERIFY_FATAL set);
// else the statistics line and compressor_apply.
void compressor_accept(LinkContext& ctx, CompressionJob& job, const CompressorResult& result);

// The check of a finished result (of either level) before it is applied;
// false, with the warning printed, when it fails.
bool result_passes_check(LinkContext& ctx, CompressionJob& job);

// Run steps, in run order.
void mark_entry_targets(const CompressorParams& p, CodeBlock& vectors, const CodeBlock& literals,
                        CodeBlock& text);
void shorten_transfers(CodeBlock& text);

// ---- Selection (opt_select.cpp) ---------------------------------------------

constexpr int32_t MIN_REPEAT_LENGTH = 4;
constexpr int32_t MAX_REPEAT_LENGTH = 255;
constexpr int32_t REPEAT_TERMINATOR = 0x10000;  // no 16-bit word equals it

void mark_excluded_regions(CodeBlock& text);
// One symbol per word, then the terminator.
std::vector<int32_t> repeat_symbols(const CodeBlock& text);
XHashTable* repeat_table_create(uint32_t text_size);
void gather_repeats(XHashTable* table, Arena* repeat_arena, const std::vector<int32_t>& symbols);
// The recorded repeats that keep two or more occurrences, by falling weight,
// occurrences thinned to those kept; empty when there is none.
std::vector<Repeat> select_repeats(const CompressorParams& p, CodeBlock& text, XHashTable* table);
// The whole selection over the decoded text: the repeats gathered from its
// suffix array (the suffix tree's statistics with -D) and the choice; the working storage is
// released on every way out.
std::vector<Repeat> choose_repeats(const CompressorParams& p, CodeBlock& text);
bool movable_sequence(const CompressorParams& p, CodeBlock& text, int32_t first, int32_t last);

// ---- Procedure creation (opt_procs.cpp) -------------------------------------

LabelMap build_label_map(const CodeBlock& text);
CodeBlock build_procedures(const CompressorParams& p, const CodeBlock& text,
                           std::vector<Repeat>& repeats);
std::vector<Occurrence> list_occurrences(std::vector<Repeat>&& repeats);
// Marks and calls at the sites, new indices; the empty rewritten block (with
// transfer targets only under -D, and no new indices).
CodeBlock replace_occurrences(const CompressorParams& p, CodeBlock& text, CodeBlock& miniprocs,
                              const std::vector<Occurrence>& occurrences, LabelMap& labels);
int32_t compute_new_indices(CodeBlock& text, LabelMap& labels);

// ---- Stored code addresses, -Z (opt_codeaddr.cpp) --------------------------

// The first field the run cannot keep right (its address lies outside the
// text, or the field lies where the compressor rewrites), or null.
const CodeAddressField* unusable_code_address(const CompressionJob& job,
                                              const std::vector<CodeAddressField>& fields);
// Their targets become labels (before the label map is built); immediates of
// the text stay in place.
void mark_code_address_targets(const std::vector<CodeAddressField>& fields, CodeBlock& text);
// After remapping: every field gets its target's new address, in the
// rewritten text or in the job's data_writes.
void retarget_code_addresses(LinkContext& ctx, CompressionJob& job,
                             const std::vector<CodeAddressField>& fields, CodeBlock& rewritten);

// ---- Remapping (opt_remap.cpp) ----------------------------------------------

int32_t label_lookup(const CompressorParams& p, LabelMap& labels, int32_t old_index);
void build_rewritten_text(const CompressorParams& p, const CodeBlock& text,
                          const CodeBlock& miniprocs, LabelMap& labels, CodeBlock& rewritten);
void retarget_entries(const CompressorParams& p, CodeBlock& vectors, CodeBlock& literals,
                      const CodeBlock& text, LabelMap& labels);

// The byte address in the compressed text of the instruction at byte address
// `address` of the old text; 0xFFFFFFFF (-1) gives the end of the compressed
// text. For the debug information once ctx.compressor.compressed is set.
uint32_t map_text_address(LinkContext& ctx, uint32_t address);
uint32_t map_text_address(LinkContext& ctx, CompressionJob& job, uint32_t address);

}  // namespace skarn
