// The space blocks per frame at 48 kHz, and one second of stereo audio through
// the network reverb and the plate beside the same second through sox's
// reverb effect (a process run on a temporary WAV file, timed in this run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/src/frame.h"
#include "base/src/saturate.h"
#include "dsp/chain/src/impulse.h"
#include "dsp/chain/src/plate.h"
#include "dsp/chain/src/reverb.h"
#include "dsp/chain/src/soundboard.h"
#include "dsp/chain/src/spring.h"
#include "dsp/chain/src/string_resonance.h"

namespace {

using namespace vorn_dsp::chain;

constexpr double rate = 48000.0;

const std::vector<double> reverb_values{0.5, 1.8, 0.02, 0.4, 4500, 0.7, 0.3, 1, 0.3, 80, 12000, 20, 1, 0.25};
const std::vector<double> plate_values{2.4, 0.01, 0.5, 5000, 120, 1, 1};

// A steady mix of two tones and a click train, the same every run.
vorn_base::Frame input(std::uint32_t n) {
  const double t = static_cast<double>(n % 48000) / rate;
  const double x = 0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1830 * t) +
                   (n % 6000 == 0 ? 0.5 : 0.0);
  return {static_cast<float>(x), static_cast<float>(-0.7 * x)};
}

template <typename Block>
void per_frame(benchmark::State& state, Block& block) {
  std::uint32_t n = 0;
  for (auto _ : state) {
    auto [l, r] = input(n++);
    block.process(l, r);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void reverb_frame(benchmark::State& state) {
  reverb::Reverb b(reverb_values, 7, rate);
  per_frame(state, b);
}
BENCHMARK(reverb_frame)->Name("reverb/stereo_frame/48k");

void impulse_frame(benchmark::State& state) {
  // A two-second decaying noise response.
  ImpulseData ir;
  std::uint32_t s = 1;
  for (std::size_t i = 0; i < 96000; ++i) {
    s = s * 1664525u + 1013904223u;
    const double noise = static_cast<double>(s) / 2147483648.0 - 1.0;
    ir.left.push_back(static_cast<float>(noise * std::exp(-3.0 * static_cast<double>(i) / 96000.0)));
  }
  ir.rate = rate;
  auto b = impulse::ImpulseReverb::make(std::vector<double>{0, 0, 20, 20000, 1, 0.25}, ir, rate);
  if (!b) {
    state.SkipWithError(message(b.error()).c_str());
    return;
  }
  per_frame(state, *b);
}
BENCHMARK(impulse_frame)->Name("impulse/stereo_frame/48k");

void soundboard_frame(benchmark::State& state) {
  soundboard::Soundboard b(std::vector<double>{-14, 0.5, 0.18, 0, -16, 0.3, 0.7, 1}, rate);
  per_frame(state, b);
}
BENCHMARK(soundboard_frame)->Name("soundboard/stereo_frame/48k");

void plate_frame(benchmark::State& state) {
  plate::Plate b(plate_values, rate);
  per_frame(state, b);
}
BENCHMARK(plate_frame)->Name("plate/stereo_frame/48k");

void spring_frame(benchmark::State& state) {
  spring::Spring b(std::vector<double>{2, 4500, 6, 1, 1}, static_cast<std::uint8_t>(state.range(0)), rate);
  per_frame(state, b);
  state.counters["springs"] = static_cast<double>(state.range(0));
}
BENCHMARK(spring_frame)->Name("spring/stereo_frame/48k")->Arg(2)->Arg(3);

void strings_frame(benchmark::State& state) {
  // The largest bank: 48 strings.
  string_resonance::StringResonance b(std::vector<double>{-12, 5, 4000, 0.6, 0.25}, 60, 107, 1, rate);
  per_frame(state, b);
  state.counters["strings"] = static_cast<double>(b.resonators().size());
}
BENCHMARK(strings_frame)->Name("string_resonance/stereo_frame/48k");

// --- one second beside sox --------------------------------------------------

std::vector<vorn_base::Frame> one_second() {
  std::vector<vorn_base::Frame> out(48000);
  for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = input(i);
  return out;
}

void put(std::ofstream& f, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 16-bit stereo WAV of the test second.
bool write_wav(const std::filesystem::path& path) {
  const auto frames = one_second();
  std::ofstream f(path, std::ios::binary);
  const std::uint32_t data = static_cast<std::uint32_t>(frames.size()) * 4;
  f.write("RIFF", 4);
  put(f, 36 + data, 4);
  f.write("WAVEfmt ", 8);
  put(f, 16, 4);
  put(f, 1, 2);
  put(f, 2, 2);
  put(f, 48000, 4);
  put(f, 48000 * 4, 4);
  put(f, 4, 2);
  put(f, 16, 2);
  f.write("data", 4);
  put(f, data, 4);
  for (const auto& fr : frames) {
    for (const float v : {fr.left, fr.right}) {
      const auto s = vorn_base::saturate_cast<std::int16_t>(std::round(std::fmax(-1.0, std::fmin(1.0, v)) * 32767.0));
      put(f, static_cast<std::uint16_t>(s), 2);
    }
  }
  return static_cast<bool>(f);
}

struct SoxRun {
  std::filesystem::path in;
  std::filesystem::path out;
  std::string command;

  SoxRun() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string tag = "vorn_space_bench_" + std::to_string(::getpid());
    in = dir / (tag + "_in.wav");
    out = dir / (tag + "_out.wav");
    command = "sox -q -D '" + in.string() + "' '" + out.string() + "' reverb >/dev/null 2>&1";
  }
  ~SoxRun() {
    std::error_code ec;
    std::filesystem::remove(in, ec);
    std::filesystem::remove(out, ec);
  }
  bool ready() { return write_wav(in); }
  // Seconds of one sox run, or a negative value when it failed.
  double time() const {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) return -1.0;
    return std::chrono::duration<double>(t1 - t0).count();
  }
};

// The fastest of three sox runs.
double sox_seconds(const SoxRun& sox) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t = sox.time();
    if (t < 0) return -1.0;
    best = std::min(best, t);
  }
  return best;
}

