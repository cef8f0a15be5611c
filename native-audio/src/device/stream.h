// The output stream's callbacks and their builder.
//
// The data callback (`output_worker::Callback`) runs on the device layer's
// stream thread, once per device buffer: it takes the renderer when the
// output worker puts a lease into its one-slot ring, renders, adds the test
// beep, runs the output guard and the Link audio gate, and measures its load.
// Without a lease it writes silence. It never locks, allocates or blocks.
// The error callback runs on a thread of the device layer and only records
// the report in the stream's `StreamNotices`.
//
// The renderer side is a template parameter `G` (the device glue), so that
// this file binds to whichever renderer, lease, beep, guard and gate the
// device session builds with. `G` provides:
//   typename G::Context     copyable; what every stream of a backend shares
//                           (the renderer's shared state, the test signal, the lifecycle)
//   typename G::Renderer    the device renderer, moved between owners
//   typename G::Lease       a lent renderer; destroying it sends the renderer back
//   typename G::Returned    the worker's end of a lease's return ring
//   explicit G(const Context&)       one stream's beep player and output guard
//   static std::pair<Lease, Returned> lend(Renderer&&)   over a new one-slot return ring
//   static vorn_base::Result<Renderer> reclaim(Returned&)   bounded wait
//   static bool bind_workers(Renderer&)    binds the track workers to no workgroup
//                                          (Linux has none); whether it runs any
//   static void unbind_workers(Renderer&)
//   static void beep_ended(const Context&) noexcept      a failure report ends a beep
//   static bool holds_renderer(const Lease&) noexcept
//   void set_callback_frames(std::uint32_t) noexcept     the renderer's last-callback frames
//   std::uint64_t nonzero() const noexcept; void set_nonzero(std::uint64_t) noexcept
//   template <class S> void render(Lease&, std::span<S>, std::uint16_t channels, const BufferTiming&) noexcept
//   template <class S> void render_plain(Lease&, std::span<S>, std::uint16_t channels, bool audible) noexcept
//   template <class S> void beep(std::span<S>, std::uint16_t channels) noexcept
//   template <class S> std::uint64_t guard(std::span<S>, std::uint16_t channels, std::uint32_t rate,
//                                          std::uint64_t elapsed_ns) noexcept
//   void gate(Lease&, std::uint32_t frames, std::uint32_t rate, std::uint64_t elapsed_ns,
//             std::uint64_t device_changes, bool failed) noexcept
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "audio-render/src/rings/ring.h"
#include "base/src/invariant.h"
#include "base/src/realtime.h"
#include "base/src/result.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/device/notices.h"
#include "platform/src/audio/device.h"
#include "platform/src/clock.h"

namespace vorn_native_audio::device {

namespace audio = vorn_platform::audio;

// How long the device layer may take to build a stream.
inline constexpr std::chrono::seconds build_timeout{5};

// The load of a callback that took `elapsed_ns` for `frames` at `rate`, in
// thousandths of the buffer's period; none when the buffer has no period.
constexpr std::optional<std::uint32_t> callback_load(std::uint64_t elapsed_ns, std::uint32_t frames,
                                                     std::uint32_t rate) noexcept {
  const std::uint64_t r = std::max<std::uint32_t>(rate, 1);
  const std::uint64_t span = std::uint64_t{frames} * 1'000'000'000ULL;
  if (span < r) return std::nullopt;
  const std::uint64_t period = span / r;
  const std::uint64_t scaled = elapsed_ns > std::numeric_limits<std::uint64_t>::max() / 1'000
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : elapsed_ns * 1'000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled / period, 0xFFFF'FFFFu));
}

// When a buffer's callback ran and when its first frame is heard, on the
// host's one clock (`audio_input::clock::mono_ns`).
struct BufferTiming {
  std::uint64_t callback_ns = 0;
  std::uint64_t playback_ns = 0;
};

namespace output_worker {

// How one stream renders; fixed when the backend is made.
struct RenderMode {
  bool interactive = true;  // the device render path with guard and Link gate; else the plain entry
  bool audible = true;      // the plain entry's monitor flag
};

template <class G>
class Callback final : public audio::DataCallback {
 public:
  using Lease = typename G::Lease;

  Callback(G glue, vorn_audio_render::ring::Consumer<Lease> leases, std::shared_ptr<std::atomic<bool>> detach,
           std::shared_ptr<StreamNotices> notices, std::uint32_t sample_rate, RenderMode mode,
           const vorn_platform::Clock& clock) noexcept
      : glue_(std::move(glue)), leases_(std::move(leases)), detach_(std::move(detach)), notices_(std::move(notices)),
        sample_rate_(sample_rate), mode_(mode), clock_(clock), epoch_(audio_input::clock::epoch()) {}

  void output(std::span<float> s, std::uint16_t c, const audio::Timing& t) noexcept override { run(s, c, t); }
  void output(std::span<std::int16_t> s, std::uint16_t c, const audio::Timing& t) noexcept override { run(s, c, t); }
  void output(std::span<std::uint16_t> s, std::uint16_t c, const audio::Timing& t) noexcept override { run(s, c, t); }

  bool holds_lease() const noexcept { return lease_.has_value(); }

