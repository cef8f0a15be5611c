/*
 * Measures periodic pitch movement in sustained notes and decides whether it is one movement
 * running through the whole recording or belongs to the notes. `series` turns a note into a track
 * of cents against recording time, and the fits then look for a sine and cosine at a trial rate,
 * with offset and slope removed. `analyze` first settles swings of 3.5 to 9 Hz as vibrato or not,
 * then looks for wow, then flutter. Whatever is accepted is subtracted from the tracks before the
 * next search, so the order of these steps shapes the result. `one_process` is the judge of
 * whether notes share rate, depth and phase.
 */
#include "instrument-lab/src/capture/modulation.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>

#include "base/src/decimal_text.h"
#include "base/src/saturate.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/pitch.h"

namespace vorn_instrument_lab::capture::modulation {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A band to follow: centre frequency and half-width, both in Hz.
struct Target {
  double f = 0, h = 0;
};

struct Coefficients {
  double a = 0, b = 0, det = 0;
};

// Solves the two-by-two normal equations for the sine amplitude `a` and cosine amplitude `b`. A
// near-zero determinant, as from an empty series, gives zero amplitudes, and `det` is handed back
// so that callers can tell this from a true zero.
Coefficients solve(const Normal& s) {
  const double det = s.sss * s.scc - s.ssc * s.ssc;
  if (std::abs(det) < 1e-12) return {0, 0, det};
  return {(s.scc * s.sys - s.ssc * s.syc) / det, (s.sss * s.syc - s.ssc * s.sys) / det, det};
}

// Each series is detrended by itself before its sums are added, so notes keep their own offset and
// slope while sharing one sine and cosine.
Normal joint(std::span<const Series> list, double rate) {
  Normal sum;
  for (const auto& s : list) sum += normal(s.times, s.cents, rate);
  return sum;
}

// Returns the earliest release strictly inside the note, or the note's own end when there is none.
double end_limit(const notes::Note& note, std::span<const double> release_times) {
  double limit = note.end_s;
  for (double t : release_times)
    if (note.start_s < t && t < note.end_s && t < limit) limit = t;
  return limit;
}

// Up to three isolated strong lines of a chord's spectrum, 60 Hz to 2 kHz.
std::vector<Target> isolated_partials(std::span<const double> stretch, const Signal& signal) {
  const auto spec = pitch::Spectrum::create(stretch, std::min<std::size_t>(stretch.size(), 131072), 1, signal.rate);
  const auto& db = spec.db;
  const std::size_t bins = db.size();
  const std::size_t lowest = vorn_base::to_usize(std::ceil(60.0 / spec.bin_hz));
  const std::size_t top_bin = vorn_base::to_usize(std::trunc(std::min(0.9 * signal.bandwidth, 2000.0) / spec.bin_hz));
  // The peak test reads `db[i + 1]`, so the search stops short of the last bin. The size check
  // keeps the unsigned subtraction from wrapping on a tiny spectrum.
  const std::size_t highest = std::min(top_bin, bins >= 2 ? bins - 2 : 0);
  if (highest <= lowest + 2) return {};
  double top = -inf;
  for (std::size_t i = lowest; i < highest; ++i) top = std::max(top, db[i]);
  const std::size_t reach = vorn_base::to_usize(std::ceil(45.0 / spec.bin_hz));
  struct Line {
    double hz, level;
  };
  std::vector<Line> lines;
  for (std::size_t i = std::max<std::size_t>(lowest, 1); i < highest; ++i) {
    if (!(db[i] > db[i - 1] && db[i] >= db[i + 1] && db[i] >= top - 30)) continue;
    bool alone = true;
    // A line is alone when every bin within 45 Hz, except the five nearest on either side, lies
    // more than 25 dB below it. The reach is wider than the 20 Hz half-width given to kept lines,
    // so a strong neighbour is kept out of the band.
    for (std::size_t j = i > reach ? i - reach : 0; j <= std::min(i + reach, bins - 1) && alone; ++j)
      if ((j > i ? j - i : i - j) > 5 && !(db[j] < db[i] - 25)) alone = false;
    if (!alone) continue;
    const auto v = dsp::parabolic(db, i);
    lines.push_back({(static_cast<double>(i) + v.offset) * spec.bin_hz, v.value});
  }
  // The strongest lines come first; the stable sort leaves equal levels in order of frequency.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.level > b.level; });
  std::vector<Target> out;
  for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), 3); ++i) out.push_back({lines[i].hz, 20.0});
  return out;
}

// Up to three of the note's own low partials whose bands fit under the bandwidth.
std::vector<Target> harmonics(const notes::Note& note, const Signal& signal) {
  const double f0 = note.pitch->hz;
  const double w = std::max(2 * note.pitch->spread_cents, 5.0);
  std::vector<pitch::Partial> kept;
  std::vector<double> widths;
  for (const auto& p : note.timbre->partials) {
    if (!(p.number <= 8 && p.db >= -20)) continue;
    // The half-width grows with the partial's frequency and the pitch's spread. For a 220 Hz note
    // with `w` at 20 cents, the partial at 880 Hz gets 1.2 * 880 * 0.0116 + 25, about 37 Hz. The
    // cap of 0.45 of the fundamental keeps neighbouring harmonics' bands apart, as two half-widths
    // make 0.9 of their spacing.
    const double h = std::clamp(1.2 * p.hz * (std::pow(2.0, w / 1200) - 1) + 25, std::min(0.45 * f0, 35.0), 0.45 * f0);
    if (signal.bandwidth > p.hz + h) kept.push_back(p), widths.push_back(h);
  }
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), 0);
  // The lowest partials are preferred over the loudest, whatever order the timbre lists them in.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return kept[a].number < kept[b].number; });
  std::vector<Target> out;
  for (std::size_t i = 0; i < std::min<std::size_t>(order.size(), 3); ++i) out.push_back({kept[order[i]].hz, widths[order[i]]});
  return out;
}

