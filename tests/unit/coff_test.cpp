// The COFF writer field by field: the headers and the text range, the .file
// chain, type strings by version, register values, struct tags with their
// back-patching, function symbols with their line entries, and long names.
// Entries are read from the finished file or from the writer's tables.
#include "linker/coff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "linker/lksubs.h"
#include "place_fixture.h"
#include "scratch_dir.h"

namespace skarn {
namespace {

using testing::exit_status;
using testing::read_whole_file;
using testing::ScratchDir;

uint32_t u16(const uint8_t* p, size_t at) {
  return p[at] | p[at + 1] << 8;
}
uint32_t u32(const uint8_t* p, size_t at) {
  return u16(p, at) | u16(p, at + 2) << 16;
}
const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

class CoffTest : public ::testing::Test {
 protected:
  ScratchDir dir_{"skarn-coff-"};
  std::ostringstream out_, err_;
  LinkContext ctx_{out_, err_};

  // An image written at [low, high] with bytes (address & 0xFF).
  void image(uint32_t low, uint32_t high) {
    image_create(ctx_, 0xFF, 0x10064);
    for (uint32_t a = low; a <= high; ++a) {
      ctx_.image->marks[a] = 1;
      ctx_.image->bytes[a] = static_cast<uint8_t>(a);
    }
  }
  // `name` is the COFF file name recorded in the file; it is written to
  // prog.cof in the scratch folder.
  void begin(int version, bool debug, const std::string& name = "prog.cof") {
    ctx_.options.coff_version = version;
    ctx_.options.debug_level = debug ? 1 : 0;
    ctx_.coff_name = name;
    ctx_.coff_stream.reset(std::fopen((dir_.path / "prog.cof").c_str(), "wb"));
    if (!ctx_.image) image(0, 1);
    coff_begin(ctx_);
    ctx_.coff->time_stamp = 0x12345678;
  }
  std::string finish() {
    coff_finish(ctx_);
    return read_whole_file(dir_.path / "prog.cof");
  }
  const uint8_t* sym(int32_t index) { return ctx_.coff->symbols.at(index).data(); }
  int32_t count() const { return static_cast<int32_t>(ctx_.coff->symbols.size()); }
  std::string name(int32_t index) {
    const uint8_t* e = sym(index);
    if (u32(e, 0) == 0 && u32(e, 4) != 0) return ctx_.coff->strings.c_str() + u32(e, 4);
    return std::string(reinterpret_cast<const char*>(e),
                       strnlen(reinterpret_cast<const char*>(e), 8));
  }
};

// A program written over 0x0000-0x0119 without -g: the headers, the rounded
// text, a .file per COFF file name of 20 characters and the section symbols.
TEST_F(CoffTest, FileLayoutWithoutDebugInformation) {
  image(0, 0x119);
  const std::string name = "abcdefghijklmnop.cof";
  begin(0, false, name);
  const std::string f = finish();
  const uint8_t* p = bytes(f);
  const uint32_t S = 0x11C, lines_at = 128 + S;
  ASSERT_EQ(lines_at, 412u);
  const uint32_t file_aux = 2;  // 14 + 6 characters
  const uint32_t n = 1 + file_aux + 4;
  ASSERT_EQ(f.size(), lines_at + 18 * n);  // no line numbers, no string table

  EXPECT_EQ(u16(p, 0), 0x0A12u);
  EXPECT_EQ(u16(p, 2), 2u);
  EXPECT_EQ(u32(p, 4), 0x12345678u);
  EXPECT_EQ(u32(p, 8), lines_at);
  EXPECT_EQ(u32(p, 12), n);
  EXPECT_EQ(u16(p, 16), 28u);
  EXPECT_EQ(u16(p, 18), 0xFFu);
  EXPECT_EQ(u16(p, 20), 0xC0DEu);
  EXPECT_EQ(u16(p, 22), 0u);
  EXPECT_EQ(std::string(f, 24, 24), std::string(24, '\0'));

  const std::vector<uint32_t> text = {0, 0, S, 128, 0, lines_at, 0, 0x20};
  const std::vector<uint32_t> bss = {0x60, 0x60, 0, 0, 0, 0, 0, 0x40};
  for (int s = 0; s < 2; ++s) {
    const uint8_t* h = p + 48 + 40 * s;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 8),
              std::string(s == 0 ? ".text\0\0\0" : ".bss\0\0\0\0", 8));
    const std::vector<uint32_t>& want = s == 0 ? text : bss;
    EXPECT_EQ((std::vector<uint32_t>{u32(h, 8), u32(h, 12), u32(h, 16), u32(h, 20), u32(h, 24),
                                     u32(h, 28), u16(h, 32) | u16(h, 34) << 16, u32(h, 36)}),
              want)
        << s;
  }
  for (uint32_t a = 0; a < S; ++a) EXPECT_EQ(p[128 + a], a <= 0x119 ? a & 0xFF : 0xFF) << a;

