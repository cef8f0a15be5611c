// The capture record of one rendered block, pushed into the capture ring for
// the host's capture and meters.
#pragma once

#include <array>
#include <cstdint>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/spectrum.h"
#include "dsp/mixer/src/meter.h"

namespace vorn_audio_render {

struct Meters {
  std::array<std::array<float, 8>, 8> racks{};  // dB of reduction per rack place and block
  std::array<vorn_dsp::meter::Reading, 7> strips{};
  vorn_dsp::meter::Reading fader{};
  std::uint64_t frame = 0;
  float reduction = 0.0f;  // dB
  std::array<float, vorn_dsp::spectrum::band_count> spectrum{};
  std::uint8_t spectrum_source = 0;
};

struct Pcm {
  // What `tag` says is present.
  static constexpr std::uint32_t meters_only = 0;
  static constexpr std::uint32_t meters_and_spectrum = 1;
  static constexpr std::uint32_t no_meters = 2;

  // Planar: left in 0 to 255, right in 256 to 511.
  std::array<float, 2 * vorn_base::ProcessSpec::engine_block> samples{};
  std::uint64_t start_frame = 0;
  std::uint64_t frames = 0;
  std::uint32_t tag = no_meters;
  Meters meters{};
};

}  // namespace vorn_audio_render
