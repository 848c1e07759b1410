// The scanner's name operations; the per-character ones are inline in lkscan.h.
#include "linker/lkscan.h"

#include <algorithm>

namespace skarn {

std::string scan_name(LinkContext& ctx, int first) {
  std::string name;
  int c = first == -1 ? scan_skip_blanks(ctx) : first;
  // The first character is kept whatever its class; only the end of the text
  // cannot be part of a name.
  if (c == 0) return name;
  const char* rest = ctx.reader.scan.pos;
  const char* p = rest;
  while (is_name_byte(*p)) ++p;
  ctx.reader.scan.pos = p;
  name.reserve(std::min(static_cast<size_t>(p - rest) + 1, size_t{NAME_SIZE}));
  name.push_back(static_cast<char>(c));
  name.append(rest, std::min(static_cast<size_t>(p - rest), size_t{NAME_SIZE} - 1));
  return name;
}

std::string_view scan_name_view(LinkContext& ctx) {
  if (scan_skip_blanks(ctx) == 0) return {};
  // As in scan_name, the character found after the blanks starts the name.
  const char* start = ctx.reader.scan.pos - 1;
  const char* p = ctx.reader.scan.pos;
  while (is_name_byte(*p)) ++p;
  ctx.reader.scan.pos = p;
  return std::string_view(start, std::min(static_cast<size_t>(p - start), size_t{NAME_SIZE}));
}

// The character after the blanks goes whatever it is, then the name
// characters after it.
void skip_word(LinkContext& ctx) {
  const char* p = ctx.reader.scan.pos;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != 0) ++p;
  while (is_name_byte(*p)) ++p;
  ctx.reader.scan.pos = p;
}

}  // namespace skarn
