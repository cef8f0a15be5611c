// The mix of the offline render on threads of its own: while the calling
// thread renders the voices of block k + 2, the mix thread runs block
// k + 1's mixer (buses, chains, room, master) and the guard's thread block
// k's output guard, each taking the next block as soon as it is through, so
// that none waits on another's wake while blocks are queued. The voices hand
// their frames to a slot's record instead of the mixer; the mix thread hands
// them on to the mixer in the order they came, so every bus sums its voices
// as it would have, then mixes the block as the render alone does. The
// guard's state is the guard thread's between a hand-out and the mixer's
// join, as with the guard stage. The calling thread touches the mixer only
// while no block is out and no note waits in the next block (`held`); the
// notes a block's starts send their buses go with the block, and the mix
// thread sends them just before it mixes it, where the render alone sends
// them.
//
// A block lasts tens of microseconds, about what waking a sleeping thread
// takes, so no stage wakes the next for each block: the calling thread wakes
// the mix thread once `batch` blocks wait for it, the mix thread wakes the
// guard's once `batch` wait there or before it sleeps itself, and the guard's
// thread wakes the calling thread only when it has every block that thread
// sleeps for. Each thread runs whatever it finds queued before it sleeps.
// Nothing spins: a thread with nothing to do sleeps.
//
// Where the caller's voices are the slowest stage, the guard's thread sleeps
// between short batches, and there the guard measured half again as long as
// on a thread kept busy: then the mix thread runs the guard itself, after
// each block's mix, and hands it back to the guard's thread once the two no
// longer keep pace with the caller (`guard_on_mix_thread`); after a short
// stay it waits longer before it tries again. Either thread runs the same
// guard on the same blocks in the same order.
//
// Everything is made in `start`, off the render thread; afterwards no
// thread allocates or locks. The calling thread's only system calls are a
// semaphore post when the mix thread sleeps and a semaphore wait when the
// blocks it needs back are not through yet.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "audio-render/src/output/guard_placement.h"
#include "audio-render/src/rings/pcm.h"
#include "audio-render/src/rings/ring.h"
#include "base/src/frame.h"
#include "dsp/mixer/src/mixer.h"
#include "platform/src/wake.h"

namespace vorn_audio_render {
struct Shared;
}

namespace vorn_audio_render::output {

// The limiter's lowest gain over a block as decibels of reduction: never
// below 0, and 0 where the gain gives no number.
float reduction_db(double floor) noexcept;

// Smoothed nanoseconds a block: the mix thread's mix, the guard, and the
// calling thread's pace between submits.
struct StagePace {
  std::int64_t mix = 0;
  std::int64_t guard = 0;
  std::int64_t interval = 0;
};

// Whether the mix thread runs the guard next, from where it runs now: it
// takes the guard while both fit well inside the caller's pace and gives it
// back once they come near it; the gap between the two keeps a move from
// undoing itself on noise.
bool guard_on_mix_thread(bool now, const StagePace& pace) noexcept;

// The frames a block's sources hand the mixer's capture, kept in the order
// they came: add_block calls to make later, on the stage.
class BlockRecord {
 public:
  // Left unset until written, as the frames are: only the adds a block
  // records are read.
  struct Add {
    std::uint32_t track;
    std::uint32_t bus;
    std::uint32_t first;   // the block frame of frames[at]
    std::uint32_t length;
    std::size_t at;
  };
  // Every voice slot and a few other sources, each split over two buses
  // while a track's feed fades. A voice in its last frames hands them one
  // at a time, and a block of 96 of them interleaves: as many adds as frames
  // may come, and the pages of the room unused stay untouched.
  static constexpr std::size_t frame_capacity = 4 * vorn_base::ProcessSpec::engine_block * 128;
  static constexpr std::size_t add_capacity = frame_capacity;

  BlockRecord();
  // False once full: the block cannot be handed on whole.
  bool add(std::size_t track, std::size_t bus, std::size_t first, vorn_base::ConstFrames x) noexcept;
  void clear() noexcept {
    adds_count_ = 0;
    frames_count_ = 0;
  }
  std::span<const Add> adds() const noexcept { return {adds_.get(), adds_count_}; }
  vorn_base::ConstFrames frames(const Add& a) const noexcept { return {frames_.get() + a.at, a.length}; }

