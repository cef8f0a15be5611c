// The output worker on the scripted virtual device: opening, requests,
// buffer changes, following the default, losing the device, closing.
#include "native-audio/src/device/output_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/src/audio/virtual_backend.h"
#include "test-support/src/host/fake_glue.h"

namespace {

using namespace vorn_native_audio::device;
using namespace vorn_native_audio::device::output_worker;
using namespace std::chrono_literals;
using vorn_platform::audio::ErrorKind;
using vorn_platform::audio::VirtualBackend;
using vorn_platform::audio::VirtualDevice;
using vorn_test::host::FakeGlue;
using vorn_test::host::FakeRenderer;
using vorn_test::host::GlueCounters;

// Each scheduling call answers 0, so the tests do not depend on whether the machine grants
// real-time priority. The table is static because it is handed out by reference.
const vorn_platform::SchedulingCalls& granting() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

// Polls every millisecond for up to 20 seconds. `ready` is tried before the first sleep, so a
// condition that already holds costs no wait; it runs many times and should only read state.
template <class F>
bool eventually(F ready) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The worker is declared last and so destroyed first: its renderer holds a plain pointer to
// `free_renders`, and the native side may hold one to `clock`, so both must outlive it.
struct Rig {
  std::shared_ptr<VirtualBackend> layer = std::make_shared<VirtualBackend>(vorn_platform::audio::SinkOpener{}, granting());
  std::shared_ptr<GlueCounters> counters = std::make_shared<GlueCounters>();
  vorn_platform::SteppedClock clock;
  std::atomic<std::uint64_t> free_renders{0};
  std::unique_ptr<Worker<FakeGlue>> worker;

