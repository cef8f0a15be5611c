// The session's storage end to end: the control thread on the virtual
// device with its two writers in a temporary data folder, driven through
// the Handle as the page drives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/loop_format/record.h"
#include "core/src/loop_format/write.h"
#include "native-audio/src/audio_input/wav.h"
#include "native-window/src/persistence/files.h"
#include "native-window/src/persistence/loop_file_lock.h"
#include "native-window/src/session/records.h"
#include "native-window/src/session/worker.h"
#include "platform/src/audio/virtual_backend.h"
#include "native-window/tests/session/session_fixture.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/audio_input/fake_input_host.h"
#include "test-support/src/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using vorn_native_window::session::Start;
using vorn_native_window::session::Worker;
namespace command = vorn_native_window::session::command;
namespace json = vorn_base::json;
namespace fs = std::filesystem;
namespace lf = vorn_core::loop_format;
namespace looper = vorn_core::looper;

using vorn_test::session::eventually;
using vorn_test::session::granting;

// A loop with one note, whose pitch marks it: a test can tell from the pitch alone which document
// came back from storage.
looper::Document document(double pitch) {
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 8;
  lf::Layer layer;
  layer.notes.push_back(lf::LoopNote{1, 0, 1, pitch, 0.5, std::nullopt});
  loop.layers.push_back(layer);
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return looper::Document(std::move(loop));
}

// Writes the file directly, not through a session's writer, so a saved loop is there before the
// session starts.
void put_loop(const fs::path& file) {
  vorn_test::write_file(file, json::dump(lf::to_value(document(66).to_loop())));
}

// Holds what a session needs before it starts. A test changes start first, then calls open, and
// declares the Worker after this object so that the worker goes first: start.midi is a plain
// pointer to the bus held here. Without data the temporary folder still exists but is not given to
// the session, so a test can show that nothing was written there.
struct Session {
  explicit Session(bool with_data = true) {
    start.device.layer = std::make_shared<vorn_platform::audio::VirtualBackend>(vorn_platform::audio::SinkOpener{},
                                                                                 granting());
    start.midi = &bus;
    start.score.tempo = 120.0;
    if (with_data) start.data_dir = data.path;
  }
  // The invariants take the place of gtest's ASSERT macros, which cannot be used in a function
  // that returns a value.
  Worker open() {
    auto worker = Worker::spawn_owned(start);
    VORN_INVARIANT(worker.has_value(), "the session thread starts");
    VORN_INVARIANT(worker->handle().try_send(command::OpenDevice{}), "the device is asked for");
    return std::move(*worker);
  }
  // Says only that loading has ended, not that it went well. Tests read the storage notice, error
  // or label for that.
  static bool loaded(const Worker& worker) {
    return eventually([&] {
      const auto status = worker.handle().snapshot();
      return status.running && !status.storage.loading;
    });
  }
  vorn_test::TempFolder data;
  vorn_platform::midi::Bus bus;
  Start start;
};

TEST(SessionStorage, WithoutADataFolderTheSessionOnlyKeepsItsMusicAndASaveSettlesAtOnce) {
  Session s(false);
  auto worker = s.open();
  ASSERT_TRUE(Session::loaded(worker));
  EXPECT_EQ(worker.handle().snapshot().storage.label, "Session only");
  // There is nothing to write to, yet the request is answered with success and not refused, so a
  // caller need not know whether a folder was given.
  auto saved = worker.handle().request_save();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->wait_for(60s).value().has_value());
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  const json::Value& report = *joined.report;
  EXPECT_EQ(report["persistence"]["enabled"], false);
  EXPECT_EQ(report["settingsPersistence"]["enabled"], false);
  EXPECT_EQ(report["instruments"]["settingsPersistent"], false);
  // The folder was made but never named to the session, so a file in it would mean a path taken
  // from elsewhere.
  EXPECT_TRUE(fs::is_empty(s.data.path));
}

