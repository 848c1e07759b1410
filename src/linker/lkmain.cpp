// The program entry, the command line and the main sequence of one link:
// options into LinkOptions and the input file list, the two passes with the
// end-of-pass steps, the FLASH check and the order in which the writers run.
// Reading records, placement, relocation and every output format belong to
// the modules called from here; every "exit with status N" arrives at
// skarn_main as an ExitRequest, followed by the exit-time clean-up.
#include "linker/lkmain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "linker/coff.h"
#include "linker/debug.h"
#include "linker/device.h"
#include "linker/lkarea.h"
#include "linker/lkavr.h"
#include "linker/lkelf.h"
#include "linker/lkexpr.h"
#include "linker/lkhex.h"
#include "linker/lklib.h"
#include "linker/lkmap.h"
#include "linker/lknames.h"
#include "linker/lkread.h"
#include "linker/lkscan.h"
#include "linker/lksubs.h"
#include "linker/lksym.h"
#include "linker/optimize.h"
#include "util/args.h"
#include "util/exit.h"

namespace skarn {

// ---- Command line -----------------------------------------------------------

namespace {

// The first entry is the program name; show_usage prints the others.
const char* const usage_text[] = {
    "skarn",
    "Usage: [options] file [file ...] [-l<f>]",
    "  -btext: expression",
    "  -bdata: expression",
    "  -b<name>: expression",
    "  -d   global symbol = expression",
    "  -F<pat>: (AVR|R3X) fill unused memory with <pat>",
    "  -f<format>: -fmots19 | -fintelhex | -fcoff | -fihx_coff",
    "  -L<dir> library search path",
    "  -l<f> Search library archive lib<f>.a",
    "  -m   Generate map file as <file>.mp",
    "  -o<file> Name output file",
    "  -R   do not link in startup or library file",
    "  @<file> Obtain options from file",
    "  -Sx  Atmel Studio COFF version",
    "   S0: Studio 3.x; S1: Stduio 4.0 - 4.05; S2: Studio 4.06+",
};

// -h and --help: every option, printed on the standard output.
const char* const help_text[] = {
    "Usage: skarn [options] file [file ...] [-l<f>]",
    "Links AVR object files (.o) and library archives (.a): skarn's text",
    "format, or avr-gcc's ELF objects and ar archives of them.",
    "Unless -R is given, the startup object crtAVR.o goes first and the",
    "library libcAVR.a last, both from the library directory (-L or TVC_LIB).",
    "",
    "Options (a value follows in the same argument or the next one, except",
    "for -l, -g and -S, which take it only in the same argument):",
    "  -b<area>:<expr>[.<expr>]  base address (and address range) of an area;",
    "                     '=' is the same as ':'",
    "  -d<sym>=<expr>     define an absolute global symbol",
    "  -D                 with -O: dumps (map before compression, listings,",
    "                     statistics)",
    "  -f<format>         intelhex (HEX file only), coff (COFF file only),",
    "                     ihx_coff (both, the default), elf (ELF executable",
    "                     only), ihx_elf (HEX and ELF); mots19 is refused",
    "  -F<pat>            fill unused program memory with <pat> and write the",
    "                     whole flash to the HEX file",
    "  -g[n]              write the debug file (-g0: none)",
    "  -h, --help         this text",
    "  -L<dir>            library directory (instead of TVC_LIB)",
    "  -l<f>              link the archive lib<f>.a at this place",
    "  -m                 accepted; the map file is always written",
    "  -mmcu=NAME         link for a device: atmega328p, attiny85, atmega32u4,",
    "                     atmega1284p, atmega2560 (memories, vectors, runtime,",
    "                     memory-use summary)",
    "  -o<file>           output base name (its extension is dropped)",
    "  -O                 Code Compressor: repeated code becomes procedures",
    "  -R                 link neither the startup object nor the library",
    "  -S<n>              COFF version: 0 Studio 3.x, 1 Studio 4.0-4.05,",
    "                     2 Studio 4.06 and later",
    "  -u<file>           startup object instead of crtAVR.o",
    "  -W                 relative jumps and calls wrap around 8 KB of flash",
    "  -Z                 the strongest compression (implies -O)",
    "  @<file>            read further arguments from a file",
    "  @-<file>           the same, and remove the file at exit",
    "",
    "Environment: TVC_LIB (library directory), TVCAVR_LINKER_OPTS (options",
    "put before the command line), SOURCE_DATE_EPOCH (time in the COFF file).",
    "",
    "Outputs, named by -o or the first file: <base>.hex (program memory, for",
    "the programmer), <base>.eep (EEPROM contents, when the program has any),",
    "<base>.cof (COFF, for debuggers), <base>.elf (ELF executable), <base>.mp",
    "(map), <base>.dbg (with -g). A failed link leaves them empty.",
    "Exit status: 0 after a successful link, 1 after any error.",
};

// Decimal value with optional leading white space and sign; no digits gives 0.
int32_t decimal_value(const std::string& text) {
  const long v = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

// Value of an option that takes it from the rest of its own argument or,
// when that is empty, from the whole next argument (consumed).
std::string same_or_next(LinkContext& ctx, const std::vector<std::string>& args, size_t& i) {
  if (args[i].size() > 2) return args[i].substr(2);
  if (i + 1 >= args.size()) show_usage(ctx);  // nothing left to take
  return args[++i];
}

void select_format(LinkContext& ctx, const std::string& name) {
  if (name == "intelhex") {
    ctx.options.formats = OUT_HEX;
  } else if (name == "coff") {
    ctx.options.formats = OUT_COFF;
  } else if (name == "ihx_coff") {
    ctx.options.formats = OUT_HEX | OUT_COFF;
  } else if (name == "elf") {
    ctx.options.formats = OUT_ELF;
  } else if (name == "ihx_elf") {
    ctx.options.formats = OUT_HEX | OUT_ELF;
  } else if (name == "mots19") {
    link_error(ctx, "Motorola S19 output not supported for AVR");
    throw ExitRequest(1);
  } else {
    link_error(ctx, "unknown output format: %s", name.c_str());
    show_usage(ctx);
  }
}

void select_device(LinkContext& ctx, const std::string& name) {
  const Device* d = find_device(name);
  if (!d) {
    std::string known;
    for (const Device& k : all_devices()) known += std::string(known.empty() ? "" : ", ") + k.name;
    link_error(ctx, "unknown device '%s' for -mmcu (known: %s)", name.c_str(), known.c_str());
    throw ExitRequest(1);
  }
  ctx.options.device = d;
  ctx.options.elf_arch = d->elf_arch;
}

// The runtime of a device: <the directory of skarn>/../runtime/<device>, as
// the build tree lays it out.
std::string device_runtime_dir(const LinkContext& ctx, const Device& d) {
  std::string exe = executable_path();
  if (exe.empty()) exe = ctx.diag.program_name;
  const size_t slash = exe.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/../runtime/" + d.name;
}

void add_file_argument(LinkContext& ctx, const std::string& name) {
  ctx.input_files.push_back({name, InputFileKind::OBJECT});
  // The first file whose name does not start with "." names the outputs.
  if (ctx.options.output_base.empty()) ctx.options.output_base = cut_at_first_dot(name);
}

// Options from the environment go in front of the command line, so that the
// command line overrides them; then response files are expanded everywhere.
void complete_argument_list(LinkContext& ctx, std::vector<std::string>& args) {
  if (const char* lib = std::getenv("TVC_LIB")) ctx.options.library_dir = lib;
  if (const char* env = std::getenv("TVCAVR_LINKER_OPTS")) {
    std::string_view value = env;
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      if (!value.empty()) value.remove_suffix(1);  // the last character, whatever it is
    }
    std::vector<std::string> table;
    split_arguments(value, table, *ctx.diag.err);
    args.insert(args.begin() + 1, table.begin(), table.end());
  }
  try {
    expand_response_files(args, ctx.delete_at_exit, *ctx.diag.err);
  } catch (const MissingResponseFileName&) {
    show_usage(ctx);
  }
}

// Returns whether -L was given.
bool parse_options(LinkContext& ctx, const std::vector<std::string>& args) {
  LinkOptions& o = ctx.options;
  bool library_dir_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      add_file_argument(ctx, a);
      continue;
    }
    if (a == "-h" || a == "--help") show_help(ctx);
    const char letter = a.size() > 1 ? a[1] : '\0';
    switch (letter) {
      case 'b':
        add_base_definition(ctx, same_or_next(ctx, args, i), false);
        break;
      case 'd':
        add_global_definition(ctx, same_or_next(ctx, args, i));
        break;
      case 'D':
        o.compress_dumps++;
        break;
      case 'f':
        select_format(ctx, same_or_next(ctx, args, i));
        break;
      case 'F': {
        o.fill_all = true;
        const std::string v = same_or_next(ctx, args, i);
        // Any integer form of the C library; only 32 bits are kept.
        o.fill_pattern =
            static_cast<int32_t>(static_cast<uint32_t>(std::strtol(v.c_str(), nullptr, 0)));
        break;
      }
      case 'g':
        o.debug_level = a.size() == 2 ? 1 : decimal_value(a.substr(2));
        break;
      case 'l':
        add_file_argument(ctx, "lib" + a.substr(2) + ".a");
        break;
      case 'L':
        o.library_dir = same_or_next(ctx, args, i);
        library_dir_given = true;
        break;
      case 'm':
        // -mmcu=NAME names the device; any other -m is accepted as it always
        // was (the map file is always written).
        if (a.starts_with("-mmcu=")) select_device(ctx, a.substr(6));
        break;
      case 'o':
        o.output_base = cut_extension(same_or_next(ctx, args, i));
        break;
      case 'O':
        o.compress = true;
        o.compress_level = std::max(o.compress_level, 1);
        break;
      case 'R':
        o.no_defaults = true;
        break;
      case 'S':
        o.coff_version = decimal_value(a.substr(2));
        break;
      case 'u':
        o.startup_file = same_or_next(ctx, args, i);
        break;
      case 'W':
        o.wrap_size = AVR_WRAP_LIMIT;
        break;
      case 'Z':
        o.compress = true;
        o.compress_level = 2;
        break;
      default:
        show_usage(ctx);
    }
  }
  return library_dir_given;
}

