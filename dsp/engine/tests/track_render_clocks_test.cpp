/*
 * Checks the clocks that voices share (tonewheels, bus motors, drawbars and bus scopes) when they
 * are worked out a block ahead. A typical test sets up an engine, copies a clock as a reference,
 * calls `prepare`, then steps the reference by hand and compares it with the prepared frames.
 * `prepare` moves the engine's own clocks too, so the copy has to be taken first. The last test
 * runs two equal engines side by side, one on prepared blocks and one frame by frame, and requires
 * the same clock values and the same engine state after each block.
 */
#include "dsp/engine/src/track_render/clocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/seed.h"
#include "dsp/engine/src/engine.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/engine/src/track_render/job.h"
#include "test-support/src/engine/engine_voices.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/voices/voice_fixtures.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

namespace clocks = track_render::clocks;
using clocks::Clocks;

constexpr double rate = 48000.0;
// The motor and drawbar tests repeat at each of these, because the size of their steps depends on
// the rate.
constexpr double rates[] = {8000.0, 44100.0, 48000.0, 96000.0, 384000.0};

std::unique_ptr<InstrumentEngine> organ_engine(double r = rate) {
  // The helpers throw when a set-up step is refused: they return a value, and a fatal gtest
  // assertion works only in a function that returns void.
  auto e = InstrumentEngine::boxed({r});
  if (!e) throw std::runtime_error("engine refused");
  if ((*e)->prepare_organ_with(std::nullopt) != status_success) throw std::runtime_error("organ refused");
  return std::move(*e);
}

// A plain voice in the next free slot.
ModalVoice& add_voice(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus = 0, std::uint64_t track = 6) {
  auto slot = e.admit(id, VoiceParams::with(60.0, 0.0, 1.0), vorn_base::TrackIndex{track}, bus, modal_test::sine_profile(), std::nullopt, {});
  if (!slot) throw std::runtime_error(std::string(message(slot.error())));
  // Tests shape the voice through this reference before they call `prepare`, which goes by its
  // state, onset, end and wheel leak.
  return e.voice_mut(*slot);
}

// Tests that prepare through this helper also check that it allocates nothing, so the storage has
// to come from `Clocks::create`.
void prepare(Clocks& c, InstrumentEngine& e, std::size_t frames) { VORN_EXPECT_NO_ALLOC(c.prepare(e, frames)); }

std::span<const float> wheel_frame(const Clocks& c, std::size_t f) {
  // Each frame is one run of 182 floats: first the values of the wheels, `wheel_count` of them,
  // then as many leak sums.
  return c.wheel_frames().subspan(f * clocks::wheel_frame, clocks::wheel_frame);
}

