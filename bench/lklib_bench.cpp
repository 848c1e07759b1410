// Cost of library processing: the same link with an archive (2 000 modules
// and more, 300 of them pulled in through reference chains) and with the
// needed modules already extracted, and library processing on its own.
// Inputs are generated once per archive size into a private folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libgen.h"
#include "linker/context.h"
#include "linker/lklib.h"
#include "linker/lkmain.h"

namespace {

namespace fs = std::filesystem;

// Builds the inputs for one archive size on first use and hands back the same folder afterwards.
// An empty string in the map marks a size not generated yet, and the process id in the name keeps
// concurrent runs apart.
const std::string& input_dir(int modules) {
  static std::map<int, std::string> dirs;
  std::string& dir = dirs[modules];
  if (dir.empty()) {
    dir = (fs::temp_directory_path() /
           ("skarn-lklib-bench-" + std::to_string(::getpid()) + "-" + std::to_string(modules)))
              .string();
    fs::create_directories(dir);
    // needed keeps its default of 300, so a larger archive adds only modules that are passed over:
    // the stride between needed ones is 2000 / 300 = 6 at 2000 modules and 26 at 8000.
    skarn::bench::LibraryLink p;
    p.modules = modules;
    skarn::bench::write_library_link(dir, p);
  }
  return dir;
}

void link(benchmark::State& state, const char* second_input) {
  const std::string dir = input_dir(static_cast<int>(state.range(0)));
  std::vector<std::string> args = {
      "skarn", "-R", "-fintelhex", "-o", dir + "/prog", dir + "/main.o", dir + "/" + second_input};
  // These pointers reach into the strings of args, which must neither grow nor change while argv
  // is in use.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  for (auto _ : state) {
    std::ostringstream out, err;
    int status = skarn::skarn_main(static_cast<int>(argv.size()), argv.data(), out, err);
    if (status != 0) state.SkipWithError(err.str().c_str());
  }
}

void BM_LinkWithArchive(benchmark::State& state) {
  link(state, "libbench.a");
}
void BM_LinkWithExtractedModules(benchmark::State& state) {
  link(state, "selected.o");
}

void BM_LibraryProcessing(benchmark::State& state) {
  const std::string dir = input_dir(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::ostringstream out, err;
    skarn::LinkContext ctx(out, err);
    ctx.input_files = {{dir + "/main.o"}, {dir + "/libbench.a"}};
    skarn::process_input_files(ctx);
    // Deleted inside the timed loop, so the removal counts towards the figure.
    if (ctx.temp_file_registered) std::remove(ctx.temp_file.c_str());
  }
}

BENCHMARK(BM_LinkWithArchive)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);
// selected.o holds 300 modules whatever the archive size, so one size serves as the baseline.
BENCHMARK(BM_LinkWithExtractedModules)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryProcessing)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Every size registered above must appear here, or its folder stays behind. The map still holds
  // the deleted paths, so input_dir must not be used after this.
  for (int n : {2000, 4000, 8000, 16000}) fs::remove_all(input_dir(n));
  return 0;
}
