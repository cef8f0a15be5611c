/*
 * Pins the MIDI writer's output by comparing hex dumps of whole files or fragments with expected
 * byte strings. Several tests start from the one-note options, change a field or two, and pass
 * them through midi and hex. The timing sums rest on values visible in the bytes: 03c0 is 960
 * ticks a beat and the default tempo 0927c0 is 600000 microseconds a beat, so 48000 samples, one
 * second, come to 1600 ticks. Other tests call the number helpers, the song encoder and the text
 * hook directly.
 */
#include "core/src/session/midi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace vorn_core::session;

std::string hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string strip(std::string s) {
  std::erase(s, ' ');
  return s;
}

MidiOptions one_note() {
  MidiOptions o;
  MidiTrack& t = o.tracks.emplace_back();
  t.events.push_back({TrackEvent::Note{0, 48000, 60, 100}});
  return o;
}

// 8c40 is a variable-length delta: 12 * 128 + 64 = 1600 ticks. It stands before the note-off and
// also before the conductor chunk's end-of-track, so both chunks last equally long.
TEST(MidiWriter, OneNoteUnderTheDefaultsIsExactlyTheseBytes) {
  EXPECT_EQ(hex(midi(one_note())),
            strip("4d546864 00000006 0001 0002 03c0 4d54726b 00000021 00ff0309 564f524e2074616b65 00ff5103 0927c0 "
                  "00ff5804 04021808 8c40ff2f00 4d54726b 00000011 00ff0300 00903c64 8c40803c00 00ff2f00"));
}

TEST(MidiWriter, FormatZeroMergesIntoOneChunkWithoutTrackNames) {
  MidiOptions o = one_note();
  // Negative zero must count as format 0. The single chunk holds 28 bytes of conductor events and
  // 13 of note and end: 41, or 0x29.
  o.format = -0.0;
  o.tracks[0].name = "lead";
  EXPECT_EQ(hex(midi(o)),
            strip("4d546864 00000006 0000 0001 03c0 4d54726b 00000029 00ff0309 564f524e2074616b65 00ff5103 0927c0 "
                  "00ff5804 04021808 00903c64 8c40803c00 00ff2f00"));
}

TEST(MidiWriter, TickZeroOrdersByRankThenCreation) {
  // Rank decides first at a shared tick: the first bend is created before the control change yet
  // written after it. The bends keep creation order among themselves. A note of no length gets its
  // off at tick 1, so both offs follow both ons.
  MidiOptions o;
  o.format = 0;
  o.name = "";
  MidiTrack& t = o.tracks.emplace_back();
  t.channel = 17;  // folds to channel 1
  t.program = 5;
  t.instrument = "I";
  t.events.push_back({TrackEvent::Note{0, 0, 60, 90}});   // on at 0, off at 1
  t.events.push_back({TrackEvent::Bend{0, 2}});
  t.events.push_back({TrackEvent::Control{0, 7, 100}});
  t.events.push_back({TrackEvent::Note{0, 0, 62, 80}});
  t.events.push_back({TrackEvent::Program{0, 9}});
  t.events.push_back({TrackEvent::Bend{0, -2}});
  t.events.push_back({TrackEvent::Bend{0, 0}});
  t.events.push_back({TrackEvent::Bend{0, NAN}});
  const std::string body = hex(midi(o)).substr(44);  // after the header and the chunk tag and length
  EXPECT_EQ(body, strip("00ff0300 00ff5103 0927c0 00ff5804 04021808"  // conductor
                        " 00ff040149"                                    // instrument
                        " 00b16500 00b16400 00b10602 00b12600 00b1657f 00b1647f"  // bend range
                        " 00c105"                                        // initial program
                        " 00b10764 00c109"                               // control, program
                        " 00e17f7f 00e10100 00e10040 00e10000"           // bends 16383, 1, 8192, NaN
                        " 00913c5a 00913e50"                             // note-ons
                        " 01813c00 00813e00"                             // offs a tick later
                        " 00ff2f00"));
}

