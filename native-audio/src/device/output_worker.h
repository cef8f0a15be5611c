// The output worker: the thread `vorn-output` and its handle `Worker`.
//
// The thread owns the session's one output stream and the renderer that plays
// into it. It opens the system default output first, watches the running
// stream through its notices, renames the output when the followed default
// changes, and after a stream failure turns the sound off and keeps the
// renderer running on its own, one silent 256-frame block per period, until a
// request opens an output again; it never reopens a lost device by itself.
//
// Threads: the handle is used by the device session on `vorn-control`; the
// answers to requests go to whoever waits on their reply channels. The state
// mutex is held only while fields are copied or updated, never across a call
// to the backend, a wait or a hand-over. `closing`, `preparing` and `buffer`
// are atomics; `preparing` lets one request at a time be in flight.
//
// Beyond what stream.h asks of the device glue `G`, the worker needs:
//   static vorn_base::Result<std::uint64_t> admit(const Context&)   the lifecycle's admission
//   static auto commit(const Context&, std::uint64_t generation)
//       -> a Result of a lock held through the hand-over, or the lifecycle's refusal
//   static std::uint64_t output_fault(const Context&) noexcept      the guard's latched fault
//   static vorn_base::Result<void> request_test_sound(const Context&)
//   static void monitor_off(const Context&) noexcept                the renderer's monitor switch
//   static void free_render(Renderer&, std::span<float> scratch) noexcept
//       the plain render entry, write and monitor flags off (scratch stays silent)
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/src/result.h"
#include "base/src/thread_name.h"
#include "native-audio/src/device/native.h"
#include "native-audio/src/device/notices.h"
#include "platform/src/channel.h"
#include "platform/src/clock.h"

namespace vorn_native_audio::device::output_worker {

struct State {
  OutputInfo output;
  std::optional<std::string> device_id;   // none: following the system default
  std::optional<std::string> error;
  std::optional<std::string> error_kind;  // the last stream failure's kind
  std::uint64_t route_changes = 0;
  std::uint64_t realtime_warnings = 0;
  std::uint64_t overruns = 0;
  double callback_share = 0.0;            // the worst callback of the last second, in periods
  std::uint32_t buffer_requested = 256;
  bool available = false;                 // the current stream holds the renderer
  bool changing = false;                  // only in the copies `Worker::state` hands out
};

using Answer = vorn_base::Result<State>;
using ReplyChannel = std::shared_ptr<vorn_platform::Channel<Answer>>;

inline constexpr std::string_view closing_text = "The output owner is closing.";
inline constexpr std::string_view preparing_text = "An output change is already preparing. Wait before choosing again.";
inline constexpr std::string_view busy_text = "The output owner is busy. Try again.";
inline constexpr std::string_view buffer_text = "Choose a buffer of 128, 256, 512 or 1024.";
inline constexpr std::string_view test_sound_text = "Wait for an available audio output before testing sound.";
inline constexpr std::string_view disconnected_text =
    "Audio output disconnected. Choose an output to reconnect; sound stays off.";
inline constexpr std::string_view unavailable_text =
    "The selected output became unavailable. Your current output is unchanged.";
inline constexpr std::string_view refused_kept_text = "The selected output disconnected. Your current output is unchanged.";
inline constexpr std::string_view refused_lost_text = "The selected output disconnected. Choose an output to reconnect.";
inline constexpr std::string_view init_timeout_text = "Output initialization timed out.";
inline constexpr std::string_view worker_failed_text = "Output worker failed.";
inline constexpr std::chrono::seconds first_output_wait{15};

// The guard's latched fault as the state shows it when nothing else is said.
inline std::optional<std::string> fault_text(std::uint64_t fault) {
  if (fault == 1) return std::string("Sound muted after a long audio delay");
  if (fault == 2) return std::string("Sound muted after invalid or clipped output");
  return std::nullopt;
}

// One answer per request: sent once, and a request dropped unanswered closes
// its channel, so its requester stops waiting.
class Reply {
 public:
  explicit Reply(ReplyChannel channel) noexcept : channel_(std::move(channel)) {}
  Reply(Reply&& other) noexcept : channel_(std::move(other.channel_)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (channel_) channel_->close();
  }
  void answer(Answer a) {
    if (!channel_) return;
    channel_->send(std::move(a));
    channel_->close();
    channel_.reset();
  }

