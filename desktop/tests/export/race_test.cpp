/*
 * Runs a WAV render while three more threads poll, dismiss, toggle the window and cancel through
 * the same `Exports` object. The main thread begins the export, hands the guard's stop flag and
 * progress to the job, waits for the render and passes its ending to the guard. Only then does it
 * raise `done`, which lets the other threads leave their loops and be joined. The last checks
 * accept either outcome of the race, but the file on disk must agree with it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/src/export/progress.h"
#include "desktop/src/export/render.h"
#include "native-window/src/export/render_source.h"
#include "native-window/src/view/loop.h"
#include "platform/src/tasks/runtime.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace export_race_test {

namespace ex = vorn_desktop::exports;
namespace px = vorn_desktop::exports::progress;
namespace nb = vorn_native_window::exports::render::bounce_song;
namespace songs = vorn_test::songs;
using vorn_desktop_protocol::exports::ExportKind;

// Cancel, dismiss, window events and state polls from other threads while a
// render reports: every answer is whole and the export ends stopped.
TEST(ExportRaces, PollsCancelAndDismissBesideARender) {
  vorn_test::TempFolder folder;
  px::Exports exports;
  vorn_platform::tasks::Runtime runtime(2);
  vorn_core::loop_format::LoopData loop = songs::blank(64);
  loop.instruments[0] = songs::synth_instrument;
  loop.layers.push_back(songs::notes(0, 48, 63));
  // Pitches climb by semitone and wrap each octave: beat 0 gives 48, beat 11 gives 59, beat 12
  // gives 48 again.
  for (auto& n : loop.layers.back().notes) n.midi = 48 + static_cast<int>(n.beat) % 12;
  auto song = nb::Song::from_saved(songs::saved(loop, 120), {}, {},
                                   *nb::Choice::from_id(songs::synth_instrument));
  // Assertions that leave the test stay above the first thread: returning with a joinable
  // `std::thread` would terminate the process. From there on only EXPECT checks are used.
  ASSERT_TRUE(song) << song.error();

  auto guard = exports.begin(ExportKind::Wav, "Song");
  ASSERT_TRUE(guard);
  guard->choosing();
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  others.emplace_back([&] {
    while (!done) {
      const auto state = exports.state(std::nullopt);
      if (state.export_progress && state.export_progress->fraction) {
        EXPECT_GE(*state.export_progress->fraction, 0.0);
        EXPECT_LE(*state.export_progress->fraction, 1.0);
      }
    }
  });
  others.emplace_back([&] {
    while (!done) {
      (void)exports.dismiss(1);
      exports.window(true);
      exports.window(false);
    }
  });
  others.emplace_back([&] {
    // Stops once the render has begun to report.
    while (!done) {
      const auto state = exports.state(std::nullopt);
      if (state.export_progress && state.export_progress->phase == vorn_desktop_protocol::exports::ExportPhase::Rendering) {
        // A cancel must be accepted while the phase is Rendering. The thread returns after it, so
        // at most one cancel is sent; if it never sees that phase, `done` ends its loop.
        EXPECT_TRUE(exports.cancel());
        return;
      }
      std::this_thread::yield();
    }
  });
  nb::Setup setup;
  setup.sample_rate = 44100;
  ex::RenderJob job{.song = vorn_native_window::exports::render::holding(std::move(*song), std::move(setup)),
                    .name = "Song",
                    .destination = folder / "Song.wav",
                    .stop = guard->stop(),
                    .progress = guard->progress(),
                    .format = ex::format_code(ExportKind::Wav, false),
                    .kind = ExportKind::Wav};
  const auto ended = runtime.wait(ex::render(runtime, std::move(job), exports));
  guard->end(ended);
  // Raised after `end`, so the pollers also run across the export's ending, and before the joins,
  // which would otherwise wait forever.
  done = true;
  for (auto& t : others) t.join();
  // The cancel may land after the last stop check: then the file is whole.
  if (ended) {
    EXPECT_TRUE(std::filesystem::exists(folder / "Song.wav"));
  } else {
    EXPECT_EQ(ended.error(), "Stopped. Nothing was saved.");
    EXPECT_FALSE(std::filesystem::exists(folder / "Song.wav"));
  }
  EXPECT_TRUE(vorn_test::hidden_names(folder.path).empty());
}

}  // namespace export_race_test
