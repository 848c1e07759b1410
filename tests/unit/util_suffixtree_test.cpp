// Suffix tree: hand-traced small trees, dumps and statistics, the text checks,
// and a property test of random and instruction-like texts against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/strutil.h"
#include "util/suffixtree.h"
#include "util/xhashtable.h"
#include "util_capture.h"

namespace skarn {
namespace {

using testing_support::capture_file;

// The tree does not copy its text, so each fixture keeps it.
struct Tree {
  explicit Tree(std::vector<int32_t> symbols, STPrintSymbolFn print = nullptr)
      : text(std::move(symbols)),
        t(suffixtree_create(nullptr, text.data(), static_cast<uint32_t>(text.size()), print)) {}
  ~Tree() { suffixtree_destroy(t); }
  // Must stay declared ahead of t: members are built in declaration order, and the constructor
  // passes this vector's data and size to suffixtree_create. The destructor body frees the tree
  // while the vector is still alive.
  std::vector<int32_t> text;
  SuffixTree* t;
};

// Node reached from `node` by the edge starting with `symbol`, or -1.
int32_t child(SuffixTree* t, int32_t node, int32_t symbol) {
  int32_t e = suffixtree_find_edge(t, node, symbol);
  return e < 0 ? -1 : suffixtree_edge_end(t, e);
}

// Collects the symbols in the order of the node's edge list. That list grows at its head, so the
// expected vectors in the tests read from the newest edge to the oldest.
std::vector<int32_t> first_symbols(SuffixTree* t, int32_t node) {
  std::vector<int32_t> out;
  STEdgeIter ei;
  for (suffixtree_edge_first(&ei, t, node); suffixtree_edge_more(&ei); suffixtree_edge_next(&ei)) {
    out.push_back(suffixtree_text(t)[ei.first]);
  }
  return out;
}

// The smallest legal text. The root and one leaf make two nodes, joined by the single edge that
// node 0 holds for symbol 42.
TEST(SuffixTree, TerminatorAloneGivesOneLeaf) {
  Tree tree({42});
  EXPECT_EQ(tree.t->nodeCount, 2u);
  EXPECT_EQ(tree.t->edge_count, 1);
  int32_t e = suffixtree_find_edge(tree.t, 0, 42);
  ASSERT_GE(e, 0);
  EXPECT_EQ(suffixtree_edge_start(tree.t, e), 0);
  EXPECT_EQ(suffixtree_edge_end(tree.t, e), 1);
  EXPECT_EQ(suffixtree_text_len(tree.t), 1u);
}

// The suffixes are 5559, 559, 59 and 9. "5" occurs three times and "55" twice, each followed by
// both 5 and 9, so both become internal nodes: root, two internal nodes and four leaves make 7
// nodes and 6 edges. The suffix links drop one 5 at a time, from "55" to "5" to the root.
TEST(SuffixTree, RunOfOneSymbolNestsInternalNodes) {
  Tree tree({5, 5, 5, 9});
  SuffixTree* t = tree.t;
  EXPECT_EQ(first_symbols(t, 0), (std::vector<int32_t>{9, 5}));
  int32_t n5 = child(t, 0, 5);
  EXPECT_EQ(first_symbols(t, n5), (std::vector<int32_t>{9, 5}));
  int32_t n55 = child(t, n5, 5);
  EXPECT_EQ(first_symbols(t, n55), (std::vector<int32_t>{9, 5}));
  EXPECT_EQ(t->nodeCount, 7u);
  EXPECT_EQ(t->edge_count, 6);
  EXPECT_EQ(t->nodes[n55].suffix, n5);
  EXPECT_EQ(t->nodes[n5].suffix, 0);
}

// Both "1 2" and "2" are followed by 1 and by 7, so adding the 7 splits the two long edges that
// leave the root. The upper part keeps the start of the label and the lower part, starting at text
// index 2, hangs under the new node. Each part must be found in the table under its own start
// node.
TEST(SuffixTree, SplitKeepsTheEdgeTableConsistent) {
  Tree tree({1, 2, 1, 2, 7});
  SuffixTree* t = tree.t;
  int32_t upper = suffixtree_find_edge(t, 0, 1);
  ASSERT_GE(upper, 0);
  EXPECT_EQ(t->edges[upper].first, 0);
  EXPECT_EQ(t->edges[upper].last, 1);  // the label "1 2"
  int32_t n12 = suffixtree_edge_end(t, upper);
  int32_t lower = suffixtree_find_edge(t, n12, 1);
  ASSERT_GE(lower, 0);
  EXPECT_EQ(suffixtree_edge_start(t, lower), n12);
  EXPECT_EQ(t->edges[lower].first, 2);
  EXPECT_EQ(first_symbols(t, n12), (std::vector<int32_t>{7, 1}));
  int32_t n2 = child(t, 0, 2);
  EXPECT_EQ(first_symbols(t, n2), (std::vector<int32_t>{7, 1}));
  EXPECT_EQ(t->nodes[n12].suffix, n2);
  // The edge added last to the root is walked first.
  EXPECT_EQ(first_symbols(t, 0), (std::vector<int32_t>{7, 2, 1}));
}

TEST(SuffixTree, SlotsNeverHandedOutKeepTheirInitialContents) {
  const int32_t feed = static_cast<int32_t>(0xFEEDFACE);
  for (const std::vector<int32_t>& text :
       {std::vector<int32_t>{42}, {1, 2, 1, 2, 7}, {5, 5, 5, 9}, {3, 1, 4, 1, 5, 9, 2, 6}}) {
    Tree tree(text);
    SuffixTree* t = tree.t;
    for (uint32_t n = 0; n < t->edgeAlloc; ++n) {
      const STEdge& e = t->edges[n];
      EXPECT_EQ(e.id, static_cast<int32_t>(n));
      // Slots below edges_used have been handed out at least once, so only their id is predictable
      // here. The checks below apply to the rest.
      if (n < static_cast<uint32_t>(t->edges_used)) continue;
      EXPECT_EQ(e.start_node, -1) << n;
      EXPECT_EQ(e.next_edge, -1) << n;
      EXPECT_EQ(e.prev_edge, -1) << n;
      EXPECT_EQ(e.next_free, -1) << n;
      EXPECT_EQ(e.symbol, feed) << n;
      EXPECT_EQ(e.first, feed) << n;
      EXPECT_EQ(e.last, feed) << n;
      EXPECT_EQ(e.end_node, feed) << n;
    }
    // The node array is sized for 2 * textLen nodes, and the ones past nodeCount must still carry
    // the -1 marks for no suffix link and no edges.
    for (uint32_t n = t->nodeCount; n < 2 * t->textLen; ++n) {
      EXPECT_EQ(t->nodes[n].suffix, -1) << n;
      EXPECT_EQ(t->nodes[n].first_edge, -1) << n;
    }
  }
}

// The split text ends with 7 edges in a 16-slot table, 43.75% full and printed as 43.8. The 27
// probes over 24 accesses are 1.125 per access, printed as 1.1. A change in how often the tree
// consults its table shows up here even if the tree itself stays the same.
TEST(SuffixTree, StatisticsIncludeTheEdgeTable) {
  Tree tree({1, 2, 1, 2, 7});
  // 24 table accesses; the two re-inserted upper edges pass over one slot
  // each on their way to the deleted slot they reuse.
  EXPECT_EQ(capture_file([&](FILE* f) { suffixtree_statsfile(tree.t, f); }),
            " textlen=5, edges=7, nodes=8\n"
            " 7 entries (7 valid) of 16 slots (43.8% full)\n"
            " 27 probes in 24 accesses (avg 1.1 p/a)\n");
}

// The Suf column belongs to the edge's end node: E0 ends at N3, whose suffix link is N5, while
// edges into leaves show -1. The edge numbers also pin slot reuse, since E0 and E1 are the upper
// halves of the splits and took over the slots of the edges they replaced.
TEST(SuffixTree, EdgeDumpIsSortedByStartThenEndNode) {
  Tree tree({1, 2, 1, 2, 7});
  const char* heading = "  Id  Start End  Suf Nxt/Prv  1st  Last  String\n";
  EXPECT_EQ(capture_file([&](FILE* f) { suffixtree_dumpfile(tree.t, f); }),
            std::string(heading) +
                "E0    N0    N3    5    -1 /1   0     1        1 2 \n"
                "E1    N0    N5    0    0  /6   1     1        2 \n"
                "E6    N0    N7    -1   1  /-1  4     4        7 \n"
                "E2    N3    N1    -1   -1 /3   2     4        1 2 7 \n"
                "E3    N3    N4    -1   2  /-1  4     4        7 \n"
                "E4    N5    N2    -1   -1 /5   2     4        1 2 7 \n"
                "E5    N5    N6    -1   4  /-1  4     4        7 \n");
  // The dump's scratch copy is released again.
  EXPECT_EQ(tree.t->arena->mark_top, nullptr);
}

// Symbol printer for the dump below: 0 prints as a and 25 as z. It writes the single symbol at
// index and ignores the argument after it.
void letters(const int32_t* text, int32_t index, int32_t, char* buf, size_t size) {
  std::snprintf(buf, size, "%c", 'a' + text[index]);
}

// Each node is labelled with the text of the edge leading into it, so N1 shows "az" and N2 shows
// "z", and the root, which has no such edge, gets a blank.
TEST(SuffixTree, GraphDumpUsesTheSymbolPrinter) {
  Tree tree({0, 25}, letters);
  EXPECT_EQ(capture_file([&](FILE* f) { suffixtree_vcg(tree.t, f); }),
            "graph: {\ndisplay_edge_labels:yes\n"
            "node:{ title:\"N0\" label:\" \"}\n"
            "node:{ title:\"N1\" label:\"az\"}\n"
            "edge:{sourcename:\"N0\" targetname:\"N1\"}\n"
            "node:{ title:\"N2\" label:\"z\"}\n"
            "edge:{sourcename:\"N0\" targetname:\"N2\"}\n"
            "}\n");
}

// Start nodes come in number order, but the edges of one node follow its list, so the newer E1 is
// printed before E0. The String column is expected to be empty in this dump.
TEST(SuffixTree, NodeDumpWalksNodesInNumberOrder) {
  Tree tree({3, 9});
  ::testing::internal::CaptureStdout();
  suffixtree_dump_nodes(tree.t);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  Id  Start End  Suf Nxt/Prv  1st  Last  String\n"
            "E1    N0    N2    -1   0  /-1  1     1        \n"
            "E0    N0    N1    -1   -1 /1   0     1        \n");
}

TEST(SuffixTreeDeathTest, TextMustEndInAUniqueSymbol) {
  // The threadsafe style runs each death statement in a freshly started process, so it does not
  // depend on the state or threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<int32_t> text = {1, 2, 1};
  // The last symbol, 1, also occurs at index 0. The pattern is anchored at both ends, so the
  // assertion line must be the whole of the error output.
  EXPECT_DEATH(suffixtree_create(nullptr, text.data(), 3, nullptr),
               "^Assertion failed: text\\[ii\\] != last, file suffixtree\\.cpp, line [0-9]+\n$");
  EXPECT_DEATH(suffixtree_create(nullptr, text.data(), 0, nullptr),
               "Assertion failed: textLen, file suffixtree\\.cpp");
  Tree tree({1, 2});
  // Id 4 has to fail the upper bound, so a text of two symbols has at most four edge slots, 0 to
  // 3.
  EXPECT_DEATH(suffixtree_edge_end(tree.t, 4),
               "Assertion failed: t && eid >= 0 && eid < t->edgeAlloc");
}

// ---- Property: the tree against brute force ---------------------------------

struct NodeInfo {
  // Stays -1 for the root, the one node that no edge leads to.
  int32_t parent = -1;
  int32_t depth = 0;  // symbols from the root
  int32_t pos = 0;    // a text index where the node's label starts
  // Leaves at or below the node. Each leaf stands for one suffix, so this is also the number of
  // times the node's string occurs in the text.
  int32_t leaves = 0;
  int children = 0;
};

// Checks the shape of the tree (one edge per first symbol, every edge in the
// table, branching internal nodes, one leaf per suffix, suffix links) and
// returns per-node facts.
std::vector<NodeInfo> check_shape(SuffixTree* t) {
  const int32_t* text = t->text;
  std::vector<NodeInfo> info(t->nodeCount);
  // Doubles as the queue of a breadth-first walk: the loop appends to it while reading it, which
  // is why it goes by index and tests size() on each round.
  std::vector<int32_t> order = {0};
  std::vector<bool> seen(t->nodeCount, false);
  seen[0] = true;
  for (size_t k = 0; k < order.size(); ++k) {
    int32_t n = order[k];
    std::set<int32_t> symbols;
    STEdgeIter ei;
    for (suffixtree_edge_first(&ei, t, n); suffixtree_edge_more(&ei); suffixtree_edge_next(&ei)) {
      EXPECT_TRUE(symbols.insert(text[ei.first]).second) << "two edges share a first symbol";
      // The edge list and the hash table are separate structures, so this confirms that a lookup
      // by start node and first symbol gives the same edge that the list holds.
      EXPECT_EQ(suffixtree_find_edge(t, n, text[ei.first]), ei.edge);
      EXPECT_LE(ei.first, ei.last);
      EXPECT_FALSE(seen[ei.end_node]) << "node reached twice";
      seen[ei.end_node] = true;
      NodeInfo& c = info[ei.end_node];
      c.parent = n;
      c.depth = info[n].depth + (ei.last - ei.first + 1);
      // The node's string ends where its incoming edge's label ends, so its start is found by
      // counting back depth symbols. In 1 2 1 2 7 the leaf reached through "1 2" and then "7" has
      // last 4 and depth 3, giving position 2, where the suffix 1 2 7 starts.
      c.pos = ei.last + 1 - c.depth;
      info[n].children += 1;
      order.push_back(ei.end_node);
    }
  }
  EXPECT_EQ(order.size(), t->nodeCount);
  EXPECT_EQ(t->edge_count + 1, static_cast<int32_t>(t->nodeCount));
  // With n leaves and at least two children per internal node there are at most 2n - 1 nodes. The
  // one-symbol text is the exception, since its root has a single child, and it reaches 2n
  // exactly.
  EXPECT_LE(t->nodeCount, 2 * t->textLen);
  EXPECT_EQ(xhashtable_count(t->edge_table), static_cast<uint32_t>(t->edge_count));
  int32_t leaves = 0;
  // Going backwards through the breadth-first order handles children before their parent, so a
  // node's leaf count is complete by the time it is added to the parent.
  for (size_t k = order.size(); k-- > 0;) {
    int32_t n = order[k];
    NodeInfo& v = info[n];
    if (v.children == 0) {
      v.leaves = 1;
      leaves += 1;
      EXPECT_EQ(v.pos + v.depth, static_cast<int32_t>(t->textLen)) << "leaf is not a suffix";
      EXPECT_EQ(t->nodes[n].suffix, -1);
    } else if (n != 0) {
      // The root is left out of this rule because a text of one symbol gives it only one child.
      EXPECT_GE(v.children, 2) << "node " << n;
      // The suffix link leads to the same string without its first symbol.
      int32_t w = t->nodes[n].suffix;
      EXPECT_GE(w, 0) << "node " << n;
      if (w >= 0) {
        EXPECT_EQ(info[w].depth, v.depth - 1) << "node " << n;
        // Compares the depth - 1 symbols left after the first. The depth test in the condition
        // skips the comparison when the lengths already disagree, so the failure is reported once
        // and not again for each symbol.
        for (int32_t j = 0; j + 1 < v.depth && info[w].depth == v.depth - 1; ++j) {
          EXPECT_EQ(text[info[w].pos + j], text[v.pos + 1 + j]) << "node " << n;
        }
      }
    }
    if (n != 0) info[v.parent].leaves += v.leaves;
  }
  EXPECT_EQ(leaves, static_cast<int32_t>(t->textLen));
  return info;
}

// The node at or below the end of text[i .. i+len-1], walking from the root.
int32_t locus(SuffixTree* t, int32_t i, int32_t len) {
  // Walks down edge by edge, with matched counting the symbols covered so far and staying below
  // len at the top of the loop. A string may end inside an edge: in 1 2 1 2 7 the string "1" stops
  // halfway along "1 2", and the result is the node below it, with depth 2. A return of -1 means
  // the string is not in the tree.
  const int32_t* text = t->text;
  int32_t node = 0, matched = 0;
  for (;;) {
    int32_t e = suffixtree_find_edge(t, node, text[i + matched]);
    if (e < 0) return -1;
    const STEdge& edge = t->edges[e];
    int32_t span = edge.last - edge.first + 1;
    for (int32_t j = 0; j < span && matched + j < len; ++j) {
      if (text[edge.first + j] != text[i + matched + j]) return -1;
    }
    // The rest of the string ends within this edge or exactly at its end, and both cases give the
    // edge's end node.
    if (len - matched <= span) return edge.end_node;
    matched += span;
    node = edge.end_node;
  }
}

using RepeatSet = std::map<std::pair<int32_t, std::vector<int32_t>>, int>;  // (length, positions)

// Positions are sorted because the order in which the tree reports them is not part of this
// property. Calls are counted, so a repeat reported twice gets the value 2 and differs from the
// expected 1.
void add_repeat(void* user, int32_t length, const int32_t* positions, int32_t count) {
  std::vector<int32_t> p(positions, positions + count);
  std::sort(p.begin(), p.end());
  (*static_cast<RepeatSet*>(user))[{length, p}] += 1;
}

void check_against_brute_force(const std::vector<int32_t>& symbols) {
  Tree tree(symbols);
  SuffixTree* t = tree.t;
  std::vector<NodeInfo> info = check_shape(t);
  int32_t n = static_cast<int32_t>(symbols.size());
  // Counts every substring by its contents. A text of 71 symbols has 71 * 72 / 2 = 2556 of them,
  // each stored as its own vector, so this check suits short texts only.
  std::map<std::vector<int32_t>, int> occurrences;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t len = 1; i + len <= n; ++len) {
      occurrences[std::vector<int32_t>(symbols.begin() + i, symbols.begin() + i + len)] += 1;
    }
  }
  for (const auto& [sub, count] : occurrences) {
    int32_t i = static_cast<int32_t>(
        std::search(symbols.begin(), symbols.end(), sub.begin(), sub.end()) - symbols.begin());
    int32_t node = locus(t, i, static_cast<int32_t>(sub.size()));
    // A failed ASSERT leaves the function, so the second loop over the same substrings can index
    // info with the result of locus without meeting -1.
    ASSERT_GE(node, 0) << "substring at " << i << " of length " << sub.size() << " not found";
    EXPECT_EQ(info[node].leaves, count) << "substring at " << i << " of length " << sub.size();
    if (count > 1) {
      EXPECT_GE(info[node].children, 2);
    }
  }

  // Repeat enumeration: exactly the strings of 2 to 5 symbols that occur
  // more than once and end at a node (none is cut shorter than its node),
  // each once, with every position.
  constexpr int32_t kMin = 2, kMax = 5;
  RepeatSet expected, reported;
  for (const auto& [sub, count] : occurrences) {
    const auto len = static_cast<int32_t>(sub.size());
    if (count < 2 || len < kMin || len > kMax) continue;
    int32_t i = static_cast<int32_t>(
        std::search(symbols.begin(), symbols.end(), sub.begin(), sub.end()) - symbols.begin());
    // A depth greater than len means the string ends inside an edge: each of its occurrences goes
    // on with the same symbol, and the longer string is the one to be reported.
    if (info[locus(t, i, len)].depth != len) continue;
    std::vector<int32_t> p;
    // Tries each start in turn, so overlapping occurrences count as well: "5 5" in 5 5 5 is found
    // at 0 and 1.
    for (int32_t k = 0; k + len <= n; ++k)
      if (std::equal(sub.begin(), sub.end(), symbols.begin() + k)) p.push_back(k);
    expected[{len, p}] = 1;
  }
  suffixtree_repeats(t, kMin, kMax, add_repeat, &reported);
  EXPECT_EQ(reported, expected);
}

