// The hammer knock bank and the stable pole.
//
// A KnockBank renders a piano key's non-string sound: the hammer's knock at the
// strike and the damper's thump at the release. Up to 64 decaying resonant
// modes, each kicked by one smooth force pulse, and up to 32 third-octave noise
// bands whose envelope follows the pulse, with an optional stereo image and
// inter-channel lag. Fixed capacity, laid out as structures of arrays that the
// loops walk in groups of eight; every entry past the last mode or band is kept
// zero, so those loops need no bounds per element. Nothing allocates after
// construction. Used only by the thread that renders its voice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dsp/voices/src/resonator_piano/noise_lanes.h"
#include "dsp/voices/src/resonator_piano/tables.h"

namespace vorn_dsp::resonator_piano {

// The largest 32-bit float below 1.
inline constexpr float max_radius = 0.99999994f;

// A decaying complex pole (r cos th, r sin th) stored in 32 bits and kept
// strictly inside the unit circle (at most min(r, max_radius) in magnitude).
std::pair<float, float> stable_pole(double r, double th) noexcept;
// The same rule applied to an existing pole scaled to radius r.
std::pair<float, float> rescale_pole(float re, float im, double r) noexcept;

// The amplitude spectrum of a raised-cosine pulse of length `pulse_seconds`,
// averaged over the third-octave band around `hz`.
double band_pulse_gain(double hz, double pulse_seconds) noexcept;

struct ContactInfo {
  bool on = false;  // contact law on; otherwise no contact term
  double rolloff = 0.0;
  double contact_time = 0.0;  // the strike's contact time tc
  double contact_s = 0.0;     // the key's contact time at the reference velocity
};

struct KnockBank {
  static constexpr std::size_t max_modes = 64;
  static constexpr std::size_t max_bands = 32;
  static constexpr std::uint32_t held = 0xFFFFFFFFu;
  static constexpr std::size_t lag_size = 1024;

  // Modes.
  std::size_t mode_count = 0;
  alignas(32) std::array<float, max_modes> re{}, im{};
  alignas(32) std::array<float, max_modes> pole_re{}, pole_im{};
  alignas(32) std::array<float, max_modes> gain{};
  alignas(32) std::array<std::array<float, max_modes>, 4> image{};

  // Noise bands: two cascades of three complex stages each.
  std::size_t band_count = 0;
  alignas(32) std::array<std::array<float, max_bands>, 3> c1_re{}, c1_im{}, c2_re{}, c2_im{};
  alignas(32) std::array<float, max_bands> band_pole_re{}, band_pole_im{};
  alignas(32) std::array<float, max_bands> band_gain{}, envelope{}, envelope_decay{}, normalization{};
  alignas(32) std::array<std::array<float, max_bands>, 4> band_image{};

  std::uint32_t pulse_frames = 1;
  std::uint32_t pulse_position = 0;
  std::uint32_t arrival_frames = 0;
  float board_share = 1.0f;
  std::uint32_t arrival_position = 0;
  std::uint32_t onset_countdown = 0;
  bool has_image = false;
  std::uint32_t lag_length = 0;
  bool lag_on_right = true;
  std::array<float, lag_size> lag_line{};
  std::uint32_t lag_write = 0;
  std::uint32_t noise1 = 0;
  std::uint32_t noise2 = 0;
  // The two streams' states drawn ahead of noise1 and noise2.
  NoiseAhead ahead1, ahead2;
  bool inside_voice = false;
  // An even count of groups of eight modes sums inside the turn; off, every
  // run leaves rows for the separate sum: the same bits, the form that tests
  // and benchmarks hold the fused one to.
  bool fused_sums = true;
  // The turns' form for registers of sixteen floats, taken where the CPU
  // runs AVX-512; off, the form that fits registers of eight, which leaves
  // every run's mode rows for the separate sum. The same bits either way,
  // and tests hold one to the other.
  bool wide_lanes = wide_lanes_here();

  // Whether this CPU takes the sixteen-lane form, chosen once at load.
  static bool wide_lanes_here() noexcept;

  // (Re)configures the bank for a key at the strike or for the release thump.
  void set(const Knock& knock, const Image& image, const Derived& derived, std::uint8_t midi,
           const ContactInfo& contact, double pulse_seconds, double level_offset_db, double rate,
           double velocity_difference, bool use_velocity_law) noexcept;

  // Adds `frames` frames of output to both buffers.
  void render_add_stereo(float* left, std::size_t frames, float* right, std::size_t right_length) noexcept;

  // Removes silent modes and bands.
  void cull() noexcept;
  // Empties the bank and releases it from hold.
  void clear() noexcept;

  bool empty() const noexcept { return mode_count == 0 && band_count == 0; }
  bool sounding() const noexcept { return !empty() && onset_countdown != held; }

 private:
  template <bool Stereo>
  void render(float* left, float* right, std::size_t from, std::size_t frames) noexcept;
  void zero_modes(std::size_t from, std::size_t to) noexcept;
  void zero_bands(std::size_t from, std::size_t to) noexcept;
};

}  // namespace vorn_dsp::resonator_piano
