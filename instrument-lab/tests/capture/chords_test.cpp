// Triads played on FluidSynth's General MIDI pianos, organs and guitar: what
// the note analysis hears in each, from the bass up.
#include <algorithm>
#include <cmath>
#include <vector>

#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/capture/notes.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace {

using namespace capture_test;
namespace notes = vorn_instrument_lab::capture::notes;

constexpr int piano = 0, drawbar_organ = 16, church_organ = 19, nylon_guitar = 25;

// C, E and G from `root`, each `apart` seconds after the one below, held 1.5 s.
capture::CaptureReport triad(int program, int root, double apart = 0) {
  std::vector<FluidNote> played;
  for (int i = 0; i < 3; ++i) played.push_back({root + (i == 0 ? 0 : i == 1 ? 4 : 7), 100, 1.0 + apart * i, 1.5});
  const auto a = fluid(program, played, 3.5);
  EXPECT_TRUE(a);
  return a ? capture::analyze(*a, {}) : capture::CaptureReport{};
}

double key_of(double hz) { return 69.0 + 12.0 * std::log2(hz / 440.0); }

TEST(CaptureChords, PianoTriadsReadAsTheirThreeNotes) {
  for (int root : {48, 60, 72}) {
    const auto r = triad(piano, root);
    ASSERT_EQ(r.instrument.notes.size(), 1u) << root;
    const auto& n = r.instrument.notes[0];
    EXPECT_EQ(n.polyphony, notes::Polyphony::chord) << root;
    EXPECT_STREQ(r.instrument.kind, "chords") << root;
    std::vector<double> keys;
    for (double hz : n.pitches_hz) keys.push_back(key_of(hz));
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(keys.size(), 3u) << root;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(keys[i], root + (i == 0 ? 0 : i == 1 ? 4 : 7), 0.25) << root << " " << i;
    ASSERT_TRUE(n.pitch) << root;
    EXPECT_EQ(n.pitch->key, root);
  }
}

// A held chord beats in its highs; the beats are not a strum's strings, and
// the note keeps its one attack.
TEST(CaptureChords, OrganTriadsAreChords) {
  for (int program : {drawbar_organ, church_organ}) {
    for (int root : {48, 60, 72}) {
      const auto r = triad(program, root);
      ASSERT_EQ(r.instrument.notes.size(), 1u) << program << " " << root;
      const auto& n = r.instrument.notes[0];
      EXPECT_EQ(n.polyphony, notes::Polyphony::chord) << program << " " << root;
      EXPECT_GE(n.pitches_hz.size(), 2u) << program << " " << root;
      EXPECT_EQ(n.attacks.size(), 1u) << program << " " << root;
      EXPECT_STREQ(r.instrument.kind, "chords") << program << " " << root;
      EXPECT_EQ(n.why_no_sample, "chord: the notes overlap, so there is no clean sample");
    }
  }
}

// The church organ sounds each key through ranks an octave and a fifth up, a
// little detuned against each other: every pitch on one note's series. Its
// single notes are single notes of their own keys, and the range is theirs.
TEST(CaptureChords, OrganSingleNotesThroughRanksAreSingleNotes) {
  const std::vector<int> keys = {48, 52, 55, 60, 64, 67, 71, 72};
  std::vector<FluidNote> played;
  for (std::size_t i = 0; i < keys.size(); ++i) played.push_back({keys[i], 100, 0.5 + 1.2 * static_cast<double>(i), 0.8});
  const auto a = fluid(church_organ, played, 0.5 + 1.2 * static_cast<double>(keys.size()) + 0.8);
  ASSERT_TRUE(a);
  const auto r = capture::analyze(*a, {});
  ASSERT_EQ(r.instrument.notes.size(), keys.size());
  std::size_t ranked = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& n = r.instrument.notes[i];
    EXPECT_EQ(n.polyphony, notes::Polyphony::single) << keys[i];
    ASSERT_TRUE(n.pitch) << keys[i];
    EXPECT_EQ(n.pitch->key, keys[i]);
    ranked += n.pitches_hz.size() > 1;
  }
  EXPECT_GE(ranked, 2u) << "the take holds notes heard as several pitches";
  EXPECT_STREQ(r.instrument.kind, "single_notes");
  EXPECT_NE(r.instrument.description.find("from C3 to C5"), std::string::npos) << r.instrument.description;
}

// Plucked strings 15 ms apart die away: still a strum, one attack a string.
TEST(CaptureChords, AStrummedTriadStaysAStrum) {
  const auto r = triad(nylon_guitar, 72, 0.015);
  ASSERT_EQ(r.instrument.notes.size(), 1u);
  const auto& n = r.instrument.notes[0];
  EXPECT_EQ(n.polyphony, notes::Polyphony::strum);
  EXPECT_EQ(n.attacks.size(), 3u);
  EXPECT_EQ(n.pitches_hz.size(), 3u);
  EXPECT_STREQ(r.instrument.kind, "strum");
}

}  // namespace
