/*
 * Exports fixture songs as DAWproject archives and inspects the result from outside, with zipinfo,
 * unzip, xmllint and cmp, so the archive is judged by independent readers. `export_project` runs
 * an export and records its progress, `entries` and `valid` examine the file, and the later tests
 * cover refusals and stops, where nothing of the export may remain in the target folder. The tests
 * that validate the XML are skipped when the schemas are not found.
 */
#include "native-audio/src/bounce/dawproject/dawproject.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "native-audio/tests/bounce/bounce_rig.h"
#include "vorn-file/src/container/write.h"

namespace vorn_native_audio::bounce::dawproject {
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

// The published schemas live beside the repository, never in it.
const fs::path schemas = fs::path(VORN_TEST_DATA_DIR) / "../../../../shared/formats/dawproject";

// Starts out as an error, so a project whose export never ran cannot pass for a success. The
// progress pairs are steps done and steps in total.
struct Project {
  vorn_base::Result<Rendered> rendered = std::unexpected(std::string("not run"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// `also` runs inside the export's progress callback, after the pair is recorded, which lets a test
// change the folder at a chosen step of a running export. The title contains double quotes to try
// out their handling.
Project export_project(const song::Song& song, const song::Setup& setup, const fs::path& to, StopFlag stop = nullptr,
                       std::function<void(std::uint64_t, std::uint64_t)> also = {}) {
  Project p;
  p.rendered = write_dawproject(song, setup, "A \"title\"", to, std::move(stop), [&](std::uint64_t d, std::uint64_t t) {
    p.progress.emplace_back(d, t);
    if (also) also(d, t);
  });
  return p;
}

// The entries as zipinfo lists them, each with whether it is stored.
std::vector<std::string> entries(const fs::path& archive) {
  std::vector<std::string> names;
  // With -1 zipinfo prints bare names, one a line, in the order of the archive's directory, so
  // comparing the result with a list checks the order as well as the names.
  std::istringstream lines(output_of("zipinfo -1 " + quoted(archive)));
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

::testing::AssertionResult valid(const fs::path& archive, const fs::path& scratch) {
  // unzip -t reads all entries and checks their checksums, so a damaged archive fails here before
  // its contents are looked at.
  if (!shell("unzip -tq " + quoted(archive))) return ::testing::AssertionFailure() << "unzip -t";
  const std::string verbose = output_of("zipinfo -v " + quoted(archive));
  std::size_t stored = 0, at = 0;
  while ((at = verbose.find("compression method:", at)) != std::string::npos) {
    // The 19 is the length of the text searched for, so this looks at the first word after it,
    // which zipinfo gives as none for an entry kept uncompressed.
    if (verbose.compare(verbose.find_first_not_of(' ', at + 19), 4, "none") == 0) ++stored;
    // Steps past the start of this match; otherwise `find` would return the same place for ever.
    ++at;
  }
  // A single compressed entry makes the two counts differ. zipinfo output without the expected
  // text also fails, since `stored` then stays 0.
  if (stored != entries(archive).size()) return ::testing::AssertionFailure() << "not every entry is stored";
  fs::create_directories(scratch);
  // -o overwrites without asking, as a prompt would hang the test.
  if (!shell("unzip -oq " + quoted(archive) + " project.xml metadata.xml -d " + quoted(scratch)))
    return ::testing::AssertionFailure() << "unzip";
  if (!shell("xmllint --noout --schema " + quoted(schemas / "Project.xsd") + " " + quoted(scratch / "project.xml")))
    return ::testing::AssertionFailure() << "project.xml against Project.xsd";
  if (!shell("xmllint --noout --schema " + quoted(schemas / "MetaData.xsd") + " " + quoted(scratch / "metadata.xml")))
    return ::testing::AssertionFailure() << "metadata.xml against MetaData.xsd";
  return ::testing::AssertionSuccess();
}

TEST(DawprojectExport, EveryFixtureSongPacksAValidArchiveInEntryOrder) {
  if (!fs::exists(schemas / "Project.xsd")) GTEST_SKIP() << "the DAWproject schemas are not beside the repository";
  Rig rig;
  ASSERT_TRUE(songs::write_take(rig.audio.path));
  vorn_test::TempFolder out;
  struct Case {
    const char* name;
    lf::LoopData loop;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"synth", songs::synth_track(), {"project.xml", "metadata.xml", "audio/mix.wav", "audio/track-1.wav"}},
      {"drums only", songs::drums_only(), {"project.xml", "metadata.xml", "audio/mix.wav", "audio/drums.wav"}},
      {"drum pattern", songs::drum_pattern(), {"project.xml", "metadata.xml", "audio/mix.wav", "audio/track-1.wav", "audio/drums.wav"}},
      {"custom", songs::custom_track(), {"project.xml", "metadata.xml", "audio/mix.wav", "audio/track-1.wav", "audio/track-2.wav", "audio/track-4.wav"}},
      {"soloed", songs::soloed_track(), {"project.xml", "metadata.xml", "audio/mix.wav", "audio/track-1.wav", "audio/track-2.wav", "audio/track-4.wav"}},
      {"take", songs::take_with_drums(), {"project.xml", "metadata.xml", "audio/mix.wav", "audio/track-3.wav", "audio/drums.wav", "audio/recording-1.wav"}},
  };
  for (const Case& c : cases) {
    const fs::path to = out / (std::string(c.name) + ".dawproject");
    const Project p = export_project(song_of(c.loop), rig.setup, to);
    ASSERT_TRUE(p.rendered) << c.name << ": " << p.rendered.error();
    EXPECT_EQ(entries(to), c.entries) << c.name;
    EXPECT_TRUE(valid(to, out / (std::string(c.name) + "-xml"))) << c.name;
    // The number of stems: all entries less the two XML files and the mix, and less a recording if
    // there is one. The take song has 6 - 3 - 1 = 2 stems and so 4 steps in total; the synth song
    // has 1 and 3. Just the last entry is checked, so a case may list one recording at most, at
    // the end.
    const std::uint64_t n = c.entries.size() - 3 - (c.entries.back().starts_with("audio/recording") ? 1 : 0);
    EXPECT_EQ(p.progress.front(), (std::pair<std::uint64_t, std::uint64_t>{0, n + 2})) << c.name;
    EXPECT_EQ(p.progress.back(), (std::pair<std::uint64_t, std::uint64_t>{n + 2, n + 2})) << c.name;
  }
  EXPECT_TRUE(vorn_test::hidden_names(out.path).empty());
}

// The layers meet b, then a, then b again. Numbers follow that order, so b is recording 1 and a is
// recording 2, while the entries are sorted by id, which puts recording-2.wav first. The third
// layer reuses b's entry instead of adding another.
TEST(DawprojectExport, RecordingsArePackedOnceNumberedAsMetAndListedById) {
  if (!fs::exists(schemas / "Project.xsd")) GTEST_SKIP() << "the DAWproject schemas are not beside the repository";
  Rig rig;
  ASSERT_TRUE(songs::write_take(rig.audio.path, "b", 0.5));
  ASSERT_TRUE(songs::write_take(rig.audio.path, "a", 0.5));
  lf::LoopData loop = songs::blank();
  // The index starts at 0, so this is the track whose stem appears as track-3.wav.
  loop.kinds[2] = lf::TrackKind::Audio;
  loop.layers.push_back(songs::take_layer("b", 0, 1));
  loop.layers.push_back(songs::take_layer("a", 2, 1));
  loop.layers.push_back(songs::take_layer("b", 4, 1));
  vorn_test::TempFolder out;
  const Project p = export_project(song_of(loop), rig.setup, out / "p.dawproject");
  ASSERT_TRUE(p.rendered) << p.rendered.error();
  EXPECT_EQ(entries(out / "p.dawproject"),
            (std::vector<std::string>{"project.xml", "metadata.xml", "audio/mix.wav", "audio/track-3.wav",
                                      "audio/recording-2.wav", "audio/recording-1.wav"}));
  EXPECT_TRUE(valid(out / "p.dawproject", out / "xml"));
  EXPECT_TRUE(shell("unzip -p " + quoted(out / "p.dawproject") + " audio/recording-1.wav | cmp - " +
                    quoted(rig.audio / "b.wav")))
      << "b, met first, is recording 1, copied unchanged";
}

TEST(DawprojectExport, RefusesMissingRecordingsAndATakenNameAndLeavesNothing) {
  Rig rig;
  vorn_test::TempFolder out;
  // Without a folder the export cannot look for any take, which is a different error from a folder
  // that lacks the recording, tried next.
  rig.setup.audio.reset();
  const Project no_folder = export_project(song_of(songs::audio_take()), rig.setup, out / "p.dawproject");
  ASSERT_FALSE(no_folder.rendered);
  EXPECT_EQ(no_folder.rendered.error(), "The song's takes have no folder.");
  rig.setup.audio = rig.audio.path;
  const Project missing = export_project(song_of(songs::audio_take("gone")), rig.setup, out / "p.dawproject");
  ASSERT_FALSE(missing.rendered);
  EXPECT_EQ(missing.rendered.error(), "Recording gone is missing from this song.");
  EXPECT_TRUE(vorn_test::hidden_names(out.path).empty());

  // The name is taken before the export starts, unlike the case below, where it is taken while the
  // export runs.
  vorn_test::write_file(out / "there.dawproject", "theirs");
  const Project there = export_project(song_of(songs::drums_only()), rig.setup, out / "there.dawproject");
  ASSERT_FALSE(there.rendered);
  EXPECT_EQ(there.rendered.error(), taken_text);

  const fs::path to = out / "late.dawproject";
  const Project late = export_project(song_of(songs::drums_only()), rig.setup, to, nullptr,
                                      [&](std::uint64_t d, std::uint64_t t) {
                                        // True one step before the end: this song has 1 stem, so 3
                                        // steps, and the file appears at 2 of 3. The name was free
                                        // when the export began, so the refusal has to come when
                                        // the finished archive is put in place, and the other
                                        // file's contents must survive.
                                        if (d + 1 == t) vorn_test::write_file(to, "made meanwhile");
                                      });
  ASSERT_FALSE(late.rendered);
  EXPECT_EQ(late.rendered.error(), taken_text);
  EXPECT_EQ(vorn_test::read_file(to), "made meanwhile");
  EXPECT_TRUE(vorn_test::hidden_names(out.path).empty());
}

// Checks the stop at three levels, with the flag raised beforehand: the writer reports the stop's
// text, the container's zip function fails when given that writer, and a whole export ends with
// the stop's text again.
TEST(DawprojectExport, AStopDuringTheArchiveWriteIsWhatTheWriterSays) {
  vorn_test::TempFolder out;
  const StopFlag stop = flag(true);
  StoppableWriter writer(1, stop);
  auto refused = writer.write("bytes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), stopped_text);
  // The container turns it into an error of its own; the export shows the stop.
  const std::vector<vorn_file::container::write::Item> items{{"a.txt", std::string("x")}};
  EXPECT_FALSE(vorn_file::container::write::write_zip(writer, items));

  Rig rig;
  const Project stopped = export_project(song_of(songs::drums_only()), rig.setup, out / "p.dawproject", stop);
  ASSERT_FALSE(stopped.rendered);
  EXPECT_EQ(stopped.rendered.error(), stopped_text);
  // With the flag already set, the export gives up before it reports even its first step of 0.
  EXPECT_TRUE(stopped.progress.empty());
}

}  // namespace
}  // namespace vorn_native_audio::bounce::dawproject
