// Decoding and listing a 65 536-word program text, the size of a full 128 KB
// flash. The words follow the mix of compiled code: register moves and
// immediates, loads and stores, short branches, calls and returns.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "linker/disavr.h"

namespace skarn {
namespace {

constexpr uint32_t kWords = 65536;

std::vector<uint16_t> program_text() {
  std::mt19937 rng(12345);
  auto pick = [&](uint32_t n) { return static_cast<uint16_t>(rng() % n); };
  std::vector<uint16_t> words;
  while (words.size() < kWords) {
    switch (pick(16)) {
      case 0:
        words.push_back(0xE000 | pick(0x1000));
        break;  // LDI
      case 1:
        words.push_back(0x2C00 | pick(0x400));
        break;  // MOV
      case 2:
        words.push_back(0x0C00 | pick(0x400));
        break;  // ADD
      case 3:
        words.push_back(0x8000 | pick(0x2000));
        break;  // LDD
      case 4:
        words.push_back(0x8200 | pick(0x1000));
        break;  // STD
      case 5:
        words.push_back(0x900F | (pick(32) << 4));
        break;  // POP
      case 6:
        words.push_back(0x920F | (pick(32) << 4));
        break;  // PUSH
      case 7:
        words.push_back(0xC000 | pick(0x1000));
        break;  // RJMP
      case 8:
        words.push_back(0xD000 | pick(0x1000));
        break;  // RCALL
      case 9:
        words.push_back(0xF000 | pick(0x800));
        break;  // conditional branch
      case 10:
        words.push_back(0x9508);
        break;  // RET
      case 11:  // LDS
        words.push_back(0x9000 | (pick(32) << 4));
        words.push_back(0x0100 + pick(0x800));
        break;
      case 12:  // CALL inside the text
        words.push_back(0x940E);
        words.push_back(pick(kWords));
        break;
      case 13:
        words.push_back(0x3000 | pick(0x1000));
        break;  // CPI
      case 14:
        words.push_back(0xB000 | pick(0x1000));
        break;  // IN/OUT
      default:
        words.push_back(0x1400 | pick(0x400));
        break;  // CP
    }
  }
  words.resize(kWords);
  if ((words[kWords - 2] & 0xFC0F) == 0x9000 || (words[kWords - 2] & 0xFE0E) == 0x940C)
    words[kWords - 2] = 0;  // no two-word instruction cut off at the end
  return words;
}

void BM_DecodeBlock(benchmark::State& state) {
  std::ostringstream out, err;
  LinkContext ctx(out, err);
  CodeBlock block = code_block_own(0, program_text());
  for (auto _ : state) {
    disavr_block(ctx, block, nullptr);
    benchmark::DoNotOptimize(block.info.data());
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_DecodeBlock)->Unit(benchmark::kMillisecond);

void BM_DecodeBlockWithListing(benchmark::State& state) {
  std::ostringstream out, err;
  LinkContext ctx(out, err);
  CodeBlock block = code_block_own(0, program_text());
  std::string name = "/tmp/skarn_disavr_bench_" + std::to_string(getpid()) + ".dis";
  for (auto _ : state) {
    if (!disavr_block(ctx, block, &name)) state.SkipWithError("listing not written");
  }
  std::remove(name.c_str());
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_DecodeBlockWithListing)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skarn

BENCHMARK_MAIN();
