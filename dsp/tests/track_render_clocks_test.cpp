/*
 * Checks how Clocks::prepare steps an engine's wheels, bus motors and drawbars through a block and
 * stores what each frame reads, and how inputs then hands those frames to a voice. The stepping
 * tests set engine state directly, copy the part they watch, run prepare, and advance the copy by
 * hand to compare it frame by frame. The copy has to be taken first, because prepare leaves the
 * engine's own state at the end of the block. Other tests cover freshly created clocks and the
 * scope's reads by absolute frame.
 */
#include "dsp/src/track_render/clocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/src/engine.h"
#include "dsp/tests/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

namespace clocks = track_render::clocks;
using clocks::Clocks;

constexpr double rate = 48000.0;
// The motor and drawbar tests repeat at these rates. Only at 8000 does a 10 ms glide constant, 80
// frames, fit into a 256-frame block.
constexpr double rates[] = {8000.0, 44100.0, 48000.0, 96000.0, 384000.0};

// Throws on a refusal, so a test stops here and never dereferences a missing engine or wheel set.
std::unique_ptr<InstrumentEngine> organ_engine(double r = rate) {
  auto e = InstrumentEngine::boxed(r);
  if (!e) throw std::runtime_error("engine refused");
  if ((*e)->prepare_organ_with(std::nullopt) != status_success) throw std::runtime_error("organ refused");
  return std::move(*e);
}

// A plain voice in the next free slot.
ModalVoice& add_voice(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus = 0, std::uint64_t track = 6) {
  // The defaults of bus 0 and track 6 are what the wheel tests pass to inputs(0, 6). Callers
  // change the admitted voice through the returned reference, so the engine must outlive it.
  auto slot = e.admit(id, VoiceParams::with(60.0, 0.0, 1.0), track, bus, modal_test::sine_profile(), std::nullopt, {});
  if (!slot) throw std::runtime_error(std::string(message(slot.error())));
  return e.voice_mut(*slot);
}

// Stepping through this wrapper puts the no-allocation check on each block the tests prepare,
// whatever else they look at.
void prepare(Clocks& c, InstrumentEngine& e, std::size_t frames) { VORN_EXPECT_NO_ALLOC(c.prepare(e, frames)); }

// Returns a view into c, so c must outlive it and f must lie below the frame capacity. The
// qualified wheel_frame is the number of floats in a frame; the plain name is this function.
std::span<const float> wheel_frame(const Clocks& c, std::size_t f) {
  return c.wheel_frames().subspan(f * clocks::wheel_frame, clocks::wheel_frame);
}

TEST(TrackClocks, CreateGivesZeroedFramesAndNoInputs) {
  const Clocks c = Clocks::create(256);
  EXPECT_EQ(c.frame_capacity(), 256u);
  // A frame stores one value per wheel, then one leak sum per wheel, 182 floats together.
  EXPECT_EQ(c.wheel_frames().size(), 256u * 182u);
  EXPECT_FALSE(c.wheels_active());
  for (const clocks::Bus& b : c.buses()) {
    EXPECT_EQ(b.drawbar_frames.size(), 256u * 9u);
    EXPECT_EQ(b.motor_frames.size(), 256u);
    // The scope keeps two channels interleaved, so 256 frames need 512 values.
    EXPECT_EQ(b.scope.values.size(), 512u);
    EXPECT_EQ(b.scope.block_start, 0u);
    EXPECT_FALSE(b.scope_active || b.drawbars_active || b.motor_active);
  }
  const clocks::Inputs in = c.inputs(3, 0);
  EXPECT_EQ(in.scope, nullptr);
  EXPECT_FALSE(in.drawbar_frames || in.wave_frames || in.tonewheel_frames);
  EXPECT_EQ(in.frame_capacity, 256u);
}