// The startup object goes first and the standard library last. A startup
// name that is absolute or starts with "." is taken as it stands; any other
// is looked for in the library directory when one is set.
void complete_input_list(LinkContext& ctx, bool library_dir_given) {
  LinkOptions& o = ctx.options;
  if (o.device) {
    // A device's runtime is the library directory unless -L names another.
    if (!library_dir_given) o.library_dir = device_runtime_dir(ctx, *o.device);
    // avr-gcc lets relative jumps wrap round an 8 KB flash as well.
    if (o.device->flash_size == 8192 && !o.device->jmp_call) o.wrap_size = 8192;
  }
  if (!o.library_dir.empty()) o.library_dir = as_directory(o.library_dir);
  if (o.no_defaults) return;
  const std::string path = !o.library_dir.empty() && !is_anchored_path(o.startup_file)
                               ? o.library_dir + o.startup_file
                               : o.startup_file;
  if (!file_exists(path)) {
    set_error_source(ctx, std::nullopt);
    link_error(ctx, "cannot open library file '%s'", path.c_str());
    print_library_hint(ctx, true);
    throw ExitRequest(1);
  }
  ctx.input_files.push_front({path, InputFileKind::STARTUP});
  ctx.input_files.push_back({"libcAVR.a", InputFileKind::OBJECT});
}

}  // namespace

