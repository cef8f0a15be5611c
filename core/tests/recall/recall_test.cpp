/*
 * Follows played notes from key events to their use. Memory turns on and off events into strikes,
 * Phrase cuts the latest stretch out of them, and Review keeps the strikes so the stretch can be
 * chosen again and turned into a view, a region or a preview. The remaining tests cover the MIDI
 * export, the choice of a destination track and the reading of actions. Every time is passed in as
 * seconds, so results do not depend on a clock.
 */
#include "core/src/recall/memory.h"

#include <gtest/gtest.h>

#include <string>

#include "core/src/midi_import/song.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_core::recall;
namespace json = vorn_base::json;

// A negative beat means the note has none: the flag passed to the press is then false.
void note(Memory& m, std::uint8_t pitch, double on, double off, double beat = -1, double velocity = 0.8) {
  m.event(true, pitch, beat >= 0, velocity, on, beat);
  m.event(false, pitch, false, 0, off, 0);
}

Strike strike(double start, double end, double beat = -1) { return Strike{start, end, beat, 0.5f, 60}; }

TEST(RecallMemory, ShortNotesLastTheMinimumAndRestrikesEndTheHeldNote) {
  Memory m;
  note(m, 60, 1.0, 1.005);
  m.event(false, 61, false, 0, 2.0, 0);  // never held: nothing stored
  m.event(true, 62, true, 0.5, 3.0, 8);
  m.event(true, 62, true, 0.7, 4.0, 10);  // ends the first at 4.0
  m.event(true, 63, false, NAN, 5.0, 0);  // ignored
  m.event(true, 64, false, 0.5, INFINITY, 0);
  // Three strikes remain: pitch 60, the first 62 cut short at 4.0, and the second 62, still held.
  // The release of 61 and the presses with a NaN velocity or an infinite time leave nothing
  // behind.
  const auto frozen = m.freeze(4.01);
  ASSERT_EQ(frozen.size(), 3u);
  EXPECT_EQ(frozen[0].end, 1.0 + 0.02);
  EXPECT_EQ(frozen[1], (Strike{3.0, 4.0, 8, 0.5f, 62}));
  // Still held: ends at the larger of now and start + 0.02.
  EXPECT_EQ(frozen[2], (Strike{4.0, 4.02, 10, 0.7f, 62}));
  // Release forgets the held note without storing it, so 3 strikes become 2. Freezing takes
  // nothing out of the memory, which is why it can be repeated.
  m.release();
  EXPECT_EQ(m.freeze(10).size(), 2u);
  m.clear();
  EXPECT_TRUE(m.freeze(10).empty());
}

TEST(RecallMemory, KeepsAtMost8192StrikesAndDropsThoseEnded180SecondsBefore) {
  Memory m;
  // This makes 8193 notes within about 82 seconds, so the count limit acts and the age limit does
  // not.
  for (int i = 0; i <= 8192; ++i) note(m, 60, i * 0.01, i * 0.01 + 0.005);
  EXPECT_EQ(m.stored(), 8192u);
  EXPECT_DOUBLE_EQ(m.oldest().start, 0.01);  // the first one went

  Memory old;
  note(old, 1, 0, 1);
  note(old, 2, 5, 10);
  note(old, 3, 150, 181);  // 181 - 180 = 1: the first ends at it and goes
  EXPECT_EQ(old.stored(), 2u);
  EXPECT_EQ(old.oldest().midi, 2);
}

// 8192 stored and 2 held strikes make 8194, so the two earliest go: the held one at 0.5 and the
// stored one at 1.0, leaving 1.01 in front. That strike ended near 1.1 and is still there at 201,
// so neither a press nor a freeze applies the 180-second limit.
TEST(RecallMemory, FreezeOrdersByStartAndKeepsTheLatest8192) {
  Memory m;
  for (int i = 0; i < 8192; ++i) note(m, 60, 1 + i * 0.01, 1 + i * 0.01 + 0.1);
  m.event(true, 10, false, 0.5, 0.5, 0);  // held, and earliest of all
  m.event(true, 11, false, 0.5, 200, 0);
  const auto frozen = m.freeze(201);
  ASSERT_EQ(frozen.size(), 8192u);
  EXPECT_DOUBLE_EQ(frozen.front().start, 1.01);
  EXPECT_EQ(frozen.back().midi, 11);
}

