// Partials: a plucked or bowed string played as a sum of sinusoidal partials
// whose frequencies and levels follow the string's physics.
//
// The engine owns one Pool of banks, one per voice slot, built before
// rendering starts (the only allocation). A bank runs at two rates: control
// (every 32 samples) computes each partial's rotation and the amplitude it
// reaches at the end of the period; the per-sample step rotates the phasors,
// ramps the amplitudes and adds the noise. Phasor state is laid out as arrays
// per player so the per-sample loop has no branches and vectorises. A bank is
// used by the one thread rendering its slot; nothing here allocates after
// Pool::create.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/error.h"

namespace vorn_dsp::partials {

inline constexpr std::size_t max_partials = 128;
inline constexpr std::size_t max_players = 4;
inline constexpr std::size_t max_body = 8;
inline constexpr unsigned control_period = 32;

struct Loss {
  float b1 = 0.0f;  // per second
  float b3 = 0.0f;  // per second per ω²
};

struct Resonance {
  float hz = 0.0f;
  float q = 0.0f;
  float gain = 0.0f;
};

struct Excitation {
  enum class Kind : std::uint8_t { Pluck = 0, Bow = 1 };
  Kind kind = Kind::Pluck;
  float value = 0.0f;  // pluck: the finger's width; bow: attack seconds

  static constexpr Excitation pluck(float width) noexcept { return {Kind::Pluck, width}; }
  static constexpr Excitation bow(float attack) noexcept { return {Kind::Bow, attack}; }
  bool is_bow() const noexcept { return kind == Kind::Bow; }
};

struct Profile {
  std::optional<float> pickup;
  std::uint64_t partials = 32;
  Loss loss{};
  Loss release{};
  std::array<Resonance, max_body> body{};
  std::size_t body_count = 0;
  std::uint64_t players = 1;
  float noise_level = 0.0f;
  float noise_hz = 1000.0f;
  float glide_cents = 0.0f;
  float glide_time = 0.0f;
  float fret_level = 0.0f;
  float fret_hz = 1000.0f;
  Excitation excitation{};
  float position = 0.13f;
  float level = 1.0f;
  float stiffness = 0.0f;
  float detune = 0.0f;
  float stagger = 0.0f;
  float vibrato_rate = 0.0f;
  float vibrato_depth = 0.0f;
  float vibrato_delay = 0.0f;
  float onset = 0.0f;

  bool valid() const noexcept;
};

class Bank {
 public:
  explicit Bank(const vorn_base::ProcessSpec& spec) noexcept;
  Bank(Bank&&) noexcept = default;
  Bank& operator=(Bank&&) noexcept = default;
  Bank(const Bank&) = delete;
  Bank& operator=(const Bank&) = delete;

  // Begins a note; the profile has passed Profile::valid.
  void start(const Profile& profile, double frequency, double time) noexcept;
  // Rotations, amplitude steps and the noise step for the next 32 samples.
  void control(double t) noexcept;
  // One output sample at voice-clock time t, running control when due.
  float sample(double t) noexcept;
  std::uint16_t render_cost() const noexcept;

  bool idle() const noexcept { return !profile_; }
  std::size_t played() const noexcept { return played_; }
  const std::optional<Profile>& profile() const noexcept { return profile_; }
  float weight(std::size_t k) const noexcept { return weights_[k - 1]; }
  float amplitude(std::size_t player, std::size_t k) const noexcept { return amp_[player][k - 1]; }
  float amplitude_step(std::size_t player, std::size_t k) const noexcept { return step_[player][k - 1]; }
  float noise_amplitude() const noexcept { return noise_amp_; }
  unsigned countdown() const noexcept { return countdown_; }
  float onset_delay(std::size_t player) const noexcept { return onset_delay_[player]; }

  // Written by the voice between samples.
  float bend = 0.0f;  // semitones
  bool released = false;
  double release_time = 0.0;

 private:
  using Row = std::array<float, max_partials>;

  float draw() noexcept;
  float step_frame() noexcept;

  alignas(64) std::array<Row, max_players> re_{};
  alignas(64) std::array<Row, max_players> im_{};
  alignas(64) std::array<Row, max_players> cos_{};
  alignas(64) std::array<Row, max_players> sin_{};
  alignas(64) std::array<Row, max_players> amp_{};
  alignas(64) std::array<Row, max_players> step_{};
  Row weights_{};
  std::array<double, max_partials> inharmonic_{};  // k · f0 · √(1 + B k²)
  std::array<float, max_players> detune_{};
  std::array<float, max_players> onset_delay_{};
  std::array<float, max_players> vibrato_rate_{};
  std::array<float, max_players> vibrato_depth_{};
  std::array<float, max_players> vibrato_phase_{};
  std::optional<Profile> profile_;
  double f0_ = 0.0;
  double rate_;
  double start_time_ = 0.0;
  float l1_ = 0.0f;
  float l2_ = 0.0f;
  float noise_amp_ = 0.0f;
  float noise_step_ = 0.0f;
  std::size_t played_ = 1;
  std::size_t lanes_ = 8;  // played rounded up to whole vector lanes
  std::uint32_t generator_ = 1;
  unsigned countdown_ = 0;
};

class Pool {
 public:
  // InvalidSampleRate outside 8000 ... 384000 Hz, before allocating.
  static Result<Pool> create(std::size_t count, const vorn_base::ProcessSpec& spec);

  std::size_t size() const noexcept { return banks_.size(); }
  Bank& operator[](std::size_t i) noexcept { return banks_[i]; }
  const Bank& operator[](std::size_t i) const noexcept { return banks_[i]; }

 private:
  Pool() = default;
  std::vector<Bank> banks_;
};

}  // namespace vorn_dsp::partials
