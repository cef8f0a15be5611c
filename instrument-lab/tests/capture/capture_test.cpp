/*
 * Holds capture::analyze to its report: the measured fields, the text of summary() and the JSON
 * document from to_json(). Input is either a plain sample vector wrapped by audio or a piano take
 * rendered by fluid. Smaller tests call note_name, source_report, instrument_kind and demodulate
 * directly with hand-made values, so a failure there points at one step. Many checks compare exact
 * wording, key order or list order, so a change to the report's text has to be made here too.
 */
#include "instrument-lab/src/capture/mod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "base/src/json.h"
#include "instrument-lab/tests/capture/fixtures.h"
#include "instrument-lab/tests/tools.h"

namespace {

using namespace capture_test;
using vorn_base::json::Value;

// Keeps the order in which items() yields the keys, so the comparisons below pin the order of the
// document as well as its contents.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(CaptureReport, NoteNames) {
  // The octave is the key divided by 12, rounded down, less one. Key -1 gives -1 - 1 = -2 and the
  // name B-2; division that rounds towards zero would give B-1.
  for (const auto& [key, name] : std::vector<std::pair<int, std::string>>{{60, "C4"}, {61, "C#4"}, {69, "A4"}, {0, "C-1"}, {-1, "B-2"}, {-13, "B-3"}})
    EXPECT_EQ(capture::note_name(key), name) << key;
}

TEST(CaptureReport, EmptyRecordingDocument) {
  wav::Audio broken;
  // With a rate of zero the length can't be frames divided by rate, so it must come out as 0.
  // Clipping and peak need no rate: -1.0 in each channel makes two clipped samples and a peak of 0
  // dBFS.
  broken.rate = 0;
  broken.left = {0.5f, -1.0f};
  broken.right = {0.5f, -1.0f};
  const auto r = capture::analyze(broken, {});
  EXPECT_EQ(r.seconds, 0);
  EXPECT_EQ(r.clipped_samples, 2u);
  EXPECT_EQ(r.peak_dbfs, 0);
  EXPECT_STREQ(r.instrument.kind, "none");
  EXPECT_EQ(r.instrument.description, "0 events of no clear notes.");
  const Value doc = r.to_json();
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"format", "version", "source", "instrument", "attitude", "environment", "guidance"}));
  EXPECT_EQ(keys(doc["source"]), (std::vector<std::string>{"rate", "stereo", "seconds", "analyzed_seconds", "analysis_rate",
                                                            "peak_dbfs", "clipped_samples"}));
  EXPECT_EQ(keys(doc["attitude"]), (std::vector<std::string>{"words", "description", "axes", "confidence", "tone", "dynamics",
                                                              "saturation", "wow_flutter", "noise_floor", "stereo",
                                                              "could_not_measure"}));
  EXPECT_EQ(keys(doc["environment"]),
            (std::vector<std::string>{"words", "description", "axes", "distance", "confidence", "rt60_s", "rt60_upper_bound",
                                      "edt_s", "predelay_ms", "predelay_spread_ms", "drr_db", "releases", "tail_correlation",
                                      "bands", "impulse_response", "could_not_measure"}));
  const std::string text = vorn_base::json::dump(doc);
  EXPECT_NE(text.find("\"analysis_rate\":48000.0"), std::string::npos);
  EXPECT_NE(text.find("\"notes\":[],\"could_not_measure\":[{\"what\":\"instrument.notes\",\"why\":\"no note onsets were found\"}]"),
            std::string::npos) << text.substr(0, 600);
  // JSON has no NaN, so figures that could not be measured are written as null.
  EXPECT_NE(text.find("\"rms_dbfs\":null,\"crest_db\":null"), std::string::npos);
  EXPECT_NE(text.find("\"impulse_response\":null"), std::string::npos);
  const auto back = vorn_base::json::parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(vorn_base::json::same(*back, doc));
}

