// The skarn-import command line: one object to one object module, or any mix of
// objects and ar archives to one skarn library archive (".start"/".end" framed
// modules in input order). An archive member that cannot be converted is left
// out with a warning (an archive with none left is an error); any other failure
// is an error and leaves the output path as it was.
#include <ar.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "import/elfimport.h"
#include "util/inputfile.h"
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

struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Why libelf refused, or `fallback` when it recorded no reason (it answers
// "no error" for some damage it only notices as missing data).
std::string elf_reason(const char* fallback) {
  int e = elf_errno();
  return e != 0 ? elf_errmsg(e) : fallback;
}

// Why a -b text would be refused by the linker's reading of "!b" lines, or
// "" when it reads as AREA=EXPRESSION or AREA:EXPRESSION: caught here rather
// than in every link that uses the module.
std::string base_definition_error(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
  size_t name_start = i;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' ||
                             text[i] == '.' || text[i] == '$'))
    i++;
  if (i == name_start || std::isdigit(static_cast<unsigned char>(text[name_start])))
    return "no area name in front of '=' or ':'";
  if (i == text.size() || (text[i] != '=' && text[i] != ':'))
    return "no '=' or ':' after the area name";
  int depth = 0;
  bool value = false;
  for (size_t j = i + 1; j < text.size(); j++) {
    unsigned char c = static_cast<unsigned char>(text[j]);
    if (c < 0x20 || c >= 0x7F) return "holds a character that cannot be written in an object file";
    if (c == '(') depth++;
    if (c == ')' && --depth < 0) return "has a ')' without its '('";
    if (std::isalnum(c)) value = true;
  }
  if (depth != 0) return "has a '(' without its ')'";
  if (!value) return "has no address after the area name";
  return "";
}

// The size a member's own ar header gives, read from the archive's bytes:
// libelf shortens the size of a member cut by the end of the file.
uint64_t member_size(const std::string& image, int64_t base) {
  if (base < static_cast<int64_t>(sizeof(ar_hdr)) || static_cast<size_t>(base) > image.size())
    return UINT64_MAX;
  const char* field = image.data() + base - sizeof(ar_hdr) + offsetof(ar_hdr, ar_size);
  std::string text(field, sizeof(ar_hdr::ar_size));
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  return end == text.c_str() ? UINT64_MAX : v;
}

// Converts every input into `out`; plain objects are framed as modules only
// when `framed` (library output). Returns the number of modules added.
size_t convert_input(const std::string& path, bool framed, const ImportOptions& options,
                     std::string& out, std::ostream& err) {
  InputRefusal why;
  std::unique_ptr<std::FILE, FileCloser> file(open_input_file(path, why));
  if (!file)
    throw ImportError(why == InputRefusal::CANNOT_OPEN ? "cannot open file"
                                                       : input_refusal_text(why));
  // The whole file is read first: libelf then sees exactly the bytes that
  // exist, and nothing can change under it.
  std::string image;
  if (!read_input_stream(file.get(), image)) throw ImportError("cannot read file");
  file.reset();
  elf_errno();
  std::unique_ptr<Elf, ElfEnd> top(elf_memory(image.data(), image.size()));
  if (!top) throw ImportError(strprintf("cannot read (%s)", elf_reason("not an ELF file").c_str()));
  if (elf_kind(top.get()) == ELF_K_ELF) {
    std::string module = convert_elf(top.get(), module_name_for(path), options);
    out += framed ? ".start\n" + module + ".end\n" : module;
    return 1;
  }
  if (elf_kind(top.get()) != ELF_K_AR) throw ImportError("not an ELF object file or ar archive");
  if (!framed) throw ImportError("is an archive; its output must end in .a");
  if (image.size() <= SARMAG) throw ImportError("archive has no members");
  Elf_Cmd cmd = ELF_C_READ_MMAP;  // the command libelf takes for members of an image in memory
  Elf* member;
  size_t converted = 0;
  size_t members = 0;
  elf_errno();  // clears the last error, so that the end of the loop tells why
  while ((member = elf_begin(-1, cmd, top.get())) != nullptr) {
    std::unique_ptr<Elf, ElfEnd> m(member);
    // libelf answers the header of the archive's current member: read it
    // before moving on.
    Elf_Arhdr* h = elf_getarhdr(member);
    std::string name = h && h->ar_name ? h->ar_name : "?";
    const uint64_t promised = member_size(image, elf_getbase(member));
    cmd = elf_next(member);
    if (!name.empty() && name[0] == '/') continue;  // archive symbol and name tables
    members++;
    // A member whose header promises more bytes than the archive holds is
    // cut: what follows it is lost too, so the archive is refused whole.
    const int64_t base = elf_getbase(member);
    if (base < 0 || static_cast<uint64_t>(base) > image.size() ||
        promised > image.size() - static_cast<uint64_t>(base))
      throw ImportError(strprintf("member '%s' is cut short (%llu bytes promised)", name.c_str(),
                                  static_cast<unsigned long long>(promised)));
    try {
      std::string module = convert_elf(member, module_name_for(name), options);
      out += ".start\n" + module + ".end\n";
      converted++;
    } catch (const ImportError& e) {
      err << "skarn-import: warning: " << path << "(" << name << ") left out: " << e.what() << "\n";
    }
    elf_errno();
    if (cmd == ELF_C_NULL) break;
  }
  if (int e = elf_errno(); e != 0)
    throw ImportError(strprintf("malformed archive (%s)", elf_errmsg(e)));
  if (converted == 0)
    throw ImportError(members == 0 ? "archive has no members"
                                   : "archive has no member that can be converted");
  return converted;
}

// The output is written to a new file beside it and put in its place only
// when complete, so a failed run leaves whatever was there as it was.
bool write_output(const std::string& given, const std::string& text) {
  struct stat old;
  if (::stat(given.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) return false;
  // A symbolic link stays one: the file it names is the one replaced.
  std::string output = given;
  if (::lstat(given.c_str(), &old) == 0 && S_ISLNK(old.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(given.c_str(), nullptr),
                                                       &std::free);
    if (target) output = target.get();
  }
  size_t slash = output.find_last_of('/');
  std::string temp = (slash == std::string::npos ? std::string() : output.substr(0, slash + 1)) +
                     ".skarn-import-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates the file for its owner alone; the output gets the mode
  // an ordinary create would give it, or the one the old file had.
  mode_t mode = 0;
  if (::stat(output.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = (::close(fd) == 0) && ok;
  ok = ok && std::rename(temp.c_str(), output.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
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
  for (const std::string& b : options.base_definitions) {
    if (std::string why = base_definition_error(b); !why.empty()) {
      err << "skarn-import: -b " << b << ": " << why << "\n";
      return 1;
    }
  }
  for (const std::string& in : inputs) {
    try {
      convert_input(in, library, options, text, err);
    } catch (const ImportError& e) {
      // Nothing is written: the output path keeps what it held.
      err << "skarn-import: " << in << ": " << e.what() << "\n";
      return 1;
    }
  }
  if (!write_output(output, text)) {
    err << "skarn-import: cannot write '" << output << "'\n";
    return 1;
  }
  return 0;
}

}  // namespace skarn::import
