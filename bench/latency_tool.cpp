// Latency of a dependent load at a random place in a working set of a given
// size: the cost that pointer-chasing code such as suffix-tree construction
// pays for each access that misses the caches. Each working set is a cycle
// through all its 64-byte lines in random order, walked 2 million steps; the
// best of five walks is printed, in nanoseconds a load.
//   latency_tool [KIB...]   (default 256 512 1024 2048 4096 6144 8192 32768)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr size_t LINE_WORDS = 64 / sizeof(uint32_t);
constexpr int STEPS = 2000000;

double walk_ns(size_t kib) {
  size_t lines = std::max<size_t>(kib * 1024 / 64, 2);
  std::vector<uint32_t> order(lines);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  std::vector<uint32_t> next(lines * LINE_WORDS);
  for (size_t i = 0; i < lines; ++i)
    next[order[i] * LINE_WORDS] = static_cast<uint32_t>(order[(i + 1) % lines] * LINE_WORDS);
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    uint32_t p = 0;
    for (int i = 0; i < STEPS; ++i) p = next[p];
    auto stop = std::chrono::steady_clock::now();
    // The walk's end feeds the output, so the loop cannot be left out.
    if (p == UINT32_MAX) std::puts("");
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count() / STEPS);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {256, 512, 1024, 2048, 4096, 6144, 8192, 32768};
  std::printf("working set   ns a load\n");
  for (size_t kib : sizes) std::printf("%8zu KiB   %8.1f\n", kib, walk_ns(kib));
  return 0;
}
