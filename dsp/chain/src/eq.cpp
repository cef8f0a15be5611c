/*
 * Runs the bands in series over a stereo signal, with separate filter histories but equal
 * coefficients for the two sides. Setters only move glide targets; control() advances the glides
 * and reloads coefficients, and countdown_ holds the frames left until it is next due. The block
 * path cuts its work at those points and picks a loop compiled for the total stage count in
 * sections_. Frame and block paths share the histories in bands_, so calls to either may be mixed.
 */
#include "dsp/chain/src/eq.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/src/invariant.h"

namespace vorn_dsp::chain::eq {

namespace {

using biquad::FilterType;

constexpr double sqrt_half = 0.7071067811865476;

// The configured number must already be checked: a value outside 0 to 5 ends in the unreachable
// branch.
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

// Replaces coefficients only and leaves the histories alone, so a gliding band carries on from its
// present signal state. Each stage's set goes to a left and right pair.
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
  // A slope of 24 has an effect on high-pass and low-pass only; other shapes run one stage
  // whatever their slope.
  const bool steep = slope == 24 && (type == FilterType::Highpass || type == FilterType::Lowpass);
  StageCoefficients out;
  if (steep) {
    // Fourth-order Butterworth pole pair; q moves only the second stage.
    out.first = util::rbj(type, rate, frequency, 0.5412, 0.0);
    // At q = 0.7071 the factor is 1 and the two stages form a Butterworth response; q = 1.4142
    // doubles the second stage's Q to 2.6132 and raises the resonance at the corner.
    out.second = util::rbj(type, rate, frequency, q / sqrt_half * 1.3066, 0.0);
    out.stages = 2;
  } else {
    out.first = util::rbj(type, rate, frequency, q, gain_db);
    out.second = out.first;
    out.stages = 1;
  }
  return out;
}

Eq::Eq(std::span<const double> values, std::span<const EqBand> bands, const vorn_base::ProcessSpec& spec) : rate_(spec.rate) {
  bands_.reserve(bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // Band i's rows start at rows.size() * i, the same layout that set() decodes.
    const std::span<const double> v = values.subspan(rows.size() * i);
    Band b;
    b.frequency = util::smooth(rows, v, frequency, spec.rate);
    b.q = util::smooth(rows, v, q, spec.rate);
    b.gain_db = util::smooth(rows, v, gain_db, spec.rate);
    b.shape = bands[i].shape;
    b.slope = bands[i].slope;
    const StageCoefficients sc = coefficients(b.shape, b.slope, spec.rate, b.frequency.current, b.q.current, b.gain_db.current);
    b.stages = sc.stages;
    load(b, sc);
    bands_.push_back(b);
  }
  bands_.shrink_to_fit();
  // Fixed from here on, since gliding changes coefficients but not stage counts. run() relies on
  // this sum matching its template argument.
  for (const Band& b : bands_) sections_ += b.stages;
}

void Eq::set(std::size_t index, double value) noexcept {
  const std::size_t band = index / rows.size();
  // Also drops the "mix" value, whose index follows the last band's rows and so divides to
  // bands_.size().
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
    // Designing filters is the costly part, so a band with all three glides at rest is skipped.
    // One moving glide is enough to redesign the whole band.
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
      // Rounding to float after every stage is part of the result; run() repeats it so that both
      // paths give the same samples.
      l = static_cast<float>(b.filters[2 * s].process(l));
      r = static_cast<float>(b.filters[2 * s + 1].process(r));
    }
  }
  left = l;
  right = r;
}

