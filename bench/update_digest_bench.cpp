// The updater's digest of a downloaded archive beside `sha256sum` of the same
// 1 GiB file, paired in each iteration so both read a warm page cache.
// "ratio" is ours over the peer's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/src/update/feed/feed.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_UpdateDigest(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "vorn-digest-bench-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path file = root / "VORN-mac-universal.zip";
  {
    // One 1 MiB block is filled once and written 1024 times, which makes the 1 GiB without holding
    // it all in memory.
    std::vector<char> block(1 << 20);
    std::uint64_t x = 88172645463325252u;
    for (auto& c : block) c = static_cast<char>(x = x * 6364136223846793005u + 1442695040888963407u);
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  double ours = 0, peer = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto digest = vorn_desktop::update::feed::digest(file);
    const double t = seconds_since(start);
    if (!digest) state.SkipWithError(digest.error().c_str());
    ours += t;
    // Only our time becomes the iteration's time; the peer runs afterwards and reaches the report
    // through the ratio alone.
    state.SetIterationTime(t);
    start = Clock::now();
    // The peer's time includes starting a shell and the process.
    if (std::system(("sha256sum '" + file.string() + "' > /dev/null").c_str()) != 0) std::abort();
    peer += seconds_since(start);
  }
  // A ratio of summed times, not a mean of ratios: 10 s of ours over 12.5 s of the peer's gives
  // 0.8.
  state.counters["ratio"] = ours / peer;
  fs::remove_all(root);
}
BENCHMARK(BM_UpdateDigest)
    ->Name("update/digest/1GiB")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