  // If the opening fails, the failure is recorded and `worker` stays null.
  explicit Rig(bool stepped_clock = false) {
    layer->add_device(usb());
    // A null clock leaves the native side on its own time source; only the load test passes the
    // stepped clock.
    auto native = std::make_unique<Native<FakeGlue>>(layer, counters, RenderMode{}, stepped_clock ? &clock : nullptr);
    FakeRenderer renderer{1};
    renderer.free_renders = &free_renders;
    auto opened = Worker<FakeGlue>::with_backend(std::move(native), renderer, 48'000, counters);
    EXPECT_TRUE(opened) << opened.error();
    if (opened) worker = std::move(*opened);
  }
  static VirtualDevice usb() {
    VirtualDevice d;
    d.name = "usb";
    d.display_name = "USB speakers";
    return d;
  }

  // Sends and waits for the answer.
  Answer ask(std::optional<std::string> device, bool buffer = false, std::uint32_t frames = 256) {
    auto reply = std::make_shared<vorn_platform::Channel<Answer>>();
    // `device` is ignored for a buffer change, and `frames` for a device request.
    auto sent = buffer ? worker->set_buffer(frames, reply) : worker->request(std::move(device), reply);
    // The prefix separates a request turned down by the call itself from one that was accepted and
    // later answered with an error through the channel.
    if (!sent) return std::unexpected("refused: " + sent.error());
    auto answer = reply->receive_for(30s);
    if (!answer) return std::unexpected(std::string("no answer"));
    return *answer;
  }
};

TEST(OutputWorker, OpensTheDefaultOutputAndLendsItTheRenderer) {
  Rig rig;
  ASSERT_NE(rig.worker, nullptr);
  const State s = rig.worker->state();
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.output.name, "Virtual output");
  EXPECT_EQ(s.output.buffer, 256u);
  EXPECT_EQ(s.buffer_requested, 256u);
  // No identifier means the worker follows the system default rather than a device chosen by name.
  EXPECT_EQ(s.device_id, std::nullopt);
  EXPECT_FALSE(s.changing);
  // More than two renders show that the stream keeps calling back with the lent renderer, not just
  // that it opened.
  ASSERT_TRUE(eventually([&] { return rig.counters->renders.load() > 2; }));
  EXPECT_TRUE(rig.worker->close());
}

TEST(OutputWorker, AFirstOutputThatCannotOpenFailsTheOpening) {
  auto layer = std::make_shared<VirtualBackend>(vorn_platform::audio::SinkOpener{}, granting());
  // Without a default output there is nothing to open first, so the caller gets the error and no
  // worker at all.
  layer->set_default(std::nullopt);
  auto counters = std::make_shared<GlueCounters>();
  auto opened = Worker<FakeGlue>::with_backend(std::make_unique<Native<FakeGlue>>(layer, counters, RenderMode{}),
                                               FakeRenderer{1}, 48'000, counters);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), no_system_output);
}

TEST(OutputWorker, ARequestForTheCurrentDeviceAnswersAtOnceAndABufferChangeReopens) {
  Rig rig;
  // The build count tells a reopened stream from one left alone, which the state by itself cannot
  // show.
  const std::uint64_t builds = rig.layer->builds();
  auto same = rig.ask(std::nullopt);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->available);
  EXPECT_EQ(rig.layer->builds(), builds) << "the same output was reopened";

  auto reopened = rig.ask(std::nullopt, true, 256);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(rig.layer->builds(), builds + 1) << "a buffer change with the same size still reopens";
  auto bigger = rig.ask(std::nullopt, true, 512);
  ASSERT_TRUE(bigger) << bigger.error();
  EXPECT_EQ(bigger->output.buffer, 512u);
  EXPECT_EQ(bigger->buffer_requested, 512u);
  EXPECT_EQ(rig.worker->buffer(), 512u);
  // `buffer` is in the answer already, while `buffer_frames` may reach 512 only a moment later, so
  // it is polled.
  ASSERT_TRUE(eventually([&] { return rig.worker->state().output.buffer_frames == 512u; }));

  // 300 is refused by the call and never becomes a request, so the size in use stays 512.
  EXPECT_EQ(rig.ask(std::nullopt, true, 300).error(), "refused: " + std::string(buffer_text));
  EXPECT_EQ(rig.worker->buffer(), 512u);
  // A reopen that fails keeps the running output and its size.
  rig.layer->refuse_builds("The device is busy.");
  EXPECT_EQ(rig.ask(std::nullopt, true, 1'024).error(), "Open output: The device is busy.");
  EXPECT_EQ(rig.worker->buffer(), 512u);
  EXPECT_EQ(rig.worker->state().error, "Open output: The device is busy.");
  rig.layer->refuse_builds(std::nullopt);
  // Asking for the device already in use builds nothing, yet still counts as a success and so
  // removes the error left by the failed reopen.
  auto cleared = rig.ask(std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->error, std::nullopt) << "a same-device request clears the stored message";
}

TEST(OutputWorker, OneRequestAtATimeAndIdentifiersOf1To1024Bytes) {
  Rig rig;
  // Stalled builds keep the first request in flight for as long as the test needs; otherwise it
  // might finish before the second one arrives.
  rig.layer->stall_builds(true);
  auto first = std::make_shared<vorn_platform::Channel<Answer>>();
  ASSERT_TRUE(rig.worker->request("virtual:usb", first));
  auto second = std::make_shared<vorn_platform::Channel<Answer>>();
  EXPECT_EQ(rig.worker->request("virtual:usb", second).error(), preparing_text);
  EXPECT_TRUE(rig.worker->state().changing);
  EXPECT_EQ(rig.worker->test_sound().error(), test_sound_text);
  rig.layer->stall_builds(false);
  auto answer = first->receive_for(30s);
  // Two checks: the channel delivered something in time, and what it delivered is a state rather
  // than an error.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->device_id, "virtual:usb");
  EXPECT_EQ((*answer)->output.name, "USB speakers");
  // The answer can arrive just before `changing` is cleared, so the flag is polled.
  ASSERT_TRUE(eventually([&] { return !rig.worker->state().changing; }));

  // "virtual:" is 8 bytes, so 1,016 more make exactly 1,024: the length is accepted and the lookup
  // then fails. One byte more is refused without a lookup.
  EXPECT_EQ(rig.ask("virtual:" + std::string(1'016, 'x')).error(), no_longer_connected) << "1,024 bytes are sent on";
  EXPECT_EQ(rig.ask("virtual:" + std::string(1'017, 'x')).error(), "refused: " + std::string(invalid_identity));
  EXPECT_EQ(rig.ask("").error(), "refused: " + std::string(invalid_identity));
}

TEST(OutputWorker, TheLifecycleAdmitsAndCommitsEachChange) {
  Rig rig;
  // Admission is asked for before anything is queued, so a closing session refuses in the call
  // itself.
  rig.counters->admitting.store(false);
  EXPECT_EQ(rig.ask("virtual:usb").error(), "refused: The native session is closing.");
  rig.counters->admitting.store(true);
  auto reply = std::make_shared<vorn_platform::Channel<Answer>>();
  // The stall must begin before the request: it holds the change between admission and commit,
  // where the generation then moves on.
  rig.layer->stall_builds(true);
  ASSERT_TRUE(rig.worker->request("virtual:usb", reply));
  rig.counters->generation.fetch_add(1);  // a phase change since the admission
  rig.layer->stall_builds(false);
  auto answer = reply->receive_for(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "This output change was cancelled. Your output is unchanged.");
  EXPECT_EQ(rig.worker->state().output.name, "Virtual output");
  // One live stream: the prepared one was dropped and the first output never stopped.
  EXPECT_EQ(rig.layer->live_streams(), 1u);
}

TEST(OutputWorker, AnUnplugTurnsTheSoundOffKeepsTheEngineRunningAndARequestReopens) {
  Rig rig;
  // `free_renders` counts the blocks the worker renders without a device, while
  // `counters->renders`, used further down, counts those of a running stream.
  const std::uint64_t renders_before = rig.free_renders.load();
  rig.layer->unplug("default");
  ASSERT_TRUE(eventually([&] { return !rig.worker->state().available; }));
  State s = rig.worker->state();
  EXPECT_EQ(s.error_kind, "DeviceNotAvailable");
  EXPECT_EQ(s.error, disconnected_text);
  EXPECT_EQ(s.callback_share, 0.0);
  EXPECT_GE(rig.counters->monitor_offs.load(), 1u);
  EXPECT_EQ(rig.layer->live_streams(), 0u);
  // The worker renders on its own, a block per period (187.5 a second).
  ASSERT_TRUE(eventually([&] { return rig.free_renders.load() >= renders_before + 20; }));
  EXPECT_EQ(rig.worker->test_sound().error(), test_sound_text);

  // The unplugged device was the default, so asking for the default again finds none; a device
  // named outright still opens.
  EXPECT_EQ(rig.ask(std::nullopt).error(), no_system_output);
  auto usb = rig.ask("virtual:usb");
  ASSERT_TRUE(usb) << usb.error();
  EXPECT_TRUE(usb->available);
  EXPECT_EQ(usb->error_kind, std::nullopt);
  const std::uint64_t renders = rig.counters->renders.load();
  ASSERT_TRUE(eventually([&] { return rig.counters->renders.load() > renders + 2; }));
  EXPECT_TRUE(rig.worker->test_sound());
  EXPECT_EQ(rig.counters->test_sounds.load(), 1u);
}

TEST(OutputWorker, FollowingTheDefaultRenamesTheOutputWithoutReopeningIt) {
  Rig rig;
  const std::uint64_t builds = rig.layer->builds();
  // The default is switched before the event is injected, so the worker already finds the new
  // device when it reacts.
  rig.layer->set_default("usb");
  rig.layer->inject("default", ErrorKind::DeviceChanged);
  ASSERT_TRUE(eventually([&] { return rig.worker->state().output.name == "USB speakers"; }));
  const State s = rig.worker->state();
  EXPECT_EQ(s.route_changes, 1u);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(rig.layer->builds(), builds);
  EXPECT_EQ(rig.counters->monitor_offs.load(), 0u) << "a device still listed was taken for gone";
}

TEST(OutputWorker, OverrunsAndRealtimeWarningsAddUpAcrossOutputs) {
  Rig rig;
  rig.layer->inject("default", ErrorKind::Xrun);
  rig.layer->inject("default", ErrorKind::Xrun);
  rig.layer->inject("default", ErrorKind::RealtimeDenied);
  ASSERT_TRUE(eventually([&] { return rig.worker->state().overruns == 2 && rig.worker->state().realtime_warnings == 1; }));
  // Switching the output must not reset the totals: the third overrun comes from the new device
  // and makes 3, not 1.
  ASSERT_TRUE(rig.ask("virtual:usb"));
  rig.layer->inject("usb", ErrorKind::Xrun);
  ASSERT_TRUE(eventually([&] { return rig.worker->state().overruns == 3; }));
  EXPECT_EQ(rig.counters->monitor_offs.load(), 0u);
}

TEST(OutputWorker, TheCallbackShareIsTheWorstLoadOfTheLastSecond) {
  Rig rig(true);
  rig.counters->clock = &rig.clock;
  // The raw quotient is slightly over one half, about 0.5000001, so the exact comparison below
  // relies on the share being reported in coarser steps.
  rig.counters->guard_ns = 2'666'667;  // half of the 5,333,333 ns period
  ASSERT_TRUE(eventually([&] { return rig.worker->state().callback_share == 0.5; }))
      << rig.worker->state().callback_share;
}

TEST(OutputWorker, TheGuardsFaultShowsOnlyWhenNothingElseIsSaid) {
  Rig rig;
  rig.counters->output_fault.store(1);
  // No wait is needed: the fault is looked up when the state is read.
  EXPECT_EQ(rig.worker->state().error, "Sound muted after a long audio delay");
  rig.counters->output_fault.store(2);
  EXPECT_EQ(rig.worker->state().error, "Sound muted after invalid or clipped output");
  rig.layer->unplug("default");
  ASSERT_TRUE(eventually([&] { return !rig.worker->state().available; }));
  // Fault 2 is still stored, but the lost device takes precedence in the text.
  EXPECT_EQ(rig.worker->state().error, disconnected_text);
}

TEST(OutputWorker, ClosingDuringARequestAnswersItAndEndsTheThread) {
  Rig rig;
  rig.layer->stall_builds(true);
  auto reply = std::make_shared<vorn_platform::Channel<Answer>>();
  ASSERT_TRUE(rig.worker->request("virtual:usb", reply));
  // `close` blocks until the request in flight is dealt with, so it needs its own thread; called
  // here, it would never reach the line that ends the stall.
  auto closed = std::async(std::launch::async, [&] { return rig.worker->close(); });
  // The request is in `prepare`; the close waits for it.
  std::this_thread::sleep_for(20ms);
  // The close should be pending by now, so the finished build is discarded and the request is
  // answered with the closing text.
  rig.layer->stall_builds(false);
  auto answer = reply->receive_for(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), closing_text);
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(rig.layer->live_streams(), 0u);
  // After the close a request is refused in the call, so no caller waits on a channel that nobody
  // will answer.
  auto late = std::make_shared<vorn_platform::Channel<Answer>>();
  EXPECT_EQ(rig.worker->request(std::nullopt, late).error(), closing_text);
}

}  // namespace
