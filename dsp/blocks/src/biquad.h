// Second-order filter sections and their three coefficient designers.
//
// The designers are cheap, allocation-free and safe to call on the audio
// thread (the mixer and the strip redesign whenever a gain moves). Each user
// keeps the designer it was built with, since they differ in rounding and
// clamping:
//   make          Web Audio formulas with their 0 Hz / Nyquist / zero-Q limits
//                 (mixer, voices);
//   rbj           the cookbook with clamped inputs and no special cases
//                 (effect blocks);
//   web_audio_eq  the Web Audio equaliser shapes from the frequency normalised
//                 to Nyquist (channel strip, mixer strip settings).
// A Biquad filters one channel in direct form I, in double precision; it never
// allocates. Replacing the coefficients of a running section keeps its state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/blocks/src/error.h"

namespace vorn_dsp::biquad {

// Numbered in the order of the Web Audio filter types; callers pass these codes.
enum class FilterType : std::uint8_t {
  Lowpass = 0,
  Highpass = 1,
  Bandpass = 2,
  Lowshelf = 3,
  Highshelf = 4,
  Peaking = 5,
};

// b0, b1, b2, a1, a2, already divided by a0; every value finite.
struct Coefficients {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;

  // Web Audio formulas. Low- and high-pass take Q in decibels; the shelves
  // ignore Q.
  static Result<Coefficients> make(FilterType type, double rate, double frequency, double q,
                                   double gain_db) noexcept;
  // Audio EQ Cookbook, Q linear for every type; frequency clamped to
  // [1, 0.49·rate], Q to at least 0.01.
  static Result<Coefficients> rbj(FilterType type, double rate, double frequency, double q,
                                  double gain_db) noexcept;
  // Web Audio low shelf, high shelf and peaking only; other types are refused.
  static Result<Coefficients> web_audio_eq(FilterType type, double rate, double frequency, double q,
                                           double gain_db) noexcept;
  // The low-pass case of make.
  static Result<Coefficients> lowpass(double frequency, double rate, double q_db) noexcept;

  friend bool operator==(const Coefficients&, const Coefficients&) = default;
};

struct Biquad {
  Coefficients coefficients;
  double x1 = 0.0;  // last two inputs
  double x2 = 0.0;
  double y1 = 0.0;  // last two outputs
  double y2 = 0.0;

  // One sample through the section (no denormal flush).
  double process(double x) noexcept {
    const double y = step_outputs(x, x1, x2);
    x2 = x1;
    x1 = x;
    return y;
  }

  // The same sample with its last two inputs given by the caller, for a
  // block that keeps them in memory: only the outputs' state moves.
  double step_outputs(double x, double last, double before_last) noexcept {
    const Coefficients& c = coefficients;
    const double y = c.b0 * x + c.b1 * last + c.b2 * before_last - c.a1 * y1 - c.a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }

  void clear() noexcept { x1 = x2 = y1 = y2 = 0.0; }

  // Estimated frames until the response to a unit impulse stays below 2^-15,
  // from the poles and their residues; never above `limit` (which must be at
  // least 0), and the limit itself for a pole on or outside the unit circle.
  double tail_frames(double limit) const noexcept;

  // At rest: inputs exactly zero and outputs below 1e-60.
  bool faint() const noexcept;
};

// L sections side by side, one a lane, laid out for vector loads; a lane
// never loaded holds zeros. Each lane's arithmetic is left to its caller.
template <std::size_t L>
struct Lanes {
  alignas(64) double b0[L] = {}, b1[L] = {}, b2[L] = {}, a1[L] = {}, a2[L] = {};
  alignas(64) double x1[L] = {}, x2[L] = {}, y1[L] = {}, y2[L] = {};

  void load(std::size_t lane, const Biquad& q) noexcept {
    b0[lane] = q.coefficients.b0;
    b1[lane] = q.coefficients.b1;
    b2[lane] = q.coefficients.b2;
    a1[lane] = q.coefficients.a1;
    a2[lane] = q.coefficients.a2;
    x1[lane] = q.x1;
    x2[lane] = q.x2;
    y1[lane] = q.y1;
    y2[lane] = q.y2;
  }
  void store(std::size_t lane, Biquad& q) const noexcept {
    q.x1 = x1[lane];
    q.x2 = x2[lane];
    q.y1 = y1[lane];
    q.y2 = y2[lane];
  }
};

}  // namespace vorn_dsp::biquad
