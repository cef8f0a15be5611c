// A stand-in for the device glue a stream renders through (see
// native-audio/src/device/stream.h): a renderer that writes one value, a
// lease that sends it back through a one-slot ring on destruction, and
// counters for every step the callback takes, so the output side's tests
// see what ran, in which buffer, without the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "audio-render/src/rings/ring.h"
#include "base/src/result.h"
#include "platform/src/audio/device.h"
#include "platform/src/clock.h"

namespace vorn_test::host {

// A plain value that is copied into the lease and back through the ring. The copies share
// `free_renders`, which is borrowed and must outlive them; null means the blocks are not counted.
struct FakeRenderer {
  int id = 0;
  float value = 0.25f;  // what it renders
  bool workers = false;
  std::atomic<std::uint64_t>* free_renders = nullptr;  // counts the worker's own blocks
};

// What every stream of one backend shares, as the renderer's shared state would.
struct GlueCounters {
  std::atomic<std::uint32_t> callback_frames{0};
  // Only stored and read back through `set_nonzero` and `nonzero`; `guard` returns its count
  // without writing it here.
  std::atomic<std::uint64_t> nonzero{0};
  std::atomic<std::uint64_t> renders{0};
  std::atomic<std::uint64_t> callback_ns{0};  // the last rendered buffer's timing
  std::atomic<std::uint64_t> playback_ns{0};
  // Kept apart from `renders`: a plain render adds nothing there and leaves the two timing values
  // alone.
  std::atomic<std::uint64_t> plain_renders{0};
  std::atomic<std::uint64_t> beeps{0};
  std::atomic<std::uint64_t> guards{0};
  std::atomic<std::uint64_t> gates{0};
  std::atomic<std::uint64_t> gate_failed{0};  // gates told of a stream failure
  std::atomic<std::uint64_t> beep_ends{0};    // the test signal's sound-on count
  std::atomic<std::uint64_t> unbinds{0};
  std::atomic<vorn_platform::SteppedClock*> clock{nullptr};  // when set, the guard costs `guard_ns` of it
  std::atomic<std::uint64_t> guard_ns{0};

  // The output worker's side: the lifecycle, the test signal, the monitor switch.
  std::mutex lifecycle;
  // `admit` hands this number out and `commit` compares it, so changing it in between cancels the
  // pending output change.
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> admitting{true};
  std::atomic<std::uint64_t> output_fault{0};
  std::atomic<std::uint64_t> test_sounds{0};
  std::atomic<std::uint64_t> monitor_offs{0};
};

// The static functions take the shared counters as an argument, while the callback's steps reach
// them through `c_`. Glues built from one context therefore add to the same totals. A renderer
// goes out with `lend`, is used through its lease and comes back through `reclaim` once the lease
// is destroyed.
class FakeGlue {
 public:
  using Context = std::shared_ptr<GlueCounters>;
  using Renderer = FakeRenderer;
  using Slot = std::optional<FakeRenderer>;

  // Holds the renderer while a stream uses it. An empty optional marks a lease that has been moved
  // from and has nothing to give back.
  class Lease {
   public:
    Lease(FakeRenderer renderer, vorn_audio_render::ring::Producer<Slot> back) noexcept
        : renderer_(renderer), back_(std::move(back)) {}
    // The exchange empties the source. Moving an optional alone would leave it engaged, and the
    // destructor of the old lease would send back a second renderer.
    Lease(Lease&& other) noexcept : renderer_(std::exchange(other.renderer_, std::nullopt)), back_(std::move(other.back_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (renderer_ && back_.is_open()) back_.push(Slot(*renderer_));
    }
    const std::optional<FakeRenderer>& renderer() const noexcept { return renderer_; }

   private:
    std::optional<FakeRenderer> renderer_;
    vorn_audio_render::ring::Producer<Slot> back_;
  };
  using Returned = vorn_audio_render::ring::Consumer<Slot>;

  explicit FakeGlue(const Context& context) : c_(context) {}

