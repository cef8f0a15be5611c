/*
 * Checks deleting an instrument from three sides: the sentences shown to the user, the list of
 * tracks that play it, and the delete command itself. The command runs once on a full session with
 * a hand-filled catalog, then on a scripted session where the test plays the part that answers
 * LeaveInstrument. Together the cases pin an order: the looper phase is looked at first, then the
 * session is asked to take tracks off the instrument, and the folder moves to the Trash after a
 * good answer. A stop at either earlier step leaves the folder where it was.
 */
#include "desktop/src/instrument_file/deletion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "desktop/tests/support/session.h"
#include "desktop/tests/support/scripted.h"
#include "native-window/src/view/library.h"
#include "native-window/src/view/library_source.h"
#include "native-window/src/view/loop.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"

namespace deletion_test {

namespace fs = std::filesystem;
namespace file = vorn_desktop::instrument_file;
namespace json = vorn_base::json;
namespace lib = vorn_native_window::view::library::published;
using Tracks = std::vector<std::size_t>;

// Track numbers are zero-based in the code and one-based in the text, so {0, 2, 5} reads "Tracks
// 1, 3 and 6": commas between the numbers and "and" before the last. One track also switches the
// grammar to "plays" and "its notes". With no tracks the detail is the Trash sentence alone.
TEST(InstrumentDelete, TheQuestionNamesTheTracksThatPlayIt) {
  struct Case {
    Tracks tracks;
    std::string words;
    std::string detail;
  };
  const std::string trash = "It goes to the Trash, so you can still get it back from there.";
  const std::vector<Case> cases{
      {{}, "", trash},
      {{1}, "Track 2", "Track 2 of this song plays it and will play the Piano instead, keeping its notes. " + trash},
      {{0, 1}, "Tracks 1 and 2",
       "Tracks 1 and 2 of this song play it and will play the Piano instead, keeping their notes. " + trash},
      {{0, 2, 5}, "Tracks 1, 3 and 6",
       "Tracks 1, 3 and 6 of this song play it and will play the Piano instead, keeping their notes. " + trash},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file::track_words(c.tracks), c.words);
    const auto question = file::delete_question("Harp", c.tracks);
    EXPECT_EQ(question.message, "Delete the instrument “Harp”?");
    EXPECT_EQ(question.detail, c.detail);
    EXPECT_EQ(question.tracks.size(), c.tracks.size());
  }
}

// Once tracks have moved, "Nothing was deleted." would hide a change, so trash_failed drops it
// from the end of the failure and adds which tracks now play the Piano. The third case ends with
// that sentence twice and both go; in the fourth it stands at the start and stays. With no moved
// tracks the failure comes back unchanged.
TEST(InstrumentDelete, ARefusedMoveSaysWhichTracksNowPlayThePiano) {
  const std::string refused = "Linux couldn't move the instrument to the Trash. Nothing was deleted.";
  struct Case {
    std::string failure;
    std::vector<std::uint32_t> moved;
    std::string answer;
  };
  const std::vector<Case> cases{
      {refused, {}, refused},
      {refused, {1},
       "Linux couldn't move the instrument to the Trash. The instrument is still in your library; Track 2 now plays the "
       "Piano."},
      {refused + " Nothing was deleted.", {0, 2},
       "Linux couldn't move the instrument to the Trash. The instrument is still in your library; Tracks 1 and 3 now "
       "play the Piano."},
      {"Nothing was deleted. Odd.", {3, 4},
       "Nothing was deleted. Odd. The instrument is still in your library; Tracks 4 and 5 now play the Piano."},
  };
  for (const Case& c : cases) EXPECT_EQ(file::trash_failed(c.failure, c.moved), c.answer) << c.failure;
}

