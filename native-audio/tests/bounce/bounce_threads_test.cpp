// Exports beside other threads: two bounces at once, each with its own link
// folder and its own thread's seed, and a stop flag raised from another
// thread at a random moment of every export kind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "native-audio/src/bounce/dawproject/dawproject.h"
#include "native-audio/src/bounce/encode/audio.h"
#include "native-audio/src/bounce/stems.h"
#include "native-audio/src/render/entropy.h"
#include "native-audio/tests/bounce/bounce_rig.h"

namespace vorn_native_audio::bounce {
namespace {

namespace fs = std::filesystem;
namespace songs = vorn_test::songs;
using vorn_test::bounce::flag;
using vorn_test::bounce::Rig;
using vorn_test::bounce::song_of;

// Each thread sets its own seed, 100 or 101, and reads it back once its bounce is prepared; a seed
// shared between threads, or one left changed by `prepare`, would show up as a different number.
// Each thread writes only its own element of `seen`, and the main thread reads them after both
// joins, so no lock is needed.
TEST(BounceThreads, TwoBouncesAtOnceKeepTheirFoldersAndTheirThreadsSeeds) {
  Rig rig;
  ASSERT_TRUE(songs::write_take(rig.audio.path));
  struct Seen {
    fs::path links;
    std::optional<std::uint64_t> seed_after;
    std::uint64_t frames = 0;
    std::string error;
  };
  Seen seen[2];
  const auto run = [&](int i) {
    render::SEEDED = 100 + i;
    auto bounce = Bounce::prepare(song_of(songs::audio_take()), rig.setup);
    if (!bounce) {
      seen[i].error = bounce.error();
      return;
    }
    // Must be read before `render`, which takes the bounce over by move.
    seen[i].links = bounce->links()->dir();
    seen[i].seed_after = render::SEEDED;
    auto r = Bounce::render(std::move(*bounce), [](vorn_base::ConstFrames) { return vorn_base::Result<void>{}; }, {});
    if (r) seen[i].frames = r->frames;
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].error, "") << i;
    EXPECT_EQ(seen[i].seed_after, std::optional<std::uint64_t>(100 + i)) << i;
  }
  EXPECT_NE(seen[0].links, seen[1].links);
  EXPECT_EQ(seen[0].frames, seen[1].frames) << "the same song, the same render";
  // Both bounces are over by now, so neither may have left its link folder in the runtime folder.
  EXPECT_TRUE(rig.link_folders().empty());
}

// Runs each export kind three times with a stop after 0 to 400 ms, so that it can land in
// different stages of the work. The generator's fixed seed repeats the same delays on each run
// with the same standard library.
TEST(BounceThreads, AStopFromAnotherThreadEndsEveryExportKindCleanly) {
  Rig rig;
  vorn_test::TempFolder out;
  std::mt19937 random(20270101);
  const std::vector<std::function<vorn_base::Result<void>(const StopFlag&, const fs::path&)>> kinds = {
      [&](const StopFlag& stop, const fs::path& to) {
        // Dropping the value gives the three exports one common return type, so they fit in one
        // table.
        return vorn_base::without_value(encode::write_audio_stoppable(
            song_of(songs::drum_pattern()), rig.setup, encode::AudioFormat::Flac, to / "a.flac", stop, {}));
      },
      [&](const StopFlag& stop, const fs::path& to) {
        return vorn_base::without_value(
            stems::write_stems(song_of(songs::drum_pattern()), rig.setup, false, "S", to / "stems", stop, {}));
      },
      [&](const StopFlag& stop, const fs::path& to) {
        return vorn_base::without_value(dawproject::write_dawproject(song_of(songs::drum_pattern()), rig.setup, "D",
                                                                     to / "p.dawproject", stop, {}));
      },
  };
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (int round = 0; round < 3; ++round) {
      // A folder for each round, such as 1-2 for the third round of the stems, keeps leftovers of
      // one export from being blamed on another.
      const fs::path to = out / (std::to_string(k) + "-" + std::to_string(round));
      fs::create_directory(to);
      const StopFlag stop = flag();
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
      std::thread stopper([&] {
        std::this_thread::sleep_for(delay);
        stop->store(true);
      });
      const auto result = kinds[k](stop, to);
      // The thread refers to `stop` and `delay` of this round, so it has to end before they go out
      // of scope, even when the export finished first.
      stopper.join();
      // Stopped, or done before the stop came: never a half-written file.
      EXPECT_TRUE(vorn_test::hidden_names(to).empty()) << k << " " << delay.count() << " ms";
      // Success is a valid outcome when the export beat the stop; a failure must carry the stop's
      // own text and leave the folder empty.
      if (!result) {
        EXPECT_EQ(result.error(), stopped_text) << k;
        EXPECT_TRUE(fs::is_empty(to)) << k;
      }
    }
  }
  EXPECT_TRUE(rig.link_folders().empty());
}

}  // namespace
}  // namespace vorn_native_audio::bounce
