// Tail merging of string sections: which strings remain, in which order, and
// where every offset of the input lands.
#include "import/strmerge.h"

#include <gtest/gtest.h>

#include <string>

namespace skarn::import {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(StringTails, SharedAsTheLinkerSharesThem) {
  using namespace std::string_literals;
  struct Case {
    std::string input;
    std::string merged;
    std::vector<std::pair<uint32_t, uint32_t>> moves;  // input offset, merged offset
  };
  const Case cases[] = {
      // A tail of the string before it, one that ends no other, and the end.
      {"IV\0V\0I\0"s, "IV\0I\0"s, {{0, 0}, {3, 1}, {4, 2}, {5, 3}, {7, 5}}},
      // A tail that comes first keeps none of its own bytes; so does a copy.
      {"bc\0abc\0c\0bc\0"s, "abc\0"s, {{0, 1}, {1, 2}, {3, 0}, {7, 2}, {9, 1}, {12, 4}}},
      // The empty string is the NUL of another string.
      {"\0abc\0"s, "abc\0"s, {{0, 3}, {1, 0}, {5, 4}}},
      // Nothing to share: unchanged.
      {"ab\0cd\0"s, "ab\0cd\0"s, {{0, 0}, {3, 3}, {6, 6}}},
  };
  for (const Case& c : cases) {
    const auto m = merge_string_tails(bytes_of(c.input));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::string(m->bytes.begin(), m->bytes.end()), c.merged);
    for (const auto& [from, to] : c.moves) EXPECT_EQ(m->offsets.at(from), to) << from;
  }
}

TEST(StringTails, NoStringTableAndOffsetsOutside) {
  EXPECT_FALSE(merge_string_tails(bytes_of("abc")).has_value());
  EXPECT_FALSE(merge_string_tails({}).has_value());
  const auto m = merge_string_tails(bytes_of(std::string("xab\0ab\0", 7)));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(merged_offset(*m, -2), -2);    // before the start: as the start moved
  EXPECT_EQ(merged_offset(*m, 9), 4 + 2);  // past the end: as the end moved
  EXPECT_EQ(merged_offset(*m, 4), 1);
}

}  // namespace
}  // namespace skarn::import
