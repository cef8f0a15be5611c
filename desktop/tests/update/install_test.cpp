// The update command on the fake shell with the real session, lifecycle
// and close flow: a QA run checks a fixture feed, installs, closes, and
// exits with the new bundle in place and the old one archived beside the
// Library's snapshot.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "desktop/src/desktop.h"
#include "desktop/src/main/run.h"
#include "desktop/src/update/update.h"
#include "desktop/src/version.h"
#include "desktop/tests/support/session.h"
#include "desktop/tests/update/feed_fixture.h"
#include "native-window/src/session/worker.h"
#include "platform/src/audio/virtual_backend.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/shell/fake_shell.h"
#include "vorn-file/src/hash.h"

namespace vorn_desktop::update {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
using feed_testing::put;
using feed_testing::quoted;
using feed_testing::shared_key;
using feed_testing::shell;
using feed_testing::slurp;
using vorn_desktop_test::eventually;

TEST(UpdateAction, Decoding) {
  // Flattens the decoded variant, or its error, to one text so that the cases below read as a
  // table. The inputs must be valid JSON, since the parse result is used unchecked.
  const auto read = [](std::string_view text) {
    auto got = read_action(*json::parse(text));
    if (!got) return got.error();
    if (const auto* i = std::get_if<action::Install>(&*got)) return "install " + i->version + " " + i->digest;
    return std::string(std::holds_alternative<action::Check>(*got) ? "check" : "backups");
  };
  // `check` tolerates an unknown field while `install` refuses one, so a misspelt or additional
  // install argument cannot pass unnoticed.
  EXPECT_EQ(read(R"({"action":"check","extra":1})"), "check");
  EXPECT_EQ(read(R"({"action":"backups"})"), "backups");
  EXPECT_EQ(read(R"({"action":"install","version":"0.9.22","digest":"ab"})"), "install 0.9.22 ab");
  EXPECT_EQ(read(R"({"action":"install","version":"0.9.22","digest":"ab","extra":1})"),
            "unknown field `extra`, expected `version` or `digest`");
  EXPECT_EQ(read(R"({"action":"install","version":"0.9.22"})"), "missing field `digest`");
  EXPECT_EQ(read(R"({"action":"upgrade"})"), "unknown variant `upgrade`, expected one of `check`, `install`, `backups`");
  EXPECT_EQ(read(R"({"version":"0.9.22"})"), "missing field `action`");
  // An array has no place for the `action` tag, so it fails by its type and not as a missing
  // field.
  EXPECT_EQ(read(R"([1])"), "invalid type: sequence, expected internally tagged enum Action");
}

// A QA root: "qa" (the automation folder, its Library in "session-data"),
// "Applications/VORN.app" (a signed copy of the built bundle, which the run
// takes as its own) and "feed" (a signed 0.9.22 of stub programs).
struct Rig {
  // The folder comes first because the paths below are built from it, and it is therefore
  // destroyed after the other members.
  vorn_test::TempFolder t;
  fs::path qa = t / "qa";
  fs::path app = t / "Applications/VORN.app";
  fs::path feed = t / "feed";
  vorn_platform::midi::Bus bus;
  main::Seams seams;
  // The SHA-256 of the feed's archive; an install request has to name it together with the
  // version.
  std::string digest;

