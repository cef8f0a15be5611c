// The mixer commands: one setting the host sends for the block mixer, one
// small record per kind. Plain values copied through the command ring; the
// acknowledgement names the command's kind and its outcome, never repeats it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/src/track_index.h"
#include "dsp/blocks/src/strip.h"
#include "dsp/mixer/src/batch.h"

namespace vorn_audio_render::mixing {

// Tracks plus the master: the most strip parameter sets one command carries.
inline constexpr std::size_t max_strip_sets = 8;

struct VolumeLanes {
  std::array<float, vorn_dsp::mixer::lane_count> lanes{};
};

// Both in 0 to 1.
struct VolumeReverb {
  double volume = 0.0;
  double reverb = 0.0;
};

struct Warm {
  std::uint64_t bus = 0;
};

// The first `count` of `strips`, gliding over `seconds`.
struct Strips {
  std::array<vorn_dsp::strip::Parameters, max_strip_sets> strips{};
  std::uint8_t count = 0;
  bool rebuild = false;
  double seconds = 0.0;
};

struct Strip {
  std::uint64_t strip = 0;
  std::uint64_t parameter = 0;
  double value = 0.0;
  double seconds = 0.0;
};

// Parameters of the chain of plan `plan_id` in `plan_slot`.
struct PlanChainParams {
  std::uint64_t plan_slot = 0;
  std::uint64_t plan_id = 0;
  vorn_dsp::mixer::Batch batch{};
};

struct EnvironmentParams {
  std::uint64_t chain_id = 0;
  vorn_dsp::mixer::Batch batch{};
};

struct TrackChainParams {
  vorn_base::TrackIndex track{};
  std::uint64_t chain_id = 0;
  vorn_dsp::mixer::Batch batch{};
};

// Beat ticks every `period` frames from frame `origin`, or none when `clear`.
struct BeatGrid {
  bool clear = false;
  double origin = 0.0;
  double period = 0.0;
};

struct ActivateTrack {
  vorn_base::TrackIndex track{};
};

// A plan's bus while it holds the plan `plan_id`.
struct PlanBus {
  std::uint64_t plan_slot = 0;
  std::uint64_t plan_id = 0;
};

// The fader of `bus`, or of the plan's bus when `plan` is set.
struct BusFader {
  bool on = false;
  std::uint64_t bus = 0;
  std::optional<PlanBus> plan;
  double level = 0.0;
  double pan = 0.0;
};

// Parameters of the rack at `place` while it holds chain `chain_id`.
struct RackParams {
  vorn_dsp::mixer::RackPlace place{};
  std::uint64_t chain_id = 0;
  vorn_dsp::mixer::Batch batch{};
};

struct RackEnabled {
  vorn_dsp::mixer::RackPlace place{};
  std::uint64_t chain_id = 0;
  std::uint64_t block = 0;
  bool enabled = false;
};

using Command = std::variant<VolumeLanes, VolumeReverb, Warm, Strips, Strip, PlanChainParams, EnvironmentParams,
                             TrackChainParams, BeatGrid, ActivateTrack, BusFader, RackParams, RackEnabled>;

// What a mixer acknowledgement names: a command's kind (the alternative's
// position), or one of the packets that set a mixer chain.
enum class Kind : std::uint8_t {
  VolumeLanes,
  VolumeReverb,
  Warm,
  Strips,
  Strip,
  PlanChainParams,
  EnvironmentParams,
  TrackChainParams,
  BeatGrid,
  ActivateTrack,
  BusFader,
  RackParams,
  RackEnabled,
  Environment,
  TrackSound,
  Rack,
};

constexpr Kind kind_of(const Command& command) noexcept { return static_cast<Kind>(command.index()); }
static_assert(static_cast<std::size_t>(Kind::RackEnabled) + 1 == std::variant_size_v<Command>,
              "every command kind has its name");

}  // namespace vorn_audio_render::mixing