TEST(TrackClocks, CreateGivesZeroedFramesAndNoInputs) {
  const Clocks c = Clocks::create(256);
  EXPECT_EQ(c.frame_capacity(), 256u);
  // A frame takes 182 wheel floats, 9 drawbar levels, 1 motor value and 2 scope values, one per
  // channel; hence 512 scope values for 256 frames.
  EXPECT_EQ(c.wheel_frames().size(), 256u * 182u);
  EXPECT_FALSE(c.wheels_active());
  for (const clocks::Bus& b : c.buses()) {
    EXPECT_EQ(b.drawbar_frames.size(), 256u * 9u);
    EXPECT_EQ(b.motor_frames.size(), 256u);
    EXPECT_EQ(b.scope.values.size(), 512u);
    EXPECT_EQ(b.scope.block_start, 0u);
    EXPECT_FALSE(b.scope_active || b.drawbars_active || b.motor_active);
  }
  // Clocks that are not running are handed out as null or empty, not as frames of zeros, so a
  // reader can tell an idle clock from one that stands at 0.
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
  // A reader uses the wheels at the frames before its horizon, the later of its end and its onset,
  // and each use allows a step one frame later. With an end at 10.5 the last use is frame 10 and
  // the last step frame 11, so `end_step` is 12. Frame 0 steps only if the wheels were used before
  // the block. An onset at 20 gives a last step at 20 in the same way.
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
    // Comparing NaN with 0 gives false, so the case without an end time has to be let in
    // separately.
    if (c.end_frames >= 0.0 || std::isnan(c.end_frames)) {
      ModalVoice& v = add_voice(*e, 1);
      // A leak of 0 already makes the voice a wheel reader; a negative one, as on the next voice,
      // means it does not read them.
      v.wheel_leak = 0.0f;
      v.end_time = c.end_frames / rate;
      v.onset_frame = c.onset_frame;
    }
    // Voices that do not read the wheels, or have ended, do not count.
    add_voice(*e, 2).wheel_leak = -1.0f;
    ModalVoice& ended = add_voice(*e, 3);
    ended.wheel_leak = 0.5f;
    ended.state = VoiceState::Ended;
    // An end far past the block: if the ended state were not looked at, this voice would keep the
    // wheels stepping in every case.
    ended.end_time = 1e9;

    if (c.used_before) {
      // Only a rendered voice sets the flag; the test stands in for one.
      ModalVoice& v = add_voice(*e, 4);
      v.wheel_leak = 0.0f;
      // The voice reaches past frame 0, so preparing one frame sets the flag. It is marked ended
      // afterwards, so that it adds nothing to the horizon of the case itself. The frame numbers
      // do not shift: the cases still count from frame 0.
      v.end_time = 1.5 / rate;
      Clocks warm = Clocks::create(1);
      prepare(warm, *e, 1);
      ASSERT_TRUE(e->wheels_used()) << c.name;
      v.state = VoiceState::Ended;
    }
    // Copied after the warm-up, so both wheel sets start the block from the same phasors.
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
      // Outside the step range the reference stands still, and the prepared frames have to repeat
      // its last values there.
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
  auto e = std::move(*InstrumentEngine::boxed({rate}));
  // The voice asks for wheels and the engine has none to step, so preparing has to pass over it
  // and leave the input empty.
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
    // The imaginary part of phasor times rotation: sin * re + cos * im. It is worked out in double
    // and rounded to float once, as the comparison is exact.
    const double im = before.rotation_sin()[w] * before.phasor_re()[w] + before.rotation_cos()[w] * before.phasor_im()[w];
    EXPECT_EQ(frame[w], static_cast<float>(im)) << "wheel " << w;
  }
  const auto sine = frame.first(organ::wheel_count);
  const auto leak = frame.subspan(organ::wheel_count);
  // Wheels 43 and 45 sum their two neighbours. Wheels 0 and 48 are also paired with each other,
  // and so are 42 and 90. The brackets count, because float addition in another order can give
  // other bits.
  EXPECT_EQ(leak[90], sine[89] + sine[42]);
  EXPECT_EQ(leak[45], sine[44] + sine[46]);
  EXPECT_EQ(leak[43], sine[42] + sine[44]);
  EXPECT_EQ(leak[42], (sine[41] + sine[43]) + sine[90]);
  EXPECT_EQ(leak[48], (sine[47] + sine[49]) + sine[0]);
  EXPECT_EQ(leak[0], sine[1] + sine[48]);

  // Every 4096th step brings the phasors back to unit length.
  for (std::size_t done = 1; done < 4096;) {
    // `done` starts at 1 for the step taken above. Fifteen calls of 256 frames bring it to 3841,
    // and a last one of 255 to exactly 4096.
    const std::size_t n = std::min<std::size_t>(256, 4096 - done);
    prepare(c, *e, n);
    done += n;
  }
  // The count is back at 0 right on the 4096th step, which shows that this very step brought the
  // lengths back.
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
    // The increment is in turns per second and a step adds increment / rate, so r / 4 is a quarter
    // turn at any rate.
    quarter.increment = r / 4.0;
    quarter.depth = 2.0f;
    BusMotor& slow = e->motor(21);
    slow.active = true;
    slow.increment = 5.3;
    slow.depth = 0.7f;
    // At 8000 Hz the 200 frames add 200 * 5.3 / 8000 = 0.1325 turns, which takes the phase from
    // 0.9 past a full turn.
    slow.phase = 0.9;
    BusMotor reference = slow;

    Clocks c = Clocks::create(256);
    prepare(c, *e, 200);
    const clocks::Bus& b3 = c.buses()[3];
    ASSERT_TRUE(b3.motor_active);
    // The motor steps before it is read, so frame 0 is already a quarter turn on: 2 * (1 - cos 90)
    // / 2 = 1, then 2 at the half turn, 1, and 0 at the full turn.
    const float expected[] = {1.0f, 2.0f, 1.0f, 0.0f};
    for (std::size_t f = 0; f < 8; ++f) {
      EXPECT_NEAR(b3.motor_frames[f], expected[f % 4], 1e-6f) << "rate " << r << ", frame " << f;
    }
    for (std::size_t f = 0; f < 200; ++f) {
      reference.step(r);
      ASSERT_EQ(c.buses()[21].motor_frames[f], reference.value()) << "rate " << r << ", frame " << f;
    }
    // The engine's own motor has to stop where the prepared frames stop, or the next block would
    // start from the wrong phase.
    EXPECT_EQ(e->motor(21).phase, reference.phase) << "rate " << r;
    EXPECT_FALSE(c.buses()[4].motor_active);
    // A motor that is not active must not be moved either.
    EXPECT_EQ(e->motor(4).phase, 0.0);
  }
}