TEST(SessionStorage, ASavedLoopIsWrittenRestoredInTheNextSessionAndTheReportSaysSo) {
  Session s;
  {
    auto worker = s.open();
    ASSERT_TRUE(Session::loaded(worker));
    EXPECT_EQ(worker.handle().snapshot().storage.label, "Autosave on");
    ASSERT_TRUE(worker.handle().try_send(command::Loop{looper::Command::Load{document(67), {}}}));
    // The save is forced: it does not wait for the delay after the change.
    auto saved = worker.handle().request_save();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->wait_for(60s).value().has_value());
    // Checked without waiting, because the save's answer must not come before the file is in
    // place. The label is polled instead, as it reaches the snapshot separately.
    ASSERT_TRUE(fs::exists(s.data / "current-loop.json"));
    EXPECT_TRUE(eventually([&] { return worker.handle().snapshot().storage.label == "Saved locally"; }));
    auto joined = worker.join();
    ASSERT_TRUE(joined.report) << joined.report.error();
    const json::Value& report = *joined.report;
    EXPECT_EQ(report["success"], true);
    EXPECT_EQ(report["persistence"]["enabled"], true);
    // One change gives one write: neither the forced save nor the close at the end writes the same
    // loop again.
    EXPECT_EQ(report["persistence"]["written"], 1);
    EXPECT_EQ(report["persistence"]["savedLatest"], true);
    EXPECT_EQ(report["persistence"]["threadJoined"], true);
    EXPECT_EQ(report["instruments"]["settingsPersistent"], true);
  }
  // The first worker was joined at the end of the block above, so two sessions never use the
  // folder at once. s itself stays alive, and with it the folder that next is pointed at.
  Session next;
  next.start.data_dir = s.data.path;
  auto worker = next.open();
  ASSERT_TRUE(Session::loaded(worker));
  ASSERT_TRUE(eventually([&] { return worker.handle().snapshot().storage.label == "Saved locally"; }));
  auto captured = worker.handle().request_loop_capture();
  ASSERT_TRUE(captured) << captured.error();
  auto loop = captured->wait_for(60s).value();
  ASSERT_TRUE(loop.has_value()) << loop.error();
  // Both levels have to hold before the layers are read: the capture must carry a document, and
  // that document must not be empty.
  ASSERT_TRUE(loop->snapshot.document && *loop->snapshot.document);
  // 67 is the pitch loaded in the first session, so the loop came from the file and is not a fresh
  // one.
  EXPECT_EQ((*loop->snapshot.document)->layers.at(0).notes.at(0).midi, 67);
  const auto status = worker.handle().snapshot();
  EXPECT_EQ(status.storage.label, "Saved locally");
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["persistence"]["restored"], true);
}

TEST(SessionStorage, StoredPreferencesRestoreIntoTheOpeningSession) {
  Session s;
  vorn_core::music_settings::MusicSettings rhodes;
  rhodes.instrument = "rhodes";
  // prepare_preferences builds the file's text, so the test does not spell out the stored format
  // itself.
  vorn_test::write_file(s.data / "settings.json",
                        vorn_native_window::persistence::prepare_preferences(rhodes, json::Value::object()).value());
  auto worker = s.open();
  ASSERT_TRUE(Session::loaded(worker));
  // The host's part of the snapshot may come later than the end of loading, and the checks below
  // read through it.
  ASSERT_TRUE(eventually([&] { return worker.handle().snapshot().host.has_value(); }));
  const auto status = worker.handle().snapshot();
  EXPECT_EQ(status.storage.error, std::nullopt);
  EXPECT_EQ(status.storage.label, "Saved locally");
  EXPECT_EQ(status.host->player_choice.id(), "rhodes");
  EXPECT_TRUE(status.host->restored_revision.has_value());
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["settingsPersistence"]["restored"], true);
  EXPECT_EQ((*joined.report)["instruments"]["settingsPersistent"], true);
}

// Run alone in a fresh process by the test below, which kills it: a session
// on the data folder it is given that picks the rhodes and plays on.
TEST(SessionStorageChild, PicksTheRhodesAndPlaysOn) {
  // In an ordinary run of the whole suite the variable is not set and the test skips itself;
  // otherwise it would never return.
  const char* where = std::getenv("VORN_TEST_SESSION_DATA");
  if (where == nullptr) GTEST_SKIP() << "run by SessionStorage.ANoteRightAfterARestartNeverSetsTheKilledSessionsSettingsAside";
  Session s(false);
  // Replaces the folder of this Session with the parent's, so the settings it saves outlive this
  // process.
  s.start.data_dir = fs::path(where);
  auto worker = Worker::spawn_owned(s.start);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->handle().try_send(command::OpenDevice{}));
  const auto rhodes = vorn_native_window::session::Choice::from_id("rhodes");
  ASSERT_TRUE(rhodes);
  ASSERT_TRUE(worker->handle().try_send(command::SelectInstrument{*rhodes}));
  // Never returns, so the session never reaches an orderly close. What is on disk when the parent
  // kills it is what a sudden end leaves behind.
  for (;;) std::this_thread::sleep_for(1s);
}

