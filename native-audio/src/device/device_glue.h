// The device glue the output side runs on in the program: the device
// renderer lent by `renderer_owner`'s lease, the test beep, the output guard
// and the Link audio gate, bound to the callback of stream.h and the worker
// of output_worker.h (their comments list what a glue provides).
//
// Threads: a `DeviceGlue` value lives in one stream's data callback and is
// used only there, without locks or allocation. The static members run on
// the output worker, except `beep_ended`, which the error callback also
// calls; everything they touch is atomic or the lifecycle's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "audio-render/src/input/input.h"
#include "audio-render/src/renderer/shared.h"
#include "base/src/realtime.h"
#include "base/src/result.h"
#include "native-audio/src/device/output_guard.h"
#include "native-audio/src/device/output_worker.h"
#include "native-audio/src/device/renderer_owner.h"
#include "native-audio/src/device/stream.h"
#include "native-audio/src/device/test_sound.h"
#include "native-audio/src/lifecycle/lifecycle.h"
#include "native-audio/src/render/renderer.h"

namespace vorn_native_audio::device {

class DeviceGlue {
 public:
  // What every stream of the session shares.
  struct Context {
    std::shared_ptr<vorn_audio_render::Shared> shared;
    std::shared_ptr<test_sound::Signal> signal;
    lifecycle::Lifecycle lifecycle = lifecycle::Lifecycle::make();
    // What the guards count across the session's streams.
    std::shared_ptr<output_guard::Record> record = std::make_shared<output_guard::Record>();
  };
  using Renderer = renderer_owner::RendererBox;
  using Lease = renderer_owner::Lease;
  using Returned = renderer_owner::Returned;

  // The session's context: a new test signal at `rate`, locked when the
  // session may never sound.
  static Context context(std::shared_ptr<vorn_audio_render::Shared> shared, std::uint32_t rate, bool hard_mute,
                         lifecycle::Lifecycle lifecycle) {
    return {std::move(shared), std::make_shared<test_sound::Signal>(rate, hard_mute), std::move(lifecycle),
            std::make_shared<output_guard::Record>()};
  }

  explicit DeviceGlue(const Context& c)
      : shared_(c.shared),
        diagnostic_(c.signal, c.shared, c.lifecycle),
        record_(c.record),
        guard_(c.lifecycle, c.lifecycle.cuts(), record_.get()) {}

  // Lending and taking back.
  static std::pair<Lease, Returned> lend(Renderer&& renderer) {
    auto lent = renderer_owner::lend(std::move(renderer));
    return {std::move(lent.lease), std::move(lent.returned)};
  }
  static vorn_base::Result<Renderer> reclaim(Returned& returned) { return returned.reclaim(); }
  static bool holds_renderer(const Lease& lease) noexcept { return lease.renderer() != nullptr; }
  // Linux has no audio workgroups: the track workers are bound to none.
  static bool bind_workers(Renderer& r) {
    if (!r->engine().workgroup_control()) return false;
    (void)r->set_track_workgroup(nullptr);
    return true;
  }
  static void unbind_workers(Renderer& r) { (void)r->set_track_workgroup(nullptr); }

  // The worker's side.
  static void beep_ended(const Context& c) noexcept {
    c.signal->sound_on_count.fetch_add(1, std::memory_order_acq_rel);
  }
  static vorn_base::Result<std::uint64_t> admit(const Context& c) { return c.lifecycle.admit(); }
  static vorn_base::Result<std::unique_lock<std::mutex>> commit(const Context& c, std::uint64_t generation) {
    lifecycle::Lifecycle handle = c.lifecycle;
    return handle.commit(generation);
  }
  static std::uint64_t output_fault(const Context& c) noexcept {
    return c.lifecycle.output_fault().load(std::memory_order_acquire);
  }
  static vorn_base::Result<void> request_test_sound(const Context& c) {
    return c.signal->request(*c.shared, c.lifecycle);
  }
  static void monitor_off(const Context& c) noexcept { c.shared->audible.store(false, std::memory_order_release); }
  // The engine runs on with sound off: nothing reads `scratch`.
  static void free_render(Renderer& r, std::span<float> scratch) noexcept {
    r->engine().output_inner(scratch, 2, vorn_audio_render::input::InputBuses{}, false, true, false);
  }

  // One stream's callback.
  void set_callback_frames(std::uint32_t frames) noexcept {
    shared_->device_frames.store(frames, std::memory_order_release);
  }
  std::uint64_t nonzero() const noexcept { return shared_->audible_samples.load(std::memory_order_acquire); }
  void set_nonzero(std::uint64_t n) noexcept { shared_->audible_samples.store(n, std::memory_order_release); }

  template <class S>
  void render(Lease& lease, std::span<S> samples, std::uint16_t channels, const BufferTiming& t) noexcept
      VORN_NONBLOCKING {
    lease.renderer()->output_to_device_at(samples, channels, render::Timing{t.playback_ns, t.callback_ns});
  }
  template <class S>
  void render_plain(Lease& lease, std::span<S> samples, std::uint16_t channels, bool audible) noexcept
      VORN_NONBLOCKING {
    lease.renderer()->engine().output_inner(samples, channels, vorn_audio_render::input::InputBuses{}, false, true,
                                            audible);
  }
  template <class S>
  void beep(std::span<S> samples, std::uint16_t channels) noexcept VORN_NONBLOCKING {
    diagnostic_.mix(samples, channels);
  }
  template <class S>
  std::uint64_t guard(std::span<S> samples, std::uint16_t channels, std::uint32_t rate,
                      std::uint64_t elapsed_ns) noexcept VORN_NONBLOCKING {
    return guard_.finish(samples, channels, rate, elapsed_ns, *shared_);
  }
  void gate(Lease& lease, std::uint32_t frames, std::uint32_t rate, std::uint64_t elapsed_ns,
            std::uint64_t device_changes, bool failed) noexcept VORN_NONBLOCKING {
    if (auto& g = lease.renderer()->track_render().gate) g->finish(frames, rate, elapsed_ns, device_changes, failed);
  }

 private:
  std::shared_ptr<vorn_audio_render::Shared> shared_;
  test_sound::Diagnostic diagnostic_;
  std::shared_ptr<output_guard::Record> record_;
  output_guard::OutputGuard guard_;
};

using DeviceWorker = output_worker::Worker<DeviceGlue>;

}  // namespace vorn_native_audio::device