  // Builds the installed bundle, then the new one, then the feed. Within a bundle the files must
  // be complete before it is signed, and the archive must be finished before its size and digest
  // go into the manifest.
  Rig() {
    fs::create_directories(qa);
    fs::create_directories(app / "Contents");
    fs::copy(VORN_BUNDLE_CONTENTS, app / "Contents", fs::copy_options::recursive);
    EXPECT_EQ(shell(std::string(VORN_SIGN_BUNDLE) + " " + quoted(shared_key().private_pem) + " " + quoted(app)), 0);
    const fs::path built = t / "built/VORN.app/Contents";
    std::string plist = slurp(std::string(VORN_UPDATE_TEST_FILES) + "/../../bundle/Info.plist.in");
    // The token is 22 characters long, which is the count replaced. The loop ends because the
    // inserted version does not contain the token.
    for (std::size_t at; (at = plist.find("@VORN_DESKTOP_VERSION@")) != std::string::npos;) plist.replace(at, 22, "0.9.22");
    put(built / "Info.plist", plist);
    put(built / "Resources/release.json", R"({"version":"0.9.22"})");
    fs::create_directories(built / "MacOS");
    fs::create_directories(built / "Frameworks");
    // The stub takes the place of all three binaries, so starting the new version leaves a record
    // and opens no second application.
    for (const char* part : {"MacOS/vorn-desktop", "MacOS/vorn-mcp", "Frameworks/libvorn_mp3.so"})
      fs::copy_file(VORN_UPDATE_STUB, built / part);
    EXPECT_EQ(shell(std::string(VORN_SIGN_BUNDLE) + " " + quoted(shared_key().private_pem) + " " +
                    quoted(built.parent_path())),
              0);
    fs::create_directories(feed);
    // Zipped from the parent folder so that the entries begin with "VORN.app/". The options -y and
    // -X keep symbolic links as links and leave out extra file attributes.
    EXPECT_EQ(shell("cd " + quoted(t / "built") + " && /usr/bin/zip -q -r -y -X " +
                    quoted(feed / "VORN-mac-universal.zip") + " VORN.app"),
              0);
    // Taken from the finished archive. Whoever changes the archive after this point must publish a
    // new manifest as well.
    digest = vorn_file::hash::sha256(slurp(feed / "VORN-mac-universal.zip"));
    feed_testing::publish(shared_key(), feed,
                          feed_testing::manifest("0.9.22", "universal", "VORN-mac-universal.zip",
                                                 fs::file_size(feed / "VORN-mac-universal.zip"), digest));
    // Gives the session a virtual audio device and this rig's MIDI bus in place of real hardware.
    // The function keeps `this` and hands out the bus by address, so a Rig must stay where it is
    // and outlive the run.
    seams.spawn = [this](session::Start start) {
      start.device.layer = std::make_shared<vorn_platform::audio::VirtualBackend>(vorn_platform::audio::SinkOpener{},
                                                                                  vorn_desktop_test::granting());
      start.midi = &bus;
      start.limits.join = std::chrono::seconds(30);
      return session::Worker::spawn_owned(std::move(start));
    };
    // Replaces the release key with the test key that signed both bundles and the manifest;
    // otherwise none of them would verify.
    seams.publisher.key = shared_key().public_pem;
    seams.publisher.system = [] { return std::string("2.36"); };
  }
  // The automation folder is what makes the run honour the fixture variable. TMPDIR names a folder
  // that the constructor does not create, so each test makes it before starting the run.
  main::Environment env() const {
    return {{"VORN_DESKTOP_QA_DIR", qa.string()},
            {"HOME", t.path.string()},
            {"VORN_UPDATE_FIXTURE", feed.string()},
            {"TMPDIR", (t / "tmp").string()}};
  }
};

// The page's call and its answer, or "no answer" after a minute.
vorn_platform::shell::Answer call(vorn_test::FakeShell& fake, std::string_view name, json::Value args) {
  // The arguments are moved into the call, and the wait is bounded so that a command that never
  // answers fails the test and does not hang it.
  auto answer = fake.invoke("main", name, std::move(args))->wait(std::chrono::seconds(60));
  if (!answer) return std::unexpected(std::string("no answer"));
  return std::move(*answer);
}

// `run` on a thread of its own, which becomes the fake shell's main
// thread; however a test ends, the run ends with it.
struct Running {
  // The thread holds references to this object and to the rig. A test must therefore declare its
  // Rig first, finish changing the seams before this, and not move either object.
  Running(Rig& rig, main::Environment env) {
    thread = std::thread([this, &rig, env = std::move(env)] {
      status = main::run(fake, env, {"vorn-desktop"}, rig.app / "Contents/MacOS/vorn-desktop", rig.seams);
    });
  }
  // After `finish` there is nothing left to do. On an early return the thread still runs, and
  // destroying a joinable std::thread would terminate the whole test program, so the shell is
  // asked to exit on its own main thread and then joined.
  ~Running() {
    if (!thread.joinable()) return;
    fake.run_on_main([this] { fake.exit(0); });
    thread.join();
  }
  // The window is up, the device open and the session quiet enough to
  // install.
  void ready() {
    // The order matters: the states are fetched once the window exists, and the device is awaited
    // before idleness. An assertion here leaves just this method, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(eventually([&] { return fake.fake_window("main") != nullptr; }));
    desktop = *fake.states().get<Desktop>();
    state = *fake.states().get<State>();
    ASSERT_TRUE(desktop->handle.try_send(session::command::OpenDevice{}));
    ASSERT_TRUE(eventually([&] { return desktop->handle.snapshot().host.has_value(); }));
    ASSERT_TRUE(eventually([&] { return idle(fake).has_value(); })) << idle(fake).error();
  }
  // The page acknowledges the close the install asked for.
  void acknowledge_close() {
    // The close request appears some time after the install has answered. Its token has to be sent
    // back, as it ties the acknowledgement to this request.
    ASSERT_TRUE(eventually([&] { return desktop->lifecycle().close_request().has_value(); }));
    json::Value ready = json::Value::object();
    ready["token"] = *desktop->lifecycle().close_request();
    (void)call(fake, "desktop_close_ready", ready);
  }
  // Waits for the run to end by itself, so it belongs after an acknowledged close. A result of -1
  // would mean that no status was stored.
  int finish() {
    thread.join();
    return status.load();
  }

