/*
 * Evaluates expression texts as the linker reads them from its command line and checks the value,
 * the place where reading stopped and the error output. Each text is set with scan_set and read by
 * eval_expression in a fresh fixture, so no symbol or error count carries over between cases. The
 * later tests use expressions through their callers: global definitions, which are collected first
 * and applied in order, and base definitions, which are kept one per area name.
 */
#include "linker/lkexpr.h"

#include <gtest/gtest.h>

#include "linker/lksym.h"
#include "reader_fixture.h"
#include "util/exit.h"

namespace skarn {
namespace {

using testing::LinkFixture;

// Values are compared as 32-bit unsigned numbers, so a negative result is written in its wrapped
// form, such as 0xFFFFFFFF for -1.
struct ExprCase {
  const char* text;
  uint32_t value;
  const char* rest;  // text left unread after the expression
};

void expect_cases(const std::vector<ExprCase>& cases, bool high_byte_first = false) {
  for (const ExprCase& c : cases) {
    LinkFixture f;
    // Set before evaluation, because it decides the byte order of two-character constants.
    f.ctx.reader.high_byte_first = high_byte_first;
    scan_set(f.ctx, c.text);
    EXPECT_EQ(eval_expression(f.ctx, 0), c.value) << c.text;
    // What is left unread matters to callers: a base such as "0x60 .0x45F" takes its high bound
    // from the text that remains after the first value.
    EXPECT_STREQ(f.ctx.reader.scan.pos, c.rest) << c.text;
    EXPECT_EQ(f.err.str(), "") << c.text;
  }
}

TEST(Expressions, OperatorsAndPriorities) {
  // Several cases tell two readings apart. "1<<4|1" is 16|1 = 17, not 1<<5 = 32. "6^3&1" is 5&1 =
  // 1, not 6^1 = 7. "~0&0xF" is 15, where a prefix covering the whole rest would give 0xFFFFFFFF.
  // Results wrap at 32 bits: 3*0x80000000 is 0x180000000 and keeps 0x80000000.
  expect_cases({
      {"2+3*4", 14, ""},
      {"10-4-3", 3, ""},
      {"1<<4|1", 17, ""},
      {"-1", 0xFFFFFFFF, ""},
      {"7/2", 3, ""},
      {"7%4", 3, ""},
      {"6^3&1", 1, ""},  // ^ binds tighter than &
      {"(2+3)*4", 20, ""},
      {" ( 2 + 3 ) * 4 ", 20, ""},
      {"~0&0xF", 15, ""},  // a prefix takes a single term
      {"-2*3", 0xFFFFFFFA, ""},
      {"0-1>>28", 15, ""},  // logical shift
      {"1<<33", 2, ""},     // shift counts wrap at 32
      {"0xFFFFFFFF+2", 1, ""},
      {"3*0x80000000", 0x80000000, ""},
      {"#5+#1", 6, ""},
      {">0x1234", 0x12, ""},
      {"<0x1234", 0x34, ""},
      {"<0x1234+1", 0x35, ""},
      {"0x60 .0x45F", 0x60, ".0x45F"},  // blanks after the value are passed over
      {"0x100 xyz", 0x100, "xyz"},
      {"5)", 5, ")"},
      {"=3", 0, "3"},  // not a term: 0, the character consumed
      {"", 0, ""},
  });
}

TEST(Expressions, Numbers) {
  // A leading 0 alone does not mean octal, so 037 is 37; octal needs 0o, 0q or 0@. Reading stops
  // at the first character that is no digit of the radix, so 0b102 gives 2 and leaves "2". A
  // prefix without digits is 0, and 4294967296, which is 2 to the 32nd, wraps to 0.
  expect_cases({
      {"0x1F", 31, ""},      {"0X1f", 31, ""}, {"0h1f", 31, ""},    {"0H1F", 31, ""},
      {"31", 31, ""},        {"0d31", 31, ""}, {"0b11111", 31, ""}, {"0B11111", 31, ""},
      {"0o37", 31, ""},      {"0O37", 31, ""}, {"0q37", 31, ""},    {"0Q37", 31, ""},
      {"0@37", 31, ""},      {"037", 37, ""},  {"0", 0, ""},        {"0x", 0, ""},
      {"0b102", 2, "2"},     {"0o78", 7, "8"}, {"12ab", 12, "ab"},  {"0xfg", 15, "g"},
      {"4294967296", 0, ""},
  });
}

TEST(Expressions, CharacterConstants) {
  // A single quote takes one character and needs no closing quote; one that follows is left
  // unread. Octal escapes are cut to 8 bits: \777 is 511, kept as 0xFF. A double quote takes two
  // characters, low byte first: "AB is 0x41 + 0x42 * 256 = 0x4241. A missing character counts as
  // 0xFF.
  expect_cases({
      {"'A'", 65, "'"},  // the closing quote ends the expression
      {"'A", 65, ""},
      {"'\\n", 10, ""},
      {"'\\b+'\\f", 8 + 12, ""},
      {"'\\r", 13, ""},
      {"'\\t", 9, ""},
      {"'\\101", 65, ""},
      {"'\\0", 0, ""},
      {"'\\1234", 0123, "4"},  // at most three octal digits
      {"'\\777", 0xFF, ""},    // kept to 8 bits
      {"'\\18", 1, "8"},
      {"'\\'", '\'', ""},
      {"'\\q", 'q', ""},
      {"'", 0xFF, ""},  // nothing left: 0xFF
      {"'\xE9", 0xE9, ""},
      {"\"AB", 'A' + 'B' * 256, ""},
      {"\"A", 'A' + 0xFF * 256, ""},
  });
  // The same text with the high byte first gives 0x4142.
  expect_cases({{"\"AB", 'A' * 256 + 'B', ""}}, true);
}

TEST(Expressions, SymbolsGiveTheirValues) {
  LinkFixture f;
  // Passing true creates the symbol. Its name holds a full stop and a dollar sign, to show that
  // both are read as part of a name.
  Symbol* k = symbol_lookup(f.ctx, "k.x$1", true);
  // Defined and absolute, so the value stands by itself and needs no extent address: 0x40*2+1 =
  // 0x81.
  k->flags = SYM_DEFINED | SYM_ABSOLUTE;
  k->value = 0x40;
  scan_set(f.ctx, "k.x$1*2+1");
  EXPECT_EQ(eval_expression(f.ctx, 0), 0x81u);
  EXPECT_EQ(f.err.str(), "");
}

// After an error the evaluation goes on with a usable value. An undefined symbol counts as 0, so
// nope+1 is 1, and so does a division or remainder by zero, so 7%(1-1)+2 is 2. A wrong closing
// character is consumed in place of the parenthesis: (1+2]+4 is still 7.
TEST(Expressions, ErrorsAreCountedAndNameTheCommandInput) {
  struct Case {
    const char* text;
    uint32_t value;
    const char* message;
  } cases[] = {
      {"(1+2", 3, "!E (command input)(9): missing delimiter\n"},
      {"(1+2]+4", 7, "!E (command input)(9): missing delimiter\n"},
      {"1<2", 1, "!E (command input(9): invalid expression\n"},
      {"nope+1", 1, "!E (command input(9): undefined symbol 'nope'\n"},
      // The full stop is a name character: the bound needs parentheses.
      {"start.0x2000", 0, "!E (command input(9): undefined symbol 'start.0x2000'\n"},
      {"7/0", 0, "!E (command input)(9): division by zero\n"},
      {"7%(1-1)+2", 2, "!E (command input)(9): division by zero\n"},
  };
  for (const Case& c : cases) {
    LinkFixture f;
    // An object file is set as the current source to show that the messages name the command input
    // instead; the line number 9 is still taken from here.
    f.ctx.diag.source_name = "a.o";
    f.ctx.diag.line_number = 9;
    scan_set(f.ctx, c.text);
    EXPECT_EQ(eval_expression(f.ctx, 0), c.value) << c.text;
    EXPECT_EQ(f.err.str(), c.message) << c.text;
    EXPECT_EQ(f.ctx.diag.error_count, 1) << c.text;
  }
}

TEST(Expressions, DeepNestingIsOneErrorNotACrash) {
  // Two texts nest without ever closing, by parentheses and by prefixes. The third is balanced and
  // has "+3" after the deep part, so a result other than 0 would show that evaluation carried on
  // after giving up.
  for (const std::string& text :
       {std::string(100000, '(') + "1", std::string(100000, '-') + "1",
        "1+" + std::string(5000, '(') + "2" + std::string(5000, ')') + "+3"}) {
    LinkFixture f;
    scan_set(f.ctx, text.c_str());
    EXPECT_EQ(eval_expression(f.ctx, 0), 0u);
    EXPECT_EQ(f.err.str(), "!E (command input)(0): expression too deeply nested\n");
    EXPECT_EQ(f.ctx.diag.error_count, 1);
    // The rest of the text is dropped, so no caller goes on to read thousands of leftover
    // parentheses and report each of them.
    EXPECT_EQ(*f.ctx.reader.scan.pos, 0);
  }
  // Nesting of ordinary depth is fine.
  LinkFixture f;
  // 150 levels must still evaluate, so the depth limit has to stay above that.
  std::string text = std::string(150, '(') + "1" + std::string(150, ')');
  scan_set(f.ctx, text.c_str());
  EXPECT_EQ(eval_expression(f.ctx, 0), 1u);
  EXPECT_EQ(f.err.str(), "");
}

// ---- Global definitions -------------------------------------------------------

TEST(GlobalDefinitions, DefineAbsoluteSymbolsInOrder) {
  LinkFixture f;
  add_global_definition(f.ctx, "foo=0x100");
  // Uses foo from the definition before it, so the order of application matters: 0x100 + 1 =
  // 0x101. The text after the blank is not read.
  add_global_definition(f.ctx, "baz:foo+1 ignored");
  apply_global_definitions(f.ctx);
  EXPECT_FALSE(f.ctx.defining_globals);
  EXPECT_EQ(f.err.str(), "");
  for (auto [name, value] : {std::pair{"foo", 0x100u}, std::pair{"baz", 0x101u}}) {
    const Symbol* s = symbol_lookup(f.ctx, name, false);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->flags, SYM_DEFINED | SYM_ABSOLUTE) << name;
    EXPECT_EQ(s->value, value) << name;
  }
}

TEST(GlobalDefinitions, ErrorsGoOn) {
  LinkFixture f;
  f.ctx.diag.source_name = "last.o";
  f.ctx.diag.line_number = 3;
  f.start(0);
  // The two fed lines raise the line number from 3 to 5, which is the number in the messages
  // below.
  f.feed({"H 0 areas 1 global symbols", "S old Def4"});
  Area& area = f.ctx.areas.emplace_back();
  AreaExtent& ext = f.ctx.placement.extents.emplace_back();
  ext.area = &area;
  // Ties the symbol to an extent by hand, as if a module had defined it inside an area, so that
  // the redefinition has something to detach.
  symbol_lookup(f.ctx, "old", false)->extent = &ext;
  add_global_definition(f.ctx, "novalue 5");
  add_global_definition(f.ctx, "old=7");
  // A second redefinition is reported again and still takes effect: the last value, 8, stays.
  add_global_definition(f.ctx, "old=8");
  apply_global_definitions(f.ctx);
  EXPECT_EQ(f.err.str(),
            "!E last.o(5): no '=' or ':' in global expression\n"
            "!E last.o(5): redefinition of symbol 'old'\n"
            "!E last.o(5): redefinition of symbol 'old'\n");
  EXPECT_EQ(symbol_lookup(f.ctx, "novalue", false), nullptr);
  const Symbol* old = symbol_lookup(f.ctx, "old", false);
  EXPECT_EQ(old->value, 8u);
  // An absolute symbol must lose its extent, or the extent's address could still be counted into
  // its value.
  EXPECT_EQ(old->extent, nullptr);
  EXPECT_EQ(old->flags & (SYM_DEFINED | SYM_ABSOLUTE), SYM_DEFINED | SYM_ABSOLUTE);
}

TEST(GlobalDefinitions, RelocatableSymbolEndsTheLink) {
  LinkFixture f;
  f.start(0);
  f.feed({"H 1 areas 1 global symbols"});
  Area& area = f.ctx.areas.emplace_back();
  area.name = "data";
  AreaExtent& ext = f.ctx.placement.extents.emplace_back();
  ext.area = &area;
  // The S line below attaches its symbol to the current extent. That makes bar relocatable, with
  // an address that is not known before placement.
  f.ctx.current_extent = &ext;
  f.feed({"S bar Def2"});
  add_global_definition(f.ctx, "foo=bar+2");
  try {
    apply_global_definitions(f.ctx);
    // Reached only if the call returns; the link is expected to end through an ExitRequest
    // exception.
    FAIL() << "returned";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 1);
  }
  EXPECT_EQ(f.err.str(), "!ERROR command line option: symbol 'bar' address not yet known\n");
  // The flag must be cleared even when the function is left by the exception.
  EXPECT_FALSE(f.ctx.defining_globals);
}

