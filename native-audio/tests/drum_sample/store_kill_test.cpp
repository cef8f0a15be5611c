// A kit write, a pad import or an instrument install killed at any moment
// leaves what a reader finds whole: the old file or the new one (or none for
// a first write), a stored sample under its own hash or none, an instrument
// folder complete or absent. Leftovers may stay, but only hidden, so no
// listing and no library watcher ever meets one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "vorn-file/src/hash.h"
#include "instrument/src/library/walk.h"
#include "native-audio/src/drum_sample/kits.h"
#include "native-audio/src/drum_sample/samples.h"
#include "native-audio/src/saved_instrument/install.h"
#include "native-audio/tests/drum_sample/kit_fixture.h"
#include "native-audio/tests/library/library_support.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace ds = vorn_native_audio::drum_sample;
namespace si = vorn_native_audio::saved_instrument;
namespace walk = vorn_instrument::library;
using vorn_native_audio::library::Paths;
using vorn_test::read_file;
using vorn_test::TempFolder;
using vorn_test::kits::kit_sound;

// Each call of kill_table kills this many children. The strict upper bounds in two of the tests
// lean on it too: a count below 200 proves that at least one kill came before the result was in
// place.
constexpr int rounds = 200;

// The names in `folder` a listing sees: those not starting with ".".
std::vector<std::string> visible_names(const fs::path& folder) {
  // With the error code passed in, a folder that does not exist yields an empty list instead of an
  // exception. Rounds need that, since a child may die before it has created the folder.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".")) names.push_back(name);
  }
  // Directory iteration has no fixed order, so the names are sorted before callers compare them
  // with an expected list.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `work` in a child once to time it, then `rounds` times in children
