/*
 * Checks that a loop document turns into MIDI export options and into the bytes of a MIDI file.
 * Songs from the test helpers go through document_options when names are compared directly, and
 * through document_midi when the finished bytes or the error matter. Two tests hold a live host,
 * whose instrument table supplies names; the last one writes the bytes to disk and has outside
 * readers parse them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/bounce/midi.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::bounce::midi {
namespace {

namespace songs = vorn_test::songs;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;

// Keeps the order of the options, so one comparison of vectors covers the names, their count and
// their sequence.
std::vector<std::string> names_of(const vorn_core::session::MidiOptions& options) {
  std::vector<std::string> names;
  for (const auto& track : options.tracks) names.push_back(track.name);
  return names;
}

TEST(MidiExport, NamesTracksAfterTheirInstrumentsAndTheDrumsAfterTheirKit) {
  lf::LoopData loop = songs::blank();
  loop.instruments[0] = "piano";
  loop.instruments[1] = "organ";
  loop.instruments[2] = songs::suite_instrument;  // held by the table below
  // No table entry matches this one, yet the export succeeds and names the part Glass.
  loop.instruments[3] = "not-in-the-table";
  for (double track : {0.0, 1.0, 2.0, 3.0}) loop.layers.push_back(songs::notes(track, 60, 2));
  loop.drums = songs::four_on_the_floor();
  loop.drums->kit = "vorn-kit-dust";

  auto live = vorn_test::host::make();
  ASSERT_TRUE(live) << live.error();
  const auto& table = live->host->custom().instruments;
  // Goes in after the table was taken, and document_options must still find it there to name track
  // 3.
  ASSERT_TRUE(live->host->put_instrument(songs::suite_instrument, *vorn_instrument::suite::suite(songs::suite_instrument)));
  const std::string display = live->host->custom_name(songs::suite_instrument);

  auto options = document_options(lp::Document(loop), table, "Song", 97);
  ASSERT_TRUE(options) << options.error();
  // The writer's builder prefixes each part with its place.
  EXPECT_EQ(names_of(*options),
            (std::vector<std::string>{"Track 1 · Grand piano", "Track 2 · Organ", "Track 3 · " + display,
                                      "Track 4 · Glass", "Drums · " + kit_name("vorn-kit-dust")}));
  // The expected list was built from display itself, so its literal value is pinned here.
  EXPECT_EQ(display, "Bass");
  EXPECT_EQ(options->bpm, 97.0);
  EXPECT_EQ(options->name, "Song");
  // An unknown kit gets the basement kit's name, so equal names here would hide a failed lookup of
  // the dust kit.
  EXPECT_NE(kit_name("vorn-kit-dust"), kit_name("vorn-kit-basement"));
  EXPECT_EQ(kit_name("someone-elses-kit"), kit_name("vorn-kit-basement"));
}

TEST(MidiExport, RefusesASongWithoutNotesAndLeavesTheLiveSessionAsItWas) {
  auto live = vorn_test::host::make();
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->host->loop_command(lp::Command::Load{lp::Document(songs::synth_track()), {}}));
  const lp::Document before = *live->host->loop_document();
  const double tempo = live->host->loop_tempo();

  lf::LoopData silent = songs::blank();
  // The song does hold a layer, but an audio take, so the refusal has to look for notes and not
  // merely for layers.
  silent.kinds[2] = lf::TrackKind::Audio;
  silent.layers.push_back(songs::take_layer("t", 0, 2));
  auto none = document_midi(lp::Document(silent), live->host->custom().instruments, "Quiet", 120);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Record some notes before exporting MIDI.");

  auto bytes = document_midi(lp::Document(songs::custom_track()), live->host->custom().instruments, "Other", 150);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*live->host->loop_document(), before);
  EXPECT_EQ(live->host->loop_tempo(), tempo);
  EXPECT_FALSE(live->host->custom().instruments.has(songs::suite_instrument));
}

TEST(MidiExport, TheFileReadsInMidoAndMidicsvWithItsNamesTempoAndEnd) {
  vorn_test::TempFolder folder;
  lf::LoopData loop = songs::drum_pattern();
  loop.instruments[0] = "piano";
  auto bytes = document_midi(lp::Document(loop), control::custom_host::Instruments::create(), "Groove", 90);
  ASSERT_TRUE(bytes) << bytes.error();
  const auto file = folder / "song.mid";
  vorn_test::write_file(file, std::string(bytes->begin(), bytes->end()));
  // The names hold a middle dot, so both mido and Python's output are set to UTF-8. MIDI stores
  // tempo as whole microseconds a beat: 90 BPM is about 666667, which reads back as 89.99996,
  // hence the rounding. A note_on of velocity 0 ends a note and is not counted.
  const std::string script =
      "import mido, sys\n"
      "sys.stdout.reconfigure(encoding='utf-8')\n"
      "m = mido.MidiFile(sys.argv[1], charset='utf-8')\n"
      "print([t.name for t in m.tracks])\n"
      "print(round(mido.tempo2bpm([e.tempo for t in m.tracks for e in t if e.type == 'set_tempo'][0]), 3))\n"
      "print(sum(1 for t in m.tracks for e in t if e.type == 'note_on' and e.velocity > 0))\n";
  vorn_test::write_file(folder / "read.py", script);
  const std::string out = vorn_test::output_of("/usr/bin/python3 " + vorn_test::quoted(folder / "read.py") + " " +
                                               vorn_test::quoted(file));
  EXPECT_NE(out.find("'Groove', 'Track 1 · Grand piano'"), std::string::npos) << out;
  EXPECT_NE(out.find("'Drums · " + kit_name("vorn-kit-basement") + "'"), std::string::npos) << out;
  // The newlines on both sides match a whole line, so 18 or 80 would not pass as 8.
  EXPECT_NE(out.find("\n8\n"), std::string::npos) << "four notes and four kicks: " << out;
  EXPECT_NE(out.find("\n90.0\n"), std::string::npos) << out;
  EXPECT_TRUE(vorn_test::shell("midicsv " + vorn_test::quoted(file) + " | grep -q End_of_file"));
}

}  // namespace
}  // namespace vorn_native_audio::bounce::midi
