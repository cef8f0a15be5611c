// The audio tracks host's own costs, in one run each:
// - audio_tracks/pump/idle: a tick with the input closed and nothing loading,
//   as a share of the 2 ms tick (bound 10 µs, 0.5 %);
// - audio_tracks/peaks: the waveform summary of a 60 s stereo take at
//   44.1 kHz against one pass summing it (bound 1.5 ×);
// - audio_tracks/load_take: reading and resampling a 60 s stereo take at
//   44.1 kHz for 48 kHz against `resample_offline` alone (bound 1.2 ×).
// "ratio" is our median over the peer's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "native-audio/src/audio_input/clips.h"
#include "native-audio/src/audio_input/resample.h"
#include "native-audio/src/audio_input/wav.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace {

namespace ai = vorn_native_audio::audio_input;
namespace at = vorn_native_audio::control::audio_tracks;
using vorn_bench::paired;

// Three benchmarks drive the audio-track control code with synthetic sine samples. pump_idle times
// its own loop and reports the mean against fixed limits, while peaks and load_take each hand
// paired two lambdas, the code under test first and its peer second, both working from the same
// take. load_take must have its WAV complete on disk before the rounds start, because its subject
// begins from a file and its peer from memory.
constexpr double tick_seconds = 0.002;

// The phase moves 0.01 rad per sample, not per frame, so in interleaved stereo left and right are
// neighbouring points of one sine. It is computed in double because it reaches about 52,920 rad
// over a take's 5,292,000 samples.
std::vector<float> tone(std::size_t samples) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  return v;
}

void pump_idle(benchmark::State& state) {
  auto clips = ai::clips::clip_channel(48'000);
  auto rings = ai::capture::input_rings();
  vorn_native_audio::render::TrackPort port{std::move(clips.control), std::move(rings.processor),
                                            std::move(rings.record), rings.shared,
                                            std::make_shared<vorn_native_audio::render::Routes>(),
                                            std::make_shared<ai::clock::AnchorCell>()};
  auto made = at::AudioTracks::create({std::move(port), 48'000, nullptr, {}, {}, {}});
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  at::AudioTracks& tracks = **made;
  double t = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Simulated time: each call sees 2 ms more, though the calls run back to back without waiting.
    t += tick_seconds;
    tracks.pump(t);
    benchmark::ClobberMemory();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                         static_cast<double>(state.iterations());
  // A mean of 10 µs gives 100 × 0.00001 / 0.002 = 0.5 here and 1 in bound_ratio.
  state.counters["tick_share_%"] = 100.0 * seconds / tick_seconds;
  state.counters["bound_ratio"] = seconds / 10e-6;
}
BENCHMARK(pump_idle)->Name("audio_tracks/pump/idle");

void peaks(benchmark::State& state) {
  const std::vector<float> take = tone(2 * 44'100 * 60);
  paired(
      state, "sum_us", [&] { benchmark::DoNotOptimize(at::peaks(take, 2, 44'100)); },
      [&] {
        float sum = 0.0f;
        for (std::size_t i = 0; i < take.size(); i += 2) sum += take[i] + take[i + 1];
        benchmark::DoNotOptimize(sum);
      });
}
BENCHMARK(peaks)->Name("audio_tracks/peaks")->Iterations(20)->Unit(benchmark::kMillisecond);

void load_take(benchmark::State& state) {
  // The process id keeps two runs at once from sharing, and then deleting, one folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorn-bench-takes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<float> take = tone(2 * 44'100 * 60);
  {
    const auto head = ai::wav::header(44'100, 2, take.size() / 2);
    // The enclosing block closes this stream, which flushes the header and 21,168,000 sample bytes
    // before the timed load opens the file.
    std::ofstream out(dir / "take-1.wav", std::ios::binary);
    out.write(reinterpret_cast<const char*>(head->data()), static_cast<std::streamsize>(head->size()));
    out.write(reinterpret_cast<const char*>(take.data()), static_cast<std::streamsize>(take.size() * 4));
  }
  paired(
      state, "resample_us",
      [&] { benchmark::DoNotOptimize(at::load_take(dir / "take-1.wav", dir / "take-1.json", 48'000)); },
      [&] { benchmark::DoNotOptimize(ai::resample::resample_offline(take, 2, 48'000.0 / 44'100.0)); });
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(load_take)->Name("audio_tracks/load_take")->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
