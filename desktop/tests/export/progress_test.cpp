/*
 * Tests the record kept of exports. begin hands out one guard at a time; the guard goes from
 * choosing through the phases to end, and state shows the running export, the last end and the
 * window flag. An end is recorded only once the export has got past choosing and has a receipt or
 * an error. The last tests look at the same state through the desktop state poll and through the
 * export panel's window.
 */
#include "desktop/src/export/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "desktop/src/panels/window.h"
#include "desktop/tests/support/session.h"

namespace export_progress_test {

namespace protocol = vorn_desktop_protocol;
namespace px = vorn_desktop::exports::progress;
using protocol::exports::ExportKind;
using protocol::exports::ExportOutcome;
using protocol::exports::ExportPhase;
using protocol::exports::ExportReceipt;

// An Ending has three forms: a receipt for a finished export, an empty optional for a closed
// dialog, and an error text for one that failed or was stopped.
px::Ending finished() { return std::optional<ExportReceipt>(ExportReceipt{.kind = ExportKind::Wav, .path = "/a/b.wav", .folder = "a", .seconds = 2.0, .missing_takes = std::nullopt}); }

// One export from begin to end, the way the command drives it.
protocol::exports::ExportEnded run(const px::Exports& exports, const px::Ending& ending) {
  auto guard = exports.begin(ExportKind::Wav, "Night Drive");
  EXPECT_TRUE(guard);
  guard->choosing();
  // This step marks the export as started. Ending right after choosing would leave no record, and
  // the dereference below would read an empty optional.
  guard->progress().phase(ExportPhase::Preparing);
  guard->end(ending);
  return *exports.state(std::nullopt).ended;
}

TEST(ExportProgress, EndedRecordsAreNumberedFromOneAndCarryTheirOutcome) {
  px::Exports exports;
  const auto first = run(exports, finished());
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.outcome, ExportOutcome::Finished);
  EXPECT_EQ(first.fraction, 1.0);
  ASSERT_TRUE(first.receipt);
  EXPECT_EQ(first.receipt->path, "/a/b.wav");
  EXPECT_EQ(first.message, std::nullopt);

  // The same Exports is used again, so the numbering goes on to 2 and this end takes the place of
  // the first.
  const auto second = run(exports, std::unexpected(std::string("The disk is full.")));
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(second.outcome, ExportOutcome::Failed);
  EXPECT_EQ(second.message, "The disk is full.");
  EXPECT_EQ(second.receipt, std::nullopt);
  EXPECT_GE(second.took, 0.0);
}

TEST(ExportProgress, AStoppedExportKeepsTheFractionItReachedAndNoMessage) {
  px::Exports exports;
  auto guard = exports.begin(ExportKind::Flac, "Song");
  guard->choosing();
  // Reporting a fraction straight after choosing also counts as a start, so this export leaves a
  // record.
  guard->progress().rendering(0.4);
  // The end is told apart by its text: this one gives Stopped and drops the message, while other
  // errors give Failed and keep theirs.
  guard->end(std::unexpected(std::string(px::text::stopped)));
  const auto ended = *exports.state(std::nullopt).ended;
  EXPECT_EQ(ended.outcome, ExportOutcome::Stopped);
  EXPECT_EQ(ended.fraction, 0.4);
  EXPECT_EQ(ended.message, std::nullopt);
}

TEST(ExportProgress, OnlyOneExportRunsAndTheGuardReleasesEverything) {
  px::Exports exports;
  {
    auto guard = exports.begin(ExportKind::Midi, "A");
    ASSERT_TRUE(guard);
    const auto again = exports.begin(ExportKind::Wav, "B");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "An export is still running.");
    EXPECT_TRUE(exports.state(std::nullopt).exporting);
    // Nothing shows until the export is choosing.
    EXPECT_EQ(exports.state(std::nullopt).export_progress, std::nullopt);
    // cancel answers true while an export holds the slot and raises the stop flag that its guard
    // shares. The export itself has to notice the flag and end.
    EXPECT_TRUE(exports.cancel());
    EXPECT_TRUE(guard->stop()->load());
    guard->choosing();
    // A moved guard is the only one: the moved-from one releases nothing.
    auto moved = std::move(*guard);
    EXPECT_TRUE(exports.state(std::nullopt).exporting);
  }
  const auto idle = exports.state(std::nullopt);
  EXPECT_FALSE(idle.exporting);
  EXPECT_EQ(idle.export_progress, std::nullopt);
  // With no guard alive there is nothing to stop, so cancel answers false.
  EXPECT_FALSE(exports.cancel());
  auto next = exports.begin(ExportKind::Wav, "C");
  ASSERT_TRUE(next);
  // Each export gets a lowered flag. If the earlier cancel carried over, this export would stop at
  // once.
  EXPECT_FALSE(next->stop()->load());
}

