// The private scratch folder both fuzz harnesses run their inputs in: made
// under TMPDIR at start, emptied before every run, removed at exit. Runs
// leave it again for libFuzzer's own working folder (its corpus and
// artifacts) through `home_dir`.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_scratch {

inline std::string scratch_dir;
inline int home_dir = -1;

// Every run starts from an empty folder, so no run sees another's files.
inline void clear_scratch() {
  DIR* d = ::opendir(".");
  if (!d) std::abort();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& n : names) std::remove(n.c_str());
}

inline void write_file(const char* name, std::string_view data) {
  std::FILE* f = std::fopen(name, "wb");
  if (!f) std::abort();
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Makes the folder (named after `prefix`) and points TMPDIR into it, so that
// the link's temporary files stay there too; links see no library settings
// of the environment.
inline void make_scratch(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(templ.data())) std::abort();
  scratch_dir = templ;
  home_dir = ::open(".", O_RDONLY | O_DIRECTORY);
  if (home_dir < 0) std::abort();
  ::unsetenv("TVC_LIB");
  ::unsetenv("TVCAVR_LINKER_OPTS");
  ::setenv("TMPDIR", templ.c_str(), 1);
  std::atexit([] {
    if (::chdir(scratch_dir.c_str()) == 0) clear_scratch();
    ::rmdir(scratch_dir.c_str());
  });
}

}  // namespace fuzz_scratch
