// Held notes on a real engine: a legato note glides the sounding voice and
// moved controls reach it as live values.
#include "audio-render/src/play/play.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/tests/modal_fixture.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_audio_render {
namespace {

using namespace vorn_instrument;
using compile::CompiledInstrument;
using test::note;

constexpr std::uint32_t voice_id = 7;
constexpr double rate = 48000.0;

// With tone at 1 the ladder cutoff is 200 + 12000 = 12200 Hz, and at 0 it is 200 Hz. Only cutoff
// is listed as live. The 0.02 s glide lasts 960 frames at 48 kHz, and sustain 1 in both envelopes
// keeps the held level from falling by itself.
const char* const ladder_voice = R"({"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5}]}],
    "chain": [{"type": "ladder", "cutoff": "200 + tone * 12000", "mono": 1, "glide": 0.02, "live": ["cutoff"],
               "filter_env": {"attack": 0, "decay": 1, "sustain": 1, "release": 1},
               "amp_env": {"attack": 0.001, "decay": 1, "sustain": 1, "release": 1}},
              {"type": "lowpass", "cutoff": 20000}],
    "envelope": {"level": 0.5}})";

CompiledInstrument ladder_instrument() {
  compile::MacroSpec tone;
  tone.name = "tone";
  tone.default_value = 1.0;
  const compile::MacroSpec macros[] = {tone};
  auto ci = test::modal_instrument(ladder_voice, "release", "heard", macros);
  EXPECT_TRUE(ci.has_value()) << ci.error().debug();
  return std::move(*ci);
}

// Adds up the left samples the engine delivers. It never resets, so render makes a new one for
// each frame.
class Left : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    sum += f.left;
  }
  float sum = 0.0f;
};

// Starts key 60, renders `frames` frames and calls `at` before frame `when`.
std::vector<float> render(const CompiledInstrument& ci, std::size_t frames, std::size_t when,
                          const std::function<void(vorn_dsp::InstrumentEngine&)>& at) {
  // Each call gets its own engine, so two renders share no state and can differ only through the
  // callback.
  auto engine = vorn_dsp::InstrumentEngine::boxed({rate}).value();
  EXPECT_TRUE(play::prepare(*engine, ci, {}).has_value());
  const auto started = play::start(*engine, ci, voice_id, note(60), ci.default_controls(), vorn_base::TrackIndex{}, 0);
  EXPECT_TRUE(started.has_value()) << static_cast<int>(started.error());
  std::vector<float> out;
  out.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // Frames 0 to when - 1 are finished before the callback runs. It is never called if when is
    // not below frames.
    if (i == when) at(*engine);
    Left sink;
    EXPECT_TRUE(engine->render_routed_voices(sink).has_value());
    out.push_back(sink.sum);
  }
  return out;
}

// Counts steps from below zero to zero or above, which a plain sine makes once per cycle. The loop
// starts at from + 1, so no sample before the range is read.
std::size_t rising_crossings(const std::vector<float>& frames, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from + 1; i < to; ++i) n += frames[i - 1] < 0.0f && frames[i] >= 0.0f;
  return n;
}

// Compares bit patterns, so 0.0 and -0.0 differ and a NaN equals the same NaN. The range excludes
// to, and both vectors must hold at least that many samples.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

TEST(HeldNotes, LegatoGlidesTheSoundingVoice) {
  const CompiledInstrument ci = ladder_instrument();
  const std::size_t frames = 24000, when = 9600;
  const auto legato = [&](vorn_dsp::InstrumentEngine& e) {
    std::uint8_t status = 0;
    VORN_EXPECT_NO_ALLOC(status = e.command(compile::legato_command(voice_id, note(72))));
    EXPECT_EQ(status, vorn_dsp::status_success);
  };
  const auto held = render(ci, frames, when, [](vorn_dsp::InstrumentEngine&) {});
  const auto glided = render(ci, frames, when, legato);
  ASSERT_TRUE(same_bits(held, glided, 0, when));
  // A tenth of a second, well after the 20 ms glide: one octave up.
  const std::size_t before = rising_crossings(held, frames - 4800, frames);
  const std::size_t after = rising_crossings(glided, frames - 4800, frames);
  // Key 60 is about 261.6 Hz, or 26.2 cycles in 0.1 s; key 72 doubles that to 52.3. The tolerance
  // of 1 allows for where in the cycle the window begins.
  EXPECT_NEAR(static_cast<double>(before), 26.0, 1.0);
  EXPECT_NEAR(static_cast<double>(after), 52.0, 1.0);
  EXPECT_TRUE(same_bits(glided, render(ci, frames, when, legato), 0, frames));
}