void show_usage(LinkContext& ctx) {
  for (size_t i = 1; i < std::size(usage_text); ++i) *ctx.diag.out << usage_text[i] << '\n';
  throw ExitRequest(1);
}

[[noreturn]] void show_help(LinkContext& ctx) {
  for (const char* line : help_text) *ctx.diag.out << line << '\n';
  throw ExitRequest(0);
}

void parse_command_line(LinkContext& ctx, std::vector<std::string> args) {
  if (args.empty()) args.push_back(ctx.diag.program_name);
  complete_argument_list(ctx, args);
  const bool library_dir_given = parse_options(ctx, args);
  // Nothing to link: the usage, rather than an error about the startup object
  // or outputs named after nothing.
  if (ctx.input_files.empty()) show_usage(ctx);
  // Every file name began with "." (as "../main.o" does): the outputs would be
  // the hidden files ".hex", ".mp", ... of the working directory.
  if (ctx.options.output_base.empty()) {
    link_error(
        ctx,
        "no name for the outputs: give one with -o (a file name that begins with '.' gives none)");
    throw ExitRequest(1);
  }
  complete_input_list(ctx, library_dir_given);
}

void parse_command_line(LinkContext& ctx, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  parse_command_line(ctx, std::move(args));
}

// ---- Main sequence ----------------------------------------------------------

