/*
 * Drives a session worker through its handle and checks what it publishes while it runs and what
 * it reports at the end. Apart from the check of the default limits, a test adjusts a Fixture's
 * `start` if it needs to, spawns the worker, sends commands or requests, and polls snapshots with
 * `eventually`, because the control thread acts in its own time. `join` then ends the session and
 * gives either an error or a JSON report, whose input rows show which commands ran, in what order
 * and at what time.
 */
#include "native-window/src/session/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "native-window/tests/session/session_fixture.h"

namespace {

using namespace std::chrono_literals;
using vorn_native_window::session::Handle;
using vorn_native_window::session::Start;
using vorn_native_window::session::Worker;
namespace command = vorn_native_window::session::command;
namespace json = vorn_base::json;

using vorn_test::session::eventually;
using vorn_test::session::Fixture;

// Keeps the order of the rows and leaves out other kinds, such as "refused", so an index into the
// result counts traced inputs and not report rows.
std::vector<std::string> traced_commands(const json::Value& report) {
  std::vector<std::string> out;
  for (const auto& e : report["window"]["inputEvents"]) {
    if (e["kind"] == "input") out.push_back(e["command"].get<std::string>());
  }
  return out;
}

TEST(SessionLimits, DefaultsAreTheSessionsFigures) {
  const vorn_native_window::session::Limits l;
  EXPECT_EQ(l.start_up, 30s);
  EXPECT_EQ(l.drain, 6000ms);
  EXPECT_EQ(l.flush, 3000ms);
  EXPECT_EQ(l.join, 13500ms);
  EXPECT_EQ(l.preparation, 30s);
  EXPECT_EQ(l.save_wait, 1500ms);
  EXPECT_EQ(vorn_native_window::session::publish_interval, 0.016666666666666666);
}

TEST(SessionWorker, CommandsBeforeTheDeviceRunInOrderAfterItAndThe129thIsRefused) {
  Fixture f;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  // None of these can run yet, as the device has not been asked for. The tempos all differ, 101 to
  // 228, so the trace can later prove the order.
  for (int i = 1; i <= 128; ++i) ASSERT_TRUE(handle.try_send(command::Tempo{100.0 + i}));
  auto late = handle.request_save();  // waits for room while the thread queues the others
  ASSERT_TRUE(late) << late.error();
  // Two results are nested: `value()` takes off the outer one, which says whether an answer came
  // in time, and the inner one is the refusal. It is read before OpenDevice is sent, so the
  // session is certainly still starting.
  EXPECT_EQ(late->wait_for(60s).value().error(), "The native session is still starting.");
  ASSERT_TRUE(handle.try_send(command::OpenDevice{}));
  // 200 in all: a tick takes at most 128, so the rest run in a later tick.
  for (int i = 129; i <= 200; ++i) ASSERT_TRUE(handle.try_send(command::Tempo{100.0 + i}));
  ASSERT_TRUE(eventually([&] { return handle.snapshot().running; }));
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_TRUE(joined.confirmed);
  const auto traced = traced_commands(*joined.report);
  ASSERT_GE(traced.size(), 200u);
  // Row 0 is Tempo(101.0) and row 199 is Tempo(300.0). Row 128 must be Tempo(229.0), so neither
  // the refused save nor OpenDevice may leave an input row in between.
  for (int i = 1; i <= 200; ++i) EXPECT_EQ(traced[i - 1], "Tempo(" + std::to_string(100 + i) + ".0)");
  std::vector<double> walls;
  for (const auto& e : (*joined.report)["window"]["inputEvents"]) {
    if (e["kind"] == "input") walls.push_back(e["wall"].get<double>());
  }
  // Commands run in one tick carry the same wall time. Rows 0 to 127 must agree and row 128 must
  // be later, which pins the first tick at exactly 128 commands.
  for (std::size_t i = 1; i < 128; ++i) EXPECT_EQ(walls[i], walls[0]) << "row " << i << " ran in another tick";
  EXPECT_GT(walls[128], walls[127]) << "a tick ran more than 128 commands";
}

TEST(SessionWorker, ClosingBeforeTheDeviceRefusesWhatWaited) {
  Fixture f;
  auto worker = f.spawn();
  // Without OpenDevice the request is accepted but stays unanswered, until the close settles it
  // with an error.
  auto waiting = worker.handle().request_loop_capture();
  ASSERT_TRUE(waiting);
  worker.handle().close();
  EXPECT_EQ(waiting->wait_for(60s).value().error(), "The native session closed before it started.");
  auto joined = worker.join();
  ASSERT_FALSE(joined.report);
  EXPECT_EQ(joined.report.error(), "Window closed before device startup.");
  EXPECT_TRUE(joined.confirmed);
  EXPECT_EQ(worker.handle().snapshot().error, "Window closed before device startup.");
  EXPECT_TRUE(worker.handle().snapshot().done);
  // A second join returns this error and not the first outcome again, so a caller has to keep what
  // the first join gave.
  EXPECT_EQ(worker.join().report.error(), "Control thread already joined.");
}

TEST(SessionWorker, AWindowThatNeverAsksForTheDeviceTimesOut) {
  Fixture f;
  // Set before `spawn`, so that the worker starts with it. The message checked below is fixed
  // text: it says thirty seconds even with a limit of 20 ms.
  f.start.limits.start_up = 20ms;
  auto worker = f.spawn();
  // Neither OpenDevice nor a close is sent, so the start-up limit is what ends this session.
  ASSERT_TRUE(eventually([&] { return worker.handle().snapshot().done; }));
  EXPECT_EQ(worker.join().report.error(), "Native window did not initialize within thirty seconds.");
}

TEST(SessionWorker, ASessionPlaysClosesAndReportsItsLane) {
  Fixture f;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  ASSERT_TRUE(handle.try_send(command::OpenDevice{}));
  ASSERT_TRUE(eventually([&] { return handle.snapshot().running; }));
  ASSERT_TRUE(handle.try_send(command::On{69}));
  ASSERT_TRUE(handle.try_send(command::Off{69}));
  // A failing setting is told, and the session goes on.
  ASSERT_TRUE(handle.try_send(command::SetMixer{99, vorn_core::mixer::Key::Level, 0.5}));
  // Sent after the failing SetMixer, so a good answer shows that the refusal did not end the
  // session.
  auto saved = handle.request_save();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->wait_for(60s).value());
  ASSERT_TRUE(eventually([&] { return handle.snapshot().host.has_value(); }));
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  const auto& r = *joined.report;
  EXPECT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["kind"], "vorn-native-window-interactive");
  EXPECT_EQ(r["scope"],
            "continuous native preview; shared music/store/instruments; bounded monitor and diagnostics; incomplete "
            "native product");
  const auto& window = r["window"];
  EXPECT_EQ(window["interactive"]["inputTraceLimit"], 4096);
  EXPECT_EQ(window["visualLane"]["capacity"], 4096);
  EXPECT_EQ(window["visualLane"]["publishedCountReconciled"], true) << window["visualLane"].dump();
  EXPECT_EQ(window["controlThreadJoined"], false);
  bool refused = false;
  for (const auto& e : window["inputEvents"]) {
    // A failed command has a row of this kind with its values spelled out; `Key::Level` shows as
    // 0. The flag is needed because a report without such a row would pass the loop unnoticed.
    if (e["kind"] == "refused") {
      refused = true;
      EXPECT_EQ(e["command"], "SetMixer { strip: 99, key: 0, value: 0.5 }");
    }
  }
  EXPECT_TRUE(refused) << window["inputEvents"].dump();
  const auto traced = traced_commands(r);
  ASSERT_GE(traced.size(), 3u);
  EXPECT_EQ(traced[0], "On(69)");
  EXPECT_EQ(traced[1], "Off(69)");
}

