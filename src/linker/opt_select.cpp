// Repeat selection for the Code Compressor: fenced regions, the symbol string
// of the suffix tree, the repeats read off the tree, the movability rules and
// the greedy choice by weight without overlap. Building the procedures and
// rewriting the text are left to opt_procs.cpp and opt_remap.cpp.
#include <algorithm>
#include <cstring>
#include <memory>

#include "linker/lksubs.h"
#include "linker/optimize.h"
#include "util/rangeset.h"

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

// Positions of the leaves below `node`, whose string depth is `depth`:
// a leaf reached through edge f at depth D starts at f.last - D + 1.
void collect_positions(LinkContext& ctx, SuffixTree* tree, int32_t node, int32_t depth,
                       int32_t* positions, int32_t max_index, int32_t* index) {
  struct Frame {
    STEdgeIter it;
    int32_t depth;
  };
  std::vector<Frame> stack;
  stack.push_back({{}, depth});
  suffixtree_edge_first(&stack.back().it, tree, node);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!suffixtree_edge_more(&f.it)) {
      stack.pop_back();
      continue;
    }
    const STEdgeIter e = f.it;
    suffixtree_edge_next(&f.it);
    if (e.end_node == ST_INVALID_NODE)
      consistency_failure(ctx, "node_id != ST_INVALID_NODE", __FILE_NAME__, __LINE__);
    const int32_t d = f.depth + (e.last - e.first + 1);
    Frame child{{}, d};
    suffixtree_edge_first(&child.it, tree, e.end_node);
    if (!suffixtree_edge_more(&child.it)) {
      if (!(*index < max_index))
        consistency_failure(ctx, "*index < max_index", __FILE_NAME__, __LINE__);
      positions[(*index)++] = e.last - d + 1;
    } else {
      stack.push_back(child);  // f is not used past this point
    }
  }
}

// Lowest position to the front, as later steps expect of `start`.
void lowest_to_front(int32_t* positions, int32_t count) {
  for (int32_t k = 1; k < count; k++)
    if (positions[k] < positions[0]) std::swap(positions[k], positions[0]);
}