TEST(ExportProgress, RendersAndFractionsMoveOnlyForwards) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*report)(const px::Progress&);
    double fraction;
    std::optional<protocol::exports::ExportRenders> renders;
    ExportPhase phase;
  };
  // A total of 0 is raised to 1, so 0 of 0 shows as 0 of 1 and nothing is divided by zero. 5 of 3
  // is cut to 3 of 3, which gives 1.0 and moves on to Finishing. The phase may go back from
  // Finishing to Rendering, but the fraction stays at 0.6 when 0.2 is reported.
  const Case cases[] = {
      {"renders of total 0", [](const px::Progress& p) { p.renders(0, 0); }, 0.0,
       protocol::exports::ExportRenders{0, 1}, ExportPhase::Rendering},
      {"renders 5 over 3", [](const px::Progress& p) { p.renders(5, 3); }, 1.0, protocol::exports::ExportRenders{3, 3},
       ExportPhase::Finishing},
      {"0.5 then 0.3", [](const px::Progress& p) { p.rendering(0.5); p.rendering(0.3); }, 0.5, std::nullopt,
       ExportPhase::Rendering},
      {"not a number keeps the last", [](const px::Progress& p) { p.rendering(0.25); p.rendering(std::nan("")); },
       0.25, std::nullopt, ExportPhase::Rendering},
      {"clamped to one", [](const px::Progress& p) { p.rendering(7.0); }, 1.0, std::nullopt, ExportPhase::Rendering},
      {"finishing then rendering again", [](const px::Progress& p) { p.rendering(0.6); p.phase(ExportPhase::Finishing); p.rendering(0.2); },
       0.6, std::nullopt, ExportPhase::Rendering},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so that no fraction carries over from the one before.
    px::Exports exports;
    auto guard = exports.begin(ExportKind::Dawproject, "Song");
    guard->choosing();
    c.report(guard->progress());
    const auto shown = *exports.state(std::nullopt).export_progress;
    EXPECT_EQ(shown.fraction, c.fraction) << c.what;
    EXPECT_EQ(shown.renders.has_value(), c.renders.has_value()) << c.what;
    if (shown.renders && c.renders) {
      EXPECT_EQ(shown.renders->done, c.renders->done) << c.what;
      EXPECT_EQ(shown.renders->total, c.renders->total) << c.what;
    }
    EXPECT_EQ(shown.phase, c.phase) << c.what;
    // Each of these reports sets the start time, even the one with nothing rendered yet.
    EXPECT_TRUE(shown.started) << c.what;
  }
}

TEST(ExportProgress, TheLastEndStaysWhileChoosingAndGoesAtPreparing) {
  px::Exports exports;
  run(exports, finished());
  auto guard = exports.begin(ExportKind::Wav, "Next");
  guard->choosing();
  // The user may still close the dialog, so the last result stays on show until the next export
  // really starts.
  EXPECT_TRUE(exports.state(std::nullopt).ended);
  // Time spent in the dialog is not counted: started is still unset here.
  EXPECT_EQ(exports.state(std::nullopt).export_progress->started, std::nullopt);
  guard->progress().phase(ExportPhase::Preparing);
  EXPECT_EQ(exports.state(std::nullopt).ended, std::nullopt);
  EXPECT_TRUE(exports.state(std::nullopt).export_progress->started);
}

