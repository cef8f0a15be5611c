// Bowed strings: a section of one to four players, each bowing a digital
// waveguide string excited by stick-slip friction, heard through two bodies.
//
// The engine owns one Pool of sections, one per voice slot, built before
// rendering starts (the only allocation). Section::start, set_live, sample
// and render_cost run on the thread rendering the slot and never allocate;
// a section is used by that one thread at a time. Sections delete copying.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/src/process_spec.h"
#include "base/src/saturate.h"
#include "dsp/blocks/src/error.h"

namespace vorn_dsp::bowed {

struct Profile {
  std::uint64_t players = 1;
  float position = 0.1f;
  float pressure = 0.5f;
  float speed = 0.2f;
  float attack = 0.05f;
  float bite = 1.0f;
  float settle = 0.0f;
  float release = 0.2f;
  float rate = 5.0f;    // vibrato Hz
  float depth = 0.0f;   // vibrato cents
  float delay = 0.0f;   // vibrato onset, seconds
  float detune = 0.0f;
  float stagger = 0.0f;
  float noise = 0.0f;
  float brightness = 8.0f;
  float loss = 0.05f;
  float body = 1.0f;
  float bow_change = 0.0f;
  float level = 1.0f;
  float width = 0.0f;

  bool valid() const noexcept;
};

// A live control record as the engine's live command carries it.
struct Live {
  float speed = 0.0f;
  float pressure = 0.0f;
  float position = 0.0f;
};

inline constexpr std::uint8_t live_speed = 1;
inline constexpr std::uint8_t live_pressure = 2;
inline constexpr std::uint8_t live_position = 4;

inline constexpr double min_live_speed = 0.001;  // m/s
inline constexpr double max_live_speed = 5.0;

// A delay line of a power-of-two length, written at `write` and read behind it.
struct Line {
  std::vector<float> buffer;
  std::size_t mask = 0;
  std::size_t write = 0;

  // Third-order Lagrange read `delay` writes back.
  double read(double delay) const noexcept {
    const std::uint64_t k = vorn_base::to_u64(delay);
    const double d = delay - (static_cast<double>(k) - 1.0);
    const double h0 = -(d - 1.0) * (d - 2.0) * (d - 3.0) / 6.0;
    const double h1 = d * (d - 2.0) * (d - 3.0) / 2.0;
    const double h2 = -d * (d - 1.0) * (d - 3.0) / 2.0;
    const double h3 = d * (d - 1.0) * (d - 2.0) / 6.0;
    return h0 * tap(k - 1) + h1 * tap(k) + h2 * tap(k + 1) + h3 * tap(k + 2);
  }
  double tap(std::uint64_t ago) const noexcept { return static_cast<double>(buffer[(write - ago) & mask]); }
  void push(double value) noexcept {
    buffer[write] = static_cast<float>(value);
    write = (write + 1) & mask;
  }
};

// A control value ramped per substep.
struct Ramp {
  double value = 0.0;
  double step = 0.0;
};

struct Player {
  explicit Player(std::size_t capacity);
  void reset() noexcept;
  // The same, where each line took at most `writes` pushes since it was
  // last zeroed: only the samples those pushes can have reached are zeroed
  // again, every other one is zero already.
  void reset(std::uint64_t writes) noexcept;