TEST(RecallMemory, EventNeverAllocates) {
  Memory m;
  // The scope opens after the memory is built, so only the events are held to the rule. Presses
  // fall on even pitches and releases on odd ones, so notes end by being struck again; far more
  // than 8192 get stored, which covers a full store too.
  vorn_test::NoAllocScope scope;
  for (int i = 0; i < 100000; ++i) m.event(i % 2 == 0, static_cast<std::uint8_t>(i % 128), true, 0.5, i * 0.001, 1);
}

// The newest strike ends at 40, so fifteen seconds cut at 25. A ended at 10 and drops out, B (20
// to 30) is trimmed to 0 to 5, and C (35 to 40) becomes 10 to 15.
TEST(RecallPhrase, CutsFromTheNewestStrikes) {
  const std::vector<Strike> abc{strike(5, 10, 3), strike(20, 30, 7), strike(35, 40, 9)};
  const auto p = Phrase::select(abc, RecallRange::Fifteen);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->notes.size(), 2u);  // A is left out
  EXPECT_EQ(p->at, 0);             // B began before the cut at 25
  EXPECT_DOUBLE_EQ(p->notes[0].start, 0);
  EXPECT_DOUBLE_EQ(p->notes[0].end, 5);
  EXPECT_DOUBLE_EQ(p->notes[1].start, 10);
  EXPECT_DOUBLE_EQ(p->notes[1].end, 15);
  EXPECT_DOUBLE_EQ(p->seconds, 15);

  // A minute would cut at -20, before anything was played. The phrase then starts at the first
  // strike, not at the cut, so it lasts 40 - 5 = 35 seconds and takes that strike's beat, 3.
  const auto all = Phrase::select(abc, RecallRange::Minute);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->notes.size(), 3u);
  EXPECT_EQ(all->at, 3);  // every strike starts after the cut
  EXPECT_DOUBLE_EQ(all->notes[0].start, 0);
  EXPECT_DOUBLE_EQ(all->seconds, 35);
  EXPECT_EQ(Phrase::select({strike(1, 2, -1)}, RecallRange::Fifteen)->at, 0);
  EXPECT_FALSE(Phrase::select({}, RecallRange::ThreeMinutes));
}

// 1000 notes are over the limit, so every second one is kept: 500 marks, the second being note 2.
// Exactly 512 notes pass unthinned.
TEST(RecallPhrase, MarksThinToAtMost512) {
  Phrase p;
  for (int i = 0; i < 1000; ++i) p.notes.push_back(strike(i, i + 0.5));
  const auto marks = Phrase::marks(p);
  ASSERT_EQ(marks.size(), 500u);
  EXPECT_EQ(marks[1], (Mark{2, 2.5, 60}));
  p.notes.resize(512);
  EXPECT_EQ(Phrase::marks(p).size(), 512u);
}

struct Choice {
  std::string id;
};