TEST(TrackClocks, DrawbarsGlideTenMillisecondsTowardTheirTargets) {
  // 10 ms at 48000 Hz are 480 frames, hence the 480 in the exponent.
  EXPECT_EQ(drawbar_glide_factor(48000.0), static_cast<float>(1.0 - std::exp(-1.0 / 480.0)));
  for (const double r : rates) {
    auto e = organ_engine(r);
    BusDrawbars& bars = *e->drawbars_mut(5);
    bars.active = true;
    bars.target = {0.0f, 0.5f, 1.0f, 0.25f, 0.0f, 0.75f, 1.0f, 0.1f, 0.9f};
    // Starting from 0.5 the levels glide both ways: bar 0 falls to 0, bar 2 rises to 1, and bar 1
    // is already at its target.
    bars.current.fill(0.5f);
    BusDrawbars reference = bars;

    Clocks c = Clocks::create(256);
    prepare(c, *e, 256);
    const clocks::Bus& b = c.buses()[5];
    ASSERT_TRUE(b.drawbars_active);
    for (std::size_t f = 0; f < 256; ++f) {
      // The glide comes before the comparison, so frame 0 already holds the levels after one step.
      reference.glide(drawbar_glide_factor(r));
      for (std::size_t j = 0; j < 9; ++j) {
        ASSERT_EQ(b.drawbar_frames[f * 9 + j], reference.current[j]) << "rate " << r << ", frame " << f;
      }
    }
    EXPECT_EQ(e->drawbars(5).current, reference.current) << "rate " << r;
    // After one time constant a level has covered 1 - 1/e of its way.
    const std::size_t tau = static_cast<std::size_t>(0.01 * r);
    // At 8000 Hz the time constant is 80 frames, so bar 0, falling from 0.5 to 0, stands near
    // 0.184 at index 79. At the other rates it is 441 frames or more, past the 256 prepared, and
    // the check is passed over.
    if (tau <= 256) {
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
  // Tracks 0 and 2 have their own clocks on buses 21 and 23. Drawbars and motor are chosen
  // separately: track 0 takes its own drawbars and the motor of bus 4, track 2 the other way
  // round. A track with neither, even number 99, gets both from bus 4.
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
    // Pointers are compared, not values: the inputs lend the frames of the chosen bus without
    // copying them.
    EXPECT_EQ(in.drawbar_frames->data(), k.drawbars->drawbar_frames.data()) << "track " << k.track;
    EXPECT_EQ(in.wave_frames->data(), k.motor->motor_frames.data()) << "track " << k.track;
    EXPECT_EQ(in.scope, nullptr);
  }
  // Neither bus 7 nor track 1 has an active clock, and no voice reads the wheels, so nothing is
  // lent.
  const clocks::Inputs bare = c.inputs(7, 1);
  EXPECT_FALSE(bare.drawbar_frames || bare.wave_frames || bare.tonewheel_frames);
}

TEST(TrackClocks, ScopeBlockReadsHistoryBeforeTheBlockAndValuesFrom) {
  clocks::ScopeBlock s(4);
  s.block_start = 300;
  for (std::size_t i = 0; i < 128; ++i) {
    // Each entry holds its own index, negated on channel 1, so a value read back tells which
    // channel and which place it came from.
    s.history[0][i] = static_cast<float>(i);
    s.history[1][i] = -static_cast<float>(i);
  }
  // Two values per frame, channel 0 first, so the frames 300 to 303 hold 10 and 11, 20 and 21, and
  // so on.
  s.values = {10.0f, 11.0f, 20.0f, 21.0f, 30.0f, 31.0f, 40.0f, 41.0f};
  // Frames before the block are looked up modulo 128: 299 % 128 = 43, which is 299 - 256.
  EXPECT_EQ(s.at(0, 299), 299.0f - 256.0f);
  // Frame 172 is 300 - 128, the oldest one the history still covers; 172 % 128 = 44.
  EXPECT_EQ(s.at(1, 172), -44.0f);
  EXPECT_EQ(s.at(0, 300), 10.0f);
  EXPECT_EQ(s.at(1, 300), 11.0f);
  // The last value of the block: (303 - 300) * 2 + 1 = 7, which holds 41.
  EXPECT_EQ(s.at(1, 303), 41.0f);
  // A channel past the two reads as 0 instead of running into the values of the next frame.
  EXPECT_EQ(s.at(2, 301), 0.0f);
}


// -- bus scopes --

// A string voice whose modes 0 to 7 read scope channel 0, with `channels`
// modulators on its bus's scope.
ice::StringProfile strings(std::uint32_t channels) {
  ice::StringProfile p = voice_fixture::plain_strings();
  // The count decides how many channels the scope has; terms are written for both modulators below
  // whatever it is.
  p.modulators.count = channels;
  p.modulators.modulators[0].terms = {scope::Term{5.0f, 12.0f}, scope::Term{0.7f, 3.0f}};
  p.modulators.modulators[0].term_count = 2;
  p.modulators.modulators[1].terms[0] = scope::Term{1.3f, 8.0f};
  if (channels > 0) p.detune_modulator = 0;
  return p;
}

// An engine whose clock starts at `start`, with the strings prepared.
std::unique_ptr<InstrumentEngine> strings_engine(std::uint64_t start) {
  auto e = std::move(*InstrumentEngine::boxed({rate}));
  if (e->prepare_strings(voice_fixture::seeded()) != status_success) throw std::runtime_error("strings refused");
  // The anchor moves the clock before any voice is added, so a block can start at a frame off the
  // 128-frame grid, such as 1000.
  if (e->anchor_initial_frame(start) != status_success) throw std::runtime_error("anchor refused");
  return e;
}

ModalVoice& add_string_voice(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                             const ice::StringProfile& profile) {
  // The onset is the engine's present time, so the voice starts at the anchored clock unless a
  // test moves `onset_frame` afterwards.
  auto slot = e.admit(id, VoiceParams::with(55.0, e.now(), 1.0), vorn_base::TrackIndex{6}, bus, voice_fixture::detuned_string_modes(),
                      std::nullopt, StringsFamily{&profile});
  if (!slot) throw std::runtime_error(std::string(message(slot.error())));
  return e.voice_mut(*slot);
}

// The scope steps at block frames [from, to) of the 256 from frame 1000.
struct Need {
  std::size_t from, to;
};

// Prepares one block and checks that the bus scope advanced exactly on the
// needed frames and that the block values and history follow its ring.
void expect_scope_steps(InstrumentEngine& e, std::size_t bus, const std::vector<Need>& needs, const char* name) {
  ASSERT_NE(e.bus_scope(bus), nullptr) << name;
  // Copied before `prepare`, because that call steps the scope inside the engine.
  scope::Scope reference = e.bus_scope(bus)->scope;
  const auto& sine = e.waves()->table(waveform::Waveform::Sine);
  const std::uint64_t start = e.clock();
  Clocks c = Clocks::create(256);
  prepare(c, e, 256);
  const clocks::ScopeBlock& block = c.buses()[bus].scope;
  ASSERT_TRUE(c.buses()[bus].scope_active) << name;
  EXPECT_EQ(c.inputs(bus, 0).scope, &block) << name;
  EXPECT_EQ(block.block_start, start) << name;
  // The history has to be the ring as it stood before the first step of the block, so that voices
  // can look back past the block start.
  EXPECT_EQ(block.history, reference.rings) << name;
  for (std::size_t f = 0; f < 256; ++f) {
    bool needed = false;
    for (const Need& n : needs) needed = needed || (f >= n.from && f < n.to);
    // On a frame that nobody needs, the ring keeps what an earlier frame left in that place, and
    // the block has to give the same old value.
    if (needed) reference.next(start + f, sine);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(block.at(ch, start + f), reference.at(ch, start + f)) << name << ", frame " << f << ", channel " << ch;
    }
  }
  // The engine's own ring must have moved by the same steps, since the next block goes on from it.
  EXPECT_EQ(e.bus_scope(bus)->scope.rings, reference.rings) << name;
}