TEST(ExportProgress, AnExportThatNeverStartedLeavesTheLastEndAlone) {
  px::Exports exports;
  run(exports, finished());
  // A closed dialog and an error, both arriving before Preparing. Neither may replace the end that
  // is already shown or use up a number.
  for (const px::Ending& ending : {px::Ending(std::optional<ExportReceipt>()), px::Ending(std::unexpected(std::string("No.")))}) {
    auto guard = exports.begin(ExportKind::Wav, "Next");
    guard->choosing();
    guard->end(ending);
    ASSERT_TRUE(exports.state(std::nullopt).ended);
    EXPECT_EQ(exports.state(std::nullopt).ended->id, 1u);
    EXPECT_EQ(exports.state(std::nullopt).export_progress, std::nullopt);
  }
  // A closed dialog after the start writes nothing either.
  auto guard = exports.begin(ExportKind::Wav, "Late");
  guard->choosing();
  guard->progress().phase(ExportPhase::Preparing);
  guard->end(std::optional<ExportReceipt>());
  // Preparing has already cleared the earlier end and the closed dialog adds none, so nothing is
  // left to show.
  EXPECT_EQ(exports.state(std::nullopt).ended, std::nullopt);
}

TEST(ExportProgress, DismissTakesOnlyTheShownId) {
  px::Exports exports;
  const auto ended = run(exports, finished());
  // A dismissal meant for another export must not hide the one on show, hence the id.
  EXPECT_FALSE(exports.dismiss(ended.id + 1));
  EXPECT_TRUE(exports.state(std::nullopt).ended);
  EXPECT_TRUE(exports.dismiss(ended.id));
  EXPECT_EQ(exports.state(std::nullopt).ended, std::nullopt);
  // A second dismissal of the same id finds nothing and answers false.
  EXPECT_FALSE(exports.dismiss(ended.id));
}

TEST(ExportProgress, ClosingTheWindowForgetsTheEndOnlyWhenIdle) {
  px::Exports exports;
  exports.window(true);
  EXPECT_TRUE(exports.state(std::nullopt).export_window);
  {
    auto guard = exports.begin(ExportKind::Wav, "Song");
    guard->choosing();
    guard->progress().phase(ExportPhase::Preparing);
    // The window closes while the export is still running, before there is any end to forget.
    exports.window(false);
    guard->end(finished());
  }
  // Closed during the export: its end is still shown.
  EXPECT_FALSE(exports.state(std::nullopt).export_window);
  EXPECT_TRUE(exports.state(std::nullopt).ended);
  // The window flag is already false, yet closing while idle still drops the end.
  exports.window(false);
  EXPECT_EQ(exports.state(std::nullopt).ended, std::nullopt);
}

TEST(ExportProgress, ReportsAfterTheGuardWentChangeNothing) {
  px::Exports exports;
  std::optional<px::Progress> late;
  {
    auto guard = exports.begin(ExportKind::Wav, "Song");
    guard->choosing();
    // A copy of the progress outlives the guard, as one held by a render that is slow to stop
    // would.
    late = guard->progress();
  }
  late->rendering(0.5);
  late->renders(1, 2);
  late->phase(ExportPhase::Finishing);
  // None of the three late reports may bring the finished export back on show.
  EXPECT_EQ(exports.state(std::nullopt).export_progress, std::nullopt);
}

TEST(ExportProgress, AHolderThatThrowsLeavesTheBookUsable) {
  px::Exports exports;
  auto guard = exports.begin(ExportKind::Wav, "Song");
  guard->choosing();
  // The exception has to reach the caller and release the book on its way, or the next report
  // could not get at it. What the holder changed before throwing stays, so window is still true
  // below.
  EXPECT_THROW(exports.book()->with([](px::Book& book) -> int {
    book.window = true;
    throw std::runtime_error("a holder failed");
  }),
               std::runtime_error);
  guard->progress().rendering(0.5);
  const auto state = exports.state(std::nullopt);
  EXPECT_TRUE(state.export_window);
  EXPECT_EQ(state.export_progress->fraction, 0.5);
}

