#include "instrument-lab/src/capture/multi_pitch.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::notes {

namespace {

constexpr double stiffness[] = {-0.0002, -0.00005, 0.0, 0.0001, 0.0003, 0.0008};

// Rounding half away from zero; in the range of harmonic numbers without the
// library call, whose result it equals there (x minus its whole part is exact).
std::size_t round_count(double x) {
  if (x >= 0.0 && x < 1e15) {
    const auto whole = static_cast<std::size_t>(x);
    return x - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
  }
  return vorn_base::to_usize(std::round(x));
}

// The harmonic number a peak sits nearest to under stiffness b, settled in three steps.
std::size_t harmonic_of(double h, double f0, double b) {
  std::size_t n = std::max<std::size_t>(1, round_count(h / f0));
  for (int r = 0; r < 3; ++r) {
    const double dn = static_cast<double>(n);
    n = std::max<std::size_t>(1, round_count(h / (f0 * std::sqrt(1.0 + b * dn * dn))));
  }
  return n;
}

double tolerance(double h, double f0) {
  const double wide = 0.35 * f0, narrow = 0.006 * h + 0.03 * f0;
  return std::isnan(wide) ? narrow : std::min(narrow, wide);
}

bool on_series(double h, double f0, double b, std::size_t n) {
  const double dn = static_cast<double>(n);
  return std::abs(h - dn * f0 * std::sqrt(1.0 + b * dn * dn)) <= tolerance(h, f0);
}

// A series without its fundamental that leaves out a peak between its second
// and third harmonics with a tenth of its second harmonic's power: that peak
// is a note's own fundamental, and the series is the phantom root an octave
// below a triad, taking the root and fifth as its second and third harmonics
// and the third's octave as its fifth. A tone that truly lacks its fundamental
// has nothing of that strength there.
bool steps_over_a_note(std::span<const SpectralPeak> peaks, const HarmonicSeries& s, double f0) {
  const auto second = std::find(s.harmonics.begin(), s.harmonics.end(), 2u);
  if (second == s.harmonics.end()) return false;
  const double level = peaks[s.peaks[static_cast<std::size_t>(second - s.harmonics.begin())]].power;
  for (std::size_t p = 0; p < peaks.size(); ++p) {
    if (std::find(s.peaks.begin(), s.peaks.end(), p) != s.peaks.end()) continue;
    const double h = peaks[p].hz;
    if (h > 2.0 * f0 + tolerance(h, f0) && h < 3.0 * f0 - tolerance(h, f0) && peaks[p].power >= 0.1 * level)
      return true;
  }
  return false;
}

}  // namespace

HarmonicSeries series(std::span<const SpectralPeak> peaks, double f0) {
  HarmonicSeries best;
  double best_total = -1.0;
  for (double b : stiffness) {
    std::vector<std::size_t> numbers, indices;
    std::vector<double> powers;
    for (std::size_t p = 0; p < peaks.size(); ++p) {
      const double h = peaks[p].hz;
      const std::size_t n = harmonic_of(h, f0, b);
      if (n > 30 || !on_series(h, f0, b, n)) continue;
      const auto at = std::find(numbers.begin(), numbers.end(), n);
      if (at != numbers.end()) {
        const auto i = static_cast<std::size_t>(at - numbers.begin());
        if (peaks[p].power > powers[i]) indices[i] = p, powers[i] = peaks[p].power;
      } else {
        numbers.push_back(n);
        indices.push_back(p);
        powers.push_back(peaks[p].power);
      }
    }
    const double total = std::accumulate(powers.begin(), powers.end(), 0.0);
    if (total > 1.02 * best_total) {
      best_total = total;
      best = {indices, numbers, b};
    }
  }
  return best;
}

