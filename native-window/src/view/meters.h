// The audio host's levels as the page reads them, in plain fields of their
// own, read here once from the host's snapshot and the renderer's capture
// record of the newest metered block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorn_native_window::session {
struct Status;
}

namespace vorn_native_window::view {

struct Level {
  double peak = 0;  // dB
  double rms = 0;   // dB
};

struct Spectrum {
  std::uint8_t strip = 0;
  std::vector<float> bands;  // dB
};

struct MeterBlock {
  std::vector<Level> strips;  // the six tracks, then the master
  Level drums;
  float reduction = 0;  // dB, of the output
  // dB of reduction per rack and unit place.
  std::array<std::array<float, 8>, 8> racks{};
  std::optional<Spectrum> spectrum;  // when the block measured one
};

struct Meters {
  double audio_seconds = 0;
  float peak = 0;  // over the newest captured frames
  float rms = 0;
  std::optional<MeterBlock> block;  // none before the first metered block and after a stop
};

// None while the status carries no host view.
std::optional<Meters> meters(const session::Status& status);

}  // namespace vorn_native_window::view
