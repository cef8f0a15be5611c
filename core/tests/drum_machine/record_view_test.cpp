/*
 * Checks how a played hit becomes a stored step and what the view shows at a given beat. Recording
 * finds the pattern sounding at that beat, picks the nearest step, keeps the remaining distance as
 * a nudge, and returns nothing when it refuses. The view derives the current step of each lane,
 * the fill state and a queued pattern from the machine and the playback state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/src/drum_machine/view.h"
#include "core/tests/drum_machine/fixtures.h"

using namespace drum_test;

TEST(DrumRecording, PlacesAndNudges) {
  struct Case {
    const char* what;
    dm::Quantize quantize;
    double swing;
    double at;
    double strength;
    std::uint8_t step;
    std::int16_t nudge;
  };
  using Q = dm::Quantize;
  // Nudges count 960 to the beat, measured from the step's swung place. At 1.1 the hit is 0.1
  // after step 4, giving 96, and half strength leaves 48. A triplet at 1/6 is nearest step 1 at
  // 0.25, and the difference of -1/12 becomes -80. With swing 75, step 9 sits at 2.375, so a hit
  // at 2.25 gets -120.
  const Case cases[] = {
      {"off, 0.1 after a sixteenth", Q::Off, 50, 1.1, 1.0, 4, 96},
      {"sixteenth at full strength", Q::Sixteenth, 50, 1.1, 1.0, 4, 0},
      {"sixteenth at half strength", Q::Sixteenth, 50, 1.1, 0.5, 4, 48},
      {"strength that is not finite counts as 1", Q::Sixteenth, 50, 1.1, NAN, 4, 0},
      {"off, halfway goes to the earlier", Q::Off, 50, 1.125, 1.0, 4, 120},
      {"thirty-second near the midpoint", Q::ThirtySecond, 50, 1.12, 1.0, 4, 120},
      {"triplet before a sixteenth", Q::Triplet, 50, 1.0 / 6, 1.0, 1, -80},
      {"triplet after a sixteenth", Q::Triplet, 50, 1.0 / 3, 1.0, 1, 80},
      {"triplet on the beat", Q::Triplet, 50, 0.5, 1.0, 2, 0},
      {"swing 75 on the odd sixteenth", Q::Off, 75, 2.375, 1.0, 9, 0},
      {"swing 75 on the straight sixteenth", Q::Off, 75, 2.25, 1.0, 9, -120},
      {"before beat 0", Q::Off, 50, -0.3, 1.0, 0, 0},
      {"past the lane's end wraps", Q::Sixteenth, 50, 17 * 0.25, 1.0, 1, 0},
  };
  for (const Case& c : cases) {
    dm::DrumMachine m;
    // The machine starts without patterns; asking for a mutable one creates slot 0, so the swing
    // is in place before the hit is recorded.
    m.pattern_mut(0).swing = c.swing;
    const auto got = m.record_hit(2, c.quantize, false, {}, c.at, 0.7, c.strength);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->step, c.step) << c.what;
    const dm::Step* s = m.patterns.at(0).lanes[2].step(c.step);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->nudge, c.nudge) << c.what;
    EXPECT_EQ(s->velocity, 0.7);
  }
}

TEST(DrumRecording, KeepsAStepsOtherValuesAndClampsVelocity) {
  dm::Step s = step(4);
  s.ratchet = 3;
  s.probability = 50;
  s.condition = {dm::Condition::Kind::Ratio, 1, 2};
  dm::DrumMachine m = one_lane({s});
  // Recording onto an existing step rewrites just velocity and nudge. Velocity 1.4 is capped at
  // 1.0, while the NaN further down becomes the default 0.8.
  ASSERT_TRUE(m.record_hit(0, dm::Quantize::Off, false, {}, 1.1, 1.4, 1.0));
  const dm::Step& got = m.patterns[0].lanes[0].steps[0];
  EXPECT_EQ(got.velocity, 1.0);
  EXPECT_EQ(got.nudge, 96);
  EXPECT_EQ(got.ratchet, 3);
  EXPECT_EQ(got.probability, 50);
  EXPECT_EQ(got.condition, s.condition);
  const auto hit = m.record_hit(1, dm::Quantize::Sixteenth, false, {}, 0.5, NAN, 1.0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (dm::RecordedHit{1, 0.5, 0, 2}));
  EXPECT_EQ(m.patterns[0].lanes[1].steps[0].velocity, 0.8);
}

TEST(DrumRecording, RefusesWhereNothingPlays) {
  dm::DrumMachine m = one_lane({step(4)});
  const dm::DrumMachine before = m;
  // An erase at beat 0.5 looks for step 2, which this lane lacks. Each refusal must leave the
  // machine exactly as it was.
  EXPECT_FALSE(m.record_hit(0, dm::Quantize::Sixteenth, true, {}, 0.5, 1.0, 1.0));
  EXPECT_FALSE(m.record_hit(12, dm::Quantize::Sixteenth, false, {}, 0.5, 1.0, 1.0));
  EXPECT_FALSE(m.record_hit(0, dm::Quantize::Sixteenth, false, {}, INFINITY, 1.0, 1.0));
  EXPECT_EQ(m, before);
  ASSERT_TRUE(m.record_hit(0, dm::Quantize::Sixteenth, true, {}, 1.0, 1.0, 1.0));
  EXPECT_TRUE(m.patterns.empty());  // the erase tidied the blank pattern away

  dm::DrumMachine song;
  song.mode = dm::Mode::Song;
  // The first bar is silent and slot 3 plays from beat 4 to 8. Beats 1 and 9 therefore have no
  // pattern to record into, and beat 5 is one beat into slot 3, at step 4.
  song.chain = {std::nullopt, 3};
  EXPECT_FALSE(song.record_hit(0, dm::Quantize::Off, false, {}, 1.0, 1.0, 1.0));
  EXPECT_FALSE(song.record_hit(0, dm::Quantize::Off, false, {}, 9.0, 1.0, 1.0));
  const auto in_bar = song.record_hit(0, dm::Quantize::Off, false, {}, 5.0, 1.0, 1.0);
  ASSERT_TRUE(in_bar);
  EXPECT_EQ(in_bar->slot, 3);
  EXPECT_EQ(in_bar->step, 4);
}

TEST(DrumView, StepsPatternFillAndQueue) {
  dm::DrumMachine m = one_lane({step(0)});
  m.patterns[0].lanes[1].rate = 2.0;
  m.patterns[0].lanes[1].length = 8;
  auto v = m.view_at({}, 3.9);
  EXPECT_EQ(v.pattern, 0);
  // 3.9 / 0.25 is 15.6, and the step under way is the whole part. Lane 1 has 8 steps of 0.125, so
  // it wraps every beat and is back at step 0 on beat 1.0.
  EXPECT_EQ(v.steps[0], 15);
  EXPECT_EQ(m.view_at({}, 4.1).steps[0], 0);
  EXPECT_EQ(m.view_at({}, 1.0).steps[1], 0);
  EXPECT_EQ(m.view_at({}, 1.13).steps[1], 1);
  EXPECT_EQ(m.view_at({}, 4 - 1e-10).steps[0], 0);  // counts as step 16

  dm::DrumMachine empty;
  empty.selected = 7;
  v = empty.view_at({}, 2.0);
  EXPECT_EQ(v.pattern, 7);
  // A slot without a stored pattern still counts steps as a blank 16-step one: beat 2.0 is step 8.
  EXPECT_EQ(v.steps[5], 8);

  dm::DrumMachine song;
  song.mode = dm::Mode::Song;
  song.chain = {std::nullopt, 1};
  // Beat 1 is in the silent bar and beat 9 after the chain's end; both look the same in the view.
  for (double beat : {1.0, 9.0}) {
    v = song.view_at({}, beat);
    EXPECT_FALSE(v.pattern);
    EXPECT_EQ(dm::to_text(v), R"({"mode":"song","selected":0,"pattern":null,"steps":[null,null,null,null,null,null,null,null,null,null,null,null],"fill":false})");
  }

  // The selected slot is the one to come, while the pending switch names the one still sounding.
  // Until beat 8 slot 2 shows as queued, and exactly on beat 8 it has taken over.
  m.selected = 2;
  dm::Playback pb;
  pb.pending = dm::Playback::Switch{0, 8.0, std::nullopt};
  v = m.view_at(pb, 6.0);
  EXPECT_EQ(v.queued, 2);
  EXPECT_EQ(v.pattern, 0);
  v = m.view_at(pb, 8.0);
  EXPECT_FALSE(v.queued);
  EXPECT_EQ(v.pattern, 2);
  EXPECT_EQ(v.steps[3], 0);
  EXPECT_EQ(dm::to_text(m.view_at(pb, 6.0)).find(R"("queued":2})") != std::string::npos, true);

  m.fill_every = 4;
  EXPECT_FALSE(m.view_at({}, 11.9).fill);
  EXPECT_TRUE(m.view_at({}, 12.0).fill);
  // The fill bar runs from beat 12 up to but not including 16, and a moment 1e-8 before its end
  // must still belong to it.
  EXPECT_TRUE(m.view_at({}, 16.0 - 1e-8).fill);
  EXPECT_FALSE(m.view_at({}, 16.0).fill);
  dm::Playback held;
  held.fill = true;
  EXPECT_TRUE(m.view_at(held, 1.0).fill);
}
