// Values a hostile caller can pass to voice starts and commands: every one the
// voice's arithmetic cannot keep finite is refused, and what is accepted
// renders finite frames.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dsp/engine/tests/engine_render_support.h"
#include "dsp/voices/src/profile_check.h"
#include "test-support/src/engine/engine_voices.h"

namespace vorn_dsp {
namespace {

using instrument::InstrumentProfile;
using namespace engine_test;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Starts and commands alike report a refused value with this one status, so it serves every test
// below.
const std::uint8_t refused = to_status(Error::InvalidParameter);

// Collects what a render produced. The verdict on finiteness is bad; peak only tells whether
// anything sounded.
class FiniteSink final : public FrameSink {
 public:
  void frame(SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    // Counts frames, not samples: a frame with both sides non-finite adds one.
    if (!std::isfinite(f.left) || !std::isfinite(f.right)) ++bad;
    // A NaN never wins here, because peak comes first in the list and every comparison with NaN is
    // false. Peak can therefore look normal after a NaN frame.
    peak = std::max({peak, std::fabs(f.left), std::fabs(f.right)});
  }
  std::size_t bad = 0;
  float peak = 0.0f;
};

// A prepared engine for one case. The tests build a new one for each value they try, so id 1 can
// be used every time and nothing carries over from an earlier case.
struct Engine {
  std::unique_ptr<InstrumentEngine> e = engine_fixture::make_engine();
  Engine() {
    // The member e is initialised before the constructor body runs, so it can be prepared here. A
    // failure throws, since a constructor has no status to return, and names the step that failed.
    const Prepared p = prepare_engine(*e);
    if (!p.ok()) throw std::runtime_error(std::string("prepare: ") + p.step);
  }
  std::uint8_t start(const InstrumentProfile& profile, double level = 0.5) {
    // The note starts at the engine's current time, and the profile is passed through at_rate for
    // this engine first.
    return vorn_dsp::to_status(e->start_profile(1, params(60.0, e->now(), level), at_rate(profile, *e), vorn_base::TrackIndex{0}, plain_bus));
  }
  // Renders `frames` and gives the sink's findings.
  FiniteSink render(std::size_t frames) {
    FiniteSink sink;
    // The mark is an absolute frame, hence the clock plus the length. It is set before the first
    // frame, and the block is finished after the loop even when the loop stops early.
    e->set_block_end_mark(e->clock() + frames);
    for (std::size_t f = 0; f < frames; ++f) {
      if (!e->render_routed_voices(sink)) break;
    }
    e->finish_routed_block();
    return sink;
  }
};

// One change to an otherwise valid profile, so a refusal can be blamed on that field alone.
struct ProfileCase {
  const char* what;
  std::function<void(InstrumentProfile&)> change;
};

TEST(EngineHostile, ProfilesTheVoiceCannotKeepFiniteAreRefusedAtStart) {
  // Many of these values are finite, so the start has to check ranges as well as finiteness. A
  // hundred octaves are 100 * 1200 = 120000 cents, which 1.3e5 exceeds; +24 dB is a factor of
  // about 15.85, which 16.0 exceeds.
  const std::vector<ProfileCase> cases = {
      {"detune NaN", [](InstrumentProfile& p) { p.modes[0].detune = nan; }},
      {"detune beyond a hundred octaves", [](InstrumentProfile& p) { p.modes[0].detune = 1.3e5; }},
      {"mode level above +24 dB", [](InstrumentProfile& p) { p.modes[2].level = 16.0; }},
      {"decay NaN", [](InstrumentProfile& p) { p.modes[0].decay = nan; }},
      // +inf is a mode that never decays; a negative decay would grow.
      {"decay -inf", [](InstrumentProfile& p) { p.modes[0].decay = -inf; }},
      {"decay -1", [](InstrumentProfile& p) { p.modes[1].decay = -1.0; }},
      {"start phase that overflows a table position", [](InstrumentProfile& p) { p.modes[0].start_phase = 4.6e306; }},
      {"waveform 7", [](InstrumentProfile& p) { p.modes[0].waveform = 7; }},
      {"peak 3e38", [](InstrumentProfile& p) { p.peak = 3e38; }},
      {"release infinite", [](InstrumentProfile& p) { p.release = inf; }},
      {"lowpass Q of -1e308 dB", [](InstrumentProfile& p) { p.lowpass_q = -1e308; }},
      {"lowpass Q of 101 dB", [](InstrumentProfile& p) { p.lowpass_q = 101.0; }},
      {"pan 2", [](InstrumentProfile& p) { p.pan = 2.0f; }},
      {"tremolo centre 1e308", [](InstrumentProfile& p) { p.tremolo = instrument::Tremolo{5.0, 1e308, 0.1}; }},
      {"tremolo rate beyond float", [](InstrumentProfile& p) { p.tremolo = instrument::Tremolo{1e300, 1.0, 0.1}; }},
      {"drift depth -1e308 cents", [](InstrumentProfile& p) { p.drift = instrument::Drift{-1e308, 1.0}; }},
      {"sweep Q NaN", [](InstrumentProfile& p) { p.cutoff_sweep = instrument::CutoffSweep{0.5, nan, 200.0f, 4000.0f}; }},
      {"onset noise level 1e30", [](InstrumentProfile& p) { p.onset_noise = instrument::OnsetNoise{1e30f, 1000.0f, 0.01f}; }},
  };
  for (const ProfileCase& c : cases) {
    Engine engine;
    InstrumentProfile p = sine_profile();
    c.change(p);
    EXPECT_EQ(engine.start(p), refused) << c.what;
    // A refused start must not leave a voice behind that would still be rendered.
    EXPECT_FALSE(engine.e->any_live()) << c.what;
  }
  Engine engine;
  EXPECT_EQ(engine.start(sine_profile(), 3e38), refused) << "note level 3e38";
  // The level limit works on the magnitude, so -16.0 fails just as 16.0 does.
  EXPECT_EQ(engine.start(sine_profile(), -16.0), refused) << "note level below -24 dB's mirror";
}

TEST(EngineHostile, TheBoundsThemselvesAreAcceptedAndRenderFinite) {
  // The limits are inclusive, in both directions for detune and lowpass Q. The ratio of 1e300 is
  // accepted, in contrast to a detune that is too large, and must still render finite frames.
  const std::vector<ProfileCase> cases = {
      {"+24 dB mode level and peak",
       [](InstrumentProfile& p) {
         p.modes[0].level = instrument::max_voice_level;
         p.peak = instrument::max_voice_level;
       }},
      {"a hundred octaves of detune", [](InstrumentProfile& p) { p.modes[1].detune = -instrument::max_detune_cents; }},
      {"start phase at its bound", [](InstrumentProfile& p) { p.modes[0].start_phase = instrument::max_start_cycles; }},
      {"lowpass Q at +100 dB", [](InstrumentProfile& p) { p.lowpass_q = instrument::max_q_db; }},
      {"lowpass Q at -100 dB", [](InstrumentProfile& p) { p.lowpass_q = -instrument::max_q_db; }},
      {"endless decay", [](InstrumentProfile& p) { p.modes[2].decay = inf; }},
      {"a ratio far above Nyquist", [](InstrumentProfile& p) { p.modes[1].ratio = 1e300; }},
      {"drift of a hundred octaves", [](InstrumentProfile& p) { p.drift = instrument::Drift{instrument::max_detune_cents, 3.0}; }},
  };
  for (const ProfileCase& c : cases) {
    Engine engine;
    InstrumentProfile p = sine_profile();
    c.change(p);
    // The note level is at its limit in each case too, so in the first row note, mode and peak are
    // all at the maximum together.
    ASSERT_EQ(engine.start(p, instrument::max_voice_level), status_success) << c.what;
    const FiniteSink sink = engine.render(4800);
    EXPECT_EQ(sink.bad, 0u) << c.what;
  }
}

// The tine's levels multiply one another down its chain: a gain of 3e38 had
// been accepted and rendered infinities.
TEST(EngineHostile, TineLevelsBeyondTwentyFourDecibelsAreRefusedAndTheBoundRendersFinite) {
  // Each setter takes the value as an argument, so the same row serves the refused values and the
  // accepted bound.
  const struct {
    const char* what;
    std::function<void(rhodes::TineProfile&, float)> set;
  } fields[] = {
      {"level", [](rhodes::TineProfile& p, float v) { p.level = v; }},
      {"hammer level", [](rhodes::TineProfile& p, float v) { p.hammer_level = v; }},
      {"drive", [](rhodes::TineProfile& p, float v) { p.drive = v; }},
      {"gain", [](rhodes::TineProfile& p, float v) { p.gain = v; }},
      {"echo mix", [](rhodes::TineProfile& p, float v) { p.delay_mix = v; }},
  };
  // The largest float within the bound: the nearest float lies above it.
  const float bound = std::nextafter(static_cast<float>(instrument::max_voice_level), 0.0f);
  ASSERT_LE(static_cast<double>(bound), instrument::max_voice_level);
  for (const auto& f : fields) {
    // All three are finite floats, so only a range check can refuse them.
    for (const float v : {3e38f, -3e38f, 16.0f}) {
      Engine engine;
      rhodes::TineProfile p = tine_profile();
      f.set(p, v);
      EXPECT_EQ(vorn_dsp::to_status(engine.e->start_tine(1, params(60.0, 0.0, 0.5), p, vorn_base::TrackIndex{0}, home_bus(Sound::Rhodes))), refused)
          << f.what << " " << v;
    }
    Engine engine;
    rhodes::TineProfile p = tine_profile();
    f.set(p, bound);
    ASSERT_EQ(vorn_dsp::to_status(engine.e->start_tine(1, params(60.0, 0.0, 1.0), p, vorn_base::TrackIndex{0}, home_bus(Sound::Rhodes))), status_success)
        << f.what;
    const FiniteSink sink = engine.render(9600);
    EXPECT_EQ(sink.bad, 0u) << f.what;
  }
}

TEST(EngineHostile, CommandsRefuseLevelsAndLiveValuesBeyondTheirBounds) {
  Engine engine;
  ASSERT_EQ(vorn_dsp::to_status(engine.e->start_profile(1, params(60.0, 0.0, 0.5), at_rate(ladder_profile(), *engine.e), vorn_base::TrackIndex{0}, plain_bus)),
            status_success);
  EXPECT_EQ(engine.e->command(steer::VoiceVolume{1, 1e30}), refused);
  EXPECT_EQ(engine.e->command(steer::VoiceVolume{1, instrument::max_voice_level}), status_success);

  // Sends five ladder values with a mask in which bit n stands for value n: 1 is the first, 8 the
  // fourth and 16 the fifth.
  const auto live = [&](std::uint8_t mask, std::array<float, 5> values) {
    steer::LiveControls c{1, {}};
    c.live.ladder = synth::LiveUpdate{values, mask};
    return engine.e->command(c);
  };
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(live(1, {fnan, 0, 0, 0, 0}), refused) << "cutoff NaN";
  EXPECT_EQ(live(8, {0, 0, 0, -finf, 0}), refused) << "drive -inf";
  EXPECT_EQ(live(16, {0, 0, 0, 0, 1e30f}), refused) << "output 1e30";
  // A value the mask leaves out is not read.
  EXPECT_EQ(live(2, {fnan, 1.0f, 0, 0, 1e30f}), status_success);

  const auto render = [&](const RenderCommand& r) { return engine.e->render_command(1, r); };
  EXPECT_EQ(render(vorn_dsp::render::SetLevel{1e30, 0.0, 0.01}), refused);
  EXPECT_EQ(render(vorn_dsp::render::SetLevel{2.0, 0.0, 0.01}), status_success);
  EXPECT_EQ(render(vorn_dsp::render::ReleaseEnvelope{0.0, 1e30, 0.1}), refused);

  // Rendering comes after the mix of refused and accepted commands, to show that no refused value
  // reached the voice. A peak above 0 proves that the voice sounded, so the count of 0 bad frames
  // does not come from silence.
  const FiniteSink sink = engine.render(9600);
  EXPECT_EQ(sink.bad, 0u);
  EXPECT_GT(sink.peak, 0.0f);
}

// Non-finite live values are refused whatever the voice plays, also on a
// family that has no live controls to apply them to.
TEST(EngineHostile, LiveValuesAreCheckedOnEveryFamily) {
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* what;
    LiveControls live;
    std::uint8_t expected;
  };
  // Puts the same value in all five places, so the mask alone decides whether a bad one is seen.
  const auto ladder = [](std::uint8_t mask, float v) {
    LiveControls l;
    l.ladder = synth::LiveUpdate{{v, v, v, v, v}, mask};
    return l;
  };
  const auto bowed_live = [](std::uint8_t mask, float v) {
    LiveControls l;
    // The flag has to be set, because without it the bowed values are not looked at and the NaN
    // rows would succeed.
    l.apply_bowed = true;
    l.bowed_mask = mask;
    l.bowed = bowed::Live{v, v, v};
    return l;
  };
  const Row rows[] = {
      {"ladder cutoff NaN", ladder(1, fnan), refused},
      {"ladder drive +inf", ladder(8, finf), refused},
      {"bowed speed NaN", bowed_live(bowed::live_speed, fnan), refused},
      {"bowed pressure -inf", bowed_live(bowed::live_pressure, -finf), refused},
      {"bowed position +inf", bowed_live(bowed::live_position, finf), refused},
      {"bowed value the mask leaves out", bowed_live(0, fnan), status_success},
      {"finite ladder values", ladder(1, 0.5f), status_success},
      {"finite bowed values", bowed_live(bowed::live_speed, 0.5f), status_success},
  };
  // Compares the exact text, so a change of wording has to be made here as well.
  EXPECT_EQ(std::string(message(Error::InvalidParameter)), "voice parameters must be finite");
  // Every row runs on both voices with the same expected status: what is refused depends on the
  // values and not on the voice.
  for (const auto& profile : {sine_profile(), ladder_profile()}) {
    for (const Row& row : rows) {
      Engine engine;
      ASSERT_EQ(engine.start(profile), status_success);
      EXPECT_EQ(engine.e->command(steer::LiveControls{1, row.live}), row.expected) << row.what << (profile.ladder ? " (ladder voice)" : " (sine voice)");
    }
  }
}

}  // namespace
}  // namespace vorn_dsp
