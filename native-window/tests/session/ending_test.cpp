// The session's output and its end on the scripted virtual device: note-ons
// while the device is gone, the plain note-on's velocity, a close whose fade
// never finishes, and a join that a held control thread outlasts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native-window/src/session/worker.h"
#include "native-window/tests/session/session_fixture.h"

namespace {

using namespace std::chrono_literals;
using vorn_native_window::session::Handle;
using vorn_native_window::session::Status;
using vorn_test::session::eventually;
using vorn_test::session::Fixture;
using vorn_test::session::open;
namespace command = vorn_native_window::session::command;
namespace visual = vorn_native_window::view::visual;
namespace json = vorn_base::json;

// The cast is static, so it checks nothing at run time: the fixture's device layer has to be a
// VirtualBackend. The pointer returned shares ownership with f.start, so a test can unplug or
// delay the very device that the session runs on.
std::shared_ptr<vorn_platform::audio::VirtualBackend> backend_of(Fixture& f) {
  return std::static_pointer_cast<vorn_platform::audio::VirtualBackend>(f.start.device.layer);
}

// Keeps the matching rows in trace order. No match gives an empty vector, which is how a test
// shows that nothing was refused.
std::vector<json::Value> events_of(const json::Value& report, std::string_view kind) {
  std::vector<json::Value> out;
  for (const auto& e : report["window"]["inputEvents"]) {
    if (e["kind"] == kind) out.push_back(e);
  }
  return out;
}

// Drops the events of other kinds that came in the same call, so a test that needs those too must
// read them itself. Callers that wait add up the results of several calls.
std::vector<visual::LightOn> lights(const Handle& handle) {
  std::vector<visual::LightOn> out;
  for (const auto& e : handle.take_visual_events().events) {
    if (const auto* on = std::get_if<visual::LightOn>(&e.kind)) out.push_back(*on);
  }
  return out;
}

TEST(SessionOutput, WithTheDeviceGoneNoteOnsVanishWhileReleasesAndRequestsWork) {
  Fixture f;
  auto backend = backend_of(f);
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);
  backend->unplug("default");
  // The session notices the unplug on its own thread. Without this wait the note-ons below could
  // be handled while the output still counts as available.
  ASSERT_TRUE(eventually([&] {
    const auto s = handle.snapshot();
    return s.output && !s.output->available;
  }));
  (void)lights(handle);

  ASSERT_TRUE(handle.try_send(command::On{69}));
  ASSERT_TRUE(handle.try_send(command::NormalizedOn{70, 0.5}));
  ASSERT_TRUE(handle.try_send(command::PositionedOn{71, 0.5, 0.5, 0.5}));
  ASSERT_TRUE(handle.try_send(command::Loop{vorn_core::looper::Command::Record{}}));
  ASSERT_TRUE(handle.try_send(command::Off{69}));
  // There are three levels of outcome: whether the request was queued, whether an answer came
  // within the time given, and whether that answer is a success.
  auto asked = handle.request_loop_capture();
  ASSERT_TRUE(asked) << asked.error();
  auto captured = asked->wait_for(60s);
  ASSERT_TRUE(captured) << "the request was not answered";
  EXPECT_TRUE(*captured) << captured->error();
  // The capture was queued behind the note-ons and has been answered, so no light here means that
  // none was made, not that it is still to come.
  EXPECT_TRUE(lights(handle).empty());

  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  std::vector<std::string> traced;
  for (const auto& e : events_of(*joined.report, "input")) traced.push_back(e["command"].get<std::string>());
  // Taken, but neither traced nor refused: the gestures left no mark at all.
  EXPECT_EQ((*joined.report)["window"]["interactive"]["inputRows"], 6);
  // Six commands went in after the unplug: three note-ons, a Record, an Off and the capture. Two
  // of them are traced, so the other four show only in the row count.
  EXPECT_EQ(traced, (std::vector<std::string>{"Off(69)", "CaptureLoop { reply: Sender { .. } }"}));
  EXPECT_TRUE(events_of(*joined.report, "refused").empty());
}

