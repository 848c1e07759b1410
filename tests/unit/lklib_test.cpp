// Library processing on real files in a scratch folder: selection order,
// the archive errors, the library-directory lookup and the temporary file.
#include "linker/lklib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "util/exit.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;

// A framed archive module defining `defs` and referencing `refs`.
std::string module(const std::string& name, const std::vector<std::string>& defs,
                   const std::vector<std::string>& refs) {
  std::string m = ".start\nXL\nH 1 areas " + std::to_string(defs.size() + refs.size()) +
                  " global symbols\nM " + name + "\nA text size 2 flags 0\n";
  for (const std::string& d : defs) m += "S " + d + " Def0000\n";
  for (const std::string& r : refs) m += "S " + r + " Ref0000\n";
  m += "T 00 00 00 00\n.end\n";
  return m;
}

// The module text as the temporary file holds it (start and end lines dropped).
std::string body(const std::string& framed) {
  return framed.substr(7, framed.size() - 7 - 5);
}

// What the link wrote into its temporary file: an anonymous one, named by
// the template and never registered for removal, so that nothing is made in
// the folder for temporary files.
std::string temp_file_contents(const LinkContext& ctx, const fs::path& tmp) {
  EXPECT_EQ(ctx.temp_file, (tmp / "skarnXXXXXX").string());
  EXPECT_FALSE(ctx.temp_file_registered);
  EXPECT_TRUE(fs::is_empty(tmp));
  const int fd = ctx.library ? ctx.library->temp_fd : -1;
  EXPECT_GE(fd, 0);
  std::string written;
  char piece[4096];
  for (ssize_t n;
       fd >= 0 && (n = ::pread(fd, piece, sizeof piece, static_cast<off_t>(written.size()))) > 0;)
    written.append(piece, static_cast<size_t>(n));
  return written;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  std::string file(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  // Runs library processing over `inputs`; returns the exit status (-1: returned).
  int run(const std::vector<std::string>& inputs) {
    for (const std::string& in : inputs) ctx_.input_files.push_back(InputFile{in});
    try {
      process_input_files(ctx_);
    } catch (const ExitRequest& e) {
      return e.status();
    }
    return -1;
  }

  std::string temp_contents() {
    EXPECT_FALSE(ctx_.input_files.empty());
    const InputFile& last = ctx_.input_files.back();
    EXPECT_EQ(last.kind, InputFileKind::LIBRARY_MODULES);
    EXPECT_EQ(last.name, ctx_.temp_file);
    std::string written = temp_file_contents(ctx_, dir_ / "tmp");
    // The passes read the kept text instead of the file.
    EXPECT_EQ(ctx_.reader.file_texts[last.name].bytes, written);
    return written;
  }

  std::vector<std::string> input_names() {
    std::vector<std::string> names;
    for (const InputFile& f : ctx_.input_files) names.push_back(f.name);
    return names;
  }

  testing::ScratchDir scratch_{"skarn-lklib-"};
  const fs::path dir_ = scratch_.path;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
  std::ostringstream out_, err_;
  LinkContext ctx_{out_, err_};
};

TEST_F(LibraryTest, ReferenceChainPullsModulesInArchiveOrder) {
  // main -> foo (m1) -> bar (m2) -> baz (m3); m0 and m4 are not needed.
  const std::string m0 = module("m0", {"unused"}, {});
  const std::string m2 = module("m2", {"bar"}, {"baz"});
  const std::string m4 = module("m4", {"other"}, {"foo"});
  const std::string m1 = module("m1", {"foo", "foo2"}, {"bar"});
  const std::string m3 = module("m3", {"baz"}, {"nowhere"});
  std::string main = file("main.o", "XL\nH 1 areas 1 global symbols\nM main\nS foo Ref0000\n");
  std::string lib = file("libx.a", m0 + m2 + m4 + m1 + m3);
  EXPECT_EQ(run({main, lib}), -1) << err_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(temp_contents(), body(m2) + body(m1) + body(m3));
  EXPECT_EQ(input_names(), (std::vector<std::string>{main, ctx_.temp_file}));
  EXPECT_EQ(ctx_.temp_file.rfind((dir_ / "tmp").string(), 0), 0u) << ctx_.temp_file;
}

TEST_F(LibraryTest, FirstDefinitionWins) {
  const std::string a = module("a", {"foo"}, {});
  const std::string b = module("b", {"foo", "bar"}, {});
  // An object file's definition keeps the module out, even when read after
  // the reference; of two modules defining a name the first read is chosen.
  std::string user = file("user.o", "S foo Ref0000\nS bar Ref0000\n");
  std::string def = file("def.o", "S foo Def0004\n");
  std::string lib = file("libx.a", a + b);
  EXPECT_EQ(run({user, def, lib}), -1) << err_.str();
  EXPECT_EQ(temp_contents(), body(b));

  LinkContext other(out_, err_);
  ctx_.input_files.clear();
  std::string only_ref = file("ref.o", "S foo Ref0000\n");
  other.input_files = {InputFile{only_ref}, InputFile{lib}};
  process_input_files(other);
  EXPECT_EQ(temp_file_contents(other, dir_ / "tmp"), body(a));
}

TEST_F(LibraryTest, SymbolLinesOfObjectFiles) {
  // Only "S" in column 1 makes a symbol line; the name ends at white space
  // and the first non-blank after it decides: "R" references, anything else
  // defines (and so keeps the module defining the name out).
  struct Case {
    const char* line;
    bool pulls_m;
  };
  const Case cases[] = {
      {"S foo Ref0000\n", true},
      {"S\tfoo\tRef0000\n", true},
      {"Sfoo Ref0000\n", true},
      {"S foo   R\n", true},
      {"S foo Def0000\n", false},
      {"S foo\n", false},
      {"S foo xRef0000\n", false},
      {" S foo Ref0000\n", false},
      {"S foo, Ref0000\n", false},
      {"S foo rEF0000\n", false},
      {"S \n", false},
      {"S\t \n", false},
  };
  const std::string m = module("m", {"foo"}, {});
  std::string lib = file("libx.a", m);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::ostringstream out, err;
    LinkContext ctx(out, err);
    ctx.input_files = {InputFile{file("main.o", c.line)}, InputFile{lib}};
    process_input_files(ctx);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(temp_file_contents(ctx, dir_ / "tmp"), c.pulls_m ? body(m) : "");
  }
}

