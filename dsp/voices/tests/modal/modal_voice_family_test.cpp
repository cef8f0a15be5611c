/*
 * Renders modal voices together with the sound source of their family (a percussion pad, a
 * resonator pool slot, organ tonewheels) and checks who controls whom; a sampled piano voice is
 * checked for its end times alone. The pad or slot lives outside the voice and is passed to each
 * call, so both advance in step and frames must be asked for in rising order. The voice decides
 * when the source is choked, damped or cut, and whether a frame is given at all. Rendering in
 * blocks or chunks must give the same frames as rendering one at a time.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/src/frame_of.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/voices/voice_fixtures.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

using modal_test::build;
using modal_test::sine_profile;
namespace rp = resonator_piano;
namespace rv = resonator_voice;

constexpr double rate = 48000.0;

// Voice and pad travel together because sample_percussion advances both; a pad used with a second
// voice would be out of step.
struct Hit {
  ModalVoice voice;
  percussion_voice::PercussionVoice pad;
};

// Gives the onset to the voice alone. The pad is started at once and then waits for the voice to
// ask for frames.
Hit hit(double onset) {
  const percussion_voice::PercussionProfile profile;
  auto pad = percussion_voice::PercussionVoice::create(vorn_base::ProcessSpec{rate});
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
  // function must return one.
  EXPECT_TRUE(pad);
  EXPECT_TRUE(pad->start(voice_fixture::plain_kick(), 7, 1.0f));
  return {build(sine_profile(), 36.0, onset, rate, &profile), std::move(*pad)};
}

TEST(ModalVoicePercussion, OutputIsThePadShapedByEnvelopeAndLevel) {
  Hit h = hit(0.0);
  auto twin = percussion_voice::PercussionVoice::create(vorn_base::ProcessSpec{rate});
  // Started with the same arguments as the pad in hit, so it yields the same raw frames without
  // any shaping.
  ASSERT_TRUE(twin->start(voice_fixture::plain_kick(), 7, 1.0f));
  h.voice.volume(0, 0.5, rate);
  for (std::uint64_t n = 0; n < 2000; ++n) {
    const auto got = h.voice.sample_percussion(h.pad, nullptr, n, rate);
    ASSERT_TRUE(got);
    const auto raw = twin->render(nullptr);
    const float e = h.voice.envelope_sample(static_cast<double>(n) / rate);
    // Read after sample_percussion, which moves the level glide on; before the call it would be
    // the previous frame's gain.
    const float g = h.voice.level.value;
    // The comparison is exact, so the order of the factors matters: float products can round
    // differently when regrouped.
    ASSERT_EQ(got->left, raw.left * g * e) << "frame " << n;
    ASSERT_EQ(got->right, raw.right * g * e) << "frame " << n;
  }
}

TEST(ModalVoicePercussion, StopBeforeTheOnsetNeverSounds) {
  Hit h = hit(0.5);
  h.voice.stop(0.1);
  // Frame 4800 is the time of the stop, 0.1 s, well before the onset at 0.5 s. The cancelled hit
  // gives no frame and ends right there.
  EXPECT_FALSE(h.voice.sample_percussion(h.pad, nullptr, 4800, rate));
  EXPECT_EQ(h.voice.state, vorn_dsp::VoiceState::Ended);
}

TEST(ModalVoicePercussion, ChokeStartsAtItsFrameAndTheCutSilencesThePad) {
  Hit h = hit(0.0);
  h.voice.percussion->choke_frame = 480;
  for (std::uint64_t n = 0; n < 480; ++n) h.voice.sample_percussion(h.pad, nullptr, n, rate);
  EXPECT_FALSE(h.pad.choking);
  h.voice.sample_percussion(h.pad, nullptr, 480, rate);
  EXPECT_TRUE(h.pad.choking) << "the choke starts exactly at the newer hit's onset frame";

  Hit c = hit(0.0);
  c.voice.stop(0.01);  // modes end 28 ms later: the cut frame
  // Stopped at 0.01 s, the modes end at 0.038 s, about frame 1824.
  const std::uint64_t cut = c.voice.modes[0].end_frame;
  for (std::uint64_t n = 0; n < cut; ++n) c.voice.sample_percussion(c.pad, nullptr, n, rate);
  EXPECT_FALSE(c.pad.ended());
  const auto at_cut = c.voice.sample_percussion(c.pad, nullptr, cut, rate);
  ASSERT_TRUE(at_cut);
  // The cut gives a frame of silence, not an absent frame. The pad has ended but the voice has
  // not, and it goes on giving frames.
  EXPECT_EQ(*at_cut, vorn_base::Frame{});
  EXPECT_TRUE(c.pad.ended());
  EXPECT_TRUE(c.voice.sample_percussion(c.pad, nullptr, cut + 1000, rate)) << "the hit lives on until ended";
}

// A hit's frames as the engine takes them a block at a time (the block
// path's run, then the frame path for the rest of the block), against the
// frame path alone: the same frames bit for bit, the same frames given and
// the voice ending on the same frame.
TEST(ModalVoicePercussion, BlocksGiveTheFramesOneAtATime) {
  struct Case {
    const char* name;
    percussion::PadParams pad;
    bool sample = false;
    double onset = 0.0;
    double stop = -1.0;              // seconds; below 0 for none
    std::uint64_t choke = never_frame;
    bool glide = false;              // the level glides through the blocks
    bool struck = true;
  };
  // Events are placed away from block edges where the case is about that: an onset of 0.013 s is
  // frame 624, 112 frames into the third block, and the choke at frame 3000 is 184 frames into its
  // block.
  const Case cases[] = {
      {"a kick starting inside a block", voice_fixture::kick(), false, 0.013},
      {"a snare whose level glides", voice_fixture::snare(), false, 0.0, -1.0, never_frame, true},
      {"a hat choked inside a block", voice_fixture::hat(true), false, 0.0, -1.0, 3000},
      {"a kick stopped: the cut ends it", voice_fixture::kick(), false, 0.0, 0.02},
      {"a hit not struck lives past its pad", voice_fixture::hat(false), false, 0.0, 0.02, never_frame, false, false},
      {"a sample hit without its recording", voice_fixture::kick(), true, 0.002},
  };
  constexpr std::size_t block = 256;
  constexpr std::uint64_t frames = 40 * block;
  // Samples are kept as bit patterns so that the default equality is a bit-for-bit comparison. An
  // absent frame is stored with zeros and told from silence by given.
  struct Got {
    bool given;
    std::uint32_t left, right;
    bool ended;
    bool operator==(const Got&) const = default;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called once for each path, so both begin from identical hits. The pad that hit already
    // started is started again here with the case's own sound.
    const auto start = [&] {
      Hit h = hit(c.onset);
      if (c.sample) {
        percussion::SampleParams sp;
        EXPECT_TRUE(h.pad.start_sample(c.pad, sp, 4000, false, 7, 0.9f));
      } else {
        EXPECT_TRUE(h.pad.start(c.pad, 7, 0.9f));
      }
      h.voice.percussion->struck = c.struck;
      h.voice.percussion->choke_frame = c.choke;
      if (c.stop >= 0.0) h.voice.stop(c.stop);
      if (c.glide) h.voice.volume(700, 0.3, rate);
      return h;
    };
    const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    Hit one = start();
    std::vector<Got> frame_path;
    for (std::uint64_t n = 0; n < frames; ++n) {
      const auto f = one.voice.sample_percussion(one.pad, nullptr, n, rate);
      frame_path.push_back({f.has_value(), f ? bits(f->left) : 0u, f ? bits(f->right) : 0u, one.voice.ended()});
    }
    Hit blocks = start();
    std::vector<Got> block_path;
    std::size_t runs = 0;
    for (std::uint64_t first = 0; first < frames; first += block) {
      std::array<vorn_base::Frame, block> out{};
      std::size_t sounding = 0;
      {
        // The scope covers just the block call, because the push_back calls around it may
        // allocate.
        const vorn_test::NoAllocScope no_allocation;
        // Returns how many frames from the start of the block it rendered, which can be fewer than
        // the block holds, or none.
        sounding = blocks.voice.sample_percussion_block(blocks.pad, nullptr, first, out, rate);
      }
      runs += sounding;
      for (std::size_t k = 0; k < sounding; ++k) {
        // Whether the voice has ended is known only after the whole run, so it is credited to the
        // run's last frame. The run must therefore stop at the frame on which the voice ends, or
        // the two lists differ.
        block_path.push_back({true, bits(out[k].left), bits(out[k].right), k + 1 == sounding && blocks.voice.ended()});
      }
      // The frame path picks up at the first frame the run left out, with the same voice and pad.
      for (std::size_t k = sounding; k < block; ++k) {
        const auto f = blocks.voice.sample_percussion(blocks.pad, nullptr, first + k, rate);
        block_path.push_back({f.has_value(), f ? bits(f->left) : 0u, f ? bits(f->right) : 0u, blocks.voice.ended()});
      }
    }
    // Without this the test would pass even if the block path declined each block and the frame
    // path did all the work.
    EXPECT_GT(runs, 0u);
    ASSERT_EQ(block_path.size(), frame_path.size());
    for (std::size_t n = 0; n < frames; ++n) ASSERT_EQ(block_path[n], frame_path[n]) << "frame " << n;
  }
}

struct Key {
  rp::Tables tables;
  rv::Pool pool;
  ModalVoice voice;
};

// Builds a pool with a single slot and starts note 60 in it, the same note the voice is built
// with. The tests then reach the string sound through slot 0.
Key key(double onset) {
  auto pool = rv::Pool::make(1, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(pool);
  Key k{voice_fixture::middle_c_tables(false), std::move(*pool),
        build(sine_profile(), 60.0, onset, rate, ResonatorFamily{0.3f, 0.0f})};
  EXPECT_TRUE(k.pool.start(0, k.tables, 60, 1, 0.8f, 0.0f, 0.0f, 0.0f, rv::Chain{}));
  return k;
}

TEST(ModalVoiceResonator, ReleaseWaitsForThePedalToLift) {
  Key k = key(0.0);
  auto& slot = k.pool.slot(0);
  k.voice.release_note(0.01, 0.01);
  const std::uint64_t damper = k.voice.resonator->damper_frame;
  // The third argument holds the pedal down past the damper frame, so the release falls due but
  // must wait.
  for (std::uint64_t n = 0; n < damper + 100; ++n) k.voice.sample_resonator(slot, n, true, n + 256, rate);
  EXPECT_FALSE(k.voice.resonator->landed) << "dampers stay up while the pedal is down";
  EXPECT_FALSE(k.voice.resonator->take_event());
  // The first frame with the pedal up lands the dampers, 100 frames late, and raises one release
  // event.
  k.voice.sample_resonator(slot, damper + 100, false, damper + 356, rate);
  EXPECT_TRUE(k.voice.resonator->landed);
  EXPECT_EQ(k.voice.resonator->take_event(), DamperEvent::Release);
  EXPECT_FALSE(k.voice.resonator->take_event()) << "taking the event clears it";
}

TEST(ModalVoiceResonator, FollowerKeepsItsDampersAndRendersFrameByFrame) {
  Key k = key(0.0);
  auto& slot = k.pool.slot(0);
  // Names another voice as owner of the dampers. The release at 0.001 s falls due at about frame
  // 48, well inside the loop, yet must not land from this voice.
  k.voice.resonator->damper_owner = 9;
  k.voice.release_note(0.001, 0.001);
  for (std::uint64_t n = 0; n < 500; ++n) {
    // One buffered frame means nothing was rendered ahead, although the limit of 512 would leave
    // room for it.
    k.voice.sample_resonator(slot, n, false, 512, rate);
    ASSERT_EQ(slot.buffered, 1) << "frame " << n;
  }
  EXPECT_FALSE(k.voice.resonator->landed);
}

TEST(ModalVoiceResonator, BendReachesThePianoVoiceAtTheNextChunkBoundary) {
  Key k = key(0.0);
  auto& slot = k.pool.slot(0);
  for (std::uint64_t n = 0; n < 40; ++n) k.voice.sample_resonator(slot, n, false, 1024, rate);
  // Changed at frame 40, in the middle of the chunk covering frames 0 to 63. Those frames are
  // already rendered, so the bend must wait for frame 64.
  k.voice.modes[0].pitch = Target::at_rest(100.0f);
  for (std::uint64_t n = 40; n < 64; ++n) k.voice.sample_resonator(slot, n, false, 1024, rate);
  EXPECT_EQ(k.voice.resonator->bend, 0.0f);
  k.voice.sample_resonator(slot, 64, false, 1024, rate);
  // The mode's pitch is in cents and the bend in semitones: 100 cents become 1, a frequency ratio
  // of 2^(1/12), about 1.059.
  EXPECT_EQ(k.voice.resonator->bend, 1.0f);
  EXPECT_FLOAT_EQ(slot.voice->bend_ratio(), std::exp2(1.0f / 12.0f));
  k.voice.sample_resonator(slot, 65, false, 1024, rate);
  EXPECT_EQ(slot.buffer_start, 64u) << "an unchanged bend keeps the cached chunk";
}

TEST(ModalVoiceResonator, ModeEndCutsOnceAndWinsOverARelease) {
  Key k = key(0.0);
  auto& slot = k.pool.slot(0);
  k.voice.release_note(0.01, 0.01);
  const std::uint64_t damper = k.voice.resonator->damper_frame;
  k.voice.modes[0].end_frame = damper;  // the cut and the release share a frame
  std::optional<DamperEvent> event;
  int events = 0;
  VORN_EXPECT_NO_ALLOC({
    for (std::uint64_t n = 0; n < damper + 200; ++n) {
      // The limit is the next multiple of 256 above n: frame 300 gives 512. The cut at about frame
      // 480 lies inside such a block, so a chunk must not run across it.
      const auto out = k.voice.sample_resonator(slot, n, false, n / 256 * 256 + 256, rate);
      if (n >= damper) {
        ASSERT_TRUE(out);
        ASSERT_EQ(*out, vorn_base::Frame{}) << "silent from the cut, frame " << n;
      }
      // Taking the event on each frame clears it, so the count shows how often one was raised, and
      // a release hidden behind the cut would show up as a second.
      if (auto e = k.voice.resonator->take_event()) {
        event = e;
        ++events;
        EXPECT_EQ(n, damper);
      }
    }
  });
  EXPECT_EQ(events, 1);
  EXPECT_EQ(event, DamperEvent::Cut);
  EXPECT_TRUE(k.voice.resonator->absorbed);
}

TEST(ModalVoiceResonator, ChunkedRenderMatchesFrameByFrame) {
  Key a = key(0.0), b = key(0.0);
  b.voice.resonator->damper_owner = 3;  // forces single frames; no release is given
  for (std::uint64_t n = 0; n < 1000; ++n) {
    const auto x = a.voice.sample_resonator(a.pool.slot(0), n, false, n / 256 * 256 + 256, rate);
    const auto y = b.voice.sample_resonator(b.pool.slot(0), n, false, n / 256 * 256 + 256, rate);
    ASSERT_EQ(*x, *y) << "frame " << n;
  }
}

TEST(ModalVoiceOrgan, ModesFindTheirTonewheelsAndThePercussionModeStops) {
  auto p = sine_profile();
  p.modes[1] = {2.0, 1.0, 0.0, instrument::ModeSpec{}.decay, 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  // A ratio of 100 lies about 80 semitones above the fundamental, so from wheel 12 it would need
  // about wheel 92, past the last index of 90.
  p.modes[2] = {100.0, 1.0, 0.0, instrument::ModeSpec{}.decay, 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  p.mode_mask = 7;
  organ::VoiceProfile organ;
  organ.leakage = 0.25f;
  organ.percussion = organ::Percussion{1, 0.4};
  p.organ = organ;
  // Declared before the voices built with them, so they are destroyed after them. Each voice has
  // its own.
  modal_test::Parts parts, parts_a, parts_b;
  ModalVoice v = build(parts, p, 36.0, 1.0, rate);  // C2: one octave above the lowest wheel
  ASSERT_TRUE(v.organ);
  EXPECT_EQ(v.modes[0].key, 12);
  EXPECT_EQ(v.modes[1].key, 24);
  EXPECT_EQ(v.modes[2].key, -1) << "beyond the last wheel";
  EXPECT_EQ(v.wheel_leak, 0.25f);
  // The percussion names mode 1 and a length of 0.4 s, counted from the onset at 1 s.
  EXPECT_DOUBLE_EQ(v.modes[1].end_time, 1.4);
  v.release_note(2.0, 2.0);
  EXPECT_TRUE(std::isinf(v.end_time)) << "organ voices end by an end command";

  // With shared wheels a mode plays its wheel plus the leakage.
  std::array<float, 91> wheels{}, leaks{};
  wheels[12] = 0.5f;
  leaks[12] = 0.2f;
  RenderContext ctx;
  ctx.rate = rate;
  // The context holds pointers into these arrays, so a later change to wheels is what the next
  // sample call reads.
  ctx.wheels = wheels.data();
  ctx.wheel_leaks = leaks.data();
  ModalVoice a = build(parts_a, p, 36.0, 0.0, rate), b = build(parts_b, p, 36.0, 0.0, rate);
  float diff = 0.0f;
  for (std::uint64_t n = 0; n < 480; ++n) {
    const vorn_base::Frame x = a.sample(n, ctx);
    // The wheel is inverted for b and put back for a, while both get the same leakage. The
    // difference between the outputs thus comes from the wheel itself and shows that the mode
    // really plays it.
    wheels[12] = -wheels[12];
    const vorn_base::Frame y = b.sample(n, ctx);
    wheels[12] = -wheels[12];
    diff = std::max(diff, std::fabs(x.left - y.left));
  }
  EXPECT_GT(diff, 0.1f);
}

TEST(ModalVoicePiano, SampledPianoVoiceWaitsForAnEndCommand) {
  piano::SampledProfile profile;
  auto state = piano::State::pending_profile(profile, vorn_base::ProcessSpec{rate}, 0.0);
  ASSERT_TRUE(state);
  ModalVoice v = build(sine_profile(), 60.0, 0.0, rate);
  // The voice points at the state declared above it, which outlives the voice in this scope.
  v.piano = &*state;
  v.release_note(0.2, 0.5);
  EXPECT_EQ(v.state, vorn_dsp::VoiceState::Released);
  EXPECT_TRUE(std::isinf(v.end_time));
  // Counted from the note-off at 0.2 s, not from the second time of 0.5 s: 0.1 s of release and
  // then 20 ms.
  EXPECT_DOUBLE_EQ(v.modes[0].end_time, 0.2 + 0.1 + 0.02) << "its modes still end after the release";
}

}  // namespace
}  // namespace vorn_dsp
