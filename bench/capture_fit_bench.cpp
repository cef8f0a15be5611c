// The capture fit. "capture/fit/20s_notes" analyses and fits a 20 s
// FluidSynth piano take of nine single notes in a reverb at 48 kHz against the
// capture tools' promise of 25 s, with one probe render, one analysis of the
// recording and the process's peak RSS as counters. "capture/fit/60s_notes"
// fits a 60 s take and reports the fit's seconds per recorded second (aim at
// most 1). "capture/fit/write_library_9_zones" writes the nine-zone folder of
// the 20 s fit against 100 ms.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>

#include "bench/fluidsynth_peer.h"
#include "instrument-lab/src/capture/fit/library.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument-lab/src/render_phrase.h"

namespace {

namespace capture = vorn_instrument_lab::capture;
namespace fit = vorn_instrument_lab::capture::fit;
using vorn_audio_assets::wav::Audio;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change to the system time cannot distort a measurement.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `count` piano notes 2 s apart over three octaves, each held a second, with
// the synth's own reverb as the room.
Audio take(std::size_t count, double seconds) {
  // The left channel stays empty unless the sound font loads and the program is selected; fit_20s
  // and fit_60s take an empty channel as the sign of failure.
  Audio a;
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setnum(settings, "synth.sample-rate", 48000.0);
  fluid_settings_setint(settings, "synth.reverb.active", 1);
  fluid_settings_setint(settings, "synth.chorus.active", 0);
  fluid_synth_t* synth = new_fluid_synth(settings);
  const int font = fluid_synth_sfload(synth, vorn_bench::FluidPeer::sound_font, 1);
  if (font != FLUID_FAILED && fluid_synth_program_select(synth, 0, font, 0, 0) == FLUID_OK) {
    a.rate = 48000;
    const auto total = static_cast<std::size_t>(seconds * 48000);
    a.left.resize(total);
    a.right.resize(total);
    std::size_t at = 0;
    const auto write = [&](std::size_t frames) {
      // Clamping to the frames left lets a caller ask for more than fits: a count too large for
      // `seconds` loses its last notes instead of writing past the buffers.
      frames = std::min(frames, total - at);
      fluid_synth_write_float(synth, static_cast<int>(frames), a.left.data() + at, 0, 1, a.right.data() + at, 0, 1);
      at += frames;
    };
    // Half a second of lead-in, then two seconds a note: nine notes end at 18.5 s of 20 and 28
    // notes at 56.5 s of 60, and the closing write fills the rest with the reverb's tail.
    write(24000);
    for (std::size_t k = 0; k < count; ++k) {
      // Steps of seven semitones folded into 48 to 83 give 48, 55, 62, 69, 76, 83, 54, 61, 68 for
      // nine notes. As 7 and 36 share no factor, no key repeats within 36 notes.
      const int key = 48 + static_cast<int>((k * 7) % 36);
      fluid_synth_noteon(synth, 0, key, k % 3 == 2 ? 50 : 100);
      write(48000);
      fluid_synth_noteoff(synth, 0, key);
      write(48000);
    }
    write(total);
  }
  // The synth was made from these settings and must be deleted before them.
  delete_fluid_synth(synth);
  delete_fluid_settings(settings);
  return a;
}

struct Fitted {
  std::optional<fit::CaptureResult> result;
  double seconds = 0;
  std::string error;
};

Fitted run_fit(const Audio& audio) {
  Fitted out;
  const auto start = Clock::now();
  const auto report = capture::analyze(audio, {});
  auto result = fit::fit(report, audio, {});
  // The clock stops before the result is moved out, so the figure covers the analysis and the fit,
  // not the rendering of the take.
  out.seconds = since(start);
  if (result)
    out.result = std::move(*result);
  else
    out.error = result.error();
  return out;
}

const Fitted& twenty() {
  // The static runs the take and the fit once, at the first call, so write_nine pays for them
  // before its timed loop starts.
  static const Fitted fitted = run_fit(take(9, 20));
  return fitted;
}

void peak_rss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the division. It is the high-water mark of the whole
  // process, so benchmarks that ran earlier count in it too.
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void fit_20s(benchmark::State& state) {
  const Audio audio = take(9, 20);
  if (audio.left.empty()) return state.SkipWithError("FluidSynth");
  double total = 0;
  for (auto _ : state) {
    const auto fitted = run_fit(audio);
    if (!fitted.result) return state.SkipWithError(fitted.error.c_str());
    total = fitted.seconds;
    state.SetIterationTime(fitted.seconds);
  }
  // One analysis of the recording and one probe render, timed alone.
  auto start = Clock::now();
  const auto report = capture::analyze(audio, {});
  state.counters["analysis_s"] = since(start);
  vorn_instrument_lab::render::Definition probe;
  // The definition is dumped to JSON before the clock restarts, so that only the render is timed.
  probe.what = vorn_base::json::dump(fit::probe_definition());
  start = Clock::now();
  const auto rendered = vorn_instrument_lab::render_phrase(probe, fit::probe_phrase(1.4), {});
  state.counters["probe_render_s"] = since(start);
  state.counters["total_s"] = total;
  state.counters["bound_s"] = 25;
  state.counters["zones"] = static_cast<double>(report.instrument.notes.size());
  peak_rss(state);
  benchmark::DoNotOptimize(rendered);
}
BENCHMARK(fit_20s)->Name("capture/fit/20s_notes")->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void fit_60s(benchmark::State& state) {
  const Audio audio = take(28, 60);
  if (audio.left.empty()) return state.SkipWithError("FluidSynth");
  double total = 0;
  for (auto _ : state) {
    const auto fitted = run_fit(audio);
    if (!fitted.result) return state.SkipWithError(fitted.error.c_str());
    total = fitted.seconds;
    state.SetIterationTime(fitted.seconds);
  }
  state.counters["total_s"] = total;
  // The 60 must match the length passed to take; a fit of 45 s would read 0.75.
  state.counters["x_realtime"] = total / 60.0;
  state.counters["aim_x_realtime"] = 1.0;
  peak_rss(state);
}
BENCHMARK(fit_60s)->Name("capture/fit/60s_notes")->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void write_nine(benchmark::State& state) {
  const auto& fitted = twenty();
  if (!fitted.result || !fitted.result->instrument) return state.SkipWithError("the 20 s fit made no instrument");
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-fit-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern must be a writable string and root can only
  // be built from it afterwards.
  if (!mkdtemp(pattern.data())) return state.SkipWithError("mkdtemp");
  const std::filesystem::path root = pattern;
  for (auto _ : state) {
    const auto folder = fit::library::write_library(*fitted.result, root);
    if (!folder) return state.SkipWithError(folder.error().c_str());
  }
  state.counters["zones"] = static_cast<double>(fitted.result->instrument->zones.size());
  state.counters["bound_ms"] = 100;
  std::error_code ignored;
  // The error_code overload keeps a failed clean-up from throwing out of the benchmark.
  std::filesystem::remove_all(root, ignored);
}
BENCHMARK(write_nine)->Name("capture/fit/write_library_9_zones")->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
