// A room's tail made from its measured band decays: seeded Gaussian noise
// split into the seven octave bands, each decaying at its own rate and carrying
// its share of a unit direct impulse times the band's direct-to-reverberant
// ratio, a second channel at the wanted correlation and twelve early
// reflections; the direct sound put in front; and the band decay times of a
// finished impulse response. Pure functions: the same plan, seed and rate
// always give the same samples.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "instrument-lab/src/capture/room/bands.h"

namespace vorn_instrument_lab::capture::room {

struct ImpulsePlan {
  std::optional<double> stereo_correlation;  // absent: both channels the same
  std::array<double, band_count> rt60{};     // seconds, band order
  std::array<double, band_count> drr_db{};
  double predelay = 0;  // seconds
  std::uint64_t seed = 0;
};

struct RoomTail {
  std::vector<double> left;
  std::vector<double> right;
};

struct BandDecay {
  double hz = 0;
  double rt60 = 0;  // -5 to -35 dB; not a positive finite number when not measured
  double edt = 0;   // 0 to -10 dB
};

// xorshift64* with one cached Gaussian value.
class NoiseSource {
 public:
  explicit NoiseSource(std::uint64_t seed);
  std::uint64_t state() const { return state_; }
  double uniform();
  double gaussian();

 private:
  std::uint64_t state_;
  double spare_ = 0;
  bool has_spare_ = false;
};

// A band time that is not positive and finite counts as 0.05 s, a predelay
// that is negative or not finite as 0, a ratio that is not finite as 0 dB and
// a correlation that is not finite as none, so the tail is always finite.
ImpulsePlan usable(const ImpulsePlan& plan);

// The seeded noise of a tail split into the bands, before the plan's times
// and ratios shape it: it depends only on the seed, the transform size, the
// rate and the number of channels, so tails that share those can share it.
// Kept only up to `kept_limit` points, past which each tail makes its own.
class BandNoise {
 public:
  static constexpr std::size_t kept_limit = std::size_t{1} << 20;

 private:
  friend RoomTail synthesize(const ImpulsePlan& plan, double rate, BandNoise& noise);

  std::size_t size_ = 0;
  std::size_t channels_ = 0;
  double rate_ = 0;
  std::uint64_t seed_ = 0;
  std::array<std::vector<double>, band_count> left_, right_;  // each band's filtered noise, `size_` points
  std::array<double, band_count> shares_{};  // each band's share of a unit impulse's energy
  NoiseSource after_{0};  // the source once the noise is drawn, for the reflections
};

// `rate` is a recording's rate, 8 to 384 kHz.
RoomTail synthesize(const ImpulsePlan& plan, double rate);
// The same tail, drawing and filtering its noise only when `noise` holds none
// of this seed, size, rate and channel count (and keeping it there).
RoomTail synthesize(const ImpulsePlan& plan, double rate, BandNoise& noise);
RoomTail with_direct(const RoomTail& tail);
std::array<BandDecay, band_count> impulse_decays(std::span<const double> left, std::span<const double> right,
                                                 double rate);

}  // namespace vorn_instrument_lab::capture::room
