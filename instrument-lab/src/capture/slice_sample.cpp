/*
 * Turns the sample's times into a frame range limited to the recording, builds one gain curve for
 * it, and multiplies each requested channel by that curve, so both sides fade alike.
 */
#include "instrument-lab/src/capture/slice_sample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/saturate.h"

namespace vorn_instrument_lab::capture {

std::vector<std::vector<float>> slice_sample(const vorn_audio_assets::wav::Audio& audio,
                                             const notes::NoteSample& sample, bool stereo) {
  const double r = static_cast<double>(audio.rate);
  const std::size_t n = audio.left.size();
  const std::size_t start = std::min(n, vorn_base::to_usize(sample.start_s * r));
  // Raising the end to at least the start keeps the unsigned length from wrapping; such a sample
  // comes out empty.
  const std::size_t end = std::max(std::min(n, vorn_base::to_usize(sample.end_s * r)), start);
  const std::size_t length = end - start;
  const double fade_in = sample.fade_in_s * r, fade_out = sample.fade_out_s * r;
  std::vector<float> gains(length);
  for (std::size_t d = 0; d < length; ++d) {
    const double x = static_cast<double>(d);
    double gain = 1.0;
    if (x < fade_in) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * x / fade_in);
    // The gains multiply, so overlapping fades in a short sample both apply. With a length of 10
    // and a fade of 4, frame 6 still has gain 1 and frame 9 has 0.15.
    if (fade_out > 0.0 && x + fade_out >= static_cast<double>(length))
      gain *= 0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(length) - x) / fade_out);
    gains[d] = static_cast<float>(gain);
  }
  std::vector<std::vector<float>> out;
  const auto cut = [&](const std::vector<float>& channel) {
    std::vector<float> c(length);
    for (std::size_t d = 0; d < length; ++d) c[d] = channel[start + d] * gains[d];
    out.push_back(std::move(c));
  };
  cut(audio.left);
  if (stereo) cut(audio.right);
  return out;
}

}  // namespace vorn_instrument_lab::capture
