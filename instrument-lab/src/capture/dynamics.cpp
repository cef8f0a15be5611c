/*
 * Judges from a signal's level over time whether its notes decay as if a compressor had acted on
 * them. analyze() takes peak, gated RMS and loudness, then cuts peak_envelope() into one stretch
 * per note. A stretch that passes the length and depth tests becomes a knee, if a two-slope fit
 * clearly beats a straight line, or else a free decay. simulate() replays the knees over a grid of
 * settings and the closest replay wins, while the free decays weigh against the verdict.
 */
#include "instrument-lab/src/capture/dynamics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "base/src/saturate.h"
#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::dynamics {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

struct Free {
  double peak = 0, last = 0;
};

struct Candidate {
  double error, threshold, ratio, release;
};

// Log-spaced from 1.3 to 12, so neighbours differ by the same factor, about 1.16.
const std::array<double, 16>& ratios() {
  static const auto grid = [] {
    std::array<double, 16> g{};
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = 1.3 * std::pow(12.0 / 1.3, static_cast<double>(i) / 15.0);
    return g;
  }();
  return grid;
}

// Log-spaced from 5 ms to 3 s in steps of about 1.18. The release limits 2.7 and 1.1 * 0.005 in
// analyze() depend on these ends.
const std::array<double, 40>& releases() {
  static const auto grid = [] {
    std::array<double, 40> g{};
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = 0.005 * std::pow(600.0, static_cast<double>(i) / 39.0);
    return g;
  }();
  return grid;
}

// Squared error of y against a line whose slope is c1 up to tk and c1 + c2 after it. With c2 = 0
// the line is straight, so both models are scored alike.
double sum_squares(std::span<const double> x, std::span<const double> y, double c0, double c1, double c2, double tk) {
  double e = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double r = y[i] - (c0 + c1 * x[i] + c2 * std::max(x[i] - tk, 0.0));
    e += r * r;
  }
  return e;
}

}  // namespace

std::optional<double> loudness_range(std::span<const double> left, std::span<const double> right, double rate) {
  // Blocks last 0.1 s and a window is 30 of them, moved on by one block. At 48 kHz a block is 4800
  // samples, so under 144000 samples give no result.
  const std::size_t block = vorn_base::to_usize(std::floor(0.1 * rate));
  if (block == 0 || left.size() < 30 * block) return std::nullopt;
  const auto l = analysis::k_weighted(left, rate);
  const auto r = analysis::k_weighted(right.subspan(0, std::min(right.size(), left.size())), rate);
  const std::size_t count = left.size() / block;
  std::vector<double> power(count);
  for (std::size_t i = 0; i < count; ++i) {
    double s = 0;
    for (std::size_t j = i * block; j < (i + 1) * block; ++j) s += l[j] * l[j] + (j < r.size() ? r[j] * r[j] : 0.0);
    power[i] = s / static_cast<double>(block);
  }
  const auto lufs = [](double p) { return 10.0 * std::log10(std::max(p, 1e-30)) - 0.691; };
  std::vector<double> kept;
  for (std::size_t j = 0; j + 30 <= count; ++j) {
    double s = 0;
    for (std::size_t i = j; i < j + 30; ++i) s += power[i];
    s /= 30.0;
    if (lufs(s) > -70) kept.push_back(s);
  }
  if (kept.empty()) return std::nullopt;
  double mean = 0;
  for (double s : kept) mean += s;
  // The mean is taken over power, not decibels. If it reads -20, only windows above -40 count.
  const double gate = lufs(mean / static_cast<double>(kept.size())) - 20;
  std::vector<double> levels;
  for (double s : kept)
    if (lufs(s) > gate) levels.push_back(lufs(s));
  if (levels.empty()) return std::nullopt;
  return dsp::quantile(levels, 0.95) - dsp::quantile(levels, 0.10);
}

