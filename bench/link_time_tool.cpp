// Runs one command many times as a separate process and reports its wall
// time (median and fastest, in milliseconds, process start and exit
// included), its median processor time (user and system) and its peak
// resident memory. With --vs a second command runs in turn with the first
// (A B A B ...), each reported the same way, and the ratio of A's wall time
// to B's is taken pair by pair, so that a drift of the shared machine's speed
// moves both sides of a pair alike. Used by the bench scripts.
//
//   link_time_tool RUNS PROGRAM [ARG...] [--vs PROGRAM [ARG...]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Runs {
  std::vector<double> ms, cpu_ms;
  long peak_kb = 0;
};

// One run of argv[0..]; false (with a message) when it fails.
bool run_once(char** argv, Runs& r) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The linker's own messages would drown the figures.
    std::freopen("/dev/null", "w", stderr);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) {
    std::perror("link_time_tool");
    return false;
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "link_time_tool: %s failed (status %d)\n", argv[0],
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
  }
  r.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  r.peak_kb = std::max(r.peak_kb, usage.ru_maxrss);
  const auto to_ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  r.cpu_ms.push_back(to_ms(usage.ru_utime) + to_ms(usage.ru_stime));
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* label, const Runs& r) {
  std::printf(
      "%sruns %zu  median %.2f ms  fastest %.2f ms  (cpu median %.2f ms)  peak memory %.1f MB\n",
      label, r.ms.size(), median(r.ms), *std::min_element(r.ms.begin(), r.ms.end()),
      median(r.cpu_ms), r.peak_kb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: link_time_tool RUNS PROGRAM [ARG...] [--vs PROGRAM [ARG...]]\n");
    return 1;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  char** a = argv + 2;
  char** b = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--vs") == 0 && i + 1 < argc) {
      argv[i] = nullptr;
      b = argv + i + 1;
      break;
    }
  }
  Runs ra, rb;
  std::vector<double> ratios;
  for (int r = 0; r < runs; ++r) {
    if (!run_once(a, ra)) return 1;
    if (!b) continue;
    if (!run_once(b, rb)) return 1;
    ratios.push_back(ra.ms.back() / rb.ms.back());
  }
  if (!b) {
    report("", ra);
    return 0;
  }
  report("A: ", ra);
  report("B: ", rb);
  std::printf("A/B: median of pairs %.3f  (medians %.3f)\n", median(ratios),
              median(ra.ms) / median(rb.ms));
  return 0;
}
