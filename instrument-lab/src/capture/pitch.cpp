/*
 * Estimates pitch in two ways: a lag search over raw samples gives one frequency and aperiodicity
 * per frame, and a spectrum search around a guessed fundamental gives numbered partials with their
 * inharmonicity. The lag range and transform size are fixed when the lag searcher is created, and
 * each frame then relies on them. On the spectrum side, samples become windowed levels in dB, a
 * peak lookup refines the strongest bin of a frequency range, and the partial fit repeats that
 * lookup for rising partial numbers. A cache passed in by the caller lets several spectra share
 * transforms and windows.
 */
#include "instrument-lab/src/capture/pitch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/saturate.h"

namespace vorn_instrument_lab::capture::pitch {

namespace {

constexpr std::size_t window = 2048;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Total order of floats for the dips: NaN above every number.
bool below(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

std::size_t round_index(double x) { return vorn_base::to_usize(std::round(x)); }

// A frame's working lists, kept by each thread: fresh ones, zeroed, cost a
// tenth of the frame's transforms.
std::span<double> frame_scratch(std::size_t count) {
  // The kept list only grows and is not cleared, so callers must write each element before reading
  // it. The next call on the same thread hands out the same memory, so only one frame's lists can
  // be in use at a time.
  thread_local std::vector<double> kept;
  if (kept.size() < count) kept.resize(count);
  return {kept.data(), count};
}

}  // namespace

Yin Yin::create(double rate, double lowest_hz, double highest_hz) {
  Yin y;
  y.rate_ = rate;
  // A second guard behind the settings' check: the lags stay finite and ordered
  // and the transform stays small whatever range reaches here.
  const double lo = std::max(lowest_hz, 20.0);
  const double hi = std::min(highest_hz, rate / 4.0);
  // The negated comparisons are also true for a NaN limit or rate, so those end up empty too, and
  // frame then reports no pitch.
  y.empty_ = !(lo < hi) || !(rate > 0) || !std::isfinite(rate);
  if (y.empty_) return y;
  // Low pitches mean long lags: at 48000 Hz, a range of 50 to 2000 Hz gives lags 24 to 960.
  y.max_lag_ = vorn_base::to_usize(std::ceil(rate / lo));
  y.min_lag_ = std::max<std::size_t>(vorn_base::to_usize(std::floor(rate / hi)), 2);
  y.fft_ = dsp::Fft::shared(dsp::next_pow2(y.max_lag_ + 2049));
  return y;
}

// Compares the window at start with copies of itself shifted by each lag and takes the lag of
// least difference as the period. Too few samples, an empty range or near silence returns NaN
// hertz with aperiodicity 1; the time is the window's centre.
PitchFrame Yin::frame(std::span<const double> samples, std::size_t start) const {
  PitchFrame out{(static_cast<double>(start) + 1024.0) / rate_, nan, 1.0};
  const std::size_t lag = max_lag_;
  if (empty_ || min_lag_ >= lag || samples.size() < start + lag + 2049) return out;
  const std::size_t n = fft_->size();
  const std::size_t span_b = lag + 2049;
  // Both inputs in one complex transform: the window as the real part, the
  // longer stretch as the imaginary part, separated by the spectrum's symmetry.
  const std::size_t lists[] = {n, n, n, n, span_b + 1, lag + 1, lag + 1};
  std::size_t total = 0;
  for (std::size_t len : lists) total += len + dsp::list_gap;
  const auto scratch = frame_scratch(total);
  std::span<double> list[7];
  for (std::size_t i = 0, at = 0; i < 7; at += lists[i] + dsp::list_gap, ++i) list[i] = scratch.subspan(at, lists[i]);
  const auto [re, im, cr, ci, energy, d, dn] = list;
  std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), window, re.begin());
  std::fill(re.begin() + window, re.end(), 0.0);
  std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), span_b, im.begin());
  std::fill(im.begin() + static_cast<std::ptrdiff_t>(span_b), im.end(), 0.0);
  fft_->forward(re, im);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t m = k == 0 ? 0 : n - k;
    const double zr = re[k], zi = im[k], mr = re[m], mi = im[m];
    // With Z the joint transform, the window's part is (Z[k] + conj Z[n-k]) / 2 and the stretch's
    // is (Z[k] - conj Z[n-k]) / 2i. The product stored below is conj(window) times stretch, whose
    // inverse is the correlation at each lag. The stretch fits inside the transform, so lags up to
    // the longest do not wrap round.
    const double ar = (zr + mr) * 0.5, ai = (zi - mi) * 0.5;
    const double br = (zi + mi) * 0.5, bi = -(zr - mr) * 0.5;
    cr[k] = ar * br + ai * bi;
    ci[k] = ar * bi - ai * br;
  }
  fft_->run(cr, ci, true);

  energy[0] = 0.0;
  // Running sums of squares, so the energy of the window shifted by any lag is one subtraction.
  for (std::size_t k = 0; k < span_b; ++k) energy[k + 1] = energy[k] + samples[start + k] * samples[start + k];
  const double e0 = energy[window];
  if (e0 < 1e-12) return out;
  d[0] = 0.0;
  dn[0] = 1.0;
  double running = 0;
  for (std::size_t t = 1; t <= lag; ++t) {
    // The squared difference expanded into two energies minus twice the correlation; rounding can
    // push it slightly below zero, hence the clamp.
    d[t] = std::max(0.0, e0 + (energy[t + window] - energy[t]) - 2.0 * cr[t]);
    running += d[t];
    // Dividing by the mean difference over lags 1 to t keeps very short lags, where any signal
    // resembles itself, from looking like dips.
    dn[t] = running > 0 ? d[t] * static_cast<double>(t) / running : 1.0;
  }
  std::size_t chosen = 0;
  bool dipped = false;
  for (std::size_t t = min_lag_; t < lag; ++t)
    if (dn[t] < 0.12) {
      // The first lag under the limit is only the dip's edge, so walk down to its bottom. Taking
      // the first dip rather than the deepest avoids multiples of the period.
      chosen = t;
      while (chosen + 1 < lag && dn[chosen + 1] < dn[chosen]) ++chosen;
      dipped = true;
      break;
    }
  if (!dipped) {
    chosen = min_lag_;
    for (std::size_t t = min_lag_; t < lag; ++t)
      if (below(dn[t], dn[chosen])) chosen = t;
  }
  if (2 * chosen + 1 < lag) {
    const std::size_t a = std::max<std::size_t>(2 * chosen >= 2 ? 2 * chosen - 2 : 0, 1);
    std::size_t cand = a;
    for (std::size_t t = a; t <= 2 * chosen + 2; ++t)
      if (below(dn[t], dn[cand])) cand = t;
    // Moves to about twice the lag, an octave down, only when that dip is clearly better: 0.10
    // against 0.04 moves, 0.10 against 0.06 stays.
    if (dn[chosen] > 0.03 && dn[cand] < 0.5 * dn[chosen]) chosen = cand;
  }
  out.aperiodicity = dn[chosen];
  double period = static_cast<double>(chosen);
  // The doubled lag may equal the longest one, which has no right neighbour to read.
  if (chosen >= 2 && chosen < lag) {
    const double a = d[chosen - 1], b = d[chosen], c = d[chosen + 1];
    const double den = a - 2.0 * b + c;
    // Vertex of the parabola through the three raw differences: 4, 1, 2 gives 0.5 * 2 / 4, a
    // quarter sample later.
    if (std::abs(den) > 1e-300) period += std::clamp(0.5 * (a - c) / den, -1.0, 1.0);
  }
  out.hz = rate_ / period;
  return out;
}

