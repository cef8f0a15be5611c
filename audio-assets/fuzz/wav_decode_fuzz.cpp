// Feeds arbitrary bytes to the stereo WAV decoder under a budget, so that no
// input allocates much. A decoded recording must be consistent: equal channel
// lengths, finite samples, a rate in range, and encoding it and decoding the
// image again must give the same samples.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio-assets/src/wav.h"

namespace {

namespace wav = vorn_audio_assets::wav;

constexpr double budget_seconds = 20.0;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = wav::decode(std::span(data, size), budget_seconds);
  if (!decoded) {
    check(!decoded.error().message.empty());
    return 0;
  }
  check(decoded->left.size() == decoded->right.size());
  check(decoded->rate >= 8000 && decoded->rate <= 384000);
  for (std::size_t i = 0; i < decoded->left.size(); ++i)
    check(std::isfinite(decoded->left[i]) && std::isfinite(decoded->right[i]));
  const auto again = wav::decode(wav::encode_f32(decoded->rate, *decoded));
  check(again.has_value());
  for (std::size_t i = 0; i < decoded->left.size(); ++i)
    check(again->left[i] == decoded->left[i] && again->right[i] == decoded->right[i]);
  return 0;
}
