// Range set: binary search, insertion with and without merging, growth,
// lookup, overlap and intersection queries, copies and the printer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/rangeset.h"
#include "util_capture.h"

namespace skarn {
namespace {

using testing_support::capture_file;

// A plain copy of one stored range for comparison. Both ends belong to the range, and token is -1
// where none was given.
struct Range {
  uint32_t start, end;
  int32_t token;
  bool operator==(const Range&) const = default;
};

// Walks the set with its iterator and copies the ranges out in stored order, so comparisons also
// check that the set is sorted.
std::vector<Range> ranges(RangeSet* rs) {
  std::vector<Range> out;
  RangeSetIter it;
  for (rangeset_first(rs, &it); rangeset_more(&it); rangeset_next(&it)) {
    out.push_back({it.start, it.end, it.token});
  }
  return out;
}

// The printer's output as a string, line breaks included.
std::string printed(const RangeSet* rs) {
  return capture_file([rs](FILE* f) { rangeset_printfile(rs, f); });
}

TEST(RangeSet, BinarySearchGivesMatchOrInsertionPoint) {
  // On a miss the index is the number of elements below the key: 6 gives 2, after 2 and 5. A key
  // above them all gives n, as 10 does among the first three, and an empty array gives 0.
  const uint32_t a[] = {2, 5, 9, 0xFFFFFFFF};
  const struct {
    uint32_t n, key;
    int found;
    uint32_t index;
  } cases[] = {{4, 5, 1, 1},  {4, 0, 0, 0}, {4, 6, 0, 2},         {4, 0xFFFFFFFF, 1, 3},
               {3, 10, 0, 3}, {0, 7, 0, 0}, {4, 0xFFFFFFFE, 0, 3}};
  for (const auto& c : cases) {
    // Starts at a value that no case expects, so the test notices if a miss leaves the index
    // unwritten.
    uint32_t index = 99;
    EXPECT_EQ(bsearch_u32(a, c.n, c.key, &index), c.found) << c.key;
    EXPECT_EQ(index, c.index) << c.key;
  }
}

TEST(RangeSet, InsertionWithoutMergingRefusesOverlaps) {
  RangeSet* rs = rangeset_create(nullptr, 5);
  // A request for 5 entries is raised to 16. With no arena passed in, the set makes one of its
  // own.
  EXPECT_EQ(rs->capacity, 16u);
  EXPECT_NE(rs->ownedArena, nullptr);
  const struct {
    uint32_t start, end;
    int result;
  } steps[] = {{10, 20, 1}, {15, 30, 0}, {21, 30, 1}, {5, 9, 1},   {10, 12, 0},
               {0, 5, 0},   {31, 31, 1}, {4, 4, 1},   {25, 22, 0}, {3, 10, 0}};
  // The steps build on each other: 0-5 is refused only because 5-9 is in by then, and 25-22,
  // reversed, falls within 21-30. A refused step returns 0 and leaves the set unchanged.
  for (const auto& s : steps) {
    EXPECT_EQ(rangeset_insert(rs, s.start, s.end, 0, nullptr), s.result) << s.start << "-" << s.end;
  }
  // Neighbours such as 5-9 and 10-20 touch but stay separate, since merging was not asked for.
  EXPECT_EQ(ranges(rs),
            (std::vector<Range>{{4, 4, -1}, {5, 9, -1}, {10, 20, -1}, {21, 30, -1}, {31, 31, -1}}));
  rangeset_destroy(rs);
}

TEST(RangeSet, InsertionWithMergingJoinsTouchingRanges) {
  RangeSet* rs = rangeset_create(nullptr, 0);
  EXPECT_EQ(rangeset_insert(rs, 1, 5, 1, nullptr), 1);
  EXPECT_EQ(rangeset_insert(rs, 10, 12, 1, nullptr), 1);
  // Touches both neighbours, 5 + 1 = 6 and 9 + 1 = 10, so the three become one range.
  EXPECT_EQ(rangeset_insert(rs, 6, 9, 1, nullptr), 1);
  EXPECT_EQ(ranges(rs), (std::vector<Range>{{1, 12, -1}}));
  // Already covered by 1-12, so nothing changes and the result is 0.
  EXPECT_EQ(rangeset_insert(rs, 1, 3, 1, nullptr), 0);
  // A longer range with a known start swallows the ones it reaches.
  rangeset_insert(rs, 20, 22, 1, nullptr);
  rangeset_insert(rs, 30, 40, 1, nullptr);
  rangeset_insert(rs, 50, 50, 1, nullptr);
  // Starts at the known 20 and ends inside 30-40, so the joined range runs to 40; 50-50 lies
  // beyond its reach and stays.
  EXPECT_EQ(rangeset_insert(rs, 20, 35, 1, nullptr), 1);
  EXPECT_EQ(ranges(rs), (std::vector<Range>{{1, 12, -1}, {20, 40, -1}, {50, 50, -1}}));
  EXPECT_EQ(rangeset_insert(rs, 0, 60, 1, nullptr), 1);
  EXPECT_EQ(ranges(rs), (std::vector<Range>{{0, 60, -1}}));
  rangeset_destroy(rs);
}

TEST(RangeSet, RangeEndingAtTheTopOfTheValueSpaceMergesWithoutWrapping) {
  RangeSet* rs = rangeset_create(nullptr, 0);
  rangeset_insert(rs, 100, 200, 1, nullptr);
  // The end plus one would wrap to 0 here, so a touch test written that way would miss 100-200,
  // which lies inside the new range.
  rangeset_insert(rs, 50, 0xFFFFFFFF, 1, nullptr);
  EXPECT_EQ(ranges(rs), (std::vector<Range>{{50, 0xFFFFFFFF, -1}}));
  rangeset_destroy(rs);
}

TEST(RangeSet, GrowthKeepsEveryRange) {
  Arena* arena = arena_new();
  RangeSet* rs = rangeset_create(arena, 0);
  // The set was given an arena and does not own it, so the test deletes the arena itself, after
  // destroying the set.
  EXPECT_EQ(rs->ownedArena, nullptr);
  std::vector<Range> expect;
  // Starts fall from 100 to 20, so each insertion goes to the front and shifts the ranges and
  // tokens already there. The seventeenth exceeds the capacity of 16 and makes it double.
  for (uint32_t i = 0; i < 17; ++i) {
    int32_t token = static_cast<int32_t>(i * 3);
    ASSERT_EQ(rangeset_insert(rs, 100 - i * 5, 102 - i * 5, 0, &token), 1);
    expect.insert(expect.begin(), {100 - i * 5, 102 - i * 5, token});
  }
  EXPECT_EQ(rs->capacity, 32u);
  EXPECT_EQ(rangeset_count(rs), 17u);
  EXPECT_EQ(ranges(rs), expect);
  rangeset_destroy(rs);
  arena_delete(arena);
}

TEST(RangeSet, LookupAndOverlaps) {
  RangeSet* rs = rangeset_create(nullptr, 0);
  int32_t token = 7;
  rangeset_insert(rs, 10, 20, 0, &token);
  rangeset_insert(rs, 30, 30, 0, nullptr);
  const struct {
    uint32_t value;
    int result;
    int32_t token;
  } lookups[] = {{9, 0, 99}, {10, 1, 7}, {20, 1, 7}, {21, 0, 99}, {30, 1, -1}, {31, 0, 99}};
  for (const auto& l : lookups) {
    // 99 must survive a miss: the lookup writes the token only when it finds the value, and writes
    // -1 for a range without one.
    int32_t got = 99;
    EXPECT_EQ(rangeset_lookup(rs, l.value, &got), l.result) << l.value;
    EXPECT_EQ(got, l.token) << l.value;
  }
  // Both ends of the query count as well: 0-10 meets 10-20 in the single value 10, while 21-29
  // fits into the gap before 30.
  const struct {
    uint32_t lo, hi;
    int result;
  } overlaps[] = {{0, 9, 0},   {0, 10, 1},  {20, 29, 1}, {21, 29, 0},
                  {25, 35, 1}, {31, 99, 0}, {0, 99, 1},  {15, 15, 1}};
  for (const auto& o : overlaps) {
    EXPECT_EQ(rangeset_overlaps(rs, o.lo, o.hi), o.result) << o.lo << "-" << o.hi;
  }
  rangeset_clear(rs);
  EXPECT_EQ(rangeset_overlaps(rs, 0, 99), 0);
  // The token pointer may be null when only the answer matters.
  EXPECT_EQ(rangeset_lookup(rs, 10, nullptr), 0);
  rangeset_destroy(rs);
}

TEST(RangeSet, IntersectionKeepsThePartsInsideTheWindow) {
  RangeSet* rs = rangeset_create(nullptr, 0);
  int32_t token = 4;
  rangeset_insert(rs, 0, 5, 0, &token);
  rangeset_insert(rs, 10, 15, 0, nullptr);
  // The window 3-12 cuts both ranges, leaving 3-5 and 10-12. The result has an arena of its own,
  // must be destroyed separately, and does not carry the tokens over.
  RangeSet* in = rangeset_intersection(rs, 3, 12);
  ASSERT_NE(in, nullptr);
  EXPECT_NE(in->ownedArena, nullptr);
  EXPECT_NE(in->arena, rs->arena);
  EXPECT_EQ(ranges(in), (std::vector<Range>{{3, 5, -1}, {10, 12, -1}}));
  rangeset_destroy(in);
  // Where nothing lies in the window the result is null and not an empty set, so callers must test
  // it before use.
  EXPECT_EQ(rangeset_intersection(rs, 6, 8), nullptr);
  EXPECT_EQ(rangeset_intersection(rs, 16, 20), nullptr);
  in = rangeset_intersection(rs, 0, 0xFFFFFFFF);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(ranges(in), (std::vector<Range>{{0, 5, -1}, {10, 15, -1}}));
  rangeset_destroy(in);
  rangeset_clear(rs);
  EXPECT_EQ(rangeset_intersection(rs, 0, 10), nullptr);
  rangeset_destroy(rs);
}

TEST(RangeSet, CopyAndRemove) {
  Arena* arena = arena_new();
  RangeSet* rs = rangeset_create(arena, 0);
  int32_t token = 2;
  for (uint32_t s : {40u, 10u, 20u}) rangeset_insert(rs, s, s + 5, 0, &token);
  RangeSet* copy = rangeset_copy(rs);
  // A set living in a caller's arena is copied into that same arena; the copy of a set that owns
  // its arena gets a new one, as shown further down.
  EXPECT_EQ(copy->arena, arena);
  EXPECT_EQ(copy->capacity, 16u);
  // The index counts in sorted order, not in order of insertion: 1 is 20-25, although that was
  // inserted last. The copy keeps it.
  rangeset_remove_at(rs, 1);
  EXPECT_EQ(ranges(rs), (std::vector<Range>{{10, 15, 2}, {40, 45, 2}}));
  EXPECT_EQ(ranges(copy), (std::vector<Range>{{10, 15, 2}, {20, 25, 2}, {40, 45, 2}}));
  rangeset_destroy(copy);
  rangeset_destroy(rs);
  arena_delete(arena);

  RangeSet* owned = rangeset_create(nullptr, 0);
  for (uint32_t i = 0; i < 20; ++i) rangeset_insert(owned, i * 2, i * 2, 0, nullptr);
  RangeSet* owned_copy = rangeset_copy(owned);
  EXPECT_NE(owned_copy->ownedArena, nullptr);
  EXPECT_NE(owned_copy->arena, owned->arena);
  // The copy has room for just the 20 ranges present, so the next insertion doubles it to 40; the
  // copy of three ranges above still had 16.
  EXPECT_EQ(owned_copy->capacity, 20u);
  // The copy must outlive the original, which takes its own arena with it.
  rangeset_destroy(owned);
  EXPECT_EQ(ranges(owned_copy).size(), 20u);
  EXPECT_EQ(rangeset_insert(owned_copy, 41, 41, 0, nullptr), 1);
  EXPECT_EQ(owned_copy->capacity, 40u);
  rangeset_destroy(owned_copy);
}

TEST(RangeSet, PrinterWrapsLinesAtEightyCharacters) {
  RangeSet* rs = rangeset_create(nullptr, 0);
  EXPECT_EQ(printed(rs), "[ ]\n");
  int32_t token = 3;
  rangeset_insert(rs, 1, 5, 0, nullptr);
  rangeset_insert(rs, 10, 10, 0, &token);
  // Each item shows start, end, the number of values in brackets and, only if there is one, the
  // token in parentheses.
  EXPECT_EQ(printed(rs), "[ 1-5[5] 10-10[1](3) ]\n");
  rangeset_clear(rs);
  // Each item "1000-1009[10] " is 14 characters: five fit after "[ " (72),
  // the sixth would make 86.
  for (uint32_t i = 0; i < 7; ++i) rangeset_insert(rs, 1000 + i * 10, 1009 + i * 10, 0, nullptr);
  EXPECT_EQ(printed(rs),
            "[ 1000-1009[10] 1010-1019[10] 1020-1029[10] 1030-1039[10] 1040-1049[10] \n"
            "1050-1059[10] 1060-1069[10] ]\n");
  rangeset_destroy(rs);
}

// Each EXPECT_DEATH statement runs in a child process, so the failing calls do not touch the set
// here; the plain insertion between them does.
TEST(RangeSetDeathTest, MisuseStopsWithTheCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RangeSet* rs = rangeset_create(nullptr, 0);
  int32_t token = 1;
  // Merging and a token exclude each other.
  EXPECT_DEATH(rangeset_insert(rs, 1, 2, 1, &token),
               "^Assertion failed: !\\(collapse && tokenp\\), file rangeset\\.cpp, line [0-9]+\n$");
  rangeset_insert(rs, 1, 2, 0, &token);
  // 3-4 touches 1-2, which has a token by now, and only ranges without tokens may be joined.
  EXPECT_DEATH(rangeset_insert(rs, 3, 4, 1, nullptr),
               "Assertion failed: rs->tok\\[loc1\\] == NO_TOKEN && rs->tok\\[loc2\\] == NO_TOKEN");
  // With one range stored, index 1 is already past the end.
  EXPECT_DEATH(rangeset_remove_at(rs, 1), "Assertion failed: rs && index < rs->count");
  EXPECT_DEATH(rangeset_destroy(nullptr), "Assertion failed: rs, file rangeset\\.cpp");
  rangeset_destroy(rs);
}

}  // namespace
}  // namespace skarn

