/*
 * Times the organ's parts apart and together: one step of the wheels, one 256-frame block of the
 * engine's clocks, a held chord through the rotating cabinet, and the cabinet by itself. In the
 * chord, each round first has the clocks prepared from the engine, then reads the wheel and
 * drawbar frames back, sums every key into a mono block and passes that to the cabinet. The clocks
 * and the reading loop share one block length and one running frame count, so prepare has to come
 * before the reads.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "dsp/voices/src/organ/organ.h"
#include "dsp/voices/src/organ/organ_cabinet.h"
#include "dsp/engine/src/track_render/clocks.h"
#include "test-support/src/voices/modal_voice_support.h"

namespace {

namespace organ = vorn_dsp::organ;
namespace cabinet = vorn_dsp::organ_cabinet;
namespace clocks = vorn_dsp::track_render::clocks;

constexpr double rate = 48000.0;
constexpr std::size_t block = 256;

// Both cabinet benchmarks take this same profile, so the cabinet's settings play no part in the
// difference between their figures.
cabinet::Profile rotary() {
  cabinet::Profile p;
  p.drum = {0.8, 3.0, 0.004, 0.002f, 0.0005f, 1.0f, 0.1f, 0.5f};
  p.horn = {0.9, 0.8, 0.002, 0.001f, 0.0004f, 0.8f, 0.3f, 0.9f};
  p.chorus_settings = {cabinet::ChorusSetting{0.0, 0.0}, cabinet::ChorusSetting{0.3, 0.0005},
                       cabinet::ChorusSetting{0.5, 0.001}};
  p.speeds = {{{0.7, 0.8}, {6.5, 7.0}, {0.0, 0.0}}};
  p.chorus_max_delay = 0.004;
  p.chorus_rate = 6.9f;
  p.chorus_delay = 0.001f;
  p.default_chorus = 1;
  return p;
}

void wheels_advance(benchmark::State& state) {
  organ::Wheels w = organ::Wheels::create(vorn_base::ProcessSpec{rate});
  for (auto _ : state) {
    w.advance();
    benchmark::DoNotOptimize(w.value().data());
  }
  // One item is one advance here; the other benchmarks count frames, 256 to an iteration.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(wheels_advance)->Name("organ/wheels_advance/48k");

// An engine with the organ prepared and one voice reading the wheels; every
// bus carries drawbars and a third a motor, or only bus 0 its drawbars.
struct Engine {
  std::unique_ptr<vorn_dsp::InstrumentEngine> engine = std::move(*vorn_dsp::InstrumentEngine::boxed({rate}));
  // Frames prepared so far, hence the end of the newest block: its first frame is `frame - block`.
  std::uint64_t frame = 0;

  explicit Engine(bool all_buses) {
    (void)engine->prepare_organ_with(std::nullopt);
    const auto slot = engine->admit(1, vorn_dsp::VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{6}, 0,
                                    vorn_dsp::modal_test::sine_profile(), std::nullopt, {});
    engine->voice_mut(*slot).wheel_leak = 0.0f;
    for (std::size_t b = 0; b < (all_buses ? vorn_dsp::topology::buses : 1); ++b) {
      vorn_dsp::BusDrawbars& bars = *engine->drawbars_mut(b);
      bars.active = true;
      bars.target.fill(0.6f);
      vorn_dsp::BusMotor& motor = engine->motor(b);
      // Buses 0, 3, 6 and so on. Bus 0 passes the test too, so its motor is active even when only
      // one bus is set up.
      motor.active = b % 3 == 0;
      motor.increment = 5.5;
      motor.depth = 1.0f;
    }
  }

  void prepare(clocks::Clocks& c) {
    c.prepare(*engine, block);
    frame += block;
  }
};

void clocks_prepare(benchmark::State& state) {
  Engine e(true);
  clocks::Clocks c = clocks::Clocks::create(block);
  for (auto _ : state) {
    e.prepare(c);
    benchmark::DoNotOptimize(c.wheel_frames().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block));
}
BENCHMARK(clocks_prepare)->Name("track_clocks/prepare_256_frames/48k");

// One held chord of organ voices: per key nine drawbar sources tapping the
// wheels with leakage, switched by their contacts, and the key click; then
// the rotating cabinet.
void voice_with_cabinet(benchmark::State& state) {
  const std::size_t keys = static_cast<std::size_t>(state.range(0));
  Engine e(false);
  clocks::Clocks c = clocks::Clocks::create(block);
  auto cab = cabinet::Cabinet::prepare_profile(rotary(), vorn_base::ProcessSpec{rate});
  (void)cab->activate(0, 0, 1);
  constexpr std::array<int, 9> footage = {-12, 7, 0, 12, 19, 24, 28, 31, 36};
  organ::Contacts contacts;
  // Nine low bits, one for each drawbar contact.
  contacts.mask = 0x1FF;
  for (std::size_t i = 0; i < 9; ++i) {
    contacts.press_delay[i] = 0.001f * static_cast<float>(i);
    contacts.bounce_after[i] = 0.002f;
  }
  contacts.bounce = 0.0005f;
  contacts.ramp = 0.0005f;
  vorn_dsp::blocks::NoiseBurst burst;
  burst.seconds = 0.004;
  burst.fade = vorn_dsp::blocks::Fade::decay(0.001);
  // The fixed seed gives every run the same noise, so runs stay comparable.
  burst.random = vorn_dsp::blocks::Random::seeded(5);
  const auto bank = organ::Bank::with_burst(burst, vorn_base::ProcessSpec{rate});
  organ::VoiceProfile profile;
  profile.leakage = 0.01f;
  profile.click = organ::Click{burst, 9, 2000.0, 0.7, 0.3f};
  std::vector<organ::State> voices;
  // Each key has a state of its own, kept across blocks, since `click` is called on it frame after
  // frame.
  for (std::size_t k = 0; k < keys; ++k) voices.push_back(*organ::State::create(profile, contacts, vorn_base::ProcessSpec{rate}));
  std::vector<float> mono(block), left(block), right(block);
  for (auto _ : state) {
    e.prepare(c);
    const clocks::Inputs in = c.inputs(0, 6);
    const float* wheels = in.tonewheel_frames->data();
    const float* bars = in.drawbar_frames->data();
    // prepare has already moved `frame` on, so the block's start is one block back: 0 s in the
    // first round, 256 / 48000 = 5.33 ms in the second. Time runs on over the rounds, so the
    // contacts are pressed once and then stay held.
    const float t0 = static_cast<float>(static_cast<double>(e.frame - block) / rate);
    for (std::size_t f = 0; f < block; ++f) {
      // A frame is `wheel_frame` floats long: the wheels' values first, their leakage from
      // `wheel_count` on.
      const float* value = wheels + f * clocks::wheel_frame;
      const float* leak = value + organ::wheel_count;
      const float t = t0 + static_cast<float>(f) / static_cast<float>(rate);
      float sum = 0.0f;
      for (std::size_t k = 0; k < keys; ++k) {
        const int note = 48 + 4 * static_cast<int>(k);
        for (std::size_t s = 0; s < 9; ++s) {
          int w = note - 24 + footage[s];
          // Folds by octaves into the wheel range: below 0 goes up one, above 90 comes down into
          // 79 to 90, so 92 gives 92 - 12 * (13 / 12) = 80 and 103 gives 79. With one or four keys
          // w stays within 12 to 72 and neither fold applies; a ninth key would reach 92.
          w = w < 0 ? w + 12 : (w > 90 ? w - 12 * ((w - 79) / 12) : w);
          const float osc = value[w] + *profile.leakage * leak[w];
          sum += osc * bars[f * 9 + s] * contacts.gate(s, t, -1.0f);
        }
        sum += voices[k].click(bank->samples(), e.frame - block + f, true, 0.0, 0.0f);
      }
      mono[f] = 0.1f * sum;
    }
    (void)cab->process(mono, left, right);
    benchmark::DoNotOptimize(left.data());
  }
  // Items are frames of the whole chord, not of each key, so the rate for four keys can be set
  // directly against that for one.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block));
}
BENCHMARK(voice_with_cabinet)->Name("organ/voice_with_cabinet/48k")->Arg(1)->Arg(4);

void cabinet_alone(benchmark::State& state) {
  auto cab = cabinet::Cabinet::prepare_profile(rotary(), vorn_base::ProcessSpec{rate});
  (void)cab->activate(0, 0, 1);
  std::vector<float> mono(block), left(block), right(block);
  // Filled once outside the timed loop, so the sine's cost is not measured; every round feeds the
  // cabinet this same block.
  for (std::size_t i = 0; i < block; ++i) mono[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  for (auto _ : state) {
    (void)cab->process(mono, left, right);
    benchmark::DoNotOptimize(left.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block));
}
BENCHMARK(cabinet_alone)->Name("organ/cabinet_frame/48k");

}  // namespace
