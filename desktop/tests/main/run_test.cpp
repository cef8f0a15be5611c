/*
 * Takes the program through its whole start-up, from the choices it draws from the environment to
 * its exit status, on a fake shell and a virtual audio device. The first tests call the choosing
 * functions directly; the later ones give run a temporary copy of the built bundle and seams that
 * can replace the session spawner, the stack size or the live song endpoint. A run that must fail
 * goes on the test's own thread. A run that must live gets a second thread, which becomes the
 * shell's main thread, so shell work is posted to it.
 */
#include "desktop/src/main/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "desktop/src/desktop.h"
#include "desktop/tests/agent_song/live.h"
#include "desktop/tests/support/session.h"
#include "instrument/src/library/paths.h"
#include "native-window/src/session/worker.h"
#include "platform/src/audio/virtual_backend.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/shell/fake_shell.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
namespace session = vorn_native_window::session;
namespace main_ = vorn_desktop::main;
using vorn_desktop::background::Mode;
using vorn_desktop_test::eventually;

// A file that can't be opened reads as empty text, with no error of its own.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the next line runs. A file already there is replaced.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(StartUp, ChoicesFollowTheEnvironment) {
  struct Case {
    main_::Environment env;
    // The bundle alone moves the window behind; the address stays the ordinary one.
    bool qa_bundle;
    Mode mode;
    // The length of an autorun, empty when there is none.
    std::optional<double> seconds;
    std::string address;
  };
  const std::string plain = "index.html?desktop=1&strip=1";
  const std::string qa = "index.html?scene=ink&desktop=1&test=1&welcome=0&strip=1";
  // The automation folder decides the address, and an autorun counts only beside it. The mode goes
  // from front to behind to click-through, and the focus variable brings the window back to the
  // front without changing the rest. An autorun lasts 90 seconds, or 180 with scenes or make. With
  // film set, the exact close word soak gives 360, while Soak doesn't match and leaves 900.
  // VORN_PRO has to be exactly 1, and its part goes at the end of either address.
  const std::vector<Case> cases{
      {{}, false, Mode::Front, std::nullopt, plain},
      {{}, true, Mode::Behind, std::nullopt, plain},
      {{{"VORN_DESKTOP_QA_DIR", "/q"}}, false, Mode::Behind, std::nullopt, qa},
      {{{"VORN_DESKTOP_QA_DIR", ""}, {"VORN_DESKTOP_QA_AUTORUN", ""}}, false, Mode::BehindClickThrough, 90, qa},
      {{{"VORN_DESKTOP_QA_AUTORUN", "1"}}, false, Mode::Front, std::nullopt, plain},
      {{{"VORN_DESKTOP_QA_FOCUS", ""}}, true, Mode::Front, std::nullopt, plain},
      {{{"VORN_DESKTOP_QA_DIR", "/q"}, {"VORN_DESKTOP_QA_AUTORUN", ""}, {"VORN_DESKTOP_QA_FOCUS", ""}},
       false, Mode::Front, 90, qa},
      {{{"VORN_DESKTOP_QA_DIR", "/q"}, {"VORN_DESKTOP_QA_AUTORUN", ""}, {"VORN_DESKTOP_QA_CLOSE", "soak"},
        {"VORN_DESKTOP_QA_FILM", ""}},
       false, Mode::BehindClickThrough, 360, qa},
      {{{"VORN_DESKTOP_QA_DIR", "/q"}, {"VORN_DESKTOP_QA_AUTORUN", ""}, {"VORN_DESKTOP_QA_CLOSE", "Soak"},
        {"VORN_DESKTOP_QA_FILM", ""}},
       false, Mode::BehindClickThrough, 900, qa},
      {{{"VORN_DESKTOP_QA_DIR", "/q"}, {"VORN_DESKTOP_QA_AUTORUN", ""}, {"VORN_DESKTOP_QA_SCENES", ""}},
       false, Mode::BehindClickThrough, 180, qa},
      {{{"VORN_DESKTOP_QA_DIR", "/q"}, {"VORN_DESKTOP_QA_AUTORUN", ""}, {"VORN_DESKTOP_QA_MAKE", ""}},
       false, Mode::BehindClickThrough, 180, qa},
      // A close mode outside an autorun gives no length.
      {{{"VORN_DESKTOP_QA_DIR", "/q"}, {"VORN_DESKTOP_QA_CLOSE", "soak"}}, false, Mode::Behind, std::nullopt, qa},
      {{{"VORN_PRO", "1"}}, false, Mode::Front, std::nullopt, plain + "&pro=1"},
      {{{"VORN_PRO", "1 "}}, false, Mode::Front, std::nullopt, plain},
      {{{"VORN_PRO", "true"}}, false, Mode::Front, std::nullopt, plain},
      {{{"VORN_PRO", "1"}, {"VORN_DESKTOP_QA_DIR", "/q"}}, false, Mode::Behind, std::nullopt, qa + "&pro=1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto chosen = main_::choose(c.env, c.qa_bundle);
    EXPECT_EQ(chosen.mode, c.mode) << i;
    EXPECT_EQ(chosen.automation_seconds, c.seconds) << i;
    EXPECT_EQ(main_::main_address(chosen), c.address) << i;
  }
  const auto restart = main_::choose({{"VORN_DESKTOP_QA_DIR", "/q"}, {"VORN_DESKTOP_QA_RESTART", ""}}, false);
  EXPECT_FALSE(restart.restart_switch) << "the restart switch needs an autorun";
  // Without the automation folder there is no autorun, and the close mode falls with it.
  EXPECT_FALSE(main_::choose({{"VORN_DESKTOP_QA_CLOSE", "x"}, {"VORN_DESKTOP_QA_AUTORUN", ""}}, false).qa_close);
}

