/*
 * Checks how a captured record becomes a phrase of notes, how its band levels are compared with
 * those of rendered built-ins, and how both work together on real audio. The phrase tests build
 * reports by hand, and the reading tests build band profiles by hand, so exact sentences and JSON
 * can be expected without rendering. The two measuring tests at the end take the whole path: one
 * analyses a rendered organ and measures it against the built-ins, the other feeds in silence or
 * an unknown id. When nothing could be compared, the JSON is null and the summary empty.
 */
#include "mcp/src/yardstick/yardstick.h"

#include <gtest/gtest.h>

#include <cmath>

#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render_phrase.h"

namespace {

namespace yardstick = vorn_mcp::yardstick;
namespace tone = vorn_mcp::tone;
namespace capture = vorn_instrument_lab::capture;
namespace json = vorn_base::json;

// Key and pitches are set independently: without a key the note has no pitch object at all, yet it
// may still carry a list of pitches in Hz.
capture::notes::Note note(double onset, double end, double velocity, std::optional<std::int32_t> key,
                          std::vector<double> pitches = {}) {
  capture::notes::Note n;
  n.onset_s = onset;
  n.end_s = end;
  n.velocity = velocity;
  if (key) {
    n.pitch = capture::notes::NotePitch{};
    n.pitch->key = *key;
  }
  n.pitches_hz = std::move(pitches);
  return n;
}

capture::CaptureReport report(std::vector<capture::notes::Note> notes) {
  capture::CaptureReport r;
  r.instrument.notes = std::move(notes);
  return r;
}

// Equal temperament from key 69 at 440 Hz: key 57 is twelve keys lower, so 440 * 2^-1 = 220 Hz.
// Pitches built this way must come back from the phrase as the same whole keys.
double hz(int key) { return 440.0 * std::exp2((key - 69) / 12.0); }

std::vector<double> keys(const yardstick::Notes& n) {
  std::vector<double> out;
  for (const auto& note : n.phrase.notes) out.push_back(note.key);
  return out;
}

// Three ways to have too few notes: both start at 30 s or later, only one of two has a key, or
// there are none. Each must give the same twelve stand-by notes.
TEST(YardstickPhrase, PlainChordsWhenTheRecordGivesTooFew) {
  const capture::CaptureReport cases[] = {
      report({note(30.0, 31.0, 0.8, 60), note(31.0, 32.0, 0.8, 62)}),
      report({note(1.0, 2.0, 0.8, 60), note(2.0, 3.0, 0.8, std::nullopt)}),
      report({}),
  };
  for (const auto& r : cases) {
    const yardstick::Notes n = yardstick::phrase(r);
    EXPECT_EQ(n.basis, yardstick::plain_chords);
    EXPECT_EQ(keys(n), (std::vector<double>{48, 52, 55, 60, 53, 57, 60, 65, 55, 59, 62, 67}));
    // Four notes make a chord, so index 4 opens the second one. Chords begin 2 s apart and last
    // 1.8 s.
    EXPECT_EQ(n.phrase.notes[4].start, 2.0);
    EXPECT_EQ(n.phrase.notes[11].duration, 1.8);
    EXPECT_EQ(n.phrase.notes[0].velocity, 0.7);
    EXPECT_EQ(n.phrase.tail, 1.5);
  }
}

TEST(YardstickPhrase, TheRecordsNotes) {
  const yardstick::Notes n = yardstick::phrase(report({
      note(0.5, 1.0, 0.5, 40, {hz(48), hz(52), hz(55), hz(60), hz(64), hz(67)}),  // six pitches: the first four
      note(1.0, 1.05, 0.05, 60, {hz(72)}),                                       // one pitch: the note's key
      note(2.0, 11.0, 1.5, 20), note(2.0, 3.0, 0.5, 21), note(2.0, 3.0, 0.5, 108), note(2.0, 3.0, 0.5, 109),
      note(-0.5, 0.5, 0.5, std::nullopt, {440.0, NAN}),  // NaN gives key 0, dropped
  }));
  EXPECT_EQ(n.basis, yardstick::found_notes);
  // The first note's own key 40 is absent because its pitches replace it. Keys 21 and 108 stay
  // while 20 and 109 go, so both limits are inclusive. The last note has no key, yet its 440 Hz
  // pitch still gives 69.
  EXPECT_EQ(keys(n), (std::vector<double>{48, 52, 55, 60, 60, 21, 108, 69}));
  const auto& short_one = n.phrase.notes[4];
  EXPECT_EQ(short_one.start, 1.0);
  // The note lasts only 0.05 s and has velocity 0.05; both are raised to their lower limits.
  EXPECT_EQ(short_one.duration, 0.1);
  EXPECT_EQ(short_one.velocity, 0.2);
  // An onset of -0.5 s is moved to the start of the phrase.
  EXPECT_EQ(n.phrase.notes[7].start, 0.0);

  // The upper limits: 9 s is cut to 4 s and velocity 2.0 to 1.0. The second note is needed because
  // a single one would bring the plain chords instead.
  const yardstick::Notes long_one = yardstick::phrase(report({note(0, 9, 2.0, 60), note(1, 2, 0.5, 62)}));
  EXPECT_EQ(long_one.phrase.notes[0].duration, 4.0);
  EXPECT_EQ(long_one.phrase.notes[0].velocity, 1.0);

  std::vector<capture::notes::Note> many;
  // Thirty notes of two pitches each offer 60 entries, more than the phrase takes.
  for (int i = 0; i < 30; ++i) many.push_back(note(i * 0.5, i * 0.5 + 0.4, 0.5, 60, {hz(60), hz(64)}));
  EXPECT_EQ(yardstick::phrase(report(many)).phrase.notes.size(), 40u);
}

// Bands 500 Hz-2 kHz on a line of slope `t` through 0 dB at 1 kHz; the
// others too low to count.
tone::Profile tilted(double t) {
  tone::Profile p;
  // Index 3 is 250 Hz and each step is an octave, up to 4 kHz at index 7. With t = -2.5 the middle
  // bands are 2.5, 0 and -2.5 dB. The -20 at index 2 lies below the compared range.
  p.bands = {-90, -90, -20, -90, -t, 0.0, t, -90, -90, -90};
  p.silent = false;
  return p;
}

// Needs a reading that compared something: its JSON must be an object with a list of strings under
// "reading", not null.
std::vector<std::string> reading(const yardstick::Reading& r) {
  std::vector<std::string> out;
  for (const auto& line : *json::find(r.json, "reading")) out.emplace_back(*json::as_str(line));
  return out;
}

TEST(YardstickRead, TiltLines) {
  const yardstick::Rendered rhodes[] = {{"rhodes", tilted(-2.5)}};
  // -6.0 against -2.5 is a gap of 3.5 dB/octave, past the limit of 3, so the line speaks of a
  // treatment.
  const yardstick::Reading darker = yardstick::read(yardstick::found_notes, tilted(-6.0), rhodes);
  ASSERT_EQ(reading(darker).size(), 2u);
  EXPECT_EQ(reading(darker)[1],
            "Its tilt (-6.0 dB/octave) is 3.5 dB/octave darker than rhodes's (-2.5): part of that may be a treatment "
            "(tape, a dull EQ, a small speaker). Close the gap in the attitude a little at a time and compare again; "
            "a voice's own lowpass is rarely the answer");
  // A gap of exactly 3.0 dB/octave still counts as within the limit, which fixes the side the
  // boundary falls on.
  const yardstick::Reading within = yardstick::read(yardstick::found_notes, tilted(-5.5), rhodes);
  EXPECT_EQ(reading(within)[1],
            "Its tilt (-5.5 dB/octave over 250 Hz-4 kHz) is within 3 dB/octave of rhodes's (-2.5) or brighter: that "
            "darkness is the instrument's nature, not a treatment. Do not low-pass to match it; keep the top open "
            "and shape it with the voice");
  EXPECT_EQ(json::dump(*json::find(within.json, "record_tilt_db_per_octave")), "-5.5");
  EXPECT_EQ(json::dump(*json::find(within.json, "nearest_tilt_db_per_octave")), "-2.5");
}

TEST(YardstickRead, BandPhrasesAndTheObject) {
  tone::Profile near = tilted(-2.5), record = near;
  // Raising only the middle of three bands leaves the tilt at -2.5. The sentence rounds the 2.4 dB
  // to 2, while the JSON keeps the decimal.
  record.bands[5] = 2.4;
  const yardstick::Rendered one[] = {{"organ", near}};
  const yardstick::Reading r = yardstick::read(yardstick::plain_chords, record, one);
  // The middle entry is compared with itself, so only its place is checked here; the tilt wording
  // is pinned in the test above. The third entry comes with the plain chords.
  EXPECT_EQ(reading(r), (std::vector<std::string>{
                            "Against organ on the same notes, the record has 2 dB more at 1 kHz (relative to the whole)",
                            reading(r)[1],
                            "The built-ins played three plain chords, not the record's notes: a rough guide only"}));
  std::string keys;
  for (const auto& [k, _] : r.json.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "basis nearest_builtin rendered record_minus_nearest_db record_tilt_db_per_octave "
            "nearest_tilt_db_per_octave note reading ");
  // 250 Hz and 4 kHz are at -90 dB on both sides, too low to count, so their difference is null
  // rather than 0.
  EXPECT_EQ(json::dump(*json::find(r.json, "record_minus_nearest_db")),
            R"([{"hz":250.0,"db":null},{"hz":500.0,"db":0.0},{"hz":1000.0,"db":2.4},{"hz":2000.0,"db":0.0},)"
            R"({"hz":4000.0,"db":null}])");
  ASSERT_TRUE(r.summary);
  // The entries carry no full stop of their own; the summary joins them with one and ends with
  // one.
  EXPECT_TRUE(r.summary->starts_with("Against organ on the same notes, the record has 2 dB more at 1 kHz (relative "
                                     "to the whole). Its tilt"));
  EXPECT_TRUE(r.summary->ends_with("a rough guide only."));

  // Under three bands from 250 Hz to 4 kHz: no tilt, no tilt line.
  tone::Profile flat = near;
  // Only 500 Hz and 1 kHz remain loud enough, one band short of a tilt.
  flat.bands[6] = -85;
  const yardstick::Rendered untilted[] = {{"organ", flat}};
  const yardstick::Reading no_tilt = yardstick::read(yardstick::found_notes, near, untilted);
  // The key stays in the object with a null value, so readers can rely on its presence.
  EXPECT_TRUE(json::find(no_tilt.json, "nearest_tilt_db_per_octave")->is_null());
  EXPECT_EQ(reading(no_tilt).size(), 1u);
  EXPECT_EQ(reading(no_tilt)[0],
            "Against organ on the same notes, the record's tone is within 1.5 dB from 250 Hz to 4 kHz");
}

TEST(YardstickRead, NearestAndNothingCompared) {
  tone::Profile record = tilted(-3);
  tone::Profile off = record;
  // The organ's bands become 7, 0 and -3 dB, a fall of 10 dB over two octaves, hence its tilt of
  // -5.0 below.
  off.bands[4] += 4;
  const yardstick::Rendered tie[] = {{"rhodes", record}, {"wurlitzer", record}, {"organ", off}};
  const yardstick::Reading r = yardstick::read(yardstick::found_notes, record, tie);
  // Two built-ins are equally near, and the one listed first wins.
  EXPECT_EQ(json::find_str(r.json, "nearest_builtin"), "rhodes");
  EXPECT_EQ(json::dump(*json::find(r.json, "rendered")),
            R"([{"id":"rhodes","tilt_db_per_octave":-3.0,"distance_db":0.0},)"
            R"({"id":"wurlitzer","tilt_db_per_octave":-3.0,"distance_db":0.0},)"
            R"({"id":"organ","tilt_db_per_octave":-5.0,"distance_db":1.5}])");

  // A silent record shares no band with any render: nothing was compared.
  tone::Profile silent;
  silent.bands.fill(-INFINITY);
  const yardstick::Reading none = yardstick::read(yardstick::plain_chords, silent, tie);
  EXPECT_TRUE(none.json.is_null());
  EXPECT_FALSE(none.summary);
  const yardstick::Reading empty = yardstick::read(yardstick::found_notes, record, {});
  EXPECT_TRUE(empty.json.is_null());
  EXPECT_FALSE(empty.summary);
}

vorn_audio_assets::wav::Audio play(std::string_view id, const vorn_instrument_lab::phrase::Phrase& notes) {
  auto definition = vorn_instrument_lab::render::Definition::from_arg(id);
  EXPECT_TRUE(definition);
  vorn_instrument_lab::Options options;
  options.helpers = true;
  // The error text is streamed only when the check fails, so error() is not reached for a phrase
  // that played.
  auto played = vorn_instrument_lab::render_phrase(*definition, notes, options);
  EXPECT_TRUE(played) << played.error();
  return played ? played->audio : vorn_audio_assets::wav::Audio{};
}

// The record is the organ playing the notes the analysis of an organ
// recording found, so the organ is nearest among the five.
TEST(YardstickMeasure, TheOrganIsNearestTheOrgan) {
  vorn_instrument_lab::phrase::Phrase notes;
  // Keys 67 to 81 in whole tones, one every 0.3 s and 0.25 s long, so a gap of 0.05 s separates
  // the notes for the analysis.
  for (int i = 0; i < 8; ++i) notes.notes.push_back({static_cast<double>(67 + 2 * i), 0.7, 0.3 * i, 0.25});
  notes.tail = 0.5;
  const capture::CaptureReport analysed = capture::analyze(play("organ", notes), {});
  const yardstick::Notes found = yardstick::phrase(analysed);
  ASSERT_EQ(found.basis, yardstick::found_notes);
  // The audio is a second rendering, made from the found notes rather than the original ones.
  // Notes the analysis misheard therefore do not set the record apart from the organ.
  const yardstick::Reading r = yardstick::measure(play("organ", found.phrase), analysed, "");
  ASSERT_TRUE(r.summary);
  std::vector<std::string> ids;
  for (const auto& entry : *json::find(r.json, "rendered")) ids.emplace_back(*json::find_str(entry, "id"));
  // The organ is nearest and yet last, so this list is not sorted by distance.
  EXPECT_EQ(ids, (std::vector<std::string>{"rhodes", "wurlitzer", "vorn-piano", "vibraphone", "organ"}));
  EXPECT_EQ(json::find_str(r.json, "nearest_builtin"), "organ") << *r.summary;
  EXPECT_TRUE(r.summary->starts_with("Against organ on the same notes, the record's tone is within 1.5 dB")) << *r.summary;
}

TEST(YardstickMeasure, NothingRenderedOrNothingComparedIsNull) {
  vorn_audio_assets::wav::Audio quiet;
  quiet.rate = 48000;
  quiet.left.assign(7 * 48000, 0.0f);
  quiet.right = quiet.left;
  const capture::CaptureReport late = report({note(30, 31, 0.5, 60), note(31, 32, 0.5, 62)});
  // An id that names no built-in leaves nothing rendered, which gives an empty reading and not an
  // error.
  const std::string_view failing[] = {"no-such-builtin"};
  const yardstick::Reading none = yardstick::measure(quiet, late, "", failing);
  EXPECT_TRUE(none.json.is_null());
  EXPECT_FALSE(none.summary);
  // Notes from 30 s on over 7 s of digital silence: the chords meet silence.
  const std::string_view organ[] = {"organ"};
  const yardstick::Reading silent = yardstick::measure(quiet, late, "", organ);
  EXPECT_TRUE(silent.json.is_null());
  EXPECT_FALSE(silent.summary);
}

}  // namespace