TEST_F(LibraryTest, DefinitionsBeforeTheHeaderBelongToNoModule) {
  // A definition read before the module's H line selects nothing, and as the
  // first definition of its name it keeps a later module out as well.
  const std::string early = ".start\nS foo Def0000\nH 1\nM early\nS bar Def0000\n.end\n";
  const std::string later = module("later", {"foo"}, {});
  std::string lib = file("libx.a", early + later);
  std::string main = file("main.o", "S foo Ref0000\n");
  EXPECT_EQ(run({main, lib}), -1) << err_.str();
  EXPECT_EQ(temp_contents(), "");
}

TEST_F(LibraryTest, ArchiveAnywhereIsReplacedByOneFileAtTheEnd) {
  std::string lib1 = file("lib1.A", module("p", {"p"}, {"q"}));
  std::string lib2 = file("lib2.a", module("q", {"q"}, {}));
  std::string main = file("main.O", "S p Ref0000\n");
  EXPECT_EQ(run({lib1, main, lib2}), -1) << err_.str();
  EXPECT_EQ(input_names(), (std::vector<std::string>{main, ctx_.temp_file}));
  EXPECT_EQ(temp_contents(), body(module("p", {"p"}, {"q"})) + body(module("q", {"q"}, {})));
}

TEST_F(LibraryTest, NothingNeededStillAppendsAnEmptyFile) {
  std::string lib = file("libx.a", module("m", {"foo"}, {}));
  std::string main = file("main.o", "S main Def0000\n");
  EXPECT_EQ(run({lib, main}), -1) << err_.str();
  EXPECT_EQ(temp_contents(), "");
}

