/*
 * Turns a stereo signal into a long-term spectrum and reads its tilt, edges, centroid and
 * resonances from it. The analysis averages the power of frames above the noise gate, groups it
 * into sixth-octave bands, then alternates between fitting a line and finding where the bands fall
 * away from it. Residuals, meaning band levels minus the line, are what the edge and resonance
 * searches work on. Low edges must then pass two checks before they are kept, and the high edge is
 * compared with that of the noise floor. The functions share no mutable state of their own, and
 * missing data shows up as NaN, an empty optional or an issue.
 */
#include "instrument-lab/src/capture/tone.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::tone {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t frame = 8192;
// Half a frame, so neighbouring frames overlap by 50 percent.
constexpr std::size_t hop = 4096;
// Ratio from a band's centre to either edge. Two of these make one sixth-octave step, so each band
// begins where the previous one ends.
constexpr double half_band = 1.0594630943592953;  // 2^(1/12)
constexpr double sixth = 1.122462048309373;       // 2^(1/6)
constexpr double width_step = 1.0145453349375237;  // 2^(1/48)
// One and a half octaves (2^1.5), the distance on each side at which a bump's baseline is read.
constexpr double baseline_span = 2.8284271247461903;

double median_between(const Bands& b, double lo, double hi) {
  std::vector<double> v;
  for (const auto& [f, l] : b)
    if (f >= lo && f <= hi) v.push_back(l);
  return dsp::quantile(v, 0.5);
}

// Subtracts the line from each level. With a slope of -4.5 and -60 dB at 1 kHz, the line stands at
// -69 dB at 4 kHz, so a band of -66 dB there becomes +3. A NaN fit makes every residual NaN.
Bands residuals(const Bands& b, const Tilt& fit) {
  Bands out;
  out.reserve(b.size());
  for (const auto& [f, l] : b) out.emplace_back(f, l - (fit.slope * std::log2(f / 1000.0) + fit.at_1k));
  return out;
}

// Level of the residual bands at any frequency, linear in log frequency.
double level_at(const Bands& r, double x) {
  // Finds the first band at or above x. Below the first band or beyond the last, the end band's
  // level is returned instead of extrapolating. The list must not be empty.
  std::size_t j = 0;
  while (j < r.size() && r[j].first < x) ++j;
  if (j == r.size()) j = r.size() - 1;
  if (j == 0) return r[0].second;
  const double t = std::clamp((std::log(x) - std::log(r[j - 1].first)) / (std::log(r[j].first) - std::log(r[j - 1].first)),
                              0.0, 1.0);
  return r[j - 1].second + t * (r[j].second - r[j - 1].second);
}

}  // namespace

std::vector<Resonance> resonances(const Bands& r, std::span<const double> partials, double fmax) {
  std::vector<Resonance> out;
  if (r.size() < 5) return out;
  // Leaves two bands free at each end, which is why fewer than five bands can yield nothing.
  for (std::size_t i = 2; i + 3 <= r.size(); ++i) {
    const double f = r[i].first, level = r[i].second;
    // The comparisons are written in negated form so that a NaN level is rejected. A neighbour of
    // equal level does not disqualify a peak.
    if (!(f >= 30 && f <= 0.5 * fmax) || !(r[i - 1].second <= level) || !(r[i + 1].second <= level)) continue;
    bool near_partial = false;
    // Keeps the music's own partials from being taken for resonances. A partial at 440 Hz rules
    // out bands from about 392 to 494 Hz.
    for (double p : partials)
      if (std::abs(std::log2(f / p)) < 1.0 / 6.0) near_partial = true;
    if (near_partial) continue;
    // The baseline is the mean level 1.5 octaves below and above, so the reported gain is the
    // height over the surroundings and not over the tilt line.
    const double base = 0.5 * (level_at(r, f / baseline_span) + level_at(r, f * baseline_span));
    const double p = level - base;
    if (!(p >= 2.5)) continue;
    // Half the bump's height in dB. The two walks below move out from the peak in 1/48-octave
    // steps until the level drops to it, or until they reach 20 Hz or fmax.
    const double h = base + p / 2;
    double lower = f, upper = f;
    while (lower > 20 && !(level_at(r, lower) <= h)) lower /= width_step;
    while (upper < fmax && !(level_at(r, upper) <= h)) upper *= width_step;
    // The width is held to at least 0.05 octave, which keeps the divisor of the Q formula above
    // zero. A bump one octave wide has ratio 2 and Q of about 1.41.
    const double ratio = std::pow(2.0, std::max(std::log2(upper / lower), 0.05));
    out.push_back({f, p, std::sqrt(ratio) / (ratio - 1), f <= 200 ? "head_bump" : "resonance"});
  }
  // Sorting must come before the cut to four so that the strongest survive. Equal gains stay in
  // rising frequency.
  std::stable_sort(out.begin(), out.end(), [](const Resonance& a, const Resonance& b) { return a.gain_db > b.gain_db; });
  if (out.size() > 4) out.resize(4);
  return out;
}

