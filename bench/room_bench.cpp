// The room and stereo analyses and the impulse response builder.
// "capture/room/60s_stopped" runs room::analyze and stereo::analyze over 60 s
// of 60 stopped harmonic notes played through our own synthetic stereo room
// (48 kHz), on one core (thread CPU time), against the bound of 2 s; the
// predelay search's own time and share are counters. The 180 s 96 kHz variant
// is the worst case the capture signal takes, with its time and peak RSS.
// "capture/impulse_response/2s_48k" builds the corrected response of a 2 s
// plan, against its bound of 0.5 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/impulse_response.h"
#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/src/capture/room/room.h"
#include "instrument-lab/src/capture/room/steps.h"
#include "instrument-lab/src/capture/room/synthesis.h"
#include "instrument-lab/src/capture/signal.h"
#include "instrument-lab/src/capture/stereo/stereo.h"

namespace {

namespace capture = vorn_instrument_lab::capture;
namespace room = capture::room;

// Counts only the calling thread's CPU time: waiting is left out, and so is work done on other
// threads. Only the difference between two readings on the same thread is meaningful.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Plan and seed are fixed, so each run asks for the same room. The impulse response benchmark
// starts from this plan too and replaces only rt60, so a change to the other fields moves both
// benchmarks. At 48 kHz the predelay is 720 samples.
room::ImpulsePlan bench_room() {
  room::ImpulsePlan plan;
  plan.rt60 = {0.8, 0.7, 0.6, 0.55, 0.5, 0.45, 0.4};
  plan.drr_db.fill(3.0);
  plan.predelay = 0.015;
  plan.stereo_correlation = 0.5;
  plan.seed = 11;
  return plan;
}

// 60 notes a second apart, each sounding 0.45 s and stopped by a 3 ms damper,
// in the synthetic room, at 48 kHz.
vorn_audio_assets::wav::Audio stopped_notes() {
  constexpr double rate = 48000.0;
  const std::size_t n = static_cast<std::size_t>(60.0 * rate);
  std::vector<double> dry(n, 0.0);
  for (std::size_t k = 0; k < 60; ++k) {
    // Pitches climb by semitones for two octaves and then start over: k = 0 gives 110 Hz, k = 12
    // gives 220 Hz, k = 23 about 415.3 Hz and k = 24 is 110 Hz again.
    const double f0 = 110.0 * std::pow(2.0, static_cast<double>(k % 24) / 12.0);
    const std::size_t first = k * static_cast<std::size_t>(rate);
    // Each note writes 28800 samples from the start of its own second, so the dry notes never
    // overlap. The last one ends at 59 * 48000 + 28800 = 2860800, inside the 2880000 samples of
    // the buffer; longer notes or a later start would need a bounds check.
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.6 * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      double x = 0;
      // Harmonics stop below 10 kHz, well under half the sample rate, so none alias: 110 Hz gets
      // 90 of them, 220 Hz gets 45. The phase offset h keeps them from all starting at zero
      // together.
      for (int h = 1; h * f0 < 10000.0; ++h) x += std::sin(2 * std::numbers::pi * f0 * h * t + h) / std::sqrt(h);
      // A 4 ms linear attack, a slow decay while the note is held, and from 0.45 s the damper: 9
      // ms later its factor is exp(-3), about 0.05. The rest of the 0.6 s is left to that fade.
      const double env = std::min(t / 0.004, 1.0) * std::exp(-1.5 * t) * (t < 0.45 ? 1.0 : std::exp(-(t - 0.45) / 0.003));
      dry[first + i] = 0.05 * x * env;
    }
  }
  const auto ir = room::with_direct(room::synthesize(bench_room(), rate));
  // The transform must hold the dry signal plus the whole response, because a product of spectra
  // convolves in a circle: with a shorter size the end of the room's tail would wrap round onto
  // the first notes.
  const std::size_t size = capture::dsp::next_pow2(n + ir.left.size());
  const auto fft = capture::dsp::Fft::create(size);
  std::vector<double> xr(size, 0.0), xi(size, 0.0), hr(size, 0.0), hi(size, 0.0);
  std::copy(dry.begin(), dry.end(), xr.begin());
  std::copy(ir.left.begin(), ir.left.end(), hr.begin());
  // The right response goes in the imaginary part, so one transform carries both channels.
  std::copy(ir.right.begin(), ir.right.end(), hi.begin());
  fft.forward(xr, xi);
  fft.forward(hr, hi);
  // The dry signal is real, so one product gives left + i * right.
  for (std::size_t k = 0; k < size; ++k) {
    const std::complex<double> p = std::complex<double>(xr[k], xi[k]) * std::complex<double>(hr[k], hi[k]);
    xr[k] = p.real();
    xi[k] = p.imag();
  }
  fft.run(xr, xi, true);
  vorn_audio_assets::wav::Audio a;
  a.rate = 48000;
  // Only the first n samples are kept, so any tail past the minute is cut and the signal lasts
  // exactly 60 s.
  a.left.resize(n);
  a.right.resize(n);
  std::uint32_t s = 7;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits of the generator map to -1 up to just under 1, scaled to 1e-5. The same
    // value is added to the left and subtracted from the right, and the fixed seed repeats it on
    // every run.
    const double hiss = 1e-5 * (static_cast<double>(s >> 8) / 8388608.0 - 1.0);
    a.left[i] = static_cast<float>(xr[i] + hiss);
    a.right[i] = static_cast<float>(xi[i] - hiss);
  }
  return a;
}

