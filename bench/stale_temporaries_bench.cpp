// What clearing killed writers' temporaries adds to a save: one look through
// the folder, beside the atomic write of a 4 KiB file it precedes, in folders
// of 16, 256 and 4096 entries (the songs folder of a busy user; two of every
// 64 entries are a dead writer's temporaries, remade between runs untimed).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/src/atomic_write.h"
#include "base/src/no_follow.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path dir;
  std::string dead;
  explicit Folder(std::int64_t entries) {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-stale-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    dead = std::to_string(child);
    for (std::int64_t i = 0; i < entries; ++i) std::ofstream(dir / ("song-" + std::to_string(i) + ".vornsong")) << "x";
    stale();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void stale() const {
    for (int i = 0; i < 2; ++i) std::ofstream(dir / (".song-" + std::to_string(i) + ".vornsong.vorn-" + dead + "-1.tmp"));
  }
};

constexpr vorn_base::TemporaryPattern save_temporaries{".vorn-", ".tmp"};

void clear_stale(benchmark::State& state) {
  Folder folder(state.range(0));
  std::size_t removed = 0;
  for (auto _ : state) {
    removed += vorn_base::clear_stale_temporaries(folder.dir, save_temporaries);
    state.PauseTiming();
    folder.stale();
    state.ResumeTiming();
  }
  state.counters["removed_per_run"] = benchmark::Counter(static_cast<double>(removed) / static_cast<double>(state.iterations()));
}

void atomic_write_4k(benchmark::State& state) {
  Folder folder(state.range(0));
  const std::string bytes(4096, 's');
  vorn_base::AtomicWriteOptions options;
  options.temp = folder.dir / ".song.vornsong.vorn-bench.tmp";
  for (auto _ : state) {
    if (!vorn_base::write_file_atomically(folder.dir / "song.vornsong", bytes, options)) state.SkipWithError("write");
  }
}

BENCHMARK(clear_stale)->Name("atomic_write/clear_stale_temporaries")->Arg(16)->Arg(256)->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(atomic_write_4k)->Name("atomic_write/4KiB")->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