TEST(StartUp, TheDataFolderIsTheFirstChoiceThatApplies) {
  using P = std::filesystem::path;
  struct Case {
    main_::Environment env;
    std::optional<P> qa;
    vorn_base::Result<P> folder;
  };
  // An explicit data folder wins over session-data in the automation folder, which wins over the
  // home folder. XDG_DATA_HOME, where given, takes the place of .local/share under the home
  // folder. When nothing applies the result is an error, so start-up can stop instead of writing
  // somewhere unexpected.
  const std::vector<Case> cases{
      {{{"VORN_DESKTOP_DATA_DIR", "/d"}, {"HOME", "/h"}}, P("/q"), P("/d")},
      {{{"VORN_DESKTOP_DATA_DIR", ""}, {"HOME", "/h"}}, std::nullopt, P("/h/.local/share/VORN")},
      {{{"VORN_DESKTOP_DATA_DIR", ""}}, P("/q"), P("/q/session-data")},
      {{{"HOME", "/h"}}, P("/q"), P("/q/session-data")},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, std::nullopt, P("/x/VORN")},
      {{{"HOME", ""}}, std::nullopt, std::unexpected(std::string(main_::text::no_data_folder))},
      {{}, std::nullopt, std::unexpected(std::string(main_::text::no_data_folder))},
      // The same folders, named from where the program starts.
      {{{"VORN_DESKTOP_DATA_DIR", "rel/data"}}, std::nullopt, std::filesystem::current_path() / "rel/data"},
      {{{"HOME", "/h"}}, P("q"), std::filesystem::current_path() / "q/session-data"},
      {{{"HOME", "h"}}, std::nullopt, std::filesystem::current_path() / "h/.local/share/VORN"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(main_::data_folder(cases[i].env, cases[i].qa), cases[i].folder) << i;
  }
}