template <typename Block>
void second_beside_sox(benchmark::State& state, Block& block) {
  SoxRun sox;
  if (!sox.ready()) {
    state.SkipWithError("could not write the temporary WAV file");
    return;
  }
  const auto frames = one_second();
  double ours = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : frames) {
      float l = f[0];
      float r = f[1];
      block.process(l, r);
      benchmark::DoNotOptimize(l);
      benchmark::DoNotOptimize(r);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    ours += s;
    state.SetIterationTime(s);
  }
  ours /= static_cast<double>(state.iterations());
  const double theirs = sox_seconds(sox);
  if (theirs < 0) {
    state.SkipWithError("sox reverb failed");
    return;
  }
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["sox_ms"] = theirs * 1e3;
  state.counters["sox_over_ours"] = theirs / ours;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
}

void reverb_second(benchmark::State& state) {
  reverb::Reverb b(reverb_values, 7, rate);
  second_beside_sox(state, b);
}
BENCHMARK(reverb_second)->Name("reverb/one_second_stereo_vs_sox/48k")->UseManualTime()->Unit(benchmark::kMillisecond);

void plate_second(benchmark::State& state) {
  plate::Plate b(plate_values, rate);
  second_beside_sox(state, b);
}
BENCHMARK(plate_second)->Name("plate/one_second_stereo_vs_sox/48k")->UseManualTime()->Unit(benchmark::kMillisecond);

// sox alone on the same second, process start included.
void sox_second(benchmark::State& state) {
  SoxRun sox;
  if (!sox.ready()) {
    state.SkipWithError("could not write the temporary WAV file");
    return;
  }
  for (auto _ : state) {
    const double t = sox.time();
    if (t < 0) {
      state.SkipWithError("sox reverb failed");
      return;
    }
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(state.iterations() * 48000);
}
BENCHMARK(sox_second)->Name("sox/reverb_one_second_stereo/48k")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
