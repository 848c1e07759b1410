// The support library's assertion: a broken invariant of a data structure
// reports its condition text, source file and line on stderr and stops the
// program abnormally (std::abort, so no exit-time clean-up runs). The linker's
// own invariants use consistency_failure instead; that lives in the linker.
#pragma once

namespace skarn {

[[noreturn]] void util_check_failed(const char* cond, const char* file, int line);

// The file name without its directories, so that messages do not depend on
// where the tree was built.
const char* util_source_name(const char* path);

}  // namespace skarn

#define UTIL_CHECK(cond) UTIL_CHECK_TEXT(cond, #cond)

// For a condition whose reported text must differ from the C++ expression,
// e.g. where the expression needs casts between signed and unsigned.
#define UTIL_CHECK_TEXT(cond, text) \
  ((cond) ? static_cast<void>(0) : ::skarn::util_check_failed(text, __FILE__, __LINE__))
