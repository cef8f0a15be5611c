/*
 * Checks how a looper song becomes MIDI options: which tracks are exported, on which channels, and
 * where the notes and the file end. Most cases call either song_midi_options, which starts from a
 * publication and a document, or parts_and_drums_options, which takes notes, parts and drums
 * directly. Event times come out in samples, so at 120 BPM one beat is 24000. The remaining tests
 * cover drum hits wrapped into a span and the cleaning of file names.
 */
#include "core/src/session/song_midi.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vorn_core::session;
using namespace vorn_core::session::song_midi;
using arrangement::DrumHit;
using arrangement::DrumPart;
using arrangement::MidiPart;
using arrangement::parts_and_drums_options;
namespace looper = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace dm = vorn_core::drum_machine;

looper::DrawnNote drawn(std::uint64_t track, double beat, double duration, double velocity = 0.5, double midi = 60) {
  looper::DrawnNote n;
  n.track = track;
  n.beat = beat;
  n.duration = duration;
  n.velocity = velocity;
  n.midi = midi;
  return n;
}

std::vector<std::optional<MidiPart>> pianos(std::size_t n) {
  return std::vector<std::optional<MidiPart>>(n, MidiPart{"Grand piano", "piano", std::nullopt});
}

// Throws on a bad index or on an event that isn't a note, so a wrong track layout fails the test
// instead of reading garbage. The reference points into the track, which must outlive it.
const TrackEvent::Note& note_of(const MidiTrack& t, std::size_t i) { return std::get<TrackEvent::Note>(t.events.at(i).kind); }

std::string kit_label(std::string_view kit) { return "Kit " + std::string(kit); }

TEST(SongMidi, AudioTracksAreLeftOutAndChannelsFollowTheTrackIndex) {
  looper::Publication pub;
  pub.beats = 8;
  pub.tracks.resize(6);
  pub.tracks[1].name = "Bass";
  looper::Document doc;
  doc.length = 8;
  // Tracks 2 and 4 are audio. The four MIDI tracks keep their own indexes as channels, 0, 1, 3 and
  // 5, rather than being renumbered 0 to 3.
  doc.kinds = {lf::TrackKind::Midi, lf::TrackKind::Midi, lf::TrackKind::Audio,
               lf::TrackKind::Midi, lf::TrackKind::Audio, lf::TrackKind::Midi};
  lf::Layer layer;
  layer.track = 0;
  // Starts at beat 1 and lasts 2 beats, so it ends at beat 3 and the export stops at the next bar
  // line, beat 4, although the loop is 8 beats long.
  layer.notes.push_back(lf::LoopNote{1, 1, 2, 64, 0.5, std::nullopt});
  doc.layers.push_back(layer);
  std::vector<TrackMidi> tracks(6, TrackMidi{"piano", std::nullopt});
  tracks[5].display_name = "My strings";
  const auto o = song_midi_options(pub, &doc, tracks, kit_label, 120, "Song");
  ASSERT_TRUE(o) << o.error();
  ASSERT_EQ(o->tracks.size(), 4u);
  const double channels[] = {0, 1, 3, 5};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(o->tracks[i].channel, channels[i]);
  EXPECT_EQ(o->tracks[0].name, "Track 1 \xC2\xB7 Grand piano");
  EXPECT_EQ(o->tracks[0].instrument, "Grand piano");
  EXPECT_EQ(o->tracks[0].id, "loop-0");
  EXPECT_EQ(o->tracks[1].name, "Bass \xC2\xB7 Grand piano");
  EXPECT_EQ(o->tracks[3].name, "Track 6 \xC2\xB7 My strings");
  ASSERT_EQ(o->tracks[0].events.size(), 1u);
  EXPECT_EQ(note_of(o->tracks[0], 0).start, 24000);  // beat 1 at 120 BPM
  EXPECT_EQ(o->end, 4 * 24000);  // the bar after the last note
  EXPECT_EQ(o->tracks[0].program, 0);

  // The count cuts the list from the front: tracks 0 and 1 stay. It still applies to the call
  // without a document below.
  pub.tracks_in_use = 2;
  EXPECT_EQ(song_midi_options(pub, &doc, tracks, kit_label, 120, "Song")->tracks.size(), 2u);
  // Without a document the end is the publication's and there are no notes.
  const auto bare = song_midi_options(pub, nullptr, tracks, kit_label, 120, "Song");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->end, 8 * 24000);
  EXPECT_FALSE(bare->encode_song());
}

