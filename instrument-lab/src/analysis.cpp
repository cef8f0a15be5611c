/*
 * Reduces audio samples to the figures of a note, a peak or a loudness. For a note, measure_window
 * cuts the window out of a mono mix, reads onset and decay from RMS envelopes, and places the
 * stretch for the spectrum after the loudest moment; analyze_note then sets the peaks found there
 * against the nominal pitch. The spectra, those of the centroid series included, pass through
 * spectrum_with and fft, whose plans sit in one table behind a mutex, the state that calls share.
 * Loudness instead filters the two channels apart, sums their power over a sliding block and gates
 * the blocks twice.
 */
#include "instrument-lab/src/analysis.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::analysis {
namespace {

constexpr double pi = std::numbers::pi;

// A time in seconds as a sample count, rounded half away from zero.
std::size_t samples_round(double seconds, double rate) { return vorn_base::to_usize(std::round(seconds * rate)); }
// Drops the fraction where samples_round would go to the nearest: 330.9 samples become 330 here
// and 331 there.
std::size_t samples_trunc(double seconds, double rate) { return vorn_base::to_usize(seconds * rate); }

// The floor meets the formula without a step, 10*log10(1e-20) being -200, and keeps zero away from
// the logarithm. An amplitude of 0.1 has p = 0.01 and reads -20. A NaN fails the comparison and
// reads -200 too.
double db_of_amplitude(double x) {
  const double p = x * x;
  return p > 1e-20 ? 10.0 * std::log10(p) : -200.0;
}

std::size_t next_pow2(std::size_t v) { return std::bit_ceil(std::max<std::size_t>(v, 1)); }

// Works in frames of about 1 ms: finds the loudest, then looks from the window's start for the
// first frames to reach 10 % and 90 % of it. Absent for an empty segment or a peak under -90 dB.
std::optional<Onset> onset_of(std::span<const double> segment, double rate) {
  const std::size_t hop = std::max<std::size_t>(samples_round(0.001, rate), 1);
  const auto e = envelope(segment, hop);
  if (e.empty()) return std::nullopt;
  const std::size_t p = static_cast<std::size_t>(std::max_element(e.begin(), e.end()) - e.begin());
  const double peak = e[p];
  // Written as a negation so that a NaN peak is refused along with silence; it also keeps log10
  // from a zero argument.
  if (!(peak * peak > 1e-20) || 10.0 * std::log10(peak * peak) < -90.0) return std::nullopt;
  // Gives the position, in frames, where the envelope first reaches t, interpolated between frame
  // centres. The search stops at p at the latest, where the envelope is at least t, so e[i] lies
  // above e[i - 1] and the division holds. For an envelope of 0, 0.2, 1.0 the 10 % point is 0.5 +
  // 0.1 / 0.2 = 1.0 and the 90 % point 1.5 + 0.7 / 0.8 = 2.375.
  const auto crossing = [&](double t) {
    std::size_t i = 0;
    while (i < p && e[i] < t) ++i;
    // A first frame already at the threshold has no predecessor to interpolate from, so its centre
    // stands in.
    if (i == 0) return 0.5;
    return (static_cast<double>(i) - 0.5) + (t - e[i - 1]) / (e[i] - e[i - 1]);
  };
  // Uses the hop after rounding, since a frame is seldom exactly 1 ms: at 44100 Hz it is 44
  // samples, or 0.998 ms.
  const double ms = static_cast<double>(hop) / rate * 1000.0;
  const double c10 = crossing(0.1 * peak);
  return Onset{c10 * ms, (crossing(0.9 * peak) - c10) * ms, (static_cast<double>(p) + 0.5) * ms,
               10.0 * std::log10(peak * peak)};
}

// A second-order filter section with its leading denominator coefficient already divided out. s1
// and s2 carry the past from sample to sample, so each channel needs its own instance, fed in time
// order.
struct Biquad {
  double b0, b1, b2, a1, a2;
  double s1 = 0, s2 = 0;
  double run(double x) {
    const double y = b0 * x + s1;
    // s1 takes the old s2, so it has to be updated before s2 is.
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

// The two K-weighting sections designed for `rate` by the bilinear transform.
std::array<Biquad, 2> k_weighting(double rate) {
  // The tangent bends the frequency beforehand, so that the bilinear transform's own warping puts
  // it back where it was meant to be at this rate.
  const double ks = std::tan(pi * 1681.974450955533 / rate);
  const double vh = 1.5848647011308556, vb = 1.2587209302325617, qs = 0.7071752369554196;
  const double a0s = 1.0 + ks / qs + ks * ks;
  // Dividing by a0s makes the leading denominator coefficient 1, as Biquad::run assumes.
  const Biquad shelf{(vh + vb * ks / qs + ks * ks) / a0s, 2.0 * (ks * ks - vh) / a0s,
                     (vh - vb * ks / qs + ks * ks) / a0s, 2.0 * (ks * ks - 1.0) / a0s,
                     (1.0 - ks / qs + ks * ks) / a0s};
  const double kh = std::tan(pi * 38.13547087602444 / rate);
  const double qh = 0.5003270373238773;
  const double a0h = 1.0 + kh / qh + kh * kh;
  // The numerator 1, -2, 1 sums to zero, so a constant offset dies away. It is not divided by a0h;
  // only the feedback terms are.
  const Biquad high{1.0, -2.0, 1.0, 2.0 * (kh * kh - 1.0) / a0h, (1.0 - kh / qh + kh * kh) / a0h};
  return {shelf, high};
}

}  // namespace

namespace {

// The capture transform runs this transform's butterflies in the same order,
// its twiddles from the same angles, so its bits are these; its plans are
// kept here for every size, the analysis asking for each size again and again.
std::shared_ptr<const capture::dsp::Fft> plan(std::size_t n) {
  // The lock stays held while a plan is built, so two threads asking for one new size don't both
  // build it. Entries are not removed, so the table grows by one for each distinct size.
  static std::mutex lock;
  static std::map<std::size_t, std::shared_ptr<const capture::dsp::Fft>> made;
  const std::scoped_lock held(lock);
  // Indexing inserts an empty pointer for a new size, and the next line fills it. Should the
  // building throw, the empty entry stays and the next call tries again.
  auto& entry = made[n];
  if (!entry) entry = std::make_shared<const capture::dsp::Fft>(capture::dsp::Fft::create(n));
  return entry;
}

}  // namespace

void fft(std::span<double> re, std::span<double> im) {
  const std::size_t n = re.size();
  // Zero is not a power of two, so empty input breaks this as well.
  VORN_INVARIANT(std::has_single_bit(n) && im.size() == n, "assertion failed: n.is_power_of_two() && im.len() == n");
  if (n < 2) return;
  plan(n)->forward(re, im);
}

// Half the window's sum is what a unit sine at a bin centre leaves in its bin, the other half
// going to the mirrored bin. A 1024-point Hann window sums to 512, so g is 256 and such a sine
// reads 256 / 256 = 1. Bin 0 has no mirror, so a constant of 1 reads 2 there.
std::vector<double> spectrum_with(std::span<const double> samples, std::span<const double> window, std::size_t n) {
  const std::size_t len = std::min(samples.size(), window.size());
  VORN_INVARIANT(len <= n, "spectrum input longer than its transform");
  double g = 0.0;
  for (double w : window) g += w;
  g *= 0.5;
  std::vector<double> re(n, 0.0), im(n, 0.0);
  for (std::size_t i = 0; i < len; ++i) re[i] = samples[i] * window[i];
  fft(re, im);
  // Real input has a mirrored spectrum, so bins 0 to n/2 hold all of it.
  std::vector<double> out(n / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]) / g;
  return out;
}

// Dividing by len and not len - 1 makes the window periodic: four samples are weighted 0, 0.5, 1,
// 0.5.
std::vector<double> spectrum(std::span<const double> samples, std::size_t n) {
  const std::size_t len = samples.size();
  std::vector<double> w(len);
  for (std::size_t i = 0; i < len; ++i)
    w[i] = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(len));
  return spectrum_with(samples, w, n);
}