double rms_of_detrended(const Series& s) {
  const auto d = detrend(s.times, s.cents);
  double sum = 0;
  for (double x : d) sum += x * x;
  return d.empty() ? nan : std::sqrt(sum / static_cast<double>(d.size()));
}

std::string number(double v) {
  std::string s = vorn_base::format_decimal(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Normal& Normal::operator+=(const Normal& o) {
  sss += o.sss, ssc += o.ssc, scc += o.scc, sys += o.sys, syc += o.syc, syy += o.syy;
  return *this;
}

std::string debug_text(const Process& p) {
  return "Process { showing: " + std::to_string(p.showing) + ", coherence: " + number(p.coherence) +
         ", f: " + number(p.f) + ", llr: " + number(p.llr) + ", coherent: " +
         (p.coherent ? std::string("Some(") + (*p.coherent ? "true" : "false") + ")" : std::string("None")) + " }";
}

// Chords need no pitch here because `series` picks lines from their own spectrum. Single notes and
// voices must have a pitch of at least 0.5 confidence, since their bands are built around it.
bool offered(const notes::Note& note) {
  using notes::Polyphony;
  if (note.polyphony == Polyphony::chord || note.polyphony == Polyphony::strum) return true;
  return (note.polyphony == Polyphony::single || note.polyphony == Polyphony::monophonic_voice) && note.pitch &&
         note.pitch->confidence >= 0.5;
}

std::optional<Series> series(const notes::Note& note, const Signal& signal, std::span<const double> release_times,
                             std::span<const double> noise_spectrum) {
  const double rate = signal.rate;
  // The stretch starts 80 ms after the peak and ends 50 ms before the release, to stay clear of
  // attack and damping. At least 0.8 s must remain, and the negated test also refuses a NaN.
  const double end = end_limit(note, release_times) - 0.05;
  const double begin = note.peak_s + 0.08;
  if (!(end - begin >= 0.8)) return std::nullopt;
  const std::size_t first = vorn_base::to_usize(std::trunc(begin * rate));
  const std::size_t last = std::min(vorn_base::to_usize(std::trunc(end * rate)), signal.mono.size());
  if (last <= first + 1024) return std::nullopt;
  const auto stretch = std::span(signal.mono).subspan(first, last - first);

  Series out;
  out.note = note.index;
  std::vector<Target> targets;
  if (note.polyphony == notes::Polyphony::chord || note.polyphony == notes::Polyphony::strum) {
    targets = isolated_partials(stretch, signal);
    out.max_rate_hz = 18;
  } else {
    if (!note.pitch || !note.timbre) return std::nullopt;
    targets = harmonics(note, signal);
    // The fastest movement this note can be searched for; the slowest such limit over all notes
    // caps the flutter search. A 50 Hz note allows 20 Hz.
    out.max_rate_hz = std::min(0.4 * note.pitch->hz, 35.0);
  }
  if (targets.empty()) return std::nullopt;

  // One forward spectrum per note, from a half-size transform of the real
  // stretch; each target's analytic signal is needed only at multiples of 48
  // samples, so its narrow band is folded into a transform as many times
  // shorter as the band allows, one buffer serving every target.
  const std::size_t n = dsp::next_pow2(stretch.size());
  const std::size_t half_n = n / 2;
  std::vector<std::complex<double>> spectrum(half_n + 1);
  {
    const auto plan = dsp::Fft::shared(half_n);
    const dsp::Fft& fft = *plan;
    std::vector<double> re(half_n, 0.0), im(half_n, 0.0);
    // Even samples go to the real part and odd ones to the imaginary part, so a real stretch of n
    // points needs a transform of only n / 2. Past the end of the stretch the input stays zero.
    for (std::size_t j = 0; j < half_n; ++j) {
      if (2 * j < stretch.size()) re[j] = stretch[2 * j];
      if (2 * j + 1 < stretch.size()) im[j] = stretch[2 * j + 1];
    }
    fft.forward(re, im);
    // Separates the two interleaved spectra: (z + zc) / 2 belongs to the even samples, and the
    // other half, turned by the one-sample delay, to the odd ones. The modulo makes k = half_n
    // read bin 0 again, which yields the topmost bin.
    for (std::size_t k = 0; k <= half_n; ++k) {
      const std::size_t a = k % half_n, b = (half_n - k) % half_n;
      const std::complex<double> z(re[a], im[a]), zc(re[b], -im[b]);
      const double angle = -2 * pi * static_cast<double>(k) / static_cast<double>(n);
      spectrum[k] = 0.5 * (z + zc) - std::complex<double>(0, 0.5) * std::polar(1.0, angle) * (z - zc);
    }
  }
  const double delta = rate / static_cast<double>(n);
  const std::size_t hop = vorn_base::to_usize(std::trunc(0.005 * rate));
  const std::size_t g = vorn_base::to_usize(std::trunc(0.002 * rate));
  // `lag` is twice the rounded half rather than `g`, so it is the exact distance between the two
  // points compared below. An odd `g` of 97 gives 48 and 96.
  const std::size_t half = g / 2, lag = 2 * half;
  // A margin of `g` samples is left at both ends, so the points half a lag to either side of a
  // centre stay inside the stretch.
  const std::size_t usable = stretch.size() > 2 * g ? stretch.size() - 2 * g : 0;
  const std::size_t count = hop > 0 ? usable / hop : 0;
  std::vector<double> deviation(count, 0.0), power_sum(count, 0.0);
  out.tracks.assign(targets.size(), std::vector<double>(count, nan));
  std::vector<double> re, im;
  std::vector<double> power(count), frequency(count);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const auto [f, h] = targets[t];
    const std::size_t m0 = vorn_base::to_usize(std::floor((f - h) / delta));
    const std::size_t m1 = std::min(vorn_base::to_usize(std::ceil((f + h) / delta)), half_n);
    // The stride must divide every point's offsets (multiples of 48 at 48 kHz).
    std::size_t stride = 1;
    // Takes the largest power of two that divides both offsets and still leaves room for the
    // band's bins, which would otherwise fold onto each other. At 48 kHz the offsets 48 and 240
    // allow 16; at 44.1 kHz, 44 and 220 allow 4.
    for (std::size_t d = 16; d > 1; d /= 2)
      if (half % d == 0 && hop % d == 0 && m1 >= m0 && m1 - m0 + 1 <= n / d) {
        stride = d;
        break;
      }
    const std::size_t len = n / stride;
    re.assign(len, 0.0);
    im.assign(len, 0.0);
    for (std::size_t m = m0; m <= m1 && m1 >= m0; ++m) {
      const double u = std::abs(static_cast<double>(m) * delta - f) / h;
      // The band is flat over its inner 80 percent and falls smoothly to zero at the edge, with
      // half weight at u = 0.9. The factor 2 below makes up for the negative frequencies, which
      // are left out.
      const double w = u <= 0.8 ? 1.0 : 0.5 + 0.5 * std::cos((u - 0.8) * pi / 0.2);
      const std::complex<double> v = 2.0 * w * spectrum[m];
      re[(m - m0) % len] += v.real();
      im[(m - m0) % len] += v.imag();
    }
    if (len >= 2) dsp::Fft::shared(len)->run(re, im, true);
    // z[j] at a multiple j of the stride: the short inverse (scaled by 1/len,
    // so 1/stride more) turned back up by the shift of m0 bins.
    const double scale = 1.0 / static_cast<double>(stride);
    const auto z = [&](std::size_t j) {
      const std::complex<double> v(re[j / stride] * scale, im[j / stride] * scale);
      const double angle = 2 * pi * static_cast<double>(m0) * static_cast<double>(j % n) / static_cast<double>(n);
      return v * std::polar(1.0, angle);
    };
    double noise = 0;
    for (std::size_t k = 0; k < noise_spectrum.size(); ++k)
      if (std::abs(static_cast<double>(k) * rate / 2048.0 - f) <= h) noise += noise_spectrum[k];
    noise *= 100;
    // Takes out the phase a steady tone at `f` gains over the lag, so what is left is only the
    // deviation. With a lag of 96 samples at 48 kHz, up to 250 Hz either way can be read before
    // the phase wraps.
    const std::complex<double> turn = std::polar(1.0, -2 * pi * f * static_cast<double>(lag) / rate);
    double weighted = 0, total = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t c = g + k * hop;
      const std::complex<double> q = std::conj(z(c - half)) * z(c + half);
      const double phi = std::arg(q * turn);
      frequency[k] = f + phi / (2 * pi * static_cast<double>(lag) / rate);
      power[k] = std::norm(z(c));
      weighted += power[k] * frequency[k];
      total += power[k];
    }
    const double med = dsp::quantile(power, 0.5);
    // Each partial is measured against its own power-weighted mean. In cents all harmonics of a
    // note move alike, so the deviations can be averaged across partials without knowing their
    // numbers.
    const double mean_f = weighted / std::max(total, 1e-300);
    for (std::size_t k = 0; k < count; ++k) {
      const double d = 1200 * std::log2(frequency[k] / mean_f);
      // A point counts only if it is not faint for its partial, stands clear of the noise in its
      // band and lies within 150 cents of the mean. Refused points add no power and stay NaN in
      // the partial's track.
      if (power[k] > 0.2 * med && 0.5 * power[k] > noise && frequency[k] > 0 && std::abs(d) < 150) {
        deviation[k] += power[k] * d;
        power_sum[k] += power[k];
        out.tracks[t][k] = d;
      }
    }
  }
  std::size_t stop = count;
  // Cuts the track where the summed power falls by more than 12 dB within ten points, about 50 ms,
  // as when a note is damped. A point refused in every partial has zero power and also ends the
  // track here.
  for (std::size_t k = 10; k < count; ++k)
    if (power_sum[k - 10] > 0 && power_sum[k] < std::pow(10.0, -1.2) * power_sum[k - 10]) {
      stop = k;
      break;
    }
  std::vector<std::vector<double>> tracks(targets.size());
  // Twenty points, about 100 ms, are dropped at both ends. Points with no power are skipped, so
  // the times may have gaps, and the fits use the stored times rather than an even spacing.
  for (std::size_t k = 20; k + 20 < stop; ++k) {
    if (!(power_sum[k] > 0)) continue;
    out.times.push_back(static_cast<double>(first + g + k * hop) / rate);
    out.cents.push_back(deviation[k] / power_sum[k]);
    for (std::size_t t = 0; t < targets.size(); ++t) tracks[t].push_back(out.tracks[t][k]);
  }
  out.tracks = std::move(tracks);
  if (out.cents.size() > 9) {
    const double med = dsp::quantile(out.cents, 0.5);
    std::vector<double> spread(out.cents.size());
    for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = std::abs(out.cents[i] - med);
    const double mad = dsp::quantile(spread, 0.5);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.cents.size(); ++i) {
      // With a median deviation of 2 cents, points more than 18.8 cents from the median are
      // dropped. The extra 1 keeps small departures when that deviation is 0. Compacting in place
      // works because `kept` never passes `i`, and the tracks are moved along so that they stay
      // aligned with the times.
      if (spread[i] > 8.8956 * mad + 1) continue;
      out.times[kept] = out.times[i];
      out.cents[kept] = out.cents[i];
      for (auto& track : out.tracks) track[kept] = track[i];
      ++kept;
    }
    out.times.resize(kept);
    out.cents.resize(kept);
    for (auto& track : out.tracks) track.resize(kept);
  }
  // At least 120 points must be left after the cuts. Callers rely on this when they read the first
  // and last time without a check.
  if (!(static_cast<double>(out.cents.size()) * 0.005 >= 0.6)) return std::nullopt;
  return out;
}

