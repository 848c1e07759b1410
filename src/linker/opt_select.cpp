// Repeat selection for the Code Compressor: fenced regions, the symbol string,
// the repeats read off its suffix array, the movability rules and the greedy
// choice by weight without overlap. Building the procedures and
// rewriting the text are left to opt_procs.cpp and opt_remap.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "linker/lksubs.h"
#include "linker/optimize.h"
#include "util/radixsort.h"
#include "util/suffixarray.h"

namespace skarn {

namespace {

// A repeat as the table holds it, in the Repeat arena; positions too.
struct RepeatRecord {
  int32_t start;
  int32_t length;
  int32_t count;
  int32_t* positions;
};

uint32_t repeat_hash(const void* key) {
  const auto* r = static_cast<const RepeatRecord*>(key);
  return (static_cast<uint32_t>(r->start) << 16) | static_cast<uint32_t>(r->length);
}

int repeat_compare(const void* stored, const void* searched) {
  const auto* a = static_cast<const RepeatRecord*>(stored);
  const auto* b = static_cast<const RepeatRecord*>(searched);
  return a->start == b->start && a->length == b->length ? 0 : 1;
}

bool has(const CodeBlock& b, int64_t i, uint32_t marks) {
  return (b.info[i].marks & marks) != 0;
}

// Lowest position to the front, as later steps expect of `start`.
void lowest_to_front(int32_t* positions, int32_t count) {
  for (int32_t k = 1; k < count; k++)
    if (positions[k] < positions[0]) std::swap(positions[k], positions[0]);
}

struct Gathering {
  Arena* arena;
  std::vector<XHashEntry> found;  // the repeats in the order found
  int32_t* spare = nullptr;       // the rest of the arena block being filled
  uint64_t spare_ints = 0;
};

void record_repeat(void* user, int32_t length, const int32_t* found, int32_t count) {
  Gathering& g = *static_cast<Gathering*>(user);
  // The record and its positions behind it, carved from arena blocks of a
  // chunk's size or more (one arena call for many repeats), each record
  // aligned as its pointer needs.
  static_assert(sizeof(RepeatRecord) % alignof(RepeatRecord) == 0 &&
                alignof(RepeatRecord) % sizeof(int32_t) == 0);
  constexpr uint64_t kRecordInts = sizeof(RepeatRecord) / sizeof(int32_t);
  constexpr uint64_t kAlignInts = alignof(RepeatRecord) / sizeof(int32_t);
  constexpr uint64_t kBlockInts = 2048;
  const uint64_t need =
      (kRecordInts + static_cast<uint32_t>(count) + kAlignInts - 1) / kAlignInts * kAlignInts;
  if (need > g.spare_ints) {
    g.spare_ints = std::max(need, kBlockInts);
    g.spare = static_cast<int32_t*>(arena_alloc_array(g.arena, g.spare_ints, sizeof(int32_t)));
  }
  auto* r = reinterpret_cast<RepeatRecord*>(g.spare);
  g.spare += need;
  g.spare_ints -= need;
  auto* positions = reinterpret_cast<int32_t*>(r + 1);
  // The copy and lowest_to_front in one pass: each lower start found takes
  // the front, and the front's old start takes its place.
  int32_t front = found[0];
  for (int32_t k = 1; k < count; k++) {
    const int32_t p = found[k];
    positions[k] = p < front ? front : p;
    front = std::min(front, p);
  }
  positions[0] = front;
  r->length = length;
  r->count = count;
  r->positions = positions;
  r->start = front;
  g.found.push_back({r, positions});
}

// IN or OUT of SPL or SPH, or LDS/STS of them in the data space (I/O
// address + 0x20). Inside a created procedure the stack pointer is lower by
// the return address: a frame pointer read there is off by it, and a new
// stack pointer set there makes the RET return through garbage.
bool touches_stack_pointer(const CodeBlock& text, uint32_t i) {
  const uint16_t w = text.word(i);
  if ((w & 0xF000) == 0xB000) {
    const unsigned io = ((w >> 5) & 0x30) | (w & 0xF);
    return io == 0x3D || io == 0x3E;
  }
  const bool lds_sts = (w & 0xFC0F) == 0x9000;
  if (!lds_sts || !(text.info[i].marks & WI_LONG) || i + 1 >= text.size) return false;
  const uint16_t k = text.word(i + 1);
  return k == 0x5D || k == 0x5E;
}

// CALL, ICALL or EICALL. A callee may read arguments that its caller pushed
// before the sequence (every varargs function does, and calls in a row leave
// their pushes for one common clean-up); inside a created procedure its
// return address lies between them and the callee, which then reads them two
// bytes off.
bool calls_out(const CodeBlock& text, uint32_t i) {
  return (text.info[i].marks & WI_CALL) || (text.word(i) & 0xFFEF) == 0x9509;
}

// The tree's statistics go to the run's message stream.
void print_tree_stats(const CompressorParams& p, const SuffixTree* tree) {
  char* text = nullptr;
  size_t length = 0;
  std::FILE* f = open_memstream(&text, &length);
  if (!f) return;
  suffixtree_statsfile(tree, f);
  std::fclose(f);
  if (text) compressor_message(p, "%s", text);
  std::free(text);
}

}  // namespace

void mark_excluded_regions(CodeBlock& text) {
  const int64_t size = text.size;
  for (int64_t i = 0; i < size;) {
    if (!has(text, i, WI_REGION_START)) {
      i += instruction_length(text, i);
      continue;
    }
    int64_t j = i + instruction_length(text, i);
    while (j < size && !has(text, j, WI_RETURN | WI_REGION_END)) j += instruction_length(text, j);
    if (j < size && has(text, j, WI_REGION_END)) {
      for (int64_t k = i; k <= j; k++) text.info[k].marks |= WI_EXCLUDED;
      i = j + instruction_length(text, j);
    } else {
      // An unclosed fence (a return came first) protects nothing.
      i += instruction_length(text, i);
    }
  }
}

std::vector<int32_t> repeat_symbols(const CodeBlock& text) {
  std::vector<int32_t> symbols(size_t{text.size} + 1);
  // Apart, the bytes and the symbols make one loop the compiler vectorizes.
  const uint8_t* __restrict bytes = text.words;
  int32_t* __restrict out = symbols.data();
  for (uint32_t i = 0; i < text.size; i++) out[i] = bytes[2 * i] | bytes[2 * i + 1] << 8;
  symbols[text.size] = REPEAT_TERMINATOR;
  return symbols;
}

XHashTable* repeat_table_create(uint32_t text_size) {
  return xhashtable_create(std::max<uint32_t>(1, text_size / 32), nullptr, repeat_hash, nullptr,
                           repeat_compare, nullptr);
}

// Every repeated string of 4 to 255 words that ends at a node of the suffix
// tree, in the tree walk's order (the table's slot order, and so the choice
// between repeats of equal weight, follows it); read off the suffix array,
// which gives the same order without the tree.
void gather_repeats(XHashTable* table, Arena* repeat_arena, const std::vector<int32_t>& symbols) {
  Gathering g{repeat_arena, {}};
  suffixarray_repeats(symbols.data(), static_cast<uint32_t>(symbols.size()), MIN_REPEAT_LENGTH,
                      MAX_REPEAT_LENGTH, record_repeat, &g);
  // A string of the tree ends at one node, so no (start, length) comes twice.
  xhashtable_insert_new_all(table, g.found.data(), static_cast<uint32_t>(g.found.size()));
}

bool movable_sequence(const CompressorParams& p, CodeBlock& text, int32_t first, int32_t last) {
  if (first < 0 || last < first || static_cast<uint32_t>(last) >= text.size) return false;
  const uint32_t fm = text.info[first].marks;
  const uint32_t lm = text.info[last].marks;
  if (fm & (WI_EXT | WI_DELETED)) return false;
  if (lm & WI_DELETED) return false;
  if (!(lm & WI_EXT) && text.info[last].length > 1) return false;  // ends inside an instruction
  if (fm & WI_SKIPPED) return false;  // a skip before it would jump into the call
  if (lm & (WI_SKIP | WI_LONG)) return false;

  // Branches that stay inside the sequence and are the only way to their
  // target: their targets lose the label mark for the tests below, so that
  // only labels reached from outside count.
  constexpr int kMaxInternalTargets = 10;
  int32_t internal[kMaxInternalTargets];
  int n_internal = 0;
  auto restore = [&] {
    for (int k = 0; k < n_internal; k++) text.info[internal[k]].marks |= WI_TARGET;
  };
  for (int64_t w = first; w <= last && n_internal < kMaxInternalTargets;
       w += instruction_length(text, w)) {
    if (!has(text, w, WI_BRANCH)) continue;
    const int64_t t = text.targets[w];
    if (t < first || t > last || text.refs[t] != 1) continue;
    const bool listed = std::find(internal, internal + n_internal, t) != internal + n_internal;
    if (listed) continue;
    if (!has(text, t, WI_TARGET)) {
      restore();
      compressor_message(p, "Internal Error - branch target bit not set\n");
      throw CompressorAbandoned();
    }
    internal[n_internal++] = static_cast<int32_t>(t);
    text.info[t].marks &= ~WI_TARGET;
  }

  bool movable = true;
  int balance = 0;
  for (int64_t w = first; w <= last && movable; w += instruction_length(text, w)) {
    const uint32_t m = text.info[w].marks;
    if (m & WI_BRANCH) {
      const int64_t t = text.targets[w];
      // A target outside the text counts as a label.
      if (t < 0 || t >= text.size || has(text, t, WI_TARGET)) movable = false;
    }
    if ((m & WI_TARGET) && w != first) movable = false;
    if (m & (WI_EXCLUDED | WI_RETURN)) movable = false;
    if (touches_stack_pointer(text, static_cast<uint32_t>(w))) movable = false;
    if (calls_out(text, static_cast<uint32_t>(w))) movable = false;
    if (m & WI_POP) balance--;
    if (m & WI_PUSH) balance++;
    if (balance < 0) movable = false;
  }
  if (balance != 0) movable = false;
  restore();
  return movable;
}

std::vector<Repeat> select_repeats(const CompressorParams& params, CodeBlock& text,
                                   XHashTable* table) {
  const uint32_t n = xhashtable_count(table);
  if (n == 0) return {};
  std::vector<const RepeatRecord*> records;
  records.reserve(n);
  XHashIter it;
  XHashEntry e;
  for (xhashtable_first(table, &it, &e); xhashtable_more(&it); xhashtable_next(&it, &e)) {
    if (!(records.size() < n))
      consistency_failure(*params.err, "i < nrepeats", __FILE_NAME__, __LINE__);
    records.push_back(static_cast<const RepeatRecord*>(e.key));
  }
  if (records.size() != n)
    consistency_failure(*params.err, "i == nrepeats", __FILE_NAME__, __LINE__);

  // By falling weight; equal weights keep table order, so a link decides the
  // same way each time. One key a repeat, the weight's complement above the
  // table index, is that order: sorting the keys moves no repeat.
  std::vector<uint64_t> order(n);
  for (uint32_t i = 0; i < n; i++) {
    const auto weight = static_cast<uint32_t>(records[i]->count * records[i]->length);
    order[i] = static_cast<uint64_t>(~weight) << 32 | i;
  }
  // Keys of a weight's complement above an index, in index order: a stable
  // sort of their upper halves sorts them as a whole.
  radix_sort_by(
      order, [](uint64_t key) { return key; }, 4, 8);

  // The words already taken by kept occurrences, a bit each. Occurrences
  // never overlap, so a test of the bits of one (at most 255 words) is the
  // whole overlap test, and keeping one sets them.
  std::vector<uint64_t> taken(size_t{text.size} / 64 + 1);
  const auto any_taken = [&taken](uint32_t lo, uint32_t hi) {
    uint64_t mask = ~uint64_t{0} << (lo % 64);
    for (uint32_t w = lo / 64; w < hi / 64; w++, mask = ~uint64_t{0})
      if (taken[w] & mask) return true;
    return (taken[hi / 64] & mask & (~uint64_t{0} >> (63 - hi % 64))) != 0;
  };
  const auto take = [&taken](uint32_t lo, uint32_t hi) {
    uint64_t mask = ~uint64_t{0} << (lo % 64);
    for (uint32_t w = lo / 64; w < hi / 64; w++, mask = ~uint64_t{0}) taken[w] |= mask;
    taken[hi / 64] |= mask & (~uint64_t{0} >> (63 - hi % 64));
  };
  // Most repeats lose all but one occurrence to heavier ones; only those
  // left with two or more become Repeats (a lone kept occurrence still takes
  // its words).
  std::vector<Repeat> repeats;
  std::vector<int32_t> kept;
  const uint32_t size = text.size;
  for (uint32_t k = 0; k < n; k++) {
    const RepeatRecord& r = *records[static_cast<uint32_t>(order[k])];
    kept.clear();
    // Held here: the loop's stores and calls could otherwise make every
    // position reload them.
    const int32_t* const positions = r.positions;
    const int32_t count = r.count, length = r.length;
    const uint64_t* const taken_words = taken.data();
    // Outside the text nothing is movable: an occurrence must start below
    // `starts` to end inside it (none can where the length is not positive).
    const uint32_t starts =
        length >= 1 && static_cast<uint32_t>(length) <= size ? size - length + 1 : 0;
    for (int32_t j = 0; j < count; j++) {
      const int32_t p = positions[j];
      if (static_cast<uint32_t>(p) >= starts) continue;
      // Words already taken are the common refusal and the cheap test, so it
      // goes first: a long run of equal words has thousands of overlapping
      // occurrences per repeat.
      const int32_t q = p + length - 1;
      const auto lo = static_cast<uint32_t>(p), hi = static_cast<uint32_t>(q);
      if (taken_words[lo / 64] >> (lo % 64) & 1) continue;  // most often its first word is
      if (!any_taken(lo, hi) && movable_sequence(params, text, p, q)) {
        take(lo, hi);
        kept.push_back(p);
      }
    }
    if (kept.size() < 2) continue;
    Repeat& rep = repeats.emplace_back();
    rep.length = r.length;
    rep.count = static_cast<int32_t>(kept.size());
    rep.weight = r.count * r.length;
    rep.positions = kept;
    lowest_to_front(rep.positions.data(), rep.count);
    rep.start = rep.positions[0];
  }
  return repeats;
}

std::vector<Repeat> choose_repeats(const CompressorParams& p, CodeBlock& text) {
  const std::vector<int32_t> symbols = repeat_symbols(text);
  // Only the listings show the tree: its statistics.
  if (p.compress_dumps > 0) {
    std::unique_ptr<SuffixTree, void (*)(SuffixTree*)> tree(
        suffixtree_create(nullptr, symbols.data(), static_cast<uint32_t>(symbols.size()), nullptr),
        suffixtree_destroy);
    print_tree_stats(p, tree.get());
  }
  std::unique_ptr<XHashTable, void (*)(XHashTable*)> table(repeat_table_create(text.size),
                                                           xhashtable_destroy);
  std::unique_ptr<Arena, void (*)(Arena*)> arena(arena_new(), arena_delete);
  gather_repeats(table.get(), arena.get(), symbols);
  return select_repeats(p, text, table.get());
}

}  // namespace skarn