// One symbol gives pure runs and deep nesting, while eight give a flatter, bushier tree. The fixed
// seed makes a failing text reproducible, and the trace names its alphabet and length.
TEST(SuffixTreeProperty, RandomTextsOverSmallAlphabets) {
  std::mt19937 rng(20261220);
  for (int alphabet : {1, 2, 3, 4, 8}) {
    for (int round = 0; round < 12; ++round) {
      std::uniform_int_distribution<int> len_dist(1, 70), sym(0, alphabet - 1);
      std::vector<int32_t> text(len_dist(rng));
      for (int32_t& s : text) s = sym(rng);
      text.push_back(-7);  // the unique terminator
      SCOPED_TRACE(strprintf("alphabet %d, length %zu", alphabet, text.size()));
      check_against_brute_force(text);
    }
  }
}

TEST(SuffixTreeProperty, TextsShapedLikeInstructionStreams) {
  // Programs repeat short blocks of 16-bit words (prologues, loads, calls)
  // with other code between them.
  std::mt19937 rng(7);
  const int32_t opcodes[] = {0x93CF, 0x93DF, 0xB7CD, 0x940E, 0x2FE8, 0x9508, 0xE080, 0x0000};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<int32_t>> blocks(4);
    for (auto& b : blocks) {
      b.resize(std::uniform_int_distribution<size_t>(2, 7)(rng));
      for (int32_t& w : b) w = opcodes[rng() % 8];
    }
    std::vector<int32_t> text;
    // The last block may overshoot 90, so a text has at most 89 + 7 symbols before its terminator,
    // still short enough for the brute-force count.
    while (text.size() < 90) {
      if (rng() % 4 == 0) {
        text.push_back(static_cast<int32_t>(rng() % 0x10000));
      } else {
        const auto& b = blocks[rng() % blocks.size()];
        text.insert(text.end(), b.begin(), b.end());
      }
    }
    // One above the largest 16-bit word, so no block or random word can equal it.
    text.push_back(0x10000);
    SCOPED_TRACE(strprintf("round %d", round));
    check_against_brute_force(text);
  }
}

