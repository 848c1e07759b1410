// Suffix array by induced sorting over densely ranked symbols, the LCP array
// by Kasai's walk in text order, and the repeats: the LCP intervals taken
// bottom-up are the suffix tree's internal nodes, each node's children are
// put in the tree's edge-list order by their creation keys (see the header),
// and a depth-first walk over that order gives the calls and positions.
#include "util/suffixarray.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "util/check.h"

namespace skarn {
namespace {

// Induced sorting of s[0..n), symbols 0..k, whose last symbol is 0 and occurs
// nowhere else. A suffix is S-type when it is smaller than the one after it,
// else L-type; LMS positions are S-types after an L-type. Sorting the LMS
// substrings by induction, naming them and sorting the string of names
// (recursively where names repeat) orders the LMS suffixes, from which a
// second induction orders all.
void induced_sort(const int32_t* s, int32_t* sa, int32_t n, int32_t k) {
  if (n == 1) {
    sa[0] = 0;
    return;
  }
  // A byte a position: S_TYPE, and LMS where an L-type comes before.
  constexpr uint8_t S_TYPE = 1, LMS = 2;
  std::vector<uint8_t> kind(static_cast<size_t>(n));
  kind[n - 1] = S_TYPE;
  for (int32_t i = n - 2; i >= 0; --i) {
    const bool st = s[i] < s[i + 1] || (s[i] == s[i + 1] && (kind[i + 1] & S_TYPE));
    kind[i] = st;
    if (!st && kind[i + 1]) kind[i + 1] |= LMS;
  }
  const auto lms = [&kind](int32_t i) { return (kind[i] & LMS) != 0; };
  const auto stype = [&kind](int32_t i) { return kind[i] & S_TYPE; };

  std::vector<int32_t> count(static_cast<size_t>(k) + 1), bucket(static_cast<size_t>(k) + 1);
  for (int32_t i = 0; i < n; ++i) count[s[i]] += 1;
  const auto bucket_starts = [&] {
    int32_t sum = 0;
    for (int32_t c = 0; c <= k; ++c) {
      bucket[c] = sum;
      sum += count[c];
    }
  };
  const auto bucket_ends = [&] {
    int32_t sum = 0;
    for (int32_t c = 0; c <= k; ++c) {
      sum += count[c];
      bucket[c] = sum;
    }
  };
  // From sorted LMS entries (at their buckets' ends) to all suffixes: L-types
  // left to right from the bucket starts, then S-types right to left.
  const auto induce = [&] {
    bucket_starts();
    for (int32_t i = 0; i < n; ++i) {
      const int32_t j = sa[i] - 1;
      if (j >= 0 && !stype(j)) sa[bucket[s[j]]++] = j;
    }
    bucket_ends();
    for (int32_t i = n - 1; i >= 0; --i) {
      const int32_t j = sa[i] - 1;
      if (j >= 0 && stype(j)) sa[--bucket[s[j]]] = j;
    }
  };

  bucket_ends();
  std::fill(sa, sa + n, -1);
  for (int32_t i = 1; i < n; ++i)
    if (lms(i)) sa[--bucket[s[i]]] = i;
  induce();

  // The sorted LMS substrings to the front, then their names, by position,
  // at n1 + pos / 2 (LMS positions are at least two apart).
  int32_t n1 = 0;
  for (int32_t i = 0; i < n; ++i)
    if (lms(sa[i])) sa[n1++] = sa[i];
  std::fill(sa + n1, sa + n, -1);
  int32_t names = 0, prev = -1;
  for (int32_t i = 0; i < n1; ++i) {
    const int32_t pos = sa[i];
    bool differs = prev < 0;
    for (int32_t d = 0; !differs; ++d) {
      // Past equal symbols and types so far, both are LMS or neither.
      if (s[pos + d] != s[prev + d] || kind[pos + d] != kind[prev + d]) {
        differs = true;
      } else if (d > 0 && lms(pos + d)) {
        break;
      }
    }
    if (differs) {
      names += 1;
      prev = pos;
    }
    sa[n1 + pos / 2] = names - 1;
  }
  for (int32_t i = n - 1, j = n - 1; i >= n1; --i)
    if (sa[i] >= 0) sa[j--] = sa[i];

  // The LMS suffixes in order, from the string of names.
  int32_t* sa1 = sa;
  int32_t* s1 = sa + n - n1;
  if (names < n1) {
    induced_sort(s1, sa1, n1, names - 1);
  } else {
    for (int32_t i = 0; i < n1; ++i) sa1[s1[i]] = i;
  }
  bucket_ends();
  for (int32_t i = 1, j = 0; i < n; ++i)
    if (lms(i)) s1[j++] = i;
  for (int32_t i = 0; i < n1; ++i) sa1[i] = s1[sa1[i]];
  std::fill(sa + n1, sa + n, -1);
  for (int32_t i = n1 - 1; i >= 0; --i) {
    const int32_t j = sa[i];
    sa[i] = -1;
    sa[--bucket[s[j]]] = j;
  }
  induce();
}

// The text's symbols as ranks 1..k in their order, and 0 after them, into
// s[0..n]; returns k. Where the values fill their range densely (a long
// program of instruction words), a table over the range numbers them; else
// the positions are radix-sorted by value, 11 bits a pass (two passes for
// instruction words), through `spare` (n words) and one array of n, with s
// holding the values until they become ranks.
int32_t ranked_text(const int32_t* text, uint32_t n, int32_t* s, uint32_t* spare) {
  s[n] = 0;
  if (n == 0) return 0;
  const auto [lo, hi] = std::minmax_element(text, text + n);
  const auto top = static_cast<uint32_t>(int64_t{*hi} - *lo);
  if (top < 2 * uint64_t{n}) {
    std::vector<int32_t> rank(size_t{top} + 1);
    for (uint32_t i = 0; i < n; ++i) rank[static_cast<uint32_t>(int64_t{text[i]} - *lo)] = 1;
    int32_t k = 0;
    for (int32_t& r : rank)
      if (r) r = ++k;
    for (uint32_t i = 0; i < n; ++i) s[i] = rank[static_cast<uint32_t>(int64_t{text[i]} - *lo)];
    return k;
  }
  auto* value = reinterpret_cast<uint32_t*>(s);
  for (uint32_t i = 0; i < n; ++i) value[i] = static_cast<uint32_t>(int64_t{text[i]} - *lo);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  uint32_t* from = order.data();
  uint32_t* to = spare;
  constexpr uint32_t DIGIT_BITS = 11, DIGITS = 1u << DIGIT_BITS;
  for (uint32_t shift = 0; shift < 32 && (top >> shift) != 0; shift += DIGIT_BITS) {
    std::vector<uint32_t> start(DIGITS);
    for (uint32_t i = 0; i < n; ++i) start[(value[i] >> shift) % DIGITS] += 1;
    uint32_t sum = 0;
    for (uint32_t& c : start) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t p = from[i];
      to[start[(value[p] >> shift) % DIGITS]++] = p;
    }
    std::swap(from, to);
  }
  int32_t k = 0;
  uint32_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t p = from[i];
    if (k == 0 || value[p] != prev) {
      k += 1;
      prev = value[p];
    }
    s[p] = k;
  }
  return k;
}

