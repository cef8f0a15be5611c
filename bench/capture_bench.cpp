// The capture analysis's first half. "capture/fft/ours" is our double FFT
// beside FFTW's double plan (FFTW_MEASURE, in place, interleaved), planned
// outside the timing; "vs_fftw" is the median of paired batch ratios (ours over
// FFTW, thread CPU time), "bound" the ratio it must stay under.
// "capture/stages" runs signal, noise floor, onsets, crackle and notes over a
// 60 s stereo FluidSynth piano recording of 60 notes, one core, with each
// stage's seconds, the whole against its bound of 1.5 s, and the peak RSS.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "bench/fluidsynth_peer.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/notes.h"
#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/src/capture/signal.h"

namespace {

namespace capture = vorn_instrument_lab::capture;

// Fftw and Ours each own a pre-filled buffer and offer the same run(), so batch_seconds can time
// either one. capture_fft_ours lets the library time our transform alone, then alternates batches
// of both and reports the median ratio. capture_stages takes its recording from piano and passes
// it down a chain in which later stages use earlier results, so their order is fixed. The batches
// and stages are timed by this thread's CPU clock, which leaves out waiting and work done on other
// threads.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Advances the caller's state, wrapping modulo 2^32, and maps its top 24 bits to [-1, 1); the low
// bits of such a generator repeat too soon to use. From s = 1 the state becomes 1015568748, the
// shift gives 3967065 and the result is about -0.527.
double noise_value(std::uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return static_cast<double>(s >> 8) / 8388608.0 - 1.0;
}

class Fftw {
 public:
  explicit Fftw(std::size_t n) : data_(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n))) {
    // FFTW_MEASURE overwrites the array while planning, so the buffer is filled only afterwards.
    plan_ = fftw_plan_dft_1d(static_cast<int>(n), data_, data_, FFTW_FORWARD, FFTW_MEASURE);
    std::uint32_t s = 1;
    // Real before imaginary and seed 1, as in Ours, so both transforms start from the same values.
    for (std::size_t i = 0; i < n; ++i) data_[i][0] = noise_value(s), data_[i][1] = noise_value(s);
  }
  ~Fftw() {
    fftw_destroy_plan(plan_);
    fftw_free(data_);
  }
  // The class owns a raw buffer and plan; a copy would release both twice.
  Fftw(const Fftw&) = delete;
  Fftw& operator=(const Fftw&) = delete;
  void run() {
    fftw_execute(plan_);
    benchmark::DoNotOptimize(data_);
    benchmark::ClobberMemory();
  }

 private:
  fftw_complex* data_;
  fftw_plan plan_;
};

class Ours {
 public:
  explicit Ours(std::size_t n) : fft_(capture::dsp::Fft::create(n)), re_(n), im_(n) {
    std::uint32_t s = 1;
    for (std::size_t i = 0; i < n; ++i) re_[i] = noise_value(s), im_[i] = noise_value(s);
  }
  void run() {
    fft_.forward(re_, im_);
    benchmark::DoNotOptimize(re_.data());
    benchmark::ClobberMemory();
  }

 private:
  capture::dsp::Fft fft_;
  std::vector<double> re_, im_;
};

// Reads the clock once around the whole batch, so its cost and resolution are spread over count
// runs.
template <class T>
double batch_seconds(T& t, int count) {
  const double t0 = thread_cpu_seconds();
  for (int i = 0; i < count; ++i) t.run();
  return thread_cpu_seconds() - t0;
}