// A session killed once it has saved its settings, then started again with
// a note struck at once, as a player does: whether the note or the stored
// settings come first, the settings stay in settings.json, never kept aside
// as refused, and a later quiet start takes them. The killed session runs in
// a process of its own, started afresh: a fork of this one, whose other
// threads hold locks the child never sees released, could hang before it
// saves.
TEST(SessionStorage, ANoteRightAfterARestartNeverSetsTheKilledSessionsSettingsAside) {
  Session s;
  const fs::path settings = s.data / "settings.json";
  // The link names the running test program, so the child is this same binary started again. The
  // filter keeps it to the one child test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SessionStorageChild.PicksTheRhodesAndPlaysOn";
  std::string data = "VORN_TEST_SESSION_DATA=" + s.data.path.string();
  std::vector<char*> env;
  // posix_spawn takes the environment as an array of pointers ended by a null. The strings are not
  // copied here, so data has to stay alive and unchanged until the spawn returns.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(data.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t to_null;
  ASSERT_EQ(posix_spawn_file_actions_init(&to_null), 0);
  // Sends the child's standard output away, so its test report does not mix with this one. Its
  // standard error still shows.
  ASSERT_EQ(posix_spawn_file_actions_addopen(&to_null, STDOUT_FILENO, "/dev/null", O_WRONLY, 0), 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, self.c_str(), &to_null, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&to_null);
  ASSERT_EQ(spawned, 0);
  // Kept in a variable and asserted only after the child has been killed and reaped; a fatal
  // assertion here would return and leave it running.
  const bool saved = eventually([&] {
    // Existence is checked first, since the file may not be there yet. The quotes make this match
    // the whole id as a JSON string.
    return fs::exists(settings) && vorn_test::read_file(settings).find("\"rhodes\"") != std::string::npos;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(saved);
  // The text to compare with after each round, so even a rewrite with the same meaning but other
  // bytes would show.
  const std::string stored = vorn_test::read_file(settings);

  // Whether the note or the stored settings come first is a race that the test does not control,
  // so it is run many times and must hold in either order.
  for (int round = 0; round < 20; ++round) {
    auto worker = Worker::spawn_owned(s.start);
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->handle().try_send(command::OpenDevice{}));
    // Sent straight after OpenDevice, without waiting for loaded, so the note can overtake the
    // settings being read.
    ASSERT_TRUE(worker->handle().try_send(command::On{60}));
    ASSERT_TRUE(Session::loaded(*worker));
    const auto storage = worker->handle().snapshot().storage;
    EXPECT_EQ(storage.notice, std::nullopt) << "round " << round;
    EXPECT_EQ(storage.error, std::nullopt) << "round " << round;
    ASSERT_TRUE(worker->handle().try_send(command::Off{60}));
    auto joined = worker->join();
    ASSERT_TRUE(joined.report) << joined.report.error();
    EXPECT_TRUE((*joined.report)["settingsPersistence"]["setAside"].is_null()) << "round " << round;
    EXPECT_EQ(vorn_test::read_file(settings), stored) << "round " << round;
  }
  // Files set aside are kept in this folder, so its absence shows that none of the rounds moved
  // anything there.
  EXPECT_FALSE(fs::exists(s.data / "songs" / "cleared"));

  // No note is sent this time, so nothing competes with the stored settings and they must be
  // restored.
  auto quiet = s.open();
  ASSERT_TRUE(Session::loaded(quiet));
  ASSERT_TRUE(eventually([&] { return quiet.handle().snapshot().host.has_value(); }));
  EXPECT_EQ(quiet.handle().snapshot().host->player_choice.id(), "rhodes");
  auto joined = quiet.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["settingsPersistence"]["restored"], true);
}