  Line bridge_line;
  Line nut_line;
  double bridge_filter = 0.0;
  double tuning = 1.0;
  double onset_delay = 0.0;
  double vibrato_rate = 0.0;
  double vibrato_depth = 0.0;
  double vibrato_phase = 0.0;
  double speed_factor = 1.0;
  double force_factor = 1.0;
  double stroke_length = 0.0;
  double stroke_phase = 0.0;
  double wobble_rate = 0.0;
  double wobble_phase = 0.0;
  double noise_filter = 0.0;
  std::array<double, 3> slip{};
  std::array<double, 3> friction{};
  double smoothing = 1.0;
  double noise_gain = 1.0;
  std::array<std::array<float, 32>, 4> rings{};
  std::size_t ring_write = 0;
  // The control tick's last arguments to its force law's power, its
  // smoother's exponential and its noise gain's power, with their values: a
  // held note passes the same arguments tick after tick, and the same bits
  // in give the same bits out.
  bool recalled = false;
  bool noise_recalled = false;
  double noise_force = 0.0;
  double noise_power = 0.0;
  double law_ratio = 0.0;
  double law_exponent = 0.0;
  double law_power = 0.0;
  double smoother_length = 0.0;
  double smoother_pole = 0.0;
  double smoother_lag = 0.0;
  Ramp velocity;
  Ramp force;
  Ramp nut_delay;
  Ramp bridge_delay;
};

// One body: 20 two-pole resonators laid out as arrays, plus the high-pass
// memory.
struct Body {
  static constexpr std::size_t modes = 20;
  std::array<double, modes> c1{};
  std::array<double, modes> c2{};
  std::array<double, modes> gain{};
  std::array<double, modes> y1{};
  std::array<double, modes> y2{};
  double x1 = 0.0;
  double x2 = 0.0;
  double hp_y1 = 0.0;
  double hp_y2 = 0.0;
};

class Section {
 public:
  explicit Section(const vorn_base::ProcessSpec& spec);
  Section(Section&&) noexcept = default;
  Section& operator=(Section&&) noexcept = default;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  // Begins a note; the profile has passed Profile::valid.
  void start(const Profile& profile, double frequency, double time) noexcept;
  // One output sample at voice-clock time `t`: {mono, side}.
  std::array<float, 2> sample(double t) noexcept;
  // The same sample with each delay line read tap by tap, the form the
  // vector reads must match bit for bit.
  std::array<float, 2> sample_tap_by_tap(double t) noexcept;
  // Stores live targets for the glide. Refuses a non-finite value with
  // InvalidParameter, changing nothing; speed is clamped to 0.001..5 m/s,
  // pressure to 0..1 and position to 0.01..0.45.
  Result<> set_live(const Live& live, std::uint8_t mask) noexcept;
  std::uint16_t render_cost() const noexcept;

  bool sounding() const noexcept { return sounding_; }
  const Profile& profile() const noexcept { return profile_; }
  std::uint8_t pending_mask() const noexcept { return pending_; }
  unsigned oversampling() const noexcept { return z_; }
  unsigned contacts() const noexcept { return contacts_; }
  unsigned spacing() const noexcept { return spacing_; }
  double frequency() const noexcept { return f0_; }
  const Player& player(std::size_t i) const noexcept { return players_[i]; }

  // Written by the voice between samples.
  float bend = 0.0f;  // semitones
  bool released = false;
  double release_time = 0.0;

 private:
  double draw() noexcept;
  std::array<float, 2> sample(double t, bool lanes) noexcept;
  std::array<float, 2> finish(double (&s)[2]) noexcept;
  void tune_brightness() noexcept;
  void control(double t) noexcept;
  void glide_live() noexcept;

  std::array<Player, 4> players_;
  std::array<Body, 2> bodies_{};
  Profile profile_{};
  double rate_;
  double f0_ = 440.0;
  double start_time_ = 0.0;
  std::array<double, 5> hp_{};  // b0, b1, b2, a1, a2
  double bridge_reflection_ = 1.0;
  double nut_reflection_ = 1.0;
  double alpha_ = 0.0;
  double compensation_ = 1.0;
  Live target_{};
  std::uint8_t pending_ = 0;
  std::uint32_t generator_ = 1;
  unsigned countdown_ = 0;
  unsigned z_ = 1;
  // Substeps since the players were last reset: no line took more pushes.
  std::uint64_t substeps_ = 0;
  unsigned contacts_ = 1;
  unsigned spacing_ = 1;
  bool sounding_ = false;
};

class Pool {
 public:
  // InvalidSampleRate outside 8000 ... 384000 Hz, before allocating.
  static Result<Pool> create(std::size_t count, const vorn_base::ProcessSpec& spec);

  std::size_t size() const noexcept { return sections_.size(); }
  Section& operator[](std::size_t i) noexcept { return sections_[i]; }
  const Section& operator[](std::size_t i) const noexcept { return sections_[i]; }

 private:
  Pool() = default;
  std::vector<Section> sections_;
};

}  // namespace vorn_dsp::bowed