TEST(HeldNotes, LiveControlsChangeWhatTheVoiceRenders) {
  const CompiledInstrument ci = ladder_instrument();
  const std::size_t frames = 9600, when = 4800;
  auto dark = ci.default_controls();
  // Index 0 is tone, the only macro ladder_instrument defines.
  dark.macros[0] = 0.0;
  const auto follow = [&](vorn_dsp::InstrumentEngine& e) {
    vorn_dsp::Result<> r;
    VORN_EXPECT_NO_ALLOC(r = play::follow(e, ci, voice_id, note(60), dark));
    EXPECT_TRUE(r.has_value());
  };
  const auto bright = render(ci, frames, when, [](vorn_dsp::InstrumentEngine&) {});
  const auto darkened = render(ci, frames, when, follow);
  ASSERT_TRUE(same_bits(bright, darkened, 0, when));
  EXPECT_FALSE(same_bits(bright, darkened, when, frames));
  // The cutoff falls from 12200 Hz to 200 Hz: the sine at 262 Hz loses level.
  const auto energy = [](const std::vector<float>& f, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(f[i]) * f[i];
    return sum;
  };
  // The window starts 2400 frames after the change, which gives the new cutoff time to act. Energy
  // is a sum of squares, so 0.7 corresponds to about 0.84 in amplitude.
  EXPECT_LT(energy(darkened, frames - 2400, frames), 0.7 * energy(bright, frames - 2400, frames));
  EXPECT_TRUE(same_bits(darkened, render(ci, frames, when, follow), 0, frames));

  // The command carries what live_values evaluates.
  const auto live = ci.live_values(note(60), dark, rate).value();
  ASSERT_TRUE(live.has_value());
  const vorn_dsp::VoiceCommand sent = live->command(voice_id);
  const auto* command = std::get_if<vorn_dsp::steer::LiveControls>(&sent);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->id, voice_id);
  // One live field gives one mask bit, and its value is the formula at tone 0: 200 + 0 * 12000 =
  // 200.
  EXPECT_EQ(command->live.ladder.mask, 0b1);
  EXPECT_EQ(command->live.ladder.values[0], 200.0f);
  EXPECT_FALSE(command->live.apply_bowed);
}

TEST(HeldNotes, FollowingAVoiceWithoutLiveFieldsSendsNothing) {
  const auto ci = test::modal_instrument(R"({"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5}]}],
      "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}})");
  ASSERT_TRUE(ci.has_value());
  auto engine = vorn_dsp::InstrumentEngine::boxed({rate}).value();
  // No voice 3 sounds: a command would be refused.
  EXPECT_TRUE(play::follow(*engine, *ci, 3, note(60), {}).has_value());
  const CompiledInstrument ladder = ladder_instrument();
  // The same absent voice gives an error once the instrument has a live field, which shows that
  // the success above came from sending nothing.
  EXPECT_EQ(play::follow(*engine, ladder, 3, note(60), ladder.default_controls()).error(), vorn_dsp::Error::UnknownVoice);
  // Evaluating the controls fails before the engine looks for the voice, so the answer is not
  // UnknownVoice although voice 3 is still absent.
  EXPECT_EQ(play::follow(*engine, ladder, 3, note(std::nan("")), {}).error(), vorn_dsp::Error::InvalidParameter);
}

}  // namespace
}  // namespace vorn_audio_render
