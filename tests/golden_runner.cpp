// Golden end-to-end cases. Each folder under tests/cases holds:
//   cmd               shell command lines, one command a line, each run in turn
//                     by /bin/sh in one scratch copy of in/ (the built programs
//                     are first on PATH; TVC_LIB, TVCAVR_LINKER_OPTS and
//                     SOURCE_DATE_EPOCH are cleared, TMPDIR is a private folder)
//   in/               input files, copied into the scratch folder
//   expect/stdout     exact standard output of all the lines (missing: empty)
//   expect/stderr     exact standard error of all the lines (missing: empty)
//   expect/status     exit status of each line, one a line (missing: all 0)
//   expect/files/...  files that must exist afterwards with exactly these bytes
//   expect/present    names (one a line) that must exist afterwards, any content
//   expect/absent     names (one a line) that must not exist afterwards
//   needs             programs (one a line) the command runs besides skarn; the
//                     case is skipped, saying which one, when one is neither
//                     built nor installed
// After every run the private TMPDIR must be empty again.
// SKARN_UPDATE_GOLDEN=1 rewrites stdout, stderr, status (leaving out the empty
// ones and all-0 statuses) and the files listed under expect/files from the
// actual run (review the diff before committing); a listed file that the run
// no longer writes is a failure, to be removed by hand if that is right.
// See docs/architecture.md for adding a case.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p, bool* exists = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (exists) *exists = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The non-empty lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(SKARN_CASES_DIR))
    if (e.is_directory() && fs::exists(e.path() / "cmd")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class Golden : public ::testing::TestWithParam<std::string> {};

// The programs of the case's "needs" file that are neither built nor on PATH.
std::string missing_programs(const fs::path& dir) {
  std::string missing;
  std::istringstream names(read_file(dir / "needs"));
  for (std::string name; std::getline(names, name);) {
    if (name.empty()) continue;
    const std::string probe = "PATH=" + quote(SKARN_BINARY_DIR) + ":\"$PATH\" command -v " +
                              quote(name) + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) missing += (missing.empty() ? "" : ", ") + name;
  }
  return missing;
}

TEST_P(Golden, Run) {
  const fs::path dir = fs::path(SKARN_CASES_DIR) / GetParam();
  if (const std::string missing = missing_programs(dir); !missing.empty()) {
    GTEST_SKIP() << "SKIPPED: " << missing << " is neither built nor installed";
  }
  const fs::path scratch =
      fs::temp_directory_path() / ("skarn-golden-" + GetParam() + "-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "work");
  fs::create_directories(scratch / "tmp");
  if (fs::exists(dir / "in")) fs::copy(dir / "in", scratch / "work", fs::copy_options::recursive);

  const std::vector<std::string> commands = lines_of(read_file(dir / "cmd"));
  ASSERT_FALSE(commands.empty()) << "no command in " << (dir / "cmd");
  // Every line's status, so that a chain of commands cannot pass on the
  // status of its last command alone.
  std::string statuses;
  bool all_zero = true;
  for (const std::string& cmd : commands) {
    const std::string shell =
        "cd " + quote((scratch / "work").string()) +
        " && unset TVC_LIB TVCAVR_LINKER_OPTS SOURCE_DATE_EPOCH && export TMPDIR=" +
        quote((scratch / "tmp").string()) + " SKARN_SOURCE_DIR=" + quote(SKARN_SOURCE_DIR) +
        " PATH=" + quote(SKARN_BINARY_DIR) + ":\"$PATH\" && { " + cmd + "\n} >>" +
        quote((scratch / "stdout").string()) + " 2>>" + quote((scratch / "stderr").string()) +
        " </dev/null";
    int raw = std::system(shell.c_str());
    ASSERT_NE(raw, -1);
    ASSERT_TRUE(WIFEXITED(raw)) << "case " << GetParam() << " did not exit normally: " << cmd;
    statuses += std::to_string(WEXITSTATUS(raw)) + "\n";
    all_zero = all_zero && WEXITSTATUS(raw) == 0;
  }
  const std::string out = read_file(scratch / "stdout");
  const std::string err = read_file(scratch / "stderr");
  const fs::path expect = dir / "expect";
  const bool update = std::getenv("SKARN_UPDATE_GOLDEN") != nullptr;

  if (update) {
    // A missing file means empty output or status 0, so only the others are kept.
    const auto record = [&](const char* name, const std::string& text, bool keep) {
      if (keep) {
        write_file(expect / name, text);
      } else {
        fs::remove(expect / name);
      }
    };
    record("stdout", out, !out.empty());
    record("stderr", err, !err.empty());
    record("status", statuses, !all_zero);
  } else {
    std::string want_status = read_file(expect / "status");
    if (want_status.empty())
      for (size_t i = 0; i < commands.size(); i++) want_status += "0\n";
    EXPECT_EQ(statuses, want_status) << "statuses of the command lines differ; stderr:\n" << err;
    EXPECT_EQ(out, read_file(expect / "stdout")) << "stdout differs";
    EXPECT_EQ(err, read_file(expect / "stderr")) << "stderr differs";
  }

  if (fs::exists(expect / "files")) {
    for (const auto& e : fs::recursive_directory_iterator(expect / "files")) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = fs::relative(e.path(), expect / "files");
      bool exists = false;
      const std::string got = read_file(scratch / "work" / rel, &exists);
      if (update) {
        if (exists) write_file(e.path(), got);
        EXPECT_TRUE(exists) << "the run no longer writes " << rel
                            << ": remove it from expect/files if that is right";
        continue;
      }
      EXPECT_TRUE(exists) << "missing output file " << rel;
      if (exists) {
        EXPECT_EQ(got, read_file(e.path())) << "output file " << rel << " differs";
      }
    }
  }
  for (const bool want : {true, false}) {
    std::istringstream names(read_file(expect / (want ? "present" : "absent")));
    for (std::string name; std::getline(names, name);) {
      if (!name.empty()) {
        EXPECT_EQ(fs::exists(scratch / "work" / name), want)
            << name << (want ? " is missing" : " exists");
      }
    }
  }

  EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "temporary files left behind";
  if (!HasFailure()) fs::remove_all(scratch);
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(case_names()), [](const auto& info) {
  std::string n = info.param;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Golden);

}  // namespace
