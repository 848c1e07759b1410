// The program entry, the command line and the main sequence of one link:
// options into LinkOptions and the input file list, the two passes with the
// end-of-pass steps, the FLASH check and the order in which the writers run.
// Reading records, placement, relocation and every output format belong to
// the modules called from here; every "exit with status N" arrives at
// skarn_main as an ExitRequest, followed by the exit-time clean-up.
#include "linker/lkmain.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "linker/coff.h"
#include "linker/debug.h"
#include "linker/lkarea.h"
#include "linker/lkexpr.h"
#include "linker/lkhex.h"
#include "linker/lklib.h"
#include "linker/lkmap.h"
#include "linker/lkread.h"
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
  } else if (name == "mots19") {
    link_error(ctx, "Motorola S19 output not supported for AVR");
    throw ExitRequest(1);
  } else {
    link_error(ctx, "unknown output format: %s", name.c_str());
    show_usage(ctx);
  }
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

void parse_options(LinkContext& ctx, const std::vector<std::string>& args) {
  LinkOptions& o = ctx.options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      add_file_argument(ctx, a);
      continue;
    }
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
        break;
      case 'm':
        break;  // the map file is always written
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
        o.wrap_size = 8192;
        break;
      case 'Z':
        o.compress = true;
        o.compress_level = 2;
        break;
      default:
        show_usage(ctx);
    }
  }
}

// The startup object goes first and the standard library last. A startup
// name that is absolute or starts with "." is taken as it stands; any other
// is looked for in the library directory when one is set.
void complete_input_list(LinkContext& ctx) {
  LinkOptions& o = ctx.options;
  if (!o.library_dir.empty()) o.library_dir = as_directory(o.library_dir);
  if (o.no_defaults) return;
  const std::string path = !o.library_dir.empty() && !is_anchored_path(o.startup_file)
                               ? o.library_dir + o.startup_file
                               : o.startup_file;
  if (!file_exists(path)) {
    set_error_source(ctx, std::nullopt);
    link_error(ctx, "cannot open library file '%s'", path.c_str());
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

void parse_command_line(LinkContext& ctx, std::vector<std::string> args) {
  if (args.empty()) args.push_back(ctx.diag.program_name);
  complete_argument_list(ctx, args);
  parse_options(ctx, args);
  complete_input_list(ctx);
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
  if (o.formats & OUT_HEX) ctx.hex_stream = open_or_fail(ctx, o.output_base, "hex", "w");
  if (o.formats & OUT_COFF) {
    ctx.coff_name = o.output_base + ".cof";
    ctx.coff_stream = open_or_fail(ctx, o.output_base, "cof", "wb");
    coff_open(ctx);
  }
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
  LinkOptions& o = ctx.options;
  apply_global_definitions(ctx);
  apply_bases(ctx);
  place_areas(ctx);
  // The image covers the whole program memory rounded up to 64 KB, with a
  // little room for writes just past its end.
  if (o.image_size == 0) o.image_size = ((o.flash_end + 0xFFFF) & ~uint32_t{0xFFFF}) + 100;
  // The image must reach past flash_end. A size that does not has wrapped
  // round in 32 bits: this one for a program memory ending in the last 64 KB
  // of the address space, the one set for -O by the base definitions earlier.
  // Program memory is addressed up to 16 MB; a larger end would make a line
  // of an object file claim gigabytes of image.
  if (o.flash_end >= kProgramMemoryReach || o.image_size <= o.flash_end) {
    link_error(ctx, "program memory end %#x too large for the memory image", o.flash_end);
    throw ExitRequest(1);
  }
  image_create(ctx, o.fill_pattern, o.image_size);
  check_symbols(ctx);
}

// The program text must end within the device's flash.
void check_flash_size(LinkContext& ctx) {
  const LinkOptions& o = ctx.options;
  uint32_t text_end = 0xFFFF;
  symbol_find_value(ctx, "__text_end", text_end);
  if (text_end > o.flash_end) {
    link_error(ctx, "Not enough space in FLASH. Total of %d bytes needed.",
               static_cast<int>(text_end));
    throw ExitRequest(1);
  }
  // A flash that ends where the code starts has no room at all: report it full
  // rather than divide by zero.
  const uint32_t room = o.flash_end - o.code_start;
  const uint32_t percent = room == 0 ? 100 : (text_end - o.code_start) * 100 / room;
  print_err(ctx, "Device %d%% full.\n", static_cast<int>(percent));
}

// An output that could not be written completely must not look like a success.
void close_output(LinkContext& ctx, FilePtr& stream, const char* ext) {
  if (!stream) return;
  std::FILE* f = stream.release();
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) {
    set_error_source(ctx, std::nullopt);
    link_error(ctx, "cannot write '%s.%s'", ctx.options.output_base.c_str(), ext);
  }
}

}  // namespace

void run_link(LinkContext& ctx, int argc, char** argv) {
  const LinkOptions& o = ctx.options;

  // 1. Options and the ordered input file list.
  parse_command_line(ctx, argc, argv);

  // 2. Archives leave the list; the modules they must contribute come back
  // as one temporary object file at its end.
  if (!ctx.input_files.empty()) process_input_files(ctx);

  // 3. Outputs are created before anything is linked.
  create_output_files(ctx);

  // 4. Pass 1 declares modules, areas and symbols; placement follows.
  read_pass(ctx, 0);
  finish_first_pass(ctx);
  // Areas are placed: every address is final from here (unless compressed).
  read_pass(ctx, 1);
  // The image holds the relocated program; EEPROM data went to its own file.

  // 5. The map of the program as it was before compression.
  if (o.compress_dumps > 0 && o.compress) map_write(ctx, "mp2");

  // 6. Code Compressor: with -O and a clean link, repeated code becomes
  // created procedures; a run that gives up leaves the program uncompressed.
  if (ctx.diag.error_count == 0 && o.compress) compressor_step(ctx);

  // 7. and 8. The last checkpoint: nothing is written after a counted error.
  if (ctx.diag.error_count == 0) check_flash_size(ctx);
  if (ctx.diag.error_count != 0) throw ExitRequest(1);

  // 9. The map is always written.
  map_write(ctx, "mp");

  // 10. to 12. The debug file feeds the COFF file its symbols, so it runs
  // between the two COFF steps.
  if (o.formats & OUT_COFF) coff_begin(ctx);
  if (o.debug_level != 0) debug_write(ctx, o.output_base);
  if (o.formats & OUT_COFF) coff_finish(ctx);

  // 13. and 14. The EEPROM end record, then the program HEX file.
  if (ctx.eep_stream) eep_write_record(ctx, true);
  if (o.formats & OUT_HEX) hex_write_image(ctx);

  // 15. The status (16.) follows from error_count, so a failed write counts.
  close_output(ctx, ctx.eep_stream, "eep");
  close_output(ctx, ctx.hex_stream, "hex");
}

// ---- Program entry ----------------------------------------------------------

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
  run_exit_cleanup(ctx);
  out.flush();
  err.flush();
  return status;
}

}  // namespace skarn