TEST(StartUp, OnlyTheWholeQaIdentifierMarksTheQaBundle) {
  vorn_test::TempFolder t;
  // The property list is found from the program's own path: from MacOS up to Contents, then
  // Info.plist beside it.
  const auto exe = t.path / "VORN.app" / "Contents" / "MacOS" / "vorn-desktop";
  const auto plist = t.path / "VORN.app" / "Contents" / "Info.plist";
  // No property list has been written yet, and a missing one means an ordinary bundle.
  EXPECT_FALSE(vorn_desktop::in_qa_bundle(exe));
  // The identifier has to fill a whole string element: a longer name, a leading space or missing
  // tags don't match. The key in front isn't looked at, as the first row shows with a key named
  // id.
  for (const auto& [text, qa] : std::vector<std::pair<std::string, bool>>{
           {"<key>id</key><string>com.velmorit.vorn.qa</string>", true},
           {"<string>com.velmorit.vorn</string>", false},
           {"<string>com.velmorit.vorn.qa.x</string>", false},
           {"<string> com.velmorit.vorn.qa</string>", false},
           {"com.velmorit.vorn.qa", false}}) {
    write(plist, text);
    EXPECT_EQ(vorn_desktop::in_qa_bundle(exe), qa) << text;
  }
  // A bare name has no folders above it to search, and the answer is still a plain no.
  EXPECT_FALSE(vorn_desktop::in_qa_bundle(std::filesystem::path("vorn-desktop")));
}

// A copy of the built bundle in a temporary folder, and a session on the
// virtual device.
struct Bundle {
  Bundle() {
    std::filesystem::create_directories(contents);
    std::filesystem::copy(VORN_BUNDLE_CONTENTS, contents, std::filesystem::copy_options::recursive);
    // Replaces the audio layer, the MIDI bus and the join limit, and leaves the rest of the start
    // as run chose it. The lambda keeps a pointer to this Bundle and the session one to its bus,
    // so a Bundle must stay where it was built and outlive its run.
    seams.spawn = [this](session::Start start) {
      start.device.layer =
          std::make_shared<vorn_platform::audio::VirtualBackend>(vorn_platform::audio::SinkOpener{}, vorn_desktop_test::granting());
      start.midi = &bus;
      start.limits.join = std::chrono::seconds(30);
      return session::Worker::spawn_owned(std::move(start));
    };
  }
  // Data folder and home both lie in the temporary folder, which keeps a run out of the tester's
  // own data.
  main_::Environment env() const { return {{"VORN_DESKTOP_DATA_DIR", (t.path / "data").string()}, {"HOME", t.path.string()}}; }
  std::filesystem::path executable() const { return contents / "MacOS" / "vorn-desktop"; }

  vorn_test::TempFolder t;
  // Built from t, which therefore has to be declared first.
  std::filesystem::path contents = t.path / "VORN.app" / "Contents";
  vorn_platform::midi::Bus bus;
  main_::Seams seams;
};

struct Failure {
  int status;
  std::string err;
};
// Blocks until run returns, so it suits a run that ends by itself; one that got as far as its
// event loop would wait here for an exit that nobody asks for.
Failure run_failing(Bundle& b, const main_::Environment& env) {
  vorn_test::FakeShell shell;
  testing::internal::CaptureStderr();
  const int status = main_::run(shell, env, {"vorn-desktop"}, b.executable(), b.seams);
  return {status, testing::internal::GetCapturedStderr()};
}

