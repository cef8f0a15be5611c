// The tone profile and the yardstick.
// "mcp/tone/profile/180s_held_chord" profiles 180 s of a held stereo chord at
// 48 kHz on one core (thread CPU time): "x_realtime" against its bound of 30,
// and "rss_growth_mb", how far the peak resident size rises above the input
// while it runs, against its bound of 1.5 times the prepared signal's bytes.
// "mcp/yardstick/measure/8_notes" times `measure` on an organ record of eight
// notes beside its five phrase renders alone, in the same run: "ratio" is the
// measurement's wall time over the renders' (bound 1.5).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <string>

#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/capture/signal.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render_phrase.h"
#include "mcp/src/tone/tone.h"
#include "mcp/src/yardstick/yardstick.h"

namespace {

namespace tone = vorn_mcp::tone;
namespace yardstick = vorn_mcp::yardstick;
namespace lab = vorn_instrument_lab;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A line of /proc/self/status in KiB.
double status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stod(line.substr(key.size()));
  return 0;
}

// Starts the peak resident size afresh from the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A C major triad with a few partials each, the right channel a little apart.
vorn_audio_assets::wav::Audio held_chord(double seconds) {
  vorn_audio_assets::wav::Audio a;
  a.rate = 48000;
  const std::size_t n = static_cast<std::size_t>(seconds * 48000);
  a.left.resize(n);
  a.right.resize(n);
  const double keys[] = {261.63, 329.63, 392.0};
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    double l = 0, r = 0;
    for (double f : keys)
      for (int h = 1; h <= 4; ++h) {
        l += std::sin(2 * std::numbers::pi * f * h * t) / (4.0 * h);
        r += std::sin(2 * std::numbers::pi * f * h * t + 0.3 * h) / (4.0 * h);
      }
    a.left[i] = static_cast<float>(0.3 * l);
    a.right[i] = static_cast<float>(0.3 * r);
  }
  return a;
}

void tone_profile(benchmark::State& state) {
  const auto audio = held_chord(180.0);
  // Left, right, mono and the source mono, in doubles.
  const double signal_mb = 4.0 * static_cast<double>(audio.left.size()) * 8.0 / 1048576.0;
  double seconds = 0, growth_mb = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    reset_peak();
    const double before = status_kib("VmRSS:");
    const double t = thread_cpu_seconds();
    const tone::Profile p = tone::profile(audio);
    seconds += thread_cpu_seconds() - t;
    growth_mb = std::max(growth_mb, (status_kib("VmHWM:") - before) / 1024.0);
    benchmark::DoNotOptimize(p.level_db);
    ++runs;
  }
  const double per_run = seconds / static_cast<double>(std::max<std::size_t>(runs, 1));
  state.counters["profile_s"] = per_run;
  state.counters["x_realtime"] = 180.0 / per_run;
  state.counters["bound_x_realtime"] = 30;
  state.counters["rss_growth_mb"] = growth_mb;
  state.counters["bound_rss_growth_mb"] = 1.5 * signal_mb;
}
BENCHMARK(tone_profile)->Name("mcp/tone/profile/180s_held_chord")->Unit(benchmark::kMillisecond)->Iterations(2);

void yardstick_measure(benchmark::State& state) {
  lab::phrase::Phrase notes;
  for (int i = 0; i < 8; ++i) notes.notes.push_back({static_cast<double>(60 + 2 * i), 0.7, 0.5 * i, 0.45});
  notes.tail = 1.0;
  lab::Options options;
  options.helpers = true;
  auto organ = lab::render::Definition::from_arg("organ");
  auto record = organ ? lab::render_phrase(*organ, notes, options) : std::unexpected(std::string("organ"));
  if (!record) {
    state.SkipWithError("the organ record did not render");
    return;
  }
  const lab::capture::CaptureReport report = lab::capture::analyze(record->audio, {});
  const lab::phrase::Phrase phrase = yardstick::phrase(report).phrase;
  using clock = std::chrono::steady_clock;
  double renders_s = 0, measure_s = 0;
  for (auto _ : state) {
    auto t = clock::now();
    for (std::string_view id : yardstick::builtins) {
      auto definition = lab::render::Definition::from_arg(id);
      if (!definition) continue;
      auto played = lab::render_phrase(*definition, phrase, options);
      benchmark::DoNotOptimize(played.has_value());
    }
    renders_s += std::chrono::duration<double>(clock::now() - t).count();
    t = clock::now();
    const yardstick::Reading r = yardstick::measure(record->audio, report, "");
    measure_s += std::chrono::duration<double>(clock::now() - t).count();
    benchmark::DoNotOptimize(r.summary.has_value());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["renders_s"] = renders_s / runs;
  state.counters["measure_s"] = measure_s / runs;
  state.counters["ratio"] = measure_s / renders_s;
  state.counters["bound_ratio"] = 1.5;
}
BENCHMARK(yardstick_measure)->Name("mcp/yardstick/measure/8_notes")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