namespace {

// The HEX and COFF files exist from here on, even if the link fails later.
void create_output_files(LinkContext& ctx) {
  const LinkOptions& o = ctx.options;
  set_error_source(ctx, std::nullopt);  // library processing may have left one
  ctx.outputs_created = true;
  if (o.formats & OUT_HEX) ctx.hex_stream = open_or_fail(ctx, o.output_base, "hex", "w");
  if (o.formats & OUT_COFF) {
    ctx.coff_name = o.output_base + ".cof";
    ctx.coff_stream = open_or_fail(ctx, o.output_base, "cof", "wb");
    coff_open(ctx);
  }
  // The ELF file is written whole once the link has succeeded; it is emptied
  // now, like the HEX file, so that a link that fails leaves no program of an
  // earlier run under the name.
  if (o.formats & OUT_ELF) open_or_fail(ctx, o.output_base, "elf", "wb");
}

void read_pass(LinkContext& ctx, int pass) {
  reader_start_pass(ctx, pass);
  while (read_next_line(ctx)) {
    scan_set(ctx, ctx.reader.line.data());
    dispatch_record(ctx);
  }
  // Later messages are about the link, not about the last line read.
  set_error_source(ctx, std::nullopt);
}

constexpr uint32_t kProgramMemoryReach = 0x1000000;  // 16 MB

// Symbols, bases and placement, in the only order that works: -d values may
// be used by base expressions, and placement needs every base.
void finish_first_pass(LinkContext& ctx) {
  LinkLayout& l = ctx.layout;
  apply_global_definitions(ctx);
  add_device_bases(ctx);
  apply_bases(ctx);
  place_areas(ctx);
  // Sized already when the base definitions made room for -O.
  if (l.image_size == 0) l.image_size = image_size_for(l.flash_end, false);
  // The image must reach past flash_end. A size that does not has wrapped
  // round in 32 bits: this one for a program memory ending in the last 64 KB
  // of the address space, the one set for -O by the base definitions earlier.
  // Program memory is addressed up to 16 MB; a larger end would make a line
  // of an object file claim gigabytes of image.
  if (l.flash_end >= kProgramMemoryReach || l.image_size <= l.flash_end) {
    link_error(ctx, "program memory end %#x too large for the memory image", l.flash_end);
    throw ExitRequest(1);
  }
  // Every reader of the image asks for it through image_find.
  image_create(ctx, ctx.options.fill_pattern, l.image_size, true);
  check_symbols(ctx);
}

// The program text must end within the device's flash; returns how full it is,
// in percent.
uint32_t check_flash_size(LinkContext& ctx) {
  const LinkLayout& o = ctx.layout;
  uint32_t text_end = 0xFFFF;
  symbol_find_value(ctx, TEXT_END_SYMBOL, text_end);
  if (text_end > o.flash_end) {
    link_error(ctx, "Not enough space in FLASH. Total of %d bytes needed.",
               static_cast<int>(text_end));
    return 0;  // the link stops at the checkpoint that follows
  }
  // A flash that ends where the code starts has no room at all: report it full
  // rather than divide by zero.
  const uint32_t room = o.flash_end - o.code_start;
  return room == 0 ? 100 : (text_end - o.code_start) * 100 / room;
}

}  // namespace