// killed at seeded moments up to 1.2 × that time; `before` sets the scene
// of a round and `after` judges what the kill left.
void kill_table(const std::function<bool()>& work, const std::function<void()>& before,
                const std::function<void(int round)>& after) {
  // The timed run starts from the same scene as the killed ones, so its duration is a fair measure
  // for them.
  before();
  const auto started = std::chrono::steady_clock::now();
  const pid_t timed = ::fork();
  ASSERT_GE(timed, 0);
  // _exit ends the child without running destructors or exit handlers. The child is a copy of the
  // test process, and a normal exit could run cleanup that belongs to the parent, such as removing
  // the temporary folders.
  if (timed == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  ::waitpid(timed, &status, 0);
  // Work that fails may end early, and its time would then say nothing about a full write. The
  // assert returns from this function only, so the calling test goes on to its own counts.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const long took_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();

  std::mt19937 moments(0x4B494C4C);
  // Multiplying before dividing keeps the precision of whole microseconds: 1000 measured gives
  // delays from 0 to 1200, so about one kill in six is due after the measured time. The seed is
  // fixed, but the delays still scale with each run's timing.
  std::uniform_int_distribution<long> delay(0, took_us * 6 / 5);
  for (int round = 0; round < rounds; ++round) {
    before();
    const long wait_us = delay(moments);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(work() ? 0 : 1);
    // A child that finishes during the sleep stays a zombie until waitpid collects it, so its pid
    // cannot be reused and the kill reaches no other process. SIGKILL cannot be caught, so no
    // cleanup code runs in a child that is still working.
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    // A fatal assert inside the callback only leaves the callback. The check after it is what
    // stops the remaining rounds.
    after(round);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(StoreKilled, AKitFileIsOldOrWholeNewOrAbsentForAFirstSave) {
  TempFolder dir;
  const ds::Kits kits{dir / "drum-kits"};
  // The texts a finished save and update leave.
  TempFolder reference_dir;
  // The reference lives in its own folder, because each round wipes the one under test.
  const ds::Kits reference{reference_dir / "drum-kits"};
  ASSERT_TRUE(reference.save("Garage", kit_sound(0.5)));
  const std::string first = read_file(reference.folder() / "user-1.json");
  ASSERT_TRUE(reference.update("user-1", kit_sound(0.25)));
  const std::string updated = read_file(reference.folder() / "user-1.json");
  // If both texts were equal, the second table could not tell a kept file from a replaced one.
  ASSERT_NE(first, updated);

  int absent = 0;
  int written = 0;
  // The work runs in the child, so whatever it changes in memory is lost with it. The parent
  // judges by the files alone and keeps the counters.
  kill_table([&] { return kits.save("Garage", kit_sound(0.5)).has_value(); },
             [&] { fs::remove_all(kits.folder()); },
             [&](int round) {
               const auto names = visible_names(kits.folder());
               // Empty covers three outcomes: no folder, an empty folder, or one that holds only
               // hidden leftovers.
               if (names.empty()) {
                 ++absent;
                 return;
               }
               ++written;
               ASSERT_EQ(names, std::vector<std::string>{"user-1.json"}) << "round " << round;
               ASSERT_EQ(read_file(kits.folder() / "user-1.json"), first) << "round " << round;
             });
  // The moments spread over the whole write: both outcomes occur.
  EXPECT_GT(absent, 0);
  EXPECT_GT(written, 0);

  int kept = 0;
  int replaced = 0;
  kill_table([&] { return kits.update("user-1", kit_sound(0.25)).has_value(); },
             [&] {
               // Wiping the folder also drops hidden leftovers of the previous round. Each update
               // then starts from the first text alone.
               fs::remove_all(kits.folder());
               fs::create_directories(kits.folder());
               vorn_test::write_file(kits.folder() / "user-1.json", first);
             },
             [&](int round) {
               // Unlike a first save, an update has no moment at which the file may be missing.
               ASSERT_EQ(visible_names(kits.folder()), std::vector<std::string>{"user-1.json"}) << "round " << round;
               const std::string now = read_file(kits.folder() / "user-1.json");
               ASSERT_TRUE(now == first || now == updated) << "round " << round << ": " << now;
               ++(now == first ? kept : replaced);
               // Matching bytes are not enough: the store itself must also be able to load the kit
               // after the kill.
               ASSERT_TRUE(kits.get("user-1")) << "round " << round;
             });
  EXPECT_GT(kept, 0);
  EXPECT_GT(replaced, 0);
}

TEST(StoreKilled, APadSampleIsAbsentOrWholeUnderItsOwnHash) {
  TempFolder dir;
  const fs::path source = dir / "Loop.wav";
  vorn_native_audio::library::test::sox_wav(source, 44100, 2, 1.0);
  const fs::path samples = dir / "samples";
  int stored = 0;

  kill_table([&] { return ds::import(source, samples, 48000).has_value(); },
             [&] { fs::remove_all(samples); },
             [&](int round) {
               for (const std::string& name : visible_names(samples)) {
                 ASSERT_TRUE(name.ends_with(".wav")) << "round " << round << ": " << name;
                 const std::string bytes = read_file(samples / name);
                 // The name carries the proof, so no reference copy is needed: a file cut short
                 // would hash to something other than its own name.
                 ASSERT_EQ(vorn_file::hash::sha256(bytes) + ".wav", name) << "round " << round;
                 ++stored;
               }
               ASSERT_LE(visible_names(samples).size(), 1u);
             });
  EXPECT_GT(stored, 0);
  // A round leaves at most one sample, so fewer than 200 stored means that some round left none.
  EXPECT_LT(stored, rounds);
}

TEST(StoreKilled, AnInstrumentFolderIsCompleteOrAbsentAndStagingStaysHidden) {
  TempFolder dir;
  const fs::path recordings = dir / "source";
  for (int i = 0; i < 4; ++i) {
    vorn_native_audio::library::test::sox_wav(recordings / ("z" + std::to_string(i) + ".wav"), 48000, 1, 1.0);
  }
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back("z" + std::to_string(i) + ".wav");
  const auto definition = *vorn_base::json::parse(vorn_native_audio::library::test::definition(
      "source", vorn_native_audio::library::test::zones_voice(files)));
  const Paths paths = Paths::under(dir / "library");
  const auto install = [&] { return si::install(paths, definition, "Piano", recordings).has_value(); };

  // What a finished install leaves.
  fs::create_directories(paths.instruments);
  ASSERT_TRUE(install());
  const auto whole = walk::walk(paths.instruments / "piano-2");
  // Five matches the four recordings, z0.wav to z3.wav, plus definition.json.
  ASSERT_EQ(whole.size(), 5u);
  const std::string whole_definition = read_file(paths.instruments / "piano-2" / "definition.json");

  int complete = 0;
  kill_table(install,
             [&] {
               // The empty folder has to exist again before the round is judged, because the
               // directory iterator below takes no error code and would throw without it.
               fs::remove_all(paths.instruments);
               fs::create_directories(paths.instruments);
             },
             [&](int round) {
               const auto listed = walk::instrument_folders(paths.instruments);
               // This loop reads the raw directory, so it also meets the hidden entries that the
               // listing is expected to leave out. Such an entry must carry the staging prefix.
               for (const auto& entry : fs::directory_iterator(paths.instruments)) {
                 const std::string name = entry.path().filename().string();
                 if (name.starts_with(".")) {
                   ASSERT_TRUE(name.starts_with(si::staging_prefix)) << name;
                 }
               }
               if (listed.empty()) return;
               ASSERT_EQ(listed.size(), 1u) << "round " << round;
               ASSERT_EQ(listed[0].name, "piano-2") << "round " << round;
               const auto found = walk::walk(listed[0].path);
               // The sizes are compared first, which keeps the index into the reference list in
               // range.
               ASSERT_EQ(found.size(), whole.size()) << "round " << round;
               for (std::size_t i = 0; i < found.size(); ++i) {
                 EXPECT_EQ(found[i].path, whole[i].path);
                 EXPECT_EQ(found[i].bytes, whole[i].bytes) << found[i].path;
               }
               ASSERT_EQ(read_file(listed[0].path / "definition.json"), whole_definition) << "round " << round;
               ++complete;
             });
  EXPECT_GT(complete, 0);
  EXPECT_LT(complete, rounds);
}

}  // namespace