// The wheel set steps at a frame only when it was used after the frame
// before; a voice that reads the wheels keeps them used until its horizon.
TEST(TrackClocks, WheelsStepOnlyWhileUsed) {
  struct Case {
    const char* name;
    bool used_before;
    double end_frames;  // the voice's end time in frames; negative: no voice
    std::uint64_t onset_frame;
    bool active;
    std::size_t first_step, end_step;  // the wheels step at frames [first_step, end_step)
    bool used_after;
  };
  const double nan = std::nan("");
  // A voice's horizon is the later of its end and its onset, and frame f counts as used while f
  // lies before it. An end at 10.5 uses frames 0 to 10, and each use allows a step one frame
  // later, so the wheels step at 1 to 11 and end_step is 12. An onset at 20 uses frames 0 to 19
  // and gives 21. Use carried in from the block before adds the step at frame 0.
  const Case cases[] = {
      {"unused, no voice", false, -1.0, 0, false, 0, 0, false},
      {"used before, no voice", true, -1.0, 0, true, 0, 1, false},
      {"a voice ending at 10.5 frames", false, 10.5, 0, true, 1, 12, false},
      {"used before, a voice ending at 10.5", true, 10.5, 0, true, 0, 12, false},
      {"a missing end time never wins", false, nan, 5, true, 1, 6, false},
      {"a later onset wins over the end", false, 2.0, 20, true, 1, 21, false},
      {"a voice sounding past the block", false, 1e9, 0, true, 1, 64, true},
  };
  for (const Case& c : cases) {
    auto e = organ_engine();
    // NaN fails every ordered comparison, so the missing end time needs its own test to get a
    // voice; only a negative number means none.
    if (c.end_frames >= 0.0 || std::isnan(c.end_frames)) {
      ModalVoice& v = add_voice(*e, 1);
      v.wheel_leak = 0.0f;
      v.end_time = c.end_frames / rate;
      v.onset_frame = c.onset_frame;
    }
    // Voices that do not read the wheels, or have ended, do not count.
    add_voice(*e, 2).wheel_leak = -1.0f;
    ModalVoice& ended = add_voice(*e, 3);
    ended.wheel_leak = 0.5f;
    // This voice reads the wheels and has a huge end time, so its state alone must keep it from
    // holding them in use.
    ended.state = 3;
    ended.end_time = 1e9;

    if (c.used_before) {
      // Only a rendered voice sets the flag; the test stands in for one.
      ModalVoice& v = add_voice(*e, 4);
      v.wheel_leak = 0.0f;
      // An end at 1.5 frames lies past frame 0, so the one-frame warm-up block finishes with the
      // flag set. Ending the voice afterwards leaves the flag as the only thing carried into the
      // block under test.
      v.end_time = 1.5 / rate;
      Clocks warm = Clocks::create(1);
      prepare(warm, *e, 1);
      ASSERT_TRUE(e->wheels_used()) << c.name;
      v.state = 3;
    }
    // Copied after the warm-up, so that only the steps of the 64-frame block separate it from the
    // engine's wheels.
    organ::Wheels reference = *e->wheels();
    Clocks k = Clocks::create(64);
    prepare(k, *e, 64);
    EXPECT_EQ(k.wheels_active(), c.active) << c.name;
    EXPECT_EQ(e->wheels_used(), c.used_after) << c.name;
    EXPECT_EQ(k.inputs(0, 6).tonewheel_frames.has_value(), c.active) << c.name;
    if (!c.active) {
      EXPECT_EQ(e->wheels()->phasor_im()[7], reference.phasor_im()[7]) << c.name << ": the wheels moved";
      continue;
    }
    for (std::size_t f = 0; f < 64; ++f) {
      // The step comes before the comparison because a frame holds the wheels as they are after
      // its own step. Outside the range the reference stands still, so those frames must repeat
      // the last values exactly.
      if (f >= c.first_step && f < c.end_step) reference.advance();
      const auto frame = wheel_frame(k, f);
      for (std::size_t w = 0; w < organ::wheel_count; ++w) {
        ASSERT_EQ(frame[w], reference.value()[w]) << c.name << ", frame " << f << ", wheel " << w;
        ASSERT_EQ(frame[organ::wheel_count + w], reference.leak()[w]) << c.name << ", frame " << f << ", leak " << w;
      }
    }
  }
}

TEST(TrackClocks, WithoutTheOrganAWheelReaderGetsNoWheels) {
  // An organ voice can play from its bus's own click burst while the organ,
  // and with it the wheel set, was never prepared.
  auto e = std::move(*InstrumentEngine::boxed(rate));
  add_voice(*e, 1).wheel_leak = 0.0f;
  Clocks c = Clocks::create(256);
  prepare(c, *e, 256);
  EXPECT_FALSE(c.wheels_active());
  EXPECT_FALSE(c.inputs(0, 6).tonewheel_frames);
}

