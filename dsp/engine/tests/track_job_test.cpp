/*
 * Renders small sets of voices through track jobs built by hand and checks the cached frames and
 * the voice states they leave. `Bench` owns what the jobs point at, and each `run` sends one job
 * over all its voices for one block. Voices carry their state from run to run, so the tests pass
 * starts that follow on from each other, and the buffers hold the latest block. Runs of a single
 * frame show in which frame a follower lands or folds, and give the frames that longer blocks must
 * match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/engine/src/track_render/job.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/voices/voice_fixtures.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp::track_render {
namespace {

using modal_test::build;
using modal_test::sine_profile;
namespace rp = resonator_piano;
namespace rv = resonator_voice;

constexpr double rate = 48000.0;

// A handful of voices with their pool entries and cache buffers, rendered by
// jobs built by hand.
struct Bench {
  rp::Tables piano_tables = voice_fixture::middle_c_tables(false);
  // Eight slots, as many as there are buffers and as the vectors reserve, so a bench takes at most
  // eight voices.
  rv::Pool pool = std::move(*rv::Pool::make(8, vorn_base::ProcessSpec{rate}));
  std::vector<ModalVoice> voices;
  std::unique_ptr<std::array<VoiceBuffer, 8>> buffers = std::make_unique<std::array<VoiceBuffer, 8>>();
  std::vector<JobVoice> entries;
  JobContext context;

  Bench() {
    // Entries keep pointers into `voices`, and `add` hands out references into `entries`. Growth
    // of either vector would move its elements and leave those dangling, so the room is taken
    // before the first voice.
    voices.reserve(8);
    entries.reserve(8);
    context.rate = rate;
  }

  JobVoice& add(ModalVoice v, std::uint32_t id) {
    // One index picks the voice, its buffer and its order position, and `resonator` counts on it
    // for the pool slot too.
    const std::size_t i = voices.size();
    voices.push_back(std::move(v));
    JobVoice e;
    e.voice = &voices[i];
    // Worked out once, from the voice as it stands, so the voice is shaped before it is passed in.
    // Pointers of the entry itself, such as `percussion`, can be set afterwards.
    e.family = family::of(voices[i]);
    e.buffer = &(*buffers)[i];
    e.order_position = i;
    e.voice_id = id;
    entries.push_back(e);
    return entries.back();
  }

  // A resonator piano voice on middle C; `owner` is the leader it follows.
  JobVoice& resonator(std::uint32_t id, std::uint32_t owner) {
    // Read before `add` pushes the voice, so the pool slot started here has the index the voice is
    // about to get.
    const std::size_t i = voices.size();
    EXPECT_TRUE(pool.start(i, piano_tables, 60, 1, 0.8f, 0.0f, 0.0f, 0.0f, rv::Chain{}));
    JobVoice& e = add(build(sine_profile(), 60.0, 0.0, rate, ResonatorFamily{0.3f, 0.0f}), id);
    e.resonator = &pool.slot(i);
    // An owner of 0 names no leader, so a voice that others follow needs an id other than 0.
    e.voice->resonator->damper_owner = owner;
    e.coupled = true;
    return e;
  }

  // One job over every entry for `frames` frames from `start`.
  void run(std::uint64_t start, std::size_t frames) {
    // The length is kept per entry and the start in the shared context; both are set anew here, so
    // each run may use another block length.
    for (JobVoice& e : entries) e.frames = frames;
    context.block_start = start;
    TrackJob job{std::span<JobVoice>(entries), &context, false};
    job.render();
    EXPECT_TRUE(job.done);
  }
};

TEST(TrackJob, ADoneJobRendersNothing) {
  Bench b;
  // The length is set by hand because this test builds its own job and does not go through `run`.
  b.add(build(sine_profile(), 60.0, 0.0, rate), 1).frames = 64;
  TrackJob job{std::span<JobVoice>(b.entries), &b.context, true};
  job.render();
  EXPECT_TRUE(job.done);
  // The buffers start out zeroed, so a tag of 0 shows that nothing was written.
  EXPECT_EQ((*b.buffers)[0][0].tag, 0u);
  EXPECT_FALSE(b.voices[0].first_frame.has_value()) << "the voice must not have rendered";
}

TEST(TrackJob, VoicePhaseMatchesFrameByFrameRenderingWithTheBlockInputs) {
  Bench b;
  instrument::InstrumentProfile p = sine_profile();
  p.modes[0].lfo_depth = 0.5f;  // the motor matters
  // The bench gets copies, so each voice and its twin start from the same state and then move
  // separately, one through the job and one through `sample`.
  ModalVoice twin[2] = {build(p, 60.0, 0.0, rate), build(sine_profile(), 72.0, 0.001, rate)};
  b.add(twin[0], 1);
  b.add(twin[1], 2);
  std::vector<float> motor(256);
  // A ramp from 0 to 0.98 that repeats every 50 frames, so a value taken from a neighbouring frame
  // differs.
  for (std::size_t f = 0; f < motor.size(); ++f) motor[f] = static_cast<float>(f % 50) / 50.0f;
  b.entries[0].motor_frames = motor.data();

  for (std::uint64_t start : {0u, 256u}) {
    b.run(start, 256);
    for (std::size_t i = 0; i < 2; ++i) {
      RenderContext rc;
      rc.rate = rate;
      for (std::size_t f = 0; f < 256; ++f) {
        // Motor frames count from the start of the block, so the second block reads the same 256
        // values again. The second voice was given no motor and has to sound as it does with 0.
        rc.motor = i == 0 ? motor[f] : 0.0f;
        const vorn_base::Frame s = twin[i].sample(start + f, rc);
        const CachedFrame& c = (*b.buffers)[i][f];
        ASSERT_EQ(c.tag, 1u);
        ASSERT_EQ(c.left, s.left) << "voice " << i << " frame " << start + f;
        ASSERT_EQ(c.right, s.right) << "voice " << i << " frame " << start + f;
        ASSERT_EQ(c.alive, 1u);
        ASSERT_EQ(c.error, 255u);
      }
    }
  }
}

TEST(TrackJob, ADrumHitThatEndsInsideTheBlockWritesEmptyFramesAfterwards) {
  Bench b;
  const percussion_voice::PercussionProfile profile;
  auto pad = percussion_voice::PercussionVoice::create(vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(pad);
  ASSERT_TRUE(pad->start(voice_fixture::plain_kick(), 7, 1.0f));
  JobVoice& e = b.add(build(sine_profile(), 36.0, 0.0, rate, &profile), 3);
  e.percussion = &*pad;
  b.voices[0].stop(0.0);
  // Written after `stop`, so this is the end in force.
  b.voices[0].end_time = 100.5 / rate;  // ends between frames 100 and 101
  b.run(0, 128);
  const VoiceBuffer& out = (*b.buffers)[0];
  for (std::size_t f = 0; f <= 100; ++f) {
    ASSERT_EQ(out[f].tag, 1u) << "frame " << f;
    ASSERT_EQ(out[f].alive, 1u) << "frame " << f;
  }
  // Past its end a drum hit leaves frames with tag 0, whereas the sampled piano in the next test
  // still tags its silence.
  for (std::size_t f = 101; f < 128; ++f) {
    ASSERT_EQ(out[f].tag, 0u) << "frame " << f;
    ASSERT_EQ(out[f].alive, 0u) << "frame " << f;
  }
}

TEST(TrackJob, ASampledPianoVoiceAfterItsEndWritesSilenceAndIsNoLongerAlive) {
  Bench b;
  piano::SampledProfile profile;
  auto state = piano::State::pending_profile(profile, vorn_base::ProcessSpec{rate}, 0.0);
  ASSERT_TRUE(state) << message(state.error());
  ModalVoice v = build(sine_profile(), 60.0, 0.0, rate);
  v.piano = &*state;
  // The end falls exactly on frame 40, and that frame already counts as past it. The state is
  // still pending, so frames 0 to 39 are silent as well and `alive` alone changes.
  v.end_time = 40.0 / rate;
  b.add(std::move(v), 4);
  b.run(0, 64);
  const VoiceBuffer& out = (*b.buffers)[0];
  for (std::size_t f = 0; f < 64; ++f) {
    ASSERT_EQ(out[f].tag, 1u) << "frame " << f;
    ASSERT_EQ(out[f].left, 0.0f);
    ASSERT_EQ(out[f].alive, f < 40 ? 1u : 0u) << "frame " << f;
  }
  EXPECT_TRUE(b.voices[0].ended());
}

TEST(TrackJob, ALeaderReleasesItsFollowersOneLinkPerFrame) {
  Bench b;
  // Voice 11 follows 10 and voice 12 follows 11, a chain of two links.
  b.resonator(10, 0);
  b.resonator(11, 10);
  b.resonator(12, 11);
  b.voices[0].release_note(0.001, 0.0);
  const std::uint64_t damper = b.voices[0].resonator->damper_frame;
  // Keeps the landing well inside the 600 frames rendered below.
  ASSERT_LT(damper, 500u);
  std::array<std::uint64_t, 3> landed_at{never_frame, never_frame, never_frame};
  for (std::uint64_t t = 0; t < 600; ++t) {
    // One frame per job, so the `landed` flags can be read between any two frames.
    b.run(t, 1);
    for (std::size_t i = 0; i < 3; ++i) {
      if (landed_at[i] == never_frame && b.voices[i].resonator->landed) landed_at[i] = t;
    }
  }
  EXPECT_EQ(landed_at[0], damper);
  EXPECT_EQ(landed_at[1], damper) << "the first follower lands in the leader's frame";
  EXPECT_EQ(landed_at[2], damper + 1) << "the next link follows one frame later";
}

TEST(TrackJob, CoupledVoicesSoundTheSameWhateverTheBlockLength) {
  Bench frame_by_frame, blocks;
  for (Bench* b : {&frame_by_frame, &blocks}) {
    b->resonator(10, 0);
    b->resonator(11, 10);
    b->resonator(12, 0);
    // 0.002 s is frame 96, so the release falls inside the first block of 256.
    b->voices[0].release_note(0.002, 0.0);
  }
  std::vector<CachedFrame> a, c;
  for (std::uint64_t t = 0; t < 1024; ++t) {
    frame_by_frame.run(t, 1);
    // Kept as three voices per frame, so entry k is frame k / 3 of voice k % 3. The frame is
    // copied at once because the next run writes over the buffer.
    for (std::size_t i = 0; i < 3; ++i) a.push_back((*frame_by_frame.buffers)[i][0]);
  }
  for (std::uint64_t start = 0; start < 1024; start += 256) {
    blocks.run(start, 256);
    for (std::size_t f = 0; f < 256; ++f) {
      for (std::size_t i = 0; i < 3; ++i) c.push_back((*blocks.buffers)[i][f]);
    }
  }
  ASSERT_EQ(a.size(), c.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    ASSERT_EQ(a[k].tag, c[k].tag) << "frame " << k / 3 << " voice " << k % 3;
    ASSERT_EQ(a[k].left, c[k].left) << "frame " << k / 3 << " voice " << k % 3;
    ASSERT_EQ(a[k].right, c[k].right) << "frame " << k / 3 << " voice " << k % 3;
    ASSERT_EQ(a[k].alive, c[k].alive) << "frame " << k / 3 << " voice " << k % 3;
  }
}

TEST(TrackJob, FollowersFoldIntoTheirLeaderOnlyOnThirtySecondFrames) {
  Bench b;
  b.resonator(20, 0);
  // Both voices start with the same key and settings, so the follower has a leader it can match.
  b.resonator(21, 20);
  std::uint64_t absorbed_at = never_frame;
  VORN_EXPECT_NO_ALLOC({
    for (std::uint64_t t = 0; t < 4800 && absorbed_at == never_frame; ++t) {
      // Running single frames lets a fold on any frame show. The search ends at the first fold or
      // after 4800 frames, 0.1 s.
      b.run(t, 1);
      if (b.voices[1].resonator->absorbed) absorbed_at = t;
    }
  });
  ASSERT_NE(absorbed_at, never_frame) << "a follower matching its leader should fold into it";
  EXPECT_EQ(absorbed_at % 32, 0u) << "absorbed at frame " << absorbed_at;
  EXPECT_FALSE(b.voices[0].resonator->absorbed) << "the leader keeps sounding";
}

}  // namespace
}  // namespace vorn_dsp::track_render