void record_repeat(LinkContext& ctx, XHashTable* table, Arena* arena, SuffixTree* tree,
                   int32_t end_node, int32_t length, int32_t count) {
  auto* positions = static_cast<int32_t*>(arena_alloc_array(arena, count, sizeof(int32_t)));
  int32_t n = 0;
  collect_positions(ctx, tree, end_node, length, positions, count, &n);
  auto* r = static_cast<RepeatRecord*>(arena_alloc(arena, sizeof(RepeatRecord)));
  r->length = length;
  r->count = n;
  r->positions = positions;
  lowest_to_front(positions, n);
  r->start = positions[0];
  // A string of the tree ends at one node, so no (start, length) comes twice.
  xhashtable_insert_new(table, r, positions);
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

bool worth_recording(int32_t leaves, int32_t depth) {
  return leaves > 1 && depth >= MIN_REPEAT_LENGTH && depth <= MAX_REPEAT_LENGTH;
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
  for (uint32_t i = 0; i < text.size; i++) symbols[i] = text.word(i);
  symbols[text.size] = REPEAT_TERMINATOR;
  return symbols;
}

XHashTable* repeat_table_create(uint32_t text_size) {
  return xhashtable_create(std::max<uint32_t>(1, text_size / 32), nullptr, repeat_hash, nullptr,
                           repeat_compare, nullptr);
}

// Post-order walk: a node's leaf count is known only after its children, and
// each qualifying edge is recorded right after its subtree. The stack stands
// in for recursion, which a long run of equal words would make very deep.
void gather_repeats(LinkContext& ctx, XHashTable* table, Arena* repeat_arena, SuffixTree* tree) {
  struct Frame {
    STEdgeIter it;
    int32_t depth;
    int32_t leaves;
    bool had_edges;
  };
  std::vector<Frame> stack;
  stack.push_back({{}, 0, 0, false});
  suffixtree_edge_first(&stack.back().it, tree, 0);
  while (true) {
    Frame& f = stack.back();
    if (suffixtree_edge_more(&f.it)) {
      f.had_edges = true;
      if (f.it.end_node == ST_INVALID_NODE)
        consistency_failure(ctx, "node_id != ST_INVALID_NODE", __FILE_NAME__, __LINE__);
      Frame child{{}, f.depth + (f.it.last - f.it.first + 1), 0, false};
      suffixtree_edge_first(&child.it, tree, f.it.end_node);
      stack.push_back(child);
      continue;
    }
    const int32_t leaves = f.had_edges ? f.leaves : 1;
    const int32_t depth = f.depth;
    stack.pop_back();
    if (stack.empty()) break;
    Frame& parent = stack.back();
    parent.leaves += leaves;
    if (worth_recording(leaves, depth))
      record_repeat(ctx, table, repeat_arena, tree, parent.it.end_node, depth, leaves);
    suffixtree_edge_next(&parent.it);
  }
}

bool movable_sequence(LinkContext& ctx, CodeBlock& text, int32_t first, int32_t last) {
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
      print_err(ctx, "Internal Error - branch target bit not set\n");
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

std::vector<Repeat> select_repeats(LinkContext& ctx, CodeBlock& text, XHashTable* table) {
  const uint32_t n = xhashtable_count(table);
  if (n == 0) return {};
  std::vector<Repeat> repeats;
  repeats.reserve(n);
  XHashIter it;
  XHashEntry e;
  for (xhashtable_first(table, &it, &e); xhashtable_more(&it); xhashtable_next(&it, &e)) {
    if (!(repeats.size() < n)) consistency_failure(ctx, "i < nrepeats", __FILE_NAME__, __LINE__);
    const auto* r = static_cast<const RepeatRecord*>(e.key);
    const auto* positions = static_cast<const int32_t*>(e.value);
    Repeat rep;
    rep.start = r->start;
    rep.length = r->length;
    rep.count = r->count;
    rep.positions.assign(positions, positions + r->count);
    rep.weight = r->count * r->length;
    repeats.push_back(std::move(rep));
  }
  if (repeats.size() != n) consistency_failure(ctx, "i == nrepeats", __FILE_NAME__, __LINE__);

  // Equal weights keep table order, so a link decides the same way each time.
  std::stable_sort(repeats.begin(), repeats.end(),
                   [](const Repeat& a, const Repeat& b) { return a.weight > b.weight; });

  // Released on every way out, an abandoned movability test included.
  std::unique_ptr<RangeSet, void (*)(RangeSet*)> set(rangeset_create(nullptr, 2 * n),
                                                     rangeset_destroy);
  RangeSet* taken = set.get();
  bool any = false;
  for (Repeat& r : repeats) {
    // Kept occurrences move down over dropped ones, in order.
    int32_t kept = 0;
    for (int32_t j = 0; j < r.count; j++) {
      const int32_t p = r.positions[j];
      const int32_t q = p + r.length - 1;
      // Words already taken are the common refusal and the cheap test, so it
      // goes first: a long run of equal words has thousands of overlapping
      // occurrences per repeat.
      const auto lo = static_cast<uint32_t>(p), hi = static_cast<uint32_t>(q);
      if (!rangeset_overlaps(taken, lo, hi) && movable_sequence(ctx, text, p, q) &&
          rangeset_insert(taken, lo, hi, 0, nullptr))
        r.positions[kept++] = p;
    }
    r.count = kept;
    r.positions.resize(kept);
    if (r.count > 0) {
      lowest_to_front(r.positions.data(), r.count);
      r.start = r.positions[0];
    }
    if (r.count > 1) any = true;
  }
  if (!any) return {};
  return repeats;
}

}  // namespace skarn