std::vector<double> detrend(std::span<const double> times, std::span<const double> values) {
  const std::size_t n = std::min(times.size(), values.size());
  std::vector<double> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  if (n == 0) return out;
  double mt = 0;
  for (std::size_t i = 0; i < n; ++i) mt += times[i];
  mt /= static_cast<double>(n);
  double stt = 0, sty = 0, sy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = times[i] - mt;
    stt += d * d, sty += d * values[i], sy += values[i];
  }
  // When all times coincide, as with a single point, no slope can be fitted, and the values come
  // back unchanged, with their mean still in them.
  if (!(stt > 0)) return {values.begin(), values.end()};
  const double c0 = sy / static_cast<double>(n), c1 = sty / stt;
  for (std::size_t i = 0; i < n; ++i) out[i] = values[i] - (c0 + c1 * (times[i] - mt));
  return out;
}

Normal normal(std::span<const double> times, std::span<const double> values, double rate) {
  const std::size_t n = std::min(times.size(), values.size());
  std::vector<double> s(n), c(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double angle = 2 * pi * rate * times[i];
    s[i] = std::sin(angle), c[i] = std::cos(angle);
  }
  // The sine and cosine are detrended as well as the values, which equals fitting offset, slope
  // and movement together. Otherwise the line would swallow part of a slow movement in a short
  // note and its depth would read too low.
  const auto ds = detrend(times.subspan(0, n), s), dc = detrend(times.subspan(0, n), c);
  const auto dy = detrend(times.subspan(0, n), values.subspan(0, n));
  Normal out;
  for (std::size_t i = 0; i < n; ++i) {
    out.sss += ds[i] * ds[i], out.ssc += ds[i] * dc[i], out.scc += dc[i] * dc[i];
    out.sys += dy[i] * ds[i], out.syc += dy[i] * dc[i], out.syy += dy[i] * dy[i];
  }
  return out;
}