TEST(InstrumentDelete, OnlyTheCountedTracksPlayIt) {
  vorn_native_window::session::Status status;
  // A status without a host, and next a host without a loop, must both give an empty list, since a
  // delete can be asked for before either exists.
  EXPECT_EQ(file::tracks_playing(status, "harp"), Tracks{});
  status.host.emplace();
  EXPECT_EQ(file::tracks_playing(status, "harp"), Tracks{});

  auto& loop = status.host->loop.emplace();
  vorn_native_window::view::TrackInstrumentIds ids{};
  // Slots 0 to 3 hold "harp" and slot 5 holds "Harp", so the checks below can tell apart the count
  // limit and the exact, case-sensitive match on the id.
  for (std::size_t t = 0; t < 4; ++t) ids[t] = "harp";
  ids[5] = "Harp";
  // The loop gets its own copy of the list, so later changes to the local ids would not reach it.
  loop.instrument_ids = std::make_shared<const vorn_native_window::view::TrackInstrumentIds>(ids);
  // Four slots name the harp, but a count of 2 limits the search to slots 0 and 1.
  loop.publication.tracks_in_use = 2;
  EXPECT_EQ(file::tracks_playing(status, "harp"), (Tracks{0, 1}));
  // A count beyond the list counts the whole list.
  loop.publication.tracks_in_use = ids.size() + 1;
  EXPECT_EQ(file::tracks_playing(status, "harp"), (Tracks{0, 1, 2, 3}));
  // With no count at all the whole list is searched, which is how slot 5 is found.
  loop.publication.tracks_in_use.reset();
  EXPECT_EQ(file::tracks_playing(status, "Harp"), (Tracks{5}));
}

// The page's two calls on the real session, with a library of one own and one
// stock instrument.
struct Library {
  vorn_desktop_test::Session s;
  // Declared before the two overrides that build their values from its path, because members are
  // initialised in declaration order. They are also undone before this folder goes away.
  vorn_test::TempFolder qa;
  vorn_test::ScopedEnv library_dir{"VORN_LIBRARY_DIR", std::nullopt};
  vorn_test::ScopedEnv qa_dir{"VORN_DESKTOP_QA_DIR", qa.path.string()};
  vorn_test::ScopedEnv qa_trash{"VORN_DESKTOP_QA_TRASH", (qa / "trash").string()};
  // Worked out after library_dir is in place, so folders() runs with that override and the path
  // follows from the session's data folder.
  fs::path folder = vorn_native_window::view::library::folders(s.data.path).instruments / "my-harp";
  lib::Catalog catalog;

  // The catalog is filled by hand rather than read from disk. An entry and its folder are
  // therefore independent: "grand" has an entry and no folder made here, and "my-harp" keeps its
  // entry after its folder has moved.
  Library() {
    vorn_test::write_file(folder / "definition.json", "{}");
    s.desktop->catalog = vorn_native_window::view::library::reading(catalog);
    catalog.update([](lib::State& state) {
      state.entry_for("my-harp").name = "Harp";
      auto& grand = state.entry_for("grand");
      grand.name = "Grand";
      grand.stock = true;
    });
  }
  // Version 47 is the one the commands accept; the test passes 46 to see the refusal.
  vorn_platform::shell::Answer call(std::string_view name, std::string_view id, std::uint32_t version = 47) {
    auto args = json::Value::object();
    args["version"] = version;
    args["id"] = std::string(id);
    return s.call(name, std::move(args));
  }
};