TEST(StartUp, EssentialFailuresEndWithStatus101AndTheirSentence) {
  {
    Bundle b;
    // An empty environment leaves no data folder to choose. The whole output is compared here, so
    // nothing else may be printed before this failure; the later blocks search for their sentence
    // and leave room for other lines.
    const auto f = run_failing(b, {});
    EXPECT_EQ(f.status, 101);
    EXPECT_EQ(f.err, "VORN could not find an application data directory\n");
  }
  {
    Bundle b;
    b.seams.spawn = [](session::Start) -> vorn_base::Result<session::Worker> { return std::unexpected(std::string("no thread")); };
    const auto f = run_failing(b, b.env());
    EXPECT_EQ(f.status, 101);
    EXPECT_NE(f.err.find("Native session worker failed: no thread\n"), std::string::npos) << f.err;
  }
  {
    Bundle b;
    // No thread can be made with a stack of size 1, so this reaches the failure of thread creation
    // itself.
    b.seams.stack = 1;
    const auto f = run_failing(b, b.env());
    EXPECT_EQ(f.status, 101);
    EXPECT_NE(f.err.find("unable to create thread with 8MiB stack: "), std::string::npos) << f.err;
  }
  {
    Bundle b;
    // The bundle copy is the test's own, so its pages can be removed without touching the built
    // one.
    std::filesystem::remove_all(b.contents / "Resources");
    const auto f = run_failing(b, b.env());
    EXPECT_EQ(f.status, 101);
    EXPECT_NE(f.err.find("Packaged VORN frontend missing: "), std::string::npos) << f.err;
  }
  {
    // A shell that cannot build the main window never runs its setup.
    Bundle b;
    vorn_test::FakeShell shell;
    // The label is already taken, so the program's own main window can't be built.
    shell::WindowSpec taken;
    taken.label = "main";
    ASSERT_TRUE(shell.build_window(taken));
    testing::internal::CaptureStderr();
    const int status = main_::run(shell, b.env(), {"vorn-desktop"}, b.executable(), b.seams);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_NE(err.find("VORN desktop shell failed: "), std::string::npos) << err;
  }
}

TEST(StartUp, OnlyAnOrdinaryRunStartsTheSessionAudible) {
  struct Case {
    const char* what;
    main_::Environment extra;
    bool qa_bundle;
    bool audible;
    bool hard_mute;
    std::optional<double> seconds;
  };
  // Silent is the row that mutes hard. The automation rows start inaudible without the hard mute,
  // and the autorun's 90 seconds go on to the session as the length of its capture.
  const std::vector<Case> cases{
      {"ordinary", {}, false, true, false, std::nullopt},
      {"silent", {{"VORN_DESKTOP_SILENT", ""}}, false, false, true, std::nullopt},
      {"automation folder", {{"VORN_DESKTOP_QA_DIR", "qa"}}, false, false, false, std::nullopt},
      {"autorun", {{"VORN_DESKTOP_QA_DIR", "qa"}, {"VORN_DESKTOP_QA_AUTORUN", ""}}, false, false, false, 90},
      {"automation bundle", {}, true, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bundle b;
    if (c.qa_bundle) write(b.contents / "Info.plist", "<string>com.velmorit.vorn.qa</string>");
    std::optional<session::Start> started;
    // Keeps the start that run prepared and then refuses to make a worker. The run ends there with
    // status 101, and the test can read every choice without a live session.
    b.seams.spawn = [&started](session::Start start) -> vorn_base::Result<session::Worker> {
      started.emplace(std::move(start));
      return std::unexpected(std::string("recorded"));
    };
    auto env = b.env();
    // The row adds names that the base environment lacks. The explicit data folder stays, so it is
    // the same in every row, with or without an automation folder.
    env.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(run_failing(b, env).status, 101);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->audible, c.audible);
    EXPECT_EQ(started->hard_mute, c.hard_mute);
    EXPECT_EQ(started->capture_seconds, c.seconds);
    EXPECT_EQ(started->score.tempo, 120.0);
    EXPECT_EQ(started->score.beats_per_bar, 4.0);
    EXPECT_EQ(started->data_dir, b.t.path / "data");
  }
}