  // .file: value patched by each section symbol, so it names .bss.
  const uint8_t* file = p + lines_at;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file), 8), std::string(".file\0\0\0", 8));
  EXPECT_EQ(u32(file, 8), 1 + file_aux + 2);
  EXPECT_EQ(u16(file, 12), 0xFFFEu);
  EXPECT_EQ(file[16], 103);
  EXPECT_EQ(file[17], file_aux);
  std::string aux_text;
  for (uint32_t i = 0; i < file_aux; ++i) aux_text.append(f, lines_at + 18 * (1 + i), 18);
  for (uint32_t i = 0; i < file_aux; ++i) {
    const std::string part = name.substr(14 * i, 14);
    EXPECT_EQ(aux_text.substr(18 * i, 18), part + std::string(18 - part.size(), '\0')) << i;
  }
  const uint8_t* ts = file + 18 * (1 + file_aux);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ts), 8), std::string(".text\0\0\0", 8));
  EXPECT_EQ((std::vector<uint32_t>{u32(ts, 8), u16(ts, 12), ts[16], ts[17], u32(ts, 18),
                                   u16(ts, 22), u16(ts, 24)}),
            (std::vector<uint32_t>{0, 1, 3, 1, S, 0, 0}));
  const uint8_t* bs = ts + 36;
  EXPECT_EQ((std::vector<uint32_t>{u32(bs, 8), u16(bs, 12), bs[16], bs[17], u32(bs, 18)}),
            (std::vector<uint32_t>{0x60, 2, 3, 1, 0}));
}

// The text range ends at flash_end; its start is what lies below it.
TEST_F(CoffTest, TextRange) {
  struct Case {
    uint32_t low, high, flash_end;
    bool has_text;
    uint32_t start, size;
  };
  const Case cases[] = {
      {0x100, 0x100, 0xFFFF, true, 0x100, 4}, {0x10, 0x13, 0xFFFF, true, 0x10, 4},
      {0x10, 0x14, 0xFFFF, true, 0x10, 8},    {0x1000, 0x2100, 0x1FFF, true, 0x1000, 0x1000},
      {0x2000, 0x2100, 0x2000, false, 0, 0},
  };
  for (const Case& c : cases) {
    LinkContext ctx(out_, err_);
    ctx.layout.flash_end = c.flash_end;
    image_create(ctx, 0xFF, 0x10064);
    for (uint32_t a = c.low; a <= c.high; ++a) ctx.image->marks[a] = 1;
    coff_begin(ctx);
    EXPECT_EQ(ctx.coff->has_text, c.has_text) << c.low;
    EXPECT_EQ(ctx.coff->text_start, c.start) << c.low;
    EXPECT_EQ(ctx.coff->text_size, c.size) << c.low;
  }
}

// Nothing written below flash_end: an empty .text at 0, the symbols
// straight after the headers.
TEST_F(CoffTest, ProgramWithoutText) {
  image_create(ctx_, 0xFF, 0x10064);
  ctx_.image->marks[0xFFFF] = 1;
  begin(2, false, "p.cof");
  const std::string f = finish();
  const uint8_t* p = bytes(f);
  EXPECT_EQ(u32(p, 8), 128u);
  EXPECT_EQ(u32(p, 12), 6u);
  EXPECT_EQ(f.size(), 128u + 18 * 6);
  EXPECT_EQ((std::vector<uint32_t>{u32(p, 56), u32(p, 64), u32(p, 68)}),
            (std::vector<uint32_t>{0, 0, 128}));
}

TEST_F(CoffTest, OptionalHeaderFlags) {
  for (int version = 0; version <= 2; ++version) {
    for (bool tag : {false, true}) {
      begin(version, true);
      if (tag) {
        DebugStruct s;
        s.text = "2 t";
        s.name = "t";
        coff_structs(ctx_, &s, false);
      }
      const std::string f = finish();
      const uint32_t want = (version >= 1 ? 1 : 0) | (tag ? 2 : 0) | (version >= 2 ? 4 : 0);
      EXPECT_EQ(u16(bytes(f), 22), want) << version << tag;
    }
  }
}

