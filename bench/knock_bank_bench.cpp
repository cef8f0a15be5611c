// The resonator piano's knock bank alone, in 256-frame blocks: a key's knock
// of the shape the bundled piano strikes (a dozen modes, a few decorrelated
// noise bands, a stereo image with a lag), re-struck every 32 blocks so that
// pulses and decays both count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/src/seed.h"
#include "dsp/voices/src/resonator_piano/knock.h"
#include "dsp/voices/src/resonator_piano/noise_lanes.h"

namespace {

namespace rp = vorn_dsp::resonator_piano;

rp::Key knock_key(int modes, int bands) {
  rp::Key k;
  k.midi = 60;
  for (int i = 0; i < modes; ++i) {
    k.knock.modes.push_back({150.0f * static_cast<float>(i + 1) * 1.37f, -4.0f - 1.5f * static_cast<float>(i),
                             0.4f + 0.05f * static_cast<float>(i % 5), i % 3 == 1 ? -1.0f : 1.0f});
    k.image.knock_modes.push_back({-1.0f * static_cast<float>(i % 4), 0.2f * static_cast<float>(i), -2.0f, -0.3f});
  }
  for (int i = 0; i < bands; ++i) {
    k.knock.noise.push_back({400.0f * static_cast<float>(i + 1), -10.0f - static_cast<float>(i), 0.3f, 1.0f});
    k.image.knock_noise.push_back({-1.5f, -0.5f, 0.3f});
  }
  k.knock.pulse_s = 0.002f;
  k.image.knock_lag_s = 0.0008f;
  return k;
}

void knock_bank(benchmark::State& state) {
  const rp::Key key = knock_key(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const rp::Derived derived = rp::Derived::make(key);
  rp::KnockBank bank;
  bank.inside_voice = true;  // no culls, so that every block carries the same modes
  std::vector<float> l(256), r(256);
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    if (blocks++ % 32 == 0) {
      bank.set(key.knock, key.image, derived, key.midi, {}, 0.002, 0.0, 48000.0, 0.0, false);
    }
    bank.render_add_stereo(l.data(), l.size(), r.data(), r.size());
    benchmark::DoNotOptimize(l.data());
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(knock_bank)
    ->Name("resonator_piano/knock_bank/256_frame_block/48k")
    ->ArgNames({"modes", "bands"})
    ->Args({6, 0})
    ->Args({12, 0})
    ->Args({20, 0})
    ->Args({12, 6})
    ->Args({30, 12});

// The same knock with the modes' sums fused into their turn and with the
// rows left for the separate sum, in turn on two banks in one run. Blocks of
// `block` frames; 100 leaves each block a last run of 4 frames, 36 of 4 after
// two of 16, as the render's chunks between events do. Struck anew every
// 8192 frames.
void knock_bank_fused(benchmark::State& state) {
  const rp::Key key = knock_key(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const rp::Derived derived = rp::Derived::make(key);
  const auto block = static_cast<std::size_t>(state.range(2));
  rp::KnockBank fused, rows;
  fused.inside_voice = rows.inside_voice = true;
  rows.fused_sums = false;
  std::vector<float> l(block), r(block);
  std::uint64_t blocks = 0;
  double fused_ns = 0.0, rows_ns = 0.0;
  for (auto _ : state) {
    if (blocks++ % (8192 / block) == 0) {
      for (rp::KnockBank* b : {&fused, &rows}) {
        b->set(key.knock, key.image, derived, key.midi, {}, 0.002, 0.0, 48000.0, 0.0, false);
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    fused.render_add_stereo(l.data(), l.size(), r.data(), r.size());
    benchmark::DoNotOptimize(l.data());
    auto t1 = std::chrono::steady_clock::now();
    rows.render_add_stereo(l.data(), l.size(), r.data(), r.size());
    benchmark::DoNotOptimize(l.data());
    auto t2 = std::chrono::steady_clock::now();
    fused_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    rows_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["fused_ns"] = fused_ns / n;
  state.counters["rows_ns"] = rows_ns / n;
  state.counters["fused_vs_rows"] = fused_ns / rows_ns;
}
BENCHMARK(knock_bank_fused)
    ->Name("resonator_piano/knock_bank_fused/48k")
    ->ArgNames({"modes", "bands", "block"})
    ->Args({6, 0, 256})
    ->Args({12, 0, 256})
    ->Args({20, 0, 256})
    ->Args({26, 6, 256})
    ->Args({30, 12, 256})
    ->Args({6, 0, 100})
    ->Args({20, 0, 100})
    ->Args({26, 6, 100})
    ->Args({26, 6, 36})
    ->Args({40, 6, 256});

// A knock's noise for one run: 16 frames of 24 bands taken from the states
// drawn ahead and turned into values, against the serial stream they
// reproduce, in turn in one run.
void knock_noise_run(benchmark::State& state) {
  constexpr std::size_t frames = 16, bands = 24;
  std::vector<float> rows(frames * bands);
  rp::NoiseAhead ahead;
  std::uint32_t lanes = 0x9E3779B9u, serial = 0x9E3779B9u;
  double lanes_ns = 0.0, serial_ns = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const std::uint32_t* taken = ahead.take(lanes, frames * bands);
    for (std::size_t d = 0; d < frames * bands; ++d) rows[d] = rp::noise_value(taken[d]);
    benchmark::DoNotOptimize(rows.data());
    auto t1 = std::chrono::steady_clock::now();
    for (std::size_t d = 0; d < frames * bands; ++d) {
      serial = vorn_base::xorshift32(serial);
      rows[d] = rp::noise_value(serial);
    }
    benchmark::DoNotOptimize(rows.data());
    auto t2 = std::chrono::steady_clock::now();
    lanes_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    serial_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["lanes_ns"] = lanes_ns / n;
  state.counters["serial_ns"] = serial_ns / n;
  state.counters["vs_serial"] = lanes_ns / serial_ns;
  if (lanes != serial) state.SkipWithError("the lanes left the serial stream");
}
BENCHMARK(knock_noise_run)->Name("resonator_piano/knock_noise_run/16x24");

}  // namespace