TEST(StartUp, TheBridgeVersionAnswersBeforeAnythingStarts) {
  Bundle b;
  vorn_test::FakeShell shell;
  testing::internal::CaptureStdout();
  // The other switch comes first on the command line, and the version is still what gets answered.
  // The number printed is the one a page passes as version in its calls.
  const int status =
      main_::run(shell, b.env(), {"vorn-desktop", "--snapshot-library", "--bridge-version"}, b.executable(), b.seams);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VORN-DESKTOP-PROTOCOL:47\n");
  EXPECT_EQ(status, 0);
  // No data folder and an empty shell log show that run returned before it touched either.
  EXPECT_FALSE(std::filesystem::exists(b.t.path / "data"));
  EXPECT_TRUE(shell.log().empty());
}

// `run` on its own thread, which becomes the fake shell's main thread.
struct Running {
  // Returns once the main window exists, because the desktop state is fetched right after it. The
  // environment is moved into the thread, and the Bundle is kept by reference, so it has to be
  // declared before the Running that uses it.
  Running(Bundle& b, main_::Environment env) : bundle(b) {
    thread = std::thread([this, env = std::move(env)] {
      status = main_::run(shell, env, {"vorn-desktop"}, bundle.executable(), bundle.seams);
    });
    EXPECT_TRUE(eventually([&] { return shell.fake_window("main") != nullptr; }));
    auto d = shell.states().get<vorn_desktop::Desktop>();
    EXPECT_TRUE(d);
    if (d) desktop = *d;
  }
  // Covers a test that left early through a failed assertion: run is still going then, and
  // destroying a thread that can be joined would end the whole test program. The exit is posted to
  // the main thread like other shell work.
  ~Running() {
    if (thread.joinable()) {
      shell.run_on_main([this] { shell.exit(0); });
      thread.join();
    }
  }
  // Runs `job` on the main thread.
  void on_main(std::function<void()> job) { shell.run_on_main(std::move(job)); }
  // Asks for no exit itself, so a test has to end the run first or this blocks. Afterwards the
  // destructor finds nothing left to join.
  int finish() {
    thread.join();
    return status.load();
  }
  // Needed where a test expects a saved session, a joined report or a live song: the session has
  // its device once a host shows in the snapshot.
  void open_device() {
    ASSERT_TRUE(desktop->handle.try_send(session::command::OpenDevice{}));
    ASSERT_TRUE(eventually([&] { return desktop->handle.snapshot().host.has_value(); }));
  }

  Bundle& bundle;
  vorn_test::FakeShell shell;
  std::shared_ptr<vorn_desktop::Desktop> desktop;
  // Holds -1 until run has returned, which can't be taken for a status of 0 or 101.
  std::atomic<int> status{-1};
  // Started in the constructor's body, when the members above it exist; the thread reaches them
  // through this.
  std::thread thread;
};

// One JSON value a line, in the order the stages were written. A missing trace reads as empty text
// and gives an empty list.
std::vector<json::Value> trace_of(const std::filesystem::path& qa) {
  std::vector<json::Value> out;
  std::istringstream lines(read(qa / "close-events.jsonl"));
  for (std::string line; std::getline(lines, line);) out.push_back(*json::parse(line));
  return out;
}
std::vector<std::string> stages(const std::filesystem::path& qa) {
  std::vector<std::string> out;
  for (const auto& r : trace_of(qa)) out.emplace_back(*json::find_str(r, "stage"));
  return out;
}

TEST(StartUp, TheMainWindowOpensAtItsAddressWithTheStatesInPlace) {
  Bundle b;
  Running r(b, b.env());
  // A reference into the fake's own window, so it is read before the exit is posted.
  const auto& spec = r.shell.fake_window("main")->spec();
  EXPECT_EQ(spec.url, "index.html?desktop=1&strip=1");
  EXPECT_FALSE(spec.private_browsing);
  EXPECT_TRUE(spec.visible);
  EXPECT_EQ(r.desktop->data_dir, b.t.path / "data");
  EXPECT_FALSE(r.desktop->qa_dir);
  EXPECT_EQ(r.desktop->frontend_wait, std::chrono::seconds(5));
  EXPECT_TRUE(r.shell.states().get<vorn_desktop::songs::State>());
  EXPECT_TRUE(r.shell.context().assets->get("/index.html"));
  r.on_main([&] { r.shell.exit(0); });
  EXPECT_EQ(r.finish(), 0);
  // An ordinary run writes no automation file anywhere.
  EXPECT_FALSE(std::filesystem::exists(b.t.path / "data" / "native.json"));
}

