// The character scanner shared by every record parser and by the expression
// evaluator: character classes, digits, names and numbers over the text
// ctx.reader.scan points into. Which text that is, and when it moves to the
// next line, is the reader's business (lkread).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "linker/context.h"

namespace skarn {

enum CharClass : uint8_t {
  CC_NAME = 1,
  CC_DIGIT = 2,
  CC_OPERATOR = 4,
  CC_BIN = 8,
  CC_OCT = 16,
  CC_DEC = 32,
  CC_HEX = 64,
};

namespace detail {
constexpr std::array<uint8_t, 128> make_class_table() {
  std::array<uint8_t, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = CC_DIGIT | CC_DEC | CC_HEX;
  for (int c = '0'; c <= '7'; ++c) t[c] |= CC_OCT;
  t['0'] |= CC_BIN;
  t['1'] |= CC_BIN;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = CC_NAME;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = CC_NAME;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= CC_HEX;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= CC_HEX;
  for (char c : {'$', '.', '_'}) t[static_cast<uint8_t>(c)] = CC_NAME;
  for (char c : {'%', '&', '*', '+', '-', '/', '<', '>', '^', '|'})
    t[static_cast<uint8_t>(c)] = CC_OPERATOR;
  return t;
}
inline constexpr std::array<uint8_t, 128> kClassTable = make_class_table();
constexpr std::array<uint8_t, 256> make_digit_table() {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}
inline constexpr std::array<uint8_t, 256> kDigitTable = make_digit_table();
constexpr std::array<bool, 256> make_name_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 128; ++c) t[c] = (kClassTable[c] & (CC_NAME | CC_DIGIT)) != 0;
  return t;
}
inline constexpr std::array<bool, 256> kNameTable = make_name_table();
}  // namespace detail

// Class bits of a character; codes outside 0..127 have none.
inline uint8_t char_class(int c) {
  return c >= 0 && c < 128 ? detail::kClassTable[c] : 0;
}
inline bool is_name_char(int c) {
  return (char_class(c) & (CC_NAME | CC_DIGIT)) != 0;
}
// is_name_char of a byte of the text, by one table look-up.
inline bool is_name_byte(char c) {
  return detail::kNameTable[static_cast<unsigned char>(c)];
}

// The value of a hexadecimal digit ("A" to "F" either case), 0xFF for any
// other character: a digit of radix r is one whose value is below r.
inline uint32_t digit_value(char c) {
  return detail::kDigitTable[static_cast<unsigned char>(c)];
}

// Scanner over ctx.reader.scan (a NUL-terminated text). The small operations
// are inline: the record parsers call them for every character of every line.
inline void scan_set(LinkContext& ctx, const char* text) {
  ctx.reader.scan.pos = text;
}
// At the end of the text: 0, and the position stays.
inline int scan_char(LinkContext& ctx) {
  const char*& p = ctx.reader.scan.pos;
  int c = static_cast<unsigned char>(*p);
  if (c != 0) ++p;
  return c;
}
inline void scan_unget(LinkContext& ctx, int c) {
  if (c != 0) --ctx.reader.scan.pos;
}
inline int scan_skip_blanks(LinkContext& ctx) {
  int c;
  do c = scan_char(ctx);
  while (c == ' ' || c == '\t');
  return c;
}
inline int scan_record_letter(LinkContext& ctx) {
  int c = scan_skip_blanks(ctx);
  return c == ';' ? 0 : c;
}
// Leaves the position on the next non-blank character.
inline bool scan_more(LinkContext& ctx) {
  const char*& p = ctx.reader.scan.pos;
  while (*p == ' ' || *p == '\t') ++p;
  return *p != 0 && *p != ';';
}
// first: the name's first character, or -1 to take it with scan_skip_blanks.
// Returns at most NAME_SIZE characters; further name characters are dropped.
std::string scan_name(LinkContext& ctx, int first);
// scan_name(ctx, -1) without a copy: the name as it stands in the scanned
// text, valid as long as that text is.
std::string_view scan_name_view(LinkContext& ctx);
void skip_word(LinkContext& ctx);
// Leaves the position on the first character that is no digit of the radix.
inline uint32_t scan_number(LinkContext& ctx) {
  const uint32_t radix = static_cast<uint32_t>(ctx.reader.radix);
  const uint32_t digits = radix == 16 ? 16 : radix == 8 ? 8 : 10;
  const char* p = ctx.reader.scan.pos;
  while (*p == ' ' || *p == '\t') ++p;
  uint32_t value = 0;
  for (uint32_t d; (d = digit_value(*p)) < digits; ++p) value = value * radix + d;
  ctx.reader.scan.pos = p;
  return value;
}

}  // namespace skarn
