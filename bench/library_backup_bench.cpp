// A Library snapshot beside the tools that do the same job: a synthetic data
// folder of 2,000 files and 1 GiB (1 B to 64 MiB, sizes spread evenly on a
// log scale) copied, inventoried and read back, over `cp -a` of the same tree
// plus two `sha256sum` passes (the source and the copy), paired in each
// iteration. "ratio" is ours over the peer's; "rss_growth_mib" is how far the
// process's peak resident size rose across the snapshots (files are streamed,
// so it should stay flat). The folders live in a temporary folder removed at
// the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/src/update/backup/backup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t file_count = 2000;
constexpr std::uint64_t total_bytes = std::uint64_t{1} << 30;
constexpr std::uint64_t largest = std::uint64_t{64} << 20;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Sizes from 1 B to 64 MiB: 64 MiB to the power (i / (n - 1))^p, the
// exponent found so the sizes sum to 1 GiB (an even log scale would sum to
// seven).
std::vector<std::uint64_t> sizes() {
  const auto with = [](double p) {
    std::vector<std::uint64_t> out(file_count);
    for (std::size_t i = 0; i < file_count; ++i) {
      const double u = static_cast<double>(i) / (file_count - 1);
      out[i] = static_cast<std::uint64_t>(std::llround(std::pow(static_cast<double>(largest), std::pow(u, p))));
    }
    return out;
  };
  const auto sum = [](const std::vector<std::uint64_t>& v) {
    std::uint64_t s = 0;
    for (auto x : v) s += x;
    return s;
  };
  double low = 1, high = 64;
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (low + high);
    (sum(with(mid)) > total_bytes ? low : high) = mid;
  }
  return with(high);
}

void make_library(const fs::path& data) {
  std::vector<char> block(1 << 20);
  std::uint64_t x = 88172645463325252u;
  for (auto& c : block) c = static_cast<char>(x = x * 6364136223846793005u + 1442695040888963407u);
  const auto list = sizes();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const fs::path folder = data / ("songs") / ("part-" + std::to_string(i % 40));
    fs::create_directories(folder);
    std::ofstream out(folder / ("take-" + std::to_string(i) + ".wav"), std::ios::binary);
    for (std::uint64_t done = 0; done < list[i]; done += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), list[i] - done)));
  }
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_LibrarySnapshot(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "vorn-backup-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path data = root / "Library";
  make_library(data);
  const double rss_before = peak_rss_mib();
  double ours = 0, peer = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto made = vorn_desktop::update::backup::snapshot(data, "bench");
    const double t = since(start);
    if (!made) state.SkipWithError(made.error().c_str());
    ours += t;
    state.SetIterationTime(t);
    state.PauseTiming();
    fs::remove_all(root / "VORN Backups");
    state.ResumeTiming();
    start = Clock::now();
    run("cp -a '" + data.string() + "' '" + (root / "peer").string() + "' && find '" + data.string() +
        "' -type f -print0 | xargs -0 sha256sum > /dev/null && find '" + (root / "peer").string() +
        "' -type f -print0 | xargs -0 sha256sum > /dev/null");
    peer += since(start);
    fs::remove_all(root / "peer");
  }
  state.counters["ratio"] = ours / peer;
  state.counters["rss_growth_mib"] = peak_rss_mib() - rss_before;
  fs::remove_all(root);
}
BENCHMARK(BM_LibrarySnapshot)
    ->Name("backup/snapshot/2000_files_1GiB")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
