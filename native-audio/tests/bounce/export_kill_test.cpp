// An export killed at any moment leaves its destination old, absent or
// whole, never a part, and what it leaves behind is hidden and does not stop
// the next export of a process that gets the same pid. One row per export
// kind: a WAV over an existing file, a stems folder, a DAWproject archive.
#include <gtest/gtest.h>
#include <sched.h>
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

#include "native-audio/src/bounce/dawproject/dawproject.h"
#include "native-audio/src/bounce/encode/audio.h"
#include "native-audio/src/bounce/stems.h"
#include "native-audio/tests/bounce/bounce_rig.h"

namespace vorn_native_audio::bounce {
namespace {

namespace fs = std::filesystem;
namespace songs = vorn_test::songs;
using vorn_test::bounce::Rig;
using vorn_test::bounce::song_of;

// Sixty moments an export kind; a sanitizer build, several times slower to
// fork and render, takes twenty of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int rounds = 20;
#else
constexpr int rounds = 60;
#endif

struct Row {
  const char* name;
  std::function<vorn_base::Result<void>(const fs::path&)> run;
  // The destination is whole: the same as the reference an uninterrupted run made.
  std::function<bool(const fs::path& made, const fs::path& reference)> whole;
};

std::string listing(const fs::path& folder) {
  std::string out;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder).string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    out += n;
    if (n.ends_with(".wav")) out += " " + vorn_test::output_of("soxi -s " + vorn_test::quoted(folder / n));
    out += "\n";
  }
  return out;
}

// Runs `export_to` in a process that is the first of a new pid namespace,
// so every such process has the pid 1 a killed one had (without the right
// to make one, as a user other than root, in a plain child); kills it after
// `kill_after_us` unless that is negative. Gives whether it exited with 0.
bool run_as_pid_one(const std::function<bool()>& export_to, long kill_after_us) {
  const pid_t keeper = ::fork();
  if (keeper < 0) return false;
  if (keeper == 0) {
    (void)::unshare(CLONE_NEWPID);
    const pid_t child = ::fork();
    if (child < 0) ::_exit(4);
    if (child == 0) ::_exit(export_to() ? 0 : 1);
    if (kill_after_us >= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  int status = 0;
  ::waitpid(keeper, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ExportKilled, TheDestinationIsOldAbsentOrWholeAndLeftoversAreHiddenAndHarmless) {
  Rig rig;
  const song::Song song = song_of(songs::drum_pattern());
  const std::vector<Row> rows = {
      {"wav",
       [&](const fs::path& to) {
         return vorn_base::without_value(
             encode::write_audio_stoppable(song, rig.setup, encode::AudioFormat::Wav24, to, nullptr, {}));
       },
       [](const fs::path& made, const fs::path& reference) {
         return vorn_test::read_file(made) == vorn_test::read_file(reference);
       }},
      {"stems",
       [&](const fs::path& to) {
         return vorn_base::without_value(stems::write_stems(song, rig.setup, false, "K", to, nullptr, {}));
       },
       [](const fs::path& made, const fs::path& reference) { return listing(made) == listing(reference); }},
      {"dawproject",
       [&](const fs::path& to) {
         return vorn_base::without_value(dawproject::write_dawproject(song, rig.setup, "K", to, nullptr, {}));
       },
       [](const fs::path& made, const fs::path&) {
         return vorn_test::shell("unzip -tq " + vorn_test::quoted(made));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vorn_test::TempFolder dir;
    const fs::path reference = dir / "reference";
    ASSERT_TRUE(row.run(reference));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_as_pid_one([&] { return bool(row.run(dir / "timed")); }, -1));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    fs::remove_all(dir / "timed");

    const bool replaces = std::string(row.name) == "wav";
    const fs::path destination = dir / "song";
    std::mt19937 moments(0x564F524E);
    std::uniform_int_distribution<long> delay(0, took.count() * 6 / 5);
    int untouched = 0, whole = 0;
    for (int round = 0; round < rounds; ++round) {
      fs::remove_all(destination);
      if (replaces) vorn_test::write_file(destination, "an older export");
      const long wait_us = delay(moments);
      // The last round is not killed, so every row sees a whole export
      // however the machine's load spreads the kill moments.
      (void)run_as_pid_one([&] { return bool(row.run(destination)); }, round + 1 < rounds ? wait_us : -1);
      const bool old = replaces ? vorn_test::read_file(destination) == "an older export" : !fs::exists(destination);
      if (old) {
        ++untouched;
      } else {
        ASSERT_TRUE(row.whole(destination, reference)) << "round " << round << " after " << wait_us << " us";
        ++whole;
      }
      // Whatever was left is hidden; the next export here is not stopped by it.
      for (const auto& e : fs::directory_iterator(dir.path)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "song" || name == "reference" || name.front() == '.') << name;
      }
      // The next export under the killed one's pid takes other names.
      if (round % 20 == 19 || round + 2 == rounds) {
        fs::remove_all(destination);
        ASSERT_TRUE(run_as_pid_one([&] { return bool(row.run(destination)); }, -1)) << "round " << round;
        EXPECT_TRUE(row.whole(destination, reference));
      }
    }
    EXPECT_GT(untouched, 0);
    EXPECT_GT(whole, 0);
  }
}

}  // namespace
}  // namespace vorn_native_audio::bounce
