// The instrument maker. "desktop/make/10s_take" makes an instrument from a
// 10 s FluidSynth piano take of five notes, without the library's wait (no
// library runs), against its own parts called directly on the same audio:
// analysis, fit and the fit's folder writer. Paired rounds alternate the two
// so a busy machine weighs on both alike; the ratio counter aims at 1.1 at
// most. "desktop/make/state" copies the maker's record under its lock
// against a bare copy of the same record (aim: ratio at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"
#include "desktop/src/make/maker.h"
#include "instrument-lab/src/capture/fit/library.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "test-support/src/fluid_take.h"

namespace {

namespace fs = std::filesystem;
namespace capture = vorn_instrument_lab::capture;
namespace fit = vorn_instrument_lab::capture::fit;
namespace make = vorn_desktop::make;
using vorn_audio_assets::wav::Audio;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Five piano notes 2 s apart, each held a second, dry.
Audio take() {
  std::vector<vorn_test::FluidNote> notes;
  double t = 0.25;
  for (const int key : {48, 55, 60, 67, 72}) {
    notes.push_back({key, 100, t, 1.0});
    t += 2.0;
  }
  return vorn_test::fluid(0, notes, 10.0).value_or(Audio{});
}

struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vorn-make-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void make_10s(benchmark::State& state) {
  const Audio audio = take();
  if (audio.left.empty()) return state.SkipWithError("FluidSynth");
  Scratch scratch;
  const fs::path file = scratch.path / "take.wav";
  {
    const std::vector<std::vector<float>> channels{audio.left, audio.right};
    const auto bytes = vorn_audio_assets::wav::encode_f32_channels(audio.rate, channels);
    FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  std::vector<double> made, direct;
  int round = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < 2; ++pair, ++round) {
      const fs::path root = scratch.path / ("round-" + std::to_string(round));
      const auto run_made = [&] {
        make::Setup setup;
        setup.paths = vorn_native_window::view::library::Folders::under(root / "made");
        const auto start = Clock::now();
        const auto result = make::make(setup, file, "Take", [](auto) {});
        made.push_back(since(start));
        // Without a library the making ends at the wait it skips.
        if (result || !result.error().ends_with("the instrument library is not running."))
          state.SkipWithError("the making did not reach the library");
      };
      const auto run_direct = [&] {
        fit::FitOptions options;
        options.id = "take";
        options.name = "Take";
        const auto start = Clock::now();
        const auto report = capture::analyze(audio, options.analysis);
        auto result = fit::fit(report, audio, options);
        if (!result) return state.SkipWithError(result.error().c_str());
        const auto written = fit::library::write_library(*result, root / "direct");
        direct.push_back(since(start));
        if (!written) state.SkipWithError(written.error().c_str());
      };
      // Alternate which goes first.
      if (round % 2 == 0) {
        run_made();
        run_direct();
      } else {
        run_direct();
        run_made();
      }
    }
    state.SetIterationTime(*std::min_element(made.begin(), made.end()));
  }
  const double best_made = *std::min_element(made.begin(), made.end());
  const double best_direct = *std::min_element(direct.begin(), direct.end());
  state.counters["make_s"] = best_made;
  state.counters["parts_s"] = best_direct;
  state.counters["ratio"] = best_made / best_direct;
  state.counters["aim_ratio"] = 1.1;
}
BENCHMARK(make_10s)->Name("desktop/make/10s_take")->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Both in one run, a thousand of each in turn.
void state_copy(benchmark::State& state) {
  make::Maker maker;
  maker.hovering({"My piano take 01.wav"});  // a line of a typical length
  const auto record = maker.state();
  double locked = 0, bare = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      auto copy = maker.state();
      benchmark::DoNotOptimize(copy);
    }
    locked += since(start);
    start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      auto copy = record;
      benchmark::DoNotOptimize(copy);
      benchmark::ClobberMemory();
    }
    bare += since(start);
    state.SetIterationTime(locked);
  }
  state.counters["state_ns"] = locked / static_cast<double>(state.iterations()) * 1e6;
  state.counters["bare_copy_ns"] = bare / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ratio"] = locked / bare;
  state.counters["aim_ratio"] = 2;
}
BENCHMARK(state_copy)->Name("desktop/make/state")->UseManualTime();

}  // namespace
