// The command line of a link: options into LinkOptions, file arguments into
// the input list, the environment, and the startup object and library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "linker/device.h"
#include "linker/lkmain.h"
#include "util/exit.h"

namespace skarn {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A link of its own for each row of a table.
struct Fresh {
  std::ostringstream out, err;
  LinkContext ctx{out, err};
};

Args with_program_name(Args args, const char* first = nullptr) {
  if (first) args.insert(args.begin(), first);
  args.insert(args.begin(), "skarn");
  return args;
}

// Runs in a private working directory with the two variables cleared.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("skarn-cmdline-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
    for (const char* v : {"TVC_LIB", "TVCAVR_LINKER_OPTS"}) {
      if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    ::unsetenv("TVC_LIB");
    ::unsetenv("TVCAVR_LINKER_OPTS");
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void touch(const std::string& name) {
    fs::create_directories(fs::path(name).parent_path().empty() ? "."
                                                                : fs::path(name).parent_path());
    std::ofstream(name) << "";
  }
  // Parses with "skarn" in front; returns the exit status, or -1 when it returned.
  int parse(Args args) {
    args.insert(args.begin(), "skarn");
    try {
      parse_command_line(ctx_, std::move(args));
      return -1;
    } catch (const ExitRequest& e) {
      return e.status();
    }
  }
  std::vector<std::pair<std::string, InputFileKind>> inputs() const {
    std::vector<std::pair<std::string, InputFileKind>> v;
    for (const InputFile& f : ctx_.input_files) v.emplace_back(f.name, f.kind);
    return v;
  }

  fs::path dir_, old_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::ostringstream out_, err_;
  LinkContext ctx_{out_, err_};
};

TEST_F(CommandLine, OutputBaseFromFirstFileOrFromDashO) {
  struct Case {
    Args args;
    const char* base;
  };
  const Case cases[] = {
      {{"-R", "a.o", "-o", "out.hex", "b.o"}, "out"},
      {{"-R", "-oout.x", "-o", "y", "a.o"}, "y"},
      {{"-R", "../obj/main.o", "util.o"}, "util"},
      {{"-R", "-lm", "a.o"}, "libm"},
      {{"-R", "sub/prog.v2.o"}, "sub/prog"},
      {{"-R", "-o", "../build/prog", "a.o"}, "../build/prog"},
  };
  for (const Case& c : cases) {
    Fresh f;
    LinkContext& ctx = f.ctx;
    parse_command_line(ctx, with_program_name(c.args));
    EXPECT_EQ(ctx.options.output_base, c.base) << c.args.back();
  }
}

TEST_F(CommandLine, OptionValues) {
  EXPECT_EQ(parse({"-R", "-Ofoo", "-Wx", "-Dx", "-D", "-F", "0x55", "-S2", "-g", "-m", "-lm", "a.o",
                   "-fintelhex", "-fcoff"}),
            -1);
  const LinkOptions& o = ctx_.options;
  EXPECT_TRUE(o.compress);
  EXPECT_EQ(o.wrap_size, 8192u);
  EXPECT_EQ(o.compress_dumps, 2);
  EXPECT_TRUE(o.fill_all);
  EXPECT_EQ(o.fill_pattern, 0x55);
  EXPECT_EQ(o.coff_version, 2);
  EXPECT_EQ(o.debug_level, 1);
  EXPECT_EQ(o.formats, unsigned{OUT_COFF});
  EXPECT_TRUE(o.no_defaults);
  EXPECT_EQ(inputs(), (decltype(inputs()){{"libm.a", InputFileKind::OBJECT},
                                          {"a.o", InputFileKind::OBJECT}}));
}

TEST_F(CommandLine, NumericValues) {
  struct Case {
    Args args;
    int32_t fill, coff, debug;
  };
  const Case cases[] = {
      {{"-F010", "-Sx", "-g0", "a.o"}, 8, 0, 0},
      {{"-F", " -1", "-S", "-g7", "a.o"}, -1, 0, 7},
      {{"-F12", "-S1", "-g -3", "a.o"}, 12, 1, -3},
      {{"-F0XfF", "-S99999999999", "-gq", "a.o"}, 0xFF, INT32_MAX, 0},
  };
  for (const Case& c : cases) {
    Fresh f;
    LinkContext& ctx = f.ctx;
    parse_command_line(ctx, with_program_name(c.args, "-R"));
    EXPECT_EQ(ctx.options.fill_pattern, c.fill) << c.args[0];
    EXPECT_EQ(ctx.options.coff_version, c.coff) << c.args[0];
    EXPECT_EQ(ctx.options.debug_level, c.debug) << c.args[0];
  }
}

TEST_F(CommandLine, FormatsLastOneWins) {
  const std::pair<const char*, unsigned> cases[] = {
      {"intelhex", OUT_HEX}, {"coff", OUT_COFF}, {"ihx_coff", OUT_HEX | OUT_COFF}};
  for (const auto& [name, want] : cases) {
    Fresh f;
    parse_command_line(f.ctx, Args{"skarn", "-R", "-fcoff", "-f", name, "a.o"});
    EXPECT_EQ(f.ctx.options.formats, want) << name;
  }
}

TEST_F(CommandLine, RefusalsAndUsage) {
  struct Case {
    Args args;
    const char* err;
    bool usage;
  };
  const Case cases[] = {
      {{"-fmots19"}, "!ERROR Motorola S19 output not supported for AVR\n", false},
      {{"-fsrec"}, "!ERROR unknown output format: srec\n", true},
      {{"-x"}, "", true},
      {{"-"}, "", true},
      {{"a.o", "-o"}, "", true},  // a value option with nothing left to take
      {{"a.o", "@-"}, "", true},
      {{"-o", "out"}, "", true},  // nothing to link
      {{"-Ofoo"}, "", true},
  };
  for (const Case& c : cases) {
    Fresh f;
    try {
      parse_command_line(f.ctx, with_program_name(c.args, "-R"));
      ADD_FAILURE() << "accepted " << c.args[0];
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), 1);
    }
    EXPECT_EQ(f.err.str(), c.err) << c.args[0];
    const std::string usage = f.out.str();
    EXPECT_EQ(usage.rfind("Usage: [options] file [file ...] [-l<f>]\n", 0) == 0, c.usage)
        << c.args[0];
    if (c.usage) {
      EXPECT_EQ(usage.substr(usage.size() - 59),
                "   S0: Studio 3.x; S1: Stduio 4.0 - 4.05; S2: Studio 4.06+\n");
    }
  }
}

