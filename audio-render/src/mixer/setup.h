// The renderer's block mixer set-up, and the conversions the host needs to
// talk to it: strip settings into mixer parameters, the monitoring latency,
// and the spectrum choice.
//
// Everything here runs on host threads: `prepare` once per renderer (it
// allocates the whole mixer), the rest are pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/src/process_spec.h"
#include "base/src/result.h"
#include "core/src/strips/strips.h"
#include "dsp/blocks/src/strip.h"
#include "dsp/mixer/src/mixer.h"

namespace vorn_audio_render::mixer {

using BusProfiles = std::array<vorn_dsp::mixer::BusProfile, 9>;

inline constexpr std::size_t track_count = 6;
// Mixer input of track 0's bus; tracks 0–5 use 21–26.
inline constexpr std::size_t first_track_bus = 21;
inline constexpr double master_volume = 0.85;
inline constexpr double reverb_send = 0.35;
// Spectrum off, as the host stores it.
inline constexpr std::uint32_t spectrum_off = 0xFFFFFFFF;

// The core mixer's band table in the strip's form; an unknown kind is a broken
// invariant.
std::array<vorn_dsp::strip::Band, 3> strip_bands();

// The mixer at unity with six flat track strips, the master muted until the
// block cycle finds the output audible, the room reverb, and the six track
// buses at their default sound. `profiles` are the built-in instruments' bus
// profiles. An error is the failing step's text.
vorn_base::Result<vorn_dsp::mixer::Mixer> prepare(const vorn_base::ProcessSpec& spec, std::uint64_t initial_frame,
                                                  const BusProfiles& profiles, bool pads, bool limiter,
                                                  const vorn_dsp::mixer::MixOptions& routing);

// The six track strips then the master; strips beyond the seventh are
// ignored and fewer than seven is a broken invariant.
std::array<vorn_dsp::strip::Parameters, 7> strip_parameters(std::span<const vorn_core::mixer::Strip> strips);

// Frames between a sound entering a track's input and it leaving the device;
// 0 for a rate the bus compressor refuses.
std::uint64_t monitor_latency_frames(std::uint32_t sample_rate) noexcept;

std::uint32_t spectrum_request(bool enabled, std::size_t output) noexcept;

}  // namespace vorn_audio_render::mixer