namespace {

using Lane2 = double __attribute__((vector_size(16)));
using Float2 = float __attribute__((vector_size(8)));

// One stage of a band for both sides at once: lane 0 left, lane 1 right.
struct Pair {
  // pair_of() fills these by position, so the order of the members must match its initialiser.
  Lane2 b0, b1, b2, a1, a2;
  Lane2 x1, x2, y1, y2;
};

Pair pair_of(const biquad::Biquad& l, const biquad::Biquad& r) noexcept {
  const biquad::Coefficients& a = l.coefficients;
  const biquad::Coefficients& b = r.coefficients;
  return Pair{{a.b0, b.b0}, {a.b1, b.b1}, {a.b2, b.b2}, {a.a1, b.a1}, {a.a2, b.a2},
              {l.x1, r.x1}, {l.x2, r.x2}, {l.y1, r.y1}, {l.y2, r.y2}};
}

// Writes back the histories only, because run() does not change the coefficients.
void keep(const Pair& p, biquad::Biquad& l, biquad::Biquad& r) noexcept {
  l.x1 = p.x1[0];
  l.x2 = p.x2[0];
  l.y1 = p.y1[0];
  l.y2 = p.y2[0];
  r.x1 = p.x1[1];
  r.x2 = p.x2[1];
  r.y1 = p.y1[1];
  r.y2 = p.y2[1];
}

}  // namespace

// The frames up to the next control step with the S stages' memories held
// in registers, each stage's sum in Biquad::process's order and every stage's
// output rounded to f32 as the frame path rounds it.
template <std::size_t S>
std::size_t Eq::run(float* left, float* right, std::size_t frames) noexcept {
  // S must equal sections_: a smaller S would write past the array, a larger one would process
  // stages that were never loaded.
  std::array<Pair, S> p;
  {
    std::size_t k = 0;
    for (Band& b : bands_)
      for (std::uint32_t s = 0; s < b.stages; ++s, ++k) p[k] = pair_of(b.filters[2 * s], b.filters[2 * s + 1]);
  }
  std::size_t done = frames;
  for (std::size_t j = 0; j < frames; ++j) {
    Float2 v{left[j], right[j]};
    for (std::size_t k = 0; k < S; ++k) {
      Pair& q = p[k];
      const Lane2 x = __builtin_convertvector(v, Lane2);
      // Computed before the histories shift, as it needs the previous two inputs and outputs. The
      // histories keep y in double precision; only the value passed to the next stage is rounded.
      const Lane2 y = q.b0 * x + q.b1 * q.x1 + q.b2 * q.x2 - q.a1 * q.y1 - q.a2 * q.y2;
      q.x2 = q.x1;
      q.x1 = x;
      q.y2 = q.y1;
      q.y1 = y;
      v = __builtin_convertvector(y, Float2);
    }
    left[j] = v[0];
    right[j] = v[1];
    if (!(std::isfinite(v[0]) && std::isfinite(v[1]))) [[unlikely]] {
      // The offending frame counts as done, and the histories are still stored below.
      done = j + 1;
      break;
    }
  }
  {
    std::size_t k = 0;
    for (Band& b : bands_)
      for (std::uint32_t s = 0; s < b.stages; ++s, ++k) keep(p[k], b.filters[2 * s], b.filters[2 * s + 1]);
  }
  return done;
}