TEST_F(CommandLine, EnvironmentOptionsComeFirst) {
  ::setenv("TVCAVR_LINKER_OPTS", "\"-O -D -o envout\"", 1);
  ::setenv("TVC_LIB", "envlib", 1);
  EXPECT_EQ(parse({"-R", "-o", "cli", "a.o"}), -1);
  EXPECT_TRUE(ctx_.options.compress);
  EXPECT_EQ(ctx_.options.compress_dumps, 1);
  EXPECT_EQ(ctx_.options.output_base, "cli");
  EXPECT_EQ(ctx_.options.library_dir, "envlib/");
}

// A value that opens with a quote loses that quote and its last character,
// whatever that is; only an opening quote triggers the stripping.
TEST_F(CommandLine, EnvironmentQuoteStripping) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"-oenvx", "env"}, {"\"-oenv\"", "env"}, {"\"", "a"}, {"-oenv\"", "env"}};
  for (const auto& [value, base] : cases) {
    ::setenv("TVCAVR_LINKER_OPTS", value, 1);
    Fresh f;
    parse_command_line(f.ctx, Args{"skarn", "-R", "a.o"});
    EXPECT_EQ(f.ctx.options.output_base, base) << value;
  }
}

TEST_F(CommandLine, EnvironmentValueMayNameResponseFiles) {
  std::ofstream("opts") << "-R b.o\n";
  ::setenv("TVCAVR_LINKER_OPTS", "@opts", 1);
  EXPECT_EQ(parse({"a.o"}), -1);
  EXPECT_EQ(inputs(),
            (decltype(inputs()){{"b.o", InputFileKind::OBJECT}, {"a.o", InputFileKind::OBJECT}}));
  EXPECT_EQ(ctx_.options.output_base, "b");
}

TEST_F(CommandLine, StartupFirstLibraryLast) {
  touch("lib/crtAVR.o");
  touch("lib/other.o");
  touch("here.o");
  struct Case {
    Args args;
    const char* startup;
  };
  const Case cases[] = {
      {{"-Llib", "a.o"}, "lib/crtAVR.o"},
      {{"-L", "lib/", "-u", "other.o", "a.o"}, "lib/other.o"},
      {{"-Llib", "-u./here.o", "a.o"}, "./here.o"},  // anchored: no library directory
      {{"-u", "here.o", "a.o"}, "here.o"},           // no library directory at all
  };
  for (const Case& c : cases) {
    Fresh f;
    LinkContext& ctx = f.ctx;
    parse_command_line(ctx, with_program_name(c.args));
    ASSERT_EQ(ctx.input_files.size(), 3u);
    EXPECT_EQ(ctx.input_files.front().name, c.startup);
    EXPECT_EQ(ctx.input_files.front().kind, InputFileKind::STARTUP);
    EXPECT_EQ(ctx.input_files.back().name, "libcAVR.a");
    EXPECT_EQ(ctx.input_files.back().kind, InputFileKind::OBJECT);
    EXPECT_EQ(ctx.options.output_base, "a");
  }
}