TEST(SessionStorage, APreferencesFileThatIsAFolderIsKeptAsideAndTheSessionSaysWhy) {
  Session s;
  // The inner folder also serves as a mark by which the kept folder is recognised further down.
  fs::create_directories(s.data / "settings.json" / "inside");
  auto worker = s.open();
  ASSERT_TRUE(Session::loaded(worker));
  const auto status = worker.handle().snapshot().storage;
  EXPECT_EQ(status.error, std::nullopt);
  ASSERT_TRUE(status.notice);
  // Only the start of the notice is compared; the rest is shown if the check fails.
  EXPECT_TRUE(status.notice->starts_with("The saved settings.json path is not a regular file. It is kept in "
                                         "songs/cleared"))
      << *status.notice;
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["success"], true);
  // Setting the file aside counts as handled: it is reported as setAside, not as a read error, and
  // the session still ends in success with settings that persist.
  EXPECT_TRUE((*joined.report)["settingsPersistence"]["readError"].is_null());
  EXPECT_EQ((*joined.report)["settingsPersistence"]["setAside"], *status.notice);
  EXPECT_EQ((*joined.report)["instruments"]["settingsPersistent"], true);
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.data / "settings.json")));
  bool kept = false;
  // The name given to the kept folder is not assumed. Any entry that holds "inside" proves that
  // the contents were moved whole and not deleted.
  for (const auto& entry : fs::directory_iterator(s.data / "songs" / "cleared")) {
    kept = kept || (entry.is_directory() && fs::exists(entry.path() / "inside"));
  }
  EXPECT_TRUE(kept);
}

TEST(SessionStorage, StorageThatNeverSettlesFailsTheReportAndTheWaitingSave) {
  Session s;
  // The time storage has to finish when the session closes. It is kept short because the lock
  // below makes sure the commit cannot finish in time.
  s.start.limits.flush = 200ms;
  auto worker = s.open();
  ASSERT_TRUE(Session::loaded(worker));
  {
    // The loop writer's commit waits on this lock for as long as the test holds it.
    const auto held = vorn_native_window::persistence::loop_file_lock();
    ASSERT_TRUE(worker.handle().try_send(command::Loop{looper::Command::Load{document(62), {}}}));
    auto saved = worker.handle().request_save();
    ASSERT_TRUE(saved) << saved.error();
    // Closing before the change counts as pending could end the session with nothing left to
    // write, and the save would then not fail.
    ASSERT_TRUE(eventually([&] { return worker.handle().snapshot().storage.pending; }));
    worker.handle().close();
    // Waited for while the lock is still held, so the answer cannot come from a write that got
    // through after all.
    auto answer = saved->wait_for(60s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "VORN closed before this save finished.");
  }
  // The lock was released at the end of the block, before the join, yet the report still has to
  // tell of the unsaved change.
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["success"], false);
  EXPECT_EQ((*joined.report)["error"], "Unsaved changes could not be written before closing: storage did not finish");
}

TEST(SessionStorage, UnreadablePreferencesFromThePageKeepTheDefaultsWithANotice) {
  Session s;
  auto worker = s.open();
  ASSERT_TRUE(Session::loaded(worker));
  // An array where an object is expected is what makes these preferences unreadable.
  ASSERT_TRUE(worker.handle().try_send(command::InitializePreferences{json::Value::array()}));
  // Commands run in order: once the save answers, the preferences were read.
  auto saved = worker.handle().request_save();
  ASSERT_TRUE(saved) << saved.error();
  // Checks only that an answer came. Whether the save succeeded does not matter here, as it serves
  // to mark a place in the queue.
  ASSERT_TRUE(saved->wait_for(60s).has_value());
  // The defaults count as initialized, so the session can become ready.
  ASSERT_TRUE(eventually([&] {
    const auto status = worker.handle().snapshot();
    // An error ends the wait too, so a failed session shows up in the check below and not as a
    // timeout.
    return status.error || (status.host && status.host->restored_revision.has_value());
  }));
  EXPECT_EQ(worker.handle().snapshot().error, std::nullopt);
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  // Points into joined.report and is valid only as long as that is. If there were several such
  // events, the last would be the one checked.
  const json::Value* notice = nullptr;
  for (const auto& event : (*joined.report)["window"]["inputEvents"]) {
    if (event["kind"] == "preferences-refused") notice = &event["notice"];
  }
  ASSERT_NE(notice, nullptr) << json::dump((*joined.report)["window"]["inputEvents"]);
  // Only the fixed ending is compared. The words before it are left open.
  EXPECT_TRUE(notice->get<std::string>().ends_with(
      " VORN kept its default musical settings; your songs and sounds are unchanged."))
      << notice->get<std::string>();
  EXPECT_EQ((*joined.report)["success"], true);
}

