// The desktop's hot paths beside their plain peers, in the same run; each
// "ratio" is our median over the peer's.
// - assets/get/1MB: the front end's `get` of a listed 1 MB file (its
//   resolution, the check that it lies inside the site, the read) against
//   open, read and close of the same file;
// - assets/iter/200: `iter` over the site (200 listed 4 kB files and the
//   1 MB one) against a loop that opens, reads and closes each;
// - tasks/blocking_hop: a job's `co_await blocking(f)` and its return to the
//   job, against starting and joining a std::thread that runs f.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "desktop/src/assets.h"
#include "platform/src/tasks/runtime.h"

namespace {

namespace fs = std::filesystem;
using vorn_desktop::assets::FrontendAssets;
using vorn_bench::paired;

// A site with one 1 MB file and 200 small ones, made once per run.
struct Site {
  fs::path folder;
  fs::path root;
  std::vector<fs::path> small;
  Site() {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-site-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    root = folder / "frontend" / "site";
    fs::create_directories(root / "js");
    std::string manifest = R"({"files":[{"path":"big.bin"})";
    std::ofstream(root / "big.bin", std::ios::binary) << std::string(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) {
      const std::string name = "js/part-" + std::to_string(1000 + i) + ".js";
      std::ofstream(root / name, std::ios::binary) << std::string(4096, static_cast<char>('a' + i % 26));
      small.push_back(root / name);
      manifest += R"(,{"path":")" + name + R"("})";
    }
    std::ofstream(folder / "frontend" / "manifest.json") << manifest << "]}";
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Site& site() {
  static Site s;
  return s;
}

std::string plain_read(const fs::path& file) {
  std::string bytes;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  ::fstat(fd, &st);
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(have);
  return bytes;
}

void BM_assets_get_1MB(benchmark::State& state) {
  const auto assets = FrontendAssets::open(site().root);
  if (!assets) {
    state.SkipWithError(assets.error().c_str());
    return;
  }
  const fs::path big = site().root / "big.bin";
  paired(
      state, "open_read_close_us", [&] { benchmark::DoNotOptimize(assets->get("/big.bin")); },
      [&] { benchmark::DoNotOptimize(plain_read(big)); });
}
BENCHMARK(BM_assets_get_1MB)->Name("desktop/assets/get/1MB")->Iterations(400);

void BM_assets_iter_200(benchmark::State& state) {
  const auto assets = FrontendAssets::open(site().root);
  if (!assets) {
    state.SkipWithError(assets.error().c_str());
    return;
  }
  paired(
      state, "read_loop_us",
      [&] {
        std::size_t total = 0;
        assets->iter([&](const std::string&, std::string bytes) {
          total += bytes.size();
          return true;
        });
        benchmark::DoNotOptimize(total);
      },
      [&] {
        std::size_t total = plain_read(site().root / "big.bin").size();
        for (const fs::path& p : site().small) total += plain_read(p).size();
        benchmark::DoNotOptimize(total);
      });
}
BENCHMARK(BM_assets_iter_200)->Name("desktop/assets/iter/200")->Iterations(200);

void BM_blocking_hop(benchmark::State& state) {
  using vorn_platform::tasks::Job;
  using vorn_platform::tasks::Runtime;
  Runtime rt(2);
  constexpr int hops = 64;
  const auto job = [](Runtime& rt) -> Job<int> {
    int sum = 0;
    for (int i = 0; i < hops; ++i) sum += (co_await rt.blocking([i] { return i; })).value_or(0);
    co_return sum;
  };
  paired(
      state, "thread_start_join_us", [&] { benchmark::DoNotOptimize(rt.wait(job(rt))); },
      [&] {
        int sum = 0;
        for (int i = 0; i < hops; ++i) {
          int got = 0;
          std::thread t([&got, i] { got = i; });
          t.join();
          sum += got;
        }
        benchmark::DoNotOptimize(sum);
      });
}
BENCHMARK(BM_blocking_hop)->Name("tasks/blocking_hop/64")->Iterations(200);

}  // namespace
