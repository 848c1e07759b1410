// Object-module reader (not yet built).
#include "linker/lkread.h"

namespace skarn {

uint8_t char_class(int) { return 0; }
void scan_set(LinkContext& ctx, const char* text) { ctx.reader.scan.pos = text; }
int scan_char(LinkContext&) { return 0; }
void scan_unget(LinkContext&, int) {}
int scan_skip_blanks(LinkContext&) { return 0; }
int scan_record_letter(LinkContext&) { return 0; }
bool scan_more(LinkContext&) { return false; }
std::string scan_name(LinkContext&, int) { return {}; }
void skip_word(LinkContext&) {}
uint32_t scan_number(LinkContext&) { return 0; }
void reader_start_pass(LinkContext& ctx, int pass) { ctx.reader.pass = pass; }
bool read_next_line(LinkContext&) { return false; }
void dispatch_record(LinkContext&) {}

}  // namespace skarn