TEST(SessionStorage, ASaveDuringATakeWaitsForTheTakeOrItsDeadline) {
  Session s;
  // How long a save waits for a running take. It has to be far below the 60 s given to the answer,
  // or the test would give up first.
  s.start.limits.save_wait = 400ms;
  auto inputs = std::make_shared<vorn_test::FakeInputHost>();
  vorn_test::FakeInputSpec mic;
  // A mono input at 48 kHz. The host must be in start before open, as the session gets its devices
  // from there.
  mic.config = vorn_platform::audio_input::DefaultConfig{1, 48'000, vorn_platform::audio_input::SampleFormat::F32,
                                                         vorn_platform::audio::BufferRange{64, 4'096}};
  inputs->add(mic);
  s.start.device.inputs = inputs;
  auto worker = s.open();
  ASSERT_TRUE(Session::loaded(worker));
  const auto& handle = worker.handle();
  // The track has to be an audio track and its input armed before the loop is armed; a take on a
  // note track would not open the input.
  ASSERT_TRUE(handle.try_send(command::TrackKind{0, lf::TrackKind::Audio}));
  ASSERT_TRUE(handle.try_send(command::AudioArm{true}));
  ASSERT_TRUE(handle.try_send(command::Loop{looper::Command::Arm{0.0}}));
  // The take needs the input open before the loop records.
  ASSERT_TRUE(eventually([&] {
    const auto status = worker.handle().snapshot();
    return status.host && status.host->audio_tracks && status.host->audio_tracks->input_rate;
  }));
  ASSERT_TRUE(handle.try_send(command::Loop{looper::Command::Record{}}));
  ASSERT_TRUE(eventually([&] {
    const auto status = worker.handle().snapshot();
    return status.host && status.host->audio_tracks && status.host->audio_tracks->recording;
  }));
  // Read before the request is made, so the time measured cannot come out shorter than the real
  // wait.
  const auto asked = std::chrono::steady_clock::now();
  auto saved = handle.request_save();
  ASSERT_TRUE(saved) << saved.error();
  auto answer = saved->wait_for(60s);
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(answer);
  // Reaching the deadline is no failure: the save then goes ahead without the take that is still
  // being recorded.
  EXPECT_TRUE(*answer) << answer->error();
  // The take still records, so the save waited for its deadline.
  EXPECT_TRUE(worker.handle().snapshot().host->audio_tracks->recording);
  EXPECT_GE(waited, 400ms);
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
}

TEST(SessionStorage, APreferencesNoticeStaysWithinTheTraceBound) {
  Session s;
  auto worker = s.open();
  ASSERT_TRUE(Session::loaded(worker));
  // The trace is full before the page's unreadable preferences come, so
  // their notice (as in the test above) has no room either.
  const auto limit = vorn_native_window::session::input_trace_limit;
  // Each command takes one row, so these alone fill the trace. try_send waits a moment for room
  // when the queue is full, so the loop can run ahead of the control thread.
  for (std::size_t i = 0; i < limit; ++i) ASSERT_TRUE(worker.handle().try_send(command::SetMetering{false}));
  ASSERT_TRUE(worker.handle().try_send(command::InitializePreferences{json::Value::array()}));
  // Shows that the preferences were handled. Without this, a missing notice could also mean that
  // they had not been read yet.
  ASSERT_TRUE(eventually([&] {
    const auto status = worker.handle().snapshot();
    return status.error || (status.host && status.host->restored_revision.has_value());
  }));
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  const auto& window = (*joined.report)["window"];
  // The size equals the limit exactly, so the notice neither added a row nor pushed an older one
  // out.
  EXPECT_EQ(window["inputEvents"].size(), limit);
  EXPECT_EQ(window["interactive"]["retainedInputRows"], limit);
  for (const auto& event : window["inputEvents"]) EXPECT_NE(event["kind"], "preferences-refused");
}

TEST(SessionStorage, WhileTheSavedLoopLoadsCapturesWaitAndThePagesPreferencesAreKept) {
  Session s;
  put_loop(s.data / "current-loop.json");
  // Declared outside the block so that the worker outlives the lock, and the test can watch
  // loading finish once the lock is released.
  std::optional<Worker> worker;
  {
    // Reading current-loop.json waits on this lock: the saved session stays loading.
    const auto held = vorn_native_window::persistence::loop_file_lock();
    worker.emplace(s.open());
    // Waits for running alone. Session::loaded also wants loading to be over, which cannot happen
    // while the lock is held.
    ASSERT_TRUE(eventually([&] { return worker->handle().snapshot().running; }));
    EXPECT_TRUE(worker->handle().snapshot().storage.loading);
    ASSERT_TRUE(worker->handle().try_send(command::InitializePreferences{json::Value::array()}));
    auto captured = worker->handle().request_loop_capture();
    ASSERT_TRUE(captured) << captured.error();
    auto answer = captured->wait_for(60s);
    ASSERT_TRUE(answer.has_value());
    // The capture is refused with a reason and not left waiting for the load, so the page can ask
    // again.
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "Your session is still loading. Try capturing again.");
    // A pattern for the drums the page read before the song is back is refused.
    using vorn_core::drum_machine::DrumEdit;
    auto drums = worker->handle().request_drum_at(DrumEdit{DrumEdit::SetSeed{7}}, std::nullopt, 0);
    ASSERT_TRUE(drums) << drums.error();
    auto drum_answer = drums->wait_for(60s);
    ASSERT_TRUE(drum_answer.has_value());
    ASSERT_FALSE(drum_answer->has_value());
    EXPECT_EQ(drum_answer->error(), "The song changed. Read its drums again before applying the pattern.");
    const auto status = worker->handle().snapshot();
    ASSERT_TRUE(status.host);
    // The preferences were queued before the capture that has just been answered, so they have
    // been received and are being held until the load is over.
    EXPECT_FALSE(status.host->restored_revision.has_value());
  }
  ASSERT_TRUE(eventually([&] {
    const auto status = worker->handle().snapshot();
    return !status.storage.loading && status.host && status.host->restored_revision.has_value();
  }));
  auto joined = worker->join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  std::size_t notices = 0;
  // The comparison adds 1 for a match and 0 otherwise. One notice in all means the held
  // preferences were neither dropped nor applied twice.
  for (const auto& event : (*joined.report)["window"]["inputEvents"]) notices += event["kind"] == "preferences-refused";
  EXPECT_EQ(notices, 1u);
}

// A take a crash left in the audio folder: one second of 0.25 from beat 2 of
// track 1, its partial file old enough to be over.
void put_crashed_take(const fs::path& audio) {
  // Leaves the pair of files from which a take is recovered: the partial recording, and the start
  // file that says where in the loop it belongs.
  fs::create_directories(audio);
  {
    // 48,000 frames at 48 kHz make exactly one second. The inner block closes the writer before
    // the file's times are changed, as a later write would make it new again.
    auto w = vorn_native_audio::audio_input::wav::WavWriter::create(audio / "take-4.wav.partial", 48'000, 1);
    VORN_INVARIANT(w.has_value(), "the partial take is written");
    VORN_INVARIANT(w->write_frames(std::vector<float>(48'000, 0.25f)).has_value(), "the frames are written");
    VORN_INVARIANT(w->patch().has_value(), "the header is patched");
  }
  // The two entries are the access and the modification time, in seconds since 1970; both fall in
  // 2001.
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  VORN_INVARIANT(::utimensat(AT_FDCWD, (audio / "take-4.wav.partial").c_str(), old, 0) == 0, "the take is old");
  // The id ties this record to the partial file of the same name. Its tempo is what turns the
  // take's length in seconds into beats.
  vorn_test::write_file(audio / "take-4.start.json", R"({"version":1,"id":"take-4","track":1,"at":2,"bpm":120})");
}

// Gives nullopt when no answer came in time, when the capture was refused, when it holds no
// document, and when no layer uses that take. The layer is returned as a copy, because the
// captured loop ends with this call.
std::optional<lf::Layer> layer_of(const Worker& worker, std::string_view take) {
  auto captured = worker.handle().request_loop_capture();
  VORN_INVARIANT(captured.has_value(), "the capture is queued");
  auto loop = captured->wait_for(60s);
  if (!loop || !loop->has_value() || !(*loop)->snapshot.document || !*(*loop)->snapshot.document) return std::nullopt;
  for (const auto& layer : (*(*loop)->snapshot.document)->layers) {
    if (layer.audio && layer.audio->id == take) return layer;
  }
  return std::nullopt;
}

TEST(SessionStorage, ATakeACrashLeftJoinsTheRestoredLoopAndItsWaveformIsAnswered) {
  Session s;
  put_loop(s.data / "current-loop.json");
  put_crashed_take(s.data / "audio");
  auto worker = s.open();
  ASSERT_TRUE(Session::loaded(worker));
  const auto layer = layer_of(worker, "take-4");
  ASSERT_TRUE(layer) << "the recovered take was not placed";
  EXPECT_EQ(layer->track, 1.0);
  // At 120 beats a minute one second is two beats, so a take that starts on beat 2 ends on beat 4.
  EXPECT_EQ(layer->span, (lf::Span{2.0, 4.0}));
  EXPECT_FALSE(fs::exists(s.data / "audio" / "take-4.start.json")) << "a placed take keeps its start file";
  auto captured = worker.handle().request_loop_capture();
  ASSERT_TRUE(captured);
  const auto loop = captured->wait_for(60s).value();
  ASSERT_TRUE(loop.has_value()) << loop.error();
  // 66 is the pitch put_loop wrote, so the recovered take was added beside the saved layer and did
  // not replace it.
  EXPECT_EQ((*loop->snapshot.document)->layers.at(0).notes.at(0).midi, 66) << "the saved loop was not the one restored";

  // The take the loop now plays is read in the background; its peaks follow.
  std::optional<vorn_native_window::session::Peaks> peaks;
  ASSERT_TRUE(eventually([&] {
    // Asked again on each poll, since an answer tells only how things stand at that moment and
    // does not wait for the reading to finish.
    auto asked = worker.handle().request_audio_peaks("take-4");
    VORN_INVARIANT(asked.has_value(), "the peaks request is queued");
    auto got = asked->wait_for(60s);
    if (got && *got) peaks = std::move(**got);
    // Until the take is read its peaks are an empty record.
    return peaks.has_value() && peaks->seconds > 0.0;
  }));
  EXPECT_EQ(peaks->seconds, 1.0);
  EXPECT_EQ(peaks->bins_per_second, 200.0);
  // 200 bins for one second means 240 frames in each, with no partial bin left over.
  ASSERT_EQ(peaks->max->size(), 200u);
  ASSERT_EQ(peaks->min->size(), 200u);
  EXPECT_TRUE(std::ranges::all_of(*peaks->max, [](float v) { return v == 0.25f; }));
  // The samples are all 0.25, yet the minimum is 0: a bin's range reaches down to the zero line
  // and is not drawn from the samples alone.
  EXPECT_TRUE(std::ranges::all_of(*peaks->min, [](float v) { return v == 0.0f; }));
  auto unknown = worker.handle().request_audio_peaks("take-9");
  ASSERT_TRUE(unknown);
  const auto none = unknown->wait_for(60s);
  // An unknown take has to be answered with an error. Silence would leave the page waiting for its
  // whole timeout.
  ASSERT_TRUE(none.has_value()) << "a take the host does not know was left unanswered";
  EXPECT_FALSE(none->has_value());
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["success"], true);
}

TEST(SessionStorage, ATakeACrashLeftStaysOutOfALoopThatCouldNotBeRestored) {
  Session s;
  // A folder under the loop's name cannot be read as a loop, so there is nothing to restore and
  // the storage gives a notice.
  fs::create_directories(s.data / "current-loop.json");
  put_crashed_take(s.data / "audio");
  auto worker = s.open();
  ASSERT_TRUE(Session::loaded(worker));
  ASSERT_TRUE(worker.handle().snapshot().storage.notice);
  EXPECT_FALSE(layer_of(worker, "take-4")) << "a take went into a loop the storage did not restore";
  // The partial file has become a finished recording, so the sound is kept even though it was not
  // placed in a loop.
  EXPECT_TRUE(fs::exists(s.data / "audio" / "take-4.wav")) << "the recovered take was lost";
  (void)worker.join();
}

}  // namespace
