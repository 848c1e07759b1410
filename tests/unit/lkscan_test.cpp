/*
 * Checks the linker's character classes and the scanning calls that take object-file text apart.
 * The class table is tested by itself; the scanner tests load a string with scan_set, make one or
 * more scan calls, then compare the result. Most also compare the text left at reader.scan.pos,
 * since each call starts where the one before it stopped. Numbers depend on reader.radix as well,
 * which belongs to the context and not to the text.
 */
#include "linker/lkscan.h"

#include <gtest/gtest.h>

#include "reader_fixture.h"

namespace skarn {
namespace {

using testing::LinkFixture;

TEST(CharClass, Table) {
  struct Case {
    int c;
    // The whole mask is compared, so an extra class fails as surely as a missing one: '2' must
    // lack CC_BIN, '8' must also lack CC_OCT, and 'G' must lack CC_HEX.
    uint8_t classes;
  } cases[] = {
      {'0', CC_DIGIT | CC_BIN | CC_OCT | CC_DEC | CC_HEX},
      {'1', CC_DIGIT | CC_BIN | CC_OCT | CC_DEC | CC_HEX},
      {'2', CC_DIGIT | CC_OCT | CC_DEC | CC_HEX},
      {'7', CC_DIGIT | CC_OCT | CC_DEC | CC_HEX},
      {'8', CC_DIGIT | CC_DEC | CC_HEX},
      {'9', CC_DIGIT | CC_DEC | CC_HEX},
      {'A', CC_NAME | CC_HEX},
      {'f', CC_NAME | CC_HEX},
      {'G', CC_NAME},
      {'z', CC_NAME},
      {'$', CC_NAME},
      {'.', CC_NAME},
      {'_', CC_NAME},
      {'%', CC_OPERATOR},
      {'|', CC_OPERATOR},
      {'<', CC_OPERATOR},
      {'~', 0},
      {'=', 0},
      {' ', 0},
      {'\t', 0},
      {0, 0},
      {0x7F, 0},
      {0x80, 0},
      {0xE9, 0},
      {0xFF, 0},
      {-1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(char_class(c.c), c.classes) << "code " << c.c;
}

TEST(Scanner, ReadingPastTheEndKeepsReturningZero) {
  LinkFixture f;
  scan_set(f.ctx, "a");
  EXPECT_EQ(scan_char(f.ctx), 'a');
  EXPECT_EQ(scan_char(f.ctx), 0);
  scan_unget(f.ctx, 0);  // no step back over the end
  EXPECT_EQ(scan_char(f.ctx), 0);
  // Reading 0 does not advance the position: after two reads at the end, a single unget is enough
  // to bring 'a' back.
  scan_unget(f.ctx, 'a');
  EXPECT_EQ(scan_char(f.ctx), 'a');
}

TEST(Scanner, RecordLetterAndMore) {
  struct Case {
    const char* text;
    int letter;
    // A semicolon ends the useful text, so "T ;x" has no more after T. In " ; T 1 2" the letter
    // scan returns 0 but has already consumed the semicolon, so scan_more sees the T behind it.
    bool more_after;  // scan_more right after the letter
  } cases[] = {
      {"  \tS foo", 'S', true}, {"", 0, false},       {"   ", 0, false},
      {" ; T 1 2", 0, true},    {"T ;x", 'T', false}, {"T", 'T', false},
  };
  for (const Case& c : cases) {
    LinkFixture f;
    scan_set(f.ctx, c.text);
    EXPECT_EQ(scan_record_letter(f.ctx), c.letter) << c.text;
    EXPECT_EQ(scan_more(f.ctx), c.more_after) << c.text;
  }
}

TEST(Scanner, Names) {
  struct Case {
    const char* text;
    // -1 takes the whole name from the text; another value is a character already read, put in
    // front: 'a' with "bc)" gives "abc".
    int first;
    const char* name;
    const char* rest;  // text left at the scan position
  } cases[] = {
      {"  _main.x$1 D", -1, "_main.x$1", " D"},
      {"\tfoo=3", -1, "foo", "=3"},
      {"9ab+", -1, "9ab", "+"},
      {"=ab", -1, "=ab", ""},  // the first character is taken whatever it is
      {"bc)", 'a', "abc", ")"},
      {"", -1, "", ""},
      {"   ", -1, "", ""},
  };
  for (const Case& c : cases) {
    LinkFixture f;
    scan_set(f.ctx, c.text);
    EXPECT_EQ(scan_name(f.ctx, c.first), c.name) << c.text;
    EXPECT_STREQ(f.ctx.reader.scan.pos, c.rest) << c.text;
    if (c.first != -1) continue;
    // The copy-free form reads the same name from the same text.
    scan_set(f.ctx, c.text);
    EXPECT_EQ(scan_name_view(f.ctx), c.name) << c.text;
    EXPECT_STREQ(f.ctx.reader.scan.pos, c.rest) << c.text;
  }
}

TEST(Scanner, LongNamesKeepTheirFirst128Characters) {
  LinkFixture f;
  std::string text = std::string(130, 'n') + " rest";
  scan_set(f.ctx, text.c_str());
  // The two characters past the limit are dropped from the name but still consumed, otherwise they
  // would be read as the next token.
  EXPECT_EQ(scan_name(f.ctx, -1), std::string(128, 'n'));
  EXPECT_STREQ(f.ctx.reader.scan.pos, " rest");
  scan_set(f.ctx, text.c_str());
  EXPECT_EQ(scan_name_view(f.ctx), std::string(128, 'n'));
  EXPECT_STREQ(f.ctx.reader.scan.pos, " rest");
}

TEST(Scanner, HighBytesEndANameAndEmbeddedNulEndsTheText) {
  LinkFixture f;
  // The literal is split because "\xE9cd" would take c and d as further hex digits.
  std::string text =
      "ab\xE9"
      "cd";
  scan_set(f.ctx, text.c_str());
  EXPECT_EQ(scan_name(f.ctx, -1), "ab");
  EXPECT_EQ(scan_char(f.ctx), 0xE9);

  // The explicit length keeps the bytes after the NUL in the string.
  std::string nul("xy\0zz", 5);
  scan_set(f.ctx, nul.c_str());
  EXPECT_EQ(scan_name(f.ctx, -1), "xy");
  EXPECT_EQ(scan_char(f.ctx), 0);
  EXPECT_EQ(scan_char(f.ctx), 0);
}

TEST(Scanner, SkipWord) {
  LinkFixture f;
  const std::pair<const char*, const char*> cases[] = {
      {"  areas 7", " 7"},
      {" =x 7", " 7"},  // the first character is taken whatever it is
      {"\tab_1\t7", "\t7"},
      {"  ", ""},  // the end of the text stays the end
  };
  for (const auto& [text, rest] : cases) {
    scan_set(f.ctx, text);
    skip_word(f.ctx);
    EXPECT_STREQ(f.ctx.reader.scan.pos, rest) << text;
  }
}

TEST(Scanner, NumbersInTheCurrentRadix) {
  struct Case {
    int radix;
    const char* text;
    uint32_t value;
    const char* rest;
  } cases[] = {
      {16, " 1A x", 26, " x"},
      {16, "ffFF", 0xFFFF, ""},
      {16, "FFFFFFFF1", 0xFFFFFFF1, ""},  // wraps in 32 bits
      {10, "\t 123abc", 123, "abc"},
      {10, "1A", 1, "A"},
      {8, "777", 511, ""},
      {8, "78", 7, "8"},
      {10, "  xyz", 0, "xyz"},  // no digits: 0
      {16, "", 0, ""},
      {10, "4294967297", 1, ""},
  };
  for (const Case& c : cases) {
    LinkFixture f;
    // The radix decides which digits count: "1A" is 26 in radix 16, but in radix 10 it gives 1 and
    // leaves "A".
    f.ctx.reader.radix = c.radix;
    scan_set(f.ctx, c.text);
    EXPECT_EQ(scan_number(f.ctx), c.value) << c.text;
    EXPECT_STREQ(f.ctx.reader.scan.pos, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace skarn
