// The reference bank and an instrument's own zones as an offline render
// publishes them: FLAC and WAV files made here with sox and `flac`.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "instrument-lab/src/render/song.h"
#include "instrument-lab/tests/render_fixtures.h"
#include "instrument-lab/tests/tools.h"

namespace render = vorn_instrument_lab::render;
using vorn_instrument_lab::phrase::Note;

namespace {

// One FLAC key per (key, layer) the legacy piano asks for near middle C.
void make_bank(const lab_test::TempDir& dir, const std::string& manifest) {
  // The temporary stream closes at the end of this statement, so the manifest is fully written
  // before a render opens it.
  std::ofstream(dir / "manifest.json") << manifest;
}

// Writes a WAV with sox and encodes it with flac, which runs only if sox succeeded; true means the
// whole command did. Dither is switched off so that the samples carry no random noise. The path
// stands in single quotes in the shell command, so the name must not contain one.
bool make_flac(const lab_test::TempDir& dir, const std::string& name, double hz) {
  const std::string stem = (dir / name).string();
  return lab_test::run("sox -D -n -r 44100 -c 2 -b 16 '" + stem + ".wav' synth 1.0 sine " + std::to_string(hz) +
                       " fade 0 1.0 0.8 vol 0.1 && flac -s -f -o '" + stem + ".flac' '" + stem + ".wav'")
      .has_value();
}

// Strikes one key twice, 0.1 s apart and 0.3 s long, so the second note starts while the first is
// still held. No instrument folder is given: the recordings can only come from the bank.
std::expected<render::RenderedSong, std::string> piano(const std::filesystem::path& samples, double key = 60) {
  render::Song song;
  song.lead = render::Lead{render::Definition{vorn_dsp::instrument::Instrument::Piano},
                           lab_test::notes({Note{key, 0.8, 0.0, 0.3}, Note{key, 0.8, 0.1, 0.3}}, 0.2)};
  return lab_test::render_song(song, samples, std::nullopt);
}

}  // namespace

// Takes the bank one step further each time: no path, then a folder without a manifest, then a
// manifest that lists nothing for the keys asked for. Each has an error of its own.
TEST(RenderRecording, TheLegacyPianoNeedsItsBank) {
  const auto none = piano("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "this legacy sampled piano requires an external bank; use --samples <dir> or VORN_PIANO_ASSETS");
  const lab_test::TempDir dir;
  const auto missing = piano(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "sampled instruments need the recordings (" + dir.path().string() +
                                 "): No such file or directory");
  // Neither -60 nor 60.5 serves as a key, so these rows leave the bank without a sample, and the
  // error names a key. The file they list is never made here, and it is not what the render
  // complains about.
  make_bank(dir, R"({"samples": [{"midi": -60, "layer": 1, "file": "a.flac"}, {"midi": 60.5, "layer": 1, "file": "a.flac"}]})");
  const auto unnamed = piano(dir.path());
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().starts_with("no sample for key ")) << unnamed.error();
  EXPECT_TRUE(unnamed.error().ends_with(" in the reference bank")) << unnamed.error();
}

TEST(RenderRecording, BankKeysPublishOncePerRender) {
  const lab_test::TempDir dir;
  // Every key and layer near middle C names one file.
  std::string rows;
  // 25 keys of 16 layers give 400 rows, all naming c.flac, so one recording serves whichever key
  // and layer the piano picks around 60.
  for (int key = 48; key <= 72; ++key)
    for (int layer = 0; layer < 16; ++layer)
      rows += std::string(rows.empty() ? "" : ",") + R"({"midi": )" + std::to_string(key) + R"(, "layer": )" +
              std::to_string(layer) + R"(, "file": "c.flac"})";
  make_bank(dir, R"({"samples": [)" + rows + "]}");
  ASSERT_TRUE(make_flac(dir, "c", 261.63));
  const auto a = piano(dir.path());
  ASSERT_TRUE(a) << a.error();
  EXPECT_GT(lab_test::peak(a->left), 1e-3f);
  EXPECT_EQ(a->unapplied, 0u);
  const auto b = piano(dir.path());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->left, b->left);
}

namespace {

// One zone covers keys 0 to 127 with its root at 60, so both notes of zones() draw on a.wav, the
// second from two keys above the root. The file name is relative and means nothing without the
// instrument's folder.
constexpr std::string_view zoned = R"({
  "format": "vorn.instrument/1", "id": "test-zones", "name": "Test zones", "gm_program": 1, "license": "CC0-1.0",
  "voice": {
    "sources": [{"type": "samples", "zones": [{"file": "a.wav", "root_key": 60, "keys": {"lowest": 0, "highest": 127}}]}],
    "chain": [], "envelope": {"level": 0.5}, "ends": "samples"
  },
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
  "controls": {"attack": {"seconds": "0.002 + attack"}, "release": {"seconds": "release", "inverse": "heard"}}
})";

// The reverse of piano(): the bank path stays empty and the folder is what varies.
std::expected<render::RenderedSong, std::string> zones(const std::optional<std::filesystem::path>& folder) {
  render::Song song;
  song.lead = render::Lead{render::Definition{std::string(zoned)},
                           lab_test::notes({Note{60, 0.8, 0.0, 0.3}, Note{62, 0.8, 0.1, 0.3}}, 0.2)};
  return lab_test::render_song(song, "", folder);
}

}  // namespace

TEST(RenderRecording, OwnZonesComeFromTheInstrumentFolder) {
  // Run before any file exists, and the error names the zone's file and the option that is
  // wanting, not a failed read.
  const auto without = zones(std::nullopt);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "sample zone 'a.wav' needs the instrument's folder (Options::folder)");
  const lab_test::TempDir dir;
  // A mono WAV at 48000 Hz, where the bank's files are stereo FLAC at 44100, so this also covers a
  // zone with a single channel.
  ASSERT_TRUE(lab_test::run("sox -D -n -r 48000 -c 1 -b 16 '" + (dir / "a.wav").string() +
                            "' synth 1.0 sine 261.63 fade 0 1.0 0.8 vol 0.2"));
  const auto mono = zones(dir.path());
  ASSERT_TRUE(mono) << mono.error();
  EXPECT_GT(lab_test::peak(mono->left), 1e-3f);
  EXPECT_EQ(mono->unapplied, 0u);
}