TEST(CaptureReport, SourceFigures) {
  std::vector<double> x(48000, 0.0);
  // These two values fix the clipping limit: 0.999 counts as clipped and 0.9989 does not.
  x[100] = 0.999;
  x[200] = 0.9989;
  const auto r = capture::analyze(audio(x, x, 44100), {});
  EXPECT_EQ(r.clipped_samples, 2u);  // one sample in each channel
  EXPECT_EQ(r.rate, 44100u);
  EXPECT_NEAR(r.seconds, 48000.0 / 44100, 1e-12);
  // Two identical channels are reported as mono, although the input has a left and a right.
  EXPECT_FALSE(r.stereo);
  EXPECT_TRUE(r.summary().starts_with("Capture: 1.1 s, 44100 Hz, mono.\n\n"));
  EXPECT_NE(r.summary().find("Turn the input down: 2 samples clip."), std::string::npos);
}

TEST(CaptureReport, SummaryOfThreeSecondsAndANoteLine) {
  auto r = capture::analyze(audio(std::vector<double>(static_cast<std::size_t>(3.04 * 44100), 0.0), 44100), {});
  EXPECT_TRUE(r.summary().starts_with("Capture: 3.0 s, 44100 Hz, mono.\n\nInstrument: 0 events of no clear notes.\n\nAttitude: "))
      << r.summary();
  // The notes are filled in by hand after the analysis, so the summary lines can be checked
  // against known values: 3.4 cents prints as +3, and a loop adds the word loops.
  capture::notes::Note n;
  n.onset_s = 0.5;
  n.polyphony = capture::notes::Polyphony::single;
  n.pitch = capture::notes::NotePitch{440, 3.4, 0.9, 1, 69};
  n.velocity = 0.71;
  n.sample = capture::notes::NoteSample{};
  n.sample->start_s = 0.5;
  n.sample->end_s = 2.31;
  n.sample->loop = capture::notes::NoteLoop{};
  capture::notes::Note silent;
  silent.onset_s = 12.25;
  silent.polyphony = capture::notes::Polyphony::monophonic_voice;
  r.instrument.notes = {n, silent};
  const std::string s = r.summary();
  EXPECT_NE(s.find("\n    0.50 s  A4 +3 cents        single           velocity 0.71  sample 0.50-2.31 s, loops\n"), std::string::npos)
      << s;
  // Without a pitch or a sample the line keeps its columns: the time is padded to eight characters
  // and the two spaces before the missing sample text remain.
  EXPECT_NE(s.find("\n   12.25 s  no clear pitch     monophonic voice velocity 0.00  \n"), std::string::npos) << s;
}

TEST(CaptureDriver, RefusedPitchRangeIsAnIssue) {
  const auto fluid_audio = fluid(0, {{60, 100, 0.5, 1.0}}, 3.0);
  ASSERT_TRUE(fluid_audio);
  capture::AnalysisSettings settings;
  // The lowest pitch lies above the highest, so check() returns a message, and that same text must
  // appear as the reason.
  settings.lowest_hz = 1500;
  settings.highest_hz = 200;
  const auto r = capture::analyze(*fluid_audio, settings);
  ASSERT_FALSE(r.instrument.could_not_measure.empty());
  EXPECT_EQ(r.instrument.could_not_measure[0].what, "instrument.notes");
  EXPECT_EQ(r.instrument.could_not_measure[0].why, *settings.check());
  // Events may still be listed, but without a pitch. The loop also passes when there are none.
  for (const auto& n : r.instrument.notes) EXPECT_FALSE(n.pitch);
}

// The source figures of the whole input beside the 180 s that are analysed;
// a clip after the cut still counts. (The cut itself is the signal's.)
TEST(CaptureDriver, LongRecordingIsCut) {
  std::vector<double> x(48000 * 200, 0.0);
  // At 190 s this lies past the 180 s that are analysed, and it is the one sample that sets both
  // the clip count and the peak.
  x[48000 * 190] = -1.0;
  const auto a = audio(x);
  const auto r = capture::source_report(a, capture::Signal::create(a));
  EXPECT_EQ(r.seconds, 200);
  EXPECT_EQ(r.analyzed_seconds, 180);
  EXPECT_EQ(r.clipped_samples, 2u);
  EXPECT_EQ(r.peak_dbfs, 0);
}