TEST_F(LibraryTest, NoArchiveNoTemporaryFile) {
  std::string main = file("main.o", "S foo Ref0000\n");
  EXPECT_EQ(run({main}), -1);
  EXPECT_EQ(input_names(), (std::vector<std::string>{main}));
  EXPECT_FALSE(ctx_.temp_file_registered);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(LibraryTest, ArchiveFoundInLibraryDirectory) {
  file("libdir/libx.a", module("m", {"foo"}, {}));
  std::string main = file("main.o", "S foo Ref0000\n");
  ctx_.options.library_dir = (dir_ / "libdir").string() + "/";
  // Not in the current directory: found in the library directory, also when
  // the name has one leading separator.
  EXPECT_EQ(run({main, "libx.a"}), -1) << err_.str();
  EXPECT_EQ(temp_contents(), body(module("m", {"foo"}, {})));

  LinkContext other(out_, err_);
  other.options.library_dir = ctx_.options.library_dir;
  other.input_files = {InputFile{main}, InputFile{"/libx.a"}};
  process_input_files(other);
  EXPECT_EQ(temp_file_contents(other, dir_ / "tmp"), body(module("m", {"foo"}, {})));
}

struct ErrorCase {
  const char* title;
  const char* archive;                // contents of libx.a
  std::vector<std::string> messages;  // each after "!E <archive>(0): "
};

TEST_F(LibraryTest, ArchiveErrorsNameTheArchive) {
  const ErrorCase cases[] = {
      {"empty line between modules",
       ".start\nH 1\nM a\n.end\n\n.start\nH 1\nM b\n.end\n",
       {"bad library file, module start expected"}},
      {"text before the first module", "H 1\n", {"bad library file, module start expected"}},
      {"end missing",
       ".start\nH 1\nM half\nS x Def0000\n",
       {"bad library file, module end expected 'half'"}},
      {"end missing before the name",
       ".start\nH 1\n",
       {"bad library file, module end expected ''"}},
      {"no H line", ".start\nM a\n.end\n", {"missing header"}},
      {"no M line", ".start\nH 1\n.end\n", {"missing module"}},
      {"M line cut by the end of the file",
       ".start\nH 1\nM a\n.end\n.start\nH 1\nM last",
       {"incorrect module name format 'las'", "bad library file, module end expected 'las'"}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.title);
    std::ostringstream out, err;
    LinkContext ctx(out, err);
    std::string lib = file("libx.a", c.archive);
    std::string later = file("later.x", "");
    ctx.input_files = {InputFile{lib}, InputFile{later}};
    try {
      process_input_files(ctx);
      ADD_FAILURE() << "returned";
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), 1);
    }
    // The loop stops at the archive: the later file is never classified.
    std::string want;
    for (const std::string& m : c.messages) want += "!E " + lib + "(0): " + m + "\n";
    EXPECT_EQ(err.str(), want);
    EXPECT_FALSE(ctx.temp_file_registered);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(LibraryTest, InputFileErrors) {
  struct Case {
    std::vector<std::string> inputs;
    std::string message;
  };
  const std::string missing = (dir_ / "missing.o").string();
  const std::string folder = (dir_ / "folder.a").string();
  fs::create_directories(folder);
  // A FIFO with no writer would block an ordinary open for ever.
  const std::string fifo = (dir_ / "fifo.o").string();
  const std::string fifo_archive = (dir_ / "fifo.a").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_archive.c_str(), 0600), 0);
  // A sparse file: its size is refused before anything is read.
  const std::string big = (dir_ / "big.o").string();
  std::ofstream(big) << "x";
  fs::resize_file(big, (64u << 20) + 1);
  const Case cases[] = {
      {{"main.obj"}, "!ERROR unknown file type 'main.obj'\n"},
      {{"noext"}, "!ERROR unknown file type 'noext'\n"},
      {{"lib.ab"}, "!ERROR unknown file type 'lib.ab'\n"},
      {{missing}, "!ERROR can't open file '" + missing + "'\n"},
      {{"nowhere.a"},
       "!ERROR can't open file 'nowhere.a'\n  archives are looked for in the working directory,"
       " then in the library directory named by -L<dir> or TVC_LIB\n"},
      {{folder}, "!ERROR input file '" + folder + "' is a directory\n"},
      {{"/dev/zero.o"}, "!ERROR can't open file '/dev/zero.o'\n"},
      {{fifo}, "!ERROR input file '" + fifo + "' is not a regular file\n"},
      {{fifo_archive}, "!ERROR input file '" + fifo_archive + "' is not a regular file\n"},
      {{big}, "!ERROR input file '" + big + "' is larger than 64 MB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs[0]);
    std::ostringstream out, err;
    LinkContext ctx(out, err);
    ctx.options.library_dir = (dir_ / "nolib").string() + "/";
    for (const std::string& in : c.inputs) ctx.input_files.push_back(InputFile{in});
    EXPECT_THROW(process_input_files(ctx), ExitRequest);
    EXPECT_EQ(err.str(), c.message);
  }
}

