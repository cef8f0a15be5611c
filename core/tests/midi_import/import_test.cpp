/*
 * Builds Standard MIDI Files byte by byte in memory and checks the song document, the tempo and
 * the errors that to_song gives for them. The helpers stack up: events are joined into a track
 * body, the body is wrapped in an MTrk chunk, and the chunks go behind an MThd header. Tests that
 * need the header to disagree with its tracks join the pieces by hand. Songs are compared as JSON,
 * and some also go through the loop reader, so the importer's output and the loop format can't
 * drift apart unnoticed.
 */
#include "core/src/midi_import/song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/src/loop_format/sanitize.h"

namespace {

using namespace vorn_core::midi_import;
using song::to_song;
namespace json = vorn_base::json;
using Bytes = std::vector<std::uint8_t>;

// Appends the low n bytes of v, most significant first, which is the byte order of numbers in a
// MIDI file. 480 in two bytes becomes 0x01 0xE0; bits above the n bytes are dropped without
// notice.
void be(Bytes& out, std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length is taken from the body, so it always matches; cases that need a wrong length spell
// out their bytes instead.
Bytes chunk(std::string_view tag, const Bytes& body) {
  Bytes out(tag.begin(), tag.end());
  be(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
  Bytes h;
  be(h, format, 2);
  be(h, tracks, 2);
  be(h, division, 2);
  return chunk("MThd", h);
}

// The track count comes from the vector, so the header agrees with the MTrk chunks after it. No
// end-of-track event is appended: a body ends where the caller's events end, and the importer
// accepts that.
Bytes file(std::uint16_t format, std::uint16_t division, const std::vector<Bytes>& tracks) {
  Bytes out = header(format, static_cast<std::uint16_t>(tracks.size()), division);
  for (const Bytes& t : tracks) {
    const Bytes c = chunk("MTrk", t);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// Joins events or chunks in file order. Events carry delta times, so in a + b the first event of b
// is timed from the last event of a.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes end_of_track{0x00, 0xFF, 0x2F, 0x00};

// Delta 0, then a set-tempo event whose three bytes are microseconds per quarter note. 500000 is
// 0x07A120, stored as 07 A1 20; a value of 2^24 or more would lose its top bits.
Bytes tempo(std::uint32_t t) { return {0x00, 0xFF, 0x51, 0x03, static_cast<std::uint8_t>(t >> 16),
                                       static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)}; }

Bytes name(std::string_view n) {
  // Sized up front: g++ 12 at -O3 misreads an insert after a list as out of bounds.
  Bytes out(4 + n.size());
  out[0] = 0x00;
  out[1] = 0xFF;
  out[2] = 0x03;
  // A single byte is a complete variable-length number up to 127; a longer name would set the top
  // bit and be read as the start of a longer number.
  out[3] = static_cast<std::uint8_t>(n.size());
  std::copy(n.begin(), n.end(), out.begin() + 4);
  return out;
}

// One note on a channel, `ticks` long, at the start.
Bytes one_note(std::uint8_t channel = 0, std::uint8_t key = 60, std::uint32_t ticks = 480) {
  Bytes out{0x00, static_cast<std::uint8_t>(0x90 | channel), key, 100};
  // Delta as a vlq of up to four bytes.
  Bytes delta;
  std::uint32_t v = ticks;
  // Lowest seven bits first; each higher group is put in front with its top bit set to say that
  // more follows. 480 is 3 * 128 + 96, giving 0x83 0x60, and 0 still gives one byte.
  delta.push_back(v & 0x7F);
  while (v >>= 7) delta.insert(delta.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
  out.insert(out.end(), delta.begin(), delta.end());
  out.insert(out.end(), {static_cast<std::uint8_t>(0x80 | channel), key, 0});
  return out;
}

// An unexpected success is recorded as a test failure first. Damaged is then just something to
// return, because error() must not be read from a result that holds a song.
Error error_of(const Bytes& b) {
  const auto r = to_song(b);
  EXPECT_FALSE(r);
  return r ? Error::Damaged : r.error();
}

// A missing member is recorded as a failure and the caller goes on with an empty value, which is
// static because the returned reference has to outlive the call.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = json::find(v, key);
  if (!m) ADD_FAILURE() << "no member " << key;
  return m ? *m : none;
}

// The loop reader takes the song as it is: version 2, every note unchanged.
void reads_as_a_loop(const json::Value& songdoc) {
  const auto loop = vorn_core::loop_format::sanitize_with(songdoc, 6, false);
  ASSERT_TRUE(loop) << json::dump(songdoc);
  EXPECT_EQ(loop->version, 2);
  EXPECT_EQ(loop->length, *json::find_f64(songdoc, "length"));
  const json::Value& layers = at(songdoc, "layers");
  // The size checks are ASSERTs because the loops index both sides by the same position; on a
  // mismatch the helper returns before it can read past the end.
  ASSERT_EQ(loop->layers.size(), layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const json::Value& notes = at(layers[i], "notes");
    ASSERT_EQ(loop->layers[i].notes.size(), notes.size());
    for (std::size_t k = 0; k < notes.size(); ++k) {
      const auto& n = loop->layers[i].notes[k];
      EXPECT_EQ(n.beat, *json::find_f64(notes[k], "beat"));
      EXPECT_EQ(n.duration, *json::find_f64(notes[k], "duration"));
      EXPECT_EQ(n.midi, *json::find_f64(notes[k], "midi"));
      EXPECT_EQ(n.velocity, *json::find_f64(notes[k], "velocity"));
    }
  }
}

TEST(MidiImport, FormatZeroExample) {
  // 480 ticks at 480 per beat make a duration of 1, 60000000 / 500000 makes 120 bpm, and velocity
  // 100 / 127 = 0.7874 is written as 0.787. The one-beat note still gives a length of 4.
  const auto r = to_song(file(0, 480, {tempo(500000) + one_note()}));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::dump(r->song),
            R"({"version":2,"length":4,"tracks":1,"layers":[{"track":0,"notes":[{"id":1,"midi":60,"velocity":0.787,)"
            R"("beat":0,"duration":1}]}],"muted":[false],"soloed":[false],"quantize":[0],)"
            R"("instruments":["vorn-piano"],"bpm":120})");
  EXPECT_EQ(r->bpm, 120);
  EXPECT_FALSE(r->changes_tempo);
  EXPECT_TRUE(r->left_out.empty());
  reads_as_a_loop(r->song);
}

TEST(MidiImport, TempoToBpm) {
  // The result is 60000000 / t, held between 40 and 220 and rounded to two decimals: 200000 would
  // be 300 and gives 220, 2000000 would be 30 and gives 40, 499999 is 120.0002 and gives 120,
  // 499000 is 120.2405 and gives 120.24. Without a tempo event the standard's default of 120
  // applies.
  const std::pair<std::optional<std::uint32_t>, double> cases[] = {
      {std::nullopt, 120}, {1000000, 60}, {200000, 220}, {2000000, 40}, {1500001, 40}, {600000, 100}, {499999, 120},
      {499000, 120.24}};
  for (const auto& [t, bpm] : cases) {
    const Bytes track = t ? tempo(*t) + one_note() : one_note();
    const auto r = to_song(file(0, 480, {track}));
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->bpm, bpm) << (t ? *t : 0);
  }
  // Stating the same tempo twice is no change. A different value is one even at tick 480, where
  // the last note has already ended.
  const Bytes same = tempo(500000) + tempo(500000) + one_note();
  EXPECT_FALSE(to_song(file(0, 480, {same}))->changes_tempo);
  const Bytes later = tempo(500000) + one_note() + tempo(400000);
  EXPECT_TRUE(to_song(file(0, 480, {later}))->changes_tempo);
  // The earliest tempo wins whichever track holds it.
  const auto two = to_song(file(1, 480, {Bytes{0x83, 0x60, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, tempo(1000000) + one_note()}));
  // The first track sets 500000 at tick 480 (0x83 0x60) and the second sets 1000000 at tick 0, so
  // 60 wins although its track comes later in the file.
  EXPECT_EQ(two->bpm, 60);
  EXPECT_TRUE(two->changes_tempo);
  // A tempo of 0 has no bpm, as it would divide by zero, so the file is refused and not limited to
  // 220.
  EXPECT_EQ(error_of(file(0, 480, {tempo(0) + one_note()})), Error::Damaged);
}

TEST(MidiImport, RefusesHeadersItCannotRead) {
  // A division with its top bit set, such as 0xE728, counts ticks per SMPTE frame and not per
  // beat, and a division of 0 gives no beat to measure by. The oversized input is all zeros and
  // lacks the MThd tag too, so TooLarge shows that size is checked before content.
  const std::pair<Bytes, Error> cases[] = {
      {header(1, 0, 480), Error::NotStandard},
      {file(2, 480, {one_note()}), Error::NotStandard},
      {file(0, 480, {one_note(), one_note()}), Error::NotStandard},
      {file(0, 0xE728, {one_note()}), Error::NotMusicalTiming},
      {file(0, 0, {one_note()}), Error::NotMusicalTiming},
      {Bytes{'M', 'T', 'h', 'x', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0}, Error::Damaged},
      {Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 5, 0, 0, 0, 1, 1}, Error::Damaged},
      {Bytes(song::max_bytes + 1, 0), Error::TooLarge},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(error_of(bytes), want) << message(want);
  EXPECT_STREQ(message(Error::TooLarge), "Choose a MIDI file smaller than 5 MB.");
  EXPECT_STREQ(message(Error::NotStandard), "Choose a standard type 0 or type 1 MIDI file.");
  EXPECT_STREQ(message(Error::NotMusicalTiming), "Choose a MIDI file with musical beat timing (PPQ).");
  EXPECT_STREQ(message(Error::Damaged), "This MIDI file is damaged or unsupported.");
  EXPECT_STREQ(message(Error::TooLong), "Choose a MIDI arrangement under 30 minutes.");
  // A longer header is skipped.
  Bytes longer{'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 0, 0, 1, 1, 0xE0, 9, 9};
  // The header declares 8 bytes, so the track has to be looked for after the two extra 9s;
  // starting right after the usual six would take them for part of a chunk tag.
  EXPECT_TRUE(to_song(longer + chunk("MTrk", one_note())));
}

TEST(MidiImport, EveryCutOfAFileIsDamaged) {
  const Bytes whole = file(1, 480, {name("Lead") + tempo(500000) + one_note() + Bytes{0x00, 0xF0, 0x02, 0x01, 0xF7} +
                                        end_of_track});
  ASSERT_TRUE(to_song(whole));
  // Cuts inside the header, a chunk's tag or length, or its events.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // n = 0 is empty input, and a cut right after the header leaves the declared track missing. No
    // cut may give a song made of the events read so far.
    EXPECT_EQ(error_of(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n))), Error::Damaged) << n;
  }
}

TEST(MidiImport, StatusBytesAndLengthsAreChecked) {
  // Meta and system exclusive events cancel running status, so the closing 0x10, 60, 0 has a delta
  // but no status. If 0x90 were kept, it would read as a release of key 60 and the file would be
  // accepted.
  const Bytes running_after_meta = tempo(500000) + Bytes{0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x00, 0x10, 60, 0};
  const Bytes running_after_sysex = Bytes{0x00, 0x90, 60, 100, 0x00, 0xF0, 0x01, 0xF7, 0x10, 60, 0};
  const std::vector<Bytes> damaged = {
      Bytes{0x00, 60, 100},                               // data without running status
      running_after_meta, running_after_sysex,
      Bytes{0x00, 0xF1, 0x00},                            // undefined status
      Bytes{0x00, 0xF8},
      Bytes{0x00, 0x90, 0x80, 100},                       // data byte above 127
      Bytes{0x00, 0xFF, 0x01, 0x05, 'a'},                 // meta longer than the chunk
      Bytes{0x00, 0xF0, 0x05, 0x01},                      // sysex longer than the chunk
      Bytes{0x80, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 1},   // a five-byte delta
  };
  // Each track gets a file of its own, since the first error would hide the others.
  for (const Bytes& track : damaged) EXPECT_EQ(error_of(file(1, 480, {track})), Error::Damaged);

  // Running status carries note messages; other channel messages are skipped.
  const Bytes running = Bytes{0x00, 0xC0, 5, 0x00, 0xB0, 7, 100, 0x00, 0x90, 60, 100, 0x00, 62, 90, 0x83, 0x60, 60, 0,
                              0x00, 62, 0};
  // A program change has one data byte and a control change two; skipping the wrong number would
  // misread all that follows. Both keys close at tick 480 through running note-ons of velocity 0,
  // and 90 / 127 = 0.7087 is written as 0.709.
  const auto r = to_song(file(1, 480, {running}));
  ASSERT_TRUE(r);
  const auto& notes = at(at(r->song, "layers")[0], "notes");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(json::dump(notes[1]), R"({"id":2,"midi":62,"velocity":0.709,"beat":0,"duration":1})");
}

TEST(MidiImport, NotesOpenCloseAndRestrike) {
  // Key 60 struck at 0, struck again at 240 (ends the first), released by a
  // velocity-0 note-on at 480; key 64 never released; a release of key 70
  // never struck.
  const Bytes track{0x00, 0x90, 60, 100, 0x00, 0x90, 64, 50, 0x81, 0x70, 0x90, 60, 80, 0x81, 0x70, 0x90, 60, 0,
                    0x00, 0x80, 70, 0, 0x83, 0x60, 0xFF, 0x01, 0x00};
  // 0x81 0x70 is 240 ticks. The closing text event sits at tick 960, where the unreleased key 64
  // is ended, hence its duration of 2. Ids follow the start and not the release: key 64 ends last
  // but has id 2.
  const auto r = to_song(file(0, 480, {track}));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::dump(at(at(r->song, "layers")[0], "notes")),
            R"([{"id":1,"midi":60,"velocity":0.787,"beat":0,"duration":0.5},)"
            R"({"id":2,"midi":64,"velocity":0.394,"beat":0,"duration":2},)"
            R"({"id":3,"midi":60,"velocity":0.63,"beat":0.5,"duration":0.5}])");
}