// A configuration reaches the MIDI player whole: each field at its limits
// while the others sit at theirs, so no field can run into another on the
// way from the command to the status.
TEST(SessionWorker, AMidiConfigurationArrivesWithEveryFieldAtItsLimits) {
  using vorn_core::midi_input::NativeConfiguration;
  Fixture f;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  vorn_test::session::open(handle);
  // Rows 1 and 7 differ only in the last field, 15 against empty, and rows 2 and 8 only in empty
  // against 0, so an empty value cannot pass for a number. Neighbouring rows differ too, so an old
  // status cannot satisfy the wait for a new one.
  const NativeConfiguration cases[] = {
      {11, 4, true, 15}, {0, 0, false, std::nullopt}, {11, 0, false, 0}, {0, 4, false, std::nullopt},
      {0, 0, true, std::nullopt}, {0, 0, false, 15}, {11, 4, true, std::nullopt}, {0, 0, false, 0},
  };
  for (const NativeConfiguration& sent : cases) {
    ASSERT_TRUE(handle.try_send(command::MidiConfigure{sent}));
    EXPECT_TRUE(eventually([&] { return handle.snapshot().midi.configuration == sent; }))
        << vorn_core::midi_input::to_json(sent) << " arrived as "
        << vorn_core::midi_input::to_json(handle.snapshot().midi.configuration);
  }
  auto joined = worker.join();
  EXPECT_TRUE(joined.report) << joined.report.error();
}

