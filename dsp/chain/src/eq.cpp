#include "dsp/chain/src/eq.h"

#include <cmath>

#include "base/src/invariant.h"

namespace vorn_dsp::chain::eq {

namespace {

using biquad::FilterType;

constexpr double sqrt_half = 0.7071067811865476;

FilterType type_of(std::uint8_t shape) {
  switch (static_cast<EqShape>(shape)) {
    case EqShape::Highpass: return FilterType::Highpass;
    case EqShape::Lowpass: return FilterType::Lowpass;
    case EqShape::LowShelf: return FilterType::Lowshelf;
    case EqShape::HighShelf: return FilterType::Highshelf;
    case EqShape::Peak: return FilterType::Peaking;
    case EqShape::Bandpass: return FilterType::Bandpass;
  }
  VORN_UNREACHABLE("an equaliser band shape is 0 to 5");
}

void load(Band& band, const StageCoefficients& c) noexcept {
  band.filters[0].coefficients = c.first;
  band.filters[1].coefficients = c.first;
  band.filters[2].coefficients = c.second;
  band.filters[3].coefficients = c.second;
}

}  // namespace

StageCoefficients coefficients(std::uint8_t shape, std::uint8_t slope, double rate, double frequency, double q,
                               double gain_db) {
  const FilterType type = type_of(shape);
  const bool steep = slope == 24 && (type == FilterType::Highpass || type == FilterType::Lowpass);
  StageCoefficients out;
  if (steep) {
    // Fourth-order Butterworth pole pair; q moves only the second stage.
    out.first = util::rbj(type, rate, frequency, 0.5412, 0.0);
    out.second = util::rbj(type, rate, frequency, q / sqrt_half * 1.3066, 0.0);
    out.stages = 2;
  } else {
    out.first = util::rbj(type, rate, frequency, q, gain_db);
    out.second = out.first;
    out.stages = 1;
  }
  return out;
}

Eq::Eq(std::span<const double> values, std::span<const EqBand> bands, double rate) : rate_(rate) {
  bands_.reserve(bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const std::span<const double> v = values.subspan(rows.size() * i);
    Band b;
    b.frequency = util::smooth(rows, v, frequency, rate);
    b.q = util::smooth(rows, v, q, rate);
    b.gain_db = util::smooth(rows, v, gain_db, rate);
    b.shape = bands[i].shape;
    b.slope = bands[i].slope;
    const StageCoefficients sc = coefficients(b.shape, b.slope, rate, b.frequency.current, b.q.current, b.gain_db.current);
    b.stages = sc.stages;
    load(b, sc);
    bands_.push_back(b);
  }
  bands_.shrink_to_fit();
}

void Eq::set(std::size_t index, double value) noexcept {
  const std::size_t band = index / rows.size();
  if (band >= bands_.size()) return;
  Band& b = bands_[band];
  switch (index % rows.size()) {
    case frequency: b.frequency.target = value; break;
    case q: b.q.target = value; break;
    case gain_db: b.gain_db.target = value; break;
    default: break;
  }
}

void Eq::control() noexcept {
  for (Band& b : bands_) {
    if (!b.frequency.moving() && !b.q.moving() && !b.gain_db.moving()) continue;
    b.frequency.advance(16);
    b.q.advance(16);
    b.gain_db.advance(16);
    load(b, coefficients(b.shape, b.slope, rate_, b.frequency.current, b.q.current, b.gain_db.current));
  }
}

void Eq::tick() noexcept {
  if (util::control_due(countdown_)) control();
}

void Eq::process(float& left, float& right) noexcept {
  tick();
  float l = left;
  float r = right;
  for (Band& b : bands_) {
    for (std::uint32_t s = 0; s < b.stages; ++s) {
      l = static_cast<float>(b.filters[2 * s].process(l));
      r = static_cast<float>(b.filters[2 * s + 1].process(r));
    }
  }
  left = l;
  right = r;
}

void Eq::idle() noexcept {
  tick();
  for (Band& b : bands_) {
    for (std::uint32_t s = 0; s < 2 * b.stages; ++s) {
      util::settle(b.filters[s]);
    }
  }
}

void Eq::reset() noexcept {
  for (Band& b : bands_) {
    for (auto& f : b.filters) f.clear();
  }
}

bool Eq::rests() const noexcept {
  for (const Band& b : bands_) {
    for (std::uint32_t s = 0; s < 2 * b.stages; ++s) {
      if (!b.filters[s].faint()) return false;
    }
  }
  return true;
}

}  // namespace vorn_dsp::chain::eq