std::vector<double> peak_envelope(const Signal& signal, std::size_t hop) {
  const std::size_t n = signal.mono.size();
  if (hop == 0) return {};
  const std::size_t len = std::min(signal.left.size(), signal.right.size());
  std::vector<double> out(n / hop);
  for (std::size_t j = 0; j < out.size(); ++j) {
    // Frames overlap by half a hop on either side: with a hop of 480, frame 1 covers samples 240
    // to 1199. Testing before subtracting keeps the unsigned index from wrapping at frame 0.
    const std::size_t lo = j * hop > hop / 2 ? j * hop - hop / 2 : 0;
    const std::size_t hi = std::min({n, j * hop + hop + hop / 2, len});
    if (hi <= lo) {
      out[j] = -300;
      continue;
    }
    double peak = 0;
    for (std::size_t i = lo; i < hi; ++i) peak = std::max({peak, std::abs(signal.left[i]), std::abs(signal.right[i])});
    out[j] = 20.0 * std::log10(std::max(peak, 1e-15));
  }
  return out;
}

std::vector<double> simulate(const Knee& knee, double threshold, double ratio, double release) {
  std::vector<double> out(knee.times.size());
  double g = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double x = knee.slope_after * knee.times[i] + knee.intercept_after;
    // The gain reduction asked for: at threshold -20 and ratio 4, a level of -12 wants 0.75 * 8 =
    // 6 dB and comes out at -18.
    const double want = std::max((1 - 1 / ratio) * (x - threshold), 0.0);
    // Reduction rises at once but falls back through a one-pole smoother, so a coefficient near 1
    // holds it longer. The first frame starts settled.
    g = i == 0 || want > g ? want : want * (1 - release) + g * release;
    out[i] = x - g;
  }
  return out;
}

