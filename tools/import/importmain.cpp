// The skarn-import command line: one object to one object module, or any mix of
// objects and ar archives to one skarn library archive (".start"/".end" framed
// modules in input order). An archive member that cannot be converted is left
// out with a warning; any other failure is an error and writes no output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>

#include "import/elfimport.h"
#include "util/strutil.h"

namespace skarn::import {

namespace {

const char* const kUsage =
    "usage: skarn-import [-b area:expression]... -o OUT.o IN.o\n"
    "       skarn-import [-b area:expression]... -o OUT.a IN.a|IN.o ...\n";

bool ends_with(const std::string& s, const char* suffix) {
  std::string x = suffix;
  return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

class FdHandle {
 public:
  explicit FdHandle(int fd) : fd_(fd) {}
  ~FdHandle() {
    if (fd_ >= 0) close(fd_);
  }
  FdHandle(const FdHandle&) = delete;
  FdHandle& operator=(const FdHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};

// Converts every input into `out`; plain objects are framed as modules only
// when `framed` (library output).
void convert_input(const std::string& path, bool framed, const ImportOptions& options,
                   std::string& out, std::ostream& err) {
  FdHandle fd(open(path.c_str(), O_RDONLY));
  if (fd.get() < 0) throw ImportError("cannot open file");
  std::unique_ptr<Elf, ElfEnd> top(elf_begin(fd.get(), ELF_C_READ, nullptr));
  if (!top) throw ImportError(strprintf("cannot read (%s)", elf_errmsg(-1)));
  if (elf_kind(top.get()) == ELF_K_ELF) {
    std::string module = convert_elf(top.get(), module_name_for(path), options);
    out += framed ? ".start\n" + module + ".end\n" : module;
    return;
  }
  if (elf_kind(top.get()) != ELF_K_AR) throw ImportError("not an ELF object file or ar archive");
  if (!framed) throw ImportError("is an archive; its output must end in .a");
  Elf_Cmd cmd = ELF_C_READ;
  Elf* member;
  elf_errno();  // clears the last error, so that the end of the loop tells why
  while ((member = elf_begin(fd.get(), cmd, top.get())) != nullptr) {
    std::unique_ptr<Elf, ElfEnd> m(member);
    // libelf answers the header of the archive's current member: read it
    // before moving on.
    Elf_Arhdr* h = elf_getarhdr(member);
    std::string name = h && h->ar_name ? h->ar_name : "?";
    cmd = elf_next(member);
    if (!name.empty() && name[0] == '/') continue;  // archive symbol and name tables
    try {
      std::string module = convert_elf(member, module_name_for(name), options);
      out += ".start\n" + module + ".end\n";
    } catch (const ImportError& e) {
      err << "skarn-import: warning: " << path << "(" << name << ") left out: " << e.what() << "\n";
    }
    elf_errno();
    if (cmd == ELF_C_NULL) break;
  }
  if (int e = elf_errno(); e != 0)
    throw ImportError(strprintf("malformed archive (%s)", elf_errmsg(e)));
}

}  // namespace

int import_main(int argc, char** argv, std::ostream& err) {
  ImportOptions options;
  std::string output;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-o" || a == "-b") {
      if (i + 1 >= argc) {
        err << kUsage;
        return 1;
      }
      (a == "-o" ? output = argv[++i] : options.base_definitions.emplace_back(argv[++i]));
    } else if (a.size() > 2 && (a.rfind("-o", 0) == 0 || a.rfind("-b", 0) == 0)) {
      (a[1] == 'o' ? output = a.substr(2) : options.base_definitions.emplace_back(a.substr(2)));
    } else if (!a.empty() && a[0] == '-') {
      err << kUsage;
      return 1;
    } else {
      inputs.push_back(a);
    }
  }
  bool library = ends_with(output, ".a");
  if (inputs.empty() || !(library || ends_with(output, ".o")) || (!library && inputs.size() != 1)) {
    err << kUsage;
    return 1;
  }
  elf_version(EV_CURRENT);
  std::string text;
  for (const std::string& in : inputs) {
    try {
      convert_input(in, library, options, text, err);
    } catch (const ImportError& e) {
      err << "skarn-import: " << in << ": " << e.what() << "\n";
      std::remove(output.c_str());  // no stale output after a failed conversion
      return 1;
    }
  }
  FILE* f = std::fopen(output.c_str(), "wb");
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (f && std::fclose(f) == 0) && ok;
  if (!ok) {
    err << "skarn-import: cannot write '" << output << "'\n";
    std::remove(output.c_str());
    return 1;
  }
  return 0;
}

}  // namespace skarn::import