// The steps are numbered as in docs/architecture.md, which describes each.
void run_link(LinkContext& ctx, int argc, char** argv) {
  const LinkOptions& o = ctx.options;

  // 1. Options and the ordered input file list.
  parse_command_line(ctx, argc, argv);

  // 2. Archives leave the list; the modules they must contribute come back
  // as one temporary object file at its end.
  if (!ctx.input_files.empty()) process_input_files(ctx);

  // 3. Outputs are created before anything is linked.
  create_output_files(ctx);

  // 4. Pass 1 declares modules, areas and symbols; placement follows, then
  // pass 2 relocates.
  read_pass(ctx, 0);
  if (o.debug_level != 0) debug_check_functions(ctx);
  finish_first_pass(ctx);
  // Areas are placed: every address is final from here (unless compressed).
  read_pass(ctx, 1);
  // The image holds the relocated program; EEPROM data went to its own file.

  // 5. The map of the program as it was before compression.
  if (o.compress_dumps > 0 && o.compress) map_write(ctx, "mp2");

  // 6. Code Compressor: with -O and a clean link, repeated code becomes
  // created procedures; a run that gives up leaves the program uncompressed.
  if (ctx.diag.error_count == 0 && o.compress) compressor_step(ctx);

  // 7. The flash check, and 8. the last checkpoint: nothing is written after
  // a counted error.
  uint32_t percent_full = 0;
  if (ctx.diag.error_count == 0) percent_full = check_flash_size(ctx);
  if (ctx.diag.error_count != 0) {
    // With a device named, its memory use: most of all when the program
    // does not fit.
    print_memory_summary(ctx);
    throw ExitRequest(1);
  }

  // 9. The map is always written.
  map_write(ctx, "mp");

  // 10. to 12. The debug file feeds the COFF file its symbols, so it runs
  // between the two COFF steps.
  if (o.formats & OUT_COFF) coff_begin(ctx);
  if (o.debug_level != 0) debug_write(ctx, o.output_base);
  if (o.formats & OUT_COFF) coff_finish(ctx);

  // 13. and 14. The EEPROM end record, then the program HEX file (and the
  // ELF file, which holds the same program).
  if (ctx.eep_stream) eep_write_record(ctx, true);
  if (o.formats & OUT_HEX) hex_write_image(ctx);
  if (o.formats & OUT_ELF) elf_write(ctx);

  // 15. The outputs are closed; the status (16., in skarn_main) follows from
  // error_count, so a failed write counts.
  close_output(ctx, ctx.eep_stream, ctx.options.output_base + ".eep");
  close_output(ctx, ctx.hex_stream, ctx.options.output_base + ".hex");

  // Only a link whose every output was written says how full the device is.
  if (ctx.diag.error_count == 0) {
    print_err(ctx, "Device %d%% full.\n", static_cast<int>(percent_full));
    print_memory_summary(ctx);
  }
}

// ---- Program entry ----------------------------------------------------------

namespace {

// After a failed link, every output it names that exists is left empty: a
// partial program file (or one from an earlier link beside this link's empty
// one) could be taken for this link's result; HEX readers accept a file cut
// at a line end, or without its end record, with a warning at most, and all
// of them refuse an empty one. Only regular files are touched.
void empty_failed_outputs(LinkContext& ctx) {
  const LinkOptions& o = ctx.options;
  std::vector<const char*> extensions = {"mp", "eep"};
  if (o.formats & OUT_HEX) extensions.push_back("hex");
  if (o.formats & OUT_COFF) extensions.push_back("cof");
  if (o.formats & OUT_ELF) extensions.push_back("elf");
  if (o.debug_level != 0) extensions.push_back("dbg");
  for (const char* ext : extensions) {
    const std::string name = o.output_base + "." + ext;
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        ::truncate(name.c_str(), 0) != 0) {
      set_error_source(ctx, std::nullopt);
      link_error(ctx, "cannot empty '%s' after the failed link", name.c_str());
    }
  }
}

}  // namespace

void run_exit_cleanup(LinkContext& ctx) {
  // Handlers run in reverse order of registration: the temporary file was
  // registered after the response files.
  if (ctx.temp_file_registered) std::remove(ctx.temp_file.c_str());
  for (const std::string& name : ctx.delete_at_exit) std::remove(name.c_str());
}

int skarn_main(int argc, char** argv, std::ostream& out, std::ostream& err) {
  LinkContext ctx(out, err);
  return skarn_main(ctx, argc, argv);
}

int skarn_main(LinkContext& ctx, int argc, char** argv) {
  std::ostream& out = *ctx.diag.out;
  std::ostream& err = *ctx.diag.err;
  if (argc > 0 && argv[0]) ctx.diag.program_name = argv[0];
  int status = 0;
  try {
    run_link(ctx, argc, argv);
    status = ctx.diag.error_count ? 1 : 0;
  } catch (const ExitRequest& e) {
    status = e.status();
  } catch (const std::bad_alloc&) {
    print_err(ctx, "%s: out of memory\n", ctx.diag.program_name.c_str());
    status = 1;
  } catch (const std::exception& e) {
    // Nothing should get here; if something does, the clean-up still runs.
    print_err(ctx, "%s: internal error: %s\n", ctx.diag.program_name.c_str(), e.what());
    status = 1;
  }
  // Flush every output before the clean-up removes anything.
  ctx.hex_stream.reset();
  ctx.coff_stream.reset();
  ctx.eep_stream.reset();
  if (status != 0 && ctx.outputs_created) empty_failed_outputs(ctx);
  run_exit_cleanup(ctx);
  out.flush();
  err.flush();
  return status;
}

}  // namespace skarn
