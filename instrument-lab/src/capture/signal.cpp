#include "instrument-lab/src/capture/signal.h"

#include <algorithm>
#include <cmath>

#include "base/src/decimal_text.h"
#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture {

std::optional<std::string> AnalysisSettings::check() const {
  if (!std::isfinite(lowest_hz) || !std::isfinite(highest_hz))
    return "the pitch range needs finite lowest and highest frequencies";
  if (lowest_hz <= 0) return "the lowest pitch (" + vorn_base::format_decimal(lowest_hz) + " Hz) must be above 0 Hz";
  if (lowest_hz >= highest_hz)
    return "the lowest pitch (" + vorn_base::format_decimal(lowest_hz) + " Hz) must lie below the highest (" +
           vorn_base::format_decimal(highest_hz) + " Hz)";
  return std::nullopt;
}

Signal Signal::create(const vorn_audio_assets::wav::Audio& audio) {
  Signal s;
  const double rate = static_cast<double>(audio.rate);
  s.source_rate = rate;
  s.bandwidth = std::min(0.5 * rate, 24000.0);
  // Outside the decoders' rates the resampler's length would be unbounded.
  if (!(rate >= 8000.0 && rate <= 384000.0)) return s;
  // A right channel shorter than the left bounds the stretch, so no read runs past it.
  const std::size_t n =
      std::min({audio.left.size(), audio.right.size(), vorn_base::to_usize(std::floor(180.0 * rate))});
  std::vector<double> l(audio.left.begin(), audio.left.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<double> r(audio.right.begin(), audio.right.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n && !s.stereo; ++i)
    if (!(l[i] == r[i])) s.stereo = true;
  s.source_mono.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.source_mono[i] = (l[i] + r[i]) * 0.5;
  // At the analysis rate the resampler would only copy; the stretch itself is kept.
  const bool as_is = std::abs(rate - analysis_rate) < 1e-9;
  s.left = as_is ? std::move(l) : dsp::resample(l, rate, analysis_rate);
  s.right = !s.stereo ? s.left : as_is ? std::move(r) : dsp::resample(r, rate, analysis_rate);
  const std::size_t m = std::min(s.left.size(), s.right.size());
  s.mono.resize(m);
  for (std::size_t i = 0; i < m; ++i) s.mono[i] = (s.left[i] + s.right[i]) * 0.5;
  return s;
}

std::vector<double> Signal::power_envelope(double hop_s, double window_s) const {
  const std::size_t len = std::min(left.size(), right.size());
  // The prefix sums of (l² + r²) / 2 are read only at the frames' edges, which
  // never move back; two running sums over the same terms in the same order
  // give those values without a list as long as the signal.
  struct Prefix {
    const Signal& s;
    std::size_t at = 0;
    double sum = 0;
    double to(std::size_t k) {
      for (; at < k; ++at) sum = sum + (s.left[at] * s.left[at] + s.right[at] * s.right[at]) / 2.0;
      return sum;
    }
  };
  Prefix lower{*this}, upper{*this};
  const std::size_t h = vorn_base::to_usize(std::round(hop_s * analysis_rate));
  std::size_t w = vorn_base::to_usize(std::round(window_s * analysis_rate));
  if (w == 0) w = 1;
  const std::size_t frames = mono.size() / std::max<std::size_t>(h, 1);
  const std::size_t end = std::min(mono.size(), len);
  std::vector<double> out(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    const std::size_t c = j * h;
    const std::size_t lo = std::min(c > w / 2 ? c - w / 2 : 0, end);
    const std::size_t hi = std::min(end, c + w - w / 2);
    out[j] = hi > lo ? (upper.to(hi) - lower.to(lo)) / static_cast<double>(hi - lo) : 0.0;
  }
  return out;
}

}  // namespace vorn_instrument_lab::capture
