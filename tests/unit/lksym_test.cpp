#include "linker/lksym.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "reader_fixture.h"
#include "util/exit.h"

namespace skarn {
namespace {

using testing::LinkFixture;

// An area with one extent placed at `address`, made current as an A record
// would make it.
AreaExtent& add_extent(LinkContext& ctx, const char* name, uint32_t address) {
  Area& area = ctx.areas.emplace_back();
  area.name = name;
  AreaExtent& ext = ctx.placement.extents.emplace_back();
  ext.area = &area;
  ext.address = address;
  area.extents.push_back(&ext);
  ctx.current_extent = &ext;
  return ext;
}

int exit_status(const std::function<void()>& f) {
  try {
    f();
  } catch (const ExitRequest& e) {
    return e.status();
  }
  return -1;
}

TEST(SymbolTable, LookupByExactNameAndByteSumBucket) {
  LinkFixture f;
  EXPECT_EQ(symbol_lookup(f.ctx, "ab", false), nullptr);
  Symbol* ab = symbol_lookup(f.ctx, "ab", true);
  Symbol* ba = symbol_lookup(f.ctx, "ba", true);
  Symbol* AB = symbol_lookup(f.ctx, "AB", true);
  EXPECT_EQ(symbol_hash("ab"), symbol_hash("ba"));
  EXPECT_EQ(symbol_hash("ab"), ('a' + 'b') % 512u);
  EXPECT_NE(ab, ba);
  EXPECT_NE(ab, AB);
  EXPECT_EQ(symbol_lookup(f.ctx, "ab", false), ab);
  EXPECT_EQ(symbol_lookup(f.ctx, "ba", true), ba);
  // Newest first within the bucket.
  EXPECT_EQ(f.ctx.symbols.buckets[symbol_hash("ab")], ba);
  EXPECT_EQ(ba->next, ab);
  EXPECT_EQ(f.ctx.symbols.storage.size(), 3u);
}

// Anagrams share a bucket; enough of them to make the name index grow must
// all stay distinct and findable, with the bucket still newest first.
TEST(SymbolTable, CrowdedBucketAcrossIndexGrowth) {
  LinkFixture f;
  std::vector<std::string> names;
  std::string name = "abcdefgh";
  for (int i = 0; i < 3000 && std::next_permutation(name.begin(), name.end()); ++i)
    names.push_back(name);
  std::vector<Symbol*> made;
  for (const std::string& n : names) made.push_back(symbol_lookup(f.ctx, n, true));
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(symbol_lookup(f.ctx, names[i], false), made[i]) << names[i];
  const Symbol* s = f.ctx.symbols.buckets[symbol_hash(name)];
  for (size_t i = made.size(); i-- > 0; s = s->next) ASSERT_EQ(s, made[i]);
  EXPECT_EQ(s, nullptr);

  symbol_table_clear(f.ctx);
  EXPECT_EQ(symbol_lookup(f.ctx, names[0], false), nullptr);
  EXPECT_NE(symbol_lookup(f.ctx, names[0], true), made[0]);
}

// The index hashes names several bytes at a time: names of every length
// that differ in a single byte stay apart, and a name is found by its own
// bytes only, whatever follows it in the text it was read from.
TEST(SymbolTable, NamesOfEveryLengthDifferingInOneByte) {
  LinkFixture f;
  std::vector<std::string> names;
  for (size_t len = 0; len <= 40; ++len) {
    const std::string base(len, 'n');
    names.push_back(base);
    for (size_t at = 0; at < len; ++at) {
      std::string other = base;
      other[at] = 'm';
      names.push_back(other);
    }
  }
  std::vector<Symbol*> made;
  for (const std::string& n : names) made.push_back(symbol_lookup(f.ctx, n, true));
  EXPECT_EQ(f.ctx.symbols.storage.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    for (const char* after : {"", "nnnnnnnn", "mmmmmmmm", "\n"}) {
      const std::string text = names[i] + after;
      ASSERT_EQ(symbol_lookup(f.ctx, std::string_view(text.data(), names[i].size()), false),
                made[i])
          << names[i] << after;
    }
  }
}

TEST(SymbolTable, NamesAreSignificantTo128Characters) {
  LinkFixture f;
  std::string common(128, 'q');
  Symbol* a = symbol_lookup(f.ctx, common + "xy", true);
  EXPECT_EQ(symbol_lookup(f.ctx, common + "zz", false), a);
  EXPECT_EQ(symbol_lookup(f.ctx, common, false), a);
  EXPECT_EQ(a->name, common);
  EXPECT_EQ(symbol_hash(common + "\xFF"), symbol_hash(common));
  EXPECT_EQ(symbol_hash("\xFF"), 255u);  // bytes count unsigned
}

TEST(SymbolTable, ValueFollowsFinalValueThenAbsoluteThenExtent) {
  LinkFixture f;
  AreaExtent& ext = add_extent(f.ctx, "text", 0x100);
  Symbol* s = symbol_lookup(f.ctx, "s", true);
  s->value = 4;
  EXPECT_EQ(symbol_value(f.ctx, *s), 4u);  // no extent
  s->extent = &ext;
  EXPECT_EQ(symbol_value(f.ctx, *s), 0x104u);
  s->flags |= SYM_ABSOLUTE;
  EXPECT_EQ(symbol_value(f.ctx, *s), 4u);
  set_final_value(*s, 0x40);
  EXPECT_EQ(symbol_value(f.ctx, *s), 0x40u);
  set_final_value(*s, 0);  // moved to 0: keeps answering with the old value
  EXPECT_EQ(symbol_value(f.ctx, *s), 4u);

  uint32_t out = 77;
  EXPECT_FALSE(symbol_find_value(f.ctx, "missing", out));
  EXPECT_EQ(out, 77u);
  EXPECT_TRUE(symbol_find_value(f.ctx, "s", out));
  EXPECT_EQ(out, 4u);
}

TEST(SymbolTable, RelocatableSymbolWhileDefiningGlobals) {
  LinkFixture f;
  AreaExtent& ext = add_extent(f.ctx, "data", 0x60);
  Symbol* s = symbol_lookup(f.ctx, "bar", true);
  s->extent = &ext;
  s->value = 2;
  f.ctx.defining_globals = true;
  ext.area->state = AREA_BASED;
  EXPECT_EQ(symbol_value(f.ctx, *s), 0x62u);
  ext.area->state = 0;
  EXPECT_EQ(exit_status([&] { symbol_value(f.ctx, *s); }), 1);
  EXPECT_EQ(f.err.str(), "!ERROR command line option: symbol 'bar' address not yet known\n");
}

// ---- S records ----------------------------------------------------------------

TEST(SymbolRecords, DefinitionsReferencesAndSlots) {
  LinkFixture f;
  f.ctx.diag.source_name = "m.o";
  f.start(0);
  f.feed({"XL", "H 1 areas 4 global symbols"});
  AreaExtent& ext = add_extent(f.ctx, "text", 0x200);
  f.feed({"S _main Def0010", "S abs Equ1F", "S _puts Ref0000", "S _main Ref0000"});
  EXPECT_EQ(f.err.str(), "");
  Symbol* main_sym = symbol_lookup(f.ctx, "_main", false);
  Symbol* abs_sym = symbol_lookup(f.ctx, "abs", false);
  Symbol* puts_sym = symbol_lookup(f.ctx, "_puts", false);
  ASSERT_TRUE(main_sym && abs_sym && puts_sym);
  EXPECT_EQ(main_sym->flags, SYM_DEFINED | SYM_REFERENCED);
  EXPECT_EQ(main_sym->value, 0x10u);
  EXPECT_EQ(main_sym->extent, &ext);
  EXPECT_EQ(symbol_value(f.ctx, *main_sym), 0x210u);
  EXPECT_EQ(abs_sym->flags, SYM_DEFINED | SYM_ABSOLUTE);
  ext.address = 0x4000;  // placement does not move an absolute symbol
  EXPECT_EQ(symbol_value(f.ctx, *abs_sym), 0x1Fu);
  EXPECT_EQ(puts_sym->flags, SYM_REFERENCED);
  EXPECT_EQ(puts_sym->extent, nullptr);
  std::vector<Symbol*> slots = {main_sym, abs_sym, puts_sym, main_sym};
  EXPECT_EQ(f.ctx.header_list[0].symbols, slots);
}

TEST(SymbolRecords, CountedErrorsGoOn) {
  LinkFixture f;
  f.ctx.diag.source_name = "m.o";
  f.start(0);
  f.feed({"H 0 areas 3 global symbols", "S x Def5", "S x Def7", "S y Ref3"});
  EXPECT_EQ(f.err.str(),
            "!E m.o(3): multiple define: 'x'\n"
            "!E m.o(4): non zero S_REF\n");
  EXPECT_EQ(f.ctx.diag.error_count, 2);
  EXPECT_EQ(symbol_lookup(f.ctx, "x", false)->value, 7u);
}

TEST(SymbolRecords, FatalErrors) {
  struct Case {
    std::vector<const char*> lines;
    const char* message;
  } cases[] = {
      {{"S x Def0"}, "!E m.o(1): no header defined\n"},
      {{"H 0 areas 1 global symbols", "S a Def0", "S b Def0"},
       "!E m.o(3): header symbol list overflow\n"},
      {{"H 0 areas 1 global symbols", "S a Xef0"}, "!E m.o(2): invalid symbol type X for 'a'\n"},
  };
  for (const Case& c : cases) {
    LinkFixture f;
    f.ctx.diag.source_name = "m.o";
    f.start(0);
    int status = exit_status([&] {
      for (const char* line : c.lines) f.feed({line});
    });
    EXPECT_EQ(status, 1) << c.message;
    EXPECT_EQ(f.err.str(), c.message);
  }
}

TEST(SymbolRecords, ActOnlyInTheFirstPass) {
  LinkFixture f;
  f.start(0);
  f.feed({"H 0 areas 1 global symbols", "S a Def0"});
  f.start(1);
  f.feed({"H 0 areas 1 global symbols", "S b Def0"});
  EXPECT_EQ(symbol_lookup(f.ctx, "b", false), nullptr);
  EXPECT_EQ(f.err.str(), "");
}

// ---- Undefined symbols ---------------------------------------------------------

class UndefinedSymbols : public ::testing::Test {
 protected:
  void SetUp() override {
    f.ctx.diag.source_name = "last.o";
    f.start(0);
    f.feed({"H 0 areas 2 global symbols", "M main.c", "S foo Ref0", "S ab Ref0",
            "H 0 areas 1 global symbols", "M util", "S foo Ref0", "H 0 areas 2 global symbols",
            "M x.y.s", "S ba Ref0", "S foo Ref0", "H 1 areas 1 global symbols", "M def",
            "S ok Def0"});
  }
  LinkFixture f;
};

TEST_F(UndefinedSymbols, ReportedOncePerReferringRecordOnTheErrorStream) {
  check_symbols(f.ctx, nullptr);
  // Bucket order ('ab' and 'ba' share a bucket, newest first), then the
  // referring modules in header order.
  const char* want =
      "!ERROR file 'x.y.o': undefined symbol 'ba'\n"
      "!ERROR file 'main.o': undefined symbol 'ab'\n"
      "!ERROR file 'main.o': undefined symbol 'foo'\n"
      "!ERROR file 'util.o': undefined symbol 'foo'\n"
      "!ERROR file 'x.y.o': undefined symbol 'foo'\n";
  ASSERT_LT(symbol_hash("ab"), symbol_hash("foo"));
  EXPECT_EQ(f.err.str(), want);
  EXPECT_EQ(f.ctx.diag.error_count, 5);
  EXPECT_FALSE(f.ctx.diag.source_name.has_value());
}

TEST_F(UndefinedSymbols, WrittenToTheMapFileAndStillCounted) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* map = open_memstream(&buf, &len);
  check_symbols(f.ctx, map);
  std::fclose(map);
  std::string text(buf, len);
  std::free(buf);
  EXPECT_EQ(text,
            "file 'x.y.o': undefined symbol 'ba'\n"
            "file 'main.o': undefined symbol 'ab'\n"
            "file 'main.o': undefined symbol 'foo'\n"
            "file 'util.o': undefined symbol 'foo'\n"
            "file 'x.y.o': undefined symbol 'foo'\n");
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(f.ctx.diag.error_count, 5);
}

// A module naming a symbol in two records is listed twice, in place; modules
// that do not name it, or name only defined symbols, are passed over; a
// symbol first named late comes first in its bucket.
TEST(UndefinedReport, OncePerSlotInHeaderOrderAcrossBuckets) {
  LinkFixture f;
  f.start(0);
  f.feed({"H 0 areas 3 global symbols", "M a", "S pq Ref0", "S q Ref0", "S pq Ref0",
          "H 0 areas 2 global symbols", "M b", "S ok Def0", "S pq Ref0",
          "H 0 areas 1 global symbols", "M c", "S ok Ref0", "H 0 areas 2 global symbols", "M d",
          "S qp Ref0", "S pq Ref0"});
  ASSERT_EQ(symbol_hash("qp"), symbol_hash("pq"));
  ASSERT_LT(symbol_hash("q"), symbol_hash("pq"));
  check_symbols(f.ctx, nullptr);
  EXPECT_EQ(f.err.str(),
            "!ERROR file 'a.o': undefined symbol 'q'\n"
            "!ERROR file 'd.o': undefined symbol 'qp'\n"
            "!ERROR file 'a.o': undefined symbol 'pq'\n"
            "!ERROR file 'a.o': undefined symbol 'pq'\n"
            "!ERROR file 'b.o': undefined symbol 'pq'\n"
            "!ERROR file 'd.o': undefined symbol 'pq'\n");
  EXPECT_EQ(f.ctx.diag.error_count, 6);
}

TEST(CheckSymbols, SymbolsWithoutExtentJoinTheFirstArea) {
  LinkFixture f;
  f.start(0);
  f.feed({"H 1 areas 2 global symbols", "S early Def4", "S k Equ9"});
  AreaExtent& first = add_extent(f.ctx, "vector", 0x10);
  add_extent(f.ctx, "text", 0x80);
  check_symbols(f.ctx, nullptr);
  EXPECT_EQ(symbol_lookup(f.ctx, "early", false)->extent, &first);
  EXPECT_EQ(symbol_value(f.ctx, *symbol_lookup(f.ctx, "early", false)), 0x14u);
  EXPECT_EQ(symbol_lookup(f.ctx, "k", false)->extent, nullptr);
  EXPECT_EQ(f.ctx.diag.error_count, 0);
}

TEST(TextAreaSymbols, MatchByWordAddress) {
  LinkFixture f;
  AreaExtent& text = add_extent(f.ctx, "text", 0x100);
  AreaExtent& data = add_extent(f.ctx, "data", 0x200);
  Symbol* t = symbol_lookup(f.ctx, "t", true);
  t->extent = &text;
  t->value = 0x21;  // byte 0x121 is word 0x90
  Symbol* d = symbol_lookup(f.ctx, "d", true);
  d->extent = &data;
  EXPECT_TRUE(isTextAreaSymbol(f.ctx, 0x90));
  EXPECT_FALSE(isTextAreaSymbol(f.ctx, 0x91));
  EXPECT_FALSE(isTextAreaSymbol(f.ctx, 0x100));  // data symbols do not count
}

// Inside a decoding pass the answers come from an index; they must be those
// of the walk, for symbols at both ends of the text, an odd byte address,
// a symbol past the 64 K-word line, and symbols of other areas.
TEST(TextAreaSymbols, ScopedIndexAnswersAsTheWalk) {
  LinkFixture f;
  AreaExtent& text = add_extent(f.ctx, "text", 0x100);
  AreaExtent& data = add_extent(f.ctx, "data", 0x200);
  const struct {
    const char* name;
    AreaExtent* extent;
    uint32_t value;
  } symbols[] = {{"first", &text, 0},
                 {"odd", &text, 0x21},
                 {"far", &text, 0x20000 - 0x100},
                 {"d", &data, 0x10},
                 {"abs", nullptr, 0x400}};
  for (const auto& s : symbols) {
    Symbol* sym = symbol_lookup(f.ctx, s.name, true);
    sym->extent = s.extent;
    sym->value = s.value;
  }
  const uint32_t words[] = {0, 0x7F, 0x80, 0x81, 0x90, 0x91, 0x108, 0x200, 0xFFFF, 0x10000};
  std::vector<bool> walked;
  for (uint32_t w : words) walked.push_back(isTextAreaSymbol(f.ctx, w));
  EXPECT_EQ(walked,
            (std::vector<bool>{false, false, true, false, true, false, false, false, false, true}));
  TextSymbolScope scope(f.ctx);
  std::vector<bool> indexed;
  for (uint32_t w : words) indexed.push_back(isTextAreaSymbol(f.ctx, w));
  EXPECT_EQ(indexed, walked);
}

// Compression gives text symbols new values between decoding passes: a pass
// must never answer from the values of an earlier one.
TEST(TextAreaSymbols, IndexEndsWithItsOutermostScope) {
  LinkFixture f;
  AreaExtent& text = add_extent(f.ctx, "text", 0x100);
  Symbol* t = symbol_lookup(f.ctx, "t", true);
  t->extent = &text;
  {
    TextSymbolScope outer(f.ctx);
    {
      TextSymbolScope inner(f.ctx);
      EXPECT_TRUE(isTextAreaSymbol(f.ctx, 0x80));
    }
    EXPECT_TRUE(f.ctx.symbols.text_symbols.built);  // still the outer pass
  }
  EXPECT_FALSE(f.ctx.symbols.text_symbols.built);
  set_final_value(*t, 0x300);
  EXPECT_FALSE(isTextAreaSymbol(f.ctx, 0x80));
  TextSymbolScope next(f.ctx);
  EXPECT_FALSE(isTextAreaSymbol(f.ctx, 0x80));
  EXPECT_TRUE(isTextAreaSymbol(f.ctx, 0x180));
}

TEST(TextAreaSymbols, NoTextAreaIsAConsistencyFailure) {
  LinkFixture f;
  add_extent(f.ctx, "data", 0);
  EXPECT_EQ(exit_status([&] { isTextAreaSymbol(f.ctx, 0); }), 1);
  EXPECT_NE(f.err.str().find("\n  rp at lksym.cpp("), std::string::npos) << f.err.str();
  // A decoding pass that asks fails alike; one that never asks does not.
  { TextSymbolScope unasked(f.ctx); }
  TextSymbolScope scope(f.ctx);
  EXPECT_EQ(exit_status([&] { isTextAreaSymbol(f.ctx, 0); }), 1);
}

}  // namespace
}  // namespace skarn
