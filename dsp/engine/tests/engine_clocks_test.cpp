/*
 * Checks the clocks that voices share: organ wheels, bus motors, drawbar glides, modulator scopes
 * and the refresh of the open strings. Some tests step a hand-made reference beside the engine,
 * and others set up two engines alike and move one frame by frame and the other by a whole block.
 * Most comparisons are exact, since the two ways of advancing must give the same bits. Where the
 * shared clocks might agree simply by standing still, extra checks show that they moved.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>

#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_family_support.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

namespace et = engine_test;

// Wheels take a step just on frames where they were marked as used, and the step clears the mark.
// A renderer therefore has to mark them again for every frame that needs them.
TEST(EngineClocks, WheelsStepOnlyAfterUseAndStayOnTheUnitCircle) {
  auto e = et::make_engine();
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  // Stepped by hand in time with the engine's wheels, to give the values they must match exactly.
  organ::Wheels reference = organ::Wheels::create(vorn_base::ProcessSpec{48000.0});

  // Unused wheels stand still.
  for (int i = 0; i < 10; ++i) e->advance_voice_clocks();
  EXPECT_EQ(e->wheels()->frames_since_normalise(), 0u);
  EXPECT_EQ(e->wheels()->phasor_im()[40], reference.phasor_im()[40]);

  for (std::uint32_t n = 1; n <= organ::normalise_period; ++n) {
    e->mark_wheels_used();
    e->advance_voice_clocks();
    EXPECT_FALSE(e->wheels_used());
    reference.advance();
    // Looks at the count one step before the period is full, so that the zero after the loop is
    // known to be a restart and not a counter that never moved.
    if (n == organ::normalise_period - 1) {
      ASSERT_EQ(e->wheels()->frames_since_normalise(), n);
    }
  }
  const organ::Wheels& w = *e->wheels();
  EXPECT_EQ(w.frames_since_normalise(), 0u) << "the 4096th step restarts the count";
  for (std::size_t k = 0; k < organ::wheel_count; ++k) {
    const double length = std::hypot(w.phasor_re()[k], w.phasor_im()[k]);
    // The tolerance is under two steps of double precision at 1.0, so it holds just after
    // normalising, which is why the loop stops exactly at the period.
    EXPECT_NEAR(length, 1.0, 4e-16) << "wheel " << k;
    ASSERT_EQ(w.phasor_im()[k], reference.phasor_im()[k]) << "wheel " << k;
    ASSERT_EQ(w.value()[k], static_cast<float>(w.phasor_im()[k])) << "wheel " << k;
  }
  // Leakage: the neighbours and the wheel four octaves away, where they exist.
  const auto v = w.value();
  // Four octaves are 48 wheels. Wheel 90 adds 89 and 90 - 48 = 42 and has no upper neighbour;
  // wheel 45 has neither 45 - 48 nor 45 + 48 = 93, so just its neighbours remain; wheel 0 adds 1
  // and 48.
  EXPECT_EQ(w.leak()[90], v[89] + v[42]);
  EXPECT_EQ(w.leak()[45], v[44] + v[46]);
  EXPECT_EQ(w.leak()[0], v[1] + v[48]);
}

// Counts what reaches it; a quiet engine hands it nothing.
class CountingSink final : public FrameSink {
 public:
  std::size_t frames = 0;
  void frame(SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame) noexcept override { ++frames; }
};

TEST(EngineClocks, AQuietBlockMovesEveryClockAsFrameByFrame) {
  for (const std::size_t frames : {std::size_t{1}, std::size_t{31}, std::size_t{256}}) {
    // Both engines get the same setup; the first is then rendered frame by frame and the second
    // advanced in one call.
    std::array<std::unique_ptr<InstrumentEngine>, 2> e{et::make_engine(), et::make_engine()};
    for (auto& x : e) {
      ASSERT_EQ(x->prepare_organ_with(std::nullopt), status_success);
      ASSERT_EQ(x->prepare_resonator_voices(), status_success);
      x->motor(4) = BusMotor{0.9, 7.5, 0.5f, true};
      x->motor(9) = BusMotor{0.1, 3.0, 0.5f, true};
      BusDrawbars& d = *x->drawbars_mut(22);
      d.active = true;
      d.target.fill(0.0f);
      x->drawbars_mut(3)->target.fill(0.0f);  // not active: stands still
      // One mark before the block lets the wheels take a single step, on the first frame. A block
      // path that stepped them on every frame would show in the counter compared below.
      x->mark_wheels_used();
      // Turning motors and gliding drawbars do not end the quiet, so the quick path has to move
      // them itself.
      ASSERT_TRUE(x->quiet());
    }
    CountingSink sink;
    for (std::size_t f = 0; f < frames; ++f) ASSERT_TRUE(e[0]->render_routed_voices(sink));
    {
      // The guard covers just the block path, the call that is held to the no-allocation rule
      // here.
      const vorn_test::NoAllocScope guard;
      e[1]->advance_quiet(frames);
    }
    EXPECT_EQ(sink.frames, 0u);
    EXPECT_EQ(e[1]->clock(), e[0]->clock()) << frames;
    for (const std::size_t b : {4, 9}) EXPECT_EQ(e[1]->motor(b).phase, e[0]->motor(b).phase) << frames;
    EXPECT_EQ(e[1]->drawbars(22).current, e[0]->drawbars(22).current) << frames;
    EXPECT_EQ(e[1]->drawbars(3).current, e[0]->drawbars(3).current) << frames;
    EXPECT_EQ(e[1]->wheels()->frames_since_normalise(), e[0]->wheels()->frames_since_normalise()) << frames;
    EXPECT_EQ(e[1]->wheels_used(), e[0]->wheels_used()) << frames;
  }
}

// With nothing gliding, a quiet block runs only its first frame, the refresh
// frames and the strikes due, and moves the clock over the rest at once: the
// open strings still refresh on the same frames as frame by frame.
TEST(EngineClocks, AStillQuietBlockRefreshesOnTheFramesOfFrameByFrame) {
  // The lead frames shift where the block begins, so refreshes fall at different places inside it.
  // Together with the lengths this covers blocks that start on frame 0 and later ones.
  for (const std::size_t lead : {std::size_t{0}, std::size_t{5}, std::size_t{32}}) {
    for (const std::size_t frames : {std::size_t{1}, std::size_t{31}, std::size_t{33}, std::size_t{256}}) {
      std::array<std::unique_ptr<InstrumentEngine>, 2> e{et::make_engine(), et::make_engine()};
      CountingSink sink;
      for (auto& x : e) {
        ASSERT_EQ(x->prepare_resonator_voices(), status_success);
        ASSERT_EQ(x->prepare_percussion_voices(), status_success);
        ASSERT_FALSE(x->open_strings().empty());
        open_strings::Bank& bank = x->open_strings()[0];
        // The bank is assigned and given a baseline so that its refreshes leave something to
        // compare.
        bank.assignment = open_strings::Assignment{0, 0};
        bank.baseline = 0.25f;
        // Both engines render the lead frame by frame, so they enter the compared block in the
        // same state.
        for (std::size_t f = 0; f < lead; ++f) ASSERT_TRUE(x->render_routed_voices(sink));
        ASSERT_TRUE(x->quiet());
      }
      for (std::size_t f = 0; f < frames; ++f) ASSERT_TRUE(e[0]->render_routed_voices(sink));
      {
        const vorn_test::NoAllocScope guard;
        e[1]->advance_quiet(frames);
      }
      EXPECT_EQ(sink.frames, 0u);
      EXPECT_EQ(e[1]->clock(), e[0]->clock()) << lead << " " << frames;
      for (std::size_t k = 0; k < e[0]->open_strings().size(); ++k) {
        const open_strings::Bank& a = e[0]->open_strings()[k];
        const open_strings::Bank& b = e[1]->open_strings()[k];
        // Counts of updates must agree for the whole set of banks, including those left
        // unassigned, so a skipped or doubled refresh shows.
        EXPECT_EQ(b.silent_updates, a.silent_updates) << lead << " " << frames << " bank " << k;
        EXPECT_EQ(b.pedal, a.pedal) << lead << " " << frames << " bank " << k;
      }
    }
  }
}

TEST(EngineClocks, AVoiceOrAnActiveDestinationEndsTheQuiet) {
  auto e = et::make_engine();
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  ASSERT_TRUE(e->quiet());
  ASSERT_TRUE(et::admit_organ(*e, 1, 6, std::nullopt));
  // Admission alone ends the quiet, before any frame is rendered, so a caller has to ask again
  // after admitting a voice.
  EXPECT_FALSE(e->quiet());
}

TEST(EngineClocks, MotorsAndDrawbarsMoveOnlyWhenActive) {
  for (double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    auto e = et::make_engine(rate);
    ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
    BusMotor& m = e->motor(4);
    m = BusMotor{0.9, 7.5, 0.5f, true};
    e->motor(5) = BusMotor{0.25, 7.5, 0.5f, false};
    BusDrawbars& d = *e->drawbars_mut(22);
    d.active = true;
    d.target.fill(0.0f);
    BusDrawbars& idle = *e->drawbars_mut(3);
    idle.target.fill(0.0f);

    // Copied after the setup and before the first step, so both references start from the engine's
    // own values.
    BusMotor motor_ref = m;
    BusDrawbars drawbar_ref = d;
    // The glide closes a fixed share of the distance to the target on each frame, with a time
    // constant of 10 ms. At 48 kHz that is 480 frames and a share of about 0.00208.
    const float c = static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.01)));
    EXPECT_EQ(drawbar_glide_factor(rate), c);
    const int frames = static_cast<int>(rate * 0.01);  // one time constant
    for (int i = 0; i < frames; ++i) {
      e->advance_voice_clocks();
      motor_ref.step(rate);
      drawbar_ref.glide(c);
    }
    EXPECT_EQ(e->motor(4).phase, motor_ref.phase) << rate;
    // The step-by-step phase may drift slightly from the closed form, hence the tolerance: 0.9 +
    // 7.5 * 0.01 gives about 0.975 at each of these rates.
    EXPECT_NEAR(e->motor(4).phase, std::fmod(0.9 + 7.5 * frames / rate, 1.0), 1e-9) << rate;
    EXPECT_EQ(e->motor(5).phase, 0.25) << rate;
    EXPECT_EQ(e->drawbars(22).current, drawbar_ref.current) << rate;
    // After one time constant a level has fallen to about 1/e.
    EXPECT_NEAR(e->drawbars(22).current[0], std::exp(-1.0), 2e-3) << rate;
    // The idle drawbar has a target of 0 but is not active, so it keeps its starting level of 1.
    EXPECT_EQ(e->drawbars(3).current[0], 1.0f) << rate;
  }
}

// A scope stepped by hand at the frames the engine should step it.
scope::Scope expected_scope(const scope::ScopeProfile& profile, std::uint64_t clock) {
  scope::Scope s(profile);
  // The scope counts its blocks from the one that holds the clock at admission, so the reference
  // has to start there to line up with the engine's.
  s.start_block = clock / scope::ring_frames;
  return s;
}

TEST(EngineClocks, TineScopesAdvanceEveryFrameWithTheTineSine) {
  auto e = et::make_engine();
  ASSERT_EQ(e->prepare_tine(et::host_noise(et::hammer(), 48000.0), et::hammer()), status_success);
  ASSERT_EQ(e->anchor_initial_frame(300), status_success);
  const auto tine = et::tine_profile();
  ASSERT_TRUE(et::admit_tine(*e, 1, 2, tine, 1.0));  // needed from admission on, onset or not
  scope::Scope ref = expected_scope(tine.modulators, 300);
  for (int i = 0; i < 5; ++i) {
    // This call steps the oscillators but leaves the engine's frame clock at 300, so the reference
    // is also given frame 300 each time and both rewrite the same ring entry.
    e->advance_voice_clocks();
    ref.next(300, e->tine_bank()->sine());
  }
  // Rules out a match between two scopes that never moved.
  EXPECT_NE(ref.at(0, 300), 0.0f);
  EXPECT_EQ(e->bus_scope(2)->scope.at(0, 300), ref.at(0, 300));
}

TEST(EngineClocks, StringScopesAdvanceFromTheOnsetBlockUntilTheLastSourceEnds) {
  const auto reading = et::strings_profile();
  auto deaf = reading;
  // This voice still carries the same modulators, so the bus accepts it, but it no longer reads
  // them and gives the scope no reason to step.
  deaf.detune_modulator.reset();
  // Frame 300 lies in the 128-frame block that starts at 256. The scope therefore starts at frame
  // 256, ahead of the onset, and not at 255.
  const double onset = 300.0 / 48000.0;  // block 2
  const struct {
    const char* what;
    std::uint64_t clock;
    const ice::StringProfile* profile;
    std::uint64_t end_frame;  // of sources 0 to 7; 0 leaves them as built
    bool stepped;
  } cases[] = {
      {"before the onset block", 255, &reading, 0, false},
      {"in the onset block", 256, &reading, 0, true},
      {"a voice that does not read the scope", 256, &deaf, 0, false},
      {"sources end at the block's first frame", 256, &reading, 256, false},
      {"sources end one frame into the next block", 256, &reading, 257, true},
  };
  for (const auto& c : cases) {
    auto e = et::make_engine();
    ASSERT_EQ(e->prepare_strings(et::seeded()), status_success);
    ASSERT_EQ(e->anchor_initial_frame(c.clock), status_success);
    // A reading voice sets the scope and ends; only the case's voice is left.
    ASSERT_TRUE(et::admit_strings(*e, 1, 6, reading, 1.0));
    // The scope outlives the voice that set it. Ending that voice leaves the scope in place
    // without anything that would keep it stepping.
    e->voice_mut(0).state = VoiceState::Ended;
    auto s = et::admit_strings(*e, 2, 6, *c.profile, onset);
    ASSERT_TRUE(s) << c.what;
    if (c.end_frame != 0) {
      // End frames are exclusive: 256 leaves the sources no frame in the block from 256 to 383,
      // while 257 leaves one, which is enough to step the scope.
      for (std::size_t m = 0; m < 8; ++m) e->voice_mut(*s).modes[m].end_frame = c.end_frame;
    }
    // Built from the first voice's profile even in the case of the voice that does not read it,
    // because the first voice set the bus's scope.
    scope::Scope ref = expected_scope(reading.modulators, c.clock);
    // Twice: the oscillators start at phase 0, whose value is 0.
    for (int i = 0; i < 2; ++i) {
      e->advance_voice_clocks();
      ref.next(c.clock, e->waves()->table(waveform::Waveform::Sine));
    }
    const float got = e->bus_scope(6)->scope.at(0, c.clock);
    if (c.stepped) {
      EXPECT_EQ(got, ref.at(0, c.clock)) << c.what;
      EXPECT_NE(got, 0.0f) << c.what;
    } else {
      EXPECT_EQ(got, 0.0f) << c.what;
    }
  }
}

TEST(EngineClocks, AdvanceAndRebindDoNotAllocate) {
  auto e = et::make_engine();
  ASSERT_EQ(e->prepare_tine(et::host_noise(et::hammer(), 48000.0), et::hammer()), status_success);
  ASSERT_EQ(e->prepare_strings(et::seeded()), status_success);
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  const auto tine = et::tine_profile();
  const auto strings = et::strings_profile();
  ASSERT_TRUE(et::admit_tine(*e, 1, 0, tine));
  ASSERT_TRUE(et::admit_strings(*e, 2, 1, strings));
  e->motor(0).active = true;
  e->motor(0).increment = 5.0;
  e->drawbars_mut(0)->active = true;
  auto burst = blocks::PreparedBurst::create(et::seeded(9), {}, vorn_base::ProcessSpec{48000.0});
  ASSERT_TRUE(burst);
  // Moved into an optional ahead of the guarded region, so that rebinding just hands over storage
  // that already exists.
  std::optional<blocks::PreparedBurst> given = std::move(*burst);
  std::expected<std::optional<blocks::PreparedBurst>, RebindRefusal> first, second, refused;
  // The results go into variables declared outside, so the displaced burst is not destroyed inside
  // the guarded region and can be examined afterwards.
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 1000; ++i) {
      e->mark_wheels_used();
      e->advance_voice_clocks();
    }
    refused = e->rebind_bus(0, std::nullopt);
    first = e->rebind_bus(7, std::move(given));
    second = e->rebind_bus(7, std::nullopt);
  });
  // Bus 0 carries the tine voice, so its burst can no longer be changed. Bus 7 has no voice and
  // accepts both calls.
  EXPECT_EQ(refused.error().error, Error::PreparationAfterStart);
  ASSERT_TRUE(first);
  // Rebinding hands back the burst it displaced. The first call finds none on bus 7 and returns an
  // empty optional; the second removes the burst and returns it to the caller, who then owns it.
  EXPECT_FALSE(*first);
  ASSERT_TRUE(second);
  ASSERT_TRUE(*second);
  EXPECT_EQ(second->value().burst, et::seeded(9));
}

}  // namespace
}  // namespace vorn_dsp

#include "dsp/engine/src/track_render/clocks.h"

namespace vorn_dsp {
namespace {

// Voices do sound in the next test, but their audio is not compared, so the frames are dropped.
struct Discard final : FrameSink {
  void frame(SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame) noexcept override {}
};

// Two engines set up alike: one renders live frame by frame, the other has
// its shared clocks prepared for the same frames as one block.
TEST(EngineClocks, LiveAdvanceAgreesWithTheBlockClocksBitForBit) {
  for (double rate : {8000.0, 48000.0, 96000.0}) {
    // Long enough for the stopped voice to end inside the block.
    const std::size_t frames = static_cast<std::size_t>(rate / 8.0);
    const auto tine = et::tine_profile();
    const auto strings = et::strings_profile();
    std::array<std::unique_ptr<InstrumentEngine>, 2> engines;
    for (auto& e : engines) {
      e = et::make_engine(rate);
      ASSERT_EQ(e->prepare_tine(et::host_noise(et::hammer(), rate), et::hammer()), status_success);
      ASSERT_EQ(e->prepare_strings(et::seeded()), status_success);
      ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
      ASSERT_EQ(e->anchor_initial_frame(1000), status_success);
      // The block starts at frame 1000, so this tine voice begins on its first frame, in the
      // middle of a 128-frame quantum.
      ASSERT_TRUE(et::admit_tine(*e, 1, 0, tine, 1000.0 / rate));
      // Its onset lies in the block's first whole 128-frame quantum; it is
      // stopped before it starts and ends inside the block.
      auto s = et::admit_strings(*e, 2, 1, strings, 1100.0 / rate);
      ASSERT_TRUE(s);
      // The stop falls at the block's start, 100 frames ahead of the onset at 1100. That onset
      // lies in the quantum from 1024 to 1151, and the late voice's at 1200 in the one after it.
      e->voice_mut(*s).stop(1000.0 / rate);
      auto late = et::admit_strings(*e, 3, 2, strings, 1200.0 / rate);
      ASSERT_TRUE(late);
      instrument::InstrumentProfile wheel_voice = et::organ_modes();
      wheel_voice.organ->leakage = 0.25f;
      ASSERT_TRUE(e->admit(4, et::note(1000.0 / rate), vorn_base::TrackIndex{0}, 3, wheel_voice, std::nullopt, {}));
      e->motor(3) = BusMotor{0.5, 5.5, 0.5f, true};
      BusDrawbars& d = *e->drawbars_mut(23);
      d.active = true;
      d.target.fill(0.25f);
    }
    InstrumentEngine& live = *engines[0];
    InstrumentEngine& block = *engines[1];
    Discard sink;
    for (std::size_t f = 0; f < frames; ++f) ASSERT_TRUE(live.render_routed_voices(sink));
    // `create` is given the same frame count that `prepare` then covers. The second engine renders
    // no audio: preparing the clocks alone must bring its shared state to where live rendering
    // takes it.
    auto clocks = track_render::clocks::Clocks::create(frames);
    clocks.prepare(block, frames);

    ASSERT_EQ(live.wheels()->frames_since_normalise(), block.wheels()->frames_since_normalise()) << rate;
    // The block lengths are 1000, 6000 and 12000 frames, none a multiple of 4096, so a count above
    // zero shows that the wheels turned and did not just stop on a restart.
    EXPECT_GT(live.wheels()->frames_since_normalise(), 0u) << rate;
    for (std::size_t k = 0; k < organ::wheel_count; ++k) {
      ASSERT_EQ(live.wheels()->phasor_im()[k], block.wheels()->phasor_im()[k]) << rate << " wheel " << k;
    }
    EXPECT_EQ(live.motor(3).phase, block.motor(3).phase) << rate;
    EXPECT_EQ(live.drawbars(23).current, block.drawbars(23).current) << rate;
    // The case is what it claims: the stopped voice ended inside the block,
    // and the three scopes were stepped over different spans.
    EXPECT_TRUE(live.voice(1).ended()) << rate;
    EXPECT_FALSE(live.voice(2).ended()) << rate;
    const auto phase = [&](std::size_t b) { return live.bus_scope(b)->scope.oscillators[0].phase; };
    // The phases are compared between buses of the same engine. If two of them were equal, the
    // scopes might have stepped over the same span and the test would say less than it claims.
    EXPECT_NE(phase(0), phase(1)) << rate;
    EXPECT_NE(phase(1), phase(2)) << rate;
    for (std::size_t b : {0u, 1u, 2u}) {
      const BusScope* a = live.bus_scope(b);
      const BusScope* c = block.bus_scope(b);
      ASSERT_TRUE(a && c) << rate << " bus " << b;
      // The whole ring is compared, not just its latest entry, so a value written to the wrong
      // frame shows as well.
      for (std::size_t i = 0; i < scope::ring_frames; ++i) {
        ASSERT_EQ(a->scope.rings[0][i], c->scope.rings[0][i]) << rate << " bus " << b << " ring frame " << i;
      }
      // Both paths stepped the oscillators equally often.
      EXPECT_EQ(a->scope.oscillators[0].phase, c->scope.oscillators[0].phase) << rate << " bus " << b;
    }
  }
}

}  // namespace
}  // namespace vorn_dsp