Own own_at(const Series& s, double rate) {
  const Normal sums = normal(s.times, s.cents, rate);
  const auto [a, b, det] = solve(sums);
  // What the fit leaves unexplained. Rounding can push it slightly below zero, hence the limit
  // before the variance.
  const double residual = sums.syy - (a * sums.sys + b * sums.syc);
  const double n = static_cast<double>(std::min(s.times.size(), s.cents.size()));
  const double span = s.times.empty() ? 0.0 : s.times.back() - s.times.front();
  const double variance = n > 0 ? std::max(residual / n, 0.0) : 0.0;
  // Neighbouring points are not independent, so four 5 ms points count as one: 400 points give
  // 100.
  const double dof = std::max(n * 0.005 / 0.02, 1.0);
  Own o;
  o.hz = rate;
  o.depth = std::sqrt(a * a + b * b);
  o.phase = std::atan2(b, a);
  // For 400 points of variance 4, with both square sums at 200 and no cross term, this gives
  // sqrt(200 * 4 * 4 / 40000), about 0.28 cents. A singular fit gets an infinite error, so it
  // fails every test that the depth exceeds a multiple of the error.
  o.depth_error = det > 1e-12 ? std::sqrt((sums.sss + sums.scc) * 0.5 * variance * (n / dof) / det) : inf;
  // The rate is known better the deeper the movement and the longer the note. The small lower
  // limits keep a flat or momentary track from dividing by zero.
  o.hz_error = std::sqrt(variance) * std::sqrt(12 / dof) / (std::max(o.depth, 1e-9) * 2 * pi * std::max(span, 0.005));
  o.centre_s = s.times.empty() ? 0.0 : (s.times.front() + s.times.back()) / 2;
  o.cycles = std::max(span, 0.005) * rate;
  return o;
}

std::optional<Scan> scan(std::span<const Series> list, double lowest, double highest, double step) {
  if (highest + 1e-9 < lowest || !(step > 0)) return std::nullopt;
  const auto fit = [&](double f) {
    const Normal sums = joint(list, f);
    const auto [a, b, det] = solve(sums);
    const bool singular = std::abs(det) < 1e-12;
    // The share of the squared cents that the fit accounts for; the scan picks its rate by this,
    // not by depth. A singular rate explains nothing.
    const double explained = singular ? 0.0 : a * sums.sys + b * sums.syc;
    return Scan{f, singular ? 0.0 : std::sqrt(a * a + b * b), explained, sums.syy - explained};
  };
  std::optional<Scan> best;
  for (std::size_t i = 0;; ++i) {
    const double f = lowest + static_cast<double>(i) * step;
    if (!(f <= highest + 1e-9)) break;
    const Scan s = fit(f);
    if (!best || s.explained > best->explained) best = s;
  }
  if (!best) return std::nullopt;
  const double centre = best->rate;
  // The second pass covers one step to either side of the best rate in tenths of a step. It is not
  // held to the search range, so the result may lie slightly outside it and callers with strict
  // bounds must check again.
  for (std::size_t i = 0;; ++i) {
    const double f = centre - step + static_cast<double>(i) * step / 10;
    if (!(f <= centre + step)) break;
    const Scan s = fit(f);
    if (s.explained > best->explained) best = s;
  }
  return best;
}

// Fits one shared sine and cosine and removes it from `cents` only. The per-partial `tracks` keep
// the movement, so `partial_fits` sees it even after a subtraction.
void subtract(std::span<Series> list, double rate) {
  const auto [a, b, det] = solve(joint(list, rate));
  for (auto& s : list)
    for (std::size_t i = 0; i < std::min(s.times.size(), s.cents.size()); ++i) {
      const double angle = 2 * pi * rate * s.times[i];
      s.cents[i] -= a * std::sin(angle) + b * std::cos(angle);
    }
}