const dsp::Fft& Plans::fft(std::size_t n) {
  // The map is filled on first use without a lock, so calls on one cache must not overlap.
  auto it = ffts_.find(n);
  if (it == ffts_.end()) it = ffts_.emplace(n, dsp::Fft::shared(n)).first;
  return *it->second;
}

const std::vector<double>& Plans::window(std::size_t n) {
  auto it = windows_.find(n);
  if (it == windows_.end()) it = windows_.emplace(n, dsp::blackman_harris(n)).first;
  return it->second;
}

Spectrum Spectrum::create(std::span<const double> samples, std::size_t frame, std::size_t pad, double rate,
                          Plans* plans) {
  const std::size_t n = std::max<std::size_t>(std::min(frame, samples.size()), 16);
  const std::size_t m = dsp::next_pow2(n * std::max<std::size_t>(pad, 1));
  std::optional<Plans> own;
  // The local cache lives until return, which keeps the window reference below valid.
  if (!plans) plans = &own.emplace();
  const auto& w = plans->window(n);
  // Only a stretch shorter than the window needs its zero-extended copy.
  std::vector<double> padded;
  if (samples.size() < n) {
    padded.assign(n, 0.0);
    std::copy(samples.begin(), samples.end(), padded.begin());
  }
  const auto power = plans->fft(m).power(w, padded.empty() ? samples.first(n) : std::span<const double>(padded));
  Spectrum s;
  s.db.resize(power.size());
  for (std::size_t k = 0; k < power.size(); ++k) s.db[k] = 10.0 * std::log10(std::max(power[k], 1e-30));
  s.bin_hz = rate / static_cast<double>(m);
  double sum = 0;
  for (double v : w) sum += v;
  // A sine of amplitude A peaks at A * sum / 2 in the windowed transform, so this offset turns its
  // level into 20 log10(A). The stored levels stay without it; readers add it.
  s.offset_db = 20.0 * std::log10(2.0 / sum);
  return s;
}

