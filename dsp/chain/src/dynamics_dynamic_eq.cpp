/*
 * Runs one shared key through a detector per band, turns each level into a smoothed gain reduction
 * every frame, and feeds that reduction back into the band's filter at control rate. process()
 * calls control() when the countdown is due, so reduction_db is written per frame but reaches the
 * filter coefficients only there. The bands filter the audio in series, yet all detect on the same
 * key frame, taken before the first band changes the signal.
 */
#include "dsp/chain/src/dynamics_dynamic_eq.h"

#include <algorithm>
#include <cmath>

#include "dsp/chain/src/dynamics_compressor.h"

namespace vorn_dsp::chain::dynamics {

namespace {

using biquad::FilterType;

constexpr double sqrt_half = 0.7071067811865476;

void load(std::array<biquad::Biquad, 2>& pair, const biquad::Coefficients& c) noexcept {
  pair[0].coefficients = c;
  pair[1].coefficients = c;
}

}  // namespace

// Expansion mirrors the level about the threshold, so the same knee serves both modes. Past the
// knee, ratio 4 at 8 dB over gives (1/4 - 1) * 8 = -6 dB; expanding at ratio 2, 6 dB under gives
// -(2 - 1) * 6 = -6 dB.
double band_change(std::uint8_t mode, double level_db, double threshold_db, double ratio, double knee_db) noexcept {
  if (mode == mode_expand) return knee_change(threshold_db - level_db, knee_db, -(ratio - 1.0));
  return knee_change(level_db - threshold_db, knee_db, 1.0 / ratio - 1.0);
}

DynamicEq::DynamicEq(std::span<const double> values, KeySource key, std::span<const DynamicBand> bands, const vorn_base::ProcessSpec& spec)
    : key_(key, spec, values[key_highpass], values[key_lowpass], values[key_decay], values[key_gain_db]),
      rate_(spec.rate),
      knee_db_(util::smooth(head, values, knee_db, spec.rate)) {
  bands_.reserve(bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // The values must hold a full set of rows for each band, laid end to end after the head rows.
    const std::span<const double> v = values.subspan(head.size() + band_rows.size() * i);
    Band b;
    b.frequency = util::smooth(band_rows, v, frequency, spec.rate);
    b.q = util::smooth(band_rows, v, q, spec.rate);
    b.threshold_db = util::smooth(band_rows, v, threshold_db, spec.rate);
    b.ratio = util::smooth(band_rows, v, ratio, spec.rate);
    b.attack = util::smooth(band_rows, v, attack, spec.rate);
    b.release = util::smooth(band_rows, v, release, spec.rate);
    b.range_db = util::smooth(band_rows, v, range_db, spec.rate);
    b.gain_db = util::smooth(band_rows, v, gain_db, spec.rate);
    b.attack_coefficient = util::time_coefficient(v[attack], spec.rate);
    b.release_coefficient = util::time_coefficient(v[release], spec.rate);
    // With no reduction yet, the first filter design sits at the static gain.
    b.applied_db = v[gain_db];
    b.mode = bands[i].mode;
    b.shape = bands[i].shape;
    design_detector(b);
    design_filter(b);
    bands_.push_back(b);
  }
}

// The detector hears the region the band acts on: below a low shelf's corner, above a high
// shelf's, or around a peak with the band's own q.
void DynamicEq::design_detector(Band& b) const noexcept {
  switch (b.shape) {
    case 1: load(b.detector, util::rbj(FilterType::Lowpass, rate_, b.frequency.current, sqrt_half, 0.0)); break;
    case 2: load(b.detector, util::rbj(FilterType::Highpass, rate_, b.frequency.current, sqrt_half, 0.0)); break;
    default: load(b.detector, util::rbj(FilterType::Bandpass, rate_, b.frequency.current, b.q.current, 0.0)); break;
  }
}

void DynamicEq::design_filter(Band& b) const noexcept {
  const FilterType type = b.shape == 1 ? FilterType::Lowshelf : b.shape == 2 ? FilterType::Highshelf : FilterType::Peaking;
  load(b.filter, util::rbj(type, rate_, b.frequency.current, b.q.current, b.applied_db));
}

// Only targets change here; control() moves the values towards them. An index past the last band,
// such as the mix row, gives a band number equal to bands_.size() and is dropped.
void DynamicEq::set(std::size_t index, double value) noexcept {
  if (index < head.size()) {
    if (index == knee_db)
      knee_db_.target = value;
    else
      key_.set(index - key_highpass, value);
    return;
  }
  const std::size_t band = (index - head.size()) / band_rows.size();
  if (band >= bands_.size()) return;
  Band& b = bands_[band];
  switch ((index - head.size()) % band_rows.size()) {
    case frequency: b.frequency.target = value; break;
    case q: b.q.target = value; break;
    case threshold_db: b.threshold_db.target = value; break;
    case ratio: b.ratio.target = value; break;
    case attack: b.attack.target = value; break;
    case release: b.release.target = value; break;
    case range_db: b.range_db.target = value; break;
    case gain_db: b.gain_db.target = value; break;
    default: break;
  }
}

void DynamicEq::control() noexcept {
  key_.control(rate_);
  knee_db_.advance(16);
  for (Band& b : bands_) {
    // Read before advancing, because the step that lands on the target must still refresh the
    // coefficients; tuning below follows the same order.
    const bool timing = b.attack.moving() || b.release.moving();
    b.attack.advance(16);
    b.release.advance(16);
    if (timing) {
      b.attack_coefficient = util::time_coefficient(b.attack.current, rate_);
      b.release_coefficient = util::time_coefficient(b.release.current, rate_);
    }
    b.threshold_db.advance(16);
    b.ratio.advance(16);
    b.range_db.advance(16);
    const bool tuning = b.frequency.moving() || b.q.moving();
    b.frequency.advance(16);
    b.q.advance(16);
    b.gain_db.advance(16);
    // A non-finite frame that reached the detector must not reach the design.
    if (!std::isfinite(b.reduction_db) || !std::isfinite(b.applied_db)) clear(b);
    const double g = b.gain_db.current + b.reduction_db;
    if (tuning) {
      design_detector(b);
      b.applied_db = g;
      design_filter(b);
    } else if (std::fabs(g - b.applied_db) > 0.0001) {
      b.applied_db = g;
      design_filter(b);
    }
  }
}

void DynamicEq::process(float& left, float& right, const KeyInputs& keys) noexcept {
  if (util::control_due(countdown_)) control();

  // Runs even with no bands, which keeps the key's gain glide, hold and filter histories moving.
  const vorn_base::Frame k = key_.signal({left, right}, keys);
  if (bands_.empty()) return;
  const double knee = knee_db_.current;
  const bool events = key_.source.type == KeySource::Type::Notes || key_.source.type == KeySource::Type::Beat;
  float yl = left;
  float yr = right;
  for (Band& b : bands_) {
    double level;
    if (events) {
      // An event key is already an envelope, the same on both sides, so the band detector is
      // bypassed.
      level = k.left;
    } else {
      const float dl = std::fabs(static_cast<float>(b.detector[0].process(k.left)));
      const float dr = std::fabs(static_cast<float>(b.detector[1].process(k.right)));
      level = std::isnan(dr) ? dl : std::max(dl, dr);
    }
    // The floor of 1e-12 puts silence at -240 dB instead of taking the log of zero.
    const double level_db = 20.0 * std::log10(std::max(level, 1e-12));
    const double change = band_change(b.mode, level_db, b.threshold_db.current, b.ratio.current, knee);
    const double floor = -b.range_db.current;
    const double target = std::isnan(floor) ? change : std::max(change, floor);
    // Reduction is negative, so a target below it means more reduction and takes the attack time.
    // From 0 towards -6 with coefficient 0.9, one frame gives (0 + 6) * 0.9 - 6 = -0.6 dB.
    const double coefficient = b.reduction_db > target ? b.attack_coefficient : b.release_coefficient;
    double v = (b.reduction_db - target) * coefficient + target;
    // The exponential release would otherwise creep towards zero through ever smaller values.
    if (target == 0.0 && v > -1e-9) v = 0.0;
    b.reduction_db = v;
    yl = static_cast<float>(b.filter[0].process(yl));
    yr = static_cast<float>(b.filter[1].process(yr));
  }
  left = yl;
  right = yr;
}

void DynamicEq::clear(Band& b) const noexcept {
  for (auto& f : b.detector) f.clear();
  for (auto& f : b.filter) f.clear();
  b.reduction_db = 0.0;
  // A finite applied_db keeps its filter design; the next control() then moves it to the gain
  // without reduction.
  if (!std::isfinite(b.applied_db)) {
    b.applied_db = b.gain_db.current;
    design_filter(b);
  }
}

void DynamicEq::reset() noexcept {
  key_.reset();
  for (Band& b : bands_) clear(b);
}

}  // namespace vorn_dsp::chain::dynamics
