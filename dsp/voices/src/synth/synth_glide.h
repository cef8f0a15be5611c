// The live-control glide of the synth voice's ladder section: moves the
// section's current cutoff, envelope depth, resonance, drive and output toward
// the live targets with a 20 ms time constant, so control moves never click.
//
// Called from the voice's control step (every 8 output frames) on the thread
// rendering that voice. Allocates nothing.
#pragma once

#include <array>
#include <cstdint>

namespace vorn_dsp::synth_glide {

inline constexpr double time_constant = 0.02;
inline constexpr float max_resonance = 4.5f;

// Live mask bits.
inline constexpr std::uint8_t cutoff_bit = 1;
inline constexpr std::uint8_t octaves_bit = 2;
inline constexpr std::uint8_t resonance_bit = 4;
inline constexpr std::uint8_t drive_bit = 8;
inline constexpr std::uint8_t output_bit = 16;

// The section's current values, moved in place.
struct Current {
  float& cutoff;     // Hz
  float& octaves;    // filter envelope depth
  float& resonance;  // feedback
  float& drive;
  float& output;
};

// `live` holds the targets in the order cutoff, octaves, resonance, drive,
// output; only fields whose bit is in `live_mask` move. `step` is the time in
// seconds since the last glide.
void glide(const std::array<float, 5>& live, std::uint8_t live_mask, Current current, double step) noexcept;

}  // namespace vorn_dsp::synth_glide