MultiPitch multi_pitch(const pitch::Spectrum& spectrum, const AnalysisSettings& range, double band_limit) {
  MultiPitch out;
  const auto& db = spectrum.db;
  const std::size_t count = db.size();
  if (count < 4 || !(spectrum.bin_hz > 0)) return out;
  const double limit = std::min(band_limit, 10000.0);
  const std::size_t hi = std::min(count - 3, vorn_base::to_usize(limit / spectrum.bin_hz));
  const std::size_t lo = vorn_base::to_usize(30.0 / spectrum.bin_hz);
  if (lo >= hi) return out;
  const double top = *std::max_element(db.begin() + static_cast<std::ptrdiff_t>(lo), db.begin() + static_cast<std::ptrdiff_t>(hi));
  const double floor = top - 50.0;
  const std::size_t w = std::max<std::size_t>(vorn_base::to_usize(25.0 / spectrum.bin_hz), 4);

  std::vector<SpectralPeak> peaks;
  std::vector<double> scratch;
  for (std::size_t i = std::max<std::size_t>(lo, 2); i < hi; ++i) {
    const double v = db[i];
    if (!(v >= floor) || !(v > db[i - 1]) || v < db[i + 1] || v < db[i - 2] || v < db[i + 2]) continue;
    const std::size_t a = i - std::min(w, i), b = std::min(count, i + w + 1);
    if (!(v >= dsp::median(std::span(db).subspan(a, b - a)) + 10.0)) continue;
    const auto p = dsp::parabolic(db, i);
    peaks.push_back({(static_cast<double>(i) + p.offset) * spectrum.bin_hz, std::pow(10.0, p.value / 10.0)});
  }
  double total = 0;
  for (const auto& p : peaks) total += p.power;
  total = std::max(total, 1e-300);

  for (int round = 0; round < 6; ++round) {
    std::vector<std::size_t> order(peaks.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return peaks[a].power > peaks[b].power; });
    struct Candidate {
      double power, fundamental;
      std::size_t matched;
      bool first;  // harmonic 1 matched
      bool run;    // harmonics 2 to 8 all matched
    };
    std::vector<Candidate> candidates;
    for (std::size_t r = 0; r < std::min<std::size_t>(10, order.size()); ++r) {
      for (int x = 1; x <= 4; ++x) {
        const double f0 = peaks[order[r]].hz / static_cast<double>(x);
        if (f0 < 0.97 * range.lowest_hz || f0 > 1.03 * range.highest_hz) continue;
        const auto s = series(peaks, f0);
        auto has = [&](std::size_t n) { return std::find(s.harmonics.begin(), s.harmonics.end(), n) != s.harmonics.end(); };
        double power = 0, weight = 0, weighted = 0;
        std::optional<SpectralPeak> first;
        for (std::size_t m = 0; m < s.peaks.size(); ++m) {
          const auto& p = peaks[s.peaks[m]];
          power += p.power;
          weight += p.power;
          weighted += p.power * p.hz / static_cast<double>(s.harmonics[m]);
          if (s.harmonics[m] == 1) first = p;
        }
        // A fundamental 20 dB under the series' strongest peak is a rumble or
        // a neighbour's leak standing in for one: the series is judged as one
        // without it.
        double loudest = 0;
        for (std::size_t m : s.peaks) loudest = std::max(loudest, peaks[m].power);
        if (first && first->power < 0.01 * loudest) first.reset();
        bool ok = first.has_value();
        bool run = true;
        for (std::size_t k = 2; k <= 8; ++k) run = run && has(k);
        if (!ok && has(2)) {
          std::size_t expected = 0, matched = 0;
          for (std::size_t k = 2; k <= 8; ++k) {
            if (static_cast<double>(k) * f0 < limit) ++expected;
            if (has(k)) ++matched;
          }
          ok = expected >= 1 && static_cast<double>(matched) >= 0.6 * static_cast<double>(expected) &&
               !steps_over_a_note(peaks, s, f0);
        }
        if (!ok) continue;
        const double fundamental = first ? first->hz : weight > 0 ? weighted / weight : f0;
        candidates.push_back({power, fundamental, s.peaks.size(), first.has_value(), run});
      }
    }
    if (candidates.empty()) break;
    // A series without its fundamental yields to a series octaves or a
    // twelfth up that has one and carries half its power: otherwise the
    // root's lower octave explains a major triad (its third and fifth
    // harmonics are the fifth and the third's octave) and the chord reads as
    // one note. A series through every harmonic from 2 to 8 is a tone that
    // lacks its fundamental: a chord under a phantom root never fills that
    // root's seventh harmonic, and the octave up explains only its even ones.
    std::vector<Candidate> kept_candidates;
    for (const auto& c : candidates) {
      bool yields = false;
      if (!c.first && !c.run)
        for (const auto& o : candidates)
          for (double octave : {2.0, 3.0, 4.0, 8.0})
            if (o.first && std::abs(1200.0 * std::log2(o.fundamental / (octave * c.fundamental))) < 50.0 &&
                o.power >= 0.5 * c.power)
              yields = true;
      if (!yields) kept_candidates.push_back(c);
    }
    candidates = std::move(kept_candidates);
    double strongest = 0;
    for (const auto& c : candidates) strongest = std::max(strongest, c.power);
    const Candidate* win = nullptr;
    for (const auto& c : candidates)
      if (c.power >= 0.97 * strongest && (!win || c.fundamental > win->fundamental)) win = &c;
    const auto s = series(peaks, win->fundamental);
    const bool first_matched = std::find(s.harmonics.begin(), s.harmonics.end(), 1u) != s.harmonics.end();
    const double share = win->power / total;
    if (round == 0) out.harmonic_share = share;
    // A softer note of a chord still brings its fundamental and a run of
    // harmonics: a series that whole is a note down to 4 % of the power.
    const bool whole = win->first && win->matched >= 4;
    const bool faint = share < 0.1 && !(whole && share >= 0.04);
    if (round > 0 && (faint || (share < 0.25 && (!first_matched || win->matched < 2)))) break;
    bool known = false;
    for (double f : out.pitches_hz)
      if (std::abs(1200.0 * std::log2(win->fundamental / f)) < 50.0) known = true;
    if (known) break;
    out.pitches_hz.push_back(win->fundamental);
    const double f0 = win->fundamental, b = s.inharmonicity;
    std::vector<SpectralPeak> kept;
    for (const auto& p : peaks) {
      const std::size_t n = harmonic_of(p.hz, f0, b);
      const bool matched = std::find(s.harmonics.begin(), s.harmonics.end(), n) != s.harmonics.end();
      if (n <= 30 && on_series(p.hz, f0, b, n) && matched) continue;
      kept.push_back(p);
    }
    peaks = std::move(kept);
  }
  return out;
}

}  // namespace vorn_instrument_lab::capture::notes
