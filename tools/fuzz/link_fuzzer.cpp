// libFuzzer harness: one fuzz input becomes an object file, a library
// archive, a second object file and a response file in a private scratch
// folder, and one whole link runs in-process through skarn_main under one of
// a fixed set of command lines. Only skarn_main's own handling applies:
// ExitRequest and counted errors are normal ends, anything else is a fault.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "linker/context.h"
#include "linker/lkmain.h"
#include "scratch.h"

namespace {

// Parts of the input, in this order, are separated by this line.
constexpr std::string_view kSeparator = "\n~~\n";
const char* const kPartNames[] = {"a.o", "libz.a", "b.o", "r.rsp"};

// The command lines, chosen by the first input byte. Every name is relative
// to the scratch folder; the response file may add any argument.
const std::vector<std::vector<const char*>> kCommandLines = {
    {"-R", "-oout", "a.o"},
    {"-R", "-oout", "a.o", "libz.a", "b.o"},
    {"-R", "-m", "-oout", "a.o", "b.o", "libz.a"},
    {"-R", "-O", "-oout", "a.o", "libz.a", "b.o"},
    {"-R", "-O", "-D", "-oout", "a.o", "libz.a", "b.o"},
    {"-R", "-g", "-oout", "a.o", "libz.a", "b.o"},
    {"-R", "-g2", "-S2", "-O", "-oout", "a.o", "libz.a", "b.o"},
    {"-R", "-oout", "@r.rsp", "a.o", "libz.a", "b.o"},
    {"-R", "-oout", "a.o", "b.o", "-lz"},
    {"-L.", "-ua.o", "-oout", "b.o", "-lz"},
    {"-R", "-W", "-F0x55", "-fintelhex", "-oout", "a.o", "b.o", "libz.a"},
    {"-R", "-fcoff", "-S1", "-g", "-oout", "a.o", "b.o", "libz.a"},
    {"-oout", "@r.rsp"},
    {"-R", "-O", "-W", "-oout", "a.o", "b.o", "libz.a"},
    {"-R", "-O", "-D", "-g", "-S2", "-oout", "@r.rsp", "a.o", "libz.a", "b.o"},
    {"-R", "-S0", "-g", "-oout", "a.o", "libz.a", "b.o"},
};

// The checks whose failure the object format itself can bring about (none
// at present: damaged input that reached one is caught before it).
constexpr std::array<std::string_view, 0> kInputConditions{};

// True when `err` holds no consistency failure, or one of kInputConditions.
bool consistency_failure_expected(const std::string& err) {
  constexpr std::string_view kLead = "Please report the information\n  ";
  size_t at = err.find(kLead);
  if (at == std::string::npos) return true;
  at += kLead.size();
  size_t end = err.find(" at ", at);
  if (end == std::string::npos) return false;
  std::string_view cond = std::string_view(err).substr(at, end - at);
  for (std::string_view c : kInputConditions)
    if (cond == c) return true;
  return false;
}

using namespace fuzz_scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_scratch("skarn-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& cmd = kCommandLines[data[0] % kCommandLines.size()];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (::chdir(scratch_dir.c_str()) != 0) std::abort();
  clear_scratch();
  std::string parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t end = i < 3 ? rest.find(kSeparator) : std::string_view::npos;
    parts[i] = rest.substr(0, end);
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end + kSeparator.size());
  }
  // Response-file arguments stay inside the scratch folder: no directories,
  // so "@-", "-o" and "-u" can touch nothing else.
  for (char& c : parts[3])
    if (c == '/') c = '_';
  for (int i = 0; i < 4; ++i) write_file(kPartNames[i], parts[i]);
  // The standard library of the one command line without -R.
  write_file("libcAVR.a", "");

  std::vector<std::string> args = {"skarn"};
  for (const char* a : cmd) args.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::ostringstream out, err;
  skarn::LinkContext ctx(out, err);
  int status = skarn::skarn_main(ctx, static_cast<int>(args.size()), argv.data());
  // A consistency failure is the written answer to some damaged inputs (the
  // conditions below); any other one is a broken invariant that outside input
  // reached, a fault. SKARN_FUZZ_CONSISTENCY=1 turns those into crashes.
  static const bool stop_on_consistency = std::getenv("SKARN_FUZZ_CONSISTENCY") != nullptr;
  if (stop_on_consistency && !consistency_failure_expected(err.str())) {
    std::fputs(err.str().c_str(), stderr);
    std::abort();
  }
  // The program's statuses are 0 and 1 only.
  if (status != 0 && status != 1) std::abort();
  if (::fchdir(home_dir) != 0) std::abort();
  return 0;
}
