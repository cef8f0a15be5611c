/*
 * Measures how alike the two channels are, using only 50 ms blocks loud enough to stand clear of
 * the noise. One pass picks those blocks, a second sums powers and cross products over them, and
 * the width, balance and overall correlation all follow from these sums. The same blocks are then
 * used again on three filtered bands. A mono signal returns the default result at once.
 */
#include "instrument-lab/src/capture/stereo/stereo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::stereo {

namespace {

// Quarter-octave raised-sine crossover of f at an edge.
double crossover(double f, double edge) {
  if (!(f > 0.0)) return 0.0;
  // Well outside the quarter octave around the edge the weight is flat; the
  // logarithm decides only near it.
  if (f < edge * 0.83) return 0.0;
  if (f > edge * 1.2) return 1.0;
  // x runs from -1 to 1 over a quarter octave on each side of the edge; for 300 Hz that is 252 to
  // 357 Hz, with 0.5 at 300 Hz itself.
  const double x = 4.0 * std::log2(f / edge);
  if (x <= -1.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return 0.5 + 0.5 * std::sin(x * std::numbers::pi / 2.0);
}

struct Sums {
  double ll = 0, rr = 0, lr = 0;

  void add(double l, double r) {
    ll += l * l;
    rr += r * r;
    lr += l * r;
  }
  double correlation() const { return lr / std::max(std::sqrt(ll * rr), 1e-300); }
};

double db(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

}  // namespace

Stereo analyze(const Signal& signal, double floor_db) {
  Stereo out;
  if (!signal.stereo) return out;
  const std::size_t block = vorn_base::to_usize(std::floor(0.05 * signal.rate));
  VORN_INVARIANT(block > 0, "stereo analysis below 20 Hz");
  const auto& left = signal.left;
  const auto& right = signal.right;
  const std::size_t frames = std::min(left.size(), right.size());
  const double gate = std::isfinite(floor_db) ? floor_db + 10.0 : -100.0;
  std::vector<std::size_t> loud;
  // A last block that is not full is left out.
  for (std::size_t b = 0; b < frames / block; ++b) {
    double sum = 0;
    for (std::size_t i = b * block; i < (b + 1) * block; ++i) sum += (left[i] * left[i] + right[i] * right[i]) / 2.0;
    if (db(sum / static_cast<double>(block)) > gate) loud.push_back(b);
  }
  Sums all;
  for (std::size_t b : loud)
    for (std::size_t i = b * block; i < (b + 1) * block; ++i) all.add(left[i], right[i]);
  out.correlation = all.correlation();
  // With mid = (l + r) / 2 and side = (l - r) / 2, their powers follow from the three sums without
  // another pass. Equal channels give side 0 and so width 0.
  const double side = (all.ll + all.rr - 2.0 * all.lr) / 4.0, mid = (all.ll + all.rr + 2.0 * all.lr) / 4.0;
  out.width = std::sqrt(side / std::max(mid, 1e-300));
  // With no loud block every sum is 0, and each figure below comes out 0.
  out.side_to_mid_db = db(side) - db(mid);
  out.balance_db = db(all.rr) - db(all.ll);
  out.band_correlation = {0.0, 0.0, 0.0};
  if (!loud.empty()) {
    // The crossovers share out power, so the amplitude responses are their square roots; the
    // squares of the three add up to 1 at every frequency.
    const std::vector<dsp::Response> responses{
        [](double f) { return std::sqrt(1.0 - crossover(f, 300.0)); },
        [](double f) { return std::sqrt(crossover(f, 300.0) * (1.0 - crossover(f, 3000.0))); },
        [](double f) { return std::sqrt(crossover(f, 3000.0)); },
    };
    dsp::filter_bands(left, right, responses, signal.rate, [&](std::size_t band, std::vector<double>& l, std::vector<double>& r) {
      Sums s;
      for (std::size_t b : loud)
        for (std::size_t i = b * block; i < (b + 1) * block; ++i) s.add(l[i], r[i]);
      out.band_correlation[band] = s.correlation();
    });
  }
  // Confidence grows with the loud time and is full at 5 s: 20 blocks, or 1 s, give 0.19 and 100
  // or more give 0.95.
  out.confidence = std::min(static_cast<double>(loud.size()) * 0.05 / 5.0, 1.0) * 0.95;
  out.is_stereo = true;
  return out;
}

}  // namespace vorn_instrument_lab::capture::stereo