struct TypeCase {
  const char* type;
  int version;
  uint32_t type_field;
  int16_t section;                                         // after a leading 'k'
  std::vector<std::vector<std::pair<int, uint32_t>>> aux;  // (offset, u16) per aux entry
  const char* err;
};

const char kConstWarning[] =
    "warning: Studio version below 4.06 does not support 'const' data type\n";
const char kDimsWarning[] =
    "warning: COFF debug format does not support more than 4 dimensions in array type\n";

TEST_F(CoffTest, TypeStrings) {
  const TypeCase cases[] = {
      {"C", 0, 2, 2, {}, ""},
      {"S", 0, 3, 2, {}, ""},
      {"I", 0, 4, 2, {}, ""},
      {"L", 0, 5, 2, {}, ""},
      {"D", 0, 6, 2, {}, ""},
      {"X", 0, 8, 2, {}, ""},
      {"c", 0, 12, 2, {}, ""},
      {"s", 0, 13, 2, {}, ""},
      {"i", 0, 14, 2, {}, ""},
      {"l", 0, 15, 2, {}, ""},
      {"V", 0, 12, 2, {}, ""},
      {"kI", 0, 4, 1, {}, ""},
      {"pkc", 2, 0x1C, 2, {{{6, 2}, {8, 1}}}, ""},
      {"pc", 2, 0x1C, 2, {{{6, 2}, {8, 2}}}, ""},
      {"pkc", 0, 0x1C, 2, {}, kConstWarning},
      {"ppI", 1, 0x54, 2, {}, kConstWarning},
      {"ppI", 2, 0x54, 2, {{{6, 2}, {8, 2}}, {{6, 2}, {8, 2}}}, ""},
      {"fI", 0, 0x24, 2, {}, ""},
      {"fkpL", 2, 0x95, 2, {{{6, 2}, {8, 2}}}, ""},
      {"A[20:10]i", 0, 0x3E, 2, {{{6, 20}, {8, 10}, {10, 0}, {16, 2}}}, ""},
      {"A[6:1:2:3]kC", 0, 0x32, 2, {{{6, 6}, {8, 1}, {10, 2}, {12, 3}, {14, 0}, {16, 1}}}, ""},
      {"A[9:1:2:3:4:5:6]c",
       0,
       0x3C,
       2,
       {{{6, 9}, {8, 1}, {10, 2}, {12, 3}, {14, 4}, {16, 2}}},
       kDimsWarning},
      {"pA[4:4]C", 2, 0x72, 2, {{{6, 2}, {8, 2}}, {{6, 4}, {8, 4}, {16, 2}}}, ""},
  };
  for (const TypeCase& c : cases) {
    EXPECT_TRUE(coff_type_well_formed(c.type)) << c.type;
    err_.str("");
    begin(c.version, true);
    coff_symbol(ctx_, "v", 'e', 0x123, c.type, 2);
    const uint8_t* e = sym(0);
    EXPECT_EQ(u16(e, 14), c.type_field) << c.type;
    EXPECT_EQ(static_cast<int16_t>(u16(e, 12)), c.section) << c.type;
    EXPECT_EQ(u32(e, 8), 0x123u) << c.type;
    ASSERT_EQ(e[17], c.aux.size()) << c.type;
    ASSERT_EQ(count(), 1 + static_cast<int32_t>(c.aux.size())) << c.type;
    for (size_t i = 0; i < c.aux.size(); ++i) {
      std::array<uint8_t, 18> want{};
      for (auto [at, v] : c.aux[i]) {
        want[at] = static_cast<uint8_t>(v);
        want[at + 1] = static_cast<uint8_t>(v >> 8);
      }
      EXPECT_EQ(ctx_.coff->symbols[1 + i], want) << c.type << " aux " << i;
    }
    EXPECT_EQ(err_.str(), c.err) << c.type;
  }
}

TEST_F(CoffTest, ConstWarningOncePerLink) {
  begin(0, true);
  coff_symbol(ctx_, "a", 'e', 0, "pc", 2);
  coff_symbol(ctx_, "b", 's', 0, "ppi", 2);
  EXPECT_EQ(err_.str(), kConstWarning);
}