  // One slot is enough, because however often the lease is moved, only the last holder pushes. The
  // temporary lease built here is emptied by the move into the pair.
  static std::pair<Lease, Returned> lend(FakeRenderer&& renderer) {
    auto ring = vorn_audio_render::ring::make<Slot>(1);
    return {Lease(renderer, std::move(ring.producer)), std::move(ring.consumer)};
  }
  // As the renderer lease does: up to 500 ms, looking every millisecond.
  static vorn_base::Result<FakeRenderer> reclaim(Returned& returned) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
      while (auto entry = returned.pop()) {
        // `pop` wraps the slot in an optional of its own: the outer one says that an entry came,
        // the inner one that it holds a renderer. An empty entry is passed over.
        if (*entry) return **entry;
      }
      if (returned.producer_gone() || std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(std::string("The audio stream did not return its renderer."));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Binds nothing; the renderer's flag lets a test choose the answer.
  static bool bind_workers(FakeRenderer& r) { return r.workers; }
  static void unbind_workers(FakeRenderer&) {}
  static void beep_ended(const Context& c) noexcept { c->beep_ends.fetch_add(1); }
  static bool holds_renderer(const Lease& lease) noexcept { return lease.renderer().has_value(); }

  // The number returned is meant for `commit`. If `admit` gives 1 and the generation then becomes
  // 2, `commit(c, 1)` refuses.
  static vorn_base::Result<std::uint64_t> admit(const Context& c) {
    if (!c->admitting.load()) return std::unexpected(std::string("The native session is closing."));
    return c->generation.load();
  }
  static vorn_base::Result<std::unique_lock<std::mutex>> commit(const Context& c, std::uint64_t generation) {
    // Locked before the comparison, so code that changes the generation under this mutex cannot
    // slip in between the check and the caller's work. On success the caller receives the lock
    // still held; on refusal it is released on return.
    std::unique_lock lock(c->lifecycle);
    if (generation != c->generation.load()) {
      return std::unexpected(std::string("This output change was cancelled. Your output is unchanged."));
    }
    return lock;
  }
  static std::uint64_t output_fault(const Context& c) noexcept { return c->output_fault.load(); }
  static vorn_base::Result<void> request_test_sound(const Context& c) {
    c->test_sounds.fetch_add(1);
    return {};
  }
  static void monitor_off(const Context& c) noexcept { c->monitor_offs.fetch_add(1); }
  // Leaves the samples untouched and only counts the call.
  static void free_render(FakeRenderer& r, std::span<float>) noexcept {
    if (r.free_renders != nullptr) r.free_renders->fetch_add(1);
  }

  void set_callback_frames(std::uint32_t frames) noexcept { c_->callback_frames.store(frames); }
  std::uint64_t nonzero() const noexcept { return c_->nonzero.load(); }
  void set_nonzero(std::uint64_t n) noexcept { c_->nonzero.store(n); }

  // The lease must still hold its renderer, as the value is read without a check. `T` can be any
  // type with `callback_ns` and `playback_ns`.
  template <class S, class T>
  void render(Lease& lease, std::span<S> samples, std::uint16_t, const T& timing) noexcept {
    c_->callback_ns.store(timing.callback_ns);
    c_->playback_ns.store(timing.playback_ns);
    fill(samples, lease.renderer()->value);
    c_->renders.fetch_add(1);
  }
  // When not audible the renderer is not read, and the zero level becomes the sample format's own
  // silence, 32768 for unsigned samples.
  template <class S>
  void render_plain(Lease& lease, std::span<S> samples, std::uint16_t, bool audible) noexcept {
    fill(samples, audible ? lease.renderer()->value : 0.0f);
    c_->plain_renders.fetch_add(1);
  }
  template <class S>
  void beep(std::span<S>, std::uint16_t) noexcept {
    c_->beeps.fetch_add(1);
  }
  template <class S>
  std::uint64_t guard(std::span<S> samples, std::uint16_t, std::uint32_t, std::uint64_t) noexcept {
    c_->guards.fetch_add(1);
    // Moves the stepped clock forward by hand, so a test can make this step appear to take time
    // without waiting.
    if (auto* clock = c_->clock.load()) clock->advance(c_->guard_ns.load());
    std::uint64_t n = 0;
    // Compares with the format's silence, not with zero: the unsigned samples 32768, 40000 and 0
    // count as 2.
    for (S s : samples) n += s != silence<S>() ? 1 : 0;
    return n;
  }
  void gate(Lease&, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, bool failed) noexcept {
    c_->gates.fetch_add(1);
    // Failed gates are counted in both totals, so `gates` minus `gate_failed` gives the others.
    if (failed) c_->gate_failed.fetch_add(1);
  }

  template <class S>
  static constexpr S silence() noexcept {
    if constexpr (std::is_same_v<S, std::uint16_t>) {
      return 32'768;
    } else {
      return S{};
    }
  }

 private:
  // The level must lie within -1 to 1, or the integer conversions leave their range. Fractions are
  // cut off: 0.25 becomes 8191 as a signed sample and 40959 as an unsigned one. The last branch
  // takes every type that is neither float nor signed 16-bit.
  template <class S>
  static void fill(std::span<S> samples, float v) noexcept {
    S value{};
    if constexpr (std::is_same_v<S, float>) {
      value = v;
    } else if constexpr (std::is_same_v<S, std::int16_t>) {
      value = static_cast<std::int16_t>(v * 32'767.0f);
    } else {
      value = static_cast<std::uint16_t>(32'768.0f + v * 32'767.0f);
    }
    for (auto& s : samples) s = value;
  }

  // Shared ownership keeps the counters alive for as long as a glue exists.
  Context c_;
};

}  // namespace vorn_test::host