TEST(TrackClocks, WheelFramesHoldTheRotatedPhasorsAndTheirLeakSums) {
  auto e = organ_engine();
  ModalVoice& v = add_voice(*e, 1);
  v.wheel_leak = 0.0f;
  Clocks c = Clocks::create(256);
  prepare(c, *e, 1);  // the voice has not been rendered yet: no step
  ASSERT_TRUE(e->wheels_used());

  // One step turns each phasor by its rotation.
  const organ::Wheels before = *e->wheels();
  prepare(c, *e, 1);
  const auto frame = wheel_frame(c, 0);
  for (std::size_t w = 0; w < organ::wheel_count; ++w) {
    // This is the imaginary part of the phasor times its rotation. It is computed in double and
    // narrowed last, as exact equality depends on the rounding.
    const double im = before.rotation_sin()[w] * before.phasor_re()[w] + before.rotation_cos()[w] * before.phasor_im()[w];
    EXPECT_EQ(frame[w], static_cast<float>(im)) << "wheel " << w;
  }
  const auto sine = frame.first(organ::wheel_count);
  const auto leak = frame.subspan(organ::wheel_count);
  // In these cases a wheel's leak is the sum of its neighbours plus the wheel 48 places away,
  // where there is one: 42 pairs with 90 and 0 with 48, while 43 and 45 have no partner. The
  // brackets fix the order of the float additions, which the exact comparison needs.
  EXPECT_EQ(leak[90], sine[89] + sine[42]);
  EXPECT_EQ(leak[45], sine[44] + sine[46]);
  EXPECT_EQ(leak[43], sine[42] + sine[44]);
  EXPECT_EQ(leak[42], (sine[41] + sine[43]) + sine[90]);
  EXPECT_EQ(leak[48], (sine[47] + sine[49]) + sine[0]);
  EXPECT_EQ(leak[0], sine[1] + sine[48]);

  // Every 4096th step brings the phasors back to unit length.
  for (std::size_t done = 1; done < 4096;) {
    // The count starts at 1 for the single step taken above. Blocks of 256 and a last one of 255
    // then stop exactly on step 4096; running past it would leave the counter above 0.
    const std::size_t n = std::min<std::size_t>(256, 4096 - done);
    prepare(c, *e, n);
    done += n;
  }
  EXPECT_EQ(e->wheels()->frames_since_normalise(), 0u);
  for (std::size_t w = 0; w < organ::wheel_count; ++w) {
    EXPECT_NEAR(std::hypot(e->wheels()->phasor_re()[w], e->wheels()->phasor_im()[w]), 1.0, 1e-15) << "wheel " << w;
  }
}

TEST(TrackClocks, MotorsStepAndReadAsARaisedCosine) {
  for (const double r : rates) {
    auto e = organ_engine(r);
    BusMotor& quarter = e->motor(3);  // a quarter turn per frame
    quarter.active = true;
    quarter.increment = r / 4.0;
    quarter.depth = 2.0f;
    BusMotor& slow = e->motor(21);
    slow.active = true;
    slow.increment = 5.3;
    slow.depth = 0.7f;
    slow.phase = 0.9;
    BusMotor reference = slow;

    Clocks c = Clocks::create(256);
    prepare(c, *e, 200);
    const clocks::Bus& b3 = c.buses()[3];
    ASSERT_TRUE(b3.motor_active);
    // The motor steps before it is read, so frame 0 is already a quarter turn in. With depth 2, 2
    // × (0.5 - 0.5 cos) gives 1, 2, 1 and 0 at a quarter, half, three quarters and a full turn.
    const float expected[] = {1.0f, 2.0f, 1.0f, 0.0f};
    for (std::size_t f = 0; f < 8; ++f) {
      EXPECT_NEAR(b3.motor_frames[f], expected[f % 4], 1e-6f) << "rate " << r << ", frame " << f;
    }
    for (std::size_t f = 0; f < 200; ++f) {
      reference.step(r);
      ASSERT_EQ(c.buses()[21].motor_frames[f], reference.value()) << "rate " << r << ", frame " << f;
    }
    // The phase must also be written back to the engine, since the next block continues from it.
    EXPECT_EQ(e->motor(21).phase, reference.phase) << "rate " << r;
    EXPECT_FALSE(c.buses()[4].motor_active);
    EXPECT_EQ(e->motor(4).phase, 0.0);
  }
}

