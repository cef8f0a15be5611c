// Block mixing: a block of 32 to 256 frames of mixer input is captured first,
// then each active bus's work for the whole block (strips, volume lanes, bus
// head and, where the plan allows, its chain and rack) runs as one job on the
// renderer's workers; the frame loop then takes the precomputed values.
//
// Threads: the capture and the planning run on the audio thread; the jobs of
// one wave run in parallel, each writing only its own bus's record, head,
// chain, rack and strips, and reading the shared, read-only JobContext. The
// BlockMix is allocated once (`create`); a block allocates nothing.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/error.h"
#include "dsp/mixer/src/parts.h"
#include "dsp/blocks/src/strip.h"

namespace vorn_dsp::mixer::block {

inline constexpr std::size_t min_frames = 32;
inline constexpr std::size_t input_slots = 7;

struct BlockEntry {
  Frame input{};
  Frame head0{};
  Frame head1{};
  Frame chain_out{};
  Frame rack_out{};
};

struct BusBlock {
  std::array<std::array<Frame, vorn_base::ProcessSpec::engine_block>, input_slots> pads{};
  std::array<BlockEntry, vorn_base::ProcessSpec::engine_block> entries{};
  std::array<Frame, vorn_base::ProcessSpec::engine_block> key_input{};
  bool chain_in_job = false;
  bool rack_in_job = false;
  // Every frame's input and the output the head's passes take (the chain's
  // where it ran in the job, else the head's) are +0.
  bool silent = false;
};

struct BusPlan {
  bool has_key = false;
  std::uint32_t key_track = 0;
  std::uint32_t level = 0;
  std::uint32_t key_buses = 0;
  bool chain_in_job = false;
  bool rack_in_job = false;
};

struct BlockPlan {
  std::array<BusPlan, bus_count> buses{};
  std::uint32_t levels = 0;
};

struct BlockMix {
  bool capturing = false;
  bool planned = false;  // the records hold the jobs' results for [start, start + length)
  std::uint64_t captured = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  // Per input slot and frame, the buses given a frame other than 0: a slot's
  // frames side by side, so that a block delivery marks them in one pass.
  std::array<std::array<std::uint32_t, vorn_base::ProcessSpec::engine_block>, input_slots> frame_masks{};
  std::vector<BusBlock> records;

  static std::unique_ptr<BlockMix> create();
  Result<void> add(std::size_t slot, std::size_t bus, Frame x) noexcept;
  // `x` added at frames `first` onwards, as that many calls of `add` would.
  Result<void> add_block(std::size_t slot, std::size_t bus, std::size_t first, std::span<const Frame> x) noexcept;
};

// Every sample of `x` finite, read a few frames at a time without an early exit.
bool finite(std::span<const Frame> x) noexcept;

struct JobContext {
  std::optional<std::size_t> solo_track;
  std::array<float, vorn_base::ProcessSpec::engine_block> ticks{};
  const StripVolumes* volumes = nullptr;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::size_t tracks = 0;
  bool align = false;
  std::uint64_t idle_limit = 0;
};

struct MixJob {
  BusPlan plan;
  Bus* bus = nullptr;
  BusBlock* record = nullptr;
  const JobContext* context = nullptr;
  std::array<strip::Strip*, 6> strips{};
  Rack* rack = nullptr;
  bool done = false;

  void render() noexcept;
};

// "Run n jobs": the renderer's workers (or anything with the fork-join pool's
// `run(job, n)`) behind one call; returns the jobs the workers completed.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual std::size_t run(std::span<MixJob> jobs) = 0;
};

// Every job on the calling thread.
class InlineRunner final : public JobRunner {
 public:
  std::size_t run(std::span<MixJob> jobs) override {
    for (MixJob& j : jobs) j.render();
    return 0;
  }
};

// Adapts a pool with `run(job, n)` that calls job(i) for each i below n.
template <typename Pool>
class PoolRunner final : public JobRunner {
 public:
  explicit PoolRunner(Pool& pool) : pool_(pool) {}
  std::size_t run(std::span<MixJob> jobs) override {
    auto one = [jobs](std::size_t i) { jobs[i].render(); };
    return pool_.run(one, jobs.size());
  }

 private:
  Pool& pool_;
};

}  // namespace vorn_dsp::mixer::block