std::vector<double> envelope(std::span<const double> samples, std::size_t hop) {
  VORN_INVARIANT(hop > 0, "envelope hop of zero samples");
  std::vector<double> out;
  out.reserve((samples.size() + hop - 1) / hop);
  for (std::size_t at = 0; at < samples.size(); at += hop) {
    const std::size_t end = std::min(at + hop, samples.size());
    double sum = 0.0;
    for (std::size_t i = at; i < end; ++i) sum += samples[i] * samples[i];
    // Divides by the samples really in the chunk, so a short last one isn't read too quiet: ten
    // samples at a hop of 4 give chunks of 4, 4 and 2.
    out.push_back(std::sqrt(sum / static_cast<double>(end - at)));
  }
  return out;
}

// Measures from the loudest 10 ms frame onward, in two ways: the time to fall by fixed amounts,
// and the slope of a line fitted to the early fall. A segment that is empty or stays under -90 dB
// leaves the fields absent.
Decay decay(std::span<const double> segment, double rate) {
  const std::size_t hop = std::max<std::size_t>(samples_round(0.01, rate), 1);
  const double f = static_cast<double>(hop) / rate;
  auto d = envelope(segment, hop);
  for (double& v : d) v = db_of_amplitude(v);
  Decay out;
  if (d.empty()) return out;
  const std::size_t q = static_cast<std::size_t>(std::max_element(d.begin(), d.end()) - d.begin());
  const double top = d[q];
  if (top < -90.0) return out;
  // Time from the loudest frame to the first crossing of top - x, interpolated in dB. The frame
  // before the crossing is still above the level, so the divisor is positive. With a top of 0,
  // then -15 and -30, a drop of 20 stops at k = 1 and gives 1 + 5 / 15 = 1.33 frames, about 13.3
  // ms. A note cut off before the drop has none.
  const auto drop = [&](double x) -> std::optional<double> {
    const double level = top - x;
    for (std::size_t k = 0; q + 1 + k < d.size(); ++k) {
      if (d[q + 1 + k] <= level)
        return (static_cast<double>(k) + (d[q + k] - level) / (d[q + k] - d[q + 1 + k])) * f * 1000.0;
    }
    return std::nullopt;
  };
  out.drop_20db_ms = drop(20);
  out.drop_40db_ms = drop(40);
  out.drop_60db_ms = drop(60);
  const auto first_below = [&](double level) -> std::optional<std::size_t> {
    for (std::size_t i = q; i < d.size(); ++i)
      if (d[i] <= level) return i;
    return std::nullopt;
  };
  const auto j = first_below(top - 5), k = first_below(top - 25);
  // Two frames apart means at least three points for the line; a faster fall gets no t60_ms.
  if (j && k && *k >= *j + 2) {
    const double count = static_cast<double>(*k - *j + 1);
    double mt = 0, md = 0;
    for (std::size_t i = *j; i <= *k; ++i) {
      mt += static_cast<double>(i) * f;
      md += d[i];
    }
    mt /= count;
    md /= count;
    double sxy = 0, sxx = 0;
    // Least squares about the means, so the slope is in dB per second.
    for (std::size_t i = *j; i <= *k; ++i) {
      const double dt = static_cast<double>(i) * f - mt;
      sxy += dt * (d[i] - md);
      sxx += dt * dt;
    }
    const double slope = sxy / sxx;
    // A slope of -120 dB per second gives 60 / 120 s, or 500 ms. A level or rising line has no
    // decay time.
    if (slope < 0) out.t60_ms = -60.0 / slope * 1000.0;
  }
  return out;
}