TEST(TrackClocks, ScopesAdvanceOnlyWhereAVoiceReadsThem) {
  constexpr std::uint64_t start = 1000;  // the block [1000, 1256) straddles 1024 and 1152
  const ice::StringProfile profile = strings(2);
  struct Case {
    const char* name;
    std::function<void(ModalVoice&)> shape;
    std::vector<Need> needs;
  };
  const auto end_modes_at = [](std::uint64_t frame) {
    // Mode 3 gets the wanted end and the other seven half of it, so the cases come out right only
    // if the latest end among modes 0 to 7 counts.
    return [frame](ModalVoice& v) {
      for (std::size_t k = 0; k < 8; ++k) v.modes[k].end_frame = k == 3 ? frame : frame / 2;
    };
  };
  // Offsets count from frame 1000, so the 128-frame borders 1024 and 1152 are 24 and 152. An onset
  // goes down to its border and a mode end goes up: an onset at 1100 gives 24, modes ending at
  // 1130 give 152. The end of the voice is not moved to a border: an end at 1100.5 keeps frame
  // 1101, offset 101, so the range closes at 102.
  const Case cases[] = {
      {"sounding through the block", [](ModalVoice&) {}, {{0, 256}}},
      {"onset inside the block, from its 128-frame block", [](ModalVoice& v) { v.onset_frame = 1100; }, {{24, 256}}},
      {"onset in the last 128-frame block", [](ModalVoice& v) { v.onset_frame = 1200; }, {{152, 256}}},
      {"modes end at 1130, up to 1152", end_modes_at(1130), {{0, 152}}},
      {"modes end at 1152 exactly", end_modes_at(1152), {{0, 152}}},
      {"modes end in the 128-frame block before", end_modes_at(990), {{0, 24}}},
      {"modes end before that block", end_modes_at(890), {}},
      {"no mode 0 to 7 sounding",
       [](ModalVoice& v) {
         for (std::size_t k = 0; k < 8; ++k) v.modes[k].sounding = false;
       },
       {}},
      {"ends at 1100.5 frames: up to the frame it ends", [](ModalVoice& v) { v.end_time = 1100.5 / rate; },
       {{0, 102}}},
      {"ends at frame 1254: through 1254", [](ModalVoice& v) { v.end_time = 1254.0 / rate; }, {{0, 255}}},
      {"ends at frame 1255: not trimmed", [](ModalVoice& v) { v.end_time = 1255.0 / rate; }, {{0, 256}}},
      {"ends before its onset: trimmed from the onset",
       [](ModalVoice& v) {
         v.onset_frame = 1100;
         v.end_time = 1010.0 / rate;
       },
       {{24, 101}}},
      {"not reading the scope", [](ModalVoice& v) { v.strings->profile.detune_modulator.reset(); }, {}},
      {"ended", [](ModalVoice& v) { v.state = VoiceState::Ended; }, {}},
  };
  for (const Case& k : cases) {
    auto e = strings_engine(start);
    ModalVoice& v = add_string_voice(*e, 1, 2, profile);
    k.shape(v);
    add_string_voice(*e, 2, 3, profile);  // another bus's voice is not this bus's reader
    expect_scope_steps(*e, 2, k.needs, k.name);
  }
  {
    // Two readers: the union of their frames.
    auto e = strings_engine(start);
    // Mode ends at 1100 go up to 1152 and the second voice's onset at 1200 goes down to 1152, so
    // the two ranges meet without a gap.
    end_modes_at(1100)(add_string_voice(*e, 1, 2, profile));
    add_string_voice(*e, 2, 2, profile).onset_frame = 1200;
    expect_scope_steps(*e, 2, {{0, 152}, {152, 256}}, "two readers");
  }
}