std::vector<Own> partial_fits(const Series& s, double rate) {
  std::vector<Own> out;
  for (const auto& track : s.tracks) {
    Series kept;
    for (std::size_t i = 0; i < std::min(track.size(), s.times.size()); ++i)
      if (std::isfinite(track[i])) kept.times.push_back(s.times[i]), kept.cents.push_back(track[i]);
    // A partial needs valid points for at least 60 percent of the times, so 120 of 200. Only fits
    // at least three errors deep are returned.
    if (kept.times.size() * 10 < 6 * s.times.size()) continue;
    const Own o = own_at(kept, rate);
    if (o.depth >= 3 * o.depth_error) out.push_back(o);
  }
  return out;
}

std::optional<Common> common(std::size_t total_points, std::span<const Series> list, double lowest, double highest,
                             double step) {
  const auto found = scan(list, lowest, highest, step);
  if (!found) return std::nullopt;
  const Normal sums = joint(list, found->rate);
  const auto [a, b, det] = solve(sums);
  const double residual = sums.syy - (a * sums.sys + b * sums.syc);
  const double n = static_cast<double>(std::max<std::size_t>(total_points, 1));
  const double dof = std::max(n * 0.005 / 0.02, 1.0);
  // The depth that scatter alone would give. With a mean square residual of 4 over 800 points it
  // is sqrt(2 / 200) * 2 = 0.2 cents. A depth of 2 is ten times that and scores (10 - 4) / 12 =
  // 0.5, and the limit returned is 0.8.
  const double u = std::sqrt(2 / dof) * std::sqrt(residual / n);
  const double confidence = std::clamp((found->depth / std::max(u, 1e-9) - 4) / 12, 0.0, 1.0);
  return Common{found->rate, found->depth, std::isnan(confidence) ? 0.0 : confidence, a, b, 4 * u};
}

// Tests whether the chosen series carry one movement of the same rate, depth and phase. `coherent`
// has three outcomes: true, false, and empty when too few series show the movement to tell.
// Callers treat empty differently from false.
Process one_process(std::span<const Series> list, std::span<const std::size_t> indices, bool check_rates, double x) {
  std::vector<Series> chosen;
  for (std::size_t i : indices)
    if (i < list.size()) chosen.push_back(list[i]);
  double sigma_f = 0;
  if (check_rates) {
    std::vector<Own> fits;
    for (const auto& s : chosen) {
      const auto found = scan(std::span(&s, 1), x - 0.3, x + 0.3, 0.01);
      if (!found) continue;
      const Own o = own_at(s, found->rate);
      if (o.depth >= 3 * o.depth_error) fits.push_back(o);
    }
    if (fits.size() >= 2) {
      double sw = 0, swf = 0;
      for (const auto& o : fits) {
        const double w = 1 / std::pow(std::max(o.hz_error, 1e-6), 2);
        sw += w, swf += w * o.hz;
      }
      const double mean = swf / sw;
      // Rates that disagree settle the matter before any phase is compared. With a mean of 5 Hz
      // and an error of 0.05 Hz, a note may be off by up to 0.2 Hz.
      for (const auto& o : fits)
        if (std::abs(o.hz - mean) > 3 * o.hz_error + 0.01 * mean) return {fits.size(), 0, mean, -inf, false};
      x = mean;
      // The uncertainty of the shared rate, which lets phases drift apart with distance in time
      // below. It stays 0 when rates are not checked or fewer than two series give a clear one.
      sigma_f = 1 / std::sqrt(sw);
    }
  }
  const auto [a, b, det] = solve(joint(chosen, x));
  const double joint_depth = std::sqrt(a * a + b * b);
  std::vector<Own> kept;
  for (const auto& s : chosen) {
    const Own o = own_at(s, x);
    if (o.cycles >= 0.5) kept.push_back(o);
  }
  if (kept.empty()) return {0, 0, x, 0, std::nullopt};
  const auto weight = [](const Own& o) { return 1 / std::pow(std::max(o.depth_error, 1e-6), 2); };
  double sw = 0, swd = 0, swt = 0, all_w = 0;
  for (const auto& o : kept) {
    all_w += weight(o), swt += weight(o) * o.centre_s;
    if (o.depth >= 3 * o.depth_error) sw += weight(o), swd += weight(o) * o.depth;
  }
  const double own_depth = sw > 0 ? swd / sw : 0.0;
  // Notes with opposing phases cancel in the joint fit and leave a depth near zero. Taking the
  // larger of the joint and the notes' own mean depth keeps such notes counted as showing a
  // movement.
  const double m = std::isnan(own_depth) ? joint_depth : std::max(joint_depth, own_depth);
  const double centre = swt / all_w;
  std::vector<double> scatter(kept.size());
  for (std::size_t j = 0; j < kept.size(); ++j) {
    const Own& o = kept[j];
    // Adds up, as squares, the phase drift from the uncertain rate, an allowance for series under
    // two cycles, a quarter of the joint depth and the series' own error. With depth 4, one cycle,
    // no drift and an error of 0.5, this is sqrt(4 + 1 + 0.25), about 2.3.
    scatter[j] = std::sqrt(std::pow(std::abs(o.centre_s - centre) * 2 * pi * sigma_f * joint_depth, 2) +
                           std::pow(std::max(2 - o.cycles, 0.0) * joint_depth / 2, 2) + std::pow(joint_depth / 4, 2) +
                           o.depth_error * o.depth_error);
  }
  std::vector<std::size_t> showing;
  for (std::size_t j = 0; j < kept.size(); ++j)
    if (scatter[j] <= m) showing.push_back(j);
  if (showing.empty()) return {0, 0, x, 0, std::nullopt};
  std::complex<double> sum = 0;
  double wsum = 0;
  for (std::size_t j : showing) {
    // Phases are added as arrows weighted by depth and precision: equal phases give a coherence of
    // 1, evenly spread ones give near 0.
    const double w = kept[j].depth / (scatter[j] * scatter[j]);
    sum += w * std::polar(1.0, kept[j].phase);
    wsum += w;
  }
  const double coherence = wsum > 0 ? std::abs(sum) / wsum : 0.0;
  // One series has nothing to agree or disagree with, so the answer is left open rather than
  // false.
  if (showing.size() == 1 || !(m > 0)) return {showing.size(), coherence, x, 0, std::nullopt};
  double chi2 = 0;
  bool each_within = true;
  std::vector<double> deviations(kept.size());
  for (std::size_t j = 0; j < kept.size(); ++j) {
    // The series' sine and cosine amplitudes are compared with the joint ones, so a difference in
    // depth and one in phase both count, measured in units of scatter.
    const double aj = kept[j].depth * std::cos(kept[j].phase), bj = kept[j].depth * std::sin(kept[j].phase);
    deviations[j] = std::hypot(aj - a, bj - b) / scatter[j];
    chi2 += deviations[j] * deviations[j];
    if (!(deviations[j] <= 3.5)) each_within = false;
  }
  // Every series brings two amplitudes and the joint fit uses up two. Five series give 8, and
  // their squared deviations may then total 8 + 3 * 4 = 20.
  const double nu = 2.0 * static_cast<double>(kept.size() - 1);
  const bool coherent = joint_depth > 0 && chi2 <= nu + 3 * std::sqrt(2 * nu) && each_within && coherence >= 0.7;
  double llr = -inf;
  if (coherent) {
    // The evidence that equal phases are no coincidence: the tighter a series pins its phase, the
    // larger its term, never below 0. The largest term is left out, because one series only sets
    // the phase the others are held to. Five series with scatter at a third of the depth give 4 *
    // 0.85, about 3.4.
    std::vector<double> terms;
    for (std::size_t j : showing)
      terms.push_back(std::log(pi / std::min(3 * scatter[j] / std::max(joint_depth, 1e-9) + 0.35, pi)));
    std::sort(terms.begin(), terms.end());
    llr = 0;
    for (std::size_t i = 0; i + 1 < terms.size(); ++i) llr += terms[i];
  }
  if (debug_enabled()) {
    std::string fits;
    for (std::size_t j = 0; j < kept.size(); ++j)
      fits += (j ? ", " : "") + fixed(kept[j].depth, 2) + "c@" + fixed(kept[j].phase, 2) + "\u00b1" +
              fixed(kept[j].depth_error, 2) + " t" + fixed(kept[j].centre_s, 1) + " dev " + fixed(deviations[j], 1);
    debug_line("  process at " + fixed(x, 2) + " Hz: joint " + fixed(joint_depth, 2) + " own " + fixed(own_depth, 2) +
               " | " + fits + " | chi2 " + fixed(chi2, 1) + " of " + vorn_base::format_decimal(nu));
  }
  return {showing.size(), coherence, x, llr, coherent};
}