// ---- The tree against a construction on the plain hash table ----------------

// Ukkonen's construction step by step, with the edges in a pointer-keyed
// table built from the edge key's written hashes and comparison. The tree
// reaches its table through a compact word form with shortcuts (handed-back
// searches, inline probes); the compressor prints the table's statistics, so
// both must examine, place and count exactly alike.
uint32_t ref_hash1(const void* key) {
  // The sum is taken on unsigned values so that negative and full-width symbols wrap instead of
  // overflowing. This hash, its xor partner and the comparison read only symbol and start_node,
  // the two fields that identify an edge.
  const STEdge* e = static_cast<const STEdge*>(key);
  return static_cast<uint32_t>(e->symbol) + static_cast<uint32_t>(e->start_node);
}
uint32_t ref_hash2(const void* key) {
  const STEdge* e = static_cast<const STEdge*>(key);
  return static_cast<uint32_t>(e->symbol) ^ static_cast<uint32_t>(e->start_node);
}
int ref_compare(const void* a, const void* b) {
  const STEdge* x = static_cast<const STEdge*>(a);
  const STEdge* y = static_cast<const STEdge*>(b);
  return x->symbol == y->symbol && x->start_node == y->start_node ? 0 : 1;
}

struct RefTree {
  explicit RefTree(const std::vector<int32_t>& symbols)
      : text(symbols), n(static_cast<int32_t>(symbols.size())) {
    // The same filler that unused slots of the real tree carry, because the comparison later
    // covers slots that were never handed out.
    const int32_t filler = static_cast<int32_t>(0xFEEDFACE);
    // All 2n slots are made before the first insertion and the vector does not grow afterwards.
    // The table and the returned pointers refer straight into it, so a later reallocation would
    // leave them dangling.
    for (int32_t id = 0; id < 2 * n; ++id)
      edges.push_back({filler, filler, filler, -1, filler, id, -1, -1, -1});
    nodes.assign(2 * n, {-1, -1});
    table = xhashtable_create(static_cast<uint32_t>(n), nullptr, ref_hash1, ref_hash2, ref_compare,
                              nullptr);
    // These three describe the pending string, the longest suffix so far that is still only
    // implicit in the tree: start at node origin and read text[first..last]. It is empty when last
    // < first, as it is at the start.
    int32_t origin = 0, first = 0, last = -1;
    for (int32_t i = 0; i < n; ++i) add_prefix(origin, first, last, i);
  }
  ~RefTree() { xhashtable_destroy(table); }