 private:
  template <class S>
  void run(std::span<S> samples, std::uint16_t channels, const audio::Timing& timing) noexcept VORN_NONBLOCKING {
    const std::uint64_t start = clock_.now_ns();
    std::uint32_t frames = 0;
    if (channels >= 1 && channels <= samples.size()) {
      frames = static_cast<std::uint32_t>(std::min<std::size_t>(samples.size() / channels, 0xFFFF'FFFFu));
      notices_->raise_frames(frames);
      glue_.set_callback_frames(frames);
    }
    if (detach_->load(std::memory_order_acquire)) {
      lease_.reset();  // the renderer travels back to the worker
    } else if (!lease_) {
      if (auto lent = leases_.pop()) lease_.emplace(std::move(*lent));
    }
    const std::uint64_t before = glue_.nonzero();
    if (lease_) {
      VORN_INVARIANT(G::holds_renderer(*lease_), "a stream's lease holds no renderer");
      if (mode_.interactive) {
        glue_.render(*lease_, samples, channels, BufferTiming{since_epoch(timing.callback_ns), since_epoch(timing.playback_ns)});
      } else {
        glue_.render_plain(*lease_, samples, channels, mode_.audible);
      }
      glue_.beep(samples, channels);
    } else {
      std::fill(samples.begin(), samples.end(), silence<S>());
    }
    if (mode_.interactive) {
      const std::uint64_t count = glue_.guard(samples, channels, sample_rate_, clock_.now_ns() - start);
      if (lease_) {
        const std::uint64_t sum = before + count;
        glue_.set_nonzero(sum < before ? std::numeric_limits<std::uint64_t>::max() : sum);
        glue_.gate(*lease_, frames, sample_rate_, clock_.now_ns() - start,
                   notices_->device_changes.load(std::memory_order_acquire),
                   notices_->error.load(std::memory_order_acquire) != 0);
      }
    }
    if (auto load = callback_load(clock_.now_ns() - start, frames, sample_rate_)) notices_->raise_load(*load);
  }

  // The layer's CLOCK_MONOTONIC instants on the host's clock; the epoch is
  // read when the callback is made, never on the audio thread.
  std::uint64_t since_epoch(std::int64_t t) const noexcept {
    return t > epoch_ ? static_cast<std::uint64_t>(t - epoch_) : 0;
  }

  template <class S>
  static constexpr S silence() noexcept {
    if constexpr (std::is_same_v<S, std::uint16_t>) {
      return 32'768;
    } else {
      return S{};
    }
  }

  G glue_;
  std::optional<Lease> lease_;
  vorn_audio_render::ring::Consumer<Lease> leases_;
  std::shared_ptr<std::atomic<bool>> detach_;
  std::shared_ptr<StreamNotices> notices_;
  std::uint32_t sample_rate_;
  RenderMode mode_;
  const vorn_platform::Clock& clock_;
  std::int64_t epoch_;
};

// The stream's error callback: records the report; a failure or a route
// change while the stream holds the renderer ends a beep in progress.
template <class G>
class StreamErrors final : public audio::ErrorCallback {
 public:
  StreamErrors(std::shared_ptr<StreamNotices> notices, typename G::Context context)
      : notices_(std::move(notices)), context_(std::move(context)) {}

  void error(const audio::StreamError& report) noexcept override {
    if (notices_->record(report.kind)) G::beep_ended(context_);
  }

 private:
  std::shared_ptr<StreamNotices> notices_;
  typename G::Context context_;
};

// A started stream and the worker's ends of what it shares with its callbacks.
template <class G>
struct BuiltStream {
  std::unique_ptr<audio::Stream> stream;
  vorn_audio_render::ring::Producer<typename G::Lease> leases;
  std::shared_ptr<StreamNotices> notices;
  std::shared_ptr<std::atomic<bool>> detach;
};

// What a stream is built for: one device, configuration and sample format.
template <class G>
struct StreamPlan {
  std::shared_ptr<audio::Device> device;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48'000;
  audio::SampleFormat format = audio::SampleFormat::F32;
  typename G::Context context;
  RenderMode mode;
  const vorn_platform::Clock* clock = nullptr;  // null: the monotonic clock
  std::chrono::nanoseconds timeout = build_timeout;
};

// Never destroyed: a device thread may still read it while the process exits.
inline const vorn_platform::Clock& monotonic_clock() noexcept {
  static const vorn_platform::Clock* const clock = new vorn_platform::MonotonicClock;
  return *clock;
}

// Builds and starts the stream with a buffer of `frames` (none: the device's default size).
template <class G>
vorn_base::Result<BuiltStream<G>> build_stream(const StreamPlan<G>& plan, std::optional<std::uint32_t> frames) {
  const audio::StreamConfig config{plan.channels, plan.rate, frames};
  auto notices = std::make_shared<StreamNotices>();
  auto ring = vorn_audio_render::ring::make<typename G::Lease>(1);
  auto detach = std::make_shared<std::atomic<bool>>(false);
  auto data = std::make_unique<Callback<G>>(G(plan.context), std::move(ring.consumer), detach, notices, plan.rate,
                                            plan.mode, plan.clock != nullptr ? *plan.clock : monotonic_clock());
  auto errors = std::make_unique<StreamErrors<G>>(notices, plan.context);
  auto stream = plan.device->build_output_stream(config, plan.format, std::move(data), std::move(errors), plan.timeout);
  if (!stream) return std::unexpected("Open output: " + stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected("Start output: " + played.error());
  return BuiltStream<G>{std::move(*stream), std::move(ring.producer), std::move(notices), std::move(detach)};
}

}  // namespace output_worker

}  // namespace vorn_native_audio::device
