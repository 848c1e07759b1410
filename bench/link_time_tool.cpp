// Runs one command many times as a separate process and reports its wall
// time (median and fastest, in milliseconds, process start and exit
// included), its median processor time (user and system) and its peak
// resident memory. Used by link_bench.sh.
//
//   link_time_tool RUNS PROGRAM [ARG...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: link_time_tool RUNS PROGRAM [ARG...]\n");
    return 1;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  std::vector<double> ms, cpu_ms;
  long peak_kb = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      // The linker's own messages would drown the figures.
      std::freopen("/dev/null", "w", stderr);
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) {
      std::perror("link_time_tool");
      return 1;
    }
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "link_time_tool: %s failed (status %d)\n", argv[2],
                   WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    peak_kb = std::max(peak_kb, usage.ru_maxrss);
    const auto to_ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    cpu_ms.push_back(to_ms(usage.ru_utime) + to_ms(usage.ru_stime));
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  std::printf(
      "runs %d  median %.2f ms  fastest %.2f ms  (cpu median %.2f ms)  peak memory %.1f MB\n", runs,
      ms[ms.size() / 2], ms.front(), cpu_ms[cpu_ms.size() / 2], peak_kb / 1024.0);
  return 0;
}
