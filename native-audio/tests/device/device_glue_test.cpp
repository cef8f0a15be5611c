// The stream callback over the real device renderer: it plays what the
// engine renders in every sample format without allocating, counts what it
// delivered, gives the renderer back when asked, and the worker's own
// free-running block moves the engine on with sound off.
#include "native-audio/src/device/device_glue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "native-audio/src/render/entropy.h"
#include "platform/src/clock.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_native_audio::device;
namespace ar = vorn_audio_render;
namespace na = vorn_native_audio;

struct Rig {
  // A clock that stands still: a callback the machine holds up must not
  // trip the guard's lateness check, which is not what these tests watch.
  vorn_platform::SteppedClock clock;
  std::optional<ar::Port> port;
  DeviceGlue::Context context;
  std::shared_ptr<std::atomic<bool>> detach = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StreamNotices> notices = std::make_shared<StreamNotices>();
  std::optional<ar::ring::Producer<DeviceGlue::Lease>> leases;
  std::unique_ptr<output_worker::Callback<DeviceGlue>> callback;
  DeviceGlue::Renderer renderer;

  Rig() {
    const na::render::SeedScope seed(5);
    auto made = na::render::Renderer::with_mix(48'000, {});
    EXPECT_TRUE(made) << made.error();
    renderer = std::make_unique<na::render::Renderer>(std::move(*made));
    port = std::move(*renderer->take_port());
    context = DeviceGlue::context(port->shared(), 48'000, false, na::lifecycle::Lifecycle::make());
    context.shared->audible.store(true);
    auto ring = ar::ring::make<DeviceGlue::Lease>(1);
    leases.emplace(std::move(ring.producer));
    callback = std::make_unique<output_worker::Callback<DeviceGlue>>(
        DeviceGlue(context), std::move(ring.consumer), detach, notices, 48'000, output_worker::RenderMode{},
        clock);
  }
  // One glass note, so that the engine has something to play.
  void start_note() {
    const vorn_dsp::VoiceParams note{69.0, 0.8, 0.0, 0.3, 1.0, 0.3, 0.01};
    ASSERT_TRUE(port->commands().push(
        ar::voice::StartBuiltin{ar::voice::Address{1, 1}, vorn_base::TrackIndex{0}, 0,
                                ar::voice::StartBuiltin::Path::Compiled, note}));
  }
};

TEST(DeviceGlue, TheCallbackPlaysTheEngineInEveryFormatWithoutAllocatingAndGivesTheRendererBack) {
  Rig rig;
  rig.start_note();
  auto [lease, returned] = DeviceGlue::lend(std::move(rig.renderer));
  ASSERT_TRUE(rig.leases->push(lease));
  std::vector<float> f32(512);
  std::vector<std::int16_t> i16(512);
  std::vector<std::uint16_t> u16(512);
  {
    vorn_test::NoAllocScope scope;
    for (int i = 0; i < 40; ++i) rig.callback->output(std::span(f32), 2, {});
    rig.callback->output(std::span(i16), 2, {});
    rig.callback->output(std::span(u16), 2, {});
  }
  EXPECT_TRUE(rig.callback->holds_lease());
  EXPECT_TRUE(std::any_of(f32.begin(), f32.end(), [](float v) { return v != 0.0f; }));
  EXPECT_TRUE(std::any_of(i16.begin(), i16.end(), [](std::int16_t v) { return v != 0; }));
  EXPECT_TRUE(std::any_of(u16.begin(), u16.end(), [](std::uint16_t v) { return v != 32'768; }));
  EXPECT_GT(rig.context.shared->audible_samples.load(), 0u);
  EXPECT_EQ(rig.context.shared->device_frames.load(), 256u);
  EXPECT_EQ(rig.context.shared->fault(), 0u);
  EXPECT_EQ(rig.context.lifecycle.output_fault().load(), 0u);

  rig.detach->store(true);
  rig.callback->output(std::span(f32), 2, {});
  EXPECT_FALSE(rig.callback->holds_lease());
  EXPECT_TRUE(std::all_of(f32.begin(), f32.end(), [](float v) { return v == 0.0f; }));
  auto back = DeviceGlue::reclaim(returned);
  ASSERT_TRUE(back) << back.error();
  ASSERT_NE(*back, nullptr);

  // Held by the worker: one free-running block advances the engine 256
  // frames with nothing written and sound left as the session set it.
  const std::uint64_t position = rig.context.shared->position.load();
  std::array<float, 512> scratch{};
  DeviceGlue::free_render(*back, scratch);
  EXPECT_EQ(rig.context.shared->position.load(), position + 256);
  EXPECT_TRUE(std::all_of(scratch.begin(), scratch.end(), [](float v) { return v == 0.0f; }));
}

TEST(DeviceGlue, TheWorkersSideReachesTheLifecycleTheSignalAndTheMonitor) {
  Rig rig;
  auto generation = DeviceGlue::admit(rig.context);
  ASSERT_TRUE(generation) << generation.error();
  {
    auto held = DeviceGlue::commit(rig.context, *generation);
    EXPECT_TRUE(held) << held.error();
  }
  const std::uint64_t ends = rig.context.signal->sound_on_count.load();
  DeviceGlue::beep_ended(rig.context);
  EXPECT_EQ(rig.context.signal->sound_on_count.load(), ends + 1);
  rig.context.lifecycle.output_fault().store(1);
  EXPECT_EQ(DeviceGlue::output_fault(rig.context), 1u);
  DeviceGlue::monitor_off(rig.context);
  EXPECT_FALSE(rig.context.shared->audible.load());
}

}  // namespace