std::vector<Peak> peaks(std::span<const double> stretch, double rate) {
  const std::size_t len = stretch.size();
  // An empty stretch has to leave here: the window's gain would be zero and the spacing below
  // divides by len.
  if (len == 0) return {};
  std::vector<double> w(len);
  const double l = static_cast<double>(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double x = static_cast<double>(i);
    // The four-term Blackman-Harris window. Its side lobes are very low, so leakage from a strong
    // partial isn't taken for weak peaks of its own.
    w[i] = 0.35875 - 0.48829 * std::cos(2 * pi * x / l) + 0.14128 * std::cos(4 * pi * x / l) -
           0.01168 * std::cos(6 * pi * x / l);
  }
  // Padding to at least eight times the length samples the spectrum more finely, which the
  // parabola below needs; it doesn't separate closer tones.
  const std::size_t n = next_pow2(8 * len);
  auto mag = spectrum_with(stretch, w, n);
  for (double& v : mag) v = db_of_amplitude(v);

  std::vector<Peak> found;
  for (std::size_t b = 1; b + 1 < mag.size(); ++b) {
    const double a = mag[b - 1], m = mag[b], c = mag[b + 1];
    // Strict on the left and loose on the right, so two equal bins side by side count once. It
    // also keeps the divisor below from being zero.
    if (a < m && m > -90.0 && m >= c) {
      // The top of the parabola through three bins, at most half a bin from the middle one. For
      // levels -6, 0, -2 the offset is 0.5 * -4 / -8 = 0.25 and the level rises by 0.25 dB.
      const double off = 0.5 * (a - c) / (a - 2 * m + c);
      found.push_back({(static_cast<double>(b) + off) * rate / static_cast<double>(n), m - 0.25 * (a - c) * off});
    }
  }
  // Equal levels keep ascending frequency, the order they were found in.
  std::sort(found.begin(), found.end(),
            [](const Peak& x, const Peak& y) { return x.level > y.level || (x.level == y.level && x.hz < y.hz); });

  // The integer division counts padded bins, between 32 and 63, or about four bins of the unpadded
  // transform. 24000 samples at 48 kHz pad to 262144, giving 43 bins or 7.9 Hz.
  const double spacing = static_cast<double>(4 * n / len) * rate / static_cast<double>(n);
  std::vector<Peak> kept;
  // Going from the strongest down, a peak too near one already kept is dropped, so the louder of
  // two neighbours stays.
  for (const Peak& p : found) {
    if (kept.size() == 8) break;
    if (std::all_of(kept.begin(), kept.end(), [&](const Peak& k) { return std::abs(p.hz - k.hz) > spacing; }))
      kept.push_back(p);
  }
  return kept;
}

