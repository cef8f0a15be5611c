/*
 * Tracks harmonic levels in successive spectra of each usable note, then fits each upper harmonic
 * against the fundamental over the frames where both stand out. Notes whose fits look like
 * distortion count as evidence, and the share of such notes among those that decay enough sets the
 * verdict and confidence. The level ratios come from a note's first frame, where it is loudest or
 * close to it, and are summarised as medians over the notes. A detected verdict can also be turned
 * into an equivalent tanh gain by bisection.
 */
#include "instrument-lab/src/capture/saturation.h"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "base/src/decimal_text.h"
#include "base/src/saturate.h"
#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/pitch.h"

namespace vorn_instrument_lab::capture::saturation {

namespace {

// Marks a harmonic that was out of range or too weak in a frame; the later steps filter it out
// with `isfinite`.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using Frame = std::array<double, 6>;  // dB of harmonics 1 ... 5; index 0 unused

// Correlates one period of tanh(g sin θ) with the sine and its third harmonic. Both sums carry the
// same scale factor, so it cancels in the ratio.
double h3_of(double g) {
  double third = 0, first = 0;
  for (int n = 0; n < 512; ++n) {
    const double theta = 2 * std::numbers::pi * n / 512.0;
    const double y = std::tanh(g * std::sin(theta));
    third += y * std::sin(3 * theta);
    first += y * std::sin(theta);
  }
  return 20.0 * std::log10(std::max(std::abs(third) / std::abs(first), 1e-12));
}

// Shortest form with at least one decimal, the way the working lines show numbers.
std::string debug_number(double v) {
  std::string s = vorn_base::format_decimal(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

double median_or(const std::vector<double>& v) { return dsp::quantile(v, 0.5); }

}  // namespace

std::optional<double> drive_for_h3(double target) {
  // The level rises with the gain, from about -102 dB at 0.01 towards the -9.5 dB of a square
  // wave, so a target between the two ends has one solution and bisection finds it.
  if (h3_of(0.01) >= target || target >= h3_of(30)) return std::nullopt;
  double lo = 0.01, hi = 30;
  for (int i = 0; i < 60; ++i) {
    // The geometric mean halves the range on a logarithmic scale, which suits gains that span more
    // than three decades.
    const double m = std::sqrt(lo * hi);
    if (target > h3_of(m))
      lo = m;
    else
      hi = m;
  }
  return std::sqrt(lo * hi);
}

Saturation analyze(const Signal& signal, std::span<const notes::Note> notes, std::span<const double> release_times) {
  Saturation out;
  const double rate = signal.rate;
  pitch::Plans plans;
  std::array<std::vector<double>, 6> slope_lists;
  std::vector<double> thd, even_odd, harmonics, h3;
  std::size_t decaying = 0, even_count = 0, odd_count = 0;
  const bool debug = debug_enabled();
  for (const auto& note : notes) {
    if (note.polyphony != notes::Polyphony::single && note.polyphony != notes::Polyphony::monophonic_voice) continue;
    if (!note.pitch) continue;
    const double f0 = note.pitch->hz;
    const double inharmonicity = note.timbre ? note.timbre->inharmonicity : 0.0;
    // Uses the earliest release inside the note, then stays 100 ms clear of it so that only the
    // held part is measured.
    double limit = note.end_s;
    for (double t : release_times)
      if (note.start_s < t && t < note.end_s && t < limit) limit = t;
    const double end = limit - 0.1;
    // Low notes have closely spaced harmonics and need finer bins: at 48 kHz the longer window
    // gives 2.9 Hz instead of 5.9 Hz, but lasts 341 ms instead of 171 ms.
    const std::size_t n = f0 < 100 ? 16384 : 8192;
    const double d = static_cast<double>(n) / rate;
    std::array<double, 6> fk{};
    std::array<bool, 6> measured{};
    for (int k = 1; k <= 5; ++k) {
      // Stiff strings stretch their partials, so harmonic k is looked for slightly above k times
      // f0 when the inharmonicity is positive.
      fk[k] = k * f0 * std::sqrt(1 + inharmonicity * k * k);
      measured[k] = fk[k] <= 0.9 * signal.bandwidth;
    }
    std::vector<Frame> frames;
    for (std::size_t i = 0;; ++i) {
      const double t = note.peak_s + 0.05 + 0.05 * static_cast<double>(i);
      if (!(t + d <= end)) break;
      const std::size_t start = std::min(vorn_base::to_usize(std::trunc(t * rate)), signal.mono.size());
      const auto spectrum = pitch::Spectrum::create(std::span(signal.mono).subspan(start), n, 1, rate, &plans);
      Frame frame;
      frame.fill(nan);
      const std::size_t last = spectrum.db.empty() ? 0 : spectrum.db.size() - 1;
      for (int k = 1; k <= 5; ++k) {
        if (!measured[k]) continue;
        const double w = std::isnan(2 * spectrum.bin_hz) ? 0.015 * fk[k] : std::max(0.015 * fk[k], 2 * spectrum.bin_hz);
        const auto peak = spectrum.peak(fk[k] - w, fk[k] + w);
        if (!peak || spectrum.db.empty()) continue;
        const auto bin = [&](double hz) { return std::min(vorn_base::to_usize(std::round(hz / spectrum.bin_hz)), last); };
        // The floor is the mean level halfway to the neighbouring harmonics on either side; a peak
        // must stand more than 10 dB above it to count.
        const double floor = ((spectrum.db[bin(fk[k] - f0 / 2)] + spectrum.offset_db) +
                              (spectrum.db[bin(fk[k] + f0 / 2)] + spectrum.offset_db)) / 2;
        if (peak->second > floor + 10) frame[k] = peak->second;
      }
      frames.push_back(frame);
    }
    std::size_t finite = 0;
    double high = -std::numeric_limits<double>::infinity(), low = std::numeric_limits<double>::infinity();
    for (const auto& f : frames)
      if (std::isfinite(f[1])) ++finite, high = std::max(high, f[1]), low = std::min(low, f[1]);
    // Eight frames with the shorter window need about 0.67 s between the peak and the release. The
    // first frame must hold the fundamental, since every ratio below is taken against it.
    if (frames.size() < 8 || finite < 8 || !std::isfinite(frames[0][1])) continue;
    ++out.notes_used;
    const Frame& first = frames[0];
    double t1 = 0;
    for (int k = 2; k <= 5; ++k)
      if (std::isfinite(first[k])) t1 += std::pow(10.0, (first[k] - first[1]) / 10);
    if (t1 > 0) harmonics.push_back(10 * std::log10(t1));
    if (!(high - low >= 8)) continue;
    ++decaying;
    std::array<bool, 6> flag{};
    for (int k = 2; k <= 5; ++k) {
      double lowest = std::numeric_limits<double>::infinity();
      for (const auto& f : frames)
        if (std::isfinite(f[1]) && std::isfinite(f[k])) lowest = std::min(lowest, f[k]);
      std::vector<double> x, y;
      // Frames within 10 dB of the harmonic's lowest level are left out, as a tail that flattens
      // into noise would pull the slope down.
      for (const auto& f : frames)
        if (std::isfinite(f[1]) && std::isfinite(f[k]) && f[k] >= lowest + 10) x.push_back(f[1]), y.push_back(f[k]);
      if (x.size() > 5 && *std::max_element(x.begin(), x.end()) - *std::min_element(x.begin(), x.end()) >= 6) {
        const auto line = dsp::line_fit(x, y);
        slope_lists[static_cast<std::size_t>(k)].push_back(line.slope);
        // When distortion makes harmonic k, it falls about k dB for each dB of the fundamental,
        // while a partial of the note itself need not. For k = 3 the accepted slopes are 1.95 to
        // 3.9.
        flag[static_cast<std::size_t>(k)] = 0.65 * k <= line.slope && line.slope <= 1.3 * k && line.r >= 0.9;
      }
    }
    if (debug) {
      std::string text = "saturation note " + fixed(note.onset_s, 2) + ": gen [";
      for (std::size_t k = 0; k < 6; ++k) text += std::string(k ? ", " : "") + (flag[k] ? "true" : "false");
      text += "] rel [";
      for (int k = 2; k <= 5; ++k) text += (k > 2 ? ", " : "") + debug_number(first[k] - first[1]);
      debug_line(text + "]");
    }
    if (!(flag[2] || flag[3] || flag[4] || flag[5])) continue;
    double even = 0, odd = 0;
    for (int k : {2, 4})
      if (flag[static_cast<std::size_t>(k)] && std::isfinite(first[k])) even += std::pow(10.0, (first[k] - first[1]) / 10);
    for (int k : {3, 5})
      if (flag[static_cast<std::size_t>(k)] && std::isfinite(first[k])) odd += std::pow(10.0, (first[k] - first[1]) / 10);
    if (even + odd > 0) thd.push_back(10 * std::log10(even + odd));
    if (even > 0 && odd > 0) even_odd.push_back(10 * std::log10(even / odd));
    // A note can count for both sides. With odd power 1, even power 0.05 counts as odd only, 0.5
    // as both, and 2 as even only.
    if (odd > 0 && even < 0.1 * odd) {
      ++odd_count;
    } else {
      ++even_count;
      if (even < odd) ++odd_count;
    }
    ++out.notes_with_evidence;
    if (flag[3] && std::isfinite(first[3])) h3.push_back(first[3] - first[1]);
  }
  for (std::uint64_t k = 2; k <= 5; ++k)
    if (!slope_lists[k].empty()) out.slopes.emplace_back(k, median_or(slope_lists[k]));
  if (out.notes_used == 0) {
    out.issues.push_back(Issue::create("attitude.saturation",
                                       "no clean note sustains long enough to compare its harmonics with its fundamental"));
    return out;
  }
  if (decaying == 0)
    out.issues.push_back(Issue::create(
        "attitude.saturation",
        "no clean note decays 8 dB or more while held, so the harmonics' growth with level cannot be tested"));
  const std::size_t v = out.notes_with_evidence, w = decaying;
  const double vd = static_cast<double>(v), wd = static_cast<double>(w);
  // Detection takes two notes with evidence and at least half of the decaying ones. Three of four
  // give a confidence of 0.75 × (1 - 0.6³) = 0.59; one of four is only possible, at 0.125.
  if (v >= 2 && 2 * v >= w) {
    out.verdict = "detected";
    const bool evens = 2 * even_count > v, odds = 2 * odd_count > v;
    out.character = evens && !odds ? "even" : odds && !evens ? "odd" : "mixed";
    out.confidence = std::min(vd / wd * (1 - std::pow(0.6, vd)), 0.85);
  } else if (v >= 1) {
    out.verdict = "possible";
    out.confidence = 0.5 * vd / std::max(wd, 1.0);
  } else if (w > 0) {
    // Absence grows more credible with each decaying note that shows nothing: one gives 0.4, two
    // give 0.64, up to the cap of 0.8.
    out.verdict = "none";
    out.confidence = std::min(1 - std::pow(0.6, wd), 0.8);
  } else {
    out.verdict = "unknown";
  }
  if (!thd.empty()) out.thd_db = median_or(thd);
  if (!even_odd.empty()) out.even_odd_db = median_or(even_odd);
  if (!harmonics.empty()) out.harmonics_db = median_or(harmonics);
  if (std::string_view(out.verdict) == "detected" && !h3.empty()) out.drive = drive_for_h3(median_or(h3));
  return out;
}

}  // namespace vorn_instrument_lab::capture::saturation
