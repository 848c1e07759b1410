// libFuzzer harness for skarn-import: one fuzz input is written as an ELF
// object (or, when it starts with the ar magic, an archive) into a private
// scratch folder and converted in-process through import_main. An input the
// importer accepts must give modules that skarn links without a consistency
// failure ("!X"): each converted module is linked on its own, in-process. A
// damaged input that converts and then trips the linker's checks is a silent
// accept of damage, a finding like a crash.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "import/elfimport.h"
#include "linker/context.h"
#include "linker/lkmain.h"
#include "scratch.h"

namespace {

using namespace fuzz_scratch;

std::string read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(std::vector<std::string> args, std::ostream& err) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (args[0] == "skarn-import")
    return skarn::import::import_main(static_cast<int>(args.size()), argv.data(), err);
  std::ostringstream out;
  skarn::LinkContext ctx(out, err);
  return skarn::skarn_main(ctx, static_cast<int>(args.size()), argv.data());
}

// Links one converted module alone; a consistency failure is a finding.
void link_module(std::string_view module) {
  write_file("m.o", module);
  std::ostringstream err;
  int status = run({"skarn", "-R", "-fintelhex", "-bbss=0x100", "-oout", "m.o"}, err);
  if (err.str().find("!X") != std::string::npos || (status != 0 && status != 1)) {
    std::fputs(err.str().c_str(), stderr);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_scratch("skarn-ifuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool archive = input.starts_with("!<arch>\n");
  if (::chdir(scratch_dir.c_str()) != 0) std::abort();
  clear_scratch();
  const char* in = archive ? "in.a" : "in.o";
  const char* out = archive ? "out.a" : "out.o";
  write_file(in, input);
  std::ostringstream err;
  int status = run({"skarn-import", "-o", out, in}, err);
  if (status != 0 && status != 1) std::abort();
  // A failed run leaves no output behind; a successful one always writes it.
  if ((::access(out, F_OK) == 0) != (status == 0)) std::abort();
  if (status == 0) {
    const std::string text = read_file(out);
    if (!archive) {
      link_module(text);
    } else {
      // Library modules one at a time, as ".start" ... ".end" frames them.
      for (size_t at = 0; (at = text.find(".start\n", at)) != std::string::npos;) {
        at += 7;
        size_t end = text.find(".end\n", at);
        if (end == std::string::npos) std::abort();
        link_module(std::string_view(text).substr(at, end - at));
        at = end;
      }
    }
  }
  if (::fchdir(home_dir) != 0) std::abort();
  return 0;
}
