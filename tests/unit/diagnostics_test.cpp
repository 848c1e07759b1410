#include <gtest/gtest.h>

#include <sstream>

#include "linker/lksubs.h"
#include "util/exit.h"

namespace skarn {
namespace {

TEST(Diagnostics, ErrorPrefixFollowsSourceName) {
  std::ostringstream out, err;
  LinkContext ctx(out, err);
  link_error(ctx, "undefined symbol '%s'", "foo");
  set_error_source(ctx, std::string("b.o"));
  ctx.diag.line_number = 7;
  link_error(ctx, "multiple define: '%s'", "bar");
  EXPECT_EQ(err.str(),
            "!ERROR undefined symbol 'foo'\n"
            "!E b.o(7): multiple define: 'bar'\n");
  EXPECT_EQ(ctx.diag.error_count, 2);
}

TEST(Diagnostics, ConsistencyFailureExitsWithStatusOne) {
  std::ostringstream out, err;
  LinkContext ctx(out, err);
  try {
    consistency_failure(ctx, "entry != 0", "lkrloc.cpp", 12);
    FAIL() << "returned";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 1);
  }
  EXPECT_EQ(err.str(),
            "!X The compiler has failed an internal consistency check. This may be due\n"
            "  to incorrect input or an internal error. Please report the information\n"
            "  entry != 0 at lkrloc.cpp(12) to the skarn developers\n");
  EXPECT_EQ(ctx.diag.error_count, 0);
}

}  // namespace
}  // namespace skarn
