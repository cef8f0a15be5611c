/*
 * Measures what happens inside held notes, given as stretches of hop numbers: slow movement of a
 * series, beating of the level, and partials that fit no note. movement() works on a series that
 * already has one value per hop, while roughness() and inharmonic() turn the hop numbers into
 * sample positions and read the signal. Each treats the stretches separately and then pools them
 * by sum, mean or median. Each returns nothing when no stretch is long or loud enough, so an empty
 * result means not measured or, for movement, not found.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"
#include "mcp/src/tone/tone.h"

namespace vorn_mcp::tone {

namespace {

namespace dsp = vorn_instrument_lab::capture::dsp;

// Samples per step of a Stretch. It has to match the hop the stretches were counted in, or they
// would point at the wrong part of the signal.
constexpr std::size_t profile_hop = 1024;
constexpr std::size_t block = 512;
constexpr std::size_t long_size = 8192;
// Frames overlap by half, so 16 cover 8192 + 15 x 4096 = 69632 samples, about 1.45 s at 48 kHz;
// the rest of a longer stretch is not read.
constexpr std::size_t most_long_frames = 16;

struct Peak {
  double hz = 0;
  double power = 0;
};

// Whether p lies near one of the first 8 harmonics of c. The tolerance grows from 25.6 cents at n
// = 1 to 63.4 at n = 8, leaving room for partials that run sharp, as on stiff strings. With p =
// 883 and c = 220, n is 4 and the error of 5.9 cents is within 34.6. A p under half of c rounds to
// 0 and is refused.
bool harmonic_of(double p, double c) {
  const double n = std::round(p / c);
  if (!(n >= 1 && n <= 8)) return false;
  return std::abs(1200.0 * std::log2(p / (c * n))) <= 25.0 + 0.6 * n * n;
}

// One stretch's stray partials, in dB against all partials near its notes.
std::optional<double> stray_of(std::span<const double> mono, double rate, Stretch stretch, const dsp::Fft& fft,
                               std::span<const double> window) {
  const std::size_t length = mono.size();
  const std::size_t start = std::min(length, stretch.first * profile_hop);
  const std::size_t end = std::min(length, stretch.second * profile_hop + 4096);
  // Not even one frame fits.
  if (end < start + long_size) return std::nullopt;
  std::vector<double> sum(long_size / 2 + 1, 0.0);
  std::size_t taken = 0;
  for (std::size_t at = start; taken < most_long_frames && at + long_size <= end; at += long_size / 2, ++taken) {
    const std::vector<double> p = fft.power(window, mono.subspan(at, long_size));
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += p[k];
  }
  const double bin_hz = rate / static_cast<double>(long_size);
  const std::size_t lo = vorn_base::to_usize(std::ceil(25.0 / bin_hz));
  // Leaves three bins above hi, because the power of a peak is summed up to i + 3.
  const std::size_t hi = std::min<std::size_t>(vorn_base::to_usize(std::trunc(5000.0 / bin_hz)), long_size / 2 - 3);
  if (lo > hi) return std::nullopt;
  const double most = *std::max_element(sum.begin() + static_cast<std::ptrdiff_t>(lo),
                                        sum.begin() + static_cast<std::ptrdiff_t>(hi + 1));
  if (most <= 1e-30) return std::nullopt;

  std::vector<Peak> peaks;
  auto l = [](double x) { return std::log(std::max(x, 1e-300)); };
  for (std::size_t i = std::max<std::size_t>(lo, 2); i <= hi; ++i) {
    const double p = sum[i];
    // Keeps local maxima down to 50 dB under the strongest bin.
    if (!(p >= 1e-5 * most && p > sum[i - 1] && p >= sum[i + 1] && p >= sum[i - 2] && p >= sum[i + 2])) continue;
    const double g = l(sum[i - 1]) - 2.0 * l(p) + l(sum[i + 1]);
    // Puts a parabola through the three log powers to find the peak between bins. Neighbours 2 and
    // 1 below the middle give g = -3 and a shift of +0.17 bin, towards the stronger one. A flat
    // top gets no shift.
    const double delta = std::abs(g) <= 1e-12 ? 0.0 : std::clamp(0.5 * (l(sum[i - 1]) - l(sum[i + 1])) / g, -0.5, 0.5);
    double power = 0;
    // The window spreads one partial over several bins, so its power is summed around the peak.
    for (std::size_t k = i >= 3 ? i - 3 : 0; k <= i + 3; ++k) power += sum[k];
    peaks.push_back({(static_cast<double>(i) + delta) * bin_hz, power});
  }
  if (peaks.size() < 2) return std::nullopt;
  double total = 0;
  for (const Peak& p : peaks) total += p.power;
  const double threshold = 0.05 * total;

  // Picks notes greedily. Each round takes the peak whose harmonics cover the most power not yet
  // explained, then marks them. A chosen peak scores 0 afterwards, so it cannot come again, and
  // the search ends at 6 notes or when the best adds under 5 % of the total.
  std::vector<bool> explained(peaks.size(), false);
  std::vector<double> fundamentals;
  while (fundamentals.size() < 6) {
    std::optional<std::size_t> best;
    double best_score = 0;
    for (std::size_t c = 0; c < peaks.size(); ++c) {
      if (!(peaks[c].hz >= 40.0 && peaks[c].hz <= 2000.0)) continue;
      double score = 0;
      // Explained peaks no longer score but may still be candidates. For peaks at 110, 220, 330
      // and 440 Hz, 110 covers four and 220 only two, so the lower note wins.
      for (std::size_t q = 0; q < peaks.size(); ++q)
        if (!explained[q] && harmonic_of(peaks[q].hz, peaks[c].hz)) score += peaks[q].power;
      if (!best || score >= best_score) {
        best = c;
        best_score = score;
      }
    }
    if (!best || best_score < threshold) break;
    for (std::size_t q = 0; q < peaks.size(); ++q)
      if (harmonic_of(peaks[q].hz, peaks[*best].hz)) explained[q] = true;
    fundamentals.push_back(peaks[*best].hz);
  }
  if (fundamentals.empty()) return std::nullopt;
  const double f0 = *std::min_element(fundamentals.begin(), fundamentals.end());
  double all = 0, stray = 0;
  for (std::size_t q = 0; q < peaks.size(); ++q) {
    // Leaves out rumble below the lowest note and partials beyond its 8th harmonic, where
    // harmonic_of could no longer credit them to that note.
    if (!(peaks[q].hz >= 0.7 * f0 && peaks[q].hz <= 8.0 * f0)) continue;
    all += peaks[q].power;
    if (!explained[q]) stray += peaks[q].power;
  }
  if (!(all > 0)) return std::nullopt;
  // A stray share of 1 % gives -20 dB. No stray power at all would give -300, so the result stops
  // at -80.
  return std::max(10.0 * std::log10(std::max(stray / all, 1e-30)), -80.0);
}

}  // namespace

// Looks for one steady wobble between 0.2 and 12 Hz. `dt` is the time between values of the series
// in seconds, and `scale` converts its unit into that of the depth and of least_depth.
Motion movement(std::span<const Stretch> held, std::span<const double> series, double dt, double scale,
                double least_depth) {
  if (held.empty()) return std::nullopt;
  std::vector<std::vector<double>> segments;
  std::size_t total = 0, longest = 0;
  for (const auto& [a, b] : held) {
    const std::size_t end = std::min(b, series.size());
    if (a >= end) continue;
    std::vector<double> x, y;
    for (std::size_t i = a; i < end; ++i) {
      x.push_back(static_cast<double>(i) * dt);
      y.push_back(series[i]);
    }
    const dsp::Line line = dsp::line_fit(x, y);
    std::vector<double> r(y.size());
    // Removes the straight-line trend, so a note that simply dies away does not count as slow
    // movement.
    for (std::size_t i = 0; i < y.size(); ++i) r[i] = y[i] - (line.slope * x[i] + line.intercept);
    total += r.size();
    longest = std::max(longest, r.size());
    segments.push_back(std::move(r));
  }
  if (total == 0) return std::nullopt;
  const double longest_s = static_cast<double>(longest) * dt;
  const double count = static_cast<double>(total);

  struct Tested {
    double hz, power, amplitude;
  };
  std::vector<Tested> tested;
  for (double f = 0.2; f <= 12.0; f += 0.05) {
    // At least two cycles must fit in the longest stretch: 4 s allows rates from 0.5 Hz up.
    if (!(longest_s >= 2.0 / f)) continue;
    double power = 0, amplitude = 0;
    // Each stretch is transformed on its own and only magnitudes are added, so wobbles that start
    // at different phases do not cancel.
    for (const std::vector<double>& r : segments) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < r.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * f * static_cast<double>(i) * dt;
        re += r[i] * std::cos(phase);
        im -= r[i] * std::sin(phase);
      }
      const double magnitude = std::sqrt(re * re + im * im);
      power += magnitude * magnitude;
      // A sine of amplitude A over N values has a magnitude near A x N / 2. Doubling it and
      // dividing by the total count gives back A.
      amplitude += 2.0 * magnitude;
    }
    tested.push_back({f, power / count, amplitude / count});
  }
  if (tested.size() < 8) return std::nullopt;
  std::size_t best = 0;
  std::vector<double> powers;
  for (std::size_t i = 0; i < tested.size(); ++i) {
    if (tested[i].power >= tested[best].power) best = i;
    powers.push_back(tested[i].power);
  }
  const double median = dsp::median(powers);
  // Peak to peak, twice the amplitude: a wobble of 1.5 to either side has a depth of 3 at scale 1.
  const double depth = scale * 2.0 * tested[best].amplitude;
  // The best rate must stand 6.3 times, about 8 dB, above the median power, so that irregular
  // change spread over many rates is not reported.
  if (tested[best].power > 6.3 * median && depth >= least_depth) return Movement{tested[best].hz, depth};
  return std::nullopt;
}

std::optional<double> roughness(std::span<const double> mono, double rate, std::span<const Stretch> held) {
  // One envelope value per `step` samples, about 1 ms. At 48 kHz that is 48 samples, 1000 values a
  // second, and 20 to 150 Hz become bins 11 to 76 of a 512-value block.
  const std::size_t step = std::max<std::size_t>(1, vorn_base::to_usize(std::round(rate / 1000.0)));
  // Drops the first 50 ms of each envelope, while the filters are still settling.
  const std::size_t settle = vorn_base::to_usize(std::trunc(0.05 * rate / static_cast<double>(step)));
  const double envelope_rate = rate / static_cast<double>(step);
  const std::size_t k20 = vorn_base::to_usize(std::ceil(20.0 * block / envelope_rate));
  const std::size_t k150 =
      std::min<std::size_t>(vorn_base::to_usize(std::trunc(150.0 * block / envelope_rate)), block / 2);
  const auto fft = dsp::Fft::shared(block);
  const std::vector<double> window = dsp::hann(block);
  double window_power = 0;
  for (double w : window) window_power += w * w;

  double sum = 0;
  std::size_t blocks = 0;
  for (const auto& [s, e] : held) {
    const std::size_t from = std::min(mono.size(), s * profile_hop + 2048);
    const std::size_t to = std::min(mono.size(), e * profile_hop + 2048);
    if (to <= from || (to - from) / step < block) continue;
    const std::span<const double> segment = mono.subspan(from, to - from);

    std::vector<std::vector<double>> envelopes;
    std::vector<double> energies;
    for (double fc : {500.0, 1000.0, 2000.0, 4000.0}) {
      // Skips a band whose upper edge comes too near half the sample rate. At 8 kHz the 4000 Hz
      // band goes and the 2000 Hz band stays.
      if (!(fc * 1.42 < 0.45 * rate)) continue;
      // Two equal filters in a row make each slope steeper. The copies are made before any sample
      // passes, so each starts fresh.
      dsp::Biquad h1 = dsp::Biquad::high_pass(fc / std::sqrt(2.0), rate, 0.7071), h2 = h1;
      dsp::Biquad l1 = dsp::Biquad::low_pass(fc * std::sqrt(2.0), rate, 0.7071), l2 = l1;
      dsp::Biquad s1 = dsp::Biquad::low_pass(300.0, rate, 0.7071), s2 = s1;
      std::vector<double> envelope;
      envelope.reserve(segment.size() / step + 1);
      for (std::size_t i = 0; i < segment.size(); ++i) {
        // Band-pass, rectify, then smooth at 300 Hz. Every sample has to pass through the filters,
        // even though only one in `step` is kept.
        const double y = s2.step(s1.step(std::abs(l2.step(l1.step(h2.step(h1.step(segment[i])))))));
        if (i % step == 0 && i / step >= settle) envelope.push_back(y);
      }
      double energy = 0;
      for (double v : envelope) energy += v * v;
      energies.push_back(energy / static_cast<double>(std::max<std::size_t>(envelope.size(), 1)));
      envelopes.push_back(std::move(envelope));
    }
    if (energies.empty()) continue;
    const double largest = *std::max_element(energies.begin(), energies.end());
    if (largest <= 1e-20) continue;
    std::vector<std::size_t> selected;
    // Bands more than 30 dB under the strongest are ignored, since dividing by their small mean
    // would turn noise into beating. The strongest always passes, so `selected` is not empty.
    for (std::size_t b = 0; b < energies.size(); ++b)
      if (energies[b] >= 0.001 * largest) selected.push_back(b);
    std::size_t shortest = envelopes[selected.front()].size();
    for (std::size_t b : selected) shortest = std::min(shortest, envelopes[b].size());
    if (shortest < block) continue;
    const std::size_t count = (shortest - block) / block + 1;
    std::vector<double> values(block);
    for (std::size_t k = 0; k < count; ++k) {
      double value = 0;
      for (std::size_t b : selected) {
        const std::span<const double> part = std::span<const double>(envelopes[b]).subspan(k * block, block);
        double m = 0;
        for (double v : part) m += v;
        m /= static_cast<double>(block);
        if (!(m > 1e-12)) continue;
        // Without its mean the block's steady part cannot leak into the beating bins.
        for (std::size_t i = 0; i < block; ++i) values[i] = part[i] - m;
        const std::vector<double> p = fft->power(window, values);
        double beat = 0;
        for (std::size_t i = k20; i <= k150; ++i) beat += p[i];
        // Turns the power in the beating bins into the amplitude of an equal sine and divides by
        // the mean level, so loudness drops out: an envelope swinging 30 % about its mean gives
        // roughly 0.3.
        value += std::sqrt(2.0 * (2.0 * beat) / (static_cast<double>(block) * window_power)) / m;
      }
      sum += value / static_cast<double>(selected.size());
      ++blocks;
    }
  }
  if (blocks == 0) return std::nullopt;
  return sum / static_cast<double>(blocks);
}

std::optional<double> inharmonic(std::span<const double> mono, double rate, std::span<const Stretch> held) {
  const auto fft = dsp::Fft::shared(long_size);
  const std::vector<double> window = dsp::blackman_harris(long_size);
  std::vector<double> values;
  for (const Stretch& stretch : held)
    if (auto v = stray_of(mono, rate, stretch, *fft, window)) values.push_back(*v);
  if (values.empty()) return std::nullopt;
  // The median keeps one odd stretch from deciding the result.
  return dsp::median(values);
}

}  // namespace vorn_mcp::tone