// ---- Base definitions ---------------------------------------------------------

TEST(BaseDefinitions, OneEntryPerAreaInOrderOfFirstAppearance) {
  LinkFixture f;
  f.ctx.diag.source_name = "a.o";
  // With false as the last argument a later text for the same area replaces the earlier one; with
  // true a differing text is reported as a conflict.
  add_base_definition(f.ctx, "text:0x100", false);
  add_base_definition(f.ctx, "data=0x60.0x45F", false);
  add_base_definition(f.ctx, "text:0x200", false);  // -b replaces silently
  add_base_definition(f.ctx, "data=0x60.0x45F", true);
  EXPECT_EQ(f.err.str(), "");
  const auto& defs = f.ctx.options.base_definitions;
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "text");
  // The replaced text keeps the place of its first appearance, so text stays ahead of data.
  EXPECT_EQ(defs[0].text, "text:0x200");
  EXPECT_EQ(defs[1].name, "data");
}

TEST(BaseDefinitions, ObjectFileTextMustMatch) {
  LinkFixture f;
  f.ctx.diag.source_name = "a.o";
  f.ctx.diag.line_number = 2;
  add_base_definition(f.ctx, "text:0x100", false);
  f.start(0);
  // The object file's text keeps the blank after "!b", so it differs from the command line's by
  // that blank alone. That is a conflict, although the area name still matches.
  f.feed({"!b text:0x100"});
  EXPECT_EQ(f.err.str(),
            "!E a.o(3): conflicting segment addresses 'text': < text:0x100> <text:0x100>\n");
  // The object file's text is stored despite the error, which is why the same line fed again below
  // compares equal.
  EXPECT_EQ(f.ctx.options.base_definitions[0].text, " text:0x100");
  f.feed({"!b text:0x100"});  // the same text again is no conflict
  EXPECT_EQ(f.ctx.diag.error_count, 1);
}

}  // namespace
}  // namespace skarn
