// A format writer fed from a thread of its own, so a slow encoder (MP3)
// works on one slice while the bounce renders the next instead of after it.
//
// The writer sees exactly the frames, in exactly the order, it would see when
// called directly, so the file's bytes are the same. Frames are copied into a
// few fixed slots made up front; the render thread waits only when every slot
// is still queued. The writer's first error is kept and given back by the next
// `write` (which stops the render) or by `finish`; frames after it are
// dropped. The writer is touched by the encoding thread only until it has been
// joined, then by the caller again in `finish`.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/frame.h"
#include "base/src/result.h"
#include "base/src/thread_name.h"
#include "native-audio/src/bounce/file.h"

namespace vorn_native_audio::bounce::encode {

template <typename Writer>
class Pipelined {
 public:
  // About a third of a second at 48 kHz a slot: long enough that the hand-over
  // costs nothing beside the encoding, short enough that three stay small.
  static constexpr std::size_t slot_frames = 16384;
  static constexpr std::size_t slot_count = 3;

  explicit Pipelined(Writer writer) : state_(std::make_unique<State>(std::move(writer))) {
    state_->thread = std::thread([state = state_.get()] { state->run(); });
  }
  Pipelined(Pipelined&&) noexcept = default;
  Pipelined& operator=(Pipelined&&) = delete;
  Pipelined(const Pipelined&) = delete;
  Pipelined& operator=(const Pipelined&) = delete;
  // Without `finish` (a stopped or failed export) the queued frames are
  // dropped, not encoded: the file is about to be thrown away.
  ~Pipelined() {
    if (state_) state_->close(/*drain=*/false);
  }

  vorn_base::Result<void> write(vorn_base::ConstFrames frames) {
    State& s = *state_;
    while (!frames.empty()) {
      if (auto failed = s.failure(); !failed) return failed;
      std::vector<vorn_base::Frame>& slot = s.slots[s.filling];
      const std::size_t n = std::min(slot_frames - s.filled, frames.size());
      std::copy_n(frames.begin(), n, slot.begin() + static_cast<std::ptrdiff_t>(s.filled));
      s.filled += n;
      frames = frames.subspan(n);
      if (s.filled == slot_frames) s.hand_over();
    }
    return {};
  }

  // Encodes what is left, joins the encoding thread and finishes the writer.
  vorn_base::Result<File> finish() && {
    State& s = *state_;
    if (s.filled > 0) s.hand_over();
    s.close(/*drain=*/true);
    if (s.error) return std::unexpected(std::move(*s.error));
    return std::move(s.writer).finish();
  }

 private:
  struct State {
    explicit State(Writer w) : writer(std::move(w)) {
      for (auto& slot : slots) slot.resize(slot_frames);
    }

    // Queues the slot being filled and waits for a free one to fill next.
    void hand_over() {
      std::unique_lock lock(mutex);
      lengths[filling] = filled;
      ++queued;
      changed.notify_all();
      changed.wait(lock, [&] { return queued < slot_count; });
      filling = (filling + 1) % slot_count;
      filled = 0;
    }

    vorn_base::Result<void> failure() {
      const std::lock_guard lock(mutex);
      if (error) return std::unexpected(*error);
      return {};
    }

    void run() {
      vorn_base::set_current_thread_name("vorn-export-enc");
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return queued > 0 || closing; });
        if (queued == 0) return;
        const std::size_t index = taking;
        const bool skip = error.has_value() || dropping;
        lock.unlock();
        std::optional<std::string> problem;
        if (!skip) {
          auto written = writer.write(vorn_base::ConstFrames(slots[index].data(), lengths[index]));
          if (!written) problem = std::move(written).error();
        }
        lock.lock();
        if (problem && !error) error = std::move(problem);
        taking = (taking + 1) % slot_count;
        --queued;
        changed.notify_all();
      }
    }

    // Lets the thread work through the queue (or skip it), then joins it.
    void close(bool drain) {
      {
        const std::lock_guard lock(mutex);
        closing = true;
        dropping = !drain;
      }
      changed.notify_all();
      if (thread.joinable()) thread.join();
    }

    Writer writer;
    std::array<std::vector<vorn_base::Frame>, slot_count> slots;
    std::array<std::size_t, slot_count> lengths{};
    // The render thread's own: the slot it fills and how far.
    std::size_t filling = 0;
    std::size_t filled = 0;
    // Under the mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t taking = 0;
    std::size_t queued = 0;
    bool closing = false;
    bool dropping = false;
    std::optional<std::string> error;
    std::thread thread;
  };

  std::unique_ptr<State> state_;
};

}  // namespace vorn_native_audio::bounce::encode