TEST(TrackClocks, ScopesWriteOnlyTheChannelsTheyHave) {
  auto e = strings_engine(0);
  const ice::StringProfile two = strings(2);
  ModalVoice& first = add_string_voice(*e, 1, 2, two);
  Clocks c = Clocks::create(256);
  // The second call takes its history from a ring that the first call has already stepped, so
  // there is written history to compare with later.
  for (int i = 0; i < 2; ++i) prepare(c, *e, 256);
  // `block` refers into the clocks and shows each later prepare, while the two values below are
  // copies of this moment.
  const clocks::ScopeBlock& block = c.buses()[2].scope;
  const std::vector<float> before = block.values;
  const auto history_before = block.history;
  // Makes sure channel 1 was really written, so that finding it unchanged later means something.
  ASSERT_NE(before[2 * 100 + 1], 0.0f);

  // The bus takes a one-channel scope from the next voice.
  first.state = VoiceState::Ended;
  // The first voice is marked ended before the bus is rebound, so no sounding voice still reads
  // the old scope.
  ASSERT_TRUE(e->rebind_bus(2, std::nullopt));
  const ice::StringProfile one = strings(1);
  add_string_voice(*e, 3, 2, one);
  prepare(c, *e, 256);
  EXPECT_NE(block.values[2 * 100], before[2 * 100]);
  // Channel 1 keeps the values of the earlier scope. Values of a channel the present scope lacks
  // are therefore left over from before, and a reader has to go by the channel count.
  for (std::size_t f = 0; f < 256; ++f) ASSERT_EQ(block.values[2 * f + 1], before[2 * f + 1]) << "frame " << f;
  EXPECT_EQ(block.history[1], history_before[1]);

  // A scope without modulators writes nothing.
  e->voice_mut(*e->slot_of(3)).state = VoiceState::Ended;
  ASSERT_TRUE(e->rebind_bus(2, std::nullopt));
  const ice::StringProfile none = strings(0);
  add_string_voice(*e, 4, 2, none);
  const std::vector<float> one_channel = block.values;
  const auto history_one = block.history;
  prepare(c, *e, 256);
  // The flag says that the bus has a scope, not that any values were written.
  EXPECT_TRUE(c.buses()[2].scope_active);
  EXPECT_EQ(block.values, one_channel);
  EXPECT_EQ(block.history, history_one);
}