  vorn_test::FakeShell fake;
  // Written on the run's thread and read on the test's.
  std::atomic<int> status{-1};
  std::thread thread;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<State> state;
};

// Reads the close log, one JSON object per line, into the order of its stages. Before the log
// exists `slurp` gives an empty text and this an empty list, so it can be polled.
std::vector<std::string> stages(const fs::path& qa) {
  std::vector<std::string> out;
  std::istringstream lines(slurp(qa / "close-events.jsonl"));
  for (std::string line; std::getline(lines, line);) out.emplace_back(*json::find_str(*json::parse(line), "stage"));
  return out;
}

// Wraps an action in the page's envelope. The number is the bridge version the command accepts;
// the first install test shows 46 being refused.
json::Value request(std::string_view text) {
  json::Value args = json::Value::object();
  args["version"] = 47;
  args["request"] = *json::parse(text);
  return args;
}

TEST(UpdateInstall, AQaRunChecksInstallsAndExitsWithTheNewBundle) {
  Rig rig;
  fs::create_directories(rig.t / "tmp");
  const fs::path record = rig.t / "record";
  ::setenv("VORN_STUB_RECORD", record.c_str(), 1);
  // A scope guard: a shared_ptr runs its deleter even for a null pointer, which a unique_ptr would
  // not. It stands before the Running object, so the variable stays set until the run has ended,
  // also when an assertion returns early.
  const std::shared_ptr<void> unset(nullptr, [](void*) { ::unsetenv("VORN_STUB_RECORD"); });
  Running r(rig, rig.env());
  ASSERT_NO_FATAL_FAILURE(r.ready());
  auto& fake = r.fake;
  auto desktop = r.desktop;

  // Another bridge version runs nothing.
  json::Value old = request(R"({"action":"check"})");
  old["version"] = 46;
  EXPECT_EQ(call(fake, "desktop_update", old).error(), "Unsupported VORN desktop bridge version");

  auto checked = call(fake, "desktop_update", request(R"({"action":"check"})"));
  ASSERT_TRUE(checked) << checked.error();
  std::vector<std::string> keys;
  for (const auto& [k, _] : checked->items()) keys.push_back(k);
  // The page's answer keeps the order of the keys, so that is compared too.
  EXPECT_EQ(keys, (std::vector<std::string>{"latest", "available", "notes", "bytes", "digest", "location"}));
  EXPECT_EQ((*checked)["available"], true);
  EXPECT_EQ((*checked)["latest"], "0.9.22");

  // The backups folder is not opened in an automated run.
  auto backups = call(fake, "desktop_update", request(R"({"action":"backups"})"));
  ASSERT_TRUE(backups) << backups.error();
  // The command still succeeds and answers null, so the page needs no special case for an
  // automated run.
  EXPECT_TRUE(json::is_null(*backups));

  auto installed = call(fake, "desktop_update",
                        request(R"({"action":"install","version":"0.9.22","digest":")" + rig.digest + "\"}"));
  ASSERT_TRUE(installed) << installed.error();
  // The answer means that the update is staged. The bundle is swapped later, after the page has
  // flushed and the session has saved.
  EXPECT_EQ(json::dump(*installed), R"({"scheduled":true})");
  // The page acknowledges the close; the session saves; the update applies.
  ASSERT_NO_FATAL_FAILURE(r.acknowledge_close());
  EXPECT_EQ(r.finish(), 0);
  // "saved" must come before "allowed": the songs are on disk before the application may go away.
  EXPECT_EQ(stages(rig.qa), (std::vector<std::string>{"requested", "frontend-flushed", "saved", "allowed"}));