 private:
  ReplyChannel channel_;
};

struct Request {
  Reply reply;
  std::optional<std::string> device;
  std::uint64_t generation = 0;
  bool buffer_change = false;
};

template <class G>
class Worker {
 public:
  using Renderer = typename G::Renderer;

  // Opens the first output on `backend` and starts the thread; fails with the
  // first output's message, or when no first answer comes within 15 s.
  static vorn_base::Result<std::unique_ptr<Worker>> with_backend(std::unique_ptr<Backend<G>> backend,
                                                                  Renderer renderer, std::uint32_t rate,
                                                                  typename G::Context context) {
    std::unique_ptr<Worker> worker(new Worker(std::move(context)));
    auto ready = std::make_shared<vorn_platform::Channel<vorn_base::Result<void>>>();
    try {
      worker->thread_ = std::thread([shared = worker->shared_, ready, backend = std::move(backend),
                                     renderer = std::move(renderer), rate]() mutable {
        vorn_base::set_current_thread_name("vorn-output");
        try {
          Loop loop(shared, *backend, rate, ready);
          auto result = loop.run(std::move(renderer));
          if (!result) {
            std::lock_guard lock(shared->mutex);
            shared->state.error = result.error();
            shared->state.available = false;
            shared->result = result.error();
          }
        } catch (...) {
          shared->panicked = true;
        }
        shared->ended.store(true, std::memory_order_release);
        ready->close();
      });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("Start output worker: ") + e.what());
    }
    auto first = ready->receive_for(first_output_wait);
    if (first && *first) return worker;
    worker->shared_->closing.store(true, std::memory_order_release);
    worker->thread_.join();
    if (first) return std::unexpected(std::move(first->error()));
    return std::unexpected(std::string(init_timeout_text));
  }