TEST(InstrumentDelete, AskThenDeleteOnTheSession) {
  Library l;
  // The question and the delete must refuse the same things in the same words, so a page can't get
  // a question for an instrument that the delete would then turn down.
  for (const char* command : {"desktop_instrument_delete_question", "desktop_instrument_delete"}) {
    EXPECT_EQ(l.call(command, "my-harp", 46).error(), "Unsupported VORN desktop bridge version");
    // "My-Harp" gets a different sentence from "nobody": the first is not accepted as a library
    // id, the second is acceptable but has no entry in the catalog.
    EXPECT_EQ(l.call(command, "My-Harp").error(), "That is not an instrument in your library.");
    EXPECT_EQ(l.call(command, "nobody").error(), "That instrument is no longer in your library.");
    EXPECT_EQ(l.call(command, "grand").error(), "Grand ships with VORN and can't be changed here.");
  }

  auto question = l.call("desktop_instrument_delete_question", "my-harp");
  ASSERT_TRUE(question) << question.error();
  // Comparing the dumped text pins the field names and their order as well as the values the page
  // receives.
  EXPECT_EQ(json::dump(*question),
            R"({"message":"Delete the instrument “Harp”?","detail":"It goes to the Trash, so you can still get it )"
            R"(back from there.","tracks":[]})");

  auto deleted = l.call("desktop_instrument_delete", "my-harp");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(json::dump(*deleted), R"({"id":"my-harp","name":"Harp","tracks":[]})");
  EXPECT_FALSE(fs::exists(l.folder));
  // Finding the definition under the automation trash shows that the folder was moved with its
  // contents, not erased.
  EXPECT_TRUE(fs::exists(l.qa / "trash/my-harp/definition.json"));

  // The catalog still lists it until the watcher notices: the folder is gone.
  EXPECT_EQ(l.call("desktop_instrument_delete", "my-harp").error(), "“Harp” is no longer in your library folder.");
}

// The delete over a scripted session, with one own instrument.
struct Scripted : vorn_desktop_test::Scripted {
  vorn_test::TempFolder qa;
  vorn_test::ScopedEnv library_dir{"VORN_LIBRARY_DIR", std::nullopt};
  // Both automation variables start out as nullopt. A test that expects a move sets its own values
  // after creating this struct, so they are undone before the struct is destroyed.
  vorn_test::ScopedEnv qa_dir{"VORN_DESKTOP_QA_DIR", std::nullopt};
  vorn_test::ScopedEnv qa_trash{"VORN_DESKTOP_QA_TRASH", std::nullopt};
  fs::path folder = vorn_native_window::view::library::folders(data.path).instruments / "my-harp";
  lib::Catalog catalog;

  Scripted() {
    desktop->catalog = vorn_native_window::view::library::reading(catalog);
    catalog.update([](lib::State& state) { state.entry_for("my-harp").name = "Harp"; });
    vorn_test::write_file(folder / "definition.json", "{}");
  }
  // Publishes a fresh host and loop with this phase, replacing whatever the status held. It must
  // run before start(), because the delete reads the phase before it asks the session for
  // anything.
  void phase(vorn_core::looper::Phase p) {
    status([p](vorn_native_window::session::Status& st) {
      st.host.emplace();
      st.host->loop.emplace().publication.phase = p;
    });
  }
  // The delete is left in flight and handed back as a future, so the test can answer its request
  // or move the clock before collecting the result.
  std::future<vorn_base::Result<vorn_desktop_protocol::song_file::InstrumentDeleted>> start() {
    return vorn_test::start(clocked.runtime, file::desktop_instrument_delete(clocked.runtime, desktop, 47, "my-harp"));
  }
  // Plays the session: takes the pending LeaveInstrument, checks that it names the right
  // instrument and replies with the moved tracks or an error. The result tells whether such a
  // request was there, so callers assert it before waiting for the delete.
  bool answer(vorn_base::Result<std::vector<std::uint32_t>> tracks) {
    using Leave = vorn_native_window::session::command::LeaveInstrument;
    return take<Leave>([&](Leave& leave) {
      EXPECT_EQ(leave.id, "my-harp");
      leave.reply.offer(std::move(tracks));
    });
  }
};