// No untilted edge means the low edge does not stand. Against an untilted edge at 100 Hz, 280 Hz
// passes at about 1.49 octaves, while 300 Hz fails at about 1.58.
bool low_edge_stands(double tilted_hz, std::optional<double> untilted_hz) {
  return untilted_hz && !(std::abs(std::log2(tilted_hz / *untilted_hz)) > 1.5);
}

Bands bands(std::span<const double> spectrum, double bin_hz, double top_hz) {
  Bands out;
  if (spectrum.empty() || !(bin_hz > 0)) return out;
  const std::size_t last = spectrum.size() - 1;
  // The first band starts at exactly 20 Hz, and a band is made only if its upper edge still fits
  // under top_hz.
  for (double c = 20.0 * half_band; c * half_band <= top_hz; c *= sixth) {
    const double lo = c / half_band, hi = c * half_band;
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t k = vorn_base::to_usize(std::ceil(lo / bin_hz)); k <= last; ++k) {
      const double f = static_cast<double>(k) * bin_hz;
      // The upper edge is excluded and the lower included, so a bin on a border is not counted in
      // both bands.
      if (f >= hi) break;
      if (f >= lo) sum += spectrum[k], ++count;
    }
    // Low bands can be narrower than one bin. At 48 kHz with 8192-point frames the bins lie 5.86
    // Hz apart, so the band from 20 to 22.4 Hz holds none and takes the nearest one, at 23.4 Hz.
    const double power =
        count > 0 ? sum / static_cast<double>(count) : spectrum[std::min(vorn_base::to_usize(std::round(c / bin_hz)), last)];
    // Dividing by the bin width gives a density, so spectra of different frame lengths can be
    // compared. The lower limit turns zero power into -300 dB instead of minus infinity.
    out.emplace_back(c, 10.0 * std::log10(std::max(power / bin_hz, 1e-30)));
  }
  return out;
}

Edges edges(const Bands& b, double reference, double drop) {
  Edges out;
  const std::size_t n = b.size();
  if (n == 0) return out;
  const double theta = reference - drop;
  // The searches meet at the first band at or above 1 kHz, or at the middle band if none reaches
  // that far.
  std::size_t m = n / 2;
  for (std::size_t i = 0; i < n; ++i)
    if (b[i].first >= 1000.0) {
      m = i;
      break;
    }
  const auto between = [](double fa, double fb, double t) { return std::exp(std::log(fa) + t * (std::log(fb) - std::log(fa))); };
  // Searches inward from the top, so a dip with strong bands above it is not mistaken for the
  // edge. If the top band itself reaches the threshold, there is no edge to report.
  for (std::size_t h = n; h-- > m;) {
    if (b[h].second >= theta) {
      if (h + 1 < n) {
        // The next band out is known to be below the threshold, so the divisor is not zero. With a
        // threshold of -3, a band of -1 at 10000 Hz and one of -5 at 11225 Hz, t is 0.5 and the
        // edge about 10595 Hz.
        const double t = std::clamp((theta - b[h].second) / (b[h + 1].second - b[h].second), 0.0, 1.0);
        out.high = between(b[h].first, b[h + 1].first, t);
      }
      break;
    }
  }
  // The same search from the bottom upward, interpolating towards the next lower band.
  for (std::size_t j = 0; j <= m && j < n; ++j) {
    if (b[j].second >= theta) {
      if (j > 0) {
        const double t = std::clamp((theta - b[j].second) / (b[j - 1].second - b[j].second), 0.0, 1.0);
        out.low = between(b[j].first, b[j - 1].first, t);
      }
      break;
    }
  }
  return out;
}