  // The new bundle is in place, the old one archived beside the snapshot.
  EXPECT_TRUE(feed::verify_bundle(rig.app, "0.9.22", shared_key().public_pem, rig.t / "tmp"));
  const fs::path backups_folder = rig.qa / "VORN Backups";
  std::vector<fs::path> snapshots;
  for (const auto& e : fs::directory_iterator(backups_folder))
    if (e.path().filename().string().starts_with("Library-")) snapshots.push_back(e.path());
  // An assertion and not an expectation, because the lines below index the first snapshot.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(slurp(snapshots[0] / "versions.json"), R"({"from":"0.9.21","to":"0.9.22"})");
  // The first command tests the archive's integrity. The second takes its first entry and demands
  // the exact name, so the bundle was archived as a folder and not as loose contents.
  EXPECT_EQ(shell("/usr/bin/unzip -tq " + quoted(snapshots[0] / "Previous.app.zip")), 0);
  EXPECT_EQ(shell("/usr/bin/zipinfo -1 " + quoted(snapshots[0] / "Previous.app.zip") + " | head -n 1 | grep -qx 'VORN.app/'"),
            0);
  // The archive is built under this temporary name, which must be gone once the final file is
  // there.
  EXPECT_FALSE(fs::exists(snapshots[0] / ".Previous.partial"));

  // The new version was started once, handed our pid and its own QA folder.
  ASSERT_TRUE(eventually([&] { return fs::exists(record) && slurp(record).ends_with("\n"); }));
  // The pid is this test's own, since the run is a thread and not a process. The new version gets
  // a fresh automation folder but the same session data, and the fixture variable is not passed
  // on.
  EXPECT_EQ(slurp(record), "launched " + (rig.app / "Contents/MacOS/vorn-desktop").string() +
                               " pid=" + std::to_string(::getpid()) + " qa=" + (rig.qa / "reopened").string() +
                               " data=" + (rig.qa / "session-data").string() +
                               " silent=1 fixture=(unset) stdio=/dev/null,/dev/null,/dev/null\n");
  // The staging folder (now holding the previous bundle) and the lock went
  // with the record.
  for (const auto& e : fs::directory_iterator(rig.app.parent_path()))
    EXPECT_EQ(e.path().filename(), "VORN.app") << e.path();
}

// Outside automated runs, over the HTTPS feed: a new program that cannot be
// started is swapped back, the alert is shown and closed, and only then is
// the previous version started.
TEST(UpdateInstall, ANewVersionThatCannotStartIsSwappedBack) {
  Rig rig;
  fs::create_directories(rig.t / "tmp");
  // The installed program is the stub too, so starting it records itself.
  fs::copy_file(VORN_UPDATE_STUB, rig.app / "Contents/MacOS/vorn-desktop", fs::copy_options::overwrite_existing);
  // Swapping the program changed the bundle's contents, so the earlier signature no longer covers
  // them.
  ASSERT_EQ(shell(std::string(VORN_SIGN_BUNDLE) + " " + quoted(shared_key().private_pem) + " " + quoted(rig.app)), 0);
  feed_testing::Server server;
  fs::create_directories(server.feed / "download");
  // The manifest and its signature belong at the top of the server's feed and the archive under
  // "download"; the rig's fixture folder keeps all three side by side.
  for (const char* name : {"version.json", "version.json.sig", "VORN-mac-universal.zip"})
    fs::copy_file(rig.feed / name, name == std::string("VORN-mac-universal.zip") ? server.feed / "download" / name
                                                                                 : server.feed / name,
                  fs::copy_options::overwrite_existing);
  rig.seams.publisher.base = server.base();
  const fs::path record = rig.t / "record";
  // The alert script appends to the same file as the stub, so the order of the lines is the order
  // of the events.
  put(rig.t / "alert", "#!/bin/sh\necho \"alert $*\" >> '" + record.string() + "'\n");
  fs::permissions(rig.t / "alert", fs::perms(0755));
  rig.seams.alert = rig.t / "alert";
  ::setenv("VORN_STUB_RECORD", record.c_str(), 1);
  const std::shared_ptr<void> unset(nullptr, [](void*) { ::unsetenv("VORN_STUB_RECORD"); });
  // There is no automation folder here, which makes this an ordinary run that goes to the HTTPS
  // server.
  const main::Environment env{{"VORN_DESKTOP_DATA_DIR", (rig.t / "data").string()},
                              {"HOME", rig.t.path.string()},
                              {"TMPDIR", (rig.t / "tmp").string()}};

  Running r(rig, env);
  ASSERT_NO_FATAL_FAILURE(r.ready());
  auto& fake = r.fake;
  auto desktop = r.desktop;
  auto state = r.state;
  auto installed = call(fake, "desktop_update",
                        request(R"({"action":"install","version":"0.9.22","digest":")" + rig.digest + "\"}"));
  ASSERT_TRUE(installed) << installed.error();
  {
    // The run's thread uses `pending` too, so it is read under its mutex. The lock is released
    // before the close, which needs the staged update.
    std::lock_guard lock(state->pending_mutex);
    ASSERT_TRUE(state->pending);
    // Removing the execute permission leaves the file's bytes alone, so the update is still
    // applied and fails just when the new program is to be started.
    fs::permissions(state->pending->second.staged() / "Contents/MacOS/vorn-desktop", fs::perms(0644));
  }
  ASSERT_NO_FATAL_FAILURE(r.acknowledge_close());
  // Swapping back still counts as an orderly end of the run.
  EXPECT_EQ(r.finish(), 0);
  // The launch is the last event of the sequence, so once it is recorded the alert's line must be
  // there as well.
  ASSERT_TRUE(eventually([&] { return slurp(record).find("launched") != std::string::npos; }));
  std::istringstream lines(slurp(record));
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // The script joins its arguments with single spaces, so this text does not show where one
  // argument ends and the next begins.
  EXPECT_EQ(first, "alert --error --no-markup --title VORN could not restart after updating --text The old app and "
                   "your songs are preserved in ~/VORN Backups.");
  // The comparison stops at "pid=": what matters is that the program started from the installed
  // path comes after the alert.
  EXPECT_TRUE(second.starts_with("launched " + (rig.app / "Contents/MacOS/vorn-desktop").string() + " pid=")) << second;
  // The bundle in place carries the old version and a valid signature, so the swap back restored
  // it whole.
  EXPECT_TRUE(feed::verify_bundle(rig.app, app_version, shared_key().public_pem, rig.t / "tmp"));
}