namespace {

struct Candidate {
  std::size_t series;
  Own fit;
};

// The shared movement's decision: an estimate, or an issue and nothing.
std::optional<Estimate> decide(const std::string& name, const Common& found, bool check_rates,
                               std::span<const Series> list, std::vector<Issue>& issues) {
  std::vector<std::size_t> all(list.size());
  std::iota(all.begin(), all.end(), 0);
  const Process q = one_process(list, all, check_rates, found.rate);
  debug_line(name + " " + fixed(found.rate, 2) + " Hz \u00b1" + fixed(found.depth, 2) + " c: " + debug_text(q));
  const std::string what = "attitude." + name;
  Estimate e{found.rate, found.depth, found.confidence, found.sin, found.cos, q.showing};
  if (q.coherent == true) {
    e.confidence = found.confidence * std::clamp(q.coherence, 0.0, 1.0);
    return e;
  }
  // Undecided splits three ways: a lone series gives the estimate at half confidence, several
  // series of which some show the movement give it as it stands, and none showing it gives an
  // issue and no estimate.
  if (!q.coherent) {
    if (list.size() <= 1) {
      e.confidence = found.confidence * 0.5;
      issues.push_back(Issue::create(what, name + " (" + fixed(found.rate, 2) + " Hz, \u00b1" + fixed(found.depth, 1) +
                                               " cents) is read from one note, which cannot show that it runs on "
                                               "through every note as a tape's does: half confidence"));
      return e;
    }
    if (q.showing > 0) return e;
    issues.push_back(Issue::create(what, "a pitch movement at " + fixed(found.rate, 2) + " Hz (\u00b1" +
                                             fixed(found.depth, 2) + " cents) that no single note shows on its own: not taken as a tape's " + name));
    return std::nullopt;
  }
  // Reached only when the notes clearly disagree, so the movement is put down to the notes and not
  // reported as shared.
  issues.push_back(Issue::create(what, "a pitch movement at " + fixed(found.rate, 2) + " Hz (\u00b1" + fixed(found.depth, 1) +
                                           " cents) does not keep one rate, depth and phase from note to note, so it is "
                                           "the notes' own (a performer's or an instrument's), not a tape's " + name));
  return std::nullopt;
}

}  // namespace