TEST(RecallReview, OpensSelectsAndRefuses) {
  auto none = Review<Choice>::create({}, {"piano"}, "Grand piano", 1, 2, 120, 7);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Play a few notes first, then open Recall.");

  auto r = Review<Choice>::create({strike(5, 10, 3), strike(20, 30, 7), strike(35, 40, 9)}, {"piano"}, "Grand piano",
                                  4, std::nullopt, 120, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(write_view(r->view()),
            R"({"token":4,"range":"fifteen","instrument":"Grand piano","count":2,"seconds":15.0,"track":null,)"
            R"("at":0.0,"marks":[[0.0,5.0,60.0],[10.0,15.0,60.0]]})");
  const auto held = r->phrase();
  // Going from 2 notes to 3 works because the review still has all its strikes. Selecting puts a
  // new phrase in place and leaves the old one untouched for whoever holds it.
  ASSERT_TRUE(r->select(RecallRange::ThreeMinutes));
  EXPECT_EQ(r->view().count, 3u);
  EXPECT_EQ(r->view().range, RecallRange::ThreeMinutes);
  EXPECT_EQ(held->notes.size(), 2u);  // the old phrase's holder keeps it
  EXPECT_EQ(r->view().token, 4u);
  EXPECT_EQ(r->looper(), 7u);
  EXPECT_EQ(r->choice().id, "piano");
}

TEST(RecallReview, RegionAndPreview) {
  auto r = Review<Choice>::create({strike(1.0, 1.005), strike(1.5, 2.0)}, {}, "", 0, 1, 120, 0);
  ASSERT_TRUE(r);
  const auto region = r->region();
  ASSERT_EQ(region.notes.size(), 2u);
  EXPECT_DOUBLE_EQ(region.notes[0].beat, 0);
  EXPECT_DOUBLE_EQ(region.notes[0].duration, 0.04);  // 0.02 s at 2 beats a second
  EXPECT_DOUBLE_EQ(region.notes[1].beat, 1);
  EXPECT_DOUBLE_EQ(region.end, 2);

  // A phrase note from 1.0 s to 1.005 s at 120 BPM: beat 2, the shortest duration.
  Phrase later;
  // Here the floor is in beats: 0.005 s is 0.01 beat at 120 BPM and is raised to 0.02. The same
  // length going through a review came out as 0.04 above, since there it was first raised to 0.02
  // s.
  later.notes = {strike(0, 0.5), Strike{1.0, 1.005, -1, 0.5f, 62}};
  const auto two = region_of(later, 120);
  EXPECT_DOUBLE_EQ(two.notes[1].beat, 2);
  EXPECT_DOUBLE_EQ(two.notes[1].duration, 0.02);
  EXPECT_FALSE(two.notes[1].raw);

  // Both strikes have pitch 60 and meet at 1 s. With the on first, the off that follows would
  // silence the new note. Event times count from the phrase's start, and the 100 passed in is kept
  // apart.
  auto touching = Review<Choice>::create({strike(0, 1), strike(1, 2)}, {}, "", 0, 1, 120, 0);
  const Preview p = touching->preview(100);
  ASSERT_EQ(p.events.size(), 4u);
  EXPECT_EQ(p.events[1], (Preview::Event{1, false, 60, 0}));  // off before the on at the same time
  EXPECT_EQ(p.events[2], (Preview::Event{1, true, 60, 0.5f}));
  EXPECT_EQ(p.started, 100);
}

TEST(RecallPhrase, MidiWritesEveryNoteWithAVelocityOfAtLeastOne) {
  Phrase p;
  // 0.001 of 127 rounds to 0, and a MIDI note-on with velocity 0 means note-off, so the note would
  // vanish without the floor of 1. Full velocity gives 127, the 7f searched for below.
  p.notes = {Strike{0, 0.5, -1, 0.001f, 60}, Strike{0.5, 1, -1, 1.0f, 64}};
  p.seconds = 1;
  const auto bytes = Phrase::midi(p, "Grand piano", 120);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("VORN Recall"), std::string::npos);
  EXPECT_NE(text.find("Grand piano"), std::string::npos);
  EXPECT_NE(text.find(std::string("\x90\x3c\x01", 3)), std::string::npos);
  EXPECT_NE(text.find(std::string("\x90\x40\x7f", 3)), std::string::npos);
  // The import reads it back.
  const auto song = vorn_core::midi_import::song::to_song(bytes);
  ASSERT_TRUE(song);
  // The tempo survives exactly because MIDI stores microseconds per beat, and 60,000,000 / 120 is
  // a whole 500,000.
  EXPECT_EQ(song->bpm, 120);
  const json::Value* layers = json::find_array(song->song, "layers");
  ASSERT_TRUE(layers && layers->size() == 1);
  EXPECT_EQ(json::find_array((*layers)[0], "notes")->size(), 2u);
}

vorn_core::looper::Publication tracks(std::size_t n) {
  vorn_core::looper::Publication p;
  p.tracks.resize(n);
  return p;
}