// Three times the minute, at twice the rate (linear interpolation).
vorn_audio_assets::wav::Audio worst_case(const vorn_audio_assets::wav::Audio& minute) {
  vorn_audio_assets::wav::Audio a;
  a.rate = 96000;
  const std::size_t n = minute.left.size();
  for (int copy = 0; copy < 3; ++copy)
    for (std::size_t i = 0; i < n; ++i) {
      // The last sample has no successor, so it is interpolated with itself; the joins between
      // copies are not smoothed. In all, 2880000 * 2 * 3 = 17280000 frames, which is 180 s at 96
      // kHz.
      const std::size_t j = std::min(i + 1, n - 1);
      a.left.push_back(minute.left[i]);
      a.left.push_back(0.5f * (minute.left[i] + minute.left[j]));
      a.right.push_back(minute.right[i]);
      a.right.push_back(0.5f * (minute.right[i] + minute.right[j]));
    }
  return a;
}

void capture_room(benchmark::State& state) {
  const auto minute = stopped_notes();
  const auto audio = state.range(0) == 60 ? minute : worst_case(minute);
  const auto signal = capture::Signal::create(audio);
  const auto floor = capture::noise::measure(signal);
  // Without a measured floor the detector gets minus infinity, which lies below any finite level,
  // instead of a level that was not measured.
  const auto events =
      capture::onsets::detect(signal, floor.measured ? floor.level_dbfs : -std::numeric_limits<double>::infinity()).events;
  double t_room = 0, t_stereo = 0;
  std::size_t runs = 0;
  // Kept outside the loop because the predelay timing and the counters below read the last
  // analysis.
  room::Room last;
  for (auto _ : state) {
    double t = thread_cpu_seconds();
    last = room::analyze(signal, events, floor.quiet_spans);
    t_room += thread_cpu_seconds() - t;
    t = thread_cpu_seconds();
    const auto image = capture::stereo::analyze(signal, floor.level_dbfs);
    t_stereo += thread_cpu_seconds() - t;
    benchmark::DoNotOptimize(image.correlation);
    ++runs;
  }
  // The predelay search alone, on the transitions the analysis used.
  const auto e = room::envelopes(signal, floor.quiet_spans);
  std::vector<std::optional<std::size_t>> stops(events.size());
  for (std::size_t j = 0; j < events.size(); ++j) stops[j] = room::find_stop(e, events, j);
  std::vector<double> taus;
  // Only bands whose decay came from releases and has a value count. If none qualifies, the search
  // is skipped and its counters stay 0.
  for (std::size_t b : {4, 5, 6})
    if (last.bands[b].kind == "release" && last.bands[b].rt60) taus.push_back(*last.bands[b].rt60);
  double t_predelay = 0;
  if (!taus.empty()) {
    std::vector<double> high(e.frames);
    for (std::size_t k = 0; k < e.frames; ++k) high[k] = e.power[5][k] + e.power[4][k] + e.power[6][k];
    // The floors are summed over the same three bands as the power, so the two stay comparable. An
    // rt60 is a 60 dB fall, a factor of a million in power, so dividing by ln(1e6), about 13.8,
    // gives the time constant: 0.5 s becomes about 0.036 s.
    const auto transitions = room::transitions_of(high, e.floor[4] + e.floor[5] + e.floor[6],
                                                  capture::dsp::median(taus) / room::ln_million, events, stops, e.frames);
    if (!transitions.empty()) {
      const double t = thread_cpu_seconds();
      benchmark::DoNotOptimize(room::search_predelay(transitions).best);
      t_predelay = thread_cpu_seconds() - t;
    }
  }
  const double r = static_cast<double>(std::max<std::size_t>(runs, 1));
  const double total = (t_room + t_stereo) / r;
  const double seconds = signal.duration();
  state.counters["room_s"] = t_room / r;
  state.counters["stereo_s"] = t_stereo / r;
  state.counters["total_s"] = total;
  if (state.range(0) == 60) state.counters["bound_s"] = 2.0;
  // Seconds of audio per second of CPU: 60 s analyzed in 2 s gives 30.
  state.counters["x_realtime"] = seconds / total;
  state.counters["predelay_s"] = t_predelay;
  state.counters["predelay_share"] = t_predelay / std::max(t_room / r, 1e-12);
  state.counters["transitions"] = static_cast<double>(last.transitions);
  state.counters["releases"] = static_cast<double>(last.releases);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The peak belongs to the whole process, so it includes building the signal and any benchmark
  // run earlier. Linux reports it in KiB, hence the division.
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(capture_room)->Name("capture/room/60s_stopped")->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(capture_room)->Name("capture/room/180s_96k_worst")->Arg(180)->Unit(benchmark::kMillisecond)->Iterations(1);

void capture_impulse_response(benchmark::State& state) {
  room::ImpulsePlan plan = bench_room();
  // Lengthens the decay in all seven bands, the longest to 2 s.
  plan.rt60 = {2.0, 1.8, 1.6, 1.4, 1.2, 1.0, 0.8};
  double spent = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    const double t = thread_cpu_seconds();
    const auto ir = capture::impulse_response(plan, 48000);
    spent += thread_cpu_seconds() - t;
    benchmark::DoNotOptimize(ir.data());
    ++runs;
  }
  state.counters["seconds"] = spent / static_cast<double>(std::max<std::size_t>(runs, 1));
  state.counters["bound_s"] = 0.5;
}
BENCHMARK(capture_impulse_response)->Name("capture/impulse_response/2s_48k")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
