#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/src/frame_of.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace vorn_dsp {
namespace {

using modal_test::build;

constexpr double rate = 48000.0;

rhodes::Bank make_bank() {
  const auto b = voice_fixture::hammer();
  auto bank = rhodes::Bank::create(1, voice_fixture::host_noise(b, rate), b, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(bank);
  return std::move(*bank);
}

// Built in place: the voice points into its parts.
struct Fixture {
  rhodes::Bank bank = make_bank();
  rhodes::TineProfile profile = voice_fixture::plain_tine();
  modal_test::Parts parts;
  ModalVoice voice = build(parts, voice_fixture::tine_modes(), 60.0, 0.0, rate, TineFamily{&profile, 0.8});
};

TEST(ModalVoiceRhodes, RendersAndStopsOnceWithinEightMilliseconds) {
  Fixture f;
  ASSERT_TRUE(f.voice.tine);
  EXPECT_EQ(f.voice.tine->sources[rhodes::Bell].frequency, static_cast<double>(f.voice.modes[3].frequency));
  const auto tables = f.bank.tables();
  float loudest = 0.0f;
  VORN_EXPECT_NO_ALLOC({
    for (std::uint64_t n = 0; n < 4800; ++n) {
      const auto s = f.voice.sample_tine(n, rate, tables, f.bank.delay(0), nullptr);
      ASSERT_TRUE(s);
      loudest = std::max(loudest, std::fabs(s->left));
    }
  });
  EXPECT_GT(loudest, 1e-3f);
  f.voice.stop(0.1);
  EXPECT_EQ(f.voice.state, vorn_dsp::VoiceState::Released);
  EXPECT_DOUBLE_EQ(f.voice.modes[0].end_time, 0.108);
  EXPECT_EQ(f.voice.tine->sources[0].stop_frame, vorn_base::frame_of(0.108, rate));
  f.voice.stop(0.2);
  EXPECT_DOUBLE_EQ(f.voice.modes[0].end_time, 0.108) << "a second stop of a tine voice changes nothing";
}

TEST(ModalVoiceRhodes, BendSkipsTheHammerAndReleaseEndsModesAfterTheRelease) {
  Fixture f;
  f.voice.pitch_bend(0, 1.0, rate);
  EXPECT_TRUE(f.voice.modes[0].pitch.moving || f.voice.modes[0].pitch.pending);
  EXPECT_FALSE(f.voice.modes[rhodes::Hammer].pitch.touched);
  EXPECT_TRUE(f.voice.tine->sources[rhodes::Tone].detune.touched);
  f.voice.release_note(0.5, 0.5);
  EXPECT_EQ(f.voice.state, vorn_dsp::VoiceState::Released);
  EXPECT_GE(f.voice.modes[0].end_time, 0.5 + 0.2 + 0.1);
  EXPECT_TRUE(std::isinf(f.voice.end_time));
}

// One tine voice of a chord and what happens to it, each event sent at the
// block boundary before its time, as the engine sends commands.
struct ChordVoice {
  const char* name;
  double note;
  double velocity;
  double onset;
  std::function<void(rhodes::TineProfile&)> shape;
  double key_up = -1.0;  // none below 0
  double stop = -1.0;
  double pedal_down = -1.0;
  double pedal_up = -1.0;
  double bend = -1.0;
  double end = -1.0;  // the voice's end, 10 ms on
};

struct ChordFixture {
  rhodes::Bank bank = make_bank();
  rhodes::TineProfile profile;
  modal_test::Parts parts;
  ModalVoice voice;
  explicit ChordFixture(const ChordVoice& c)
      : profile(shaped(c)),
        voice(build(parts, voice_fixture::tine_modes(), c.note, c.onset, rate, TineFamily{&profile, c.velocity})) {}
  static rhodes::TineProfile shaped(const ChordVoice& c) {
    rhodes::TineProfile p = voice_fixture::plain_tine();
    if (c.shape) c.shape(p);
    return p;
  }
  // The events due before the block ending at `end`, sent at `now`.
  void send(const ChordVoice& c, double now, double end, bool& sent_up, bool& sent_stop, bool& sent_down,
            bool& sent_lift, bool& sent_bend, bool& sent_end) {
    const auto due = [&](double at, bool& sent) {
      if (at < 0.0 || sent || at >= end) return false;
      sent = true;
      return true;
    };
    if (due(c.pedal_down, sent_down)) voice.tine->state.set_sustain(true, c.pedal_down);
    if (due(c.key_up, sent_up)) voice.release_note(c.key_up, now);
    if (due(c.pedal_up, sent_lift)) voice.tine->state.set_sustain(false, c.pedal_up);
    if (due(c.stop, sent_stop)) voice.stop(std::max(c.stop, now));
    if (due(c.bend, sent_bend)) voice.pitch_bend(static_cast<std::uint64_t>(c.bend * rate), 2.0, rate);
    if (due(c.end, sent_end)) voice.end(c.end, 0.01, now);
  }
};

// The voice's frames as the engine's blocks take them (`runs`: runs of
// frames, then the frame path for what the run leaves) or frame by frame.
// The blocks do not keep to the tine's 128-frame quanta, so runs span the
// quanta's boundaries, where its gates and timings turn.
std::vector<std::optional<vorn_base::Frame>> play(const ChordVoice& c, bool runs, std::size_t frames) {
  constexpr std::array<std::size_t, 3> blocks = {100, 256, 170};
  ChordFixture f(c);
  const auto tables = f.bank.tables();
  std::vector<std::optional<vorn_base::Frame>> out;
  out.reserve(frames);
  bool up = false, stop = false, down = false, lift = false, bend = false, end = false;
  std::array<vorn_base::Frame, 256> run{};
  for (std::uint64_t start = 0, k = 0; start < frames; start += blocks[k % blocks.size()], ++k) {
    const std::size_t block = std::min<std::size_t>(blocks[k % blocks.size()], frames - start);
    f.send(c, static_cast<double>(start) / rate, static_cast<double>(start + block) / rate, up, stop, down, lift,
           bend, end);
    std::size_t sounding = 0;
    if (runs) {
      VORN_EXPECT_NO_ALLOC({
        sounding =
            f.voice.sample_tine_run(start, rate, tables, f.bank.delay(0), nullptr, std::span(run).first(block));
      });
      for (std::size_t i = 0; i < sounding; ++i) out.emplace_back(run[i]);
    }
    for (std::size_t i = sounding; i < block; ++i)
      out.push_back(f.voice.sample_tine(start + i, rate, tables, f.bank.delay(0), nullptr));
  }
  return out;
}

// Four stages from a 2 ms attack to `peak`, ending at `a`, `b` and `c`.
blocks::Stages four_stages(float peak, double a, double b, double c) {
  blocks::Stages s;
  s.count = 4;
  s.from = 0.01f;
  s.to = {peak, 0.6f * peak, 0.3f * peak, 0.05f * peak};
  s.end = {0.002, a, b, c};
  s.over = {0.002, a - 0.002, b - a, c - b};
  return s;
}

// Voices at mixed keys, velocities and stages, starting and released inside
// blocks, through each pickup, the tonebar, the damper, the pedal and the
// felt's ring, stopped or ringing out: runs of frames give every frame's bits.
TEST(ModalVoiceRhodes, RunsOfFramesGiveTheFramePathsBits) {
  const std::vector<ChordVoice> chord = {
      {"low, soft, released mid-block", 40.0, 0.3, 0.0, nullptr, 0.0131},
      {"flux pickup with reed, onset between frames, grazing felt", 64.0, 1.0, 0.00217,
       [](rhodes::TineProfile& p) {
         p.pickup = rhodes::Pickup::Flux;
         p.pickup_offset = 0.7f;
         p.pickup_reed = 0.4f;
         p.lift = 0.4f;
       },
       0.03},
      // Its first frame and the next quantum fall in one run.
      {"emf pickup and tonebar, stopped and ended mid-block", 76.0, 0.7, 110.4 / rate,
       [](rhodes::TineProfile& p) {
         p.pickup = rhodes::Pickup::Emf;
         p.pickup_offset = 0.6f;
         p.tonebar = rhodes::ToneBar{voice_fixture::stages(0.3f, 0.05f, 1.5, 0.01f, 0.003), 0.5};
       },
       -1.0, 0.0503, -1.0, -1.0, -1.0, 0.0503},
      {"damper under the pedal, lifted", 55.0, 0.5, 0.0,
       [](rhodes::TineProfile& p) {
         p.damper = rhodes::Damper{{900.0, 1.0, 0.0}, 1.0f};
         p.lift = 0.2f;
       },
       0.011, -1.0, 0.004, 0.041},
      {"felt lands and the tine rings out", 67.0, 0.9, 0.0061,
       [](rhodes::TineProfile& p) {
         p.lift = 0.05f;
         p.tone_level = voice_fixture::stages(1.0f, 0.05f, 0.05);
       },
       0.02},
      // Runs that lie inside one stage, and runs that cross a stage's end.
      {"tone and carrier over four stages, held bell", 59.0, 0.6, 0.0007,
       [](rhodes::TineProfile& p) {
         p.tone_level = four_stages(1.0f, 0.0051, 0.0132, 0.45);
         p.carrier_level = four_stages(0.7f, 0.0093, 0.1, 0.2);
         p.bell_level = voice_fixture::flat_stage(0.1f, 0.003);
       },
       0.4},
      {"bent, echoed, panned", 48.0, 0.8, 0.0,
       [](rhodes::TineProfile& p) {
         p.delay_time = 0.003f;
         p.delay_mix = 0.4f;
         p.pan = -0.3f;
         p.drive = 2.5f;
       },
       0.09, -1.0, -1.0, -1.0, 0.0237},
  };
  constexpr std::size_t frames = 24000;
  for (const ChordVoice& c : chord) {
    const auto framed = play(c, false, frames);
    const auto run = play(c, true, frames);
    ASSERT_EQ(framed.size(), run.size()) << c.name;
    std::size_t sounded = 0;
    for (std::size_t n = 0; n < frames; ++n) {
      ASSERT_EQ(framed[n].has_value(), run[n].has_value()) << c.name << ", frame " << n;
      if (!framed[n]) continue;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(framed[n]->left), std::bit_cast<std::uint32_t>(run[n]->left))
          << c.name << ", frame " << n;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(framed[n]->right), std::bit_cast<std::uint32_t>(run[n]->right))
          << c.name << ", frame " << n;
      if (framed[n]->left != 0.0f) ++sounded;
    }
    EXPECT_GT(sounded, 2000u) << c.name << " should sound";
    if (c.end >= 0.0) {
      EXPECT_FALSE(framed.back()) << c.name << " should end";
    }
  }
}

}  // namespace
}  // namespace vorn_dsp
