// Argument splitting, response-file expansion and the file-name rules.
#include "util/args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/exit.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct SplitCase {
  const char* text;
  Args want;
};

// Each case starts with an empty table, so the returned table size equals the number of arguments
// in the text. The unclosed quote leaves `err` empty as well: splitting accepts it, and it is the
// expansion of a response file that refuses it.
TEST(SplitArguments, QuotingRules) {
  const SplitCase cases[] = {
      {"a.o \"my file.o\" @more\n", {"a.o", "my file.o", "@more"}},
      {" \t\r\v\f x.o \n", {"x.o"}},
      // A quote ends an unquoted argument and opens a quoted one; the closing
      // quote separates like a blank.
      {"ab\"c d\"ef", {"ab", "c d", "ef"}},
      // An unclosed quote is kept and the argument runs to the end.
      {"x \"abc def", {"x", "\"abc def"}},
      {"\"\" y", {"", "y"}},
      {"", {}},
  };
  for (const SplitCase& c : cases) {
    std::ostringstream err;
    Args table;
    EXPECT_EQ(split_arguments(c.text, table, err), c.want.size()) << c.text;
    EXPECT_EQ(table, c.want) << c.text;
    EXPECT_EQ(err.str(), "");
  }
}

// The table starts one short of its limit: "last" fills it, and the next argument must end the
// program with status 1. The return value counts the whole table, not just the arguments added by
// the call.
TEST(SplitArguments, ContinuesAnExistingTableUpToItsLimit) {
  std::ostringstream err;
  Args table(ARG_TABLE_SIZE - 1, "x");
  EXPECT_EQ(split_arguments("last", table, err), ARG_TABLE_SIZE);
  EXPECT_EQ(table.back(), "last");
  try {
    split_arguments("  one-too-many", table, err);
    FAIL() << "no exit";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 1);
  }
  // One stream serves all the calls, so this also shows that the call that just fitted wrote
  // nothing.
  EXPECT_EQ(err.str(), "argument table overflow\n");
  // Blank text adds nothing, even to a full table.
  EXPECT_EQ(split_arguments(" \n", table, err), ARG_TABLE_SIZE);
}

// Response files live in a private folder that is the working directory
// while a test runs, so that names are as short as users write them.
class ResponseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder;
    // whatever an earlier process with the same id left there is removed first.
    dir_ = fs::temp_directory_path() / ("skarn-args-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the folder before removing it, so that the process is not left with a working
    // directory that no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void write(const std::string& name, const std::string& text) {
    // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
    // statement, so the text is on file before expansion reads it, and an existing file of that
    // name is replaced.
    std::ofstream(name, std::ios::binary) << text;
  }
  // Expands and returns the exit status, or -1 when expansion returned.
  int expand(Args& args) {
    try {
      expand_response_files(args, deleted_, err_);
      return -1;
    } catch (const ExitRequest& e) {
      return e.status();
    }
  }

  fs::path dir_, old_;
  // `err_` and `deleted_` collect over all the calls within one test; a test that compares
  // messages case by case has to clear `err_` itself.
  std::ostringstream err_;
  Args deleted_;
};

// Each name gives way to its file's arguments where it stands: "@r3" becomes "-o out" behind "c",
// and "b" from the second line of r1 still comes after all that r2 brought in, with "y" last.
TEST_F(ResponseFiles, NestedFilesExpandInPlace) {
  write("r1", "a \"my file.o\" @r2\nb\n");
  write("r2", "c @r3\n");
  write("r3", "-o out\n");
  Args args = {"skarn", "x", "@r1", "y"};
  EXPECT_EQ(expand(args), -1);
  EXPECT_EQ(args, (Args{"skarn", "x", "a", "my file.o", "c", "-o", "out", "b", "y"}));
  EXPECT_TRUE(deleted_.empty());
}

// A bare "@" or "@-" takes the following argument as its file name. "more" is read twice and so
// gives "b.o" twice, but only the "@-" forms put a name on the deletion list.
TEST_F(ResponseFiles, NameInTheNextArgumentAndDeletionAtExit) {
  write("cmds", "a.o\n");
  write("more", "b.o\n");
  Args args = {"skarn", "@-", "cmds", "@", "more", "@-more"};
  EXPECT_EQ(expand(args), -1);
  EXPECT_EQ(args, (Args{"skarn", "a.o", "b.o", "b.o"}));
  EXPECT_EQ(deleted_, (Args{"cmds", "more"}));
  EXPECT_TRUE(fs::exists("cmds")) << "removal happens at exit, not while reading";
}

