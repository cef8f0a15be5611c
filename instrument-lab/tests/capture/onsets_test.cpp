/*
 * Checks onset detection on strikes placed at known times, from digital silence to a rendered
 * piano passage. The tests call onsets::detect with a floor of minus infinity, so no event is lost
 * for being quiet, and the level gate is tested by itself on hand-built events. Synthetic strikes
 * are added into a shared buffer, which lets them overlap as notes do.
 */
#include "instrument-lab/src/capture/onsets.h"

#include <gtest/gtest.h>

#include <limits>

#include "instrument-lab/tests/capture/fixtures.h"

namespace onsets = vorn_instrument_lab::capture::onsets;
using namespace capture_test;

namespace {

// A decaying strike of two partials at `at` seconds.
void strike(std::vector<double>& x, double at, double hz, double amp) {
  // Adds to what the buffer already holds and rings on to its end. The level falls by a factor of
  // e, 8.7 dB, in each 0.1 s. Both sines are zero at t = 0, so a strike begins without a step.
  const std::size_t start = static_cast<std::size_t>(at * rate);
  for (std::size_t i = start; i < x.size(); ++i) {
    const double t = static_cast<double>(i - start) / rate;
    x[i] += amp * std::exp(-t / 0.1) * (std::sin(2 * pi * hz * t) + 0.5 * std::sin(2 * pi * 2 * hz * t));
  }
}

TEST(CaptureOnsets, DigitalSilenceHasNoEvent) {
  const auto s = capture::Signal::create(audio(std::vector<double>(48000, 0.0)));
  const auto o = onsets::detect(s, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(o.events.empty());
  // One value per 240 samples, the 5 ms hop at 48 kHz, plus one for the start: 201 in all.
  EXPECT_EQ(o.novelty.size(), 48000u / 240 + 1);
  for (double v : o.novelty) ASSERT_EQ(v, 0.0);
  for (std::size_t b = 1; b < o.floors.size(); ++b) ASSERT_EQ(o.floors[b], -239.5) << b;
  EXPECT_EQ(o.floors.size(), 682u);
  EXPECT_EQ(o.hop_s, 0.005);
}

TEST(CaptureOnsets, AShortRecordingHasNoCandidate) {
  const auto s = capture::Signal::create(audio(sine(440, 0.5, 479)));
  const auto o = onsets::detect(s, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(o.events.empty());
  // Integer division: 479 / 240 + 1 is 2, one sample short of a third value.
  EXPECT_EQ(o.novelty.size(), 2u);
}

TEST(CaptureOnsets, CloseStrikesMergeAndFartherOnesDoNot) {
  struct Case {
    double gap;
    std::size_t events;
  };
  // Strikes 40 ms apart become one event and 80 ms apart two. The second strike is 20 dB louder
  // and two octaves higher, so it stands out of the first one's decay, and the merged event still
  // has to list both attack times.
  for (const Case c : {Case{0.04, 1}, Case{0.08, 2}}) {
    std::vector<double> x(48000, 0.0);
    strike(x, 0.3, 440, 0.05);
    strike(x, 0.3 + c.gap, 1760, 0.5);
    const auto o = onsets::detect(capture::Signal::create(audio(x)), -std::numeric_limits<double>::infinity());
    ASSERT_EQ(o.events.size(), c.events) << c.gap;
    if (c.events == 1) {
      EXPECT_GE(o.events[0].attacks.size(), 2u);
      EXPECT_NEAR(o.events[0].attacks.front(), 0.3, 0.011);
      EXPECT_NEAR(o.events[0].attacks.back(), 0.34, 0.011);
    }
    for (const auto& e : o.events) {
      // Code that uses events can rely on this order of start, onset and peak, whether or not
      // strikes were merged.
      EXPECT_LE(e.start_s, e.onset_s);
      EXPECT_LE(e.onset_s, e.peak_s);
    }
  }
}

// Before the first sample there is silence: a strike there is a note, as
// it is once half a second of silence comes before it.
TEST(CaptureOnsets, AStrikeAtTheFirstSampleIsANote) {
  for (const double lead : {0.0, 0.5}) {
    // Each run leaves 0.6 s after its second strike, so the two runs differ just by the silence in
    // front.
    std::vector<double> x(static_cast<std::size_t>((lead + 1.2) * rate), 0.0);
    strike(x, lead, 440, 0.5);
    strike(x, lead + 0.6, 660, 0.5);
    const auto o = onsets::detect(capture::Signal::create(audio(x)), -std::numeric_limits<double>::infinity());
    ASSERT_EQ(o.events.size(), 2u) << lead;
    EXPECT_NEAR(o.events[0].onset_s, lead, 0.011) << lead;
    EXPECT_NEAR(o.events[1].onset_s, lead + 0.6, 0.011) << lead;
  }
}

TEST(CaptureOnsets, GateKeepsTwelveDecibelsAboveTheFloor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<onsets::Event> events(3);
  events[0].peak_db = -58;
  events[1].peak_db = -59;
  events[2].peak_db = nan;
  auto kept = events;
  // The limit is -70 + 12 = -58 dB. A peak exactly on it stays, -59 goes, and NaN goes as well.
  onsets::gate(kept, -70);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].peak_db, -58);
  kept = events;
  // Without a measured floor nothing may be dropped. A plain comparison would still lose the NaN
  // peak, so this case has to bypass it.
  onsets::gate(kept, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(kept.size(), 3u);
}

TEST(CaptureOnsets, FortyPianoNotesOneEventEach) {
  std::vector<FluidNote> notes;
  // Keys 40 to 79, one each 0.6 s and held for 0.3 s. The remainder keeps the velocities between
  // 60 and 119, inside the MIDI range.
  for (int k = 0; k < 40; ++k) notes.push_back({40 + k, 60 + (k * 7) % 60, 0.25 + 0.6 * k, 0.3});
  const auto a = fluid(0, notes, 0.25 + 0.6 * 40 + 0.5);
  ASSERT_TRUE(a);
  const auto o = onsets::detect(capture::Signal::create(*a), -std::numeric_limits<double>::infinity());
  ASSERT_EQ(o.events.size(), notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const double d = o.events[i].onset_s - notes[i].start_s;
    // An onset may be 2 ms early but up to 20 ms late, since a rendered note takes time to rise.
    EXPECT_GE(d, -0.002) << "note " << i;
    EXPECT_LE(d, 0.020) << "note " << i;
  }
}

}  // namespace
