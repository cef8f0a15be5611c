/*
 * Sends the exit event through the installed hooks, with a live session on a virtual audio device,
 * and reads what is left in the automation folder. The fixture builds the state, fills the worker
 * slot and installs the hooks; exit() then delivers the event, and the tests look at the slot and
 * at the report files. Whoever takes the worker out of the slot has to join it: the hooks, the
 * fixture's destructor or the test itself.
 */
#include "desktop/src/main/handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/src/json.h"
#include "desktop/src/desktop.h"
#include "desktop/tests/support/session.h"

namespace {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
namespace session = vorn_native_window::session;
namespace main_ = vorn_desktop::main;
using vorn_desktop_test::eventually;

// A file that can't be opened reads as empty text, which doesn't parse, so a missing report fails
// here under its own name and gives a null value.
json::Value report_in(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  auto parsed = json::parse(s.str());
  EXPECT_TRUE(parsed) << file << ": " << parsed.error();
  return parsed ? *parsed : json::Value();
}

// An automation run at its exit: a playing session whose worker sits in the
// desktop's slot, as start-up leaves it.
struct Exiting {
  Exiting(const std::filesystem::path& qa, bool restart_switch) {
    session::Start start;
    start.device.layer = std::make_shared<vorn_platform::audio::VirtualBackend>(vorn_platform::audio::SinkOpener{},
                                                                                vorn_desktop_test::granting());
    start.midi = &bus;
    start.data_dir = data.path;
    // A long limit gives a slow machine time to stop the session, since the report tells whether
    // the join succeeded.
    start.limits.join = std::chrono::seconds(30);
    songs = vorn_desktop::songs::State::start(data.path);
    shell.states().manage(songs);
    auto worker = session::Worker::spawn_owned(std::move(start));
    EXPECT_TRUE(worker) << worker.error();
    desktop = std::make_shared<vorn_desktop::Desktop>(worker->handle(), data.path);
    desktop->qa_dir = qa;
    desktop->restart_switch = restart_switch;
    // The device has to be open before the exit, or there is no joined session to report on. A
    // host in the snapshot is the sign that it is.
    EXPECT_TRUE(desktop->handle.try_send(session::command::OpenDevice{}));
    EXPECT_TRUE(eventually([&] { return desktop->handle.snapshot().host.has_value(); }));
    // The desktop got its handle from the worker above, before this move empties the local one.
    desktop->worker = std::make_unique<vorn_native_window::session::Worker>(std::move(*worker));
    shell.states().manage(desktop);
    EXPECT_TRUE(shell.start(vorn_desktop_test::main_window_context()));
    main_::install_hooks(shell, vorn_desktop::background::Mode::Front);
  }
  ~Exiting() {
    // The slot is empty when the exit has already taken the worker, so it isn't joined twice.
    // Joining here also stops the session before the bus it points to is destroyed.
    if (auto left = desktop->take_worker()) (void)left->join();
  }
  void exit() { (void)shell.run_event(shell::run_event::Exit{0}); }

  vorn_test::TempFolder data;
  vorn_platform::midi::Bus bus;
  vorn_test::FakeShell shell;
  std::shared_ptr<vorn_desktop::songs::State> songs;
  std::shared_ptr<vorn_desktop::Desktop> desktop;
};

TEST(ExitSteps, AnUnwritableCaptureFailsTheReportAndARestartTestKeepsItsFirstReportApart) {
  vorn_test::TempFolder qa;
  // A folder where the capture goes: it cannot be opened as a file.
  std::filesystem::create_directories(qa.path / main_::capture_file);
  {
    Exiting first(qa.path, true);
    first.exit();
    EXPECT_FALSE(first.desktop->take_worker()) << "the exit leaves the slot empty";
  }
  ASSERT_TRUE(std::filesystem::exists(qa.path / main_::report_before_restart));
  EXPECT_FALSE(std::filesystem::exists(qa.path / main_::report_file));
  const auto report = report_in(qa.path / main_::report_before_restart);
  // The join went well; the failed capture alone turns success to false.
  EXPECT_EQ(report["window"]["controlThreadJoined"], true);
  EXPECT_EQ(report["success"], false);
  const auto capture_error = json::find_str(report, "qaCaptureError");
  ASSERT_TRUE(capture_error) << report.dump();
  EXPECT_FALSE(capture_error->empty());
  EXPECT_EQ(json::find_str(report, "error"), "QA WAV export: " + std::string(*capture_error));

  // The second process of the test, failing the same way, writes the
  // ordinary report and leaves the first one as it was.
  {
    // Same folder and same switch as the first run. What differs is the report already lying
    // there, and that sends this one to the ordinary name.
    Exiting second(qa.path, true);
    second.exit();
  }
  EXPECT_TRUE(std::filesystem::exists(qa.path / main_::report_file));
  EXPECT_EQ(report_in(qa.path / main_::report_before_restart), report);
}

TEST(ExitSteps, AnEmptyWorkerSlotSkipsTheJoinTheReportAndTheCapture) {
  vorn_test::TempFolder qa;
  Exiting e(qa.path, false);
  // With the worker taken by hand, the fixture's destructor finds nothing to join either, so the
  // test joins it at the end.
  auto taken = e.desktop->take_worker();
  ASSERT_TRUE(taken);
  e.exit();
  EXPECT_TRUE(std::filesystem::is_empty(qa.path));
  // The session was never joined by the exit: it still runs.
  EXPECT_FALSE(e.desktop->handle.snapshot().done);
  (void)taken->join();
}

}  // namespace