std::vector<Partial> partials_of(std::span<const Peak> kept, double nominal) {
  std::vector<Partial> out;
  if (kept.empty()) return out;
  // Relies on the peaks coming strongest first. With -12 dB in front, those down to -72 dB stay.
  const double reference = kept.front().level;
  for (const Peak& p : kept)
    if (p.level >= reference - 60.0) out.push_back({p.hz, p.hz / nominal, p.level, p.level - reference});
  return out;
}

std::vector<Partial> partials(std::span<const double> stretch, double rate, double nominal) {
  return partials_of(peaks(stretch, rate), nominal);
}

std::vector<double> mono_mix(std::span<const float> left, std::span<const float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  std::vector<double> m(n);
  for (std::size_t i = 0; i < n; ++i)
    m[i] = (static_cast<double>(left[i]) + static_cast<double>(right[i])) * 0.5;
  return m;
}

NoteAnalysis analyze_note(std::span<const float> left, std::span<const float> right, double rate,
                          double start, double end, double nominal) {
  return analyze_note(mono_mix(left, right), rate, start, end, nominal);
}

// The clamps keep s <= e <= total, so a window that is reversed or past the end becomes an empty
// segment with its measures absent.
Window measure_window(std::span<const double> m, double rate, double start, double end) {
  const std::size_t total = m.size();
  const std::size_t s = std::min(samples_round(start, rate), total);
  const std::size_t e = std::min(std::max(samples_round(end, rate), s), total);
  const std::span<const double> segment(m.data() + s, e - s);

  Window out;
  out.onset = onset_of(segment, rate);
  out.decay = decay(segment, rate);

  // The spectrum starts 30 ms after the loudest frame, past the attack. With the peak at 10.5 ms
  // it starts 40.5 ms into the segment; with no onset, at 30 ms.
  double t0 = 0.03;
  if (out.onset) t0 += out.onset->peak_ms / 1000.0;
  const std::size_t ws = std::min(samples_trunc(t0, rate), segment.size());
  const std::size_t we = std::min(ws + samples_trunc(0.5, rate), segment.size());
  // Under 20 ms there is too little to transform. The test for zero matters at rates so low that
  // 20 ms truncates to no samples.
  if (we - ws == 0 || we - ws < samples_trunc(0.02, rate)) return out;
  out.peaks = peaks(segment.subspan(ws, we - ws), rate);
  return out;
}

NoteAnalysis analyze_note(const Window& window, double nominal) {
  NoteAnalysis out;
  out.onset = window.onset;
  out.decay = window.decay;
  out.partials = partials_of(window.peaks, nominal);

  const Partial* best = nullptr;
  for (const Partial& p : out.partials) {
    const double cents = 1200.0 * std::log2(p.hz / nominal);
    // The fundamental is the strongest partial within a semitone of the nominal: for 440 Hz, 445
    // Hz is 19.6 cents off and qualifies. Of equal levels the later in the list wins.
    if (std::abs(cents) <= 100.0 && (!best || p.level_dbfs >= best->level_dbfs)) best = &p;
  }
  if (best) out.fundamental = Fundamental{best->hz, 1200.0 * std::log2(best->hz / nominal)};
  return out;
}

