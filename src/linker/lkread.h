// The object-module reader: the character scanner shared by every record
// parser and by the expression evaluator, reading the input files line by
// line in each pass, and dispatching records by their letter. H and M
// records are handled here; the other records go to the modules that own them.
#pragma once

#include <cstdint>
#include <string>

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

// Class bits of a character; codes outside 0..127 have none.
uint8_t char_class(int c);
inline bool is_name_char(int c) {
  return (char_class(c) & (CC_NAME | CC_DIGIT)) != 0;
}

// Scanner over ctx.reader.scan (a NUL-terminated text).
void scan_set(LinkContext& ctx, const char* text);
int scan_char(LinkContext& ctx);
void scan_unget(LinkContext& ctx, int c);
int scan_skip_blanks(LinkContext& ctx);
int scan_record_letter(LinkContext& ctx);
bool scan_more(LinkContext& ctx);
// first: the name's first character, or -1 to take it with scan_skip_blanks.
// Returns at most NAME_SIZE characters; further name characters are dropped.
std::string scan_name(LinkContext& ctx, int first);
void skip_word(LinkContext& ctx);
uint32_t scan_number(LinkContext& ctx);

// Reader.
void reader_start_pass(LinkContext& ctx, int pass);
bool read_next_line(LinkContext& ctx);
void dispatch_record(LinkContext& ctx);

}  // namespace skarn