// A loop means a file that is named again while it is itself being expanded; here the first
// reading of r is over when the second begins.
TEST_F(ResponseFiles, SameFileTwiceSideBySideIsNoLoop) {
  write("r", "a\n");
  write("both", "@r @r\n");
  Args args = {"skarn", "@both"};
  EXPECT_EQ(expand(args), -1);
  EXPECT_EQ(args, (Args{"skarn", "a", "a"}));
}

// "@empty" vanishes without a trace, and "@r", which then follows the program name directly, must
// not be skipped.
TEST_F(ResponseFiles, EmptyFileContributesNothingAndExpansionGoesOn) {
  write("empty", "\n  \n");
  write("r", "a\n");
  Args args = {"skarn", "@empty", "@r"};
  EXPECT_EQ(expand(args), -1);
  EXPECT_EQ(args, (Args{"skarn", "a"}));
}

// The carriage return separates like a blank, so it neither sticks to "a.o" nor makes an extra
// argument after the closing quote.
TEST_F(ResponseFiles, CrlfLinesReadLikeLfLines) {
  write("dos", "a.o\r\n\"my file.o\"\r\n");
  Args args = {"skarn", "@dos"};
  EXPECT_EQ(expand(args), -1);
  EXPECT_EQ(args, (Args{"skarn", "a.o", "my file.o"}));
}

TEST_F(ResponseFiles, LongLinesAreReadWhole) {
  // The "b" follows the 5000 letters without a blank, so a reader that cut long lines into pieces
  // could break this argument in two.
  const std::string first(5000, 'a');
  write("long", first + "b -dSYMBOL_00119=1\n");
  Args args = {"skarn", "@long"};
  EXPECT_EQ(expand(args), -1);
  EXPECT_EQ(args, (Args{"skarn", first + "b", "-dSYMBOL_00119=1"}));
}

TEST_F(ResponseFiles, ArgumentLimitHoldsForTheWholeFile) {
  // Each line holds 300 arguments, which is under the limit of 512; only the sum of 600 exceeds
  // it, so counting line by line would let the file through.
  std::string line(300 * 2, ' ');
  for (size_t i = 0; i < line.size(); i += 2) line[i] = 'x';
  write("big", line + "\n" + line + "\n");
  Args args = {"skarn", "@big"};
  EXPECT_EQ(expand(args), 1);
  EXPECT_EQ(err_.str(), "argument table overflow: response file big has more than 512 arguments\n");
}

TEST_F(ResponseFiles, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    Args args;
    const char* message;
  };
  // The last case reaches p again as "./p": the loop is found although the spelling differs, and
  // the message quotes the name as written the second time.
  const Case cases[] = {
      {"missing file", {}, {"skarn", "a.o", "@nofile"}, "can't open file nofile\n"},
      {"directory", {}, {"skarn", "@."}, "response file . is a directory\n"},
      {"device", {}, {"skarn", "@/dev/zero"}, "response file /dev/zero is not a regular file\n"},
      {"fifo", {}, {"skarn", "@fifo"}, "response file fifo is not a regular file\n"},
      {"unclosed quote",
       {{"q", "a.o\n\"my file.o\nb.o\n"}},
       {"skarn", "@q"},
       "unclosed quote in response file q\n"},
      {"names itself",
       {{"loop", "a @loop\n"}},
       {"skarn", "@loop"},
       "response file loop includes itself\n"},
      {"through another",
       {{"p", "@q\n"}, {"q", "@./p\n"}},
       {"skarn", "@p"},
       "response file ./p includes itself\n"},
  };
  // A FIFO with no writer: opening it to wait for one would never return.
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  for (const Case& c : cases) {
    for (const auto& [name, text] : c.files) write(name, text);
    // Messages pile up in the shared stream, so it is emptied before each case to compare that
    // case alone.
    err_.str("");
    Args args = c.args;
    EXPECT_EQ(expand(args), 1) << c.name;
    EXPECT_EQ(err_.str(), c.message) << c.name;
  }
}

