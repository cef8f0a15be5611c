/*
 * Runs whole exports through write_audio_stoppable and judges the results by external tools, by
 * the stages reported on the way and by what is left on disk. The fixture supplies a setup with a
 * recorded take and a separate output folder, and the write helper collects the result and the
 * stages of one run. The tests cover finished files, timing and pitch, a stop during or before
 * rendering, and refusals that must come before the first stage.
 */
#include "native-audio/src/bounce/encode/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "native-audio/src/bounce/publish.h"
#include "native-audio/tests/bounce/bounce_rig.h"

namespace vorn_native_audio::bounce::encode {
namespace {

namespace fs = std::filesystem;
namespace songs = vorn_test::songs;
using vorn_base::Result;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::shell;
using vorn_test::bounce::flag;
using vorn_test::bounce::Rig;
using vorn_test::bounce::song_of;

const char* const python = "/usr/bin/python3";
const fs::path checker = fs::path(VORN_TEST_DATA_DIR).parent_path() / "bounce/encode/wav_check.py";

// The static loads the library on the first call and keeps the outcome, including a failure, for
// later calls. The returned pointer refers into that static, so it stays valid between tests.
Result<const mp3::Mp3Addon*> real_addon() {
  static auto loaded = mp3::Mp3Addon::load(VORN_MP3_LIBRARY);
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// The result starts as an error, so an Export that was not filled in reads as a failed run.
struct Export {
  vorn_base::Result<Rendered> rendered = std::unexpected(std::string("not run"));
  std::vector<Stage> stages;
};

// The stage is recorded before the extra hook runs, so a hook that raises the stop flag still
// leaves its triggering stage in the list.
Export write(const song::Song& song, const song::Setup& setup, AudioFormat format, const fs::path& to,
             StopFlag stop = nullptr, std::function<void(const Stage&)> also = {}) {
  Export out;
  out.rendered = write_audio_stoppable(
      song, setup, format, to, std::move(stop),
      [&](const Stage& s) {
        out.stages.push_back(s);
        if (also) also(s);
      },
      real_addon);
  return out;
}

// Lists the entries whose names begin with the export's temporary prefix; rfind with position 0
// matches at the start only. An empty list means that no temporary file was left behind.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".vorn-export-", 0) == 0) names.push_back(e.path().filename().string());
  return names;
}

// GoogleTest builds a new fixture for each test, so every test has its own folders and the take is
// written before its body runs. Exports go to a different folder from the take, which keeps the
// leftover check to the export's own files.
struct Exports : ::testing::Test {
  Rig rig;
  vorn_test::TempFolder out;
  void SetUp() override { ASSERT_TRUE(songs::write_take(rig.audio.path)); }
};

TEST_F(Exports, EveryFormatPassesItsCheckerAndTheLosslessOnesRepeatByteForByte) {
  const song::Song song = song_of(songs::take_with_drums());
  struct Case {
    AudioFormat format;
    const char* name;
    std::string check;  // a shell command over the file, "{}" for its path
  };
  const Case cases[] = {
      {AudioFormat::Wav24, "a.wav", "soxi {}"},
      {AudioFormat::WavFloat, "a-float.wav", "soxi {}"},
      {AudioFormat::Aiff, "a.aiff", "soxi {}"},
      {AudioFormat::Flac, "a.flac", "flac -t -s {}"},
      {AudioFormat::Mp3, "a.mp3", "mp3val {} | grep -vq WARNING"},
      {AudioFormat::M4a, "a.m4a", "ffprobe -v error -show_streams {} | grep -q codec_name=aac"},
  };
  // Zero means that no format has finished yet. The first case sets the count and the later ones
  // must match it.
  std::uint64_t frames = 0;
  for (const Case& c : cases) {
    const fs::path file = out / c.name;
    const Export e = write(song, rig.setup, c.format, file);
    ASSERT_TRUE(e.rendered) << c.name << ": " << e.rendered.error();
    std::string command = c.check;
    // Each command must contain the placeholder: without it find gives npos and replace throws.
    // The path is quoted before it goes to the shell.
    command.replace(command.find("{}"), 2, quoted(file));
    EXPECT_TRUE(shell(command)) << c.name;
    if (frames == 0) frames = e.rendered->frames;
    EXPECT_EQ(e.rendered->frames, frames) << c.name << ": every format renders the same song";
    ASSERT_FALSE(e.stages.empty());
    // Rendering must reach exactly 1.0 directly before Finishing, and Finishing must come once and
    // last. A progress display can rely on this order.
    EXPECT_EQ(e.stages.back(), Stage(Finishing{}));
    EXPECT_EQ(std::count(e.stages.begin(), e.stages.end(), Stage(Finishing{})), 1);
    EXPECT_EQ(e.stages[e.stages.size() - 2], Stage(Rendering{1.0}));
  }
  EXPECT_TRUE(leftovers(out.path).empty());
  EXPECT_EQ(output_of("soxi -s " + quoted(out / "a.wav")), std::to_string(frames) + "\n");

  // Twice: the same bytes.
  for (const Case& c : {cases[0], cases[2], cases[3]}) {
    // The repeat gets its own name so that the first file is still there for cmp. Equal bytes
    // require that neither the dither nor the header changes from run to run.
    const fs::path again = out / (std::string("again-") + c.name);
    ASSERT_TRUE(write(song, rig.setup, c.format, again).rendered);
    EXPECT_TRUE(shell("cmp " + quoted(out / c.name) + " " + quoted(again))) << c.name;
  }
  // The three 24-bit files hold the same values: one dither, one seed.
  const std::string wav = output_of("sox " + quoted(out / "a.wav") + " -t s32 - | md5sum");
  // Converting to raw 32-bit samples removes headers and byte order, so equal sums mean equal
  // sample values in files of different formats.
  EXPECT_EQ(output_of("sox " + quoted(out / "a.aiff") + " -t s32 - | md5sum"), wav);
  EXPECT_TRUE(shell("flac -d -s -f -o " + quoted(out / "decoded.wav") + " " + quoted(out / "a.flac")));
  EXPECT_EQ(output_of("sox " + quoted(out / "decoded.wav") + " -t s32 - | md5sum"), wav);
}

TEST_F(Exports, TheWavHoldsTheTakeInTuneTheKicksOnTheirBeatsAndTheSongWithItsTail) {
  const fs::path file = out / "song.wav";
  const Export e = write(song_of(songs::take_with_drums()), rig.setup, AudioFormat::Wav24, file);
  ASSERT_TRUE(e.rendered) << e.rendered.error();
  std::istringstream report(
      output_of(std::string(python) + " " + quoted(checker) + " " + quoted(file) + " 120 4 6 0,1,2,3"));
  std::string word;
  double hz = 0;
  std::uint64_t frames = 0;
  int onsets = 0;
  // The checker's report is a stream of words, each known one followed by its numbers: one after
  // frames and pitch, two after onset. Other words are passed over.
  while (report >> word) {
    if (word == "frames") report >> frames;
    if (word == "pitch") report >> hz;
    if (word == "onset") {
      double beat = 0, ms = 0;
      report >> beat >> ms;
      EXPECT_LE(std::abs(ms), 2.0) << "the kick of beat " << beat;
      ++onsets;
    }
  }
  // The count is needed because the 2 ms check runs inside the loop, and a report without onsets
  // would pass it unseen.
  EXPECT_EQ(onsets, 4);
  // The distance is in cents, 1200 to the octave, so 3 cents allow about 0.17 percent, or 0.76 Hz
  // at 440 Hz. If no pitch was reported, hz is 0, the logarithm is minus infinity and the check
  // fails.
  EXPECT_NEAR(1200.0 * std::log2(hz / songs::take_hz), 0.0, 3.0) << hz << " Hz";
  EXPECT_EQ(frames, e.rendered->frames);
  EXPECT_EQ(e.rendered->song_frames, 4u * 48000u) << "eight beats at 120 BPM";
  EXPECT_GT(frames, e.rendered->song_frames) << "and its tail";
}

TEST_F(Exports, AStopLeavesNothingAndTheOldFileAsItWas) {
  const fs::path file = out / "kept.wav";
  vorn_test::write_file(file, "old");
  // The test keeps its own handle to the flag, since the callback must set it while the export is
  // running.
  const StopFlag stop = flag();
  const Export e = write(song_of(songs::take_with_drums()), rig.setup, AudioFormat::Flac, file, stop,
                         [&](const Stage& s) {
                           // The stage type is tested first because std::get throws on another
                           // alternative. Waiting for a fraction above 0.3 makes the stop arrive
                           // in the middle of rendering.
                           if (std::holds_alternative<Rendering>(s) && std::get<Rendering>(s).fraction > 0.3)
                             stop->store(true);
                         });
  ASSERT_FALSE(e.rendered);
  EXPECT_EQ(e.rendered.error(), stopped_text);
  EXPECT_EQ(std::count(e.stages.begin(), e.stages.end(), Stage(Finishing{})), 0);
  // The earlier content must survive, so the destination may not be touched before the export has
  // succeeded.
  EXPECT_EQ(vorn_test::read_file(file), "old");
  EXPECT_TRUE(leftovers(out.path).empty());
  EXPECT_TRUE(rig.link_folders().empty());

  // Here the flag is raised before the call, so the export must end with the same error and
  // without creating the destination.
  const Export early = write(song_of(songs::synth_track()), rig.setup, AudioFormat::Wav24, out / "new.wav", flag(true));
  ASSERT_FALSE(early.rendered);
  EXPECT_EQ(early.rendered.error(), stopped_text);
  EXPECT_FALSE(fs::exists(out / "new.wav"));
  EXPECT_TRUE(leftovers(out.path).empty());
}

TEST_F(Exports, AFolderDestinationFailsBeforeAnyFrameAndMp3WithoutItsAddOnBeforePreparing) {
  fs::create_directory(out / "folder.wav");
  const Export folder = write(song_of(songs::synth_track()), rig.setup, AudioFormat::Wav24, out / "folder.wav");
  ASSERT_FALSE(folder.rendered);
  EXPECT_EQ(folder.rendered.error(), publish::not_regular_text);
  // No stage at all shows that the destination is examined before any progress is reported.
  EXPECT_TRUE(folder.stages.empty());

  rig.setup.audio.reset();  // a take without a folder would fail the preparation
  std::vector<Stage> stages;
  // Called directly because the write helper always passes the real add-on loader. The missing
  // audio folder would give a different error, so receiving missing_text proves that the add-on is
  // asked for first. The variable mp3 does not hide the namespace in mp3::, since a name before ::
  // is looked up among namespaces and types only.
  auto mp3 = write_audio_stoppable(
      song_of(songs::take_with_drums()), rig.setup, AudioFormat::Mp3, out / "a.mp3", nullptr,
      [&](const Stage& s) { stages.push_back(s); },
      []() -> Result<const mp3::Mp3Addon*> { return std::unexpected(std::string(mp3::missing_text)); });
  ASSERT_FALSE(mp3);
  EXPECT_EQ(mp3.error(), mp3::missing_text);
  EXPECT_TRUE(stages.empty());
  EXPECT_FALSE(fs::exists(out / "a.mp3"));
  EXPECT_TRUE(leftovers(out.path).empty());
}

}  // namespace
}  // namespace vorn_native_audio::bounce::encode