  // Opens on the platform's device layer through the one backend, `Native`.
  static vorn_base::Result<std::unique_ptr<Worker>> open(std::shared_ptr<vorn_platform::audio::Backend> layer,
                                                          Renderer renderer, std::uint32_t rate,
                                                          typename G::Context context, RenderMode mode,
                                                          const vorn_platform::Clock* clock = nullptr) {
    auto native = std::make_unique<Native<G>>(std::move(layer), context, mode, clock);
    return with_backend(std::move(native), std::move(renderer), rate, std::move(context));
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { (void)close(); }

  // Asks for the device (none: the system default); the outcome comes on `reply`.
  vorn_base::Result<void> request(std::optional<std::string> device, ReplyChannel reply, bool buffer_change = false) {
    auto generation = G::admit(context_);
    if (!generation) return std::unexpected(std::move(generation.error()));
    if (device && (device->empty() || device->size() > vorn_platform::audio::max_id_bytes)) {
      return std::unexpected(std::string(invalid_identity));
    }
    if (shared_->closing.load(std::memory_order_acquire)) return std::unexpected(std::string(closing_text));
    bool idle = false;
    if (!shared_->preparing.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
      return std::unexpected(std::string(preparing_text));
    }
    if (!shared_->requests.send(Request{Reply(std::move(reply)), std::move(device), *generation, buffer_change})) {
      shared_->preparing.store(false, std::memory_order_release);
      return std::unexpected(std::string(busy_text));
    }
    G::beep_ended(context_);
    return {};
  }

  // Reopens the current output with `frames` per buffer.
  vorn_base::Result<void> set_buffer(std::uint32_t frames, ReplyChannel reply) {
    if (frames != 128 && frames != 256 && frames != 512 && frames != 1'024) {
      return std::unexpected(std::string(buffer_text));
    }
    auto device = state().device_id;
    const std::uint32_t old = shared_->buffer.exchange(frames, std::memory_order_acq_rel);
    auto sent = request(std::move(device), std::move(reply), true);
    if (!sent) shared_->buffer.store(old, std::memory_order_release);
    return sent;
  }

  vorn_base::Result<void> test_sound() {
    if (shared_->closing.load(std::memory_order_acquire) || shared_->preparing.load(std::memory_order_acquire) ||
        !state().available) {
      return std::unexpected(std::string(test_sound_text));
    }
    return G::request_test_sound(context_);
  }

  State state() const {
    State copy;
    {
      std::lock_guard lock(shared_->mutex);
      copy = shared_->state;
    }
    copy.changing = shared_->preparing.load(std::memory_order_acquire);
    if (!copy.error) copy.error = fault_text(G::output_fault(context_));
    return copy;
  }

  // Stops the thread: its own result, or "Output worker failed.".
  vorn_base::Result<void> close() {
    shared_->closing.store(true, std::memory_order_release);
    if (!thread_.joinable()) return {};
    thread_.join();
    if (shared_->panicked) return std::unexpected(std::string(worker_failed_text));
    if (shared_->result) return std::unexpected(*shared_->result);
    return {};
  }

  std::uint32_t buffer() const noexcept { return shared_->buffer.load(std::memory_order_acquire); }
  // The thread has ended, whether or not it was asked to.
  bool ended() const noexcept { return shared_->ended.load(std::memory_order_acquire); }
  // Whether `close` (or a drop) has asked it to.
  bool closing() const noexcept { return shared_->closing.load(std::memory_order_acquire); }

 private:
  struct Shared {
    std::atomic<bool> closing{false};
    std::atomic<bool> preparing{false};
    std::atomic<bool> ended{false};
    std::atomic<std::uint32_t> buffer{256};
    mutable std::mutex mutex;
    State state;
    vorn_platform::Channel<Request> requests;
    std::optional<std::string> result;  // the thread's message, written before it ends
    bool panicked = false;
    typename G::Context context;
  };

  explicit Worker(typename G::Context context) : context_(context), shared_(std::make_shared<Shared>()) {
    shared_->context = std::move(context);
  }

  // The thread's loop and its variables.
  class Loop {
   public:
    Loop(std::shared_ptr<Shared> shared, Backend<G>& backend, std::uint32_t rate,
         std::shared_ptr<vorn_platform::Channel<vorn_base::Result<void>>> ready)
        : s_(std::move(shared)), backend_(backend), rate_(rate), ready_(std::move(ready)),
          period_ns_(256'000'000'000LL / std::max<std::uint32_t>(rate, 1)) {}

    vorn_base::Result<void> run(Renderer renderer) {
      const std::uint32_t buffer = s_->buffer.load(std::memory_order_acquire);
      auto first = backend_.prepare(std::nullopt, rate_, buffer);
      if (!first) {
        ready_->send(std::unexpected(first.error()));
        return std::unexpected(std::move(first.error()));
      }
      if (auto refused = (*first)->attach(std::move(renderer))) {
        return std::unexpected(std::string("The initial output closed before it accepted its renderer."));
      }
      current_ = std::move(*first);
      {
        std::lock_guard lock(s_->mutex);
        State fresh;
        fresh.output = current_->info();
        fresh.available = true;
        fresh.buffer_requested = buffer;
        s_->state = std::move(fresh);
      }
      ready_->send({});
      next_block_ = published_at_ = now();
      buffer_in_effect_ = buffer;

      for (;;) {
        if (s_->closing.load(std::memory_order_acquire)) return shut_down();
        if (current_) {
          if (auto fatal = watch(); !fatal) return fatal;
        }
        if (held_ && now() >= next_block_) {
          G::free_render(*held_, scratch_);
          next_block_ += period_ns_;
        }
        if (auto request = s_->requests.receive_for(std::chrono::milliseconds(1))) {
          auto handled = handle(*request);
          s_->preparing.store(false, std::memory_order_release);
          if (!handled) return handled;
        } else if (s_->requests.finished()) {
          return shut_down();
        }
      }
    }

   private:
    static std::int64_t now() noexcept { return vorn_platform::monotonic_ns(); }

    void restore_buffer() noexcept { s_->buffer.store(buffer_in_effect_, std::memory_order_release); }

    vorn_base::Result<void> watch() {
      StreamNotices& n = *current_->notices();
      const std::uint32_t code = n.error.load(std::memory_order_acquire);
      const std::uint64_t xruns = n.xruns.load(std::memory_order_acquire);
      peak_load_ = std::max(peak_load_, n.take_load());
      const std::int64_t t = now();
      if (t - published_at_ >= 1'000'000'000) {
        std::lock_guard lock(s_->mutex);
        s_->state.callback_share = static_cast<double>(peak_load_) / 1'000.0;
        published_at_ = t;
        peak_load_ = 0;
      }
      if (xruns != seen_xruns_) {
        std::lock_guard lock(s_->mutex);
        s_->state.overruns += xruns - seen_xruns_;
        seen_xruns_ = xruns;
      }
      const std::uint32_t frames = n.frames.load(std::memory_order_acquire);
      if (frames != 0 && current_->info().buffer_frames != frames) {
        current_->info().buffer_frames = frames;
        std::lock_guard lock(s_->mutex);
        s_->state.output.buffer_frames = frames;
      }
      const std::uint64_t changes = n.device_changes.load(std::memory_order_acquire);
      const std::uint64_t denied = n.realtime_denied.load(std::memory_order_acquire);
      if (changes != seen_changes_ || denied != seen_denied_) {
        std::optional<std::string> device_id;
        {
          std::lock_guard lock(s_->mutex);
          device_id = s_->state.device_id;
        }
        std::optional<std::string> default_name;
        if (changes != seen_changes_) {
          // The track workers would move to the new device's workgroup here;
          // Linux has none, so they stay outside any.
          default_name = backend_.default_name();
          if (!backend_.connected(device_id, current_->info().name) && n.attached.load(std::memory_order_acquire)) {
            G::monitor_off(s_->context);
          }
        }
        std::lock_guard lock(s_->mutex);
        s_->state.route_changes += changes - seen_changes_;
        s_->state.realtime_warnings += denied - seen_denied_;
        if (!device_id && default_name) {
          s_->state.output.name = *default_name;
          current_->info().name = *default_name;
        }
        seen_changes_ = changes;
        seen_denied_ = denied;
      }
      if (code == 0) return {};
      G::monitor_off(s_->context);
      auto back = current_->close();
      current_.reset();
      if (!back) return std::unexpected(std::move(back.error()));
      if (!*back) return std::unexpected(std::string("The failed output did not return its renderer."));
      held_.emplace(std::move(**back));
      next_block_ = now();
      std::lock_guard lock(s_->mutex);
      s_->state.available = false;
      s_->state.error_kind = std::string(failure_name(code));
      s_->state.callback_share = 0.0;
      s_->state.error = std::string(disconnected_text);
      return {};
    }

    // A requester that has its answer may send the next request at once.
    void answer(Request& request, Answer a) {
      s_->preparing.store(false, std::memory_order_release);
      request.reply.answer(std::move(a));
    }
    void reply_error(Request& request, std::string_view text) { answer(request, std::unexpected(std::string(text))); }

    vorn_base::Result<void> handle(Request& request) {
      const std::uint32_t wanted = s_->buffer.load(std::memory_order_acquire);
      if (s_->closing.load(std::memory_order_acquire)) {
        reply_error(request, closing_text);
        return {};
      }
      State snapshot;
      {
        std::lock_guard lock(s_->mutex);
        snapshot = s_->state;
      }
      if (snapshot.available && request.device == snapshot.device_id && !request.buffer_change) {
        snapshot.error.reset();
        {
          std::lock_guard lock(s_->mutex);
          s_->state = snapshot;
        }
        answer(request, snapshot);
        return {};
      }
      auto next = backend_.prepare(request.device, rate_, wanted);
      if (!next) {
        {
          std::lock_guard lock(s_->mutex);
          s_->state.error = next.error();
        }
        restore_buffer();
        reply_error(request, next.error());
        return {};
      }
      if (s_->closing.load(std::memory_order_acquire)) {
        restore_buffer();
        next->reset();
        reply_error(request, closing_text);
        return {};
      }
      if ((*next)->notices()->error.load(std::memory_order_acquire) != 0) {
        restore_buffer();
        next->reset();
        reply_error(request, unavailable_text);
        return {};
      }
      auto committed = G::commit(s_->context, request.generation);
      if (!committed) {
        restore_buffer();
        next->reset();
        reply_error(request, committed.error());
        return {};
      }
      // Held from here until the old stream is dropped or the new one refused.
      auto hold = std::move(*committed);
      const auto release = [&hold] { auto gone = std::move(hold); };
      std::optional<Renderer> renderer;
      if (current_) {
        auto back = current_->detach();
        if (!back) return std::unexpected(std::move(back.error()));
        if (!*back) return std::unexpected(std::string("The old output did not return its renderer."));
        renderer.emplace(std::move(**back));
      } else {
        renderer.emplace(std::move(*held_));
        held_.reset();
      }
      auto refused = (*next)->attach(std::move(*renderer));
      if (!refused) {
        auto old = std::move(current_);
        current_ = std::move(*next);
        old.reset();
        release();
        State fresh;
        {
          std::lock_guard lock(s_->mutex);
          fresh = snapshot;
          fresh.output = current_->info();
          fresh.device_id = request.device;
          fresh.available = true;
          fresh.error.reset();
          fresh.error_kind.reset();
          fresh.buffer_requested = wanted;
          s_->state = fresh;
        }
        answer(request, fresh);
        buffer_in_effect_ = wanted;
        seen_xruns_ = seen_changes_ = seen_denied_ = 0;
        return {};
      }
      next->reset();
      release();
      restore_buffer();
      G::unbind_workers(*refused);
      if (current_) {
        auto again = current_->attach(std::move(*refused));
        if (!again) {
          {
            std::lock_guard lock(s_->mutex);
            s_->state.error = std::string(refused_kept_text);
          }
          reply_error(request, refused_kept_text);
          return {};
        }
        refused = std::move(again);
        current_.reset();
      }
      held_.emplace(std::move(*refused));
      G::monitor_off(s_->context);
      {
        std::lock_guard lock(s_->mutex);
        s_->state.available = false;
        s_->state.error = std::string(refused_lost_text);
      }
      next_block_ = now();
      reply_error(request, refused_lost_text);
      return {};
    }

    vorn_base::Result<void> shut_down() {
      if (current_) {
        auto back = current_->close();
        current_.reset();
        if (!back) return std::unexpected(std::move(back.error()));
      }
      while (auto left = s_->requests.try_receive()) reply_error(*left, closing_text);
      s_->requests.close();
      s_->preparing.store(false, std::memory_order_release);
      held_.reset();
      return {};
    }

    std::shared_ptr<Shared> s_;
    Backend<G>& backend_;
    std::uint32_t rate_;
    std::shared_ptr<vorn_platform::Channel<vorn_base::Result<void>>> ready_;
    std::int64_t period_ns_;
    std::unique_ptr<Prepared<G>> current_;
    std::optional<Renderer> held_;
    std::array<float, 512> scratch_{};
    std::int64_t next_block_ = 0;
    std::int64_t published_at_ = 0;
    std::uint32_t peak_load_ = 0;
    std::uint64_t seen_xruns_ = 0;
    std::uint64_t seen_changes_ = 0;
    std::uint64_t seen_denied_ = 0;
    std::uint32_t buffer_in_effect_ = 256;
  };

  typename G::Context context_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vorn_native_audio::device::output_worker