TEST(UpdateInstall, ABundleAlteredAfterStagingKeepsVornOpen) {
  Rig rig;
  fs::create_directories(rig.t / "tmp");
  Running r(rig, rig.env());
  ASSERT_NO_FATAL_FAILURE(r.ready());
  auto& fake = r.fake;
  auto desktop = r.desktop;
  auto state = r.state;
  auto installed = call(fake, "desktop_update",
                        request(R"({"action":"install","version":"0.9.22","digest":")" + rig.digest + "\"}"));
  ASSERT_TRUE(installed) << installed.error();
  // Something changes the staged bundle before the close applies it.
  {
    std::lock_guard lock(state->pending_mutex);
    ASSERT_TRUE(state->pending);
    // The new text breaks the match between the staged files and their signature, and the close
    // has to notice this before it replaces anything.
    put(state->pending->second.staged() / "Contents/Resources/release.json", R"({"version":"0.9.23"})");
  }
  ASSERT_NO_FATAL_FAILURE(r.acknowledge_close());
  // A refused update leaves the run going, so there is no exit to wait for. The fifth stage marks
  // the end of the failure path, and the destructor of `r` ends the run.
  ASSERT_TRUE(eventually([&] { return stages(rig.qa).size() >= 5; }));
  EXPECT_EQ(stages(rig.qa),
            (std::vector<std::string>{"requested", "frontend-flushed", "saved", "kept-open", "update-failed"}));
  // Back in Ready, the window can go through another close later.
  EXPECT_EQ(desktop->lifecycle().phase(), vorn_native_window::view::lifecycle::Phase::Ready);
  // The staged update went with the failure; the installed bundle is the old one.
  {
    std::lock_guard lock(state->pending_mutex);
    EXPECT_FALSE(state->pending);
  }
  // Together with the emptied `pending` this shows that nothing was swapped and nothing is left
  // for a later close to apply.
  EXPECT_FALSE(state->has_applied());
  EXPECT_TRUE(feed::verify_bundle(rig.app, app_version, shared_key().public_pem, rig.t / "tmp"));
  // The staging folder and the lock lie beside the bundle while an install is under way; after a
  // failure they have to be gone too.
  for (const auto& e : fs::directory_iterator(rig.app.parent_path()))
    EXPECT_EQ(e.path().filename(), "VORN.app") << e.path();
}

}  // namespace
}  // namespace vorn_desktop::update
