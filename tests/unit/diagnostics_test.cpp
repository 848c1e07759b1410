/*
 * Checks the linker's error output and the way it opens output files, by handing each LinkContext
 * string streams whose exact text can be compared. Errors take their prefix from the source name
 * and line number in ctx.diag, and a consistency failure leaves by throwing an ExitRequest. Files
 * opened for writing are truncated in place, which the last test proves through permissions and
 * links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "linker/lksubs.h"
#include "scratch_dir.h"
#include "util/exit.h"

namespace skarn {
namespace {

TEST(Diagnostics, ErrorPrefixFollowsSourceName) {
  std::ostringstream out, err;
  LinkContext ctx(out, err);
  // No source is set yet, so this error must come first to show the prefix without a file name.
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
  // The failure ends the link through the exception and leaves the count of ordinary errors alone.
  EXPECT_EQ(ctx.diag.error_count, 0);
}

TEST(Diagnostics, CreatingEmptiesOutputsInPlace) {
  namespace fs = std::filesystem;
  testing::ScratchDir dir("skarn-diag-");
  auto put = [](const fs::path& p, const char* text) { std::ofstream(p) << text; };
  auto create = [](const fs::path& p) {
    std::ostringstream out, err;
    LinkContext ctx(out, err);
    FilePtr f = open_or_fail(ctx, p.string(), nullptr, "w");
    // The text reaches the file when f goes out of scope, before the caller reads it back.
    std::fputs("new", f.get());
  };
  // An output is emptied and keeps its permissions.
  const fs::path own = dir.path / "own.hex";
  // Longer than "new", so leftover bytes would show if the file were not truncated.
  put(own, "old contents, longer");
  fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
  create(own);
  EXPECT_EQ(testing::read_whole_file(own), "new");
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A symbolic link stays one, and a second hard link sees the new text.
  const fs::path target = dir.path / "target", link = dir.path / "link.hex";
  put(target, "old");
  fs::create_symlink(target, link);
  create(link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_whole_file(target), "new");
  const fs::path shared = dir.path / "shared.mp", other = dir.path / "other";
  put(shared, "old text");
  // Writing a new file and renaming it over the path would leave the second name with the old
  // text.
  fs::create_hard_link(shared, other);
  create(shared);
  EXPECT_EQ(testing::read_whole_file(other), "new");
}

}  // namespace
}  // namespace skarn