Tilt tilt_fit(const Bands& b, double lowest, double highest) {
  std::vector<double> x, y;
  for (const auto& [f, l] : b)
    if (f >= lowest && f <= highest) x.push_back(std::log2(f / 1000.0)), y.push_back(l);
  if (x.size() < 3) return {nan, nan};
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= n;
  my /= n;
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sxx += (x[i] - mx) * (x[i] - mx), sxy += (x[i] - mx) * (y[i] - my);
  // An ordinary least-squares line is the starting point. Frequency is counted in octaves from 1
  // kHz, so the intercept is the level at 1 kHz.
  Tilt line = sxx > 0 ? Tilt{sxy / sxx, my - sxy / sxx * mx} : Tilt{nan, my};
  for (int pass = 0; pass < 6; ++pass) {
    double s0 = 0, s1 = 0, s2 = 0, t0 = 0, t1 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double r = std::abs(y[i] - (line.slope * x[i] + line.at_1k));
      // Bands within 3 dB of the line count fully and others less: one 12 dB away gets weight
      // 0.25. This keeps peaks and roll-offs from dragging the line.
      const double w = r <= 3.0 ? 1.0 : 3.0 / r;
      s0 += w, s1 += w * x[i], s2 += w * x[i] * x[i], t0 += w * y[i], t1 += w * x[i] * y[i];
    }
    const double det = s0 * s2 - s1 * s1;
    // A near-singular or NaN system ends the passes and keeps the line found so far.
    if (!(std::abs(det) >= 1e-12)) break;
    line.slope = (s0 * t1 - s1 * t0) / det;
    line.at_1k = (t0 - s1 * line.slope) / s0;
  }
  return line;
}

