// The mixer command: one setting the host sends for the block mixer, a tagged
// record of 16 kinds. Kinds 9, 11 and 15 are never sent in a `Mixer` packet:
// they are the forms in which environment, track sound and rack packets are
// acknowledged. Plain values; the acknowledgement repeats the record whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/blocks/src/strip.h"
#include "dsp/mixer/src/mixer.h"

namespace vorn_audio_render {

// Tracks plus the master: the most strip parameter sets one command carries.
inline constexpr std::size_t max_strip_sets = 8;

struct MixerCommand {
  enum Kind : std::uint8_t {
    VolumeLanes = 0,
    VolumeReverb = 1,
    Warm = 2,
    Strips = 3,
    Strip = 4,
    PlanChainParams = 5,
    EnvironmentParams = 6,
    TrackChainParams = 7,
    BeatGrid = 8,
    Environment = 9,
    ActivateTrack = 10,
    TrackSound = 11,
    BusFader = 12,
    RackParams = 13,
    RackEnabled = 14,
    Rack = 15,
  };

  std::uint8_t kind = VolumeLanes;

  std::array<float, vorn_dsp::mixer::lane_count> lanes{};  // 0
  double volume = 0.0;                                     // 1
  double reverb = 0.0;                                     // 1
  std::uint64_t bus = 0;                                   // 2; 12 when not a plan bus

  std::array<vorn_dsp::strip::Parameters, max_strip_sets> strips{};  // 3
  std::uint8_t strip_count = 0;                                       // 3
  bool rebuild = false;                                               // 3
  double seconds = 0.0;                                               // 3, 4

  std::uint64_t strip = 0;      // 4
  std::uint64_t parameter = 0;  // 4
  double value = 0.0;           // 4

  std::uint64_t plan_slot = 0;  // 5, 12
  std::uint64_t plan_id = 0;    // 5, 12
  std::uint64_t chain_id = 0;   // 6, 7; the rack chain id in 13, 14, 15
  std::uint64_t track = 0;      // 7, 10, 11
  vorn_dsp::mixer::Batch batch{};  // 5, 6, 7, 13

  bool clear_grid = false;  // 8
  double origin = 0.0;      // 8, frames
  double period = 0.0;      // 8, frames per beat

  bool on = false;          // 12
  bool plan_bus = false;    // 12: the bus of the plan slot, else `bus`
  double level = 0.0;       // 12
  double pan = 0.0;         // 12

  std::uint64_t strip_kind = 0;  // 13, 14, 15: 0 track, 1 drums, 2 master
  std::uint64_t index = 0;       // 13, 14, 15: the track with strip kind 0
  std::uint64_t block = 0;       // 14
  bool enabled = false;          // 14
};

}  // namespace vorn_audio_render