TEST(CaptureDriver, InstrumentKind) {
  using P = capture::notes::Polyphony;
  const auto kind = [](std::vector<P> polyphony) {
    std::vector<capture::notes::Note> list(polyphony.size());
    for (std::size_t i = 0; i < list.size(); ++i) list[i].polyphony = polyphony[i];
    // Wrapped in a string so that the checks compare text and not pointers.
    return std::string(capture::instrument_kind(list));
  };
  EXPECT_EQ(kind({}), "none");
  EXPECT_EQ(kind({P::chord, P::chord, P::single, P::single}), "mixed");  // 2C = n
  EXPECT_EQ(kind({P::chord, P::chord, P::chord, P::single}), "chords");
  EXPECT_EQ(kind({P::strum, P::strum, P::chord}), "strum");  // 2R >= C
  // C counts chords and strums together and R the strums. Here R = 1 and C = 3, and 2 < 3 gives
  // chords; above, R = 2 and 4 >= 3 gives strum.
  EXPECT_EQ(kind({P::strum, P::chord, P::chord}), "chords");
  EXPECT_EQ(kind({P::single, P::single, P::unclear}), "single_notes");
  EXPECT_EQ(kind({P::single, P::single, P::single, P::chord}), "mixed");  // a chord bars single notes
  EXPECT_EQ(kind({P::monophonic_voice, P::monophonic_voice, P::single}), "monophonic_voice");
  EXPECT_EQ(kind({P::monophonic_voice, P::single, P::unclear, P::unclear}), "mixed");
}

TEST(CaptureDriver, WowModelComesOutOfThePitch) {
  capture::notes::Note n;
  n.pitch = capture::notes::NotePitch::at(440, 0.9, 1);
  n.steady_window = std::pair(1.0, 2.5);
  n.sample = capture::notes::NoteSample{};
  capture::notes::Note unmeasured = n;
  // Without a steady window there is no span over which to work out the wow, so this note's pitch
  // must stay untouched.
  unmeasured.steady_window.reset();
  // A wow at 0 Hz holds its cosine term: +10 cents over the whole window.
  capture::modulation::Modulation sharp;
  sharp.wow = capture::modulation::Estimate{};
  sharp.wow->cos_cents = 10;
  std::vector<capture::notes::Note> list{n, unmeasured};
  capture::demodulate(list, sharp);
  // The tape read 10 cents sharp, so the correction lowers 440 Hz to about 437.47 Hz. The nearest
  // key is still 69, now 10 cents flat, and the sample's root follows the pitch.
  EXPECT_NEAR(list[0].pitch->hz, 440 * std::pow(2.0, -10.0 / 1200), 1e-9);
  EXPECT_EQ(list[0].pitch->key, 69);
  EXPECT_NEAR(list[0].pitch->cents, -10, 1e-9);
  EXPECT_EQ(list[0].sample->root_key, 69);
  EXPECT_NEAR(list[0].sample->cents, -10, 1e-9);
  EXPECT_EQ(list[1].pitch->hz, 440);
  // A model of zero leaves the pitch exactly.
  capture::modulation::Modulation none;
  none.wow = capture::modulation::Estimate{};
  list = {n};
  capture::demodulate(list, none);
  EXPECT_EQ(list[0].pitch->hz, 440);
}

