// Suffix array and LCP array against sorting by comparison, and the repeat
// enumeration against the suffix tree's walk: the whole sequence of calls,
// each with its length and positions in order, over texts of many shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "util/strutil.h"
#include "util/suffixarray.h"
#include "util/suffixtree.h"

namespace skarn {
namespace {

std::vector<int32_t> random_text(std::mt19937& rng, size_t len, uint32_t alphabet,
                                 int32_t offset = 0) {
  std::vector<int32_t> text(len);
  // Wrapping sums reach every 32-bit pattern from `offset` on.
  for (int32_t& s : text)
    s = static_cast<int32_t>(static_cast<uint32_t>(rng() % alphabet) +
                             static_cast<uint32_t>(offset));
  return text;
}

// The text with a last symbol that occurs nowhere else.
std::vector<int32_t> terminated(std::vector<int32_t> text) {
  const int32_t top = text.empty() ? 0 : *std::max_element(text.begin(), text.end());
  const int32_t low = text.empty() ? 0 : *std::min_element(text.begin(), text.end());
  text.push_back(top < INT32_MAX ? top + 1 : low - 1);
  return text;
}

TEST(SuffixArray, SortsSuffixesAndMeasuresTheirCommonPrefixes) {
  std::mt19937 rng(2112);
  std::vector<std::vector<int32_t>> texts = {{}, {7}, {3, 3}, {2, 1, 2, 1, 2, 1}, {0, 0, 0, 0, 0}};
  for (size_t len : {1u, 2u, 9u, 100u, 3000u})
    for (uint32_t alphabet : {1u, 2u, 3u, 16u, 4096u})
      texts.push_back(random_text(rng, len, alphabet));
  texts.push_back(random_text(rng, 70000, 4096));  // past 16-bit ranks
  texts.push_back(random_text(rng, 500, 5, -2));
  texts.push_back(random_text(rng, 500, 0xFFFFFFFFu, INT32_MIN));  // sorted by value, not by range
  std::vector<int32_t> periodic;
  for (int i = 0; i < 700; ++i) periodic.push_back(i % 7 == 3 ? 9 : i % 3);
  texts.push_back(periodic);
  for (const std::vector<int32_t>& text : texts) {
    SCOPED_TRACE(strprintf("length %zu", text.size()));
    const auto n = static_cast<uint32_t>(text.size());
    std::vector<int32_t> expected(n);
    for (uint32_t i = 0; i < n; ++i) expected[i] = static_cast<int32_t>(i);
    std::sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
      return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b,
                                          text.end());
    });
    std::vector<int32_t> sa(n, -1), lcp(n, -1);
    suffix_array(text.data(), n, sa.data());
    ASSERT_EQ(sa, expected);
    lcp_array(text.data(), n, sa.data(), lcp.data());
    for (uint32_t k = 0; k < n; ++k) {
      int32_t h = 0;
      if (k > 0)
        while (sa[k] + h < static_cast<int32_t>(n) && sa[k - 1] + h < static_cast<int32_t>(n) &&
               text[sa[k] + h] == text[sa[k - 1] + h])
          h += 1;
      ASSERT_EQ(lcp[k], h) << "rank " << k;
    }
  }
}

// Every call of an enumeration, as made.
struct Call {
  int32_t length;
  std::vector<int32_t> positions;
  bool operator==(const Call&) const = default;
};

void record(void* user, int32_t length, const int32_t* positions, int32_t count) {
  static_cast<std::vector<Call>*>(user)->push_back({length, {positions, positions + count}});
}

void expect_same_calls(const std::vector<int32_t>& text, int32_t min_length, int32_t max_length) {
  const auto n = static_cast<uint32_t>(text.size());
  std::vector<Call> tree_calls, array_calls;
  SuffixTree* tree = suffixtree_create(nullptr, text.data(), n, nullptr);
  suffixtree_repeats(tree, min_length, max_length, record, &tree_calls);
  suffixtree_destroy(tree);
  suffixarray_repeats(text.data(), n, min_length, max_length, record, &array_calls);
  ASSERT_EQ(array_calls.size(), tree_calls.size());
  for (size_t k = 0; k < tree_calls.size(); ++k) {
    ASSERT_EQ(array_calls[k].length, tree_calls[k].length) << "call " << k;
    ASSERT_EQ(array_calls[k].positions, tree_calls[k].positions) << "call " << k;
  }
}

TEST(SuffixArrayRepeats, CallTheTreeWalksSequence) {
  std::mt19937 rng(1221);
  struct Shape {
    const char* name;
    std::vector<int32_t> text;
  };
  // "a X b a Y a X c": the child of "a" that holds its first occurrence, "aX",
  // is split after "a" is made and so is walked first, not last.
  std::vector<Shape> shapes = {
      {"terminator alone", {}}, {"one symbol", {4}}, {"split child", {1, 2, 3, 1, 4, 1, 2, 5}}};
  for (size_t len : {2u, 5u, 40u, 300u, 4000u})
    for (uint32_t alphabet : {1u, 2u, 3u, 16u, 4096u})
      shapes.push_back({"random", random_text(rng, len, alphabet)});
  for (int round = 0; round < 200; ++round)
    shapes.push_back({"short random", random_text(rng, 1 + rng() % 30, 1 + rng() % 4)});
  shapes.push_back({"full-width", random_text(rng, 2000, 0xFFFFFFFFu, INT32_MIN)});
  std::vector<int32_t> runs, periodic, program;
  // Runs of one symbol nest the tree deeply; periods give long repeats.
  while (runs.size() < 3000)
    runs.insert(runs.end(), 1 + rng() % 300, static_cast<int32_t>(rng() % 3));
  shapes.push_back({"runs", runs});
  for (int i = 0; i < 3000; ++i) periodic.push_back((i % 37) % 11);
  shapes.push_back({"periodic", periodic});
  // A stretch of program repeated with one word in fifty changed.
  std::vector<int32_t> pattern = random_text(rng, 256, 64);
  for (int i = 0; i < 70000; ++i)
    program.push_back(rng() % 50 == 0 ? static_cast<int32_t>(rng() % 64) : pattern[i % 256]);
  shapes.push_back({"program-like", program});
  for (const Shape& shape : shapes) {
    const std::vector<int32_t> text = terminated(shape.text);
    SCOPED_TRACE(strprintf("%s, length %zu", shape.name, text.size()));
    // The compressor's bounds, every depth, a narrow window, and minimums
    // that leave most of the shallow tree out (1: only the root's leaves).
    for (auto [lo, hi] : {std::pair{4, 255}, {0, INT32_MAX}, {2, 3}, {1, INT32_MAX}, {9, 40}}) {
      SCOPED_TRACE(strprintf("lengths %d..%d", lo, hi));
      expect_same_calls(text, lo, hi);
    }
  }
}

TEST(SuffixArrayRepeatsDeathTest, TextMustEndInAUniqueSymbol) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<int32_t> text = {1, 2, 1};
  auto none = [](void*, int32_t, const int32_t*, int32_t) {};
  EXPECT_DEATH(suffixarray_repeats(text.data(), 3, 1, 9, none, nullptr),
               "Assertion failed: text\\[i\\] != last, file suffixarray\\.cpp");
}

}  // namespace
}  // namespace skarn
