// The stereo frame that crosses every effect block boundary.
#pragma once

namespace vorn_dsp::chain {

struct Frame {
  float left = 0.0f;
  float right = 0.0f;
  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace vorn_dsp::chain