  STEdge* find(int32_t node, int32_t symbol) {
    STEdge key{};
    key.symbol = symbol;
    key.start_node = node;
    XHashEntry* e = xhashtable_lookup(table, &key);
    return e ? static_cast<STEdge*>(e->value) : nullptr;
  }
  // Takes the slot freed by the last remove if there is one, otherwise the next unused slot, and
  // links the edge at the head of the parent's list. With make_node false, end_node is left at -1
  // and the caller has to set it.
  STEdge* new_edge(int32_t first, int32_t last, int32_t parent, bool make_node) {
    int32_t id = free_edge >= 0 ? free_edge : used++;
    free_edge = -1;
    STEdge& e = edges[id];
    e = {text[first], first, last, parent, -1, id, nodes[parent].first_edge, -1, -1};
    edge_count += 1;
    EXPECT_EQ(xhashtable_insert(table, &e, &e), nullptr);
    if (e.next_edge >= 0) edges[e.next_edge].prev_edge = id;
    nodes[parent].first_edge = id;
    if (make_node) e.end_node = node_count++;
    return &e;
  }
  // Unlinks the edge from its node's list and from the table. The table delete has to come before
  // start_node is cleared, since start_node is part of the key that is hashed and compared.
  void remove(STEdge& e) {
    if (e.prev_edge < 0)
      nodes[e.start_node].first_edge = e.next_edge;
    else
      edges[e.prev_edge].next_edge = e.next_edge;
    if (e.next_edge >= 0) edges[e.next_edge].prev_edge = e.prev_edge;
    EXPECT_EQ(xhashtable_delete(table, &e), &e);
    e.start_node = -1;
    e.next_free = -1;
    free_edge = e.id;
    edge_count -= 1;
  }
  // Moves origin down over each edge that the pending string covers completely, comparing lengths
  // only, as the string is known to be in the tree. With an edge 0..1 and pending 2..3, both
  // differences are 1, so first becomes 4 and origin the edge's end node.
  void canonize(int32_t& origin, int32_t& first, int32_t last) {
    if (last < first) return;
    STEdge* e = find(origin, text[first]);
    while (e->last - e->first <= last - first) {
      first += e->last - e->first + 1;
      origin = e->end_node;
      // Once first passes last, e is left as it was. The loop then ends by itself, because last -
      // first is -1 and an edge's own difference is at least 0.
      if (first <= last) e = find(origin, text[first]);
    }
  }
  // Adds text[i] to each pending suffix, longest first, until one already continues with that
  // symbol; the shorter ones then do too. In 1 2 1 2 7, the final 7 finds "1 2" pending: it splits
  // the edge for "1 2", then the one for "2", then adds a leaf at the root.
  void add_prefix(int32_t& origin, int32_t& first, int32_t& last, int32_t i) {
    int32_t last_parent = -1, parent;
    for (;;) {
      parent = origin;
      // An empty pending string stands exactly at a node, so a lookup tells whether the symbol is
      // already there. Otherwise the string ends inside an edge, and the next symbol of that
      // edge's label decides.
      if (last < first) {
        if (find(origin, text[i])) break;
      } else {
        STEdge* e = find(origin, text[first]);
        if (text[e->first + (last - first) + 1] == text[i]) break;
        // Copied out first, because remove clears part of the edge and the first new_edge reuses
        // its slot, overwriting what e points to.
        int32_t ef = e->first, el = e->last, end = e->end_node, k = last - first;
        remove(*e);
        parent = new_edge(ef, ef + k, origin, true)->end_node;
        // A provisional link. It is replaced once the node for the next shorter suffix is known.
        nodes[parent].suffix = origin;
        // The lower part keeps the old end node, so whatever hung below the split edge stays
        // attached.
        new_edge(ef + k + 1, el, parent, false)->end_node = end;
      }
      // The leaf edge runs to the end of the text from the start, so leaves need no lengthening
      // when later symbols are added.
      new_edge(i, n - 1, parent, true);
      // The test skips both -1, when no node has been handled in this step, and the root, which
      // has no suffix link.
      if (last_parent > 0) nodes[last_parent].suffix = parent;
      last_parent = parent;
      // The next shorter suffix is reached by dropping the first pending symbol at the root, or by
      // following the suffix link elsewhere with first and last unchanged.
      if (origin == 0)
        first += 1;
      else
        origin = nodes[origin].suffix;
      canonize(origin, first, last);
    }
    if (last_parent > 0) nodes[last_parent].suffix = parent;
    last += 1;
    canonize(origin, first, last);
  }

