/*
 * Checks the DAWproject XML text built for a song: escaping, track names, muting, drum notes and
 * the placing of recorded clips. The song tests adjust a loop or its document, turn it into a
 * song, hand every strip the same two-second media and search the text for exact fragments.
 * Attribute order, spacing and line breaks inside those fragments are therefore part of what is
 * checked. Paths and lengths come from the Media values alone, so the tests themselves create no
 * audio files.
 */
#include "native-audio/src/bounce/dawproject/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-audio/tests/bounce/bounce_rig.h"

namespace vorn_native_audio::bounce::dawproject::xml {
namespace {

namespace songs = vorn_test::songs;
namespace lf = vorn_core::loop_format;
using stems::Strip;
using vorn_test::bounce::song_of;

Media media(std::string name, double seconds) { return Media{std::move(name), {}, seconds, 48000, 2}; }

// Each strip gets the same path and length, so a fragment in the text can point to a strip by its
// name or id but not by its file.
std::vector<StripMedia> media_of(const song::Song& song) {
  std::vector<StripMedia> out;
  for (const Strip& s : stems::strips(song)) out.push_back({s, media("audio/x.wav", 2.0)});
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DawprojectXml, EscapesTheFiveEntitiesAndWhatXmlForbids) {
  EXPECT_EQ(escape("Bass & Keys <2> \"a\" 'b'"), "Bass &amp; Keys &lt;2&gt; &quot;a&quot; &apos;b&apos;");
  EXPECT_EQ(escape("a\tb\nc\rd"), "a\tb\nc\rd");
  // Each forbidden control byte becomes one U+FFFD, while the letters between them stay, so four
  // bytes give four characters.
  EXPECT_EQ(escape(std::string("x\x01y\x1f", 4)), "x\uFFFDy\uFFFD");
  // These bytes decode to U+FFFE and U+FFFF, which are well-formed UTF-8 but not XML characters,
  // so three bytes give one replacement. The surrogate below already fails at decoding and gives
  // one replacement per byte.
  EXPECT_EQ(escape("\xEF\xBF\xBE|\xEF\xBF\xBF"), "\uFFFD|\uFFFD");
  EXPECT_EQ(escape("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD") << "a lone surrogate's bytes are no UTF-8";
  EXPECT_EQ(escape("caf\xC3\xA9 \xF0\x9F\x8E\xB9"), "caf\xC3\xA9 \xF0\x9F\x8E\xB9");
  EXPECT_EQ(metadata(std::string("A\x07 song", 7)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MetaData><Title>A\uFFFD song</Title></MetaData>\n");
}

TEST(DawprojectXml, TrackNamesComeFromTheDocumentTheKindOrTheInstrument) {
  lf::LoopData loop = songs::blank();
  // Indexes count from zero and the shown numbers from one. The piano at 1 and 4 must yield
  // "(Track 2)" and "(Track 5)", while the organ is used once and needs no suffix.
  loop.instruments[1] = "piano";
  loop.instruments[4] = "piano";
  loop.instruments[0] = "organ";
  loop.kinds[2] = lf::TrackKind::Audio;
  loop.names = std::vector<std::optional<std::string>>(6);
  (*loop.names)[3] = "Bass & Keys <2>";
  for (double t : {0.0, 1.0, 3.0, 4.0}) loop.layers.push_back(songs::notes(t, 60, 2));
  loop.layers.push_back(songs::take_layer("t", 0, 2));
  const song::Song song = song_of(loop);
  const song::Setup setup;
  EXPECT_EQ(track_name(song, setup, Strip::of_track(2)), "Audio 3");
  EXPECT_EQ(track_name(song, setup, Strip::drums()), "Drums");
  const std::string text = project(song, setup, media_of(song), {}, media("audio/mix.wav", 2.0));
  EXPECT_TRUE(has(text, "name=\"Organ\""));
  EXPECT_TRUE(has(text, "name=\"Grand piano (Track 2)\"") || has(text, "name=\"Piano (Track 2)\"")) << text;
  EXPECT_TRUE(has(text, "(Track 5)\""));
  EXPECT_TRUE(has(text, "name=\"Bass &amp; Keys &lt;2&gt;\""));
  EXPECT_TRUE(has(text, "name=\"Bass &amp; Keys &lt;2&gt; (notes)\" contentType=\"notes\""));
  EXPECT_TRUE(has(text, "name=\"Audio 3 (recordings)\" contentType=\"audio\""));
  EXPECT_TRUE(has(text, "<Track id=\"reference\" name=\"VORN mix (reference)\" contentType=\"audio\""));
  // The text from the first track lane onward is joined to the expected opening, so this passes
  // only if nothing stands between the two. Without such a lane, find returns npos and substr
  // throws.
  EXPECT_TRUE(text.ends_with("</Structure><Arrangement><Lanes timeUnit=\"beats\">\n" +
                             text.substr(text.find("<Lanes track=\"track-1\">"))));
  EXPECT_TRUE(text.ends_with("</Lanes></Arrangement></Project>\n"));
}

TEST(DawprojectXml, ASoloOnAnEmptyTrackMutesEveryStripAndRenderedClipsAreInBeats) {
  song::Song song = song_of(songs::synth_track(), 90);
  song.document.soloed.assign(6, false);
  song.document.soloed[5] = true;
  // Clip times are in beats while the audio inside is timed in seconds, so the same length shows
  // up below as 3 on the clip and as 2 on the Audio element.
  const std::string text = project(song, {}, media_of(song), {}, media("audio/mix.wav", 2.0));
  EXPECT_TRUE(has(text, "<Channel id=\"channel-track-1\" role=\"regular\" destination=\"master\" audioChannels=\"2\" "
                        "solo=\"false\"><Mute value=\"true\"/>"));
  // Two seconds at 90 BPM are three beats.
  EXPECT_TRUE(has(text, "<Clip time=\"0\" duration=\"3\" playStart=\"0\" contentTimeUnit=\"seconds\" enable=\"true\">"
                        "<Audio timeUnit=\"seconds\" channels=\"2\" sampleRate=\"48000\" duration=\"2\">"
                        "<File path=\"audio/mix.wav\"/></Audio></Clip>\n"));
}

TEST(DawprojectXml, DrumBarsHoldTheirHitsCutAtTheBarAndTheEnd) {
  lf::LoopData loop = songs::blank(8.0);
  loop.drums = songs::four_on_the_floor();
  auto& pattern = loop.drums->patterns[0];
  pattern.length = 32;  // two bars of sixteenths
  vorn_core::drum_machine::Step late;
  late.at = 31;  // a sixteenth before beat 8: beat 7.75, nudged below
  pattern.lanes[1].put(late);
  const song::Song song = song_of(loop);
  const std::string text = project(song, {}, media_of(song), {}, media("audio/mix.wav", 1.0));
  EXPECT_TRUE(has(text, "<Clip time=\"0\" duration=\"4\" playStart=\"0\"><Notes>\n<Note time=\"0\" duration=\"0.125\" key=\"36\" channel=\"9\""))
      << text;
  EXPECT_TRUE(has(text, "<Clip time=\"4\" duration=\"4\" playStart=\"0\"><Notes>\n"));
  // Note times count from the start of their clip: beat 7.75 less the second bar's 4 is 3.75. Lane
  // 1 gives key 37, one above the key of lane 0.
  EXPECT_TRUE(has(text, "<Note time=\"3.75\" duration=\"0.125\" key=\"37\" channel=\"9\""));
}

TEST(DawprojectXml, RecordedClipsAreCutByLaterOnesAndAlternatesKeepTheirWindow) {
  lf::LoopData loop = songs::blank(32.0);
  loop.kinds[2] = lf::TrackKind::Audio;
  loop.layers.push_back(songs::take_layer("first", 8, 8));
  loop.layers.push_back(songs::take_layer("later", 10, 2));
  // At 60 BPM a beat lasts one second, so clip times in beats and playStart in seconds can be
  // compared directly.
  const song::Song song = song_of(loop, 60);
  Recordings recordings{{"first", media("audio/recording-1.wav", 8.0)}, {"later", media("audio/recording-2.wav", 2.0)}};
  const std::string text = project(song, {}, media_of(song), recordings, media("audio/mix.wav", 1.0));
  const std::string first = "<Audio timeUnit=\"seconds\" channels=\"2\" sampleRate=\"48000\" duration=\"8\">";
  // The first take covers beats 8 to 16 and the later one 10 to 12, so the first is split in two.
  // Its second piece starts at beat 12 and plays from second 12 - 8 = 4. Both pieces still state
  // the file's full 8 seconds.
  EXPECT_TRUE(has(text, "<Clip time=\"8\" duration=\"2\" playStart=\"0\" contentTimeUnit=\"seconds\" enable=\"true\">" + first)) << text;
  EXPECT_TRUE(has(text, "<Clip time=\"12\" duration=\"4\" playStart=\"4\" contentTimeUnit=\"seconds\" enable=\"true\">" + first));
  EXPECT_TRUE(has(text, "<Clip time=\"10\" duration=\"2\" playStart=\"0\" contentTimeUnit=\"seconds\" enable=\"true\">"));
}

}  // namespace
}  // namespace vorn_native_audio::bounce::dawproject::xml