TEST(SongMidi, NotesAreCheckedThenCutToTheEnd) {
  // Velocity 0 becomes 1, because a MIDI note-on with velocity 0 means note-off; 0.5 gives 63.5,
  // rounded up to 64. The third note runs from beat 3 to 7 and is cut at 4, and the fourth starts
  // exactly at the end, so it is dropped.
  const std::vector<looper::DrawnNote> notes{drawn(0, 0, 1, 0), drawn(0, 1, 1, 0.5), drawn(0, 3, 4, 1),
                                             drawn(0, 4, 1), drawn(1, 0, 1)};
  auto parts = pianos(2);
  parts[1].reset();  // left out: its notes are dropped silently
  const auto o = parts_and_drums_options(notes, parts, std::nullopt, 120, 4, "S");
  ASSERT_TRUE(o);
  ASSERT_EQ(o->tracks.size(), 1u);
  ASSERT_EQ(o->tracks[0].events.size(), 3u);  // the note at the end is dropped
  EXPECT_EQ(note_of(o->tracks[0], 0).velocity, 1);
  EXPECT_EQ(note_of(o->tracks[0], 1).velocity, 64);
  EXPECT_EQ(note_of(o->tracks[0], 2).velocity, 127);
  EXPECT_EQ(note_of(o->tracks[0], 2).end, 4 * 24000);
  EXPECT_EQ(o->name, "S");

  // Track, beat and duration are all invalid here, so success shows that a draft is skipped before
  // its values are checked.
  looper::DrawnNote draft = drawn(9, NAN, -1);
  draft.draft = true;
  EXPECT_TRUE(parts_and_drums_options({draft}, parts, std::nullopt, 120, 4, "S"));

  // One broken rule per note: track beyond the parts, negative beat, zero duration, velocity above
  // 1, fractional key, key above 127, infinite beat. Track 2 is an error because only two parts
  // exist, while the emptied part 1 is merely left out.
  const looper::DrawnNote invalid[] = {drawn(2, 0, 1), drawn(0, -1, 1), drawn(0, 0, 0), drawn(0, 0, 1, 1.5),
                                       drawn(0, 0, 1, 0.5, 60.5), drawn(0, 0, 1, 0.5, 128), drawn(0, INFINITY, 1)};
  for (const auto& n : invalid) {
    const auto r = parts_and_drums_options({n}, parts, std::nullopt, 120, 4, "S");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The arrangement contains an invalid note.");
  }
  auto unknown = pianos(1);
  unknown[0]->instrument_id = "theremin";
  EXPECT_EQ(parts_and_drums_options({}, unknown, std::nullopt, 120, 4, "S").error(),
            "Unknown track instrument: theremin");
}

TEST(SongMidi, TrackCountTempoAndLengthAreLimited) {
  // Fifteen parts are the most that fit: MIDI has 16 channels and one is kept for drums, even when
  // no drums are given. The tempo and length limits are inclusive, as the accepted call with 40
  // BPM and 4096 beats shows.
  const std::string refused = "The arrangement has an invalid tempo, length or track count.";
  EXPECT_EQ(parts_and_drums_options({}, pianos(17), std::nullopt, 120, 4, "S").error(), refused);
  EXPECT_EQ(parts_and_drums_options({}, pianos(16), std::nullopt, 120, 4, "S").error(), refused);
  EXPECT_EQ(parts_and_drums_options({}, {}, std::nullopt, 120, 4, "S").error(), refused);
  for (double bpm : {39.9, 220.1, double(NAN)}) {
    EXPECT_EQ(parts_and_drums_options({}, pianos(1), std::nullopt, bpm, 4, "S").error(), refused);
  }
  for (double length : {0.0, 4096.5, double(INFINITY)}) {
    EXPECT_EQ(parts_and_drums_options({}, pianos(1), std::nullopt, 120, length, "S").error(), refused);
  }
  // Fifteen parts: the melodic channels step over the drums' channel 9.
  const auto o = parts_and_drums_options({}, pianos(15), std::nullopt, 40, 4096, "S");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->tracks[8].channel, 8);
  EXPECT_EQ(o->tracks[9].channel, 10);
  EXPECT_EQ(o->tracks[14].channel, 15);
}

