/*
 * Checks how leftover partial files are turned into finished takes after a recording was cut off.
 * The helpers write a partial file without finishing it and set its age, since recovery goes by
 * modification time. The tests then look at the returned reports, the repaired audio files, the
 * side files and the leftovers that must stay untouched.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "native-audio/src/audio_input/writer.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace writer = vorn_native_audio::audio_input::writer;
namespace wav = vorn_native_audio::audio_input::wav;
namespace fs = std::filesystem;
using vorn_test::read_file;
using vorn_test::write_file;

// A take abandoned mid-recording: `frames` mono frames at 100 Hz, patched each second.
void abandoned(const fs::path& partial, std::size_t frames) {
  auto w = wav::WavWriter::create(partial, 100, 1);
  ASSERT_TRUE(w.has_value());
  // The writer goes out of scope unfinished, so the header keeps the count of its last patch: 250
  // frames at 100 Hz leave a count of 200, and 50 frames leave a count of 0.
  for (std::size_t i = 0; i < frames; i += 10) {
    ASSERT_TRUE(w->write_frames(std::vector<float>(10, 0.5f)).has_value());
  }
}

// Sets the file's times `seconds_ago` into the past; the instant set.
timespec age(const fs::path& p, double seconds_ago) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = static_cast<std::int64_t>(seconds_ago * 1e9);
  // Subtracting in whole nanoseconds before splitting keeps the nanosecond part from going
  // negative: 10 s and 200 ms less half a second gives 9 s and 700 ms.
  std::int64_t total = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec - ns;
  timespec then{static_cast<time_t>(total / 1'000'000'000), static_cast<long>(total % 1'000'000'000)};
  const timespec times[2] = {then, then};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  return then;
}

TEST(RecoverPartials, AMissingFolderGivesNothing) {
  EXPECT_TRUE(writer::recover_partials("/no/such/takes", {}).empty());
}

TEST(RecoverPartials, RepairsOldLeftoversInPathOrderWithTheirTimeAndASideFile) {
  vorn_test::TempFolder dir;
  abandoned(dir / "take-2.wav.partial", 250);
  abandoned(dir / "take-10.wav.partial", 120);
  const timespec when = age(dir / "take-2.wav.partial", 4);
  age(dir / "take-10.wav.partial", 60);
  const auto reports = writer::recover_partials(dir.path, {});
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports[0].id, "take-10");  // path order: "take-10" sorts before "take-2"
  // Of the 250 frames written only the 200 counted in the header are recovered.
  EXPECT_EQ(reports[1], (writer::TakeReport{std::nullopt, std::nullopt, "take-2", dir / "take-2.wav", std::nullopt,
                                            200, 0, 0, 100, 1, false, true}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "take-2.wav").c_str(), &st), 0);
  // The repaired file keeps the leftover's modification time to the nanosecond, so a take still
  // shows when it was recorded and not when it was recovered.
  EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
  // The side file holds the same time cut down to milliseconds: 999,999 ns past a full second adds
  // nothing.
  const std::int64_t ms = std::int64_t{when.tv_sec} * 1'000 + when.tv_nsec / 1'000'000;
  EXPECT_EQ(read_file(dir / "take-2.json"),
            "{\n  \"version\": 1,\n  \"id\": \"take-2\",\n  \"rate\": 100,\n  \"channels\": 1,\n  \"frames\": 200,\n"
            "  \"drift\": 1.0,\n  \"recovered\": true,\n  \"truncated\": true,\n  \"recordedMs\": " +
                std::to_string(ms) + "\n}");
  EXPECT_FALSE(fs::exists(dir / "take-2.wav.partial"));
  EXPECT_EQ(wav::read_wav(dir / "take-10.wav")->frames, 100U);
}

TEST(RecoverPartials, LeavesYoungHiddenListedAndEmptyLeftoversAlone) {
  vorn_test::TempFolder dir;
  // At 150 frames each of these has one patched second, so only its age, its name or the list
  // passed in can keep it from being recovered.
  for (const char* name : {"young.wav.partial", "._hidden.wav.partial", "busy.wav.partial"}) {
    abandoned(dir / name, 150);
  }
  age(dir / "young.wav.partial", 2);
  age(dir / "._hidden.wav.partial", 60);
  age(dir / "busy.wav.partial", 600);
  abandoned(dir / "empty.wav.partial", 50);  // never patched: the header counts no frame
  age(dir / "empty.wav.partial", 60);
  const std::string empty_before = read_file(dir / "empty.wav.partial");
  EXPECT_TRUE(writer::recover_partials(dir.path, {"busy"}).empty());
  for (const char* name : {"young.wav.partial", "._hidden.wav.partial", "busy.wav.partial", "empty.wav.partial"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  // Left alone means byte for byte, not merely still present.
  EXPECT_EQ(read_file(dir / "empty.wav.partial"), empty_before);
  // Two seconds old was too young and four is old enough. Nothing else changes, so age was the
  // only thing holding this one back.
  age(dir / "young.wav.partial", 4);
  EXPECT_EQ(writer::recover_partials(dir.path, {"busy"}).size(), 1U);
}

TEST(RecoverPartials, AFinishedTakeDeletesItsSmallerLeftoverAndAnOldSideFileStays) {
  vorn_test::TempFolder dir;
  // Beside a finished take the sizes decide: the 800-byte leftover is smaller than its 1,000-byte
  // take and is deleted, while the 2,000-byte one may hold more audio and stays. Neither gives a
  // report.
  write_file(dir / "a.wav", std::string(1'000, 'x'));
  write_file(dir / "a.wav.partial", std::string(800, 'x'));
  write_file(dir / "b.wav", std::string(1'000, 'x'));
  write_file(dir / "b.wav.partial", std::string(2'000, 'x'));
  abandoned(dir / "c.wav.partial", 100);
  write_file(dir / "c.json", "{\"kept\": true}");
  for (const char* name : {"a.wav.partial", "b.wav.partial", "c.wav.partial"}) age(dir / name, 60);
  const auto reports = writer::recover_partials(dir.path, {});
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].id, "c");
  EXPECT_FALSE(fs::exists(dir / "a.wav.partial"));
  EXPECT_TRUE(fs::exists(dir / "b.wav.partial"));
  // The take is recovered, but a side file that already exists must not be overwritten.
  EXPECT_EQ(read_file(dir / "c.json"), "{\"kept\": true}");
}

}  // namespace