TEST_F(CommandLine, StartupNotFound) {
  ::setenv("TVC_LIB", "nolib", 1);
  EXPECT_EQ(parse({"a.o"}), 1);
  EXPECT_EQ(err_.str(),
            "!ERROR cannot open library file 'nolib/crtAVR.o'\n"
            "  the startup object and libcAVR.a are looked for in the library directory: name it"
            " with -L<dir> or TVC_LIB (a build with the AVR toolchain makes them in"
            " build/runtime/atmega328p), or link without them with -R\n");
}

// Nothing to link, with or without the defaults: the usage, not an error
// about the startup object.
TEST_F(CommandLine, NoFilesGivesUsage) {
  ::setenv("TVC_LIB", "nolib", 1);
  EXPECT_EQ(parse({}), 1);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str().rfind("Usage: [options] file [file ...] [-l<f>]\n", 0), 0u);
}

// Outputs named after nothing would be hidden files in the working directory.
TEST_F(CommandLine, NoOutputNameIsRefused) {
  EXPECT_EQ(parse({"-R", "../obj/main.o", "./util.o"}), 1);
  EXPECT_EQ(err_.str(),
            "!ERROR no name for the outputs: give one with -o (a file name that begins with '.' "
            "gives none)\n");
  Fresh f;
  parse_command_line(f.ctx, Args{"skarn", "-R", "../obj/main.o", "-o", "prog"});
  EXPECT_EQ(f.ctx.options.output_base, "prog");
}

// The help names every option letter the parser knows, and is no refusal.
TEST_F(CommandLine, HelpListsEveryOption) {
  for (const char* arg : {"-h", "--help"}) {
    Fresh f;
    try {
      parse_command_line(f.ctx, Args{"skarn", "a.o", arg, "-x"});
      ADD_FAILURE() << arg << " returned";
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), 0) << arg;
    }
    const std::string help = f.out.str();
    EXPECT_EQ(f.err.str(), "");
    for (const char* opt : {"-b<", "-d<", "-D ", "-f<", "-F<", "-g[", "-h, --help", "-L<", "-l<",
                            "-m ", "-o<", "-O ", "-R ", "-S<", "-u<", "-W ", "-Z ", "@<", "@-<"})
      EXPECT_NE(help.find(std::string("\n  ") + opt), std::string::npos) << opt;
  }
}

TEST_F(CommandLine, NoDefaultsIgnoresStartupOption) {
  EXPECT_EQ(parse({"-u", "missing.o", "-R", "a.o"}), -1);
  EXPECT_EQ(inputs(), (decltype(inputs()){{"a.o", InputFileKind::OBJECT}}));
}

// -mmcu=NAME names a device: its ELF architecture, its runtime next to the
// program (unless -L names a directory, in either order, or TVC_LIB is all
// there is), and for an 8 KB device without JMP the wrap-around of relative
// jumps; every other -m is the old map option and changes nothing.
TEST_F(CommandLine, DeviceOption) {
  ::setenv("TVC_LIB", "envlib", 1);
  struct Case {
    Args args;
    const char* device;  // null: none
    unsigned elf_arch;
    const char* library_dir_end;
    uint32_t wrap_size;
  };
  const Case cases[] = {
      {{"-mmcu=atmega328p"}, "atmega328p", 5, "/runtime/atmega328p/", 0},
      {{"-mmcu=attiny85"}, "attiny85", 25, "/runtime/attiny85/", 8192},
      {{"-mmcu=atmega1284p", "-Lmine"}, "atmega1284p", 51, "mine/", 0},
      {{"-Lmine", "-mmcu=atmega2560"}, "atmega2560", 6, "mine/", 0},
      {{"-mmcu=atmega32u4", "-mmcu=atmega2560"}, "atmega2560", 6, "/runtime/atmega2560/", 0},
      {{"-m"}, nullptr, 5, "envlib/", 0},
      {{"-mmcu"}, nullptr, 5, "envlib/", 0},
      {{"-mfoo=atmega328p"}, nullptr, 5, "envlib/", 0},
  };
  for (const Case& c : cases) {
    Fresh f;
    Args args = c.args;
    args.push_back("a.o");
    parse_command_line(f.ctx, with_program_name(args, "-R"));
    const LinkOptions& o = f.ctx.options;
    const std::string what = c.args.back();
    EXPECT_EQ(std::string(o.device ? o.device->name : ""), c.device ? c.device : "") << what;
    EXPECT_EQ(o.elf_arch, c.elf_arch) << what;
    EXPECT_TRUE(o.library_dir.ends_with(c.library_dir_end)) << what << ": " << o.library_dir;
    EXPECT_EQ(o.wrap_size, c.wrap_size) << what;
  }
}

