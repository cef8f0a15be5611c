// The tool server's render path: pruning a scratch folder of 10,000 renders
// (the listing and sort every render call pays before its job).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/src/scratch.h"

namespace {

namespace fs = std::filesystem;

void BM_ScratchPrune(benchmark::State& state) {
  const auto files = static_cast<int>(state.range(0));
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp != nullptr ? tmp : "/tmp") / ("vorn-bench-prune-" + std::to_string(::getpid()));
  fs::remove_all(root);
  vorn_mcp::scratch::Scratch scratch{root};
  fs::create_directories(scratch.renders());
  for (int i = 0; i < files; ++i) {
    std::ofstream(scratch.renders() / ("render-" + std::to_string(i) + ".wav"), std::ios::binary) << "RIFF";
  }
  // Under the cap and young: every call lists and sorts all, removes none.
  for (auto _ : state) benchmark::DoNotOptimize(scratch.prune(1024));
  state.counters["files"] = static_cast<double>(files);
  fs::remove_all(root);
}
BENCHMARK(BM_ScratchPrune)->Name("mcp/scratch_prune")->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