// An armed track wins if it fits, then the first track in use that fits, then the next unused one.
// A track in use fails if it holds layers, is muted, is quantized or is bound to another
// instrument.
TEST(RecallDestination, ArmedThenFirstFittingThenNextUnused) {
  using vorn_core::looper::Publication;
  const std::array<double, 6> none{};
  const std::vector<std::optional<std::string>> free(6);

  Publication armed = tracks(6);
  armed.tracks_in_use = 3;
  armed.armed = 2;
  EXPECT_EQ(destination(armed, none, free, "piano"), 2u);

  Publication first = armed;
  first.tracks[2].layers = 1;  // the armed track holds music
  first.tracks[0].muted = true;
  EXPECT_EQ(destination(first, none, free, "piano"), 1u);

  // Quantizing every track rules out those in use, yet track 3 is still chosen, so an unused track
  // is not held to its table entry. The organ row shows the same for instruments.
  std::array<double, 6> quantized{};
  quantized.fill(0.25);
  std::vector<std::optional<std::string>> organ(6, std::string("organ"));
  EXPECT_EQ(destination(first, quantized, free, "piano"), 3u);  // next unused
  EXPECT_EQ(destination(first, none, organ, "piano"), 3u);
  EXPECT_EQ(destination(first, none, organ, "organ"), 1u);

  Publication full = tracks(6);  // every track in use, none fits
  for (auto& t : full.tracks) t.kind = vorn_core::loop_format::TrackKind::Audio;
  EXPECT_EQ(destination(full, none, free, "piano"), std::nullopt);

  Publication seven = tracks(8);  // past the quantize table nothing fits
  seven.tracks_in_use = 7;
  seven.armed = 6;
  // Tracks 0 to 5 hold layers, while the armed 6 and the unused 7 lie beyond the six table
  // entries, so no route is left.
  for (std::size_t i = 0; i < 6; ++i) seven.tracks[i].layers = 1;
  EXPECT_EQ(destination(seven, none, std::vector<std::optional<std::string>>(8), "piano"), std::nullopt);
  EXPECT_EQ(destination(tracks(0), none, free, "piano"), std::nullopt);  // no TrackInfo at all
}

TEST(RecallActions, ReadStrictly) {
  // The parse result is used unchecked, so each text here must be valid JSON; only its meaning may
  // be wrong.
  const auto read = [](std::string_view text) { return read_action(*json::parse(text)); };
  EXPECT_TRUE(std::holds_alternative<RecallAction::Open>(read(R"({"kind":"open"})")->kind));
  EXPECT_TRUE(std::holds_alternative<RecallAction::Forget>(read(R"({"kind":"forget","token":5})")->kind));
  const auto select = read(R"({"kind":"select","token":3,"range":"threeMinutes"})");
  ASSERT_TRUE(select);
  EXPECT_EQ(std::get<RecallAction::Select>(select->kind).range, RecallRange::ThreeMinutes);
  EXPECT_EQ(debug_text(*select), "Select { token: 3, range: ThreeMinutes }");
  EXPECT_EQ(std::get<RecallAction::Close>(read(R"({"kind":"close","token":4294967295})")->kind).token, 4294967295u);

  // A null reason checks only that the text is refused. The others are prefixes, so a message may
  // say more after them. Tokens are u32: 4294967295 is read above, and one more is refused here.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"kind":"listen","token":3,"range":"minute"})", "unknown field `range`, expected `token`"},
      {R"({"kind":"select","token":3})", "missing field `range`"},
      {R"({"kind":"keep","token":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"midi","token":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"stop","token":3.0})", "invalid type: floating point"},
      {R"({"kind":"stop"})", "missing field `token`"},
      {R"({"kind":"select","token":1,"range":"hour"})", nullptr},
      {R"({"kind":"play"})", nullptr},
      {R"({"token":1})", "missing field `kind`"},
  };
  for (const auto& [text, why] : refused) {
    const auto r = read(text);
    ASSERT_FALSE(r) << text;
    if (why) {
      EXPECT_TRUE(r.error().starts_with(why)) << text << ": " << r.error();
    }
  }
}

}  // namespace