TEST(SessionOutput, TheTestSoundPlaysAfterTheStopAPageLoadSends) {
  Fixture f;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);
  // send reports nothing back. The sound request queued behind it must still succeed, so the
  // stop's cut may not reach the test sound.
  handle.send(command::Stop{});
  auto asked = handle.request_output_test();
  ASSERT_TRUE(asked) << asked.error();
  auto tested = asked->wait_for(60s);
  ASSERT_TRUE(tested) << "the request was not answered";
  EXPECT_TRUE(*tested) << tested->error();
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
}

TEST(SessionOutput, APlainNoteOnLightsAtThePlayersFixedVelocity) {
  Fixture f;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);
  // The plain note-on strikes with 0.72; the player's velocity curve plays
  // any such strike at its fixed 0.7.
  ASSERT_TRUE(handle.try_send(command::On{69}));
  // Gathered over the polls, because the light may come on a later poll than the first.
  std::vector<visual::LightOn> lit;
  ASSERT_TRUE(eventually([&] {
    for (const auto& on : lights(handle)) lit.push_back(on);
    return !lit.empty();
  }));
  EXPECT_EQ(lit.front().midi, 69.0);
  // Compared as exact doubles: 0.72 fails, and so would a 0.7 that had passed through a float.
  EXPECT_EQ(lit.front().velocity, 0.7);
  ASSERT_TRUE(handle.try_send(command::Off{69}));
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["success"], true) << (*joined.report)["error"];
}

TEST(SessionEnding, ACloseWhoseFadeNeverEndsStopsAtTheDrainDeadline) {
  Fixture f;
  // Set before spawn, which takes its limits from f.start. It has to stay well below the two
  // seconds without callbacks, or the fade could end first.
  f.start.limits.drain = 200ms;
  auto backend = backend_of(f);
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);
  // No callback comes for the next two seconds, so the close's fade cannot
  // reach silence before the shrunk deadline.
  backend->delay_callbacks(std::chrono::nanoseconds(2s).count());
  handle.close();
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  // The control thread did acknowledge the end, so ownership is confirmed even though the report
  // is a failure.
  EXPECT_TRUE(joined.confirmed);
  EXPECT_EQ((*joined.report)["success"], false);
  EXPECT_EQ((*joined.report)["error"], "Native window resource drain exceeded its wall-clock deadline.");
  const auto closes = events_of(*joined.report, "close-request");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["phase"], "draining");
}

TEST(SessionEnding, TheJoinDeadlineIsNamedByItsWholeSeconds) {
  EXPECT_EQ(vorn_native_window::session::text::join_timed_out(vorn_native_window::session::Limits{}.join),
            "Control thread did not acknowledge shutdown within 13 seconds; ownership is unconfirmed.");
}

TEST(SessionEnding, AJoinThatAHeldThreadOutlastsIsUnconfirmed) {
  Fixture f;
  f.start.limits.join = 1500ms;
  auto worker = f.spawn();
  // A copy, not a reference into the worker as in the other tests, because it is still read after
  // join has given up.
  const Handle handle = worker.handle();
  open(handle);
  // Another thread keeps the status record's lock, so the control thread's
  // next publication waits for it.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    handle.shared()->status.update([&](Status&) {
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  auto joined = worker.join();
  // Must come before holder.join(), since the holder loops until it sees this flag.
  release = true;
  holder.join();
  ASSERT_FALSE(joined.report);
  // The limit of 1500 ms is cut to whole seconds, so the text says 1 and not 2.
  EXPECT_EQ(joined.report.error(),
            "Control thread did not acknowledge shutdown within 1 seconds; ownership is unconfirmed.");
  EXPECT_FALSE(joined.confirmed);
  // Released, the thread finishes on its own, detached.
  EXPECT_TRUE(eventually([&] { return handle.snapshot().done; }));
}

}  // namespace