 private:
  std::unique_ptr<Add[]> adds_;
  // Storage the allocator hands out without constructing: a Frame's own
  // initialisers would write, and so fault in, every page of the room.
  struct FreeFrames {
    void operator()(vorn_base::Frame* p) const noexcept {
      std::allocator<vorn_base::Frame>{}.deallocate(p, frame_capacity);
    }
  };
  std::unique_ptr<vorn_base::Frame[], FreeFrames> frames_;
  std::size_t adds_count_ = 0;
  std::size_t frames_count_ = 0;
};

class MixStage final : public vorn_dsp::mixer::GuardStage {
 public:
  struct BusNote {
    std::size_t bus = 0;
    vorn_dsp::mixer::Note note;
  };
  // Past these, a start waits for the blocks out and sends its note itself.
  static constexpr std::size_t notes_per_block = 32;
  struct Slot {
    BlockRecord record;
    std::size_t frames = 0;
    bool clamp = false;
    bool write = false;  // whether the block's frames count as written
    // The click route's frames, read only when `clicks`: a silent click
    // goes in as no frames, as the render alone hands it.
    std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block> click{};
    bool clicks = false;
    // The block start's settings of the mixer, which the stage makes before
    // it mixes the block.
    std::uint32_t spectrum = 0;
    bool audible = false;
    // The notes the starts before the block send their buses, in the order
    // they came.
    std::array<BusNote, notes_per_block> notes{};
    std::size_t note_count = 0;
    Pcm pcm{};           // the block's capture, its samples filled by the stage
    // Filled by the stage.
    bool ok = false;
    std::uint64_t nonzero = 0;
    float reduction = 0.0f;
    std::uint64_t tail = 0;
    std::size_t draining = 0;
    std::uint32_t dropped_keys = 0;
    // The head's frames, handed to the guard's thread when the mixer can
    // hand them out, else through the guard on the mix thread.
    std::unique_ptr<vorn_dsp::mixer::GuardQueue> queue;
    bool handed = false;
    std::int64_t submitted_ns = 0;  // when the calling thread handed it on
  };
  // Blocks a stage lets gather before it wakes the next.
  static constexpr std::size_t batch = 4;
  // Blocks out at once: a batch each in the guard, in the mix and gathering.
  static constexpr std::size_t depth = 3 * batch;
  // Blocks the pace settles over before the guard may move, after a start or
  // a move: the smoothing takes about this many to forget the old place.
  static constexpr std::uint64_t settle_blocks = 48;

  // Null when the system refuses the thread or its semaphores.
  static std::unique_ptr<MixStage> start(vorn_dsp::mixer::Mixer& mixer, Shared& shared,
                                         GuardPlacement placement = GuardPlacement::adaptive);
  ~MixStage();
  MixStage(const MixStage&) = delete;
  MixStage& operator=(const MixStage&) = delete;

  // Calling thread only. Up to `depth` blocks are out, and the next one is
  // recorded meanwhile.
  std::size_t out() const noexcept { return static_cast<std::size_t>(submitted_ - delivered_); }
  // The slot the next block is recorded in.
  Slot& next() noexcept { return slots_[submitted_ % slots_.size()]; }
  // Hands next() to the stage; precondition: out() < depth.
  void submit() noexcept;
  // The oldest block out, once mixed; precondition: out(). Then release() it.
  Slot& oldest() noexcept;
  void release() noexcept {
    slots_[delivered_ % slots_.size()].note_count = 0;
    ++delivered_;
  }
  // Whether the calling thread must settle the stage before it touches the
  // mixer: a block is out or a note waits for the next one.
  bool held() const noexcept { return out() != 0 || slots_[submitted_ % slots_.size()].note_count != 0; }
  // Keeps a note for the next block's mix; false when it has no room.
  bool defer_note(std::size_t bus, std::uint64_t frame, float velocity) noexcept;
  // Sends the next block's notes to the mixer now; precondition: !out().
  void send_notes() noexcept;
  // Sleeps until the `blocks` oldest blocks out are mixed; precondition:
  // blocks <= out().
  void await(std::size_t blocks) noexcept;
  // The oldest blocks out that are mixed already.
  std::size_t ready() const noexcept {
    return static_cast<std::size_t>(mixed_.load(std::memory_order_acquire) - delivered_);
  }
  // What the calling thread last read of the mixer while no block was out
  // and no command has come since: no chain draining or drained, and the
  // monitor's latency, which only the setters move.
  bool drains_idle = false;
  std::uint64_t monitor_latency = 0;
  // For each track (the instrument's own channel last), the buses a built-in
  // start has activated since the last packet or plan outcome that might
  // deactivate one: activating one again changes nothing in the mixer, so
  // such a start need not wait for the blocks out.
  bool activated(std::size_t track, std::size_t bus) const noexcept {
    return track < activated_.size() && bus < 32 && (activated_[track] >> bus & 1u) != 0;
  }
  void remember_activated(std::size_t track, std::size_t bus) noexcept {
    if (track < activated_.size() && bus < 32) activated_[track] |= std::uint32_t{1} << bus;
  }
  void forget_activated() noexcept { activated_ = {}; }
  // How often the calling thread slept for a block not yet mixed.
  std::uint64_t waits() const noexcept { return waits_; }
  // The blocks whose guard the mix thread ran itself.
  std::uint64_t guarded_on_mix_thread() const noexcept { return guarded_here_.load(std::memory_order_relaxed); }
  // Every queue handed to the guard's thread through it: the mixer calls
  // this, on whichever thread runs it, before it touches the guard's state.
  void join() noexcept override;