// A bit field's value counts bits; only version 2 records its width.
TEST_F(CoffTest, BitFields) {
  for (int version : {0, 2}) {
    begin(version, true);
    DebugStruct s;
    DebugField field;
    s.text = "2 bits";
    s.name = "bits";
    field.text = "1 flag F[3:5]";
    s.fields.append(&field);
    coff_structs(ctx_, &s, false);
    const uint8_t* m = sym(2);
    EXPECT_EQ(name(2), "flag");
    EXPECT_EQ(m[16], 18) << version;
    EXPECT_EQ(u32(m, 8), 11u) << version;
    EXPECT_EQ(u16(m, 14), 14u);
    ASSERT_EQ(m[17], version == 2 ? 1 : 0);
    if (version == 2) {
      EXPECT_EQ(u16(sym(3), 6), 5u);
    }
  }
}

// The reader refuses these types before they reach the writer (a
// consistency check there guards the writer's own faults).
TEST_F(CoffTest, MalformedTypesStopTheLink) {
  const std::pair<const char*, const char*> cases[] = {
      {"Q", "tymapper[i]"},    {"", "tymapper[i]"},     {"A20]i", "*p == '['"},
      {"A[20]i", "*p == ':'"}, {"A[2:1i", "*p == ']'"}, {"Ix", "*p == 0"},
      {"F[3]", "val == 2"},    {"F[a:b]", "val == 2"},  {"S[open", "*p == ']'"},
  };
  for (const char* type : {"S[tag]", "F[3:4]", "pS[a b]", "A[2:1:2:3:4]kF[0:1]"})
    EXPECT_TRUE(coff_type_well_formed(type)) << type;
  for (auto [type, condition] : cases) {
    EXPECT_FALSE(coff_type_well_formed(type)) << type;
    err_.str("");
    begin(2, true);
    EXPECT_EQ(exit_status([&] { coff_symbol(ctx_, "v", 'e', 0, type, 2); }), 1) << type;
    const std::string e = err_.str();
    if (std::string(condition) == "tymapper[i]") {
      EXPECT_EQ(e.rfind(std::string("type == ") + type + "\n!X ", 0), 0u) << e;
    }
    EXPECT_NE(e.find(std::string("  ") + condition + " at "), std::string::npos) << type << e;
  }
}

TEST_F(CoffTest, StorageClassesAndRegisterValues) {
  struct Case {
    char cls;
    int version;
    int32_t value;
    const char* type;
    uint8_t storage;
    uint32_t written;
  };
  const Case cases[] = {
      {'e', 0, 0x200, "I", 3, 0x200},       {'e', 1, 0x200, "I", 3, 0x200},
      {'e', 2, 0x200, "I", 5, 0x200},       {'s', 2, 0x200, "I", 3, 0x200},
      {'l', 2, -2, "I", 1, 0xFFFFFFFE},     {'x', 2, 7, "I", 0, 7},
      {'r', 2, 24, "i", 17, 0xFFFF1918},    {'r', 2, 24, "I", 17, 0xFFFF1918},
      {'r', 2, 0x118, "l", 17, 0x1B1A1918}, {'r', 2, 20, "L", 17, 0x17161514},
      {'r', 2, 16, "c", 17, 0xFFFFFF10},    {'r', 2, 16, "C", 17, 0xFFFFFF10},
      {'r', 2, 16, "pc", 17, 0xFFFF1110},   {'r', 2, 0xFE, "l", 17, 0x0100FFFE},
  };
  for (const Case& c : cases) {
    begin(c.version, true);
    coff_symbol(ctx_, "v", c.cls, c.value, c.type, -1);
    EXPECT_EQ(sym(0)[16], c.storage) << c.cls << c.type;
    EXPECT_EQ(u32(sym(0), 8), c.written) << c.cls << c.type;
    EXPECT_EQ(static_cast<int16_t>(u16(sym(0), 12)), -1);
  }
}