// The suffix array of text[0..n) at sa[1..n] (sa[0] is n, the empty
// suffix); s[0..n] receives the ranked text and keeps it.
void sorted_suffixes(const int32_t* text, uint32_t n, int32_t* s, int32_t* sa) {
  UTIL_CHECK(n < 0x7FFFFFFFu);
  const int32_t k = ranked_text(text, n, s, reinterpret_cast<uint32_t*>(sa));
  induced_sort(s, sa, static_cast<int32_t>(n) + 1, k);
}

// Kasai's walk in text order over the permuted form: on entry plcp[p] is the
// suffix before p in sorted order (-1 for the first), on return the length
// of their common prefix.
// A text whose last symbol occurs nowhere else needs no bounds: two suffixes
// differ at the latest where the shorter one ends.
template <bool kUniqueEnd>
void permuted_lcp(const int32_t* text, int32_t n, int32_t* plcp) {
  int32_t h = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t j = plcp[i];
    if (j < 0) {
      h = 0;
    } else if (kUniqueEnd) {
      while (text[i + h] == text[j + h]) h += 1;
    } else {
      while (i + h < n && j + h < n && text[i + h] == text[j + h]) h += 1;
    }
    plcp[i] = h;
    if (h > 0) h -= 1;
  }
}

// A child of a node: an internal node's number, or ~p for the leaf of
// suffix p.
using Child = int32_t;