 private:
  MixStage(vorn_dsp::mixer::Mixer& mixer, Shared& shared, GuardPlacement placement) noexcept
      : mixer_(mixer), shared_(shared), placement_(placement) {}
  void run() noexcept;
  void run_guard() noexcept;
  // Mix thread: where the next block's guard runs, settling the guard's
  // thread first when the guard moves here.
  bool place_guard() noexcept;
  // The block's guard, on whichever thread runs it, then its count among
  // the blocks done.
  void finish(Slot& s, bool on_guard_thread) noexcept;
  // Wakes the mix thread for every block submitted.
  void wake_mix() noexcept;
  void mix(Slot& slot) noexcept;
  // The block's capture from the frames through the guard.
  static void take(Slot& s, std::span<const vorn_dsp::mixer::Processed> mixed) noexcept;

  vorn_dsp::mixer::Mixer& mixer_;
  Shared& shared_;
  std::array<Slot, depth + 1> slots_;
  ring::Producer<std::uint32_t> to_stage_;
  ring::Consumer<std::uint32_t> from_caller_;
  std::uint64_t submitted_ = 0;  // calling thread
  std::uint64_t delivered_ = 0;  // calling thread
  std::uint64_t waits_ = 0;      // calling thread
  std::uint64_t woken_ = 0;      // calling thread: blocks submitted when it last woke the mix thread
  std::array<std::uint32_t, 8> activated_{};  // calling thread
  ring::Producer<std::uint32_t> to_guard_;
  ring::Consumer<std::uint32_t> from_mix_;
  std::uint64_t handed_ = 0;  // mix thread
  std::uint64_t sent_to_guard_ = 0;  // mix thread: blocks pushed to the guard's thread
  const GuardPlacement placement_;
  // Mix thread: where the guard runs, the blocks since it last moved, the
  // blocks to wait before it may move here, the pace measured and the last
  // block's submit.
  bool guard_here_ = false;
  std::uint64_t since_move_ = 0;
  std::uint64_t wait_ = settle_blocks;
  StagePace pace_{};
  std::int64_t last_submit_ns_ = 0;
  std::atomic<std::uint64_t> guarded_here_{0};
  alignas(64) std::atomic<std::int64_t> guard_ns_{0};  // the guard's thread's smoothed time a block
  alignas(64) std::atomic<std::uint64_t> mixed_{0};     // blocks done, guard and all
  // The blocks done the calling thread sleeps for: the guard's thread wakes
  // it once `mixed_` reaches them, and never while it is awake.
  alignas(64) std::atomic<std::uint64_t> wanted_{~std::uint64_t{0}};
  alignas(64) std::atomic<std::uint64_t> guarded_{0};   // queues through the guard's thread
  std::atomic<std::uint64_t> handed_out_{0};
  // Blocks the guard's thread is through with, handed or not: the mix thread
  // takes the guard back only once this reaches `sent_to_guard_`.
  alignas(64) std::atomic<std::uint64_t> through_guard_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> guard_stop_{false};  // set once the mix thread has ended
  vorn_platform::Wake wake_;        // the mix thread sleeps here
  vorn_platform::Wake guard_wake_;  // the guard's thread sleeps here
  vorn_platform::Wake guard_back_;  // the mix thread waits for the guard here
  vorn_platform::Wake back_;        // the calling thread sleeps here
  std::thread thread_;
  std::thread guard_thread_;
};

}  // namespace vorn_audio_render::output