TEST(SongMidi, DrumTrackOnChannelNine) {
  // A hit lasts an eighth of a beat, 3000 samples at this tempo. The one at 3.95 would end at
  // 4.075 and is cut at 4; the one at beat 4 lies outside the span and is dropped.
  DrumPart drums{"Dust", {DrumHit{0, 36, 0}, DrumHit{3.95, 38, 1}, DrumHit{4, 42, 0.5}}};
  const auto o = parts_and_drums_options({}, pianos(1), drums, 120, 4, "S");
  ASSERT_TRUE(o);
  ASSERT_EQ(o->tracks.size(), 2u);
  const MidiTrack& d = o->tracks[1];
  EXPECT_EQ(d.name, "Drums \xC2\xB7 Dust");
  EXPECT_EQ(d.instrument, "Dust");
  EXPECT_EQ(d.id, "drums");
  EXPECT_EQ(d.channel, 9);
  EXPECT_FALSE(d.program);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(note_of(d, 0).velocity, 1);
  EXPECT_EQ(note_of(d, 1).end, 4 * 24000);  // cut at the end
  EXPECT_DOUBLE_EQ(*note_of(d, 0).end, 0.125 * 24000);

  EXPECT_EQ(parts_and_drums_options({}, pianos(1), DrumPart{"", {DrumHit{NAN, 36, 1}}}, 120, 4, "S").error(),
            "The drums contain an invalid hit.");
  EXPECT_EQ(parts_and_drums_options({}, pianos(1), DrumPart{"", {DrumHit{0, 128, 1}}}, 120, 4, "S").error(),
            "The drums contain an invalid hit.");
  // No hit inside the span: no drum track.
  EXPECT_EQ(parts_and_drums_options({}, pianos(1), DrumPart{"", {DrumHit{5, 36, 1}}}, 120, 4, "S")->tracks.size(), 1u);
}

// Builds a machine holding one pattern with a single hit in lane 0. The slot is also made the
// selected one, so loop mode plays this pattern.
dm::DrumMachine one_step(std::uint16_t slot, std::uint8_t at, std::int16_t nudge = 0) {
  dm::DrumMachine m;
  m.patterns.clear();
  dm::Pattern p = dm::Pattern::make(slot);
  dm::Step s;
  s.at = at;
  s.velocity = 1;
  s.nudge = nudge;
  p.lanes[0].put(s);
  m.store(p);
  m.selected = slot;
  return m;
}

TEST(SongMidi, DrumHitsWrapIntoTheSpan) {
  // Step 0 pulled early plays just before each pass: it wraps to the end of the span.
  const DrumPart part = drum_part(16, one_step(0, 0, -230), "Dust");
  ASSERT_FALSE(part.hits.empty());
  for (const DrumHit& h : part.hits) {
    EXPECT_GE(h.beat, 0);
    EXPECT_LT(h.beat, 16);
  }
  EXPECT_NEAR(part.hits.back().beat, 16 - 230.0 / 240 * 0.25, 1e-9);
  EXPECT_EQ(part.kit_label, "Dust");
}

TEST(SongMidi, SongModeDrumsExtendTheEndToTheBarAfterTheLastHit) {
  dm::DrumMachine m = one_step(1, 6);  // beat 1.5 of its bar
  dm::Pattern blank = dm::Pattern::make(0);
  m.store(blank);
  m.mode = dm::Mode::Song;
  // Each entry is one bar of four beats. Slot 1 comes third, so its bar starts at beat 8 and the
  // hit falls at 8 + 1.5. The melody ends at beat 8, and the hit pushes the end to beat 12.
  m.chain = {0, 0, 1, 0, 0, 0};  // the hit plays at beat 9.5
  looper::Publication pub;
  pub.beats = 24;
  pub.tracks.resize(1);
  looper::Document doc;
  doc.length = 24;
  lf::Layer layer;
  layer.notes.push_back(lf::LoopNote{1, 0, 8, 60, 0.5, std::nullopt});
  doc.layers.push_back(layer);
  doc.drums = std::optional<dm::DrumMachine>(m);
  const auto o = song_midi_options(pub, &doc, {TrackMidi{"piano", std::nullopt}}, kit_label, 120, "S");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->end, 12 * 24000);
  ASSERT_EQ(o->tracks.size(), 2u);
  EXPECT_EQ(o->tracks[1].name, "Drums \xC2\xB7 Kit " + m.kit);

  // In loop mode the drums never extend the end.
  doc.drums->mode = dm::Mode::Pattern;
  // The document holds its own copy of the machine, so the change is made there. The selected
  // pattern now repeats in each bar of the 24-beat loop, yet the end stays at beat 8, where the
  // melody stops.
  doc.drums->selected = 1;
  EXPECT_EQ(song_midi_options(pub, &doc, {TrackMidi{"piano", std::nullopt}}, kit_label, 120, "S")->end, 8 * 24000);
}

TEST(SongMidi, FileStems) {
  // Leading dots and spaces go, but a trailing dot stays. Slashes, colons, backslashes and control
  // characters become spaces, and a name with nothing left falls back to Song. The limit is 120
  // characters, not bytes: 119 x's and one two-byte letter fit. The literal before "d" is split
  // because the hex escape would otherwise swallow that letter.
  const std::pair<std::string, std::string> cases[] = {
      {"  ..My/Song:1  ", "My Song 1"},
      {"...", "Song"},
      {" . . ..", "Song"},
      {". .Song .", "Song ."},
      {"", "Song"},
      {"a\tb\\c\x7f" "d", "a b c d"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "\xC3\xA9\xC3\xA9", std::string(119, 'x') + "\xC3\xA9"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(file_stem(name), stem) << name;
}

}  // namespace
