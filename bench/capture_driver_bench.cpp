// The whole capture analysis. "capture/analyze/60s_session" runs analyze,
// to_json and summary on a 60 s stereo FluidSynth piano session of 60 notes,
// one core (thread CPU time), each part's seconds against the whole's bound of
// 4 s. "capture/analyze/20s_note" is one held note of 20 s against 1 s (a fit
// analyses a dozen renders). "capture/analyze/180s_96k_held" is the worst
// case of the pitch series, one note held for 180 s at 96 kHz, with its time
// and the process's peak RSS against 1.5 GiB. Each also times the stages one
// by one ("room_s", "onsets_s", ...), outside the timed loop.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <numbers>

#include "bench/fluidsynth_peer.h"
#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/capture/onsets.h"

namespace {

namespace capture = vorn_instrument_lab::capture;
using vorn_audio_assets::wav::Audio;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Notes of one second each, keys over four octaves, the room of a plain reverb.
Audio session() {
  Audio a;
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setnum(settings, "synth.sample-rate", 48000.0);
  fluid_settings_setint(settings, "synth.reverb.active", 1);
  fluid_settings_setint(settings, "synth.chorus.active", 0);
  fluid_synth_t* synth = new_fluid_synth(settings);
  const int font = fluid_synth_sfload(synth, vorn_bench::FluidPeer::sound_font, 1);
  if (font != FLUID_FAILED && fluid_synth_program_select(synth, 0, font, 0, 0) == FLUID_OK) {
    const std::size_t step = 48000;
    a.rate = 48000;
    a.left.resize(60 * step);
    a.right.resize(60 * step);
    for (std::size_t k = 0; k < 60; ++k) {
      fluid_synth_noteon(synth, 0, 36 + static_cast<int>(k % 48), 50 + static_cast<int>((k * 13) % 70));
      fluid_synth_write_float(synth, static_cast<int>(step * 3 / 4), a.left.data() + k * step, 0, 1,
                              a.right.data() + k * step, 0, 1);
      fluid_synth_noteoff(synth, 0, 36 + static_cast<int>(k % 48));
      fluid_synth_write_float(synth, static_cast<int>(step / 4), a.left.data() + k * step + step * 3 / 4, 0, 1,
                              a.right.data() + k * step + step * 3 / 4, 0, 1);
    }
  }
  delete_fluid_synth(synth);
  delete_fluid_settings(settings);
  return a;
}

// One 220 Hz note with three partials after a second of quiet, held to the end.
Audio held(double seconds, std::uint32_t rate) {
  Audio a;
  a.rate = rate;
  const auto n = static_cast<std::size_t>(seconds * rate);
  a.left.resize(n);
  std::uint32_t s = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    s = s * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(s >> 8) / 8388608.0 - 1.0) * 1e-4;
    double x = 0;
    if (t >= 1.0)
      for (int k = 1; k <= 3; ++k) x += 0.3 / k * std::sin(2 * std::numbers::pi * 220 * k * t);
    a.left[i] = static_cast<float>(x * std::exp(-0.05 * std::max(t - 1.0, 0.0)) + hiss);
  }
  a.right = a.left;
  return a;
}

// The stages of `analyze` one by one, in its order and with its inputs, so
// each one's share of the whole shows.
void stages(benchmark::State& state, const Audio& audio) {
  namespace c = capture;
  std::vector<std::pair<const char*, double>> seconds;
  double t = thread_cpu_seconds();
  const auto lap = [&](const char* name) {
    const double now = thread_cpu_seconds();
    seconds.emplace_back(name, now - t);
    t = now;
  };
  const auto signal = c::Signal::create(audio);
  lap("signal_s");
  auto floor = c::noise::measure(signal);
  const double level = floor.measured ? floor.level_dbfs : -INFINITY;
  lap("noise_s");
  const auto found = c::onsets::detect(signal, level);
  floor.crackle = c::noise::crackle(signal, found.events);
  lap("onsets_s");
  const auto notes = c::notes::analyze(signal, found.events, {}, floor.clean ? level : -INFINITY);
  lap("notes_s");
  const auto room = c::room::analyze(signal, found.events, floor.quiet_spans);
  lap("room_s");
  std::vector<double> partials;
  for (const auto& n : notes)
    if (n.pitch)
      for (int k = 1; k <= 8; ++k) partials.push_back(k * n.pitch->hz);
  benchmark::DoNotOptimize(c::tone::analyze(signal, floor, partials, INFINITY).confidence);
  lap("tone_s");
  benchmark::DoNotOptimize(c::dynamics::analyze(signal, notes, room.stops, level).confidence);
  lap("dynamics_s");
  benchmark::DoNotOptimize(c::saturation::analyze(signal, notes, room.stops).confidence);
  lap("saturation_s");
  benchmark::DoNotOptimize(c::modulation::analyze(signal, notes, room.stops, floor.spectrum).confidence);
  lap("modulation_s");
  benchmark::DoNotOptimize(c::stereo::analyze(signal, level).confidence);
  lap("stereo_s");
  for (const auto& [name, s] : seconds) state.counters[name] = s;
}

void run(benchmark::State& state, const Audio& audio, double bound_s) {
  double analyze_s = 0, json_s = 0, summary_s = 0;
  std::size_t runs = 0, notes = 0;
  for (auto _ : state) {
    double t = thread_cpu_seconds();
    const auto report = capture::analyze(audio, {});
    analyze_s += thread_cpu_seconds() - t;
    t = thread_cpu_seconds();
    const auto doc = report.to_json();
    json_s += thread_cpu_seconds() - t;
    t = thread_cpu_seconds();
    const auto text = report.summary();
    summary_s += thread_cpu_seconds() - t;
    benchmark::DoNotOptimize(doc.size());
    benchmark::DoNotOptimize(text.data());
    notes = report.instrument.notes.size();
    ++runs;
  }
  const double r = static_cast<double>(std::max<std::size_t>(runs, 1));
  const double total = (analyze_s + json_s + summary_s) / r;
  const double seconds = static_cast<double>(audio.left.size()) / audio.rate;
  state.counters["analyze_s"] = analyze_s / r;
  state.counters["to_json_s"] = json_s / r;
  state.counters["summary_s"] = summary_s / r;
  state.counters["total_s"] = total;
  state.counters["bound_s"] = bound_s;
  state.counters["x_realtime"] = seconds / total;
  state.counters["notes"] = static_cast<double>(notes);
  stages(state, audio);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void capture_session(benchmark::State& state) {
  const auto audio = session();
  if (audio.left.empty()) return state.SkipWithError("FluidSynth");
  run(state, audio, 4.0);
}
BENCHMARK(capture_session)->Name("capture/analyze/60s_session")->Unit(benchmark::kMillisecond)->Iterations(2);

void capture_note(benchmark::State& state) { run(state, held(20, 48000), 1.0); }
BENCHMARK(capture_note)->Name("capture/analyze/20s_note")->Unit(benchmark::kMillisecond)->Iterations(2);

void capture_worst(benchmark::State& state) {
  run(state, held(180, 96000), 0);
  state.counters["bound_rss_mb"] = 1536;
}
BENCHMARK(capture_worst)->Name("capture/analyze/180s_96k_held")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