TEST(InstrumentDelete, RecordingRefusesAndTheOtherPhasesGoOn) {
  using Phase = vorn_core::looper::Phase;
  // Counting in and waiting are refused along with recording and overdubbing, under the same
  // sentence.
  for (const Phase p : {Phase::CountIn, Phase::Waiting, Phase::Recording, Phase::Overdubbing}) {
    Scripted s;
    s.phase(p);
    auto done = s.start();
    ASSERT_TRUE(vorn_test::settles(done));
    EXPECT_EQ(done.get().error(), "Stop recording before deleting an instrument.");
    // An empty inbox shows that the refusal came before the session was asked, so no track has
    // lost its instrument.
    EXPECT_FALSE(s.inbox->try_receive());
  }
  for (const Phase p : {Phase::Empty, Phase::Paused, Phase::Playing}) {
    Scripted s;
    vorn_test::ScopedEnv dir{"VORN_DESKTOP_QA_DIR", s.qa.path.string()};
    vorn_test::ScopedEnv trash{"VORN_DESKTOP_QA_TRASH", (s.qa / "trash").string()};
    s.phase(p);
    auto done = s.start();
    ASSERT_TRUE(s.answer(std::vector<std::uint32_t>{0, 2}));
    ASSERT_TRUE(vorn_test::settles(done));
    auto deleted = done.get();
    ASSERT_TRUE(deleted) << deleted.error();
    // The reported tracks are the ones in the session's reply; the status published here names no
    // instruments for any track.
    EXPECT_EQ(deleted->tracks, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_TRUE(fs::exists(s.qa / "trash/my-harp/definition.json"));
  }
}

TEST(InstrumentDelete, TheSessionsAnswerDecidesWhatHappens) {
  {
    Scripted s;
    auto done = s.start();
    // An error from the session is passed on word for word, and the folder must not be touched.
    ASSERT_TRUE(s.answer(std::unexpected(std::string("The native session is closing."))));
    ASSERT_TRUE(vorn_test::settles(done));
    EXPECT_EQ(done.get().error(), "The native session is closing.");
    EXPECT_TRUE(fs::exists(s.folder));
  }
  {
    // Silence: the wait ends on the runtime's clock, and the folder stays.
    Scripted s;
    auto done = s.start();
    // The clock may move once the delete is waiting on it. Advancing earlier could leave a wait
    // that starts afterwards with nothing to end it.
    ASSERT_TRUE(vorn_test::waiting(*s.clocked.clock));
    s.clocked.advance(std::chrono::seconds(5));
    ASSERT_TRUE(vorn_test::settles(done));
    // The unanswered request may still be carried out later, which is why the sentence promises
    // that the instrument stays but not that the tracks do.
    EXPECT_EQ(done.get().error(),
              "The session did not answer in time. The instrument was not deleted, but tracks that play it may still "
              "move to the Piano; try again.");
    EXPECT_TRUE(fs::exists(s.folder));
  }
}

// A refused move after the tracks moved says so; the folder stays.
TEST(InstrumentDelete, ARefusedMoveAfterTheTracksMoved) {
  Scripted s;
  vorn_test::ScopedEnv dir{"VORN_DESKTOP_QA_DIR", s.qa.path.string()};
  // A plain file stands where a parent folder is needed, so the trash folder below it can't be
  // made and the move fails with "Not a directory".
  vorn_test::write_file(s.qa / "blocker", "");
  vorn_test::ScopedEnv trash{"VORN_DESKTOP_QA_TRASH", (s.qa / "blocker/trash").string()};
  auto done = s.start();
  ASSERT_TRUE(s.answer(std::vector<std::uint32_t>{0, 2}));
  ASSERT_TRUE(vorn_test::settles(done));
  // The reply's zero-based tracks 0 and 2 appear as "Tracks 1 and 3". They are not moved back
  // after the failure, so the message has to say what they play now.
  EXPECT_EQ(done.get().error(),
            "Not a directory (os error 20) The instrument is still in your library; Tracks 1 and 3 now play the Piano.");
  EXPECT_TRUE(fs::exists(s.folder / "definition.json"));
}

}  // namespace deletion_test
