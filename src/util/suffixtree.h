// Suffix tree over a text of 32-bit symbols, built online by Ukkonen's
// construction with suffix links, a canonical active point and edges labelled
// by index spans of the text. Each substring that occurs more than once ends at
// or above an internal node whose leaf count is its number of occurrences.
// What the symbols mean is left to the caller, who also keeps the text alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/arena.h"
#include "util/xhashtable.h"

namespace skarn {

// The text's last symbol must occur nowhere else, so that every suffix ends at
// a leaf. Edges are found through an XHashTable keyed by (start node, first
// symbol); each node also lists its leaving edges, newest first, for walking.
//
//   split of edge e at the active point (origin, span of length k+1):
//
//     origin --e: first..last--> n      origin --first..first+k--> m
//                                  =>                              |
//                                          m --first+k+1..last--> n

constexpr int32_t ST_INVALID_NODE = -1;
constexpr int32_t ST_NO_EDGE = -1;

// Formats `count` symbols of text from `index` into buf, for the dumps.
using STPrintSymbolFn = void (*)(const int32_t* text, int32_t index, int32_t count, char* buf,
                                 size_t bufsize);

struct STNode {
  int32_t suffix;      // suffix link; -1 none
  int32_t first_edge;  // most recently added leaving edge; -1 none
};

struct STEdge {
  int32_t symbol;  // text[first]; the second half of the key
  int32_t first;
  int32_t last;        // inclusive; a leaf edge ends at textLen - 1
  int32_t start_node;  // -1 marks an unused slot
  int32_t end_node;
  int32_t id;
  int32_t next_edge;  // next edge leaving the same node; -1 none
  int32_t prev_edge;
  int32_t next_free;  // link of a recycled slot; -1 none
};

struct SuffixTree {
  Arena* arena;
  bool own_arena;
  XHashTable* edge_table;
  STNode* nodes;  // 2 * textLen records
  uint32_t nodeCount;
  STEdge* edges;  // edgeAlloc slots
  int32_t free_edge;
  int32_t edge_count;
  uint32_t edgeAlloc;
  int32_t edges_used;
  const int32_t* text;
  uint32_t textLen;
  STPrintSymbolFn print_symbol;
};

struct STEdgeIter {
  SuffixTree* tree;
  int32_t edge;  // -1 at the end
  int32_t src_node;
  int32_t end_node;
  int32_t first;
  int32_t last;
};

struct STNodeIter {
  SuffixTree* tree;
  uint32_t node;
};

SuffixTree* suffixtree_create(Arena* arena, const int32_t* text, uint32_t textLen,
                              STPrintSymbolFn print_symbol);
void suffixtree_destroy(SuffixTree* t);

const int32_t* suffixtree_text(const SuffixTree* t);
uint32_t suffixtree_text_len(const SuffixTree* t);
int32_t suffixtree_edge_start(const SuffixTree* t, int32_t eid);
int32_t suffixtree_edge_end(const SuffixTree* t, int32_t eid);

// The leaving edge of `node` whose label begins with `symbol`, or -1.
int32_t suffixtree_find_edge(SuffixTree* t, int32_t node, int32_t symbol);

void suffixtree_edge_first(STEdgeIter* ei, SuffixTree* t, int32_t node);
bool suffixtree_edge_more(const STEdgeIter* i);
void suffixtree_edge_next(STEdgeIter* ei);

// Every string that occurs at least twice and ends at an internal node whose
// string depth lies within min_length..max_length, reported once at that
// node: its full length (a shorter prefix of it is reported only at a node of
// its own), and the start of each occurrence. Nodes come in post-order (a node
// after everything below it) over edges newest first; the positions of one
// repeat in the depth-first order of its leaves. `positions` is valid only
// during the call. The walk keeps its own stack: a long run of one symbol
// makes the tree very deep.
using STRepeatFn = void (*)(void* user, int32_t length, const int32_t* positions, int32_t count);
void suffixtree_repeats(SuffixTree* t, int32_t min_length, int32_t max_length, STRepeatFn fn,
                        void* user);

void suffixtree_node_first(STNodeIter* ni, SuffixTree* t);
bool suffixtree_node_more(const STNodeIter* i);
void suffixtree_node_next(STNodeIter* i);

void suffixtree_statsfile(const SuffixTree* t, FILE* out);
void suffixtree_dumpfile(SuffixTree* t, FILE* out);
void suffixtree_dump_nodes(SuffixTree* t);
void suffixtree_vcg(SuffixTree* t, FILE* out);

}  // namespace skarn
