// Suffix tree construction (Ukkonen), edge and node iteration, statistics and
// the dumps. Node and edge numbers index the tree's arrays; the edge table maps
// (start node, first symbol) to the edge. Interpreting the symbols is left to
// the caller's print_symbol.
#include "util/suffixtree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "util/check.h"

namespace skarn {
namespace {

constexpr int32_t UNUSED_FIELD = static_cast<int32_t>(0xFEEDFACE);
constexpr size_t SYMBOL_BUFFER_SIZE = 31;

// The span first..last is spelled from origin; the point is explicit when
// the span is empty (last < first).
struct ActivePoint {
  int32_t origin;
  int32_t first;
  int32_t last;
};

bool explicit_point(const ActivePoint& a) {
  return a.last < a.first;
}

int32_t symbol_at(const SuffixTree* t, int32_t ind) {
  UTIL_CHECK_TEXT(ind >= 0 && static_cast<uint32_t>(ind) < t->textLen,
                  "ind >= 0 && ind < t->textLen");
  return t->text[ind];
}

STNode& node_at(SuffixTree* t, int32_t n) {
  UTIL_CHECK_TEXT(n >= 0 && static_cast<uint32_t>(n) < t->nodeCount, "n >= 0 && n < t->nodeCount");
  return t->nodes[n];
}

STEdge& edge_at(SuffixTree* t, int32_t n) {
  UTIL_CHECK_TEXT(n >= 0 && static_cast<uint32_t>(n) < t->edgeAlloc, "n >= 0 && n < t->edgeAlloc");
  return t->edges[n];
}

// The edge table is a word table: a slot holds the edge number + 1 in its low
// id_bits and, above it, a tag computed from the edge's key (start node,
// symbol). Probes that meet a different tag are settled without reading the
// edge record, which lies at a random place in a large array; only equal
// tags, nearly always the edge sought, compare the keys themselves. Lookups
// put their key in search_symbol and search_node and use the handle
// search_handle, which no edge has.
struct EdgeKeys {
  const STEdge* edges;
  int32_t search_symbol;
  int32_t search_node;
  uint32_t id_bits;
  uint32_t id_mask;
  uint32_t search_handle;
};

struct EdgeKey {
  int32_t symbol;
  int32_t start_node;
};

EdgeKey key_of(const void* context, uint32_t word) {
  const EdgeKeys* k = static_cast<const EdgeKeys*>(context);
  uint32_t handle = word & k->id_mask;
  if (handle == k->search_handle) return {k->search_symbol, k->search_node};
  const STEdge& e = k->edges[handle - 1];
  return {e.symbol, e.start_node};
}

uint32_t edge_word(const EdgeKeys* k, uint32_t handle, int32_t node, int32_t symbol) {
  uint32_t tag_bits = 31 - k->id_bits;
  if (tag_bits == 0) return handle;
  uint32_t mix =
      static_cast<uint32_t>(node) * 0x9E3779B1u ^ static_cast<uint32_t>(symbol) * 0x85EBCA77u;
  mix ^= mix >> 15;
  return (mix >> (32 - tag_bits)) << k->id_bits | handle;
}

// The table's hashes of an edge, fixed because its probe counts are shown in
// the statistics: the sum of symbol and start node, and their XOR as the step.
uint32_t key_hash1(int32_t node, int32_t symbol) {
  return static_cast<uint32_t>(symbol) + static_cast<uint32_t>(node);
}

uint32_t key_hash2(int32_t node, int32_t symbol) {
  return static_cast<uint32_t>(symbol) ^ static_cast<uint32_t>(node);
}

struct EdgeHashes {
  uint32_t hash1;
  uint32_t hash2;
};

// The callbacks serve any caller of the callback forms; the tree itself
// hands the hashes over, and those of stored words for growth.
uint32_t edge_hash1(const void* context, uint32_t word) {
  EdgeKey key = key_of(context, word);
  return key_hash1(key.start_node, key.symbol);
}

uint32_t edge_hash2(const void* context, uint32_t word) {
  EdgeKey key = key_of(context, word);
  return key_hash2(key.start_node, key.symbol);
}

int edge_compare(const void* context, uint32_t stored_word, uint32_t searched_word) {
  EdgeKey a = key_of(context, stored_word), b = key_of(context, searched_word);
  return a.symbol == b.symbol && a.start_node == b.start_node ? 0 : 1;
}

EdgeKeys* edge_keys(SuffixTree* t) {
  return static_cast<EdgeKeys*>(const_cast<void*>(t->edge_table->context));
}

// Whether a stored word of the table names the edge keyed (node, symbol).
struct EdgeKeyEquals {
  const STEdge* edges;
  uint32_t id_mask;
  int32_t node;
  int32_t symbol;
  bool operator()(uint32_t stored) const {
    const STEdge& e = edges[(stored & id_mask) - 1];
    return e.symbol == symbol && e.start_node == node;
  }
};

// The tree during construction, with the latest search of the edge table.
// Construction often asks the table about the same key twice in a row:
// canonize's last search is made again at the top of add_prefix or by the
// next canonize, a failed search for a leaf's key precedes the leaf's
// insertion, and a split removes the edge just found. Until the table changes,
// such a repeat is answered from `last` and counted as the search it repeats.
struct Builder {
  SuffixTree* t;
  EdgeKeys* k;
  bool last_valid;
  int32_t last_node;
  int32_t last_symbol;
  XHashWordProbe last;
};

Builder builder(SuffixTree* t) {
  return {t, edge_keys(t), false, 0, 0, {}};
}

bool searched_last(const Builder& b, int32_t node, int32_t symbol) {
  return b.last_valid && b.last_node == node && b.last_symbol == symbol;
}

STEdge* find_edge(Builder& b, int32_t node, int32_t symbol) {
  SuffixTree* t = b.t;
  EdgeKeys* k = b.k;
  if (searched_last(b, node, symbol)) {
    xhashtable_word_count_probe(t->edge_table, b.last);
  } else {
    // Kept for the callbacks, which may be asked about the search word.
    k->search_symbol = symbol;
    k->search_node = node;
    b.last = xhashtable_word_search(t->edge_table, edge_word(k, k->search_handle, node, symbol),
                                    key_hash1(node, symbol), key_hash2(node, symbol),
                                    EdgeKeyEquals{t->edges, k->id_mask, node, symbol});
    b.last_valid = true;
    b.last_node = node;
    b.last_symbol = symbol;
  }
  return b.last.found ? &t->edges[(t->edge_table->words[b.last.slot] & k->id_mask) - 1] : nullptr;
}

STEdge* new_edge(Builder& b, int32_t first, int32_t last, int32_t parent_node, bool make_node) {
  SuffixTree* t = b.t;
  int32_t s = symbol_at(t, first);
  UTIL_CHECK(parent_node >= 0);
  int32_t id;
  bool fresh = t->free_edge == ST_NO_EDGE;
  if (!fresh) {
    id = t->free_edge;
    t->free_edge = edge_at(t, id).next_free;
  } else {
    id = t->edges_used++;
  }
  STEdge* e = &edge_at(t, id);
  if (fresh) e->id = id;  // the slot's first use; see unused_slots
  e->symbol = s;
  e->first = first;
  e->last = last;
  e->start_node = parent_node;
  e->end_node = ST_INVALID_NODE;
  e->next_edge = ST_NO_EDGE;
  e->prev_edge = ST_NO_EDGE;
  e->next_free = ST_NO_EDGE;
  t->edge_count += 1;
  // The parent's list head and the edge it names are needed after the table
  // insertion; fetching them first lets their cache misses overlap its probe.
  if (static_cast<uint32_t>(parent_node) < t->nodeCount) {
    int32_t head = t->nodes[parent_node].first_edge;
    if (head >= 0 && static_cast<uint32_t>(head) < t->edgeAlloc)
      __builtin_prefetch(&t->edges[head]);
  }
  EdgeKeys* k = b.k;
  uint32_t word = edge_word(k, static_cast<uint32_t>(id) + 1, parent_node, s);
  EdgeKeyEquals equal{t->edges, k->id_mask, parent_node, s};
  // Growth reads each stored edge's key from its record.
  auto hashes = [edges = t->edges, id_mask = k->id_mask](uint32_t stored) {
    const STEdge& se = edges[(stored & id_mask) - 1];
    return EdgeHashes{key_hash1(se.start_node, se.symbol), key_hash2(se.start_node, se.symbol)};
  };
  uint32_t oldedge =
      searched_last(b, parent_node, s)
          ? xhashtable_word_insert_probed(t->edge_table, word, b.last, key_hash1(parent_node, s),
                                          key_hash2(parent_node, s), equal, hashes)
          : xhashtable_word_insert_hashed(t->edge_table, word, key_hash1(parent_node, s),
                                          key_hash2(parent_node, s), equal, hashes);
  b.last_valid = false;
  UTIL_CHECK(!oldedge);
  STNode& parent = node_at(t, parent_node);
  e->next_edge = parent.first_edge;
  if (parent.first_edge != ST_NO_EDGE) {
    STEdge* first_edge = &edge_at(t, parent.first_edge);
    UTIL_CHECK(first_edge->prev_edge == -1);
    first_edge->prev_edge = e->id;
  }
  parent.first_edge = e->id;
  if (make_node) {
    e->end_node = static_cast<int32_t>(t->nodeCount);
    t->nodes[t->nodeCount++] = {ST_INVALID_NODE, ST_NO_EDGE};
  }
  return e;
}

void remove_edge(Builder& b, STEdge* e) {
  SuffixTree* t = b.t;
  int32_t edgeId = e->id;
  if (e->prev_edge == ST_NO_EDGE) {
    STNode* node = &node_at(t, e->start_node);
    UTIL_CHECK(node->first_edge == edgeId);
    node->first_edge = e->next_edge;
  } else {
    STEdge* prev = &edge_at(t, e->prev_edge);
    UTIL_CHECK(prev->next_edge == edgeId);
    prev->next_edge = e->next_edge;
  }
  if (e->next_edge != ST_NO_EDGE) {
    STEdge* next = &edge_at(t, e->next_edge);
    UTIL_CHECK(next->prev_edge == edgeId);
    next->prev_edge = e->prev_edge;
  }
  EdgeKeys* k = b.k;
  int32_t node = e->start_node, symbol = e->symbol;
  uint32_t word = edge_word(k, static_cast<uint32_t>(edgeId) + 1, node, symbol);
  uint32_t removed =
      searched_last(b, node, symbol)
          ? xhashtable_word_delete_probed(t->edge_table, word, b.last)
          : xhashtable_word_delete_hashed(t->edge_table, word, key_hash1(node, symbol),
                                          key_hash2(node, symbol),
                                          EdgeKeyEquals{t->edges, k->id_mask, node, symbol});
  b.last_valid = false;
  const STEdge* edge = removed ? &t->edges[(removed & k->id_mask) - 1] : nullptr;
  UTIL_CHECK(edge == e);
  e->start_node = ST_INVALID_NODE;
  e->next_free = ST_NO_EDGE;
  t->free_edge = edgeId;
  t->edge_count -= 1;
}

// Cuts e after the active point's span and returns the new node; its suffix
// link is provisional until the caller corrects it.
int32_t split_edge(Builder& b, STEdge* e, const ActivePoint& a) {
  int32_t first = e->first, last = e->last, end_node = e->end_node;
  remove_edge(b, e);
  int32_t k = a.last - a.first;
  int32_t m = new_edge(b, first, first + k, a.origin, true)->end_node;
  node_at(b.t, m).suffix = a.origin;
  new_edge(b, first + k + 1, last, m, false)->end_node = end_node;
  return m;
}

// Moves the origin down while the span covers whole edges, so that an
// implicit point always lies inside the edge leaving its origin.
void canonize(Builder& b, ActivePoint& a) {
  if (explicit_point(a)) return;
  SuffixTree* t = b.t;
  STEdge* edge = find_edge(b, a.origin, symbol_at(t, a.first));
  UTIL_CHECK(edge);
  while (edge->last - edge->first <= a.last - a.first) {
    a.first += edge->last - edge->first + 1;
    a.origin = edge->end_node;
    if (a.first <= a.last) {
      edge = find_edge(b, a.origin, symbol_at(t, a.first));
      UTIL_CHECK(edge);
    }
  }
}

// Adds every suffix that ends with the symbol at i, linking each new internal
// node to the parent made in the step after it.
void add_prefix(Builder& b, ActivePoint& a, int32_t i) {
  SuffixTree* t = b.t;
  int32_t last_parent = -1;
  int32_t parent;
  int32_t si = symbol_at(t, i);
  for (;;) {
    parent = a.origin;
    if (explicit_point(a)) {
      if (find_edge(b, a.origin, si)) break;
    } else {
      STEdge* edge = find_edge(b, a.origin, symbol_at(t, a.first));
      UTIL_CHECK(edge);
      if (symbol_at(t, edge->first + (a.last - a.first) + 1) == si) break;
      parent = split_edge(b, edge, a);
    }
    new_edge(b, i, static_cast<int32_t>(t->textLen) - 1, parent, true);
    if (last_parent > 0) node_at(t, last_parent).suffix = parent;
    last_parent = parent;
    if (a.origin == 0) {
      a.first += 1;
    } else {
      a.origin = node_at(t, a.origin).suffix;
    }
    canonize(b, a);
  }
  if (last_parent > 0) node_at(t, last_parent).suffix = parent;
  a.last += 1;
  canonize(b, a);
}

// Gives the slots that construction never handed out their initial contents.
// Construction reads no node at or above nodeCount and no edge slot at or
// above edges_used, and a slot it takes gets every field but `id` from
// new_edge; so filling the slots here instead of before construction leaves
// every slot as if all had been filled at creation, without writing the used
// ones twice.
void unused_slots(SuffixTree* t) {
  for (uint32_t n = static_cast<uint32_t>(t->edges_used); n < t->edgeAlloc; ++n) {
    t->edges[n] = {UNUSED_FIELD,    UNUSED_FIELD, UNUSED_FIELD,
                   ST_INVALID_NODE, UNUSED_FIELD, static_cast<int32_t>(n),
                   ST_NO_EDGE,      ST_NO_EDGE,   ST_NO_EDGE};
  }
  // The node array has as many records as the edge array.
  for (uint32_t n = t->nodeCount; n < t->edgeAlloc; ++n)
    t->nodes[n] = {ST_INVALID_NODE, ST_NO_EDGE};
}

void default_print_symbol(const int32_t* text, int32_t index, int32_t, char* buf, size_t bufsize) {
  std::snprintf(buf, bufsize, "%d ", text[index]);
}

void print_edge_line(SuffixTree* t, const STEdge& e, FILE* out) {
  std::fprintf(out, "E%-4d N%-4d N%-4d %-4d %-3d/%-3d %-5d %-4d     ", e.id, e.start_node,
               e.end_node, node_at(t, e.end_node).suffix, e.next_edge, e.prev_edge, e.first,
               e.last);
}

void print_edge_symbols(SuffixTree* t, const STEdge& e, FILE* out) {
  STPrintSymbolFn print = t->print_symbol ? t->print_symbol : default_print_symbol;
  int32_t stop = std::min(e.last, static_cast<int32_t>(t->textLen) - 1);
  for (int32_t j = e.first; j <= stop; ++j) {
    char buf[SYMBOL_BUFFER_SIZE];
    buf[0] = '\0';
    print(t->text, j, 1, buf, sizeof buf);
    std::fprintf(out, "%s", buf);
  }
}

// A copy of every edge slot, ordered by start node and then end node, in
// arena storage that lives until the caller's arena_release.
STEdge* sorted_edges(SuffixTree* t) {
  arena_mark(t->arena);
  STEdge* copy = static_cast<STEdge*>(arena_calloc_array(t->arena, t->edgeAlloc, sizeof(STEdge)));
  std::memcpy(copy, t->edges, sizeof(STEdge) * t->edgeAlloc);
  std::sort(copy, copy + t->edgeAlloc, [](const STEdge& a, const STEdge& b) {
    if (a.start_node != b.start_node) return a.start_node < b.start_node;
    return a.end_node < b.end_node;
  });
  return copy;
}

const char* const EDGE_HEADING = "  Id  Start End  Suf Nxt/Prv  1st  Last  String\n";

}  // namespace

SuffixTree* suffixtree_create(Arena* arena, const int32_t* text, uint32_t textLen,
                              STPrintSymbolFn print_symbol) {
  UTIL_CHECK(textLen);
  bool own = arena == nullptr;
  if (own) arena = arena_new();
  SuffixTree* t = static_cast<SuffixTree*>(arena_calloc(arena, sizeof(SuffixTree)));
  t->arena = arena;
  t->own_arena = own;
  uint64_t slots = 2ull * textLen;
  // Neither array is zeroed: node and edge slots are filled when they are
  // first handed out, and unused_slots fills the rest after construction.
  t->nodes = static_cast<STNode*>(arena_alloc_array(arena, slots, sizeof(STNode)));
  t->edges = static_cast<STEdge*>(arena_alloc_array(arena, slots, sizeof(STEdge)));
  t->nodeCount = 1;
  t->nodes[0] = {ST_INVALID_NODE, ST_NO_EDGE};
  t->edgeAlloc = static_cast<uint32_t>(slots);
  t->edge_count = 0;
  t->edges_used = 0;
  t->free_edge = ST_NO_EDGE;
  t->text = text;
  t->textLen = textLen;
  t->print_symbol = print_symbol;
  int32_t last = text[textLen - 1];
  for (uint32_t ii = 0; ii + 1 < textLen; ++ii) UTIL_CHECK(text[ii] != last);
  // Edge numbers + 1 and the search handle, at most edgeAlloc + 1, fit in
  // id_bits < 31, since the arrays above took 44 bytes a symbol of an arena
  // that counts in 32 bits.
  EdgeKeys* keys = static_cast<EdgeKeys*>(arena_alloc(arena, sizeof(EdgeKeys)));
  keys->edges = t->edges;
  keys->search_handle = t->edgeAlloc + 1;
  keys->id_bits = std::bit_width(keys->search_handle);
  keys->id_mask = (1u << keys->id_bits) - 1;
  t->edge_table = xhashtable_create_words(textLen, arena, edge_hash1, edge_hash2, edge_compare,
                                          ~keys->id_mask, keys);
  ActivePoint a = {0, 0, -1};
  Builder b = builder(t);
  for (uint32_t i = 0; i < textLen; ++i) add_prefix(b, a, static_cast<int32_t>(i));
  unused_slots(t);
  return t;
}

void suffixtree_destroy(SuffixTree* t) {
  UTIL_CHECK(t);
  if (t->own_arena) arena_delete(t->arena);
}

const int32_t* suffixtree_text(const SuffixTree* t) {
  UTIL_CHECK(t);
  return t->text;
}

uint32_t suffixtree_text_len(const SuffixTree* t) {
  UTIL_CHECK(t);
  return t->textLen;
}

int32_t suffixtree_edge_start(const SuffixTree* t, int32_t eid) {
  UTIL_CHECK_TEXT(t && eid >= 0 && static_cast<uint32_t>(eid) < t->edgeAlloc,
                  "t && eid >= 0 && eid < t->edgeAlloc");
  return t->edges[eid].start_node;
}

int32_t suffixtree_edge_end(const SuffixTree* t, int32_t eid) {
  UTIL_CHECK_TEXT(t && eid >= 0 && static_cast<uint32_t>(eid) < t->edgeAlloc,
                  "t && eid >= 0 && eid < t->edgeAlloc");
  return t->edges[eid].end_node;
}

int32_t suffixtree_find_edge(SuffixTree* t, int32_t node, int32_t symbol) {
  UTIL_CHECK(t);
  Builder b = builder(t);
  const STEdge* e = find_edge(b, node, symbol);
  return e ? e->id : ST_NO_EDGE;
}

namespace {

void load_edge(STEdgeIter* ei) {
  if (ei->edge == ST_NO_EDGE) {
    ei->end_node = ei->first = ei->last = -1;
    return;
  }
  const STEdge& e = edge_at(ei->tree, ei->edge);
  ei->end_node = e.end_node;
  ei->first = e.first;
  ei->last = e.last;
}

}  // namespace

void suffixtree_edge_first(STEdgeIter* ei, SuffixTree* t, int32_t node) {
  UTIL_CHECK(ei && t);
  ei->tree = t;
  ei->src_node = node;
  ei->edge = node_at(t, node).first_edge;
  load_edge(ei);
}

bool suffixtree_edge_more(const STEdgeIter* i) {
  UTIL_CHECK(i);
  return i->edge != ST_NO_EDGE;
}

void suffixtree_edge_next(STEdgeIter* ei) {
  UTIL_CHECK(ei);
  ei->edge = edge_at(ei->tree, ei->edge).next_edge;
  load_edge(ei);
}

// The walk visits the leaves in the order of a walk of any one subtree, so
// the leaves below a node are one stretch of the leaves met so far: a
// repeat's positions are that stretch, read once, instead of a walk of its
// subtree for every repeat. A leaf reached through an edge at string depth D
// (at the edge's end) starts at edge.last - D + 1.
void suffixtree_repeats(SuffixTree* t, int32_t min_length, int32_t max_length, STRepeatFn fn,
                        void* user) {
  UTIL_CHECK(t && fn);
  struct Frame {
    STEdgeIter it;
    int32_t depth;
    int32_t leaves;
    bool had_edges;
    size_t first_leaf;  // in `leaves_met`
  };
  std::vector<Frame> stack;
  std::vector<int32_t> leaves_met;
  // An edge that runs to the end of the text ends at a leaf: an edge below
  // its node would start past the text. Such a leaf is counted without
  // reading its node, a cache miss for every second node of the tree.
  const auto text_end = static_cast<int32_t>(t->textLen) - 1;
  stack.push_back({{}, 0, 0, false, 0});
  suffixtree_edge_first(&stack.back().it, t, 0);
  while (true) {
    Frame& f = stack.back();
    if (suffixtree_edge_more(&f.it)) {
      f.had_edges = true;
      UTIL_CHECK_TEXT(f.it.end_node != ST_INVALID_NODE, "node_id != ST_INVALID_NODE");
      const int32_t depth = f.depth + (f.it.last - f.it.first + 1);
      if (f.it.last == text_end) {
        f.leaves += 1;
        leaves_met.push_back(f.it.last - depth + 1);
        suffixtree_edge_next(&f.it);
        continue;
      }
      Frame child{{}, depth, 0, false, leaves_met.size()};
      suffixtree_edge_first(&child.it, t, f.it.end_node);
      stack.push_back(child);
      continue;
    }
    // A node's leaf count is known once its children are done.
    const bool leaf = !f.had_edges;
    const int32_t leaves = leaf ? 1 : f.leaves;
    const int32_t depth = f.depth;
    const size_t first_leaf = f.first_leaf;
    stack.pop_back();
    if (stack.empty()) break;
    Frame& parent = stack.back();
    parent.leaves += leaves;
    if (leaf) leaves_met.push_back(parent.it.last - depth + 1);
    if (leaves > 1 && depth >= min_length && depth <= max_length) {
      UTIL_CHECK_TEXT(leaves_met.size() - first_leaf == static_cast<size_t>(leaves),
                      "*index < max_index");
      fn(user, depth, leaves_met.data() + first_leaf, leaves);
    }
    suffixtree_edge_next(&parent.it);
  }
}

void suffixtree_node_first(STNodeIter* ni, SuffixTree* t) {
  UTIL_CHECK(t && ni);
  ni->tree = t;
  ni->node = 0;
}

bool suffixtree_node_more(const STNodeIter* i) {
  UTIL_CHECK(i);
  return i->node < i->tree->nodeCount;
}

void suffixtree_node_next(STNodeIter* i) {
  UTIL_CHECK(i);
  i->node += 1;
}

void suffixtree_statsfile(const SuffixTree* t, FILE* out) {
  UTIL_CHECK(t);
  std::fprintf(out, " textlen=%d, edges=%d, nodes=%d\n", static_cast<int>(t->textLen),
               t->edge_count, static_cast<int>(t->nodeCount));
  xhashtable_statsfile(t->edge_table, out);
}

void suffixtree_dumpfile(SuffixTree* t, FILE* out) {
  UTIL_CHECK(t);
  const STEdge* copy = sorted_edges(t);
  std::fprintf(out, "%s", EDGE_HEADING);
  for (uint32_t n = 0; n < t->edgeAlloc; ++n) {
    if (copy[n].start_node == ST_INVALID_NODE) continue;
    print_edge_line(t, copy[n], out);
    print_edge_symbols(t, copy[n], out);
    std::fprintf(out, "\n");
  }
  arena_release(t->arena);
}

void suffixtree_dump_nodes(SuffixTree* t) {
  UTIL_CHECK(t);
  std::fprintf(stdout, "%s", EDGE_HEADING);
  STNodeIter ni;
  for (suffixtree_node_first(&ni, t); suffixtree_node_more(&ni); suffixtree_node_next(&ni)) {
    STEdgeIter ei;
    for (suffixtree_edge_first(&ei, t, static_cast<int32_t>(ni.node)); suffixtree_edge_more(&ei);
         suffixtree_edge_next(&ei)) {
      print_edge_line(t, edge_at(t, ei.edge), stdout);
      std::fprintf(stdout, "\n");
    }
  }
}

void suffixtree_vcg(SuffixTree* t, FILE* out) {
  UTIL_CHECK(t);
  const STEdge* copy = sorted_edges(t);
  std::fprintf(out, "graph: {\ndisplay_edge_labels:yes\n");
  std::fprintf(out, "node:{ title:\"N0\" label:\" \"}\n");
  for (uint32_t n = 0; n < t->edgeAlloc; ++n) {
    if (copy[n].start_node == ST_INVALID_NODE) continue;
    std::fprintf(out, "node:{ title:\"N%d\" label:\"", copy[n].end_node);
    print_edge_symbols(t, copy[n], out);
    std::fprintf(out, "\"}\n");
    std::fprintf(out, "edge:{sourcename:\"N%d\" targetname:\"N%d\"}\n", copy[n].start_node,
                 copy[n].end_node);
  }
  std::fprintf(out, "}\n");
  arena_release(t->arena);
}

}  // namespace skarn
