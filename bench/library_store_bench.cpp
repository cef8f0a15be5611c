// The tool server's library store: publishing a staged instrument of 500
// files beside the floor of renaming the same files with a data sync each,
// and listing a library of 256 instruments.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/src/library/library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts the definition as well as the samples, and is also the divisor of the per-file figures,
// so stage() must write exactly this many files.
constexpr int published_files = 500;

// The raw string is cut in two to splice the id in. It goes in unescaped, so it must hold no quote
// or backslash; the callers pass "bench" and "keys-000" style ids.
std::string definition(std::string_view id) {
  return R"({
  "format": "vorn.instrument/1", "id": ")" +
         std::string(id) + R"(", "name": "Bench sine", "gm_program": 4, "license": "CC0-1.0",
  "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
            "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}},
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}
})";
}

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the bytes
  // have left its buffer before a caller measures anything.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string of its
    // own.
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-library-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// 499 small sample files and the definition.
void stage(const fs::path& staged) {
  // The bound leaves room for the definition: i runs 0 to 498, giving samples/000.wav to
  // samples/498.wav.
  for (int i = 0; i + 1 < published_files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "samples/%03d.wav", i);
    put(staged / name, std::string(256, 'x'));
  }
  put(staged / "definition.json", definition("bench"));
}

void BM_LibraryPublish500(benchmark::State& state) {
  Scratch scratch;
  const auto library = vorn_mcp::library::Library::make(scratch.dir);
  const fs::path staged = scratch.dir / "staged" / "bench", floor_from = scratch.dir / "floor-from",
                 floor_to = scratch.dir / "floor-to";
  double publish_seconds = 0, floor_seconds = 0;
  for (auto _ : state) {
    // Staging is untimed and repeated in each iteration, because the renames below empty
    // floor_from. Clearing floor_to means they never replace an existing file.
    state.PauseTiming();
    stage(staged);
    fs::remove_all(floor_from);
    fs::remove_all(floor_to);
    stage(floor_from);
    // rename() creates no directories, so the target's samples folder has to exist before the
    // floor starts.
    fs::create_directories(floor_to / "samples");
    state.ResumeTiming();

    const auto start = Clock::now();
    auto published = library.publish(staged, "bench");
    const auto middle = Clock::now();
    if (!published) state.SkipWithError(published.error().message.c_str());
    // The floor: each file synced and renamed into place.
    for (const auto& entry : fs::recursive_directory_iterator(floor_from)) {
      // The recursive walk also yields the samples directory itself, which is neither synced nor
      // renamed here.
      if (!entry.is_regular_file()) continue;
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      ::fdatasync(fd);
      ::close(fd);
      ::rename(entry.path().c_str(), (floor_to / fs::relative(entry.path(), floor_from)).c_str());
    }
    const auto end = Clock::now();
    // The benchmark's own time covers both halves of an iteration; these two sums are what
    // separates publishing from the floor.
    publish_seconds += std::chrono::duration<double>(middle - start).count();
    floor_seconds += std::chrono::duration<double>(end - middle).count();
  }
  // With 10 iterations this is 5000 files, so 0.05 s spent publishing reports 10 us per file.
  const double files = static_cast<double>(state.iterations()) * published_files;
  state.counters["publish_us_per_file"] = publish_seconds / files * 1e6;
  state.counters["floor_us_per_file"] = floor_seconds / files * 1e6;
  state.counters["publish_vs_floor"] = floor_seconds > 0 ? publish_seconds / floor_seconds : 0;
}
BENCHMARK(BM_LibraryPublish500)->Name("library/publish/500_files")->Unit(benchmark::kMillisecond);

void BM_LibraryListInstruments256(benchmark::State& state) {
  Scratch scratch;
  const auto library = vorn_mcp::library::Library::make(scratch.dir);
  for (int i = 0; i < 256; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "keys-%03d", i);
    // Instruments are written straight into the library's folder without publish(), each in a
    // directory named after the id in its definition.
    put(library.instruments() / id / "definition.json", definition(id));
  }
  std::size_t valid = 0;
  for (auto _ : state) {
    const auto records = library.list_instruments();
    // Reset for each listing, so the check after the loop judges the last listing alone and not a
    // running sum.
    valid = 0;
    for (const auto& record : records) valid += vorn_base::json::find_str(record, "status") == "valid";
    benchmark::DoNotOptimize(valid);
  }
  if (valid != 256) state.SkipWithError("not every instrument listed as valid");
  state.counters["us_per_instrument"] =
      benchmark::Counter(256.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_LibraryListInstruments256)->Name("library/list_instruments/256")->Unit(benchmark::kMillisecond);

}  // namespace