TEST_F(LibraryTest, TemporaryFileThatCannotBeCreated) {
  ::setenv("TMPDIR", (dir_ / "no such dir").c_str(), 1);
  std::string main = file("main.o", "S foo Ref0000\n");
  std::string lib = file("libx.a", module("m", {"foo"}, {}));
  EXPECT_EQ(run({main, lib}), 1);
  EXPECT_EQ(err_.str(), "!E " + lib + "(0): can't open temporary file '" +
                            (dir_ / "no such dir").string() + "/skarnXXXXXX'\n");
  EXPECT_FALSE(ctx_.temp_file_registered);
}

TEST_F(LibraryTest, LongLinesAreReadWhole) {
  // Lines past 255 characters: a read in 256-byte pieces would see ".end"
  // and ".start" at the start of a second piece, and would take the long
  // reference for a definition. Names count to 128 characters.
  const std::string name(300, 'n');
  const std::string a = ".start\nH 1\nM long\nS first Def0000\n;" + std::string(254, 'y') +
                        ".end\nS " + name + " Ref0000\nd " + std::string(253, 'z') +
                        ".start\n.end\n";
  const std::string b = module("b", {name.substr(0, 128) + "tail"}, {});
  std::string lib = file("libx.a", a + b);
  std::string main = file("main.o", "S first Ref0000\n");
  EXPECT_EQ(run({main, lib}), -1) << err_.str();
  EXPECT_EQ(temp_contents(), body(a) + body(b));
}

TEST_F(LibraryTest, RecordLinesAmongLongStretchesOfOtherLines) {
  // The index passes over the lines it ignores many characters at a time:
  // its record lines must be found wherever they fall, within a stretch and
  // across the pieces the archive is read in (about 1 MB here), while a
  // record in the middle of a line counts for nothing. The object file's
  // reference comes last, without a newline.
  std::string text, expected, filler_lines;
  const int n = 3000;
  for (int i = 0; i < n; i++) {
    const std::string filler = "T " + std::string(i % 131, '0') + " S trap Ref0000 .end .start\n";
    const std::string m = ".start\nH 1\n" + filler + "M m" + std::to_string(i) + "\n" + filler +
                          "S d" + std::to_string(i) + " Def0000\n" + filler + "S d" +
                          std::to_string(i + 1) + " Ref0000\n" + filler + ".end\n";
    text += m;
    expected += body(m);
    if (i < 40) filler_lines += filler;
  }
  const std::string trap = module("trap", {"trap"}, {});
  std::string lib = file("libx.a", text + trap);
  std::string main = file("main.o", filler_lines + "S d0 Ref0000");
  EXPECT_EQ(run({main, lib}), -1) << err_.str();
  EXPECT_EQ(temp_contents(), expected);
  EXPECT_EQ(ctx_.library->module_list.size(), static_cast<size_t>(n + 1));
}

TEST_F(LibraryTest, DefinitionsBeforeASecondHeaderStillSelectTheModule) {
  const std::string m =
      ".start\nH 1 areas 1 global symbols\nM one\nS first Def0000\n"
      "H 1 areas 1 global symbols\nM two\nS second Def0000\n.end\n";
  std::string lib = file("libx.a", m);
  std::string main = file("main.o", "S first Ref0000\n");
  EXPECT_EQ(run({main, lib}), -1) << err_.str();
  EXPECT_EQ(temp_contents(), m.substr(7, m.size() - 12));
}

TEST_F(LibraryTest, LongReferenceChainKeepsTheStack) {
  // 100 000 modules each needing the next: selection must not recurse.
  std::string text;
  const int n = 100000;
  for (int i = 0; i < n; i++)
    text += ".start\nH\nM m\nS d" + std::to_string(i) + " Def\nS d" + std::to_string(i + 1) +
            " Ref\n.end\n";
  std::string lib = file("libx.a", text);
  std::string main = file("main.o", "S d0 Ref0000\n");
  EXPECT_EQ(run({main, lib}), -1) << err_.str();
  int needed = 0;
  for (const LibraryModule* m : ctx_.library->module_list) needed += m->needed;
  EXPECT_EQ(needed, n);
}

