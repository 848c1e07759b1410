// Suffix array of a text of 32-bit symbols (induced sorting, linear time),
// its LCP array (Kasai) and the repeat enumeration of the suffix tree's walk
// read off the two: the same calls in the same order as suffixtree_repeats,
// without building the tree. The symbols mean nothing here; the caller keeps
// the text alive.
//
// Why the order can be computed: the tree is built by Ukkonen's extensions,
// ordered by the key (phase j, suffix start p) — phases ascend, and within a
// phase the start ascends. An extension makes at most one internal node and
// one leaf:
//   - an internal node of string depth d is made at (p1 + d, p1), where p1 is
//     the smallest occurrence whose next symbol differs from that of the
//     smallest occurrence p0: the second smallest of its children's smallest
//     starts;
//   - a leaf of suffix p below a node of depth d at (p + d, p).
// Each node's edge list is newest first. An edge to a child made after the
// node is as new as that child (a split replaces the edge it cuts with one to
// the new node). The split that made the node gives it the lower half, older
// than the node, and then the leaf made in the same extension, which shares
// the node's key (the formula also puts the lower half, holding p0, below
// it). So the children of a node, newest first, are its children by falling
// key; the root has no lower half.
#pragma once

#include <cstdint>

namespace skarn {

// sa[k] is the start of the k-th smallest suffix of text[0..n), symbols
// compared as signed numbers and a suffix before the longer ones it begins.
void suffix_array(const int32_t* text, uint32_t n, int32_t* sa);

// lcp[k] is the length of the longest common prefix of the suffixes sa[k - 1]
// and sa[k]; lcp[0] is 0.
void lcp_array(const int32_t* text, uint32_t n, const int32_t* sa, int32_t* lcp);

// Every string that occurs at least twice and is right-branching (a node of
// the suffix tree) with a length within min_length..max_length: its length,
// the start of each occurrence and their count. The text's last symbol must
// occur nowhere else. Calls, and the positions within each, come exactly in
// the order of suffixtree_repeats over the tree of the same text; `positions`
// is valid only during the call.
using SARepeatFn = void (*)(void* user, int32_t length, const int32_t* positions, int32_t count);
void suffixarray_repeats(const int32_t* text, uint32_t n, int32_t min_length, int32_t max_length,
                         SARepeatFn fn, void* user);

}  // namespace skarn