Tone analyze(const Signal& signal, const noise::NoiseFloor& floor, std::span<const double> partials,
             double lowest_pitch) {
  Tone out;
  const double rate = signal.rate;
  // The gate is 10 dB above the floor, as a power: a floor of -60 dBFS gives 1e-5. With no
  // measured floor it is zero, which still drops frames of pure silence.
  const double gate = floor.measured ? std::pow(10.0, (floor.level_dbfs + 10.0) / 10.0) : 0.0;
  const auto window = dsp::hann(frame);
  double window_power = 0;
  for (double w : window) window_power += w * w;
  const auto plan = dsp::Fft::shared(frame);
  const dsp::Fft& fft = *plan;
  const double scale = 1.0 / (static_cast<double>(frame) * window_power);
  std::vector<double> sum(frame / 2 + 1, 0.0);
  std::size_t added = 0;
  const std::size_t len = std::min({signal.mono.size(), signal.left.size(), signal.right.size()});
  for (std::size_t start = 0; start + frame <= len; start += hop) {
    auto l = fft.power(window, std::span(signal.left).subspan(start, frame));
    const auto r = fft.power(window, std::span(signal.right).subspan(start, frame));
    double total = 0;
    for (std::size_t k = 0; k < l.size(); ++k) {
      // The factor 0.5 averages the two channels' powers, not their samples, so out-of-phase
      // content does not cancel. The 2.0 accounts for the negative frequencies a one-sided
      // spectrum leaves out.
      l[k] = 0.5 * 2.0 * l[k] * scale + 0.5 * 2.0 * r[k] * scale;
      total += l[k];
    }
    if (!(total > gate)) continue;
    for (std::size_t k = 0; k < l.size(); ++k) sum[k] += l[k];
    ++added;
  }
  if (added == 0) {
    out.issues.push_back(Issue::create("attitude.tone", "the recording is too short or too quiet for a long-term spectrum"));
    out.tilt_db_per_octave = nan;
    out.centroid_hz = nan;
    return out;
  }
  for (double& s : sum) s /= static_cast<double>(added);
  const double bin_hz = rate / static_cast<double>(frame);
  const double fmax = std::min(0.95 * signal.bandwidth, 20000.0);
  out.ltas = bands(sum, bin_hz, fmax);

  double weighted = 0, total = 0;
  for (std::size_t k = 0; k < sum.size(); ++k) weighted += static_cast<double>(k) * bin_hz * sum[k], total += sum[k];
  out.centroid_hz = weighted / std::max(total, 1e-300);

  const double h0 = std::min(0.95 * signal.bandwidth, 5000.0);
  Tilt fit = tilt_fit(out.ltas, 150, h0);
  double lo = 150, hi = h0;
  Bands resid;
  double reference = nan;
  Edges e3;
  // The line and its edges depend on each other, so they are refined in turn. Each pass moves the
  // fit range inside the edges just found: a low edge at 100 Hz and a high one at 6 kHz give 200
  // to 4000 Hz.
  for (int pass = 0; pass < 3; ++pass) {
    resid = residuals(out.ltas, fit);
    reference = median_between(resid, 250, 2000);
    e3 = edges(resid, reference, 3);
    lo = e3.low ? std::max(2.0 * *e3.low, 150.0) : 150.0;
    hi = e3.high ? std::min(*e3.high / 1.5, 5000.0) : h0;
    // With an octave or less left to fit, the previous line is kept.
    if (2 * lo >= hi) break;
    fit = tilt_fit(out.ltas, lo, hi);
  }
  out.tilt_db_per_octave = fit.slope;
  out.low_3db_hz = e3.low;
  out.high_3db_hz = e3.high;
  const Edges e12 = edges(resid, reference, 12);
  out.low_12db_hz = e12.low;
  out.high_12db_hz = e12.high;

  if (out.low_3db_hz) {
    const Edges raw = edges(out.ltas, median_between(out.ltas, 300, 3000), 3);
    if (!low_edge_stands(*out.low_3db_hz, raw.low)) {
      // Both low edges are cleared together, since the 12 dB one rests on the same rejected
      // roll-off.
      out.issues.push_back(Issue::create("attitude.tone.low_edge", "the bottom falls from " + fixed(*out.low_3db_hz, 0) +
                                                                       " Hz only against the tilt, not under the midrange's own level: no low cut"));
      out.low_3db_hz.reset();
      // An edge counts as a cut only if the lowest note lies at least an octave below it. With a
      // lowest note of 82 Hz, an edge at 70 Hz is dropped because 164 exceeds 70.
      out.low_12db_hz.reset();
    } else if (std::isfinite(lowest_pitch) && 2 * lowest_pitch > *out.low_3db_hz) {
      out.issues.push_back(Issue::create("attitude.tone.low_edge", "the lowest note is " + fixed(lowest_pitch, 0) +
                                                                       " Hz, so the music has nothing far enough below its own range to show a low cut"));
      out.low_3db_hz.reset();
      out.low_12db_hz.reset();
    }
  }
  out.limited_by_sample_rate = 20000.0 > signal.bandwidth && !out.high_3db_hz;
  if (floor.measured && floor.clean && floor.hiss.present && out.high_3db_hz) {
    // The floor's spectrum has bins of rate / 2048, coarser than those of the frames here, so it
    // needs its own bin width.
    const Bands noise_bands = bands(floor.spectrum, rate / 2048.0, fmax);
    const Bands noise_resid = residuals(noise_bands, tilt_fit(noise_bands, 300, 3000));
    const Edges ne = edges(noise_resid, median_between(noise_resid, 300, 3000), 3);
    // Edges less than a third of an octave apart count as the same: for a high edge at 8 kHz,
    // roughly 6.35 to 10.08 kHz.
    out.edge_in_noise_floor = ne.high && std::abs(std::log2(*ne.high / *out.high_3db_hz)) < 1.0 / 3.0;
  }

  out.resonances = resonances(resid, partials, fmax);

  // The last fit's residuals over its own range.
  const Bands last = residuals(out.ltas, fit);
  double squares = 0;
  std::size_t count = 0;
  for (const auto& [f, r] : last)
    if (f >= lo && f <= hi) squares += r * r, ++count;
  // No bands in range gives an infinite error, which brings the confidence down to zero.
  const double error = count > 0 ? std::sqrt(squares / static_cast<double>(count)) : std::numeric_limits<double>::infinity();
  const double seconds = static_cast<double>(added) * static_cast<double>(hop) / rate;
  const double c = out.edge_in_noise_floor ? 0.95 : 0.75;
  // A 2 dB error and 3 s of frames, with no edge shared with the noise, give 0.75 * 0.8 * 0.6 =
  // 0.36.
  const double conf = c * std::min(std::max(1 - error / 10, 0.0), 1.0) * std::min(seconds / 5, 1.0);
  // NaN from a failed fit passes through the min and max above, so it has to be caught here.
  out.confidence = std::isnan(conf) ? 0.0 : std::min(std::max(conf, 0.0), 0.95);
  return out;
}

}  // namespace vorn_instrument_lab::capture::tone
