// The output guard of the offline render on a thread of its own: while the
// calling thread renders block k + 1 (voices, the mixer's head, chains,
// room), the stage's thread runs block k's guard. The head's queue of each
// block travels to it through a single-producer single-consumer ring of
// `depth` slots and comes back, in the order it went, as the block's frames.
// Everything is made in `start`, off the render thread; afterwards neither
// side allocates or locks. The calling thread's only system calls are a
// semaphore post when the stage's thread sleeps and a semaphore wait when a
// block it needs back is not yet through the guard.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio-render/src/rings/pcm.h"
#include "audio-render/src/rings/ring.h"
#include "dsp/mixer/src/mixer.h"
#include "platform/src/wake.h"

namespace vorn_audio_render::output {

class GuardStage final : public vorn_dsp::mixer::GuardStage {
 public:
  // Two blocks are ever out: the one the guard runs and the one the caller
  // has just handed on.
  static constexpr std::size_t depth = 3;

  struct Slot {
    std::unique_ptr<vorn_dsp::mixer::GuardQueue> queue;
    Pcm pcm{};  // the block's capture, its samples filled once it is back
    bool clamp = false;
    bool write = false;  // whether the block's frames count as written
  };

  // Null when the system refuses the thread or its semaphores.
  static std::unique_ptr<GuardStage> start(vorn_dsp::mixer::Mixer& mixer);
  ~GuardStage();
  GuardStage(const GuardStage&) = delete;
  GuardStage& operator=(const GuardStage&) = delete;

  // Calling thread only.
  bool has_room() const noexcept { return submitted_ - delivered_ < depth; }
  // The slot the next block goes out in; precondition: has_room().
  Slot& next() noexcept { return slots_[submitted_ % depth]; }
  // The slot of the block submitted last.
  Slot& newest() noexcept { return slots_[(submitted_ - 1) % depth]; }
  // Hands next() to the guard.
  void submit() noexcept;
  std::size_t out() const noexcept { return static_cast<std::size_t>(submitted_ - delivered_); }
  // The oldest block out, once the guard is through it; precondition: out() > 0.
  Slot& oldest() noexcept;
  void release_oldest() noexcept { ++delivered_; }
  // Every block out through the guard.
  void join() noexcept override;
  // How often the calling thread slept for a block still in the guard.
  std::uint64_t waits() const noexcept { return waits_; }

 private:
  explicit GuardStage(vorn_dsp::mixer::Mixer& mixer) noexcept : mixer_(mixer) {}
  void wait_for(std::uint64_t count) noexcept;
  void run() noexcept;

  vorn_dsp::mixer::Mixer& mixer_;
  std::array<Slot, depth> slots_;
  ring::Producer<std::uint32_t> to_guard_;
  ring::Consumer<std::uint32_t> from_caller_;
  std::uint64_t submitted_ = 0;  // calling thread
  std::uint64_t delivered_ = 0;  // calling thread
  std::uint64_t waits_ = 0;      // calling thread
  alignas(64) std::atomic<std::uint64_t> guarded_{0};
  std::atomic<bool> stop_{false};
  vorn_platform::Wake wake_;   // the stage's thread sleeps here
  vorn_platform::Wake back_;   // the calling thread sleeps here
  std::thread thread_;
};

}  // namespace vorn_audio_render::output
