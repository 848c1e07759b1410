// Benchmarks of the support library: suffix-tree construction over texts
// shaped like the Code Compressor's (random over small and large alphabets,
// and repetitive) and the walk that reads the repeats off it, the same
// repeats from a suffix array, the hash table around its growth point, and
// range-set insertion. Figures are recorded in bench/README.md.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "util/arena.h"
#include "util/rangeset.h"
#include "util/suffixarray.h"
#include "util/suffixtree.h"
#include "util/xhashtable.h"

namespace skarn {
namespace {

constexpr int REPETITIVE = 0;  // alphabet argument meaning "repetitive text"

// n symbols, the last one unique.
std::vector<int32_t> make_text(int64_t n, int64_t alphabet) {
  std::mt19937 rng(12345);
  std::vector<int32_t> text(n);
  if (alphabet == REPETITIVE) {
    // A 256-word stretch of program over 64 distinct words, repeated with
    // about one word in fifty changed.
    std::vector<int32_t> pattern(256);
    for (int32_t& s : pattern) s = static_cast<int32_t>(rng() % 64);
    for (int64_t i = 0; i < n; ++i) {
      text[i] = rng() % 50 == 0 ? static_cast<int32_t>(rng() % 64) : pattern[i % 256];
    }
  } else {
    for (int32_t& s : text) s = static_cast<int32_t>(rng() % alphabet);
  }
  text[n - 1] = -1;
  return text;
}

void BM_SuffixTreeBuild(benchmark::State& state) {
  std::vector<int32_t> text = make_text(state.range(0), state.range(1));
  uint32_t arena_bytes = 0, nodes = 0;
  double probes = 0;
  for (auto _ : state) {
    SuffixTree* t =
        suffixtree_create(nullptr, text.data(), static_cast<uint32_t>(text.size()), nullptr);
    arena_bytes = t->arena->max_in_use;
    nodes = t->nodeCount;
    probes = static_cast<double>(t->edge_table->stats.probes) / t->edge_table->stats.accesses;
    benchmark::DoNotOptimize(t);
    suffixtree_destroy(t);
  }
  state.counters["arena_MB"] = arena_bytes / 1048576.0;
  state.counters["nodes"] = nodes;
  state.counters["probes_per_access"] = probes;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SuffixTreeBuild)
    ->ArgNames({"len", "alphabet"})
    ->ArgsProduct({{16384, 65536}, {2, 16, 4096, REPETITIVE}})
    ->Unit(benchmark::kMillisecond);

// The compressor's walk over a built tree: every repeated string of 4 to 255
// symbols with its positions (suffixtree_repeats), the tree built once.
void BM_SuffixTreeRepeats(benchmark::State& state) {
  std::vector<int32_t> text = make_text(state.range(0), state.range(1));
  SuffixTree* t =
      suffixtree_create(nullptr, text.data(), static_cast<uint32_t>(text.size()), nullptr);
  int64_t repeats = 0;
  for (auto _ : state) {
    repeats = 0;
    suffixtree_repeats(
        t, 4, 255,
        [](void* user, int32_t, const int32_t*, int32_t) { ++*static_cast<int64_t*>(user); },
        &repeats);
    benchmark::DoNotOptimize(repeats);
  }
  suffixtree_destroy(t);
  state.counters["repeats"] = static_cast<double>(repeats);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SuffixTreeRepeats)
    ->ArgNames({"len", "alphabet"})
    ->ArgsProduct({{65536}, {2, 16, 4096, REPETITIVE}})
    ->Unit(benchmark::kMillisecond);

// The same repeats in the same order from a suffix array and LCP array
// (suffixarray_repeats): construction and walk together, against the sum of
// the two tree benchmarks above.
void BM_SuffixArrayRepeats(benchmark::State& state) {
  std::vector<int32_t> text = make_text(state.range(0), state.range(1));
  int64_t repeats = 0;
  for (auto _ : state) {
    repeats = 0;
    suffixarray_repeats(
        text.data(), static_cast<uint32_t>(text.size()), 4, 255,
        [](void* user, int32_t, const int32_t*, int32_t) { ++*static_cast<int64_t*>(user); },
        &repeats);
    benchmark::DoNotOptimize(repeats);
  }
  state.counters["repeats"] = static_cast<double>(repeats);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SuffixArrayRepeats)
    ->ArgNames({"len", "alphabet"})
    ->ArgsProduct({{16384, 65536}, {2, 16, 4096, REPETITIVE}})
    ->Unit(benchmark::kMillisecond);

// The suffix array alone.
void BM_SuffixArray(benchmark::State& state) {
  std::vector<int32_t> text = make_text(state.range(0), state.range(1));
  std::vector<int32_t> sa(text.size());
  for (auto _ : state) {
    suffix_array(text.data(), static_cast<uint32_t>(text.size()), sa.data());
    benchmark::DoNotOptimize(sa.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SuffixArray)
    ->ArgNames({"len", "alphabet"})
    ->ArgsProduct({{65536}, {2, 16, 4096, REPETITIVE}})
    ->Unit(benchmark::kMillisecond);

uint32_t number_hash(const void* key) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) * 2654435761u;
}
uint32_t number_step(const void* key) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) >> 3;
}
int number_compare(const void* a, const void* b) {
  return a != b;
}
void* key(uint32_t n) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(n) + 1);
}