// The status the page's health and output records are made from tells a
// mute of the output guard, and the report keeps it to the end.
TEST(SessionWorker, AMuteAfterALateCallbackIsInTheStatusAndTheReport) {
  static vorn_platform::LaggingClock clock;  // read by the stream thread until the session is gone
  Fixture f;
  f.start.device.callback_clock = &clock;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  vorn_test::session::open(handle);
  ASSERT_TRUE(eventually([&] { return handle.snapshot().mutes.has_value(); }));
  // A loaded machine (a sanitizer's build beside others) can itself hold a
  // callback two buffers late before the lag below is set; that mute is real
  // and counted, so the one this test makes could not be told from it.
  if (handle.snapshot().mutes->count != 0u) GTEST_SKIP() << "the machine muted the output before the test's lag";
  clock.set_lag(30'000'000);  // more than two buffers between a callback's start and its guard
  ASSERT_TRUE(eventually([&] {
    const auto status = handle.snapshot();
    return status.mutes && status.mutes->latched && status.output;
  }));
  clock.set_lag(0);
  const std::string muted = "Sound muted after a long audio delay";
  const auto status = handle.snapshot();
  // The lag may make several callbacks late before it is cleared, yet they must count as one mute.
  // This status is taken after the lag is gone, so the latch has to outlive its cause.
  EXPECT_EQ(status.mutes->count, 1u);
  EXPECT_EQ(status.mutes->latched, muted);
  EXPECT_TRUE(status.mutes->last_at_seconds.has_value());
  EXPECT_EQ(status.output->error, muted);
  EXPECT_FALSE(status.monitor);
  ASSERT_TRUE(status.audio_pressure);
  EXPECT_GE(status.audio_pressure->late_callbacks, 1u);
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["device"]["outputMutes"]["count"], 1);
  EXPECT_EQ((*joined.report)["device"]["outputState"]["error"], muted);
}

TEST(SessionWorker, TheClosingSaveStopsThePlayingAndIsAnswered) {
  Fixture f;
  // The second event lies at 64.0 to keep the score from running out during the test. If it could,
  // the end of the playing would prove nothing about the closing save.
  f.start.score.events = {{0.0, 60.0, 0.8, true}, {64.0, 60.0, 0.0, false}};
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  ASSERT_TRUE(handle.try_send(command::OpenDevice{}));
  ASSERT_TRUE(handle.try_send(command::Play{}));
  ASSERT_TRUE(eventually([&] {
    const auto s = handle.snapshot();
    return s.host && s.host->sequencer_state == vorn_core::demo::State::Playing;
  }));
  auto saved = handle.request_close_save();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->wait_for(60s).value());
  // No Stop was sent and the worker is not joined yet, so it is the save that must have ended the
  // playing.
  ASSERT_TRUE(eventually([&] {
    const auto s = handle.snapshot();
    return s.host && s.host->sequencer_state != vorn_core::demo::State::Playing;
  }));
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["success"], true);
}