TEST_F(LibraryTest, MappedAndReadArchivesGiveTheSameModules) {
  // A file is mapped; a stream over memory is read whole. Either is indexed
  // from its position on, with the positions of the file, and modules are
  // copied from the text the index read. The last module ends at the end of
  // a page, with and without the end line's newline.
  const std::string a = module("a", {"x"}, {});
  const std::string b = module("b", {"y"}, {"x", "z"});
  for (const bool newline_at_end : {true, false}) {
    std::string c = module("c", {"z"}, {});
    const size_t size = a.size() + b.size() + c.size();
    const std::string pad = ";" + std::string(4096 - size % 4096 - 2 + !newline_at_end, 'p') + "\n";
    c.insert(c.size() - 5, pad);
    std::string text = a + b + c;
    if (!newline_at_end) text.pop_back();
    ASSERT_EQ(text.size() % 4096, 0u);
    const std::string path = file("libx.a", text);
    for (const bool mapped : {true, false}) {
      SCOPED_TRACE(std::string(mapped ? "mapped" : "read") +
                   (newline_at_end ? "" : ", no newline"));
      std::ostringstream out, err;
      LinkContext ctx(out, err);
      FilePtr f(mapped ? std::fopen(path.c_str(), "rb")
                       : ::fmemopen(text.data(), text.size(), "r"));
      ASSERT_TRUE(f);
      ASSERT_EQ(std::fseek(f.get(), static_cast<long>(a.size()), SEEK_SET), 0);
      read_library_index(ctx, f.get());
      EXPECT_EQ(err.str(), "");
      LibraryState& lib = library_state(ctx);
      ASSERT_EQ(lib.module_list.size(), 2u);
      EXPECT_EQ(lib.module_list[0]->name, "b");
      EXPECT_EQ(lib.module_list[1]->name, "c");
      EXPECT_EQ(lib.module_list[0]->offset, static_cast<long>(a.size() + 7));
      const std::string_view x = "x";
      mark_needed(ctx, &x, 1);  // nothing defines x here
      const std::string_view y = "y";
      mark_needed(ctx, &y, 1);  // b, and c through b's reference to z
      lib.archives.push_back({std::move(f), "libx.a"});
      ctx.temp_file = (dir_ / "tmp" / "t").string();
      const int temp = ::open(ctx.temp_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(temp, 0);
      EXPECT_TRUE(extract_modules(ctx, temp));
      ::close(temp);
      EXPECT_EQ(ctx.reader.file_texts[ctx.temp_file].bytes,
                body(b) + c.substr(7, c.size() - 7 - 5));
      EXPECT_EQ(read_whole_file(ctx.temp_file), ctx.reader.file_texts[ctx.temp_file].bytes);
    }
  }
}

TEST_F(LibraryTest, StreamFailuresAreReported) {
  // A failed write is no complete temporary file.
  std::string lib = file("libx.a", module("m", {"foo"}, {}));
  FilePtr archive(std::fopen(lib.c_str(), "rb"));
  ASSERT_TRUE(archive);
  read_library_index(ctx_, archive.get());
  library_state(ctx_).module_list.front()->needed = true;
  ctx_.temp_file = "/dev/full";
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(extract_modules(ctx_, full));
  ::close(full);
  EXPECT_EQ(err_.str(), "!ERROR cannot write '/dev/full'\n");

  // Reading from a stream open for writing only fails at once: nothing is
  // indexed, and the failure is left for the caller to report.
  std::ostringstream out, err;
  LinkContext ctx(out, err);
  FilePtr write_only(std::fopen(lib.c_str(), "ab"));
  ASSERT_TRUE(write_only);
  read_library_index(ctx, write_only.get());
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(std::ferror(write_only.get()));
  EXPECT_TRUE(library_state(ctx).module_list.empty());
  // Nor can a module be copied from it.
  FilePtr good(std::fopen(lib.c_str(), "rb"));
  read_library_index(ctx, good.get());
  LibraryState& state = library_state(ctx);
  state.archives.push_back({std::move(write_only), "libw.a"});
  state.module_list.front()->archive = state.archives.back().stream.get();
  state.module_list.front()->needed = true;
  ctx.temp_file = (dir_ / "tmp" / "t").string();
  const int temp = ::open(ctx.temp_file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(temp, 0);
  EXPECT_FALSE(extract_modules(ctx, temp));
  ::close(temp);
  EXPECT_EQ(err.str(), "!ERROR cannot read 'libw.a'\n");
}

}  // namespace
}  // namespace skarn