// -- the prepared clocks against the live path --

class InlineRunner final : public track_render::JobRunner {
 public:
  // Leaves every job to the preparing thread.
  std::size_t run(std::span<track_render::TrackJob>) override { return 0; }
};

class DiscardSink final : public FrameSink {
 public:
  // The last test compares clocks and not sound, so the frames are dropped.
  void frame(SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame) noexcept override {}
};

// Motors on the plain and organ buses and on tracks 1 and 3, drawbars on the
// organ bus and on track 2, and voices of every family (a seeded set, or for
// seed 0 a scripted one), the same in both engines.
std::unique_ptr<InstrumentEngine> clocks_world(std::uint32_t seed, engine_test::VoiceSet& set) {
  // Both engines are built through this function, with the same calls in the same order, so a
  // later difference comes from how their blocks are rendered.
  auto e = std::move(*InstrumentEngine::boxed({rate}));
  const engine_test::Prepared p = engine_test::prepare_engine(*e);
  if (!p.ok()) throw std::runtime_error(p.step);
  for (const auto& [bus, hz, depth] : {std::tuple{engine_test::plain_bus, 4.5, 0.8f},
                                       std::tuple{engine_test::organ_bus, 6.8, 1.0f},
                                       std::tuple{std::uint64_t{22}, 0.9, 0.3f},
                                       std::tuple{std::uint64_t{24}, 13.0, 0.5f}}) {
    e->motor(bus) = BusMotor{0.0, hz, depth, true};
  }
  BusDrawbars& organ_bars = *e->drawbars_mut(engine_test::organ_bus);
  organ_bars.active = true;
  organ_bars.target = {0.2f, 0.9f, 0.4f, 1.0f, 0.0f, 0.6f, 0.3f, 0.8f, 0.5f};
  if (e->set_track_drawbars(2, std::array<float, 9>{1.0f, 0.5f, 0.0f, 0.7f, 0.2f, 0.9f, 0.1f, 0.4f, 0.6f}) !=
      status_success) {
    throw std::runtime_error("drawbars refused");
  }
  if (seed != 0) {
    set = engine_test::random_voice_set(*e, seed, 24, 3000);
  } else {
    // Wheel and scope readers that end one after another inside blocks, so
    // that the wheel horizon and the scope trimming decide.
    namespace et = engine_test;
    // Starts the voice at once and stores the result beside it. Refusals are not looked at here
    // but together, by `all_started` at the end.
    const auto start = [&](std::uint32_t id, et::Sound sound, double note, std::uint64_t onset, std::uint64_t track,
                           std::uint64_t bus) {
      set.voices.push_back({id, sound, note, onset, track, bus,
                            et::start_of(sound)(*e, id, note, static_cast<double>(onset) / rate, track, bus, 0.7)});
    };
    start(1, et::Sound::Organ, 60.0, 48, 0, et::organ_bus);
    start(2, et::Sound::Organ, 67.0, 100, 5, et::organ_bus);
    start(3, et::Sound::Ice, 55.0, 130, 1, et::strings_bus);
    start(4, et::Sound::Ice, 62.0, 1500, 2, et::strings_bus);
    start(5, et::Sound::Rhodes, 64.0, 10, 3, et::tine_bus);
    start(6, et::Sound::Sine, 48.0, 0, 4, et::plain_bus);
    // Enough voices on enough tracks that the blocks are split into groups.
    for (std::uint32_t id = 7; id <= 10; ++id) start(id, et::Sound::Sine, 50.0 + id, 0, id % 6, et::plain_bus);
    set.commands.push_back(et::TimedCommand{1700, steer::ReleaseVoice{6, 1700.0 / rate}});
    set.commands.push_back(et::TimedCommand{2610, steer::StopVoice{4}});
  }
  if (!set.all_started()) throw std::runtime_error("a start was refused");
  return e;
}