// Tag, members and end of struct; a tag ".N" gets "fake"; a member naming a
// struct further down the same list waits for the end of the source; a name
// found nowhere is reported on the standard output after the last source.
TEST_F(CoffTest, StructTagsAndReferences) {
  begin(2, true);
  coff_file(ctx_, "a.c");  // 0 and aux 1
  DebugStruct anon, node;
  DebugField next, data;
  anon.text = "4 .2";
  anon.name = ".2";
  next.text = "0 next pS[node]";
  anon.fields.append(&next);
  node.is_struct = false;
  node.text = "3 node";
  node.name = "node";
  data.text = "0 data A[3:3]c";
  node.fields.append(&data);
  anon.next = &node;
  coff_structs(ctx_, &anon, false);
  // .2fake 2 (aux 3), next 4 (aux 5, 6), eos 7 (aux 8), node 9 (aux 10),
  // data 11 (aux 12), eos 13 (aux 14).
  ASSERT_EQ(count(), 15);
  EXPECT_EQ(name(2), ".2fake");
  EXPECT_EQ(sym(2)[16], 10);
  EXPECT_EQ(u16(sym(3), 6), 4u);
  EXPECT_EQ(u32(sym(3), 12), 9u);
  EXPECT_EQ(name(4), "next");
  EXPECT_EQ(sym(4)[16], 8);
  EXPECT_EQ(u16(sym(4), 14), 0x18u);
  EXPECT_EQ(sym(4)[17], 2);
  EXPECT_EQ(u32(sym(6), 0), 0u);  // node's tag is not written yet
  EXPECT_EQ(name(7), "");
  EXPECT_EQ(u32(sym(7), 8), 4u);
  EXPECT_EQ(sym(7)[16], 102);
  EXPECT_EQ(u32(sym(8), 0), 2u);
  EXPECT_EQ(u16(sym(8), 6), 4u);
  EXPECT_EQ(name(9), "node");
  EXPECT_EQ(sym(9)[16], 12);
  EXPECT_EQ(u32(sym(10), 12), 15u);
  EXPECT_EQ(sym(11)[16], 11);
  EXPECT_EQ(anon.tag_index, 2);
  EXPECT_EQ(node.tag_index, 9);

  coff_symbol(ctx_, "p", 'e', 0, "S[.2]", 2);    // 15, aux 16: found
  coff_symbol(ctx_, "q", 'e', 0, "S[none]", 2);  // 17, aux 18: never found
  EXPECT_EQ(u32(sym(16), 0), 2u);
  coff_resolve(ctx_, false);
  EXPECT_EQ(u32(sym(6), 0), 9u);

  // A later source of the same name still sees the earlier source's tags.
  coff_file(ctx_, "a.c");  // 19, aux 20
  coff_structs(ctx_, nullptr, false);
  coff_symbol(ctx_, "r", 'e', 0, "S[node]", 2);  // 21, aux 22
  EXPECT_EQ(u32(sym(22), 0), 9u);
  coff_file(ctx_, "b.c");  // 23, aux 24
  coff_structs(ctx_, nullptr, false);
  coff_symbol(ctx_, "s", 'e', 0, "S[node]", 2);  // 25, aux 26
  EXPECT_EQ(u32(sym(26), 0), 0u);
  coff_resolve(ctx_, false);
  coff_resolve(ctx_, true);
  EXPECT_EQ(out_.str(),
            "warning: COFF no struct tag 'none' found for symbol index 18\n"
            "warning: COFF no struct tag 'node' found for symbol index 26\n");
}

TEST_F(CoffTest, BackpatchTableOverflows) {
  begin(2, true);
  coff_file(ctx_, "a.c");
  for (size_t i = 0; i < COFF_BACKPATCH_LIMIT + 1; ++i)
    coff_symbol(ctx_, "v", 'e', 0, "S[later]", 2);
  EXPECT_EQ(err_.str(), "warning: internal error - COFF backpatch table overflowed\n");
  DebugStruct later;
  later.text = "1 later";
  later.name = "later";
  coff_structs(ctx_, &later, true);
  coff_resolve(ctx_, false);
  const int32_t tag = later.tag_index;
  EXPECT_EQ(u32(sym(3), 0), static_cast<uint32_t>(tag));
  EXPECT_EQ(u32(sym(2 + 2 * (COFF_BACKPATCH_LIMIT - 1) + 1), 0), static_cast<uint32_t>(tag));
  EXPECT_EQ(u32(sym(2 + 2 * COFF_BACKPATCH_LIMIT + 1), 0), 0u);
}

