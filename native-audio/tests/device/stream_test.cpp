// The stream callback played buffer by buffer on the test's thread, and its
// error callback fed the layer's reports.
#include "native-audio/src/device/stream.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "test-support/src/alloc_guard.h"
#include "test-support/src/host/fake_glue.h"

namespace {

using namespace vorn_native_audio::device;
using namespace vorn_native_audio::device::output_worker;
using vorn_platform::audio::ErrorKind;
using vorn_platform::audio::Timing;
using vorn_test::host::FakeGlue;
using vorn_test::host::FakeRenderer;
using vorn_test::host::GlueCounters;

// Everything one stream callback touches, with the test keeping the far end of each link. Members
// are destroyed in reverse order, so the callback goes before the clock, the notices and the lease
// ring it was built with. Tests that load the callback also store the address of clock in
// counters, so a Rig must stay where it was built while that pointer is in use.
struct Rig {
  std::shared_ptr<GlueCounters> counters = std::make_shared<GlueCounters>();
  vorn_platform::SteppedClock clock;
  std::shared_ptr<StreamNotices> notices = std::make_shared<StreamNotices>();
  std::shared_ptr<std::atomic<bool>> detach = std::make_shared<std::atomic<bool>>(false);
  vorn_audio_render::ring::Producer<FakeGlue::Lease> leases;
  std::optional<Callback<FakeGlue>> callback;
  // The end on which a lent renderer comes back; it is unset until lend has run.
  std::optional<FakeGlue::Returned> returned;

  // With the first mode flag set, buffers go through the guard and the gate; with it clear, they
  // take the plain render entry. The second flag decides whether the rendered sound reaches the
  // buffer.
  explicit Rig(RenderMode mode = {true, true}, std::uint32_t rate = 48'000) {
    auto ring = vorn_audio_render::ring::make<FakeGlue::Lease>(1);
    leases = std::move(ring.producer);
    callback.emplace(FakeGlue(counters), std::move(ring.consumer), detach, notices, rate, mode, clock);
  }
  // Queues a renderer with id 1 that fills buffers with value; the callback takes it up in a later
  // play. ASSERT_TRUE leaves only this helper, so after a refused push the test itself goes on
  // with returned still unset.
  void lend(float value = 0.25f) {
    auto [lease, back] = FakeGlue::lend(FakeRenderer{1, value});
    ASSERT_TRUE(leases.push(lease));
    returned.emplace(std::move(back));
  }
  template <class S>
  void play(std::vector<S>& buffer, std::uint16_t channels) {
    callback->output(std::span<S>(buffer), channels, Timing{});
  }
};

TEST(StreamCallback, FramesAreSamplesOverChannelsAndABufferWithoutFramesHasNoLoad) {
  struct Case {
    std::size_t samples;
    std::uint16_t channels;
    std::uint32_t frames;
  };
  // Division drops the partial frame: 7 samples on 2 channels make 3 frames, and 2 samples on 3
  // channels make none. Zero channels must also give 0 frames rather than divide by zero.
  for (const Case c : {Case{512, 2, 256}, Case{512, 1, 512}, Case{7, 2, 3}, Case{512, 0, 0}, Case{2, 3, 0}}) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples on " + std::to_string(c.channels));
    Rig rig;
    rig.counters->clock = &rig.clock;
    // Time has to pass even in the buffers without frames, otherwise a load of 0 would prove
    // nothing about them.
    rig.counters->guard_ns = 1'000'000;
    std::vector<float> buffer(c.samples, 0.5f);
    rig.play(buffer, c.channels);
    EXPECT_EQ(rig.notices->frames.load(), c.frames);
    EXPECT_EQ(rig.counters->callback_frames.load(), c.frames);
    if (c.frames == 0) {
      EXPECT_EQ(rig.notices->load.load(), 0u) << "a buffer without frames was measured";
    } else {
      EXPECT_GT(rig.notices->load.load(), 0u);
    }
  }
}

