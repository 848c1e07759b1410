// ELF archives converted with deferred members, on fixtures and the
// installed avr-libc and libgcc archives: what each member's symbol table gives must be what
// its converted module holds (these archives' modules drop no symbols), and
// converting it later must give the module that converting the whole
// archive gives.
#include "linker/lkelfin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace skarn {
namespace {

namespace fs = std::filesystem;

struct Converted {
  bool ok = false;
  std::string text;
  ArchiveFrames frames;
  std::vector<UnconvertedMember> unconverted;
  DeferredArchivePtr deferred;
};

Converted convert(const std::string& path, bool defer) {
  std::ostringstream out, err;
  LinkContext ctx(out, err);
  Converted c;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return c;
  c.ok = elf_convert_archive(ctx, path, f, c.text, c.frames, c.unconverted,
                             defer ? &c.deferred : nullptr);
  std::fclose(f);
  return c;
}

TEST(ElfArchive, DeferredMembersAgreeWithTheWholeConversion) {
  if (!elf_input_available()) GTEST_SKIP() << "built without libelf";
  // Members whose references include names they define themselves.
  std::vector<std::string> archives{SKARN_TEST_DATA "/import/selfref.a",
                                    SKARN_TEST_DATA "/import/mixed.a"};
  for (const char* arch : {"avr2", "avr5", "avr6", "avrxmega3", "avrtiny"})
    for (const std::string& path : {std::string("/usr/lib/avr/lib/") + arch + "/libc.a",
                                    std::string("/usr/lib/avr/lib/") + arch + "/libm.a",
                                    std::string("/usr/lib/gcc/avr/5.4.0/") + arch + "/libgcc.a"})
      if (fs::exists(path)) archives.push_back(path);
  for (const std::string& path : archives) {
    SCOPED_TRACE(path);
    const Converted lazy = convert(path, true);
    const Converted whole = convert(path, false);
    ASSERT_TRUE(lazy.ok && whole.ok);
    ASSERT_TRUE(lazy.deferred);
    ASSERT_EQ(lazy.frames.frames.size(), whole.frames.frames.size());
    const std::vector<size_t> frames = deferred_frames(*lazy.deferred);
    // Nearly every member waits for its selection.
    EXPECT_GT(frames.size() * 10, lazy.frames.frames.size() * 9);
    for (size_t frame : frames) {
      SCOPED_TRACE(frame);
      const DeferredConversion c = elf_convert_deferred(*lazy.deferred, frame);
      // One that cannot be converted references nothing, as in the whole
      // conversion: its frame agrees only when it references nothing either.
      EXPECT_EQ(c.agrees, c.converted || lazy.frames.frames[frame].references == 0);
      const ArchiveFrame& w = whole.frames.frames[frame];
      const bool unconverted =
          std::any_of(whole.unconverted.begin(), whole.unconverted.end(),
                      [frame](const UnconvertedMember& u) { return u.frame == frame; });
      EXPECT_EQ(c.converted, !unconverted);
      if (c.converted) {
        EXPECT_EQ(".start\n" + c.text + ".end\n", whole.text.substr(w.text_at, w.text_size));
      }
    }
  }
}

}  // namespace
}  // namespace skarn
