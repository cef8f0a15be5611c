// How a processor is called: the sample rate and the most frames one call
// carries. The engine renders in blocks of at most `engine_block` frames, and
// every buffer sized for one block (a chain's pass, the engine's track cache,
// the block mixer, the renderer's capture) follows that one figure.
#pragma once

#include <cstddef>

namespace vorn_base {

struct ProcessSpec {
  static constexpr std::size_t engine_block = 256;

  double rate = 48000.0;
  std::size_t max_frames = engine_block;
};

}  // namespace vorn_base