namespace skarn {
namespace {

// Random insertions over a small value space against a bitmap model: without
// merging a range is taken only when none of its values is covered yet; with
// merging the set is the union, kept as maximal runs.
TEST(RangeSetProperty, AgreesWithABitmapModel) {
  // The fixed seed gives the same operations on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  for (int collapse : {0, 1}) {
    for (int round = 0; round < 30; ++round) {
      // Requested capacities from 0 to 19 fall on both sides of the minimum of 16.
      RangeSet* rs = rangeset_create(nullptr, rng() % 20);
      // The highest value that can be inserted is 189 + 9 = 198, so 200 flags are enough.
      std::vector<bool> covered(200, false);
      for (int op = 0; op < 60; ++op) {
        uint32_t start = rng() % 190, end = start + rng() % 10;
        bool free = true;
        // Must be worked out before the insertion, while the model still shows the state that the
        // set will judge by.
        for (uint32_t v = start; v <= end; ++v) free = free && !covered[v];
        int changed = rangeset_insert(rs, start, end, collapse, nullptr);
        if (!collapse) {
          EXPECT_EQ(changed, free ? 1 : 0) << start << "-" << end;
        }
        // A refused range leaves the model untouched as a whole, even where some of its values
        // were free.
        if (collapse || free) {
          for (uint32_t v = start; v <= end; ++v) covered[v] = true;
        }
      }
      std::vector<Range> got = ranges(rs);
      // Ascending and disjoint in both modes; touching neighbours still pass here.
      for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].end, got[i].start);
      std::vector<bool> from_set(200, false);
      for (const Range& r : got) {
        for (uint32_t v = r.start; v <= r.end; ++v) from_set[v] = true;
      }
      // Comparing whole bitmaps catches values the set has lost as well as values it should not
      // hold.
      EXPECT_EQ(from_set, covered);
      for (uint32_t v = 0; v < 200; ++v) {
        ASSERT_EQ(rangeset_lookup(rs, v, nullptr), covered[v] ? 1 : 0) << v;
      }
      if (collapse) {
        // Maximal runs: no two ranges touch.
        for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].end + 1, got[i].start);
      }
      // The window may reach up to 228, past the bitmap. The loop below stops at 200, which loses
      // nothing since no inserted value is above 198.
      uint32_t lo = rng() % 200, hi = lo + rng() % 30;
      bool any = false;
      for (uint32_t v = lo; v <= hi && v < 200; ++v) any = any || covered[v];
      EXPECT_EQ(rangeset_overlaps(rs, lo, hi), any ? 1 : 0) << lo << "-" << hi;
      RangeSet* in = rangeset_intersection(rs, lo, hi);
      // Null exactly when the model has no covered value in the window, which also ties this
      // result to the overlap query above.
      EXPECT_EQ(in != nullptr, any);
      if (in) {
        for (const Range& r : ranges(in)) {
          EXPECT_GE(r.start, lo);
          EXPECT_LE(r.end, hi);
          for (uint32_t v = r.start; v <= r.end; ++v) EXPECT_TRUE(covered[v]);
        }
        rangeset_destroy(in);
      }
      rangeset_destroy(rs);
    }
  }
}

}  // namespace
}  // namespace skarn