std::optional<std::pair<double, double>> Spectrum::peak(double lowest_hz, double highest_hz) const {
  if (db.size() < 3 || !(bin_hz > 0)) return std::nullopt;
  // Staying one bin inside both ends keeps the neighbours of any chosen bin readable.
  const std::size_t hi = std::min(vorn_base::to_usize(std::ceil(highest_hz / bin_hz)), db.size() - 2);
  const std::size_t lo = std::max<std::size_t>(vorn_base::to_usize(std::floor(lowest_hz / bin_hz)), 1);
  if (hi < lo) return std::nullopt;
  std::size_t k = lo;
  for (std::size_t i = lo; i <= hi; ++i)
    if (db[i] >= db[k]) k = i;
  // A maximum on the range's edge counts only if it also beats the bin outside; otherwise it is
  // the flank of a peak elsewhere.
  if (!(lo < k && k < hi) && !(db[k] > db[k - 1] && db[k] > db[k + 1])) return std::nullopt;
  const auto v = dsp::parabolic(db, k);
  return std::pair{bin_hz * (static_cast<double>(k) + v.offset), v.value + offset_db};
}

PartialFit partials(const Spectrum& spectrum, std::size_t count, double guess, double limit) {
  PartialFit fit{guess, 0.0, {}};
  double f0 = guess, b = 0;
  bool have_first = false;
  const std::size_t last = spectrum.db.empty() ? 0 : spectrum.db.size() - 1;
  for (std::size_t i = 1; i <= count; ++i) {
    const double di = static_cast<double>(i);
    // Stretched position of partial i: with f0 100 and b 0.0005, the tenth is expected near 1024.7
    // Hz, not 1000.
    const double expected = di * f0 * std::sqrt(1.0 + b * di * di);
    if (expected > 0.95 * limit) break;
    const double wide = 0.4 * f0, narrow = 0.004 * expected + 0.03 * f0;
    const double half = std::isnan(wide) ? narrow : std::min(wide, narrow);
    const auto peak = spectrum.peak(expected - half, expected + half);
    if (!peak || spectrum.db.empty()) continue;
    const auto [hz, level] = *peak;
    // The levels half a fundamental to either side stand for the gaps between partials; a peak
    // less than 6 dB above their mean is skipped.
    const std::size_t below_bin = std::min(round_index((hz - f0 / 2.0) / spectrum.bin_hz), last);
    const std::size_t above_bin = std::min(round_index((hz + f0 / 2.0) / spectrum.bin_hz), last);
    const double around = ((spectrum.db[below_bin] + spectrum.offset_db) + (spectrum.db[above_bin] + spectrum.offset_db)) / 2.0;
    if (level < around + 6.0) continue;
    fit.partials.push_back({i, hz, level});
    if (i == 1) {
      f0 = hz;
      have_first = true;
    }
    if (fit.partials.size() >= 3) {
      double mx = 0, my = 0;
      for (const auto& p : fit.partials) {
        const double nn = static_cast<double>(p.number);
        mx += nn * nn;
        my += (p.hz / nn) * (p.hz / nn);
      }
      const double cnt = static_cast<double>(fit.partials.size());
      mx /= cnt;
      my /= cnt;
      double sxx = 0, sxy = 0;
      for (const auto& p : fit.partials) {
        const double nn = static_cast<double>(p.number);
        // Fits a line through (hz / n)^2 against n^2, since a stiff string gives f0^2 * (1 + b *
        // n^2). An intercept of 10000 and a slope of 5 mean f0 100 and b 0.0005. Each refit steers
        // where the next partials are sought.
        const double x = nn * nn - mx, y = (p.hz / nn) * (p.hz / nn) - my;
        sxx += x * x;
        sxy += x * y;
      }
      if (sxx > 0) {
        const double slope = sxy / sxx, a = my - slope * mx;
        if (std::isfinite(slope) && a > 0) {
          b = std::clamp(slope / a, 0.0, 0.002);
          if (!have_first) f0 = std::sqrt(a);
        }
      }
    }
  }
  fit.inharmonicity = b;
  if (have_first)
    fit.f0 = f0;
  else if (!fit.partials.empty()) {
    const double n1 = static_cast<double>(fit.partials.front().number);
    // Without a first partial, the lowest one found is scaled back: the second at 200.2 Hz with b
    // 0.0005 gives about 100 Hz.
    fit.f0 = fit.partials.front().hz / (n1 * std::sqrt(1.0 + b * n1 * n1));
  } else {
    fit.f0 = guess;
    fit.inharmonicity = 0;
  }
  return fit;
}

}  // namespace vorn_instrument_lab::capture::pitch