Dynamics analyze(const Signal& signal, std::span<const notes::Note> notes, std::span<const double> release_times,
                 double floor_db) {
  Dynamics out;
  double peak = 0;
  for (const auto* channel : {&signal.left, &signal.right})
    for (double x : *channel)
      if (std::abs(x) > peak) peak = std::abs(x);
  out.peak_dbfs = 20.0 * std::log10(std::max(peak, 1e-15));

  // An unmeasured floor is infinite, so a fixed gate replaces it.
  const double gate = std::isfinite(floor_db) ? floor_db + 10 : -100;
  double kept = 0;
  std::size_t blocks = 0;
  for (double p : signal.power_envelope(0.05, 0.05))
    if (10.0 * std::log10(std::max(p, 1e-30)) > gate) kept += p, ++blocks;
  out.rms_dbfs = blocks > 0 ? 10.0 * std::log10(std::max(kept / static_cast<double>(blocks), 1e-30)) : -inf;
  out.crest_db = out.peak_dbfs - out.rms_dbfs;

  out.loudness_range_lu = loudness_range(signal.left, signal.right, signal.rate);
  if (!out.loudness_range_lu)
    out.issues.push_back(Issue::create("attitude.dynamics", "under 3 s of sound, so no loudness range"));
  {
    const std::vector<float> l(signal.left.begin(), signal.left.end()), r(signal.right.begin(), signal.right.end());
    out.integrated_lufs = analysis::integrated_loudness(l, r, signal.rate);
  }

  const auto envelope = peak_envelope(signal, vorn_base::to_usize(std::floor(0.01 * signal.rate)));
  std::vector<Knee> knees;
  std::vector<Free> frees;
  const double level_floor = (std::isnan(floor_db) ? -120.0 : std::max(floor_db, -120.0)) + 15.0;
  for (const auto& note : notes) {
    double r = note.end_s;
    // The earliest release inside the note ends the free decay; the stretch stops 0.15 s before
    // it.
    for (double t : release_times)
      if (note.start_s < t && t < note.end_s && t < r) r = t;
    const std::size_t a = vorn_base::to_usize(std::floor((note.peak_s + 0.03) / 0.01));
    const double last_s = std::isnan(note.end_s - 0.01) ? r - 0.15 : std::min(note.end_s - 0.01, r - 0.15);
    const std::size_t b = std::min(vorn_base::to_usize(std::floor(last_s / 0.01)), envelope.size());
    if (!(b > a + 20)) continue;
    double window_peak = -inf;
    for (std::size_t i = a; i < b; ++i)
      if (envelope[i] > window_peak) window_peak = envelope[i];
    std::vector<double> t, y;
    // Stops at the first frame near the noise, so the points stay contiguous and the noise floor
    // cannot bend the fit.
    for (std::size_t i = a; i < b && envelope[i] > level_floor; ++i)
      t.push_back(static_cast<double>(i) * 0.01), y.push_back(envelope[i]);
    if (t.size() < 20 || !(window_peak - y.back() >= 15)) continue;
    const std::size_t n = t.size();
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < n; ++i) mx += t[i], my += y[i];
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) sxx += (t[i] - mx) * (t[i] - mx), sxy += (t[i] - mx) * (y[i] - my);
    const double slope = sxx > 0 ? sxy / sxx : std::numeric_limits<double>::quiet_NaN();
    const double line_error = sum_squares(t, y, my - slope * mx, slope, 0, 0);
    std::optional<std::array<double, 4>> best;  // c0, c1, c2, tk
    double best_error = inf;
    // The knee is tried only in the middle three fifths, which leaves enough points on both sides
    // to fit two slopes.
    for (std::size_t k = n / 5; k < 4 * n / 5; ++k) {
      const double tk = t[k];
      std::vector<std::vector<double>> columns(3, std::vector<double>(n));
      for (std::size_t i = 0; i < n; ++i) columns[0][i] = 1, columns[1][i] = t[i], columns[2][i] = std::max(t[i] - tk, 0.0);
      const auto c = dsp::least_squares(columns, y);
      if (!c) continue;
      const double e = sum_squares(t, y, (*c)[0], (*c)[1], (*c)[2], tk);
      if (!best || e < best_error) best = std::array{(*c)[0], (*c)[1], (*c)[2], tk}, best_error = e;
    }
    if (best) {
      const auto [c0, c1, c2, tk] = *best;
      // Above its threshold a compressor flattens a decay, and below it the note falls at its own
      // rate, so compression shows as steepening. Slopes of -10 then -20 dB/s give a ratio of 2.
      // The straight line must also fit three times worse, or the bend counts for nothing.
      if (c1 < 0 && c1 + c2 < 0 && (c1 + c2) / c1 >= 1.3 && line_error >= 3 * std::max(best_error, 1e-9)) {
        Knee knee{t, y, c0 + c1 * tk, (c1 + c2) / c1, c1 + c2, 0};
        // Makes the after-knee line pass through the knee, as simulate() extends it backwards in
        // time.
        knee.intercept_after = knee.knee_db - tk * knee.slope_after;
        knees.push_back(std::move(knee));
        continue;
      }
    }
    frees.push_back({window_peak, y.back()});
  }

  auto& c = out.compression;
  const std::size_t k_count = knees.size(), f_count = frees.size();
  c.decays_used = k_count + f_count;
  if (k_count == 0) {
    if (f_count <= 1) {
      out.issues.push_back(Issue::create("attitude.dynamics.compression",
                                         "too few notes decay freely to tell whether the sound was compressed"));
      c.verdict = "unknown";
      c.evidence = "too few free decays";
    } else {
      c.verdict = "none";
      c.evidence = std::to_string(f_count) + " decays fall without steepening: no sign of compression above " +
                   fixed(gate + 5, 0) + " dBFS";
      // Two free decays give 0.64 and three 0.78; from four on the cap of 0.85 holds.
      c.confidence = std::min(1 - std::pow(0.6, static_cast<double>(f_count)), 0.85);
    }
  } else {
    std::vector<double> knee_db, slope_ratio;
    for (const auto& k : knees) knee_db.push_back(k.knee_db), slope_ratio.push_back(k.slope_ratio);
    const double t_med = dsp::quantile(knee_db, 0.5), s_med = dsp::quantile(slope_ratio, 0.5);
    const double spread =
        k_count == 1 ? std::numeric_limits<double>::quiet_NaN() : dsp::quantile(knee_db, 1) - dsp::quantile(knee_db, 0);
    const bool consistent = k_count >= 2 && spread <= 5;
    std::vector<Candidate> candidates;
    candidates.reserve(33 * 16 * 40);
    std::vector<double> predicted;
    for (int o = -16; o <= 16; ++o) {
      const double threshold = t_med + 0.5 * o;
      for (double ratio : ratios())
        for (double release : releases()) {
          // Decay per 10 ms frame, matching the envelope's hop: a release of 0.1 s gives about
          // 0.905.
          const double coefficient = std::exp(-0.01 / release);
          double error = 0;
          for (const auto& k : knees) {
            predicted = simulate(k, threshold, ratio, coefficient);
            for (std::size_t i = 0; i < std::min(predicted.size(), k.levels.size()); ++i)
              error += (predicted[i] - k.levels[i]) * (predicted[i] - k.levels[i]);
          }
          candidates.push_back({error, threshold, ratio, release});
        }
    }
    const Candidate best = *std::min_element(candidates.begin(), candidates.end(),
                                             [](const Candidate& a, const Candidate& b) { return a.error < b.error; });
    c.threshold_dbfs_at_output = best.threshold;
    c.ratio = best.ratio;
    double lo = inf, hi = -inf;
    for (const auto& cand : candidates)
      if (cand.error <= 1.25 * best.error + 1e-9) lo = std::min(lo, cand.release), hi = std::max(hi, cand.release);
    // The release is reported only if the near-best fits agree within a factor of 5 and none lies
    // at the grid's first or last point, where the true value could be outside the grid.
    if (hi / lo <= 5 && hi < 2.7 && lo > 1.1 * 0.005) {
      c.release_ms = best.release * 1000;
      c.release_range_ms = std::pair(lo * 1000, hi * 1000);
    } else {
      out.issues.push_back(Issue::create("attitude.dynamics.compression.release",
                                         "the decays do not pin down the compressor's release times"));
    }
    std::size_t counter = 0;
    for (const auto& f : frees) {
      const double d = 0.2 * (f.peak - f.last);
      // Counts free decays that crossed the median knee level without bending. The margin is a
      // fifth of the fall plus 2 dB: a decay from -10 to -40 counts for knees between -32 and -18.
      if (f.last + d + 2 < t_med && t_med < f.peak - d - 2) ++counter;
    }
    const double kd = static_cast<double>(k_count);
    if (consistent && counter < k_count) {
      c.verdict = "detected";
      // Three knees, one counterexample and a 2 dB spread give 0.75 * 0.875 * 0.92, about 0.60.
      c.confidence = std::min(std::max(kd / (static_cast<double>(counter) + kd) * (1 - std::pow(2.0, -kd)) * (1 - 0.04 * spread), 0.0), 0.9);
    } else {
      c.verdict = "possible";
      const std::string reason =
          k_count >= 2 && !consistent ? "knees spread over " + fixed(spread, 1) + " dB" : "one knee is not a threshold";
      out.issues.push_back(Issue::create(
          "attitude.dynamics.compression",
          std::to_string(k_count) + " decay" + (k_count == 1 ? "" : "s") + " steepen" + (k_count == 1 ? "s" : "") + " (" +
              reason + "), " + std::to_string(counter) +
              " straight through the same level: possible compression, not enough to tell"));
    }
    c.evidence = std::to_string(k_count) + " of " + std::to_string(k_count + f_count) + " decays steepen at " +
                 fixed(t_med, 1) + " dBFS (spread " + fixed(std::isfinite(spread) ? spread : 0.0, 1) + " dB), slope ratio " +
                 fixed(s_med, 1);
  }
  // Reaches its ceiling of 0.95 at 100 blocks above the gate, 5 s of sound.
  out.confidence = std::min(static_cast<double>(blocks) * 0.05 / 5, 1.0) * 0.95;
  return out;
}

}  // namespace vorn_instrument_lab::capture::dynamics