Modulation analyze(const Signal& signal, std::span<const notes::Note> notes, std::span<const double> release_times,
                   std::span<const double> noise_spectrum) {
  Modulation out;
  const bool debug = debug_enabled();
  std::vector<Series> list;
  for (const auto& note : notes)
    if (offered(note))
      if (auto s = series(note, signal, release_times, noise_spectrum)) list.push_back(std::move(*s));
  if (debug)
    for (const auto& s : list) {
      std::string values;
      for (std::size_t i = 0; i < s.cents.size(); i += 20) values += (i ? " " : "") + fixed(s.cents[i], 1);
      debug_line("series note " + std::to_string(s.note) + " " + fixed(s.times.front(), 2) + "-" + fixed(s.times.back(), 2) +
                 " s, sd " + fixed(rms_of_detrended(s), 2) + ": " + values);
    }
  // The limits are set to NaN rather than left at a number, which would read as a measured bound.
  if (list.empty()) {
    out.issues.push_back(Issue::create("attitude.wow_flutter",
                                       "no clean note sustains a second or more, so wow and flutter are not measured"));
    out.residual_cents = nan;
    out.wow_limit_cents = nan;
    out.flutter_limit_cents = nan;
    return out;
  }
  std::size_t total = 0;
  for (const auto& s : list) total += s.cents.size();
  out.seconds_used = static_cast<double>(total) * 0.005;

  std::vector<Candidate> candidates;
  std::vector<std::optional<Own>> swings(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The search starts at 3 Hz but candidates must reach 3.5, so a slower movement finds its best
    // rate below the limit and is refused. A candidate's depth must also be eight times its error.
    const auto found = scan(std::span(&list[i], 1), 3, 9, 0.05);
    if (!found) continue;
    const Own o = own_at(list[i], found->rate);
    swings[i] = o;
    if (o.hz >= 3.5 && o.hz <= 9 && o.depth >= 8 * o.depth_error) candidates.push_back({i, o});
  }
  std::optional<Process> shared;
  double theta = 0;
  if (!candidates.empty()) {
    std::vector<double> rates, depths;
    for (const auto& c : candidates) rates.push_back(c.fit.hz), depths.push_back(c.fit.depth);
    std::vector<std::size_t> all(list.size());
    std::iota(all.begin(), all.end(), 0);
    // All series are judged, not just the candidates, so notes that do not swing can speak against
    // a shared movement.
    shared = one_process(list, all, true, dsp::quantile(rates, 0.5));
    const double q = dsp::quantile(depths, 0.5) / 5;
    // The evidence demanded rises with depth: a median of 5 cents needs log(2) = 0.69, 10 cents
    // log(17) = 2.83 and 20 cents log(257) = 5.55. A wide swing is taken as vibrato unless many
    // notes agree on its phase.
    theta = std::log(std::pow(q, 4) + 1);
  }
  if (debug) {
    std::string text = "swings [";
    for (std::size_t i = 0; i < swings.size(); ++i) {
      text += i ? ", " : "";
      text += swings[i] ? "Some((" + number(swings[i]->hz) + ", " + number(swings[i]->depth) + ", " +
                              number(swings[i]->depth / swings[i]->depth_error) + "))"
                        : std::string("None");
    }
    debug_line(text + "] process " + (shared ? "Some(" + debug_text(*shared) + ")" : std::string("None")));
  }
  bool vibrato_path = !candidates.empty();
  if (!candidates.empty()) {
    bool agree = true;
    for (const auto& c : candidates) {
      const auto fits = partial_fits(list[c.series], c.fit.hz);
      if (fits.empty()) continue;
      // The partial with the smallest error is the yardstick. The others must match it in depth,
      // within 0.6 to 1.67 times, and in phase.
      const Own* ref = &fits[0];
      for (const auto& f : fits)
        if (f.depth_error < ref->depth_error) ref = &f;
      for (const auto& f : fits) {
        const double ratio = f.depth / std::max(ref->depth, 1e-9);
        double d = f.phase - ref->phase;
        // Wraps the phase difference into -pi to pi, so 6 radians becomes -0.28 and nearly equal
        // phases do not look far apart.
        d -= 2 * pi * std::floor((d + pi) / (2 * pi));
        if (!(ratio >= 0.6 && ratio <= 1.6666666666666667) ||
            !(std::abs(d) <= 3 * (f.depth_error / f.depth + ref->depth_error / ref->depth) + 0.5))
          agree = false;
      }
    }
    // Swings escape the vibrato branch only if the partials agree, the notes are coherent and the
    // evidence passes the threshold. They then stay in the tracks for the flutter search to find.
    if (agree && shared && shared->coherent == true && shared->llr > theta) vibrato_path = false;
  }
  struct Entry {
    double rate, depth, confidence;
  };
  std::vector<Entry> vibrato;
  if (vibrato_path) {
    for (const auto& c : candidates) {
      // A reference, because the swing is removed from the list itself and the later searches must
      // work on what is left.
      Series& s = list[c.series];
      const double f = c.fit.hz;
      double depth = c.fit.depth;
      for (const auto& p : partial_fits(s, f))
        if (!std::isnan(p.depth)) depth = std::max(depth, p.depth);
      vibrato.push_back({f, depth, std::clamp((c.fit.depth / c.fit.depth_error - 4) / 12, 0.0, 1.0)});
      out.vibrato_notes.push_back(s.note);
      double mean_t = 0;
      for (double t : s.times) mean_t += t;
      mean_t /= static_cast<double>(s.times.size());
      // Offset, slope, sine and cosine, and the last two multiplied by time, which let the swing's
      // depth and phase change along the note. Only the last four are subtracted, so the note's
      // offset and drift remain.
      std::vector<std::vector<double>> columns(6, std::vector<double>(s.times.size()));
      for (std::size_t i = 0; i < s.times.size(); ++i) {
        const double dt = s.times[i] - mean_t, angle = 2 * pi * f * s.times[i];
        columns[0][i] = 1, columns[1][i] = dt, columns[2][i] = std::sin(angle), columns[3][i] = std::cos(angle);
        columns[4][i] = dt * columns[2][i], columns[5][i] = dt * columns[3][i];
      }
      if (const auto k = dsp::least_squares(columns, s.cents)) {
        for (std::size_t i = 0; i < s.cents.size(); ++i)
          s.cents[i] -= (*k)[2] * columns[2][i] + (*k)[3] * columns[3][i] + (*k)[4] * columns[4][i] + (*k)[5] * columns[5][i];
      } else {
        // When those six columns cannot be solved, a swing of constant depth is removed instead.
        subtract(std::span(&s, 1), f);
      }
    }
    if (shared && !shared->coherent && !vibrato.empty())
      out.issues.push_back(Issue::create(
          "attitude.wow_flutter",
          "only one note swings (" + fixed(vibrato[0].rate, 1) + " Hz, \u00b1" + fixed(vibrato[0].depth, 0) +
              " cents) and no other note could show whether the swing keeps one phase from note to note (a tape's "
              "flutter does, a performer's vibrato restarts with each note): taken as vibrato, not tape"));
  }
  double v = 0;
  if (!vibrato.empty()) {
    std::vector<double> rates, depths;
    double miss = 1;
    // `miss` is the chance that every note is wrong, taking them as independent: two notes at 0.5
    // leave 0.25 and give 0.75. The cap of 0.95 applies before the halving for an undecided
    // process.
    for (const auto& e : vibrato) rates.push_back(e.rate), depths.push_back(e.depth), miss *= 1 - e.confidence;
    Estimate e;
    e.rate_hz = dsp::quantile(rates, 0.5);
    e.depth_cents = dsp::quantile(depths, 0.5);
    e.confidence = std::min(1 - miss, 0.95);
    if (shared && !shared->coherent) e.confidence *= 0.5;
    e.showing = vibrato.size();
    out.vibrato = e;
    // Subtraction is not perfect, so wow and flutter must exceed 3 percent of the vibrato's depth:
    // 50 cents of vibrato raises the floor to 1.5 cents.
    v = 0.03 * e.depth_cents;
  }
  const bool several = list.size() >= 2;
  // A single note must show at least 3 cents of wow, while several notes backing each other need
  // only 0.3. For flutter the base floor is at most 1 cent.
  const double wow_floor = std::max(v, several ? 0.3 : 3.0);
  const double flutter_floor = std::max(v, std::min(wow_floor, 1.0));

  double longest = 0;
  for (const auto& s : list) longest = std::max(longest, s.times.back() - s.times.front());
  // The longest series must hold half a cycle, or a whole one when it is alone, and the search
  // never goes below 0.3 Hz. One series of 2 s starts at 0.5 Hz.
  const double lowest = std::max((several ? 0.5 : 1.0) / longest, 0.3);
  out.wow_limit_cents = nan;
  if (const auto found = common(total, list, lowest, 3, 0.01)) {
    out.wow_limit_cents = found->limit;
    if (found->confidence > 0 && found->depth >= wow_floor) {
      out.wow = decide("wow", *found, false, list, out.issues);
      // Removed before the flutter search so that wow does not swell the scatter flutter is
      // measured against.
      if (out.wow) subtract(list, out.wow->rate_hz);
    }
  }
  double smallest = inf;
  for (const auto& s : list) smallest = std::min(smallest, s.max_rate_hz);
  // The range must suit every series, so the most limited one decides: a chord's 18 Hz gives 16.2.
  // If this falls under 3 Hz the scan returns nothing and the limit stays NaN.
  const double highest = std::min(0.9 * smallest, 20.0);
  out.flutter_limit_cents = nan;
  if (const auto found = common(total, list, 3, highest, 0.02)) {
    out.flutter_limit_cents = found->limit;
    bool go = found->confidence > 0 && found->depth >= flutter_floor;
    // Guards against reporting what is left of the vibrato, or its second harmonic, as flutter.
    // Vibrato at 5.5 Hz rules out rates between 5 and 6 Hz and between 10.2 and 11.8 Hz.
    if (go && out.vibrato)
      go = !(std::abs(out.vibrato->rate_hz - found->rate) < 0.5) && !(std::abs(2 * out.vibrato->rate_hz - found->rate) < 0.8);
    if (go) {
      out.flutter = decide("flutter", *found, true, list, out.issues);
      if (out.flutter) subtract(list, out.flutter->rate_hz);
    }
  }
  for (const auto& [name, estimate, limit] :
       {std::tuple{std::string("wow"), &out.wow, out.wow_limit_cents},
        std::tuple{std::string("flutter"), &out.flutter, out.flutter_limit_cents}}) {
    // A limit that is not finite means no search took place, so there is no bound to report. A
    // movement that was refused already has its issue and gets no second one.
    if (*estimate || !std::isfinite(limit)) continue;
    const std::string what = "attitude." + name;
    if (std::any_of(out.issues.begin(), out.issues.end(), [&](const Issue& i) { return i.what == what; })) continue;
    out.issues.push_back(Issue::create(what, "no " + name + " stands out of the pitch track's scatter: under " +
                                                 fixed(limit, 1) + " cents if any"));
  }
  // Runs after all subtractions, so it is the scatter that vibrato, wow and flutter do not
  // explain.
  double squares = 0;
  for (const auto& s : list)
    for (double d : detrend(s.times, s.cents)) squares += d * d;
  out.residual_cents = std::sqrt(squares / static_cast<double>(std::max<std::size_t>(total, 1)));
  out.notes_used = list.size();
  // Grows with the seconds of track used and levels off at three: 1.5 s gives 0.425, and 3 s or
  // more gives 0.85.
  out.confidence = 0.85 * std::min(out.seconds_used / 3, 1.0);
  return out;
}

}  // namespace vorn_instrument_lab::capture::modulation