TEST_F(CommandLine, UnknownDeviceIsRefused) {
  EXPECT_EQ(parse({"-mmcu=atmega328", "a.o"}), 1);
  EXPECT_EQ(err_.str(),
            "!ERROR unknown device 'atmega328' for -mmcu (known: atmega328p, attiny85, "
            "atmega32u4, atmega1284p, atmega2560)\n");
}

}  // namespace
}  // namespace skarn

namespace skarn {
namespace {

// Whole links through the program entry, several in one process: nothing
// carries over from one link to the next.
class LinkDriver : public CommandLine {
 protected:
  int link(Args args, std::string* err_text = nullptr) {
    args.insert(args.begin(), "skarn");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    const int status = skarn_main(static_cast<int>(argv.size()), argv.data(), out, err);
    if (err_text) *err_text = err.str();
    return status;
  }
  static std::string slurp(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LinkDriver, LinksAreIndependentWithinOneProcess) {
  std::ofstream("good.o") << "XL\nH 1 areas 1 global symbols\nM good\nA text size 4 flags 0\n"
                             "S start Def0000\nT 00 00 0C 94 00 00\nR 00 00 00 00 12 04 00 00\n";
  std::ofstream("bad.o") << "XL\nH 1 areas 1 global symbols\nM bad\nA text size 2 flags 0\n"
                            "S nowhere Ref0000\n";
  std::string err;
  ASSERT_EQ(link({"-R", "-fintelhex", "-o", "first", "good.o"}, &err), 0);
  EXPECT_EQ(err, "Device 0% full.\n");
  EXPECT_EQ(slurp("first.hex"), ":040000000C9400005C\n:00000001FF\n");

  EXPECT_EQ(link({"-R", "-fintelhex", "bad.o"}, &err), 1);
  EXPECT_EQ(err, "!ERROR file 'bad.o': undefined symbol 'nowhere'\n");

  // The same link again: same status, messages and bytes as the first time.
  ASSERT_EQ(link({"-R", "-fintelhex", "-o", "again", "good.o"}, &err), 0);
  EXPECT_EQ(err, "Device 0% full.\n");
  EXPECT_EQ(slurp("again.hex"), slurp("first.hex"));
}

// The memory image covers program memory rounded up to 64 KB; a program
// memory ending within the last 64 KB of the address space cannot be covered,
// and the size must not wrap round to a tiny image that the program overruns.
// Program memory ends below 16 MB: a larger end would claim gigabytes.
TEST_F(LinkDriver, ProgramMemoryEndBeyondTheImageIsRefused) {
  std::ofstream("f.o") << "XL\nH 2 areas 0 global symbols\nM f\nA func_lit size 0 flags 0\n"
                          "A text size 4 flags 0\nT 00 00 0C 94 34 00\nR 00 00 01 00\n";
  // With -O the image also holds room for the uncompressed program past
  // flash_end, so its size wraps earlier.
  const std::pair<const char*, const char*> cases[] = {{"-m", "0xFFFF0001"}, {"-m", "0xFFFFFFFF"},
                                                       {"-O", "0xC0000000"}, {"-m", "0x1000000"},
                                                       {"-O", "0x1000000"},  {"-m", "0xF0000000"}};
  for (const auto& [option, end] : cases) {
    std::string err;
    EXPECT_EQ(
        link({"-R", option, "-fintelhex", std::string("-bfunc_lit:0x200.") + end, "f.o"}, &err), 1)
        << end;
    char want[128];
    std::snprintf(want, sizeof want,
                  "!ERROR program memory end %#x too large for the memory image\n",
                  static_cast<unsigned>(std::stoul(end, nullptr, 16)));
    EXPECT_EQ(err, want) << end;
    EXPECT_EQ(slurp("f.hex"), "") << end;
  }
  for (const char* option : {"-m", "-O"}) {
    std::string err;
    EXPECT_EQ(link({"-R", option, "-fintelhex", "-bfunc_lit:0x200.0xFFFFFF", "f.o"}, &err), 0)
        << option << err;
  }
}

}  // namespace
}  // namespace skarn