// The shared clocks as a voice reads them live, frame by frame.
struct LiveFrame {
  // Buses without a scope, and the wheels of an engine without an organ, keep these zeros.
  std::array<float, topology::buses> motor{};
  std::array<std::array<float, 9>, topology::buses> drawbars{};
  std::array<std::array<float, 2>, topology::buses> scope{};
  std::array<float, clocks::wheel_frame> wheels{};
};

// Called after the frame has been rendered, because rendering is what moves the clocks. `frame` is
// the frame just rendered, not the one the clock shows next.
LiveFrame read_live(const InstrumentEngine& e, std::uint64_t frame) {
  LiveFrame l;
  for (std::size_t b = 0; b < topology::buses; ++b) {
    l.motor[b] = e.motor(b).value();
    l.drawbars[b] = e.drawbars(b).current;
    if (const BusScope* s = e.bus_scope(b)) l.scope[b] = {s->scope.at(0, frame), s->scope.at(1, frame)};
  }
  if (const organ::Wheels* w = e.wheels()) {
    for (std::size_t k = 0; k < organ::wheel_count; ++k) {
      l.wheels[k] = w->value()[k];
      l.wheels[organ::wheel_count + k] = w->leak()[k];
    }
  }
  return l;
}

// Both engines need the organ prepared, as the wheels are read directly. A fatal failure in here
// ends only this helper, so the caller has to ask for `HasFatalFailure` itself.
void expect_same_engine_clocks(const InstrumentEngine& a, const InstrumentEngine& b, const std::string& where) {
  EXPECT_EQ(a.wheels_used(), b.wheels_used()) << where;
  for (std::size_t k = 0; k < organ::wheel_count; ++k) {
    ASSERT_EQ(a.wheels()->phasor_re()[k], b.wheels()->phasor_re()[k]) << where << ", wheel " << k;
    ASSERT_EQ(a.wheels()->phasor_im()[k], b.wheels()->phasor_im()[k]) << where << ", wheel " << k;
  }
  EXPECT_EQ(a.wheels()->frames_since_normalise(), b.wheels()->frames_since_normalise()) << where;
  for (std::size_t bus = 0; bus < topology::buses; ++bus) {
    EXPECT_EQ(a.motor(bus).phase, b.motor(bus).phase) << where << ", bus " << bus;
    EXPECT_EQ(a.drawbars(bus).current, b.drawbars(bus).current) << where << ", bus " << bus;
    // Settled before the rings are compared, so that a scope present in just one engine ends the
    // check instead of reading through a null pointer.
    ASSERT_EQ(a.bus_scope(bus) == nullptr, b.bus_scope(bus) == nullptr) << where << ", bus " << bus;
    if (a.bus_scope(bus) != nullptr) {
      EXPECT_EQ(a.bus_scope(bus)->scope.rings, b.bus_scope(bus)->scope.rings) << where << ", bus " << bus;
    }
  }
}

