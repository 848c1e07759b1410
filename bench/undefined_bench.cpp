// Cost of reporting undefined symbols when a link of many modules misses the
// library they all call into: the end-of-pass report on its own (the symbol
// table and module slots built in memory, the report written to /dev/null)
// and the whole failing link in-process, from generated object files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "linker/context.h"
#include "linker/lkmain.h"
#include "linker/lksym.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDefined = 10;     // functions each module defines
constexpr int kReferenced = 20;  // missing library functions each module calls
constexpr int kLibraryNames = 400;

std::string library_name(int i) {
  static const char* const stems[] = {"printf", "memcpy",    "strlen",   "udivmod",
                                      "fmul",   "eeprom_rd", "uart_put", "crc16"};
  return std::string("_") + stems[i % 8] + "_" + std::to_string(i);
}

std::string defined_name(int module, int k) {
  return "_m" + std::to_string(module) + "_fn" + std::to_string(k);
}

// The library names a module calls, spread so that every name is called from
// many modules and every module calls different ones.
int referenced(int module, int j, int library_names) {
  return (module * 7 + j * 31) % library_names;
}

// The slots the reader would fill: each module's definitions, then its
// references.
void build_table(skarn::LinkContext& ctx, int modules, int library_names) {
  for (int m = 0; m < modules; m++) {
    skarn::ModuleHeader& h = ctx.header_list.emplace_back();
    h.name = "mod" + std::to_string(m) + ".c";
    h.symbol_count = kDefined + kReferenced;
    for (int k = 0; k < kDefined; k++) {
      skarn::Symbol* s = skarn::symbol_lookup(ctx, defined_name(m, k), true);
      s->flags |= skarn::SYM_DEFINED | skarn::SYM_ABSOLUTE;
      h.symbols.push_back(s);
    }
    for (int j = 0; j < kReferenced; j++) {
      skarn::Symbol* s =
          skarn::symbol_lookup(ctx, library_name(referenced(m, j, library_names)), true);
      s->flags |= skarn::SYM_REFERENCED;
      h.symbols.push_back(s);
    }
  }
}

void BM_UndefinedReport(benchmark::State& state) {
  std::ostringstream out, err;
  skarn::LinkContext ctx(out, err);
  build_table(ctx, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    ctx.diag.error_count = 0;
    skarn::check_symbols(ctx, sink);
  }
  state.counters["messages"] = ctx.diag.error_count;
  std::fclose(sink);
}

std::map<int, std::string>& input_dirs() {
  static std::map<int, std::string> dirs;
  return dirs;
}

const std::string& input_dir(int modules, int library_names) {
  std::string& dir = input_dirs()[modules * 100000 + library_names];
  if (!dir.empty()) return dir;
  dir =
      (fs::temp_directory_path() / ("skarn-undefined-bench-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(modules) + "-" + std::to_string(library_names)))
          .string();
  fs::create_directories(dir);
  for (int m = 0; m < modules; m++) {
    std::ofstream o(dir + "/m" + std::to_string(m) + ".o", std::ios::binary);
    o << "XL\nH 1 areas " << kDefined + kReferenced << " global symbols\nM mod" << m
      << ".c\nA text size 2 flags 0\n";
    for (int k = 0; k < kDefined; k++) {
      char def[32];
      std::snprintf(def, sizeof def, " Def%04X\n", 2 * k);
      o << "S " << defined_name(m, k) << def;
    }
    for (int j = 0; j < kReferenced; j++)
      o << "S " << library_name(referenced(m, j, library_names)) << " Ref0000\n";
  }
  return dir;
}

void BM_LinkWithoutItsLibrary(benchmark::State& state) {
  const int modules = static_cast<int>(state.range(0));
  const std::string dir = input_dir(modules, static_cast<int>(state.range(1)));
  std::vector<std::string> args = {"skarn", "-R", "-fintelhex", "-o", dir + "/prog"};
  for (int m = 0; m < modules; m++) args.push_back(dir + "/m" + std::to_string(m) + ".o");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  for (auto _ : state) {
    std::ostringstream out, err;
    int status = skarn::skarn_main(static_cast<int>(argv.size()), argv.data(), out, err);
    // Only the report may fail the link: an error of another kind ("!E ")
    // would stop it before the report.
    if (status != 1 || err.str().find("!E ") != std::string::npos)
      state.SkipWithError("the link failed for another reason than its missing library");
  }
}

// Arguments: modules, names in the missing library.
BENCHMARK(BM_UndefinedReport)
    ->Args({1000, 400})
    ->Args({2000, 400})
    ->Args({5000, 400})
    ->Args({10000, 400})
    ->Args({10000, 4000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkWithoutItsLibrary)
    ->Args({1000, 400})
    ->Args({10000, 400})
    ->Args({10000, 4000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [modules, dir] : input_dirs()) fs::remove_all(dir);
  return 0;
}