// Load is the time spent in thousandths of the time the buffer lasts: 256 frames at 48,000 Hz last
// about 5,333,333 ns, and 2,000,000 of those are 375.
TEST(StreamCallback, TwoMillisecondsOfA256FrameBufferAt48kIsALoadOf375) {
  Rig rig;
  rig.counters->clock = &rig.clock;
  rig.counters->guard_ns = 2'000'000;
  std::vector<float> buffer(512);
  rig.play(buffer, 2);
  EXPECT_EQ(rig.notices->load.load(), 375u);
  // The largest since the worker last looked, then 0.
  rig.counters->guard_ns = 1'000'000;
  // This buffer alone would come to about 187, which must not replace the stored 375. take_load
  // then hands out the peak and resets it.
  rig.play(buffer, 2);
  EXPECT_EQ(rig.notices->take_load(), 375u);
  EXPECT_EQ(rig.notices->load.load(), 0u);
  // The exact quotient lies just under 1,000, so truncating it would give 999; a full buffer has
  // to read as 1,000.
  EXPECT_EQ(callback_load(5'333'333, 256, 48'000), 1'000u);
  EXPECT_EQ(callback_load(1, 0, 48'000), std::nullopt);
  EXPECT_EQ(callback_load(~0ULL, 1, 0), 0xFFFF'FFFFu) << "the load saturates";
}

TEST(StreamCallback, BeforeTheFirstLeaseEachFormatPlaysItsSilence) {
  Rig rig;
  // Each buffer starts with values other than its silence, so the checks fail if the callback
  // leaves it untouched.
  std::vector<float> f32(512, 0.7f);
  std::vector<std::int16_t> i16(512, 1'234);
  std::vector<std::uint16_t> u16(512, 7);
  rig.play(f32, 2);
  rig.play(i16, 2);
  rig.play(u16, 2);
  for (float s : f32) ASSERT_EQ(s, 0.0f);
  for (auto s : i16) ASSERT_EQ(s, 0);
  // Unsigned samples rest at the midpoint, 32,768, and the guard's nonzero count below must not
  // take that for signal.
  for (auto s : u16) ASSERT_EQ(s, 32'768);
  EXPECT_EQ(rig.counters->renders.load(), 0u);
  EXPECT_EQ(rig.counters->beeps.load(), 0u) << "the beep played without a renderer";
  EXPECT_EQ(rig.counters->guards.load(), 3u) << "the guard watches silence too";
  EXPECT_EQ(rig.counters->gates.load(), 0u);
  EXPECT_EQ(rig.counters->nonzero.load(), 0u);
}

TEST(StreamCallback, ALeaseRendersFromTheNextBufferAndDetachReturnsItInThatBuffer) {
  Rig rig;
  std::vector<float> buffer(512);
  rig.lend(0.25f);
  rig.play(buffer, 2);
  EXPECT_TRUE(rig.callback->holds_lease());
  EXPECT_EQ(buffer[0], 0.25f);
  EXPECT_EQ(rig.counters->renders.load(), 1u);
  EXPECT_EQ(rig.counters->beeps.load(), 1u);
  EXPECT_EQ(rig.counters->gates.load(), 1u);
  EXPECT_EQ(rig.counters->nonzero.load(), 512u) << "the guard's count is added while holding the renderer";
  rig.play(buffer, 2);
  EXPECT_EQ(rig.counters->nonzero.load(), 1'024u);

  // The flag is looked at before rendering, so this buffer is already silent and the render count
  // stays at 2.
  rig.detach->store(true);
  rig.play(buffer, 2);
  EXPECT_FALSE(rig.callback->holds_lease());
  EXPECT_EQ(buffer[0], 0.0f);
  // Back in the ring at once: the first look finds it.
  auto entry = rig.returned->pop();
  ASSERT_TRUE(entry.has_value());
  // The outer optional says the ring had an entry, the inner one that the entry carries a
  // renderer.
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->id, 1);
  EXPECT_EQ(rig.counters->renders.load(), 2u);
  EXPECT_EQ(rig.counters->nonzero.load(), 1'024u);
}

TEST(StreamCallback, TheRendererHearsTheBuffersInstantsOnTheHostsClock) {
  Rig rig;
  std::vector<float> buffer(512);
  rig.lend();
  const std::int64_t epoch = vorn_native_audio::audio_input::clock::epoch();
  rig.callback->output(std::span<float>(buffer), 2, Timing{epoch + 1'000, epoch + 5'000'000});
  EXPECT_EQ(rig.counters->callback_ns.load(), 1'000u);
  EXPECT_EQ(rig.counters->playback_ns.load(), 5'000'000u);
  // Both instants lie before the epoch, so the subtraction is negative and has to be clamped to 0
  // before it is stored unsigned.
  rig.callback->output(std::span<float>(buffer), 2, Timing{epoch - 10, epoch - 5});
  EXPECT_EQ(rig.counters->callback_ns.load(), 0u) << "an instant before the epoch wrapped";
}

TEST(StreamCallback, ADestroyedCallbackSendsItsLeaseBack) {
  Rig rig;
  std::vector<float> buffer(512);
  rig.lend();
  rig.play(buffer, 2);
  rig.callback.reset();
  EXPECT_TRUE(FakeGlue::reclaim(*rig.returned).has_value());
}

TEST(StreamCallback, AFiniteAuditionRendersThePlainEntryWithoutGuardOrGate) {
  for (bool audible : {true, false}) {
    Rig rig(RenderMode{false, audible});
    // The 99s show that the inaudible run writes zeros, although it still renders once.
    std::vector<std::int16_t> buffer(256, 99);
    rig.lend(0.5f);
    rig.play(buffer, 2);
    EXPECT_EQ(rig.counters->plain_renders.load(), 1u);
    EXPECT_EQ(rig.counters->renders.load(), 0u);
    EXPECT_EQ(rig.counters->guards.load(), 0u);
    EXPECT_EQ(rig.counters->gates.load(), 0u);
    // 0.5 times 32,767 is 16,383.5, and the conversion cuts off the fraction.
    EXPECT_EQ(buffer[0], audible ? 16'383 : 0);
  }
}

TEST(StreamCallback, TheGateLearnsOfAStreamFailure) {
  Rig rig;
  std::vector<float> buffer(512);
  rig.lend();
  rig.play(buffer, 2);
  EXPECT_EQ(rig.counters->gate_failed.load(), 0u);
  // The failure reaches the callback only through the shared notices, so the gate hears of it with
  // the next buffer.
  rig.notices->record(ErrorKind::DeviceNotAvailable);
  rig.play(buffer, 2);
  EXPECT_EQ(rig.counters->gate_failed.load(), 1u);
}

TEST(StreamCallback, PlayingAllocatesNothing) {
  Rig rig;
  std::vector<float> f32(512);
  std::vector<std::uint16_t> u16(512);
  // Buffers, rig and lease are made before the scope opens because they allocate. Inside it the
  // three plays cover taking up the lease, rendering a second format and sending the lease back.
  rig.lend();
  {
    vorn_test::NoAllocScope scope;
    rig.play(f32, 2);
    rig.play(u16, 2);
    rig.detach->store(true);
    rig.play(f32, 2);
  }
}

TEST(StreamNotices, FailuresKeepTheFirstCodeAndOnlyCountedKindsSpareTheBeep) {
  struct Case {
    ErrorKind kind;
    std::optional<std::uint32_t> code;
  };
  // Kinds with nullopt are only counted and never become the stream's error. The codes run from 1
  // to 12 without 10, and 0 means no failure.
  const Case table[] = {{ErrorKind::DeviceBusy, 1},        {ErrorKind::DeviceChanged, std::nullopt},
                        {ErrorKind::DeviceNotAvailable, 2}, {ErrorKind::HostUnavailable, 3},
                        {ErrorKind::InvalidInput, 4},       {ErrorKind::PermissionDenied, 5},
                        {ErrorKind::RealtimeDenied, std::nullopt}, {ErrorKind::ResourceExhausted, 6},
                        {ErrorKind::StreamInvalidated, 7},  {ErrorKind::UnsupportedConfig, 8},
                        {ErrorKind::UnsupportedOperation, 9}, {ErrorKind::Xrun, std::nullopt},
                        {ErrorKind::BackendError, 11},      {ErrorKind::Other, 12}};
  for (const Case& c : table) {
    EXPECT_EQ(failure_code(c.kind), c.code) << vorn_platform::audio::error_kind_name(c.kind);
    if (c.code) {
      EXPECT_EQ(failure_name(*c.code), vorn_platform::audio::error_kind_name(c.kind));
    }
  }
  EXPECT_EQ(failure_name(0), "");
  EXPECT_EQ(failure_name(10), "") << "code 10 is never stored";

  auto counters = std::make_shared<GlueCounters>();
  auto notices = std::make_shared<StreamNotices>();
  StreamErrors<FakeGlue> errors(notices, counters);
  auto report = [&](ErrorKind kind) { errors.error({kind, "text"}); };

  // Still counted though nothing is attached, which is why device_changes reads 2 after the second
  // report.
  report(ErrorKind::DeviceChanged);  // not attached: no beep to end
  EXPECT_EQ(counters->beep_ends.load(), 0u);
  notices->attached.store(true);
  report(ErrorKind::Xrun);
  report(ErrorKind::RealtimeDenied);
  EXPECT_EQ(notices->xruns.load(), 1u);
  EXPECT_EQ(notices->realtime_denied.load(), 1u);
  EXPECT_EQ(notices->error.load(), 0u);
  EXPECT_EQ(counters->beep_ends.load(), 0u) << "an overrun ended the beep";
  report(ErrorKind::DeviceChanged);
  EXPECT_EQ(notices->device_changes.load(), 2u);
  EXPECT_EQ(counters->beep_ends.load(), 1u) << "a route change while attached ends the beep";
  // Code 2 is stored first, so the 7 of the next report is dropped. Both reports still end the
  // beep, taking the count from 1 to 3.
  report(ErrorKind::DeviceNotAvailable);
  report(ErrorKind::StreamInvalidated);
  EXPECT_EQ(notices->error.load(), 2u);
  EXPECT_EQ(counters->beep_ends.load(), 3u);
}

}  // namespace