// 1024 slots grow at the 923rd entry (922 / 1024 > 0.9): insert 923 keys,
// so that each iteration includes one growth.
void BM_XHashInsertAcrossGrowth(benchmark::State& state) {
  XHashFunc step = state.range(0) ? number_step : nullptr;
  for (auto _ : state) {
    XHashTable* t = xhashtable_create(1024, nullptr, number_hash, step, number_compare, nullptr);
    for (uint32_t i = 0; i < 923; ++i) xhashtable_insert(t, key(i), nullptr);
    benchmark::DoNotOptimize(t->alloc);
    xhashtable_destroy(t);
  }
  state.SetItemsProcessed(state.iterations() * 923);
}
BENCHMARK(BM_XHashInsertAcrossGrowth)->ArgName("double_hash")->Arg(0)->Arg(1);

// Lookups in a table filled to just below its growth point, half of them for
// absent keys, which run to an empty slot.
void BM_XHashLookupNearFull(benchmark::State& state) {
  XHashFunc step = state.range(0) ? number_step : nullptr;
  XHashTable* t = xhashtable_create(1024, nullptr, number_hash, step, number_compare, nullptr);
  for (uint32_t i = 0; i < 922; ++i) xhashtable_insert(t, key(i * 2), nullptr);
  for (auto _ : state) {
    for (uint32_t i = 0; i < 1844; ++i) benchmark::DoNotOptimize(xhashtable_lookup(t, key(i)));
  }
  state.counters["probes_per_access"] =
      static_cast<double>(t->stats.probes) / std::max<uint32_t>(t->stats.accesses, 1);
  xhashtable_destroy(t);
  state.SetItemsProcessed(state.iterations() * 1844);
}
BENCHMARK(BM_XHashLookupNearFull)->ArgName("double_hash")->Arg(0)->Arg(1);

// Disjoint ranges in random order, as the selection inserts occurrences.
void BM_RangeSetInsert(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(99));
  for (auto _ : state) {
    RangeSet* rs = rangeset_create(nullptr, 0);
    for (uint32_t i : order) rangeset_insert(rs, i * 8, i * 8 + 5, state.range(1), nullptr);
    benchmark::DoNotOptimize(rs->count);
    rangeset_destroy(rs);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RangeSetInsert)
    ->ArgNames({"ranges", "collapse"})
    ->ArgsProduct({{1000, 16000}, {0, 1}});

}  // namespace
}  // namespace skarn

BENCHMARK_MAIN();