TEST(StartUp, ASongListHeldByAnotherProcessIsReportedAndStartUpGoesOn) {
  Bundle b;
  const auto data = b.t.path / "data";
  std::filesystem::create_directories(data / "songs");
  // A library folder that cannot be made is the library's own error to show
  // later: it starts all the same.
  write(data / vorn_instrument::library::instruments_folder, "in the way");
  // A flock lock belongs to the open file and not to the process, so this descriptor shuts out the
  // program's own open of the same file, although both are in one process. The folder is made
  // beforehand, because open creates the file but not its parents.
  const int fd = ::open((data / "songs" / "index.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The capture starts before the run's thread does and is read after the inner block has joined
  // it, so no line of the run is missed.
  testing::internal::CaptureStderr();
  {
    Running r(b, b.env());
    EXPECT_TRUE(r.shell.states().get<vorn_desktop::songs::State>());
    // The instruments folder is blocked by a file, and the catalogue is in place nevertheless.
    EXPECT_TRUE(r.desktop->catalog);
    r.on_main([&] { r.shell.exit(0); });
    EXPECT_EQ(r.finish(), 0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ::close(fd);
  EXPECT_NE(err.find("VORN songs: "), std::string::npos) << err;
}

TEST(StartUp, AQaRunOpensBehindInPrivateAndItsQuitWithNothingToSaveIsAllowed) {
  Bundle b;
  const auto qa = b.t.path / "qa";
  std::filesystem::create_directories(qa);
  // No explicit data folder is given here, so the session's data goes inside the automation
  // folder.
  Running r(b, {{"VORN_DESKTOP_QA_DIR", qa.string()}, {"HOME", b.t.path.string()}});
  const auto& spec = r.shell.fake_window("main")->spec();
  EXPECT_EQ(spec.url, "index.html?scene=ink&desktop=1&test=1&welcome=0&strip=1");
  EXPECT_TRUE(spec.private_browsing);
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.focused);
  EXPECT_EQ(r.desktop->data_dir, qa / "session-data");
  // The device was never asked for: no host, nothing pending, nothing to save.
  r.on_main([&] {
    auto quit = r.shell.run_event(shell::run_event::ExitRequested{});
    // Held keeps the shell from leaving at once, so the program can decide first. No exit is
    // posted after this: finish returns because the program ends the run itself once the quit is
    // allowed.
    EXPECT_TRUE(std::get<shell::run_event::ExitRequested>(quit).held);
  });
  EXPECT_EQ(r.finish(), 0);
  // The saved stage is absent, as there was no session to save.
  EXPECT_EQ(stages(qa), (std::vector<std::string>{"requested", "allowed"}));
  const auto first = trace_of(qa).at(0);
  std::vector<std::string> keys;
  for (const auto& [k, _] : first.items()) keys.push_back(k);
  // The list isn't in alphabetical order: the order in which the keys are written is part of the
  // check.
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "phase", "quit", "closeRequest", "error", "held", "loopState",
                                            "cachedStoragePending", "cachedStorageError"}));
  EXPECT_EQ(first["phase"], "preparing");
  EXPECT_EQ(first["quit"], true);
  // A session closed before its device started cannot be joined into a
  // report: the report is that error alone, with no capture.
  const auto report = json::parse(read(qa / "native.json"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->size(), 1u);
  EXPECT_TRUE(json::find_str(*report, "error"));
  EXPECT_FALSE(std::filesystem::exists(qa / "native.wav"));
}

TEST(StartUp, AQuitWithASessionAsksThePageSavesAndReportsTheJoin) {
  Bundle b;
  const auto qa = b.t.path / "qa";
  std::filesystem::create_directories(qa);
  Running r(b, {{"VORN_DESKTOP_QA_DIR", qa.string()}, {"HOME", b.t.path.string()}});
  // With a device open there is something to save, and the quit has to go by way of the page.
  // Without it the run would end as in the test before.
  r.open_device();
  r.on_main([&] { (void)r.shell.run_event(shell::run_event::ExitRequested{}); });
  // The page hears of the request through events the main thread answers, so
  // it can acknowledge only once the quit has been handled there; the request
  // shows in the lifecycle a moment before its first stage is written.
  std::atomic<bool> handled = false;
  // Jobs on the main thread run in the order they were posted, so once this flag is set the quit
  // posted before it has been handled.
  r.on_main([&] { handled = true; });
  ASSERT_TRUE(eventually([&] { return handled.load(); }));
  ASSERT_TRUE(r.desktop->lifecycle().close_request().has_value());
  // The token ties an acknowledgement to this one close request.
  const auto token = *r.desktop->lifecycle().close_request();
  // A second quit while the page is asked opens no new attempt.
  r.on_main([&] { (void)r.shell.run_event(shell::run_event::ExitRequested{}); });
  // An acknowledgement from a panel is ignored.
  (void)r.shell.invoke("panel-mixer", "desktop_close_ready", {{"token", token}})->wait();
  (void)r.shell.invoke("main", "desktop_close_ready", {{"token", token + 1}})->wait();
  // Two acknowledgements have been answered and neither counted: one came from another window, the
  // other carried a token one too high. The main window with the exact token is what moves the
  // quit on.
  EXPECT_EQ(r.desktop->lifecycle().phase(), vorn_native_window::view::lifecycle::Phase::Preparing);
  (void)r.shell.invoke("main", "desktop_close_ready", {{"token", token}})->wait();
  EXPECT_EQ(r.finish(), 0);
  // Requested stands here once although the quit was asked for twice.
  EXPECT_EQ(stages(qa), (std::vector<std::string>{"requested", "frontend-flushed", "saved", "allowed"}));
  // The session's looper has published: each stage names its mode.
  for (const auto& stage : trace_of(qa)) EXPECT_EQ(stage["loopState"], "empty") << stage.dump();
  const auto report = json::parse(read(qa / "native.json"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["window"]["controlThreadJoined"], true);
  EXPECT_EQ((*report)["success"], true) << report->dump();
  EXPECT_GT(std::filesystem::file_size(qa / "native.wav"), 56u);
}

}  // namespace

namespace {

TEST(StartUp, TheLiveSongEndpointServesTheRunAndLeavesNoTraceAtExit) {
  Bundle b;
  Running r(b, b.env());
  // The test stands for a run in use, so the session gets its device before the endpoint is looked
  // for.
  r.open_device();
  const auto session_file = b.t.path / "data" / "agent-session";
  // The endpoint may come up after the main window does, so its file is waited for.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(session_file); }));
  // Read while the run lives, since the file goes at exit. The id names the socket's folder: an id
  // of abc would give /tmp/vorn-agent-abc/song.sock.
  const std::string id = read(session_file);
  const auto socket = std::filesystem::path("/tmp") / ("vorn-agent-" + id) / "song.sock";
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  r.on_main([&] { r.shell.exit(0); });
  EXPECT_EQ(r.finish(), 0);
  // The whole folder has to go, not just the socket in it.
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(session_file));
}

TEST(StartUp, ALiveSongEndpointThatCannotStartIsReportedAndStartUpGoesOn) {
  Bundle b;
  // The seam stands in for the endpoint's start and fails at once; its text comes back after the
  // program's own prefix on the error stream.
  b.seams.agent = [](const std::filesystem::path&, session::Handle, std::shared_ptr<vorn_desktop::songs::State>,
                     std::shared_ptr<const vorn_platform::tasks::Clock>)
      -> vorn_base::Result<vorn_desktop::agent_song::Endpoint> { return std::unexpected(std::string("No room.")); };
  testing::internal::CaptureStderr();
  {
    Running r(b, b.env());
    r.on_main([&] { r.shell.exit(0); });
    EXPECT_EQ(r.finish(), 0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("VORN live song controls: No room.\n"), std::string::npos) << err;
  // With no endpoint there must be no session file either, or a client would go looking for a
  // socket that isn't there.
  EXPECT_FALSE(std::filesystem::exists(b.t.path / "data" / "agent-session"));
}

TEST(StartUp, QuittingWhileALiveSongToolWaitsForItsSaveEndsTheRunCleanly) {
  Bundle b;
  // Declared outside the inner block, so it outlives the run and the save stays unanswered through
  // the whole exit.
  std::optional<vorn_desktop_test::HeldBack> held;
  b.seams.agent = [&held](const std::filesystem::path& data, session::Handle handle,
                          std::shared_ptr<vorn_desktop::songs::State> songs,
                          std::shared_ptr<const vorn_platform::tasks::Clock> clock) {
    // Wraps the session's handle and keeps back the commands the predicate picks, here the saves.
    // The endpoint gets the wrapped handle, while the rest of the program goes on with the
    // ordinary one.
    held.emplace(handle, [](const session::Command& c) { return std::holds_alternative<session::command::Save>(c); });
    return vorn_desktop::agent_song::start(data, *held->handle, std::move(songs), std::move(clock));
  };
  json::Value reply;
  std::thread client;
  {
    Running r(b, b.env());
    r.open_device();
    // An edit needs an open song, so the stored session has to be loaded first.
    ASSERT_TRUE(eventually([&] { return !r.desktop->handle.snapshot().storage.loading; }));
    const auto socket = std::filesystem::path("/tmp") /
                        ("vorn-agent-" + read(b.t.path / "data" / "agent-session")) / "song.sock";
    json::Value first;
    // The first calls may come too early and bring no result, so the question is repeated until
    // one does.
    ASSERT_TRUE(eventually([&] {
      first = vorn_desktop_test::call(socket, vorn_desktop_test::tool("get_song_drums"));
      return json::find(first, "result") != nullptr;
    }));
    first = first["result"];
    json::Value arguments{{"pattern", {{"length", 16}, {"hits", {{{"voice", 0}, {"step", 0}}}}}}};
    // The edit names the session, song and revision that the read returned, so it applies to the
    // state just seen.
    for (const char* key : {"session", "song_id", "revision"}) arguments[key] = first[key];
    // The call blocks until its reply comes, and that waits on the save, so it needs a thread of
    // its own while the test goes on to quit.
    client = std::thread(
        [&, socket] { reply = vorn_desktop_test::call(socket, vorn_desktop_test::tool("put_song_drums", arguments)); });
    // One command held back means the edit has got as far as its save, so the exit below falls in
    // the middle of that wait.
    ASSERT_TRUE(eventually([&] { return held->count() == 1; }));
    r.on_main([&] { r.shell.exit(0); });
    EXPECT_EQ(r.finish(), 0);
  }
  // The save's answer can no longer come: the call ends with its reply, or
  // with the connection's end.
  held.reset();
  // The client's thread writes reply, so it may be read only after this join.
  client.join();
  // An object has to be exactly this error, which tells the caller that the edit stands in the
  // open song while the save is unconfirmed.
  if (!reply.is_string()) {
    EXPECT_EQ(reply, (json::Value{{"error",
                                   "The edit was applied to the open song, but saving failed: Save acknowledgement "
                                   "timed out. Read the song before retrying."}}));
  }
}

}  // namespace