std::size_t Eq::process(std::span<float> left, std::span<float> right) noexcept {
  VORN_INVARIANT(left.size() == right.size(), "an equaliser block has as many left frames as right");
  const std::size_t n = left.size();
  const bool settled = std::none_of(bands_.begin(), bands_.end(), [](const Band& b) {
    return b.frequency.moving() || b.q.moving() || b.gain_db.moving();
  });
  // With no glide moving, control() would skip every band, so the block need not be cut at control
  // steps. Zero sections or more than four go to the general loop.
  if (settled && sections_ >= 1 && sections_ <= 4) {
    // Control steps would change nothing: the whole block in one run, and the
    // clock moved on as they would have moved it.
    std::size_t done = n;
    switch (sections_) {
      case 1: done = run<1>(left.data(), right.data(), n); break;
      case 2: done = run<2>(left.data(), right.data(), n); break;
      case 3: done = run<3>(left.data(), right.data(), n); break;
      default: done = run<4>(left.data(), right.data(), n); break;
    }
    if (done <= countdown_) {
      countdown_ -= static_cast<std::uint32_t>(done);
    } else {
      // Example: with countdown_ 5 and 40 frames done, 35 lie past the first control point; 35 %
      // 16 = 3 frames into the current period leaves 13.
      const auto past = static_cast<std::uint32_t>((done - countdown_) % 16);
      countdown_ = past == 0 ? 0 : 16 - past;
    }
    return done;
  }
  std::size_t i = 0;
  while (i < n) {
    if (countdown_ == 0) {
      control();
      countdown_ = 16;
    }
    // A slice ends at the next control point or the end of the block, so no coefficient changes
    // inside run().
    const std::size_t c = std::min<std::size_t>(n - i, countdown_);
    std::size_t done = c;
    switch (sections_) {
      // With no bands the samples pass unchanged, but the clock still advances.
      case 0: break;
      case 1: done = run<1>(&left[i], &right[i], c); break;
      case 2: done = run<2>(&left[i], &right[i], c); break;
      case 3: done = run<3>(&left[i], &right[i], c); break;
      case 4: done = run<4>(&left[i], &right[i], c); break;
      // Five or more stages take the plain per-frame loop, with the same stage order and rounding.
      default:
        for (std::size_t j = 0; j < c; ++j) {
          float& l = left[i + j];
          float& r = right[i + j];
          for (Band& b : bands_) {
            for (std::uint32_t s = 0; s < b.stages; ++s) {
              l = static_cast<float>(b.filters[2 * s].process(l));
              r = static_cast<float>(b.filters[2 * s + 1].process(r));
            }
          }
          if (!(std::isfinite(l) && std::isfinite(r))) {
            done = j + 1;
            break;
          }
        }
        break;
    }
    countdown_ -= static_cast<std::uint32_t>(done);
    i += done;
    if (done < c) return i;
  }
  return n;
}

void Eq::idle() noexcept {
  tick();
  for (Band& b : bands_) {
    // Counts both sides of the running stages; the filters of an unused second stage are skipped.
    for (std::uint32_t s = 0; s < 2 * b.stages; ++s) {
      util::settle(b.filters[s]);
    }
  }
}

void Eq::idle(std::size_t frames) noexcept {
  const bool moving = std::any_of(bands_.begin(), bands_.end(), [](const Band& b) {
    return b.frequency.moving() || b.q.moving() || b.gain_db.moving();
  });
  // Exact zero is required here, unlike in rests(), because any remaining history would make the
  // result depend on when coefficients change.
  const bool still = std::all_of(bands_.begin(), bands_.end(), [](const Band& b) {
    for (std::uint32_t s = 0; s < 2 * b.stages; ++s) {
      const biquad::Biquad& f = b.filters[s];
      if (f.x1 != 0.0 || f.x2 != 0.0 || f.y1 != 0.0 || f.y2 != 0.0) return false;
    }
    return true;
  });
  if (moving && !still) {
    // A filter still sounding under changing coefficients: step by step.
    for (std::size_t i = 0; i < frames; ++i) idle();
    return;
  }
  // Zero filters stay zero whatever their coefficients; with none moving,
  // the filters' steps do not depend on the control steps.
  util::control_steps(countdown_, frames, [this] { control(); });
  for (Band& b : bands_) {
    for (std::uint32_t s = 0; s < 2 * b.stages; ++s) util::settle(b.filters[s], frames);
  }
}

void Eq::reset() noexcept {
  // Clears histories only; coefficients, glides and the control countdown carry on.
  for (Band& b : bands_) {
    for (auto& f : b.filters) f.clear();
  }
}

bool Eq::rests() const noexcept {
  for (const Band& b : bands_) {
    for (std::uint32_t s = 0; s < 2 * b.stages; ++s) {
      // One side of one stage still sounding is enough to keep the block awake.
      if (!b.filters[s].faint()) return false;
    }
  }
  return true;
}

}  // namespace vorn_dsp::chain::eq
