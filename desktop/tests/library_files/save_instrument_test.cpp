/*
 * Drives the command that saves a track's sound as an instrument of the library, with the test
 * playing the session's part. A test starts the command, takes the request it sends out of the
 * scripted inbox, and offers a sound or a refusal on that request's reply; the job settles after
 * that, or when its wait runs out. Nothing reaches the disk until a sound has come back, which is
 * why the failing cases look for an instruments folder that must not exist.
 */
#include "desktop/src/library_files/save_instrument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/src/routes/routes.h"
#include "desktop/tests/support/scripted.h"
#include "desktop/tests/support/session.h"
#include "instrument/tests/definition_text.h"
#include "native-window/src/view/library.h"
#include "native-window/src/view/saved_instrument.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"

namespace save_instrument_test {

namespace fs = std::filesystem;
namespace files = vorn_desktop::library_files;
namespace json = vorn_base::json;
using SavedSoundRequest = vorn_native_window::session::command::SavedSound;
using vorn_native_window::view::SavedSound;

// The library has a temporary folder of its own, apart from the session's data folder, so a test
// can see which of the two was written. The variable is set from the folder's path, so library
// must be declared before library_dir.
struct Saving : vorn_desktop_test::Scripted {
  vorn_test::TempFolder library;
  vorn_test::ScopedEnv library_dir{"VORN_LIBRARY_DIR", library.path.string()};

  // The defaults make an acceptable call: 47 is the bridge version the command takes. The job is
  // returned still running, for the test to answer.
  auto start(std::uint32_t track = 2, std::string name = "My Harp", std::uint32_t version = 47) {
    return vorn_test::start(clocked.runtime,
                            files::desktop_track_save_instrument(clocked.runtime, desktop, version, track, name));
  }
  // The session's answer: a harp of the library, with or without its recordings.
  bool answer(bool recordings) {
    return take<SavedSoundRequest>([&](SavedSoundRequest& request) {
      // Matches the default track of start; a test that saves another track needs its own answer.
      EXPECT_EQ(request.track, 2u);
      auto definition = *json::parse(vorn_instrument::test::sine_definition("harp"));
      request.reply.offer(SavedSound{.id = "harp", .name = "Harp", .definition = definition,
                                     .copy_recordings = recordings});
    });
  }
};

TEST(SaveAsInstrument, RefusedBeforeAnyRequestWhileLoadingOrOfAnotherVersion) {
  Saving s;
  // This session isn't ready either, yet the version error is what comes back: the version is
  // checked first.
  auto other = s.start(2, "X", 46);
  ASSERT_TRUE(vorn_test::settles(other));
  EXPECT_EQ(other.get().error(), "Unsupported VORN desktop bridge version");
  auto loading = s.start();
  ASSERT_TRUE(vorn_test::settles(loading));
  EXPECT_EQ(loading.get().error(), "Your session is still loading. Try again in a moment.");
  EXPECT_FALSE(s.inbox->try_receive());
}

TEST(SaveAsInstrument, TwiceGivesTwoNewInstrumentsInTheLibraryFolder) {
  Saving s;
  s.ready();
  ASSERT_TRUE(vorn_desktop::routes::ready(*s.desktop));
  // The data folder is passed in, but the library's variable decides the answer. Were that to
  // change, the rest of the test would look in the wrong place, so it stops here.
  const fs::path instruments = vorn_native_window::view::library::folders(s.data.path).instruments;
  ASSERT_EQ(instruments, s.library / "instruments");
  // The folder is named harp like the id in the session's answer, as that is where the recordings
  // are copied from.
  vorn_test::write_file(instruments / "harp/samples/c4.wav", "RIFF");

  auto first = s.start();
  // The answer has to come between the start and the settling, because the job waits for it.
  ASSERT_TRUE(s.answer(true));
  ASSERT_TRUE(vorn_test::settles(first));
  auto one = first.get();
  ASSERT_TRUE(one) << one.error();
  auto second = s.start();
  ASSERT_TRUE(s.answer(false));
  ASSERT_TRUE(vorn_test::settles(second));
  auto two = second.get();
  ASSERT_TRUE(two) << two.error();

  // Both saves used the name My Harp, so the ids are what keeps the two folders apart.
  EXPECT_NE(one->id, two->id);
  EXPECT_FALSE(one->existing);
  EXPECT_FALSE(two->existing);
  EXPECT_EQ(one->kind, vorn_desktop_protocol::song_file::LibraryFileKind::Instrument);
  EXPECT_TRUE(fs::exists(instruments / one->id / "definition.json"));
  EXPECT_TRUE(fs::exists(instruments / two->id / "definition.json"));
  // Only the first carried the library harp's recordings.
  EXPECT_TRUE(fs::exists(instruments / one->id / "samples/c4.wav"));
  EXPECT_FALSE(fs::exists(instruments / two->id / "samples"));
  EXPECT_FALSE(fs::exists(s.data / "instruments"));
}

TEST(SaveAsInstrument, TheSessionsRefusalOrSilenceWritesNothing) {
  Saving s;
  s.ready();
  auto refused = s.start();
  ASSERT_TRUE(s.take<SavedSoundRequest>([](SavedSoundRequest& r) {
    r.reply.offer(std::unexpected(std::string("This sound can't be saved as an instrument: its fields went missing.")));
  }));
  ASSERT_TRUE(vorn_test::settles(refused));
  EXPECT_EQ(refused.get().error(), "This sound can't be saved as an instrument: its fields went missing.");

  auto silent = s.start();
  // The request is kept past the lambda, so it stays open and unanswered and the timeout is what
  // ends the job.
  std::optional<SavedSoundRequest> held;
  ASSERT_TRUE(s.take<SavedSoundRequest>([&](SavedSoundRequest& r) { held.emplace(std::move(r)); }));
  // The clock may move once the job is waiting on it; time that passed before the wait began would
  // not count towards the timeout.
  ASSERT_TRUE(vorn_test::waiting(*s.clocked.clock));
  s.clocked.advance(std::chrono::seconds(5));
  ASSERT_TRUE(vorn_test::settles(silent));
  EXPECT_EQ(silent.get().error(), "The session did not answer. Nothing was saved; try again.");
  EXPECT_FALSE(fs::exists(s.library / "instruments"));
}

// The real session refuses a track that plays a stock sound, and the page's
// call reaches it through the command table.
TEST(SaveAsInstrument, TheRealSessionsRefusalPassesThrough) {
  vorn_desktop_test::Session s;
  // The page has sent its settings: the session reads as ready.
  ASSERT_TRUE(s.handle().try_send(
      vorn_native_window::session::command::InitializePreferences{vorn_base::json::Value::object()}));
  // Until this holds, the command would refuse with its own sentence about loading and the
  // session's refusal would not be seen.
  ASSERT_TRUE(vorn_desktop_test::eventually([&] { return vorn_desktop::routes::ready(*s.desktop); }));
  auto args = json::Value::object();
  args["version"] = 47;
  args["track"] = 7;
  args["name"] = "Mine";
  EXPECT_EQ(s.call("desktop_track_save_instrument", args).error(), "There is no such track.");
}

}  // namespace save_instrument_test
