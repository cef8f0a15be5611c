#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/voices/src/resonator_piano/open_strings.h"
#include "dsp/voices/src/resonator_piano/render.h"
#include "dsp/voices/src/resonator_piano/voice.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace {

namespace rp = vorn_dsp::resonator_piano;

// A key with 96 three-string partials and 32 body modes: 320 modes, the
// voice's capacity, ringing long enough that none is culled while measured.
rp::Tables full_key_tables() {
  std::vector<rp::Key> keys(1);
  rp::Key& k = keys[0];
  k.midi = 40;
  for (int i = 0; i < 96; ++i) {
    rp::Partial p;
    p.hz = 82.4f * static_cast<float>(i + 1) * (1.0f + 0.00002f * static_cast<float>(i * i));
    p.level_db = -6.0f - 0.3f * static_cast<float>(i);
    p.strings = {{-0.1f, 20.0f, 1.0f, 0.0f}, {0.0f, 22.0f, 1.0f, 0.5f}, {0.12f, 18.0f, 0.8f, 1.0f}};
    k.partials.push_back(p);
  }
  for (int i = 0; i < 32; ++i) {
    rp::Partial b;
    b.hz = 90.0f + 37.0f * static_cast<float>(i);
    b.level_db = -30.0f;
    b.strings = {{0.0f, 2.0f, 1.0f, 0.0f}};
    k.body.push_back(b);
  }
  auto t = rp::Tables::make(std::move(keys), 0.5f);
  return std::move(*t);
}