TEST(SessionWorker, OnlyAStopThatFindsThePlayingCounts) {
  Fixture f;
  f.start.score.events = {{0.0, 60.0, 0.8, true}, {64.0, 60.0, 0.0, false}};
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  ASSERT_TRUE(handle.try_send(command::OpenDevice{}));
  const auto state = [&] {
    const auto s = handle.snapshot();
    return s.host ? s.host->sequencer_state : vorn_core::demo::State::Idle;
  };
  ASSERT_TRUE(handle.try_send(command::Play{}));
  ASSERT_TRUE(eventually([&] { return state() == vorn_core::demo::State::Playing; }));
  // A second Play while it runs changes nothing.
  ASSERT_TRUE(handle.try_send(command::Play{}));
  ASSERT_TRUE(handle.try_send(command::Stop{}));
  ASSERT_TRUE(eventually([&] { return state() != vorn_core::demo::State::Playing; }));
  ASSERT_TRUE(handle.try_send(command::Stop{}));
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["success"], true) << (*joined.report)["error"];
  // Both stops are traced, but the wait between them makes sure that the second finds nothing
  // playing, hence 1 and not 2.
  EXPECT_EQ((*joined.report)["window"]["interactive"]["stopWhilePlaying"], 1);
  EXPECT_EQ(traced_commands(*joined.report), (std::vector<std::string>{"Play", "Play", "Stop", "Stop"}));
}

// Many threads at once against a ticking, closing, joined session: every
// request is answered once or its reply closes; nothing hangs or races.
TEST(SessionWorker, EightThreadsUseOneHandleWhileTheSessionTicksClosesAndJoins) {
  Fixture f;
  auto worker = f.spawn();
  // This is a copy, and the threads take further copies by value, so their calls go on while the
  // worker is joined.
  const Handle handle = worker.handle();
  ASSERT_TRUE(handle.try_send(command::OpenDevice{}));
  ASSERT_TRUE(eventually([&] { return handle.snapshot().running; }));
  std::atomic<int> unanswered{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([handle, t, &unanswered, &answered] {
      for (int i = 0; i < 60; ++i) {
        const auto note = static_cast<std::uint8_t>(48 + t);
        (void)handle.try_send_played(command::NormalizedOn{note, 0.5}, 2ms);
        (void)handle.try_send_played(command::Off{note}, 0ns);
        if (auto asked = handle.request_loop_capture()) {
          auto answer = asked->wait_for(60s);
          // Only a timeout counts as hanging. A reply closed by the shutdown is an error too, but
          // it ends the wait and so counts as answered.
          if (!answer && answer.error() == vorn_platform::NoAnswer::timed_out) ++unanswered;
          else ++answered;
        }
        (void)handle.snapshot();
        (void)handle.take_visual_events();
        if (auto generation = handle.reserve_loop_load("t" + std::to_string(t) + "-" + std::to_string(i))) {
          // If every reservation succeeds, a thread's 60 rounds split into 20 loads (0, 3, 6), 20
          // cancels by generation (1, 5, 7) and 20 cancels without one (2, 4, 8). The test for 3
          // comes first, so round 3 loads although it is odd.
          if (i % 3 == 0) {
            // To the loader and back: answered once, or closed by the shutdown.
            if (auto asked = handle.request_loop_load(*generation, {}, {})) {
              auto answer = asked->wait_for(60s);
              if (!answer && answer.error() == vorn_platform::NoAnswer::timed_out) ++unanswered;
            }
          } else if (i % 2) {
            handle.cancel_loop_load_generation(*generation);
          } else {
            (void)handle.cancel_loop_load(std::nullopt);
          }
        }
      }
    });
  }
  // At most 480 answers can come, 8 threads by 60 rounds. Joining the worker after 40 and before
  // the threads lets their later calls meet a closing or finished session.
  ASSERT_TRUE(eventually([&] { return answered.load() >= 40; }));
  auto joined = worker.join();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(joined.confirmed);
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_TRUE(handle.snapshot().done);
}

TEST(SessionWorker, TheControlThreadRunsUnderItsName) {
  Fixture f;
  auto worker = f.spawn();
  bool named = false;
  ASSERT_TRUE(eventually([&] {
    // Linux lists a process's threads here, each with its name in `comm`. A new thread may not
    // carry its name at the first look, hence the polling; one that ends meanwhile leaves `name`
    // empty and matches nothing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "vorn-control") named = true;
    }
    return named;
  }));
  worker.handle().close();
  EXPECT_FALSE(worker.join().report);
}

}  // namespace