TEST(ExportProgress, TheLastPathIsTheNewestExport) {
  px::Exports exports;
  EXPECT_EQ(exports.last(), std::nullopt);
  exports.exported("/music/a.wav");
  exports.exported("/music/b stems");
  // Only the newest path is kept, and it may be a folder as well as a file.
  EXPECT_EQ(exports.last(), std::filesystem::path("/music/b stems"));
}

// The page reads all of this through the songs record of the state poll.
TEST(ExportProgress, ThePollShowsTheFourExportKeys) {
  vorn_desktop_test::Session s;
  // Polls from revision 0 to get the full state and picks the change of type songs. A null value
  // comes back if there is none, so the checks on it fail.
  const auto songs_record = [&] {
    const auto full = s.call("desktop_state", {{"afterRevision", 0}});
    EXPECT_TRUE(full);
    for (const auto& c : (*full)["changes"])
      if (c["type"] == "songs") return c["value"];
    return vorn_base::json::Value();
  };
  auto idle = songs_record();
  EXPECT_EQ(idle["exporting"], false);
  // Without an export the keys are present and null, so the page can read them without testing for
  // them.
  EXPECT_TRUE(idle["export"].is_null());
  EXPECT_TRUE(idle["ended"].is_null());
  EXPECT_EQ(idle["exportWindow"], false);

  const auto& exports = s.songs->exports();
  // Held in an optional so that the test can release it before the last poll.
  std::optional<px::Exporting> guard;
  guard.emplace(std::move(*exports.begin(ExportKind::Mp3, "Night Drive")));
  guard->choosing();
  guard->progress().rendering(0.25);
  exports.window(true);
  auto running = songs_record();
  EXPECT_EQ(running["exporting"], true);
  EXPECT_EQ(running["export"]["kind"], "mp3");
  EXPECT_EQ(running["export"]["name"], "Night Drive");
  EXPECT_EQ(running["export"]["phase"], "rendering");
  EXPECT_EQ(running["export"]["fraction"], 0.25);
  // Only a fraction was reported, so there is no count of renders to show.
  EXPECT_TRUE(running["export"]["renders"].is_null());
  EXPECT_TRUE(running["export"]["started"].is_number());
  EXPECT_EQ(running["exportWindow"], true);
  guard->end(std::unexpected(std::string(px::text::stopped)));
  // end has written the record; letting the guard go makes sure the slot is free when the poll
  // reads exporting.
  guard.reset();
  auto ended = songs_record();
  EXPECT_EQ(ended["exporting"], false);
  EXPECT_EQ(ended["ended"]["id"], 1);
  EXPECT_EQ(ended["ended"]["outcome"], "stopped");
  EXPECT_TRUE(ended["ended"]["message"].is_null());
  EXPECT_TRUE(ended["ended"]["receipt"].is_null());
  // The fraction reached is kept, which lets the page show how far the stopped export got.
  EXPECT_EQ(ended["ended"]["fraction"], 0.25);
}

}  // namespace export_progress_test

namespace export_progress_test {

TEST(ExportProgress, TheExportPanelWindowOpensAndClosesTheWindowFlag) {
  vorn_desktop_test::Session s;
  // The session does not forward window events by itself here, so the hook passes them to the
  // panel code, which updates the flag on closing.
  s.shell.hooks().window_event = [&](vorn_platform::shell::Window& w, vorn_platform::shell::WindowEvent& e) {
    vorn_desktop::panels::desktop_window_event(s.shell, *s.desktop, *s.songs, w, e);
  };
  const auto opened = s.call("desktop_panel", {{"version", 47},
                                               {"request", {{"action", "open"}, {"panel", "export"}, {"title", "Export"},
                                                            {"kind", "dialog"}}}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(s.songs->exports().state(std::nullopt).export_window);
  // The window's label is the panel's name after "panel-". Asking to close is enough to clear the
  // flag.
  s.shell.window_event("panel-export", vorn_platform::shell::window_event::CloseRequested{});
  EXPECT_FALSE(s.songs->exports().state(std::nullopt).export_window);
}

}  // namespace export_progress_test