  std::vector<int32_t> text;
  int32_t n;
  std::vector<STEdge> edges;
  std::vector<STNode> nodes;
  XHashTable* table;
  // used is the number of slots ever handed out, and free_edge has room for one freed slot, enough
  // because a split removes one edge and at once adds two. node_count starts at 1 for the root.
  int32_t used = 0, free_edge = -1, edge_count = 0, node_count = 1;
};

void check_against_reference(const std::vector<int32_t>& symbols) {
  Tree tree(symbols);
  RefTree ref(symbols);
  SuffixTree* t = tree.t;
  ASSERT_EQ(t->nodeCount, static_cast<uint32_t>(ref.node_count));
  ASSERT_EQ(t->edge_count, ref.edge_count);
  for (uint32_t k = 0; k < t->edgeAlloc; ++k) {
    const STEdge &a = t->edges[k], &b = ref.edges[k];
    ASSERT_TRUE(a.symbol == b.symbol && a.first == b.first && a.last == b.last &&
                a.start_node == b.start_node && a.end_node == b.end_node && a.id == b.id &&
                a.next_edge == b.next_edge && a.prev_edge == b.prev_edge &&
                a.next_free == b.next_free)
        << "edge slot " << k;
    ASSERT_TRUE(t->nodes[k].suffix == ref.nodes[k].suffix &&
                t->nodes[k].first_edge == ref.nodes[k].first_edge)
        << "node " << k;
  }
  const XHashTable *w = t->edge_table, *p = ref.table;
  // Has to hold before the slot loop below, which uses one index for both tables.
  ASSERT_EQ(w->alloc, p->alloc);
  EXPECT_EQ(w->count, p->count);
  EXPECT_EQ(w->ndeleted, p->ndeleted);
  EXPECT_EQ(w->stats.accesses, p->stats.accesses);
  EXPECT_EQ(w->stats.probes, p->stats.probes);
  EXPECT_EQ(w->leaked, p->leaked);
  // Slot by slot: the same edge, or the same empty or deleted state.
  const uint32_t id_mask = ~w->wordTagMask & ~XHASH_WORD_DELETED;
  for (uint32_t s = 0; s < w->alloc; ++s) {
    uint32_t word = w->words[s];
    const STEdge* key = static_cast<const STEdge*>(p->entries[s].key);
    // A zero word is an empty slot. A deleted slot still has a word and a key, so it counts as
    // occupied here and the next check tells it from a live one.
    ASSERT_EQ(word == 0, key == nullptr) << "slot " << s;
    if (!key) continue;
    ASSERT_EQ((word & XHASH_WORD_DELETED) != 0, p->deleted[s] != 0) << "slot " << s;
    // The word holds the id plus one, so edge 0 is stored as 1 and cannot be mistaken for an empty
    // slot.
    ASSERT_EQ(static_cast<int32_t>(word & id_mask) - 1, key->id) << "slot " << s;
  }
  // The tree's report should be its own summary line followed by exactly what the plain table
  // prints for itself.
  EXPECT_EQ(capture_file([&](FILE* f) { suffixtree_statsfile(t, f); }),
            strprintf(" textlen=%d, edges=%d, nodes=%d\n", ref.n, ref.edge_count, ref.node_count) +
                capture_file([&](FILE* f) { xhashtable_statsfile(ref.table, f); }));
}

