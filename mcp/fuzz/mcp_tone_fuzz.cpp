// Feeds the tone profile, its feel words and the comparison arbitrary
// recordings: four bytes of rate (folded into 8-384 kHz), two of length in
// milliseconds (at most 2 s), one of channel layout, then a pattern of 16-bit
// samples tiled over the length. Every number the JSON carries is finite or
// null, and nothing traps. The length is held to 8000 frames: the resampler's
// work grows with frames at any rate, and an instrumented build otherwise spends
// seconds on one long high-rate input, which the 2 s hang limit reports.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/src/json.h"
#include "mcp/src/tone/tone.h"

namespace {

namespace json = vorn_base::json;
namespace tone = vorn_mcp::tone;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void finite_or_null(const json::Value& v) {
  if (v.is_number()) check(std::isfinite(*json::as_f64(v)));
  if (v.is_array() || v.is_object())
    for (const auto& item : v) finite_or_null(item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::uint32_t rate_bits = 0;
  std::memcpy(&rate_bits, data, 4);
  const std::uint32_t rate = 8000 + rate_bits % (384000 - 8000 + 1);
  const std::uint32_t ms = (static_cast<std::uint32_t>(data[4]) | static_cast<std::uint32_t>(data[5]) << 8) % 2001;
  const std::uint8_t layout = data[6];
  const std::uint8_t* pattern = data + 7;
  const std::size_t values = (size - 7) / 2;
  if (values == 0) return 0;

  vorn_audio_assets::wav::Audio audio;
  audio.rate = rate;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(rate) * ms / 1000, 8000);
  audio.left.resize(n);
  audio.right.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int16_t a = 0, b = 0;
    std::memcpy(&a, pattern + 2 * (i % values), 2);
    std::memcpy(&b, pattern + 2 * ((i + values / 2) % values), 2);
    audio.left[i] = static_cast<float>(a) / 32768.0f;
    audio.right[i] = (layout & 1) ? static_cast<float>(b) / 32768.0f : audio.left[i];
  }

  const tone::Profile p = tone::profile(audio);
  finite_or_null(tone::feel_json(p));
  const tone::Comparison self = tone::compare(p, p);
  finite_or_null(self.json);
  check(self.findings.size() <= 6);
  vorn_audio_assets::wav::Audio silence;
  silence.rate = rate;
  silence.left.assign(n, 0.0f);
  silence.right = silence.left;
  const tone::Profile quiet = tone::profile(silence);
  finite_or_null(tone::compare(p, quiet).json);
  finite_or_null(tone::compare(quiet, p).json);
  return 0;
}