void capture_fft_fftw(benchmark::State& state) {
  Fftw fftw(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) fftw.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(capture_fft_fftw)->Name("capture/fft/fftw_double")->RangeMultiplier(4)->Range(256, 65536);

void capture_fft_ours(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Ours ours(n);
  for (auto _ : state) ours.run();
  state.SetItemsProcessed(state.iterations());
  Fftw fftw(n);
  // Keeps batches of similar size in points: 1562 runs at n = 256, 6 at 65536. The floor of 1
  // matters only above 400000.
  const int count = std::max(1, static_cast<int>(400000 / n));
  std::vector<double> ratios;
  // The two batches of a round run back to back, so a slow spell tends to hit both and largely
  // cancel in their ratio.
  for (int round = 0; round < 41; ++round) {
    const double a = batch_seconds(ours, count);
    const double b = batch_seconds(fftw, count);
    if (b > 0.0) ratios.push_back(a / b);
  }
  // Only the middle element has to be in place; with 41 ratios that is index 20.
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
  state.counters["vs_fftw"] = ratios[ratios.size() / 2];
  state.counters["bound"] = 1.1;
}
BENCHMARK(capture_fft_ours)->Name("capture/fft/ours")->RangeMultiplier(4)->Range(256, 65536);

// On a missing sound font or preset the result stays empty, which the caller must check before
// using its rate or samples.
vorn_audio_assets::wav::Audio piano(double rate) {
  vorn_audio_assets::wav::Audio a;
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setnum(settings, "synth.sample-rate", rate);
  fluid_settings_setint(settings, "synth.reverb.active", 0);
  fluid_settings_setint(settings, "synth.chorus.active", 0);
  fluid_synth_t* synth = new_fluid_synth(settings);
  const int font = fluid_synth_sfload(synth, vorn_bench::FluidPeer::sound_font, 1);
  if (font != FLUID_FAILED && fluid_synth_program_select(synth, 0, font, 0, 0) == FLUID_OK) {
    const std::size_t total = static_cast<std::size_t>(60.0 * rate), step = static_cast<std::size_t>(rate);
    a.rate = static_cast<std::uint32_t>(rate);
    a.left.resize(total);
    a.right.resize(total);
    // Keys climb from 36 to 83 and wrap at k = 48; velocities stay within 50 to 119. For k = 59
    // that is key 47 at velocity 117.
    for (std::size_t k = 0; k < 60; ++k) {
      fluid_synth_noteon(synth, 0, 36 + static_cast<int>(k % 48), 50 + static_cast<int>((k * 13) % 70));
      fluid_synth_write_float(synth, static_cast<int>(step), a.left.data() + k * step, 0, 1, a.right.data() + k * step, 0, 1);
      // Sent after the note's full second is rendered, so its release sounds under the next note.
      fluid_synth_noteoff(synth, 0, 36 + static_cast<int>(k % 48));
    }
  }
  delete_fluid_synth(synth);
  delete_fluid_settings(settings);
  return a;
}

void capture_stages(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto audio = piano(rate);
  if (audio.left.empty()) {
    state.SkipWithError("FluidSynth");
    return;
  }
  double t_signal = 0, t_noise = 0, t_onsets = 0, t_crackle = 0, t_notes = 0;
  std::size_t events = 0, runs = 0;
  // Thread CPU time: the bound is one core's work, whatever else the machine runs.
  auto since = [](double t) { return thread_cpu_seconds() - t; };
  for (auto _ : state) {
    double t = thread_cpu_seconds();
    const auto signal = capture::Signal::create(audio);
    t_signal += since(t);
    t = thread_cpu_seconds();
    // Not const: crackle is filled in below, once the onsets it depends on are known.
    auto floor = capture::noise::measure(signal);
    t_noise += since(t);
    t = thread_cpu_seconds();
    // Without a measured floor, minus infinity is passed, a level below that of any signal.
    const auto found = capture::onsets::detect(signal, floor.measured ? floor.level_dbfs : -std::numeric_limits<double>::infinity());
    t_onsets += since(t);
    t = thread_cpu_seconds();
    floor.crackle = capture::noise::crackle(signal, found.events);
    t_crackle += since(t);
    t = thread_cpu_seconds();
    const auto notes = capture::notes::analyze(signal, found.events, {},
                                               floor.clean ? floor.level_dbfs : -std::numeric_limits<double>::infinity());
    t_notes += since(t);
    benchmark::DoNotOptimize(notes.data());
    events = found.events.size();
    ++runs;
  }
  // Avoids dividing by zero if the loop never ran.
  const double r = static_cast<double>(std::max<std::size_t>(runs, 1));
  state.counters["signal_s"] = t_signal / r;
  state.counters["noise_s"] = t_noise / r;
  state.counters["onsets_s"] = t_onsets / r;
  state.counters["crackle_s"] = t_crackle / r;
  state.counters["notes_s"] = t_notes / r;
  const double total = (t_signal + t_noise + t_onsets + t_crackle + t_notes) / r;
  state.counters["total_s"] = total;
  state.counters["bound_s"] = 1.5;
  state.counters["x_realtime"] = 60.0 / total;
  state.counters["events"] = static_cast<double>(events);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is the peak of the whole process so far, so rendering the
  // piano and earlier benchmarks count too.
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(capture_stages)->Name("capture/stages/60s_piano")->Arg(48000)->Arg(96000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