TEST(MidiWriter, OffBeforeOnAtOneTickAndShortNotesLastOneTick) {
  MidiOptions o;
  o.format = 0;
  MidiTrack& t = o.tracks.emplace_back();
  t.events.push_back({TrackEvent::Note{0, 30000, 60, 100}});
  // Samples 30000 and 30001 both round to tick 1000, so this note is stretched to 1001. The first
  // note's off must precede the new on at 1000, or it would silence the restruck key.
  t.events.push_back({TrackEvent::Note{30000, 30001, 60, 100}});  // restrikes the key at 1000
  t.events.push_back({TrackEvent::Note{60000, std::nullopt, 61, 100}});
  const std::string h = hex(midi(o));
  EXPECT_NE(h.find(strip("00903c64 8768803c00 00903c64 01803c00")), std::string::npos) << h;
  EXPECT_NE(h.find(strip("8767903d64 01803d00 00ff2f00")), std::string::npos) << h;
}

TEST(MidiWriter, TempoOfZeroBpmAndTheTakeMarker) {
  MidiOptions zero = one_note();
  zero.bpm = 0;
  EXPECT_NE(hex(midi(zero)).find("00ff5103000000"), std::string::npos);

  MidiOptions o = one_note();
  o.bpm = 120;
  o.lead = 48000;
  const std::string h = hex(midi(o));
  // Marker at tick 1920 (8f00), the note shifted by 1920 ticks.
  EXPECT_NE(h.find(strip("04021808 8f00ff060454616b65")), std::string::npos) << h;
  EXPECT_NE(h.find(strip("8f00903c64 8f00803c00")), std::string::npos) << h;
  o.lead = NAN;
  EXPECT_EQ(hex(midi(o)).find("54616b65"), std::string::npos);
}

TEST(MidiWriter, VariableLengthQuantities) {
  // Fractions round, negatives and NaN become 0, and larger values wrap at 2^32, so 2^32 + 3
  // writes 03. From 2^28 on a fifth byte is needed.
  const std::pair<double, std::string> cases[] = {
      {0, "00"},          {127, "7f"},        {128, "8100"},        {268435455, "ffffff7f"},
      {268435456, "8180808000"}, {-5, "00"}, {NAN, "00"},          {0.5, "01"},
      {4294967296.0 + 3, "03"},
  };
  for (const auto& [v, want] : cases) {
    Bytes out;
    vlq(out, v);
    EXPECT_EQ(hex(out), want) << v;
  }
}

TEST(MidiWriter, RoundingAndUnsignedConversion) {
  // Halves round towards positive infinity, as in JavaScript's Math.round. The unsigned conversion
  // truncates, then wraps modulo 2^32, so 4294967297.7 gives 1.
  EXPECT_EQ(js_round(2.5), 3);
  EXPECT_EQ(js_round(-2.5), -2);
  EXPECT_TRUE(std::signbit(js_round(-0.2)));
  EXPECT_TRUE(std::isnan(js_round(NAN)));
  EXPECT_EQ(js_uint32(-1), 4294967295u);
  EXPECT_EQ(js_uint32(4294967297.7), 1u);
  EXPECT_EQ(js_uint32(INFINITY), 0u);
}

TEST(MidiWriter, EncodeSongRefusesTracksWithoutEvents) {
  MidiOptions o;
  MidiTrack& t = o.tracks.emplace_back();
  // A name and a program don't count as content; without an event in some track the song is
  // refused.
  t.name = "named";
  t.program = 3;
  o.tracks.emplace_back();
  const auto r = o.encode_song();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Record some notes before exporting MIDI.");
  EXPECT_EQ(*one_note().encode_song(), midi(one_note()));
}

TEST(MidiWriter, KeySignatureAndTextEncoder) {
  MidiOptions o = one_note();
  // Three flats are stored as the two's-complement byte fd, and the mode follows as 01.
  o.key_signature = KeySignature{"", "", -3, 1};
  const Bytes b = midi_with_text(o, [](std::string_view t) { return Bytes(t.size(), 'x'); });
  const std::string h = hex(b);
  EXPECT_NE(h.find("00ff5902fd01"), std::string::npos);
  EXPECT_NE(h.find("00ff0309787878787878787878"), std::string::npos);
}

}  // namespace