// A node's children lie at child_list[children .. the next node's children).
struct Node {
  int32_t depth;
  int32_t children;
};

// A child waiting for its node to close, with its creation key (a leaf's is
// known only then) and its smallest start.
struct Pending {
  uint64_t key;
  int32_t first;
  Child child;
};

uint64_t creation_key(int32_t phase, int32_t start) {
  return static_cast<uint64_t>(static_cast<uint32_t>(phase)) << 32 | static_cast<uint32_t>(start);
}

// Newest first; no two children of a node share a key.
void newest_first(Pending* begin, Pending* end) {
  const auto newer = [](const Pending& a, const Pending& b) { return a.key > b.key; };
  if (end - begin > 16) {
    std::sort(begin, end, newer);
    return;
  }
  for (Pending* i = begin + 1; i < end; ++i) {
    const Pending x = *i;
    Pending* j = i;
    for (; j > begin && newer(x, j[-1]); --j) *j = j[-1];
    *j = x;
  }
}

}  // namespace

void suffix_array(const int32_t* text, uint32_t n, int32_t* sa) {
  std::vector<int32_t> s(size_t{n} + 1), full(size_t{n} + 1);
  sorted_suffixes(text, n, s.data(), full.data());
  std::copy(full.begin() + 1, full.end(), sa);
}

void lcp_array(const int32_t* text, uint32_t n, const int32_t* sa, int32_t* lcp) {
  if (n == 0) return;
  std::vector<int32_t> plcp(n);
  plcp[sa[0]] = -1;
  for (uint32_t k = 1; k < n; ++k) plcp[sa[k]] = sa[k - 1];
  permuted_lcp<false>(text, static_cast<int32_t>(n), plcp.data());
  for (uint32_t k = 0; k < n; ++k) lcp[k] = plcp[sa[k]];
}

