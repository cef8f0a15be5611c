/*
 * Exports whole stem folders into temporary directories and checks the names, the WAV lengths, the
 * MIDI files, the guide text and what is left on disk after a refusal or a stop. export_stems runs
 * write_stems once and records its progress; its extra callback lets a test act during an export,
 * such as taking the target name or raising the stop flag. The result is then read back from disk,
 * with soxi for lengths and Python's mido for MIDI, so both have to be installed.
 */
#include "native-audio/src/bounce/stems.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native-audio/tests/bounce/bounce_rig.h"

namespace vorn_native_audio::bounce::stems {
namespace {

namespace fs = std::filesystem;
namespace songs = vorn_test::songs;
namespace lf = vorn_core::loop_format;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::shell;
using vorn_test::bounce::flag;
using vorn_test::bounce::Rig;
using vorn_test::bounce::song_of;

struct StemRun {
  vorn_base::Result<Stems> stems = std::unexpected(std::string("not run"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

StemRun export_stems(const song::Song& song, const song::Setup& setup, const fs::path& to, StopFlag stop = nullptr,
                 std::function<void(std::uint64_t, std::uint64_t)> also = {}) {
  StemRun run;
  run.stems = write_stems(song, setup, false, "My Song", to, std::move(stop), [&](std::uint64_t done, std::uint64_t of) {
    run.progress.emplace_back(done, of);
    if (also) also(done, of);
  });
  return run;
}

// Every file under `folder`, as paths relative to it.
std::set<std::string> tree(const fs::path& folder) {
  // Folders are listed as entries of their own, which is why the expected sets name both "MIDI"
  // and "MIDI/Drums.mid". The walk throws if the folder does not exist, so success is asserted
  // first.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
  return out;
}

// soxi -s prints the number of samples per channel, which is the number of frames. If it prints
// nothing, stoull throws and the test fails.
std::uint64_t frames_of(const fs::path& wav) { return std::stoull(output_of("soxi -s " + quoted(wav))); }

TEST(StemNames, FileAndFolderNames) {
  // Entry 3 becomes "04", counted from one, and its slash a space. Track 5 lies beyond the four
  // entries and is named like one whose entry is empty.
  const std::vector<std::optional<std::string>> names = {std::nullopt, "Keys", std::nullopt, "Bass/Line"};
  EXPECT_EQ(file_name(names, Strip::of_track(3)), "04 Bass Line");
  EXPECT_EQ(file_name(names, Strip::of_track(0)), "01 Track 1");
  EXPECT_EQ(file_name(names, Strip::of_track(5)), "06 Track 6");
  EXPECT_EQ(file_name(names, Strip::drums()), "Drums");
  EXPECT_EQ(folder_name("A/B: song"), "A B  song stems");
  EXPECT_EQ(folder_name(""), "Song stems");
}

TEST(StemInfo, TheLengthLineCountsMinutesSecondsAndFrames) {
  const song::Song song = song_of(songs::drums_only(), 120);
  Rendered r;
  // At 48 kHz this is 150.72 s, shown as 2:30.720; the 240000 frames further down are 5 s, shown
  // as 0:05.000 with the seconds padded.
  r.frames = 7'234'560;
  r.sample_rate = 48000;
  const std::string text = info("T", song, r, false, strips(song), std::nullopt);
  EXPECT_NE(text.find("Length: 2:30.720 (7234560 frames per WAV)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Tempo: 120 BPM\n"), std::string::npos);
  r.missing_takes = 2;
  r.frames = 48000 * 5;
  const std::string missing = info("T", song, r, true, strips(song), std::nullopt);
  EXPECT_NE(missing.find("Length: 0:05.000 ("), std::string::npos) << missing;
  EXPECT_NE(missing.find("Bit depth: 32-bit float\n"), std::string::npos);
  EXPECT_NE(missing.find("\n\nMissing recordings: 2. Those sections are silent.\n\nStart with the audio\n"),
            std::string::npos);
}

TEST(Stems, DrumsAloneGiveTheMixAndTwoDrumStemsOfOneLength) {
  Rig rig;
  vorn_test::TempFolder out;
  const fs::path to = out / "Drums stems";
  const StemRun run = export_stems(song_of(songs::drums_only()), rig.setup, to);
  ASSERT_TRUE(run.stems) << run.stems.error();
  EXPECT_EQ(run.stems->strips, std::vector<Strip>{Strip::drums()});
  // One mix and two files for the one strip make three steps, with a report of 0 before the first.
  // Three strips, as in the next test, make 1 + 2 * 3 = 7 files.
  EXPECT_EQ(run.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(tree(to), (std::set<std::string>{"Mix.wav", "As heard", "As heard/Drums.wav", "Dry", "Dry/Drums.wav",
                                             "My Song.mid", "MIDI", "MIDI/Drums.mid", "info.txt"}));
  for (const char* f : {"Mix.wav", "As heard/Drums.wav", "Dry/Drums.wav"})
    EXPECT_EQ(frames_of(to / f), run.stems->frames) << f;
  EXPECT_EQ(run.stems->sample_rate, 48000u);
  EXPECT_TRUE(vorn_test::hidden_names(out.path).empty()) << "the staging folder is gone";
}

TEST(Stems, ASoloedTrackPadsTheOthersAndTheGuideMatchesItsGoldenFile) {
  Rig rig;
  vorn_test::TempFolder out;
  lf::LoopData loop = songs::soloed_track();
  (*loop.names)[3] = "Bass/Line";
  const fs::path to = out / "stems";
  const StemRun run = export_stems(song_of(loop, 120), rig.setup, to);
  ASSERT_TRUE(run.stems) << run.stems.error();
  ASSERT_EQ(run.stems->strips.size(), 3u);
  std::set<std::uint64_t> lengths;
  for (const auto& name : tree(to))
    if (name.ends_with(".wav")) lengths.insert(frames_of(to / name));
  EXPECT_EQ(lengths, (std::set<std::uint64_t>{run.stems->frames})) << "all seven files have one length";
  const std::string text = vorn_test::read_file(to / "info.txt");
  const std::string golden = vorn_test::read_file(fs::path(VORN_TEST_DATA_DIR) / "stems" / "info.txt");
  // The golden guide stands for a fixed length; the length line is checked apart.
  const auto length_line = [](const std::string& s) {
    const auto at = s.find("Length: ");
    return std::pair{at, s.find('\n', at)};
  };
  const auto [a, b] = length_line(text);
  const auto [ga, gb] = length_line(golden);
  // Cuts the length line out of both texts and joins the rest, so each other character has to
  // match the golden file.
  EXPECT_EQ(text.substr(0, a) + text.substr(b), golden.substr(0, ga) + golden.substr(gb)) << text;
  EXPECT_NE(text.find("(" + std::to_string(run.stems->frames) + " frames per WAV)"), std::string::npos);
  for (const char* m : {"My Song.mid", "MIDI/01 Track 1.mid", "MIDI/02 Track 2.mid", "MIDI/04 Bass Line.mid"}) {
    EXPECT_TRUE(fs::exists(to / m)) << m;
    // mido raises an exception on a file it cannot parse, so Python then exits with an error.
    EXPECT_TRUE(shell("/usr/bin/python3 -c \"import mido, sys; mido.MidiFile(sys.argv[1])\" " + quoted(to / m))) << m;
  }
}

TEST(Stems, ASongWithoutNotesIsAudioOnly) {
  Rig rig;
  ASSERT_TRUE(songs::write_take(rig.audio.path));
  lf::LoopData loop = songs::blank();
  loop.kinds[2] = lf::TrackKind::Audio;
  loop.layers.push_back(songs::take_layer(songs::take_id, 0, 2));
  vorn_test::TempFolder out;
  const StemRun run = export_stems(song_of(loop), rig.setup, out / "s");
  ASSERT_TRUE(run.stems) << run.stems.error();
  EXPECT_EQ(tree(out / "s"), (std::set<std::string>{"Mix.wav", "As heard", "As heard/03 Track 3.wav", "Dry",
                                                    "Dry/03 Track 3.wav", "info.txt"}));
  EXPECT_TRUE(vorn_test::read_file(out / "s" / "info.txt")
                  .ends_with("\nThere are no notes to edit, so this folder contains audio only.\n"));
}

TEST(Stems, ATakenNameIsRefusedBeforeAndAtTheEnd) {
  Rig rig;
  vorn_test::TempFolder out;
  // A link to nowhere counts as absent for fs::exists, which follows links, yet its name is taken.
  // The empty progress list shows that the refusal comes before the first report.
  fs::create_symlink(out / "nowhere", out / "dangling");
  const StemRun dangling = export_stems(song_of(songs::drums_only()), rig.setup, out / "dangling");
  ASSERT_FALSE(dangling.stems);
  EXPECT_EQ(dangling.stems.error(), taken_text);
  EXPECT_EQ(dangling.progress.size(), 0u);

  // An empty folder appearing while the export ran is kept and refused.
  const fs::path to = out / "late";
  const StemRun late = export_stems(song_of(songs::drums_only()), rig.setup, to, nullptr, [&](std::uint64_t d, std::uint64_t t) {
    // Runs on the last report, when the files are rendered but the folder does not yet have its
    // final name.
    if (d == t) fs::create_directory(to);
  });
  ASSERT_FALSE(late.stems);
  EXPECT_EQ(late.stems.error(), taken_text);
  // On POSIX systems a plain rename of a folder replaces an empty one without an error, so an
  // empty folder is the case that needs this check.
  EXPECT_TRUE(fs::is_directory(to) && fs::is_empty(to));
  EXPECT_TRUE(vorn_test::hidden_names(out.path).empty());
}

TEST(Stems, AStopWhileFilesAreExtendedLeavesNothingAndALeftoverNameIsPassedOver) {
  Rig rig;
  vorn_test::TempFolder out;
  const StopFlag stop = flag();
  const StemRun stopped = export_stems(song_of(songs::soloed_track()), rig.setup, out / "s", stop,
                                   [&](std::uint64_t d, std::uint64_t t) {
                                     // Even on the last report a stop still counts: the export
                                     // gives up its own folder and the target name stays unused.
                                     if (d == t) stop->store(true);
                                   });
  ASSERT_FALSE(stopped.stems);
  EXPECT_EQ(stopped.stems.error(), stopped_text);
  EXPECT_FALSE(fs::exists(out / "s"));
  EXPECT_TRUE(vorn_test::hidden_names(out.path).empty());

  // A killed run of a process with this id left its staging folder behind.
  const std::string leftover =
      ".vorn-stems-" + std::to_string(::getpid()) + "-" + std::to_string(Staging::NEXT.load()) + ".tmp";
  // The name is built from the counter's present value, so the next export runs into it and must
  // move on to another name.
  fs::create_directory(out / leftover);
  vorn_test::write_file(out / leftover / "Mix.wav", "partial");
  const StemRun next = export_stems(song_of(songs::drums_only()), rig.setup, out / "s");
  ASSERT_TRUE(next.stems) << next.stems.error();
  // The leftover folder is the only hidden name and its file is unchanged: the export neither
  // reuses nor deletes it, and clears away its own.
  EXPECT_EQ(vorn_test::hidden_names(out.path), std::vector<std::string>{leftover});
  EXPECT_EQ(vorn_test::read_file(out / leftover / "Mix.wav"), "partial");
}

}  // namespace
}  // namespace vorn_native_audio::bounce::stems