TEST(SuffixTreeProperty, BuildsWhatThePlainHashTableBuilds) {
  std::mt19937 rng(1220);
  auto random_text = [&](size_t len, uint32_t alphabet, int32_t offset) {
    std::vector<int32_t> text(len);
    // Wrapping sums reach every 32-bit pattern from `offset` on.
    for (int32_t& s : text)
      s = static_cast<int32_t>(static_cast<uint32_t>(rng() % alphabet) +
                               static_cast<uint32_t>(offset));
    return text;
  };
  std::vector<std::vector<int32_t>> texts;
  // Small and large alphabets and lengths across the table's growth points
  // (binary texts grow it twice), negative and full-width symbols.
  for (size_t len : {1u, 2u, 17u, 300u, 5000u, 20000u})
    for (uint32_t alphabet : {1u, 2u, 16u, 4096u}) texts.push_back(random_text(len, alphabet, 0));
  // Symbols from -3 to 3, so sums and xors of symbol and node number also start from negative
  // values.
  texts.push_back(random_text(3000, 7, -3));
  texts.push_back(random_text(3000, 0xFFFFFFFFu, INT32_MIN));
  // Program-like: a stretch repeated with one word in fifty changed.
  std::vector<int32_t> pattern = random_text(256, 64, 0), program;
  for (int i = 0; i < 12000; ++i)
    program.push_back(rng() % 50 == 0 ? static_cast<int32_t>(rng() % 64) : pattern[i % 256]);
  texts.push_back(program);
  for (std::vector<int32_t>& text : texts) {
    // A terminator that occurs nowhere else.
    int32_t top = text.empty() ? 0 : *std::max_element(text.begin(), text.end());
    int32_t low = text.empty() ? 0 : *std::min_element(text.begin(), text.end());
    // One above the largest symbol, or one below the smallest when the largest is already
    // INT32_MAX and adding one would overflow.
    text.push_back(top < INT32_MAX ? top + 1 : low - 1);
    SCOPED_TRACE(strprintf("length %zu", text.size()));
    check_against_reference(text);
  }
}

}  // namespace
}  // namespace skarn