TEST(TrackClocks, DrawbarsGlideTenMillisecondsTowardTheirTargets) {
  // Ten milliseconds at 48000 Hz are 480 frames, hence the exponent of -1/480 per frame.
  EXPECT_EQ(drawbar_glide_factor(48000.0), static_cast<float>(1.0 - std::exp(-1.0 / 480.0)));
  for (const double r : rates) {
    auto e = organ_engine(r);
    BusDrawbars& bars = *e->drawbars_mut(5);
    bars.active = true;
    bars.target = {0.0f, 0.5f, 1.0f, 0.25f, 0.0f, 0.75f, 1.0f, 0.1f, 0.9f};
    bars.current.fill(0.5f);
    BusDrawbars reference = bars;

    Clocks c = Clocks::create(256);
    prepare(c, *e, 256);
    const clocks::Bus& b = c.buses()[5];
    ASSERT_TRUE(b.drawbars_active);
    for (std::size_t f = 0; f < 256; ++f) {
      reference.glide(drawbar_glide_factor(r));
      for (std::size_t j = 0; j < 9; ++j) {
        ASSERT_EQ(b.drawbar_frames[f * 9 + j], reference.current[j]) << "rate " << r << ", frame " << f;
      }
    }
    EXPECT_EQ(e->drawbars(5).current, reference.current) << "rate " << r;
    // After one time constant a level has covered 1 - 1/e of its way.
    const std::size_t tau = static_cast<std::size_t>(0.01 * r);
    if (tau <= 256) {
      // Drawbar 0 glides from 0.5 to 0. At 8000 Hz, frame 79 holds the level after 80 glides,
      // about 0.5 / e = 0.184.
      EXPECT_NEAR(b.drawbar_frames[(tau - 1) * 9], 0.5f * std::exp(-1.0f), 2e-3f) << "rate " << r;
    }
    EXPECT_FALSE(c.buses()[4].drawbars_active);
  }
}

TEST(TrackClocks, InputsPreferTheTrackBusAndLendOnlyTheOwnScope) {
  auto e = organ_engine();
  e->drawbars_mut(4)->active = true;
  e->motor(4).active = true;
  e->drawbars_mut(21)->active = true;  // track 0: drawbars only
  e->motor(23).active = true;          // track 2: a motor only
  Clocks c = Clocks::create(256);
  prepare(c, *e, 64);
  const clocks::Bus& own = c.buses()[4];
  struct Case {
    std::size_t track;
    const clocks::Bus* drawbars;
    const clocks::Bus* motor;
  };
  // Track t is looked up on bus 21 + t, separately for drawbars and motor, and whichever is
  // inactive there falls back to the voice's own bus. Track 0 therefore takes its drawbars from
  // bus 21 but its motor from bus 4. Tracks 6 and 99 get the own bus for both.
  const Case cases[] = {
      {0, &c.buses()[21], &own},
      {1, &own, &own},
      {2, &own, &c.buses()[23]},
      {6, &own, &own},
      {99, &own, &own},
  };
  for (const Case& k : cases) {
    const clocks::Inputs in = c.inputs(4, k.track);
    ASSERT_TRUE(in.drawbar_frames && in.wave_frames) << "track " << k.track;
    // Comparing addresses proves which bus was chosen, which equal values could not, and that the
    // frames are lent without a copy.
    EXPECT_EQ(in.drawbar_frames->data(), k.drawbars->drawbar_frames.data()) << "track " << k.track;
    EXPECT_EQ(in.wave_frames->data(), k.motor->motor_frames.data()) << "track " << k.track;
    EXPECT_EQ(in.scope, nullptr);
  }
  const clocks::Inputs bare = c.inputs(7, 1);
  EXPECT_FALSE(bare.drawbar_frames || bare.wave_frames || bare.tonewheel_frames);
}

TEST(TrackClocks, ScopeBlockReadsHistoryBeforeTheBlockAndValuesFrom) {
  clocks::ScopeBlock s(4);
  s.block_start = 300;
  for (std::size_t i = 0; i < 128; ++i) {
    s.history[0][i] = static_cast<float>(i);
    s.history[1][i] = -static_cast<float>(i);
  }
  s.values = {10.0f, 11.0f, 20.0f, 21.0f, 30.0f, 31.0f, 40.0f, 41.0f};
  // History is a ring of 128 frames indexed by the absolute frame modulo 128: 299 lands on 43, and
  // 172, the oldest frame before a block starting at 300, on 44.
  EXPECT_EQ(s.at(0, 299), 299.0f - 256.0f);
  EXPECT_EQ(s.at(1, 172), -44.0f);
  EXPECT_EQ(s.at(0, 300), 10.0f);
  EXPECT_EQ(s.at(1, 300), 11.0f);
  // Frame 303 is the block's fourth, so channel 1 reads values[3 × 2 + 1].
  EXPECT_EQ(s.at(1, 303), 41.0f);
  // A channel past the two stored ones reads as silence.
  EXPECT_EQ(s.at(2, 301), 0.0f);
}

}  // namespace
}  // namespace vorn_dsp