NoteAnalysis analyze_note(std::span<const double> m, double rate, double start, double end, double nominal) {
  return analyze_note(measure_window(m, rate, start, end), nominal);
}

namespace {

// One phase's interpolated points over `count` positions: each point sums its
// 32 taps in order, the taps in the outer loop so the inner one runs across
// positions in vectors.
VORN_TARGET_CLONES void interpolate(const double* __restrict src, const double* __restrict taps,
                                    double* __restrict out, std::size_t count) {
  // Reads src[0] to src[count + 30], which the caller must have, and out must not overlap either
  // input.
  std::fill(out, out + count, 0.0);
  for (std::size_t k = 0; k < 32; ++k) {
    const double h = taps[k];
    const double* from = src + k;
    for (std::size_t j = 0; j < count; ++j) out[j] += h * from[j];
  }
}

}  // namespace

double true_peak_amplitude(std::span<const float> in) {
  std::array<std::array<double, 32>, 4> taps{};
  for (std::size_t p = 0; p < 4; ++p) {
    for (std::size_t k = 0; k < 32; ++k) {
      // The distance from tap k to a point p quarters of a sample after tap 15. For p = 2 taps 15
      // and 16 lie at -0.5 and 0.5 and share the largest weight, about 0.635 each.
      const double x = static_cast<double>(k) - 15.0 - static_cast<double>(p) / 4.0;
      const double sinc = x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
      // The taper reaches zero at a distance of 17, just beyond the farthest tap at 16.
      taps[p][k] = sinc * (0.5 + 0.5 * std::cos(pi * x / 17.0));
    }
  }
  double peak = 0.0;
  // Interpolated points are computed a block at a time.
  constexpr std::size_t block = 512;
  std::vector<double> x(in.begin(), in.end());
  for (double v : x)
    if (std::abs(v) > peak) peak = std::abs(v);
  // With fewer than 32 samples no point has all its taps, so the plain sample peak stands. Leaving
  // here also keeps the subtraction below from wrapping.
  if (x.size() < 32) return peak;
  std::array<double, block> y;
  // Positions i with 15 <= i and i + 16 < length.
  const std::size_t first = 15, last = x.size() - 17;
  // last is included, hence the + 1 in count. For 1000 samples last is 983, and the blocks hold
  // 512 and 457 positions.
  for (std::size_t from = first; from <= last; from += block) {
    const std::size_t count = std::min(block, last + 1 - from);
    // Phase 0 would only give back the samples, already scanned above.
    for (std::size_t p = 1; p < 4; ++p) {
      interpolate(x.data() + from - 15, taps[p].data(), y.data(), count);
      for (std::size_t j = 0; j < count; ++j)
        if (std::abs(y[j]) > peak) peak = std::abs(y[j]);
    }
  }
  return peak;
}

double true_peak_db(std::span<const float> left, std::span<const float> right) {
  return true_peak_db(std::max(true_peak_amplitude(left), true_peak_amplitude(right)));
}

double true_peak_db(double amplitude) { return db_of_amplitude(amplitude); }

std::optional<double> integrated_loudness(std::span<const float> left, std::span<const float> right,
                                          double rate) {
  const std::size_t block = samples_round(0.4, rate);
  const std::size_t hop = samples_round(0.1, rate);
  // Returning here also keeps zero from the two remainders below.
  if (block == 0 || hop == 0 || left.size() < block) return std::nullopt;
  const std::size_t n = std::min(left.size(), right.size());
  auto kl = k_weighting(rate), kr = k_weighting(rate);
  std::vector<double> ring(block, 0.0);
  double sum = 0.0;
  std::vector<double> blocks;
  for (std::size_t i = 0; i < n; ++i) {
    const double yl = kl[1].run(kl[0].run(static_cast<double>(left[i])));
    const double yr = kr[1].run(kr[0].run(static_cast<double>(right[i])));
    const double power = yl * yl + yr * yr;
    // The slot holds the power from one block ago, or zero during the first block. Swapping it for
    // the new one keeps sum over the last block without adding it up afresh.
    double& slot = ring[i % block];
    sum += power - slot;
    slot = power;
    // At 48 kHz a block closes after sample 19200 and then every 4800, so neighbours overlap by
    // three quarters.
    if (i + 1 >= block && (i + 1 - block) % hop == 0) blocks.push_back(sum / static_cast<double>(block));
  }
  const auto lufs = [](double z) { return 10.0 * std::log10(z) - 0.691; };
  std::vector<double> kept;
  for (double z : blocks)
    if (z > 0 && lufs(z) > -70.0) kept.push_back(z);
  if (kept.empty()) return std::nullopt;
  double mean = 0;
  for (double z : kept) mean += z;
  mean /= static_cast<double>(kept.size());
  // The second gate lies 10 dB under the mean power of the blocks kept. Equal numbers at -20 and
  // -50 average about -23, so the gate is -33 and only the -20 blocks count.
  const double gate = lufs(mean) - 10.0;
  double total = 0;
  std::size_t count = 0;
  for (double z : kept)
    if (lufs(z) > gate) {
      total += z;
      ++count;
    }
  return lufs(total / static_cast<double>(count));
}