TEST(CaptureDriver, PianoAcrossThreeOctaves) {
  std::vector<FluidNote> played;
  const int keys_played[] = {48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 50, 69};
  double t = 1.5;
  // Loud and soft notes alternate. Each is held for 1.0 s and the next starts 1.6 s after it,
  // which leaves 0.6 s between them.
  for (int i = 0; i < 12; ++i, t += 1.6) played.push_back({keys_played[i], i % 2 ? 60 : 120, t, 1.0});
  const auto a = fluid(0, played, t + 1.5);
  ASSERT_TRUE(a);
  const auto r = capture::analyze(*a, {});
  EXPECT_STREQ(r.instrument.kind, "single_notes");
  ASSERT_EQ(r.instrument.notes.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(r.instrument.notes[i].pitch) << i;
    EXPECT_EQ(r.instrument.notes[i].pitch->key, keys_played[i]) << i;
  }
  EXPECT_TRUE(r.instrument.description.starts_with("12 events of single notes from C3 to C6, ")) << r.instrument.description;
  // The impulse response is optional, so its decay times are checked when there is one and its
  // absence is no failure.
  if (r.environment.impulse_response) {
    for (double v : r.environment.impulse_response->rt60) EXPECT_TRUE(std::isfinite(v));
  }
  const auto back = vorn_base::json::parse(vorn_base::json::dump(r.to_json()));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(vorn_base::json::same(*back, r.to_json()));
  // Every number survives python's reader and writer (which refuses NaN and
  // infinities here).
  lab_test::TempDir dir;
  const auto path = dir / "capture.json";
  const std::string text = vorn_base::json::dump(r.to_json());
  lab_test::write_bytes(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Python calls parse_constant for NaN and the infinities, so refuse raises and no document is
  // printed. Python writes floats so that they read back as the same double, which lets the final
  // comparison be strict.
  const auto python = lab_test::run(
      "/usr/bin/python3 -c 'import json, sys\n"
      "def refuse(c): raise ValueError(c)\n"
      "print(json.dumps(json.load(open(sys.argv[1]), parse_constant=refuse)))' " +
      path.string());
  ASSERT_TRUE(python);
  const auto again = vorn_base::json::parse(*python);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(vorn_base::json::same(*again, r.to_json()));
}

TEST(CaptureDriver, ChordSession) {
  std::vector<FluidNote> played;
  // Six piano triads from C3 to B3, each a chord.
  const int roots[] = {48, 53, 55, 57, 59, 50};
  double t = 1.5;
  for (int root : roots) {
    // The three keys of a triad start at the same t, so 18 played notes must be heard as 6 events.
    for (int step : {0, 4, 7}) played.push_back({root + step, 100, t, 1.2});
    t += 1.8;
  }
  const auto a = fluid(0, played, t + 1.5);
  ASSERT_TRUE(a);
  const auto r = capture::analyze(*a, {});
  EXPECT_STREQ(r.instrument.kind, "chords");
  EXPECT_EQ(r.instrument.notes.size(), 6u);
  ASSERT_FALSE(r.instrument.could_not_measure.empty());
  EXPECT_EQ(r.instrument.could_not_measure[0].what, "instrument.samples");
  EXPECT_EQ(r.instrument.could_not_measure[0].why, "the notes overlap (chords or strums), so there are no clean samples");
  ASSERT_FALSE(r.guidance.empty());
  EXPECT_EQ(r.guidance[0], "Play single notes low, middle and high, and let each ring until it fades.");
  EXPECT_TRUE(r.instrument.description.starts_with("6 events of chords")) << r.instrument.description;
}

TEST(CaptureDriver, NarrowRangeAdvice) {
  const auto a = fluid(0, {{60, 100, 1.5, 1.2}, {62, 100, 3.5, 1.2}, {64, 100, 5.5, 1.2}}, 7.5);
  ASSERT_TRUE(a);
  const auto r = capture::analyze(*a, {});
  ASSERT_FALSE(r.guidance.empty());
  // Keys 60 to 64 span four semitones. These are single notes, so the first advice concerns range
  // and not overlap.
  EXPECT_EQ(r.guidance[0], "Add single notes across the range (low, middle and high) so every key has a sample close by.");
}

}  // namespace
