// Small text helpers shared by every module: printf-style formatting into
// std::string, so that the written message formats can be used as they stand.
#pragma once

#include <cstdarg>
#include <string>

namespace skarn {

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap);

}  // namespace skarn