TEST(MidiImport, PartsByTrackAndChannelWithNames) {
  // Two tracks on channel 1 give two parts; one track with channels 1 and 2 two parts of one name.
  const auto r = to_song(file(1, 480, {name("\tMy   Lead\a ") + one_note(0), name("Pads") + one_note(0) + one_note(1)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(at(r->song, "tracks"), 3);
  EXPECT_EQ(at(r->song, "layers").size(), 3u);

  // Seven parts: the seventh is left out, by its name or by its place.
  std::vector<Bytes> tracks;
  // Three channels on each of two tracks fill the six parts, so channel 2 of the third track is
  // the seventh. Status 0x99 is channel 10, the drums, which are reported as left out in their own
  // words.
  tracks.push_back(one_note(0) + one_note(1) + one_note(2));
  tracks.push_back(one_note(0) + one_note(1) + one_note(2));
  tracks.push_back(one_note(1) + Bytes{0x00, 0x99, 36, 100});
  const auto seven = to_song(file(1, 480, tracks));
  ASSERT_TRUE(seven);
  EXPECT_EQ(at(seven->song, "tracks"), 6);
  EXPECT_EQ(seven->left_out, (std::vector<std::string>{"track 3, channel 2", "the drums (channel 10)"}));
  tracks[2] = name("Bass") + tracks[2];
  EXPECT_EQ(to_song(file(1, 480, tracks))->left_out,
            (std::vector<std::string>{"Bass (channel 2)", "the drums (channel 10)"}));
  reads_as_a_loop(seven->song);

  // With drums alone there is nothing to play, which is an error and not an empty song.
  EXPECT_EQ(error_of(file(0, 480, {Bytes{0x00, 0x99, 36, 100, 0x10, 0x89, 36, 0}})), Error::NoNotes);
  EXPECT_STREQ(message(Error::NoNotes), "No playable notes found. Choose a MIDI with melodic tracks.");
}

TEST(MidiImport, TrackNamesAreCleaned) {
  // The tab and the bell at the ends vanish and inner spaces shrink to one; 50 characters are cut
  // to 40; 0xFF, which is never valid in UTF-8, becomes U+FFFD while the two-byte letter before it
  // is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"\tMy   Lead\a ", "My Lead"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const auto& [given, want] : cases) {
    // The name is read back through left_out, so the first track uses up all six parts and pushes
    // the named one out.
    const auto r = to_song(file(1, 480, {one_note(0) + one_note(1) + one_note(2) + one_note(3) + one_note(4) +
                                         one_note(5), name(given) + one_note(5)}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->left_out.at(0), want + " (channel 6)");
  }
}

TEST(MidiImport, EventAndLengthLimits) {
  // Note-ons and note-offs take turns, four bytes each and all at tick 0, so the song's length
  // plays no role and the count alone decides.
  const auto many = [](std::size_t messages) {
    Bytes t;
    t.reserve(messages * 4);
    for (std::size_t i = 0; i < messages; ++i) {
      t.insert(t.end(), {0x00, static_cast<std::uint8_t>(i % 2 ? 0x80 : 0x90), 60, 100});
    }
    return file(0, 480, {t});
  };
  EXPECT_TRUE(to_song(many(200000)));
  EXPECT_EQ(error_of(many(200001)), Error::TooManyEvents);
  EXPECT_STREQ(message(Error::TooManyEvents), "This MIDI has too many events. Try a shorter arrangement.");

  // Two ticks per beat let a note end on a half beat, the smallest step past the limit that this
  // division can express.
  const auto ending = [](std::uint32_t ticks) { return to_song(file(0, 2, {one_note(0, 60, ticks)})); };
  const auto longest = ending(8192);  // ends at beat 4096
  ASSERT_TRUE(longest);
  EXPECT_EQ(at(longest->song, "length"), 4096);
  reads_as_a_loop(longest->song);
  EXPECT_EQ(ending(8193).error(), Error::TooLong);  // beat 4096.5
  // 9 ticks are 4.5 beats, which are padded to a length of 8, while the exact 4096 above stays as
  // it is.
  EXPECT_EQ(at(ending(9)->song, "length"), 8);
}

TEST(MidiImport, OtherChunksAreSkipped) {
  const Bytes a = one_note(0);
  const Bytes b = one_note(1, 64);
  const Bytes plain = file(1, 480, {a, b});
  // The header's 2 counts MTrk chunks alone; if XFIR were counted too, reading would stop before b
  // and its note would be lost.
  const Bytes with_chunk = header(1, 2, 480) + chunk("MTrk", a) + chunk("XFIR", {1, 2, 3}) + chunk("MTrk", b);
  const auto x = to_song(plain);
  const auto y = to_song(with_chunk);
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(json::same(x->song, y->song));
  // A chunk longer than the file, or running out before the declared tracks.
  Bytes cut = header(1, 2, 480) + chunk("MTrk", a) + Bytes{'X', 'F', 'I', 'R', 0, 0, 0, 9, 1};
  // Skipping needs the same bounds check as reading: XFIR declares 9 bytes and one follows.
  EXPECT_EQ(error_of(cut), Error::Damaged);
  EXPECT_EQ(error_of(header(1, 2, 480) + chunk("MTrk", a) + chunk("XFIR", {1})), Error::Damaged);
  // Chunks after the declared ones are ignored.
  EXPECT_TRUE(to_song(plain + Bytes{'j', 'u', 'n', 'k'}));
}

}  // namespace