std::vector<double> k_weighted(std::span<const double> samples, double rate) {
  auto k = k_weighting(rate);
  std::vector<double> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = k[1].run(k[0].run(samples[i]));
  return out;
}

std::vector<double> rms_series(std::span<const float> left, std::span<const float> right, double rate,
                               double hop) {
  const std::size_t h = std::max<std::size_t>(samples_round(hop, rate), 1);
  const std::size_t count = std::min((left.size() + h - 1) / h, (right.size() + h - 1) / h);
  std::vector<double> out;
  out.reserve(count);
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t at = c * h;
    const std::size_t left_end = std::min(at + h, left.size());
    const std::size_t both_end = std::min(left_end, std::min(at + h, right.size()));
    double sum = 0;
    for (std::size_t i = at; i < both_end; ++i) {
      const double l = left[i], r = right[i];
      // Averages the channels' power, so opposite signals don't cancel as they would in mono_mix.
      sum += (l * l + r * r) / 2.0;
    }
    const double v = sum / static_cast<double>(left_end - at);
    out.push_back(v > 1e-20 ? 10.0 * std::log10(v) : -200.0);
  }
  return out;
}

std::vector<std::optional<double>> centroid_series(std::span<const float> left, std::span<const float> right,
                                                   double rate, double hop) {
  return centroid_series(mono_mix(left, right), rate, hop);
}

std::vector<std::optional<double>> centroid_series(std::span<const double> m, double rate, double hop) {
  const std::size_t n = m.size();
  // Bins are meant to be no wider than about 23.4 Hz: 44100 Hz gives 1885, so 2048 samples; 48000
  // Hz gives 2051, so 4096.
  const std::size_t g = vorn_base::to_usize(std::round(rate / 23.4));
  const std::size_t frame = g < 2 ? 256 : std::max<std::size_t>(256, next_pow2(g));
  const std::size_t h = std::max<std::size_t>(samples_round(hop, rate), 1);
  std::vector<std::optional<double>> out;
  const std::size_t frames = (n + h - 1) / h;
  out.reserve(frames);
  std::vector<double> buf(frame);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t centre = i * h + h / 2;
    // Near the start the frame is held at sample 0, as the unsigned subtraction would wrap; those
    // frames aren't centred.
    const std::size_t from = centre > frame / 2 ? centre - frame / 2 : 0;
    const std::size_t to = std::min(from + frame, n);
    // The buffer is reused, so a frame cut short by the end must not keep the last one's samples.
    std::fill(buf.begin(), buf.end(), 0.0);
    double power = 0;
    for (std::size_t k = from; k < to; ++k) {
      buf[k - from] = m[k];
      power += m[k] * m[k];
    }
    power /= static_cast<double>(frame);
    if (power <= 1e-20 || 10.0 * std::log10(power) < -90.0) {
      out.emplace_back();
      continue;
    }
    const auto mag = spectrum(buf, frame);
    double num = 0, den = 0;
    // Bin 0 is left out of both sums, so its own magnitude doesn't pull the centroid down. Equal
    // magnitudes at 1000 and 3000 Hz give 2000.
    for (std::size_t k = 1; k < mag.size(); ++k) {
      num += static_cast<double>(k) * rate / static_cast<double>(frame) * mag[k];
      den += mag[k];
    }
    out.push_back(den > 0 ? std::optional<double>(num / den) : std::nullopt);
  }
  return out;
}

}  // namespace vorn_instrument_lab::analysis
