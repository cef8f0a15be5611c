// A prepared effect chain: up to 24 running blocks in order, each with its own
// dry/wet mix, latency-compensated dry path and 20 ms on/off fade, a flat
// parameter index over all blocks, and a resting state in which silent input
// costs only a cheap idle step.
//
// Threads: `prepare` allocates and runs away from the audio thread; the
// prepared chain is then handed whole to the one thread that runs it, and
// everything else (process, set, slot switches, release_sources, the
// read-outs) happens on that thread between frames or blocks. Nothing after prepare
// allocates, locks or blocks. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/src/frame.h"
#include "base/src/process_spec.h"
#include "dsp/chain/src/block.h"
#include "dsp/chain/src/dynamics_key.h"
#include "dsp/chain/src/error.h"
#include "dsp/chain/src/kinds.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain {

struct ChainSpec {
  std::vector<BlockSpec> blocks;
  std::uint64_t seed = 0;
};

// One parameter of the chain, in flat order.
struct Address {
  double min = 0.0;
  double max = 0.0;
  std::uint16_t block = 0;
  std::uint16_t param = 0;
  bool last = false;  // the block's "mix"
};

struct Slot {
  Block block;
  util::Smooth mix;
  std::uint32_t latency = 0;
  std::uint64_t tail_count = 0;
  std::uint32_t resets = 0;  // times the block's state went non-finite and was cleared
  double mix_sin = 0.0;
  double mix_cos = 1.0;
  std::uint64_t mix_cached = ~std::uint64_t{0};  // bit pattern of the mix the cache holds; NaN at first
  std::vector<vorn_base::Frame> dry;              // max(latency, 1) frames
  std::size_t dry_position = 0;
  std::uint64_t idled = 0;  // frames the block took its resting step in a running chain
  float fade = 1.0f;
  Field field = Field::Attitude;
  bool sends = false;
  bool on = true;
  bool done = false;
};

class Chain {
 public:
  // Called at `process.rate` with blocks of up to `process.max_frames` frames
  // (longer ones are run in parts). A block with a helper thread's work (an
  // impulse response's long partitions) borrows one from `workers`; without,
  // it does that work itself.
  static ChainResult<Chain> prepare(const ChainSpec& spec, const vorn_base::ProcessSpec& process,
                                    Workers* workers = nullptr);

  Chain(Chain&&) noexcept = default;
  Chain& operator=(Chain&&) noexcept = default;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // One stereo frame through every block.
  vorn_base::Frame process(vorn_base::Frame in, const dynamics::KeyInputs& keys) noexcept;
  // A block of frames in place, the same as one call per frame with keys[i]:
  // there must be as many key inputs as frames.
  void process_block(std::span<vorn_base::Frame> frames, std::span<const dynamics::KeyInputs> keys) noexcept;
  // A block of frames in place, every frame with empty key inputs.
  void process_block(std::span<vorn_base::Frame> frames) noexcept;
  // Every slot rests (true for an empty chain); changes nothing.
  bool rests() const noexcept;

  // Sets parameter `index` of the flat order; a finite value is clamped to
  // its row. Unknown index: UnknownParam; not finite: Range. Allocates nothing.
  ChainResult<> set(std::size_t index, double value) noexcept;

  std::uint64_t latency() const noexcept;
  // Lets the noise tape and noise floor blocks make by themselves die away.
  void release_sources() noexcept;
  // bar_k x level of the first drawbars block, in footage order.
  std::optional<std::array<float, 9>> drawbar_levels() const noexcept;
  // The first motor block with "per_bar" on.
  std::optional<motor::BarMotor> bar_motor() const noexcept;

  // Switching a block: writes the slot's `on` and wakes the chain; the fade
  // then runs on its own.
  void set_on(std::size_t slot, bool on) noexcept;
  // Silences an environment block at once (off, done, no fade, no tail).
  void silence_now(std::size_t slot) noexcept;
  // Clears `resting` and `silent_frames`; needed after writing a slot's
  // fields directly.
  void wake() noexcept {
    resting_ = false;
    silent_frames_ = 0;
  }

  std::optional<std::uint32_t> key() const noexcept { return key_; }
  std::span<Slot> slots() noexcept { return slots_; }
  std::span<const Slot> slots() const noexcept { return slots_; }
  std::span<const Address> addresses() const noexcept { return addresses_; }
  std::span<const double> values() const noexcept { return values_; }
  std::span<const std::uint64_t> tails() const noexcept { return tails_; }
  std::uint64_t tail() const noexcept { return tail_; }
  double rate() const noexcept { return rate_; }
  float fade_step() const noexcept { return fade_step_; }
  std::uint32_t silent_frames() const noexcept { return silent_frames_; }
  bool resting() const noexcept { return resting_; }
  // Off, a running chain runs every switched-on block on every frame: the
  // plain form its slots' rests are tested against.
  void set_slot_rest(bool on) noexcept { slot_rest_ = on; }

 private:
  Chain() = default;
  static vorn_base::Frame switching(Slot& slot, vorn_base::Frame x, const dynamics::KeyInputs& keys,
                                    std::uint64_t tail, float step) noexcept;
  using KeyFeed = dynamics::KeyFeed;
  void run(std::span<vorn_base::Frame> frames, KeyFeed keys) noexcept;
  void pass(std::span<vorn_base::Frame> frames, KeyFeed keys) noexcept;
  void idle(std::size_t frames) noexcept;
  void retail() noexcept;

  std::optional<std::uint32_t> key_;
  std::vector<Slot> slots_;
  std::vector<Address> addresses_;
  std::vector<double> values_;
  std::vector<std::size_t> first_param_;  // flat index of each slot's first row
  std::vector<std::uint64_t> tails_;
  std::vector<float> scratch_;  // a block's wet left and right, pass_frames each
  double rate_ = 48000.0;
  std::uint64_t tail_ = 0;
  float fade_step_ = 0.0f;
  std::uint32_t silent_frames_ = 0;
  bool resting_ = false;
  bool slot_rest_ = true;
};

// Orders the buses so that every bus keyed by a track runs after all buses
// that track plays through. `track_buses[t]` is the set of buses (bit b =
// bus b) track t plays through; `bus_keys[b]` is bus b's key track. Writes the
// order into `out` (at least order.size() long) and returns its length, or
// KeyCycle. Allocates nothing.
ChainResult<std::size_t> key_order(std::span<const std::uint32_t> order, std::span<const std::uint32_t> track_buses,
                                   std::span<const std::optional<std::uint32_t>> bus_keys,
                                   std::span<std::uint32_t> out) noexcept;

}  // namespace vorn_dsp::chain