// Two functions with blocks and lines: the chain of function aux entries,
// their line-table offsets, .bf/.bb/.eb/.ef, and a name in the string table.
TEST_F(CoffTest, FunctionsAndLineNumbers) {
  image(0, 0x1F);  // S = 0x20, line entries from 0xA0
  begin(1, true);
  coff_file(ctx_, "main.c");                     // 0, 1
  coff_function(ctx_, "main", 5, 0x10, "I", 6);  // 2, 3; .bf 4, 5
  coff_block(ctx_, '{', 5, 0x10);                // 6, 7
  coff_line(ctx_, 1, 0x10);
  coff_line(ctx_, 3, 0x14);
  coff_block(ctx_, '}', 7, 0x16);                            // 8, 9
  coff_function_end(ctx_, 7);                                // 10, 11
  coff_function(ctx_, "a_long_function", 20, 0x18, "V", 2);  // 12, 13; .bf 14, 15
  coff_line(ctx_, 1, 0x18);
  coff_function_end(ctx_, 20);  // 16, 17
  const std::string f = finish();
  const uint8_t* p = bytes(f);

  const uint32_t lines_at = 128 + 0x20;
  EXPECT_EQ(u16(p, 48 + 34), 5u);
  const std::vector<std::pair<uint32_t, uint32_t>> lines = {
      {2, 0}, {0x10, 1}, {0x14, 3}, {12, 0}, {0x18, 1}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(u32(p, lines_at + 6 * i), lines[i].first) << i;
    EXPECT_EQ(u16(p, lines_at + 6 * i + 4), lines[i].second) << i;
  }
  const uint32_t symbols_at = lines_at + 30;
  EXPECT_EQ(u32(p, 8), symbols_at);
  auto entry = [&](int i) { return p + symbols_at + 18 * i; };

  EXPECT_EQ(name(2), "main");
  EXPECT_EQ((std::vector<uint32_t>{u32(entry(2), 8), u16(entry(2), 12), u16(entry(2), 14),
                                   entry(2)[16], entry(2)[17]}),
            (std::vector<uint32_t>{0x10, 1, 4, 2, 1}));
  EXPECT_EQ((std::vector<uint32_t>{u32(entry(3), 4), u32(entry(3), 8), u32(entry(3), 12)}),
            (std::vector<uint32_t>{6, lines_at, 12}));
  EXPECT_EQ((std::vector<uint32_t>{u32(entry(13), 4), u32(entry(13), 8), u32(entry(13), 12)}),
            (std::vector<uint32_t>{2, lines_at + 18, 0}));
  struct Mark {
    int index;
    const char* name;
    uint32_t value, storage, line;
  };
  const Mark marks[] = {{4, ".bf", 0x10, 101, 5},   {6, ".bb", 0x10, 100, 5},
                        {8, ".eb", 0x16, 100, 7},   {10, ".ef", 0, 101, 7},
                        {14, ".bf", 0x18, 101, 20}, {16, ".ef", 0, 101, 20}};
  for (const Mark& m : marks) {
    EXPECT_EQ(name(m.index), m.name) << m.index;
    EXPECT_EQ(
        (std::vector<uint32_t>{u32(entry(m.index), 8), u16(entry(m.index), 12), entry(m.index)[16],
                               entry(m.index)[17], u32(entry(m.index + 1), 4)}),
        (std::vector<uint32_t>{m.value, 1, m.storage, 1, m.line}))
        << m.index;
  }
  // The long name: four zero bytes, then its offset; the table follows the
  // symbols with its size first.
  EXPECT_EQ(u32(entry(12), 0), 0u);
  EXPECT_EQ(u32(entry(12), 4), 4u);
  const uint32_t strings_at = symbols_at + 18 * u32(p, 12);
  EXPECT_EQ(f.substr(strings_at), std::string("\x14\0\0\0a_long_function\0", 20));
  EXPECT_EQ(u32(entry(0), 8), 20u);  // .bss: .text is 18
}

// A source line above the function's first one has no positive relative
// line: an entry for it would read as a function's entry (line 0) or as a
// wrapped line number, so it gets none.
TEST_F(CoffTest, OnlyPositiveRelativeLinesGetEntries) {
  begin(2, true);
  coff_file(ctx_, "a.c");
  coff_function(ctx_, "f", 10, 0x10, "V", 8);
  for (int32_t line : {1, 0, -1, -40000, 2}) coff_line(ctx_, line, 0x10 + 2 * (line & 3));
  std::vector<std::pair<uint32_t, uint32_t>> lines;
  for (const auto& l : ctx_.coff->lines) lines.emplace_back(u32(l.data(), 0), u16(l.data(), 4));
  EXPECT_EQ(lines, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}, {0x12, 1}, {0x14, 2}}));
}

TEST_F(CoffTest, WriteFailureIsReported) {
  image(0, 3);
  ctx_.coff_name = "/dev/full";
  ctx_.coff_stream.reset(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(ctx_.coff_stream);
  coff_begin(ctx_);
  coff_finish(ctx_);
  EXPECT_EQ(err_.str(), "!ERROR cannot write '/dev/full'\n");
  EXPECT_EQ(ctx_.diag.error_count, 1);
}

}  // namespace
}  // namespace skarn
