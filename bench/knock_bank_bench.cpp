// The resonator piano's knock bank alone, in 256-frame blocks: a key's knock
// of the shape the bundled piano strikes (a dozen modes, a few decorrelated
// noise bands, a stereo image with a lag), re-struck every 32 blocks so that
// pulses and decays both count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dsp/voices/src/resonator_piano/knock.h"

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

}  // namespace