void resonator_piano_key(benchmark::State& state) {
  const rp::Tables tables = full_key_tables();
  auto voice = rp::Voice::make(vorn_base::ProcessSpec{48000.0});
  std::vector<float> l(256), r(256);
  voice->start_with(tables, 40, {}, 1u, 0.7f);
  for (auto _ : state) {
    if (voice->mode_count() < 320) voice->start_with(tables, 40, {}, 1u, 0.7f);
    voice->next_frames(l.data(), l.size(), r.data(), r.size());
    benchmark::DoNotOptimize(l.data());
  }
  const double frames = static_cast<double>(state.iterations()) * 256.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["ns_per_mode_sample"] =
      benchmark::Counter(frames * 320.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["modes"] = static_cast<double>(voice->mode_count());
}
BENCHMARK(resonator_piano_key)->Name("resonator_piano/key_320_modes_dampers_lifted/48k");

// A middle key as the bundled piano voices it, struck and left to ring in
// 256-frame blocks: 58 partials of three strings and 20 body modes in a
// stereo image, one longitudinal mode whose drive only a band of partials
// carries, and a knock of 26 modes and 6 decorrelated bands with a lag.
// Struck anew every 64 blocks, so the knock and the attack count as they do
// in a melody.
rp::Tables stereo_key_tables() {
  std::vector<rp::Key> keys(1);
  rp::Key& k = keys[0];
  k.midi = 57;
  const float f0 = 220.0f;
  for (int i = 0; i < 58; ++i) {
    const float n = static_cast<float>(i + 1);
    rp::Partial p;
    p.hz = f0 * n * std::sqrt(1.0f + 0.0004f * n * n);
    p.level_db = -14.0f - 0.5f * n;
    rp::PartialPan pan;
    pan.count = 3;
    for (int s = 0; s < 3; ++s) {
      p.strings.push_back({0.3f * static_cast<float>(s - 1), 8.0f / (1.0f + 0.1f * n) + static_cast<float>(s), 1.0f,
                           0.5f * static_cast<float>(s)});
      pan.entries[static_cast<std::size_t>(s)] = {-2.7f, -0.4f + 0.4f * static_cast<float>(s), -3.3f, 0.2f};
    }
    k.partials.push_back(p);
    k.image.partials.push_back(pan);
  }
  for (int i = 0; i < 20; ++i) {
    rp::Partial b;
    b.hz = 45.0f + 61.5f * static_cast<float>(i);
    b.level_db = -40.0f;
    b.strings = {{0.0f, 0.5f, 1.0f, 0.0f}};
    k.body.push_back(b);
  }
  for (int i = 0; i < 26; ++i) {
    k.knock.modes.push_back({47.0f * std::exp2(0.18f * static_cast<float>(i)), -44.0f, 0.55f, i % 3 == 0 ? -1.0f : 1.0f});
    k.image.knock_modes.push_back({-2.0f, 0.2f * static_cast<float>(i % 7), -3.0f, -0.3f});
  }
  for (int i = 0; i < 6; ++i) {
    k.knock.noise.push_back({1000.0f * static_cast<float>(i + 1), -35.0f, 0.29f, 1.0f});
    k.image.knock_noise.push_back({-1.6f, -5.1f, 0.78f});
  }
  k.knock.pulse_s = 0.001f;
  k.image.knock_lag_s = 0.0007f;
  k.rise_s = 0.0055f;
  k.longitudinal = {{4000.0f, -15.6f, 0.17f}};
  k.spread_hz = 33.8f;
  auto t = rp::Tables::make(std::move(keys), 0.5f);
  return std::move(*t);
}

// The same key with the bundled piano's felt damper: a delay, a landing of
// about a thousand frames in sixteen-frame steps, its buzz and thump.
rp::Tables damped_key_tables() {
  rp::Tables plain = stereo_key_tables();
  std::vector<rp::Key> keys = plain.keys();
  rp::Key& k = keys[0];
  for (std::size_t i = 0; i < k.partials.size(); ++i) k.damper.partial_rates.push_back(6.0f + 3.3f * static_cast<float>(i + 1));
  k.damper.body_rates.assign(k.body.size(), 4.0f);
  k.damper.damped = true;
  k.damper.delay_s = 0.005f;
  k.damper.landing_s = 0.0194f;
  k.damper.buzz = 6.3f;
  k.damper.thump_db = -20.0f;
  k.damper.thump_pulse_s = 0.006f;
  auto t = rp::Tables::make(std::move(keys), 0.5f);
  return std::move(*t);
}

void resonator_piano_stereo_key(benchmark::State& state) {
  const rp::Tables tables = stereo_key_tables();
  auto voice = rp::Voice::make(vorn_base::ProcessSpec{48000.0});
  std::vector<float> l(256), r(256);
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    if (blocks++ % 64 == 0) voice->start_with(tables, 57, {}, 1u, 0.7f);
    voice->next_frames(l.data(), l.size(), r.data(), r.size());
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
  state.counters["modes"] = static_cast<double>(voice->mode_count());
}
BENCHMARK(resonator_piano_stereo_key)->Name("resonator_piano/key_stereo_knock_longitudinal/48k");

// Short notes: struck, released after four blocks, and struck again six
// blocks later, so the attack and the damper's landing take a third of the
// frames, as in a quick melody.
void resonator_piano_damped_key(benchmark::State& state) {
  const rp::Tables tables = damped_key_tables();
  auto voice = rp::Voice::make(vorn_base::ProcessSpec{48000.0});
  std::vector<float> l(256), r(256);
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    const std::uint64_t b = blocks++ % 10;
    if (b == 0) voice->start_with(tables, 57, {}, 1u, 0.7f);
    if (b == 4) voice->release_lifted(0.5f, 0.0f);
    voice->next_frames(l.data(), l.size(), r.data(), r.size());
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(resonator_piano_damped_key)->Name("resonator_piano/key_stereo_struck_and_damped/48k");

void resonator_slot_cost(benchmark::State& state) {
  const rp::Tables tables = full_key_tables();
  auto pool = vorn_dsp::resonator_voice::Pool::make(1, vorn_base::ProcessSpec{48000.0});
  pool->start(0, tables, 40, 1u, 0.7f, 0.0f, 0.0f, 0.0f, {});
  for (auto _ : state) benchmark::DoNotOptimize(pool->slot(0).render_cost());
  state.counters["render_cost"] = pool->slot(0).render_cost();
}
BENCHMARK(resonator_slot_cost)->Name("resonator_voice/slot_render_cost");

// A few held voices of a three-partial key, each with its own low-pass and
// low shelf, rendered side by side in 256-frame blocks: the voices are
// cheap, so the output filters and the block's bookkeeping are most of it.
void resonator_voices_side_by_side(benchmark::State& state) {
  namespace rv = vorn_dsp::resonator_voice;
  constexpr double rate = 48000.0;
  constexpr std::size_t block = vorn_base::ProcessSpec::engine_block;
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const rp::Tables tables = vorn_dsp::voice_fixture::middle_c_tables(false);
  auto pool = rv::Pool::make(count, vorn_base::ProcessSpec{rate});
  std::vector<vorn_dsp::ModalVoice> voices;
  std::vector<rv::Chain> chains;
  std::vector<std::vector<vorn_base::Frame>> outs(count, std::vector<vorn_base::Frame>(block));
  for (std::size_t i = 0; i < count; ++i) {
    voices.push_back(vorn_dsp::modal_test::build(vorn_dsp::modal_test::sine_profile(), 60.0, 0.0, rate,
                                                 vorn_dsp::ResonatorFamily{0.3f, 0.0f}));
    rv::ResonatorProfile profile;
    profile.lowpass = rv::Lowpass{3000.0 + 500.0 * static_cast<double>(i), 0.7};
    profile.low_shelf = rv::LowShelf{200.0, 0.7, 4.0 - static_cast<double>(i)};
    chains.push_back(*rv::Chain::make(profile, vorn_base::ProcessSpec{rate}));
  }
  std::uint64_t start = 0, blocks = 0;
  for (auto _ : state) {
    // Struck anew every 16 blocks, so the filters never ring out into
    // subnormal histories, which the engine would end as spent.
    if (blocks++ % 16 == 0) {
      for (std::size_t i = 0; i < count; ++i) {
        pool->start(i, tables, 60, static_cast<std::uint32_t>(i + 1), 0.8f, 0.0f, 0.0f, 0.0f, chains[i]);
      }
    }
    std::array<rv::BlockTask, rv::side_by_side> tasks{};
    for (std::size_t i = 0; i < count; ++i) tasks[i] = rv::BlockTask{&voices[i], &pool->slot(i), outs[i], 0};
    rv::render_blocks(start, false, start + block, rate, std::span(tasks).first(count));
    for (std::size_t i = 0; i < count; ++i) voices[i].resonator->take_event();
    start += block;
    benchmark::DoNotOptimize(outs[0].data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block * count));
}
BENCHMARK(resonator_voices_side_by_side)->Name("resonator_voice/render_blocks_filtered/48k")->Arg(1)->Arg(2)->Arg(3)->Arg(4);

void open_strings_bank(benchmark::State& state) {
  std::vector<rp::Key> keys;
  for (int m = 21; m <= 108; ++m) {
    rp::Key k;
    k.midi = static_cast<std::uint8_t>(m);
    for (int i = 0; i < 6; ++i) {
      rp::Partial p;
      p.hz = 27.5f * static_cast<float>(1 << ((m - 21) / 12)) * static_cast<float>(i + 1);
      p.strings = {{0.0f, 8.0f, 1.0f, 0.0f}};
      k.partials.push_back(p);
    }
    keys.push_back(std::move(k));
  }
  auto tables = rp::Tables::make(std::move(keys), 0.5f);
  vorn_dsp::open_strings::Bank bank(vorn_base::ProcessSpec{48000.0});
  bank.level = 0.1f;
  bank.tune(*tables);
  bank.pedal = 1.0f;
  bank.update();
  std::uint64_t n = 0;
  for (auto _ : state) {
    bank.input = (n++ % 512) == 0 ? 1.0f : 0.0f;
    benchmark::DoNotOptimize(bank.process());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["strings"] = static_cast<double>(bank.count());
}
BENCHMARK(open_strings_bank)->Name("open_strings/bank_frame/48k");

}  // namespace
