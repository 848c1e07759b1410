// Small text helpers shared by every module: printf-style formatting into
// std::string, so that the written message formats can be used as they stand.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace skarn {

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap);

// Appends `value` in upper-case hexadecimal with at least `min_digits` digits
// (1 to 8), exactly as "%0*X" writes it, without the cost of a format.
inline void append_hex(std::string& out, uint32_t value, int min_digits = 1) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  int digits = min_digits;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  char text[8];
  for (int d = 0; d < digits; ++d) text[d] = kDigits[(value >> (4 * (digits - 1 - d))) & 0xF];
  out.append(text, static_cast<size_t>(digits));
}

}  // namespace skarn