void suffixarray_repeats(const int32_t* text, uint32_t n, int32_t min_length, int32_t max_length,
                         SARepeatFn fn, void* user) {
  UTIL_CHECK(text && n && fn);
  const int32_t last = text[n - 1];
  for (uint32_t i = 0; i + 1 < n; ++i) UTIL_CHECK(text[i] != last);
  const auto len = static_cast<int32_t>(n);
  // Two arrays of n + 1 do the work: the ranked text, then the permuted LCP
  // array, then the leaves in walk order in one; the suffix array after the
  // empty suffix in the other.
  std::unique_ptr<int32_t[]> work(new int32_t[2 * (size_t{n} + 1)]);
  int32_t* const plcp = work.get();
  sorted_suffixes(text, n, plcp, work.get() + n + 1);
  const int32_t* const sa = work.get() + n + 2;
  plcp[sa[0]] = -1;
  for (int32_t k = 1; k < len; ++k) plcp[sa[k]] = sa[k - 1];
  permuted_lcp<true>(text, len, plcp);

  // Bottom-up over the LCP intervals. The children of the open intervals
  // lie on one stack, each interval's above those of the intervals around
  // it; closing an interval moves its children to child_list, in the tree's
  // order, and leaves the new node on the stack as a child of what is open.
  // Below a node shallower than min_length nothing is called for, so a leaf
  // whose node is that shallow, and such a node with no child left, is not
  // kept: only its smallest start is folded into its node, whose creation
  // key needs it. The order of the children that are kept is theirs among
  // all, and no call's positions lie below such a node.
  // Neither stack outgrows n + 1 records, nor the nodes n, nor their
  // children 2n; only what is used is touched.
  struct Open {
    int32_t depth;
    int32_t children;  // its first child on `pending`
    int32_t first;     // the two smallest starts folded into it
    int32_t second;
  };
  std::unique_ptr<Open[]> open(new Open[size_t{n} + 1]);
  std::unique_ptr<Pending[]> pending(new Pending[size_t{n} + 1]);
  std::unique_ptr<Node[]> nodes(new Node[size_t{n} + 1]);
  std::unique_ptr<Child[]> child_list(new Child[2 * size_t{n}]);
  int32_t top = 0, waiting = 0, node_count = 0, listed = 0;
  open[0] = {0, 0, len, len};
  const auto fold = [](Open& o, int32_t start) {
    if (start < o.first) {
      o.second = o.first;
      o.first = start;
    } else if (start < o.second) {
      o.second = start;
    }
  };
  // Closes an interval; false where nothing of it is kept and its smallest
  // start is in `folded`.
  const auto close = [&](const Open& o, int32_t& folded) {
    Pending* const begin = &pending[o.children];
    Pending* const end = &pending[waiting];
    if (begin == end) {
      folded = o.first;
      return false;
    }
    nodes[node_count] = {o.depth, listed};
    if (end - begin == 2 && o.first == len) {
      // Most nodes: two children.
      Pending a = begin[0], b = begin[1];
      if (a.child < 0) a.key = creation_key(a.first + o.depth, a.first);
      if (b.child < 0) b.key = creation_key(b.first + o.depth, b.first);
      if (a.key < b.key) std::swap(a, b);
      child_list[listed] = a.child;
      child_list[listed + 1] = b.child;
      listed += 2;
      const int32_t first = std::min(a.first, b.first), second = std::max(a.first, b.first);
      waiting = o.children;
      pending[waiting++] = {creation_key(second + o.depth, second), first, node_count++};
      return true;
    }
    int32_t first = o.first, second = o.second;
    for (Pending* c = begin; c != end; ++c) {
      if (c->child < 0) c->key = creation_key(c->first + o.depth, c->first);
      if (c->first < first) {
        second = first;
        first = c->first;
      } else if (c->first < second) {
        second = c->first;
      }
    }
    newest_first(begin, end);
    for (Pending* c = begin; c != end; ++c) child_list[listed++] = c->child;
    waiting = o.children;
    pending[waiting++] = {creation_key(second + o.depth, second), first, node_count++};
    return true;
  };
  // The root, at depth 0, stays open until the last leaf: the depth after
  // the last one (-1) closes it.
  for (int32_t i = 0; i < len; ++i) {
    const int32_t next = i + 1 < len ? plcp[sa[i + 1]] : -1;
    // The element just made, kept on `pending` or folded (its start here).
    int32_t folded = sa[i];
    bool kept = std::max(open[top].depth, next) >= min_length;
    if (kept) pending[waiting++] = {0, sa[i], ~sa[i]};
    while (top >= 0 && next < open[top].depth) {
      // What was just made is a child of the interval closing now.
      if (!kept) fold(open[top], folded);
      kept = close(open[top--], folded);
    }
    if (top < 0) {
      if (!kept) return;  // nothing kept at all
      break;
    }
    if (next > open[top].depth) {
      open[++top] = {next, kept ? waiting - 1 : waiting, len, len};
      if (!kept) fold(open[top], folded);
    } else if (!kept) {
      fold(open[top], folded);
    }
  }
  UTIL_CHECK(waiting == 1);

  // Post-order from the root (the last node closed), children in list
  // order; a node's leaves are the stretch of leaves met below it.
  struct Frame {
    int32_t node;
    int32_t next;  // in child_list
    int32_t end;
    int32_t first_leaf;
  };
  // A record past the last node ends the last child list.
  nodes[node_count] = {0, listed};
  int32_t* const leaves = plcp;
  int32_t leaves_met = 0;
  std::vector<Frame> stack;
  stack.reserve(64);
  const int32_t root = node_count - 1;
  stack.push_back({root, nodes[root].children, nodes[root + 1].children, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    Child c = 0;
    while (f.next < f.end && (c = child_list[f.next]) < 0) {
      leaves[leaves_met++] = ~c;
      f.next += 1;
    }
    if (f.next < f.end) {
      f.next += 1;
      stack.push_back({c, nodes[c].children, nodes[c + 1].children, leaves_met});
      continue;
    }
    const Frame done = f;
    stack.pop_back();
    const int32_t depth = nodes[done.node].depth;
    if (!stack.empty() && depth >= min_length && depth <= max_length)
      fn(user, depth, leaves + done.first_leaf, leaves_met - done.first_leaf);
  }
}

}  // namespace skarn
