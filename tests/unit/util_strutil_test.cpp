// append_hex against the "%0*X" format it stands in for, at the widths the
// importer's records use and at the edges of each digit count.
#include <gtest/gtest.h>

#include <cstdint>

#include "util/strutil.h"

namespace skarn {
namespace {

TEST(AppendHex, WritesWhatThePrintfFormatWrites) {
  const uint32_t values[] = {0,        1,         0xF,        0x10,       0xAB,       0xFF,
                             0x100,    0xFFF,     0x1000,     0xFFFF,     0x10000,    0xABCDE,
                             0xFFFFFF, 0x1000000, 0x7FFFFFFF, 0x80000000, 0xDEADBEEF, 0xFFFFFFFF};
  for (int digits : {1, 2, 4, 8})
    for (uint32_t v : values) {
      std::string out = "x";
      append_hex(out, v, digits);
      EXPECT_EQ(out, "x" + strprintf("%0*X", digits, v)) << digits << " digits of " << v;
    }
}

}  // namespace
}  // namespace skarn