// Files that name one another many times over, without a loop, multiply:
// three levels of 512 names are 134 million readings, four give as many
// arguments. A few kilobytes of files must not cost minutes or gigabytes.
TEST_F(ResponseFiles, FanOutIsBounded) {
  // Builds a file with exactly as many arguments as one response file may hold, so that the limit
  // per file does not strike before the limits tested here.
  auto names = [](const char* arg) {
    std::string text;
    for (size_t i = 0; i < ARG_TABLE_SIZE; ++i) text += std::string(arg) + " ";
    return text;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* message;
  };
  // In the first case c is empty, so no plain arguments pile up and the number of readings has to
  // stop it. The second needs just 513 readings, but they would yield 512 * 512 = 262144
  // arguments, four times the limit.
  const Case cases[] = {
      {"readings",
       {{"r", names("@a")}, {"a", names("@b")}, {"b", names("@c")}, {"c", ""}},
       "too many response files (at most 1024): c\n"},
      {"arguments",
       {{"r", names("@a")}, {"a", names("x")}},
       "too many arguments from response files (at most 65536): a\n"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, text] : c.files) write(name, text);
    err_.str("");
    Args args = {"skarn", "@r"};
    EXPECT_EQ(expand(args), 1) << c.name;
    EXPECT_EQ(err_.str(), c.message) << c.name;
  }
  // Within the limits the files expand as before: 513 readings, 33 280 arguments.
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "x ";
  // r is read once and a 512 times, which makes 513 readings. The 512 names in r count as
  // arguments too: 512 + 512 * 64 = 33280.
  write("r", names("@a"));
  write("a", sixty_four);
  Args args = {"skarn", "@r"};
  EXPECT_EQ(expand(args), -1);
  // The names themselves are replaced, so what remains is the program name and 32768 times "x".
  EXPECT_EQ(args.size(), 1 + ARG_TABLE_SIZE * 64);
}

// The name goes on the deletion list before the loop is refused, and it goes there once although
// the file is named twice.
TEST_F(ResponseFiles, SelfNamingDeletedFileIsStillRemembered) {
  write("loop", "@-loop\n");
  Args args = {"skarn", "@-loop"};
  EXPECT_EQ(expand(args), 1);
  EXPECT_EQ(err_.str(), "response file loop includes itself\n");
  EXPECT_EQ(deleted_, (Args{"loop"}));
}

TEST_F(ResponseFiles, AtMostTenFilesAreRememberedForDeletion) {
  Args args = {"skarn"};
  // The comparison includes the limit, so eleven files d0 to d10 are made, one more than can be
  // remembered.
  for (int i = 0; i <= static_cast<int>(DELETE_TABLE_SIZE); ++i) {
    // Built in two steps: GCC 12 misreads "d" + std::to_string(i) in optimised
    // builds as an overlapping copy (-Werror=restrict).
    std::string name = "d";
    name += std::to_string(i);
    write(name, name + ".o\n");
    args.push_back("@-" + name);
  }
  EXPECT_EQ(expand(args), 1);
  EXPECT_EQ(err_.str(), "too many response files to remove at exit (at most 10): d10\n");
  EXPECT_EQ(deleted_.size(), DELETE_TABLE_SIZE);
  // The refused d10 was not added; the ten names before it stay on the list.
  EXPECT_EQ(deleted_.back(), "d9");
}

// With no following argument to take a name from, expansion throws a type of its own, so this test
// calls it directly and not through `expand`.
TEST_F(ResponseFiles, AtSignWithNothingAfterIt) {
  for (const char* last : {"@", "@-"}) {
    Args args = {"skarn", "a.o", last};
    EXPECT_THROW(expand_response_files(args, deleted_, err_), MissingResponseFileName) << last;
  }
}

TEST(FileNames, OutputBaseRules) {
  // The very first dot counts, even one in a directory part: "../obj/main.o" begins with a dot and
  // leaves an empty name.
  const std::pair<const char*, const char*> first_dot[] = {
      {"main.o", "main"}, {"a.b.c", "a"}, {"../obj/main.o", ""}, {"noext", "noext"}};
  for (const auto& [in, want] : first_dot) EXPECT_EQ(cut_at_first_dot(in), want) << in;

  // Here only a dot behind the last slash counts, so "../build/prog" stays whole, while "out/.hex"
  // loses its entire file name and keeps the directory.
  const std::pair<const char*, const char*> last_dot[] = {
      {"out.hex", "out"},
      {"a.b.c", "a.b"},
      {"y", "y"},
      {"../build/prog", "../build/prog"},
      {"dir.d/p.x", "dir.d/p"},
      {"./prog", "./prog"},
      {"out/.hex", "out/"},
  };
  for (const auto& [in, want] : last_dot) EXPECT_EQ(cut_extension(in), want) << in;
}

TEST(FileNames, LibraryDirectoryRules) {
  EXPECT_EQ(as_directory("lib"), "lib/");
  EXPECT_EQ(as_directory("lib/"), "lib/");
  EXPECT_TRUE(is_anchored_path("/usr/lib/crt.o"));
  EXPECT_TRUE(is_anchored_path("./crt.o"));
  EXPECT_TRUE(is_anchored_path("../crt.o"));
  // A slash in the middle does not anchor a path; it has to begin with "/", "./" or "../".
  EXPECT_FALSE(is_anchored_path("sub/crt.o"));
  EXPECT_FALSE(is_anchored_path(""));
  // The temporary folder does exist, but a directory does not count as a file.
  EXPECT_FALSE(file_exists(fs::temp_directory_path().string()));
}

}  // namespace
}  // namespace skarn