TEST(TrackClocks, PreparedBlocksMoveTheClocksExactlyAsTheLivePath) {
  for (std::uint32_t seed : {0u, 3u, 11u}) {
    engine_test::VoiceSet prepared_set, live_set;
    auto prepared = clocks_world(seed, prepared_set);
    auto live = clocks_world(seed, live_set);
    auto cache = std::make_unique<track_render::TrackBlockCache>();
    InlineRunner runner;
    DiscardSink sink;
    // Sized ahead of the loop, because it is filled inside the scope that forbids allocation.
    std::vector<LiveFrame> frames(256);
    // The seeds 0, 3 and 11 become 5, 26 and 82. A xorshift generator started at 0 would give
    // nothing but zeros.
    vorn_base::XorShift32 sizes{seed * 7 + 5};
    std::size_t blocks_prepared = 0;
    // The scripted voices end some 4000 frames after their stops.
    const std::uint64_t total = seed == 0 ? 7500 : 3000;
    while (live->clock() < total) {
      const std::uint64_t start = live->clock();
      // The remainder is at most 224, so blocks run from 32 to 256 frames and fit the 256 entries
      // of `frames`.
      const std::size_t n = 32 + sizes.next() % 225;
      const std::string where = "seed " + std::to_string(seed) + ", block at " + std::to_string(start);
      if (start > 2000) {
        // The organ bus's drawbars glide to a new registration.
        for (InstrumentEngine* e : {prepared.get(), live.get()}) e->drawbars_mut(engine_test::organ_bus)->target.fill(0.1f);
      }
      // Commands due before the end of the block reach both engines before either renders it, and
      // both must have sent the same number.
      ASSERT_EQ(prepared_set.send_due(*prepared, start + n), live_set.send_due(*live, start + n));
      if (seed == 0) {
        // Voices whose end falls inside a block while their sources still
        // sound: the wheel horizon and the scope trimming end them there.
        for (const auto& [id, end] : {std::pair{3u, 1000.5}, std::pair{1u, 2100.0}, std::pair{5u, 2333.25},
                                      std::pair{2u, 2450.5}}) {
          // An end is set in the one block it falls into and before that block is prepared, since
          // the wheel horizon and the scope trimming are worked out from it then.
          if (end < static_cast<double>(start) || end >= static_cast<double>(start + n)) continue;
          for (InstrumentEngine* e : {prepared.get(), live.get()}) e->voice_mut(*e->slot_of(id)).end_time = end / rate;
        }
      }
      // The live engine announces no block: it renders, and its clocks move,
      // one frame per call.
      prepared->set_block_end_mark(start + n);

      // The rings as they stand before the block, taken from the live engine; rendering overwrites
      // them, and the history of the prepared block is compared with them further down.
      std::array<std::array<std::array<float, 128>, 2>, topology::buses> history{};
      for (std::size_t b = 0; b < topology::buses; ++b) {
        if (const BusScope* s = live->bus_scope(b)) history[b] = s->scope.rings;
      }
      std::size_t groups = 0;
      {
        // Covers the preparing and the rendering of the whole block in both engines, so the
        // strings for messages are built outside it.
        vorn_test::NoAllocScope guard;
        std::size_t completed = 0;
        groups = prepared->prepare_track_block_with_limit(*cache, n, 4, completed, runner);
        for (std::size_t f = 0; f < n; ++f) {
          // A count of 0 means the block was not prepared in groups, so its frames are rendered
          // the usual way and the cache is left alone.
          ASSERT_TRUE(groups > 0 ? prepared->render_cached_routed_voices(*cache, sink)
                                 : prepared->render_routed_voices(sink));
          ASSERT_TRUE(live->render_routed_voices(sink));
          frames[f] = read_live(*live, start + f);
        }
        prepared->finish_routed_block();
        live->finish_routed_block();
      }
      // Compared after each block, prepared or not, because a slip in one block would carry over
      // into all later ones.
      expect_same_engine_clocks(*prepared, *live, where);
      if (HasFatalFailure()) return;
      // Without groups the cache holds no frames for this block, so there is nothing of it to
      // compare.
      if (groups == 0) continue;
      ++blocks_prepared;

      const Clocks& c = cache->clocks;
      for (std::size_t b = 0; b < topology::buses; ++b) {
        const clocks::Bus& bus = c.buses()[b];
        EXPECT_EQ(bus.motor_active, live->motor(b).active) << where << ", bus " << b;
        EXPECT_EQ(bus.drawbars_active, live->drawbars(b).active) << where << ", bus " << b;
        EXPECT_EQ(bus.scope_active, live->bus_scope(b) != nullptr) << where << ", bus " << b;
        // Channels the scope does not have are not written, so they are left out of the
        // comparison.
        const std::size_t channels = bus.scope_active ? live->bus_scope(b)->scope.count : 0;
        for (std::size_t ch = 0; ch < channels; ++ch) {
          EXPECT_EQ(bus.scope.history[ch], history[b][ch]) << where << ", bus " << b << ", channel " << ch;
        }
        for (std::size_t f = 0; f < n; ++f) {
          const LiveFrame& l = frames[f];
          const std::string at = where + ", bus " + std::to_string(b) + ", frame " + std::to_string(f);
          if (bus.motor_active) {
            ASSERT_EQ(bus.motor_frames[f], l.motor[b]) << at;
          }
          for (std::size_t j = 0; bus.drawbars_active && j < 9; ++j) {
            ASSERT_EQ(bus.drawbar_frames[f * 9 + j], l.drawbars[b][j]) << at << ", drawbar " << j;
          }
          for (std::size_t ch = 0; ch < channels; ++ch) {
            ASSERT_EQ(bus.scope.at(ch, start + f), l.scope[b][ch]) << at << ", channel " << ch;
          }
        }
      }
      // The wheel frames are handed to voices only while this is set. In other blocks the phasors
      // compared above are the whole check.
      if (c.wheels_active()) {
        for (std::size_t f = 0; f < n; ++f) {
          const auto w = wheel_frame(c, f);
          for (std::size_t k = 0; k < clocks::wheel_frame; ++k) {
            ASSERT_EQ(w[k], frames[f].wheels[k]) << where << ", frame " << f << ", wheel value " << k;
          }
        }
      }
    }
    // Without this the test would also pass if the blocks fell back to the usual path and no
    // prepared frame was ever compared.
    EXPECT_GT(blocks_prepared, 5u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vorn_dsp
