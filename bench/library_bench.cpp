// The instrument library's costs against their bounds or peers, one run:
// - host_library/quiet_pass: one watcher pass over 256 instrument folders of 100
//   files each that nothing changed, as a share of the 200 ms poll (bound 0.05),
//   with the walk of every folder each 50th pass in the mean beside it;
// - host_library/load_instrument: a folder of 12 stereo 10 s 44.1 kHz zones loaded
//   for a 48 kHz engine, against reading the same files and converting them
//   with `resample_offline` alone (bound 1.2);
// - host_library/status_write: the tick's side of `library-status.json` for 267
//   entries (the text made and handed to the writer thread), as a share of
//   0.5 ms (bound 1), with the whole write on one thread beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"
#include "bench/paired.h"
#include "native-audio/src/audio_input/resample.h"
#include "native-audio/src/library/status.h"
#include "native-audio/src/library/watcher.h"
#include "platform/src/watch/folder_events.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace lib = vorn_native_audio::library;
namespace wav = vorn_audio_assets::wav;

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

double seconds_of(const auto& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void QuietPass(benchmark::State& state) {
  vorn_test::TempFolder root;
  const lib::Paths paths = lib::Paths::under(root.path);
  for (int f = 0; f < 256; ++f) {
    for (int i = 0; i < 100; ++i) {
      put(paths.instruments / ("i" + std::to_string(f)) / ("f" + std::to_string(i) + ".wav"), "x");
    }
  }
  auto shared = std::make_shared<lib::Shared>();  // rate 0: nothing loads
  auto updates = std::make_shared<lib::Updates>();
  vorn_platform::SteppedClock clock;
  // As the library runs it: inotify says which folders to walk, and every
  // 50th pass walks them all.
  lib::Watcher watcher(paths, shared, updates, clock, std::make_unique<vorn_platform::watch::InotifyFolderEvents>());
  // The first pass walks everything, the second the folders just watched.
  watcher.pass();
  watcher.pass();
  while (updates->try_receive()) {
  }
  std::vector<double> times;
  for (auto _ : state) times.push_back(seconds_of([&] { watcher.pass(); }));
  std::sort(times.begin(), times.end());
  const double median = vorn_bench::median(times);
  double mean = 0.0;
  for (const double t : times) mean += t / static_cast<double>(times.size());
  state.counters["pass_ms"] = median * 1e3;
  state.counters["sweep_ms"] = times.back() * 1e3;
  state.counters["mean_ms"] = mean * 1e3;
  state.counters["bound_ratio"] = median / (0.2 * 0.05);
  state.counters["mean_bound_ratio"] = mean / (0.2 * 0.05);
}
BENCHMARK(QuietPass)->Name("host_library/quiet_pass")->Unit(benchmark::kMillisecond)->Iterations(100);

std::string zones_definition(int zones) {
  std::string list;
  for (int i = 0; i < zones; ++i) {
    const std::string key = std::to_string(40 + i);
    list += (i ? ", " : "") + std::string(R"({"file": "z)") + std::to_string(i) + R"(.wav", "root_key": )" + key +
            R"(, "keys": {"lowest": )" + key + R"(, "highest": )" + key + "}}";
  }
  return R"({"format": "vorn.instrument/1", "id": "keys", "name": "Keys", "gm_program": 0, "license": "CC0-1.0",
    "voice": {"sources": [{"type": "samples", "zones": [)" +
         list + R"(]}], "chain": [], "envelope": {"level": 0.5}, "ends": "samples"},
    "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
    "controls": {"attack": {"seconds": "0.005 + attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";
}

void LoadInstrument(benchmark::State& state) {
  vorn_test::TempFolder root;
  const fs::path folder = root / "keys";
  put(folder / "definition.json", zones_definition(12));
  const std::size_t frames = 441000;
  std::vector<float> left(frames), right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = 0.3f * static_cast<float>(std::sin(0.02 * static_cast<double>(i)));
    right[i] = 0.3f * static_cast<float>(std::sin(0.03 * static_cast<double>(i)));
  }
  const std::vector<std::vector<float>> channels{left, right};
  const auto image = wav::encode_f32_channels(44100, channels);
  const std::string bytes(image.begin(), image.end());
  for (int i = 0; i < 12; ++i) put(folder / ("z" + std::to_string(i) + ".wav"), bytes);

  vorn_bench::paired(
      state, "read_and_resample_us",
      [&] {
        auto loaded = lib::load::load_instrument(folder, 48000, lib::load::instrument_budget,
                                                 lib::load::library_budget, lib::load::library_budget);
        if (!loaded) {
          std::fprintf(stderr, "load failed: %s\n", loaded.error().issues.front().text().c_str());
          std::abort();
        }
        benchmark::DoNotOptimize(loaded);
      },
      [&] {
        for (int i = 0; i < 12; ++i) {
          std::ifstream in(folder / ("z" + std::to_string(i) + ".wav"), std::ios::binary);
          const std::string file{std::istreambuf_iterator<char>(in), {}};
          auto parsed = wav::recording(wav::bytes_of(file));
          auto out = vorn_native_audio::audio_input::resample::resample_offline(parsed->samples, 2, 48000.0 / 44100.0);
          benchmark::DoNotOptimize(out);
        }
      },
      [] {});
}
BENCHMARK(LoadInstrument)->Name("host_library/load_instrument")->Unit(benchmark::kMillisecond)->Iterations(6);

void StatusWrite(benchmark::State& state) {
  vorn_test::TempFolder root;
  lib::Catalog catalog;
  catalog.update([](lib::State& s) {
    for (int i = 0; i < 267; ++i) {
      const std::string id = "instrument-" + std::to_string(i);
      lib::events::accepted(s, id, static_cast<std::uint64_t>(i), 1024);
      s.entry_for(id).warnings = {lib::Issue::make("capture.json", "$", "is not a JSON object")};
    }
  });
  // The tick's side: a new revision's text built under the catalog's lock and
  // handed to the writer thread, which is idle, as it is at a 2 ms tick.
  lib::StatusWriter writer;
  std::vector<double> ticks;
  bool loaded = false;
  for (auto _ : state) {
    state.PauseTiming();
    loaded = !loaded;
    catalog.update([&](lib::State& s) { lib::events::residency(s, "instrument-0", loaded); });
    state.ResumeTiming();
    ticks.push_back(seconds_of([&] { writer.tick(catalog, root.path); }));
    state.PauseTiming();
    writer.settle();
    state.ResumeTiming();
  }
  if (writer.written() != catalog.revision()) state.SkipWithError("the status file fell behind");
  const double median = vorn_bench::median(ticks);
  // The whole write on one thread, and the text alone, to tell the writer's
  // own work from the file system's write and rename (ext4 starts the new
  // file's writeback when a rename replaces a file, and frees the old one's
  // blocks there).
  const lib::State state_now = catalog.snapshot();
  std::vector<double> writes;
  std::vector<double> texts;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    writes.push_back(seconds_of([&] { benchmark::DoNotOptimize(writer.write(root.path, state_now)); }));
    texts.push_back(seconds_of([&] { benchmark::DoNotOptimize(lib::status_text(state_now, lib::written_now())); }));
  }
  state.counters["tick_us"] = median * 1e6;
  state.counters["write_us"] = vorn_bench::median(writes) * 1e6;
  state.counters["text_us"] = vorn_bench::median(texts) * 1e6;
  state.counters["bound_ratio"] = median / 0.5e-3;
}
BENCHMARK(StatusWrite)->Name("host_library/status_write")->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
