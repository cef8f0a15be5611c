// The tonewheel organ's render-side data: the engine-wide tonewheel generator,
// the engine-wide bank holding the key-click burst, the per-note key contacts,
// the per-voice profile and click state, and the organ destinations.
//
// The engine owns one Wheels and one Bank, built once at its organ
// preparation (the only allocations) and read by every organ voice; the
// wheels advance once per output frame on the render thread between voice
// renders. A key never starts an
// oscillator: it taps a wheel that is always turning. The 91 wheels are laid
// out as arrays per field so that advance() has no branches and vectorises.
// Nothing here allocates after preparation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/voices/src/blocks.h"
#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/organ/organ_cabinet.h"

namespace vorn_dsp::organ {

inline constexpr std::size_t wheel_count = 91;
// Sources 0 to 8 are the drawbars, which the bus and track drawbar levels scale.
inline constexpr std::size_t drawbar_count = 9;
inline constexpr std::uint32_t normalise_period = 4096;
inline constexpr double lowest_wheel_hz = 32.70319566257483;  // C1
inline constexpr std::uint32_t phase_seed = 625341585;        // 0x2545F491
// Wheel i shares its compartment with the wheel four octaves away.
inline constexpr std::size_t partner_distance = 48;

// Wheel i's frequency: equal temperament upwards from C1.
double wheel_hz(std::size_t i) noexcept;

class Wheels {
 public:
  // Fixed pseudo-random starting phases, the same at every rate.
  static Wheels create(const vorn_base::ProcessSpec& spec) noexcept;

  // One output frame: every phasor turns by its rotation; every 4096 frames
  // the phasors are brought back to unit length; value and leak follow.
  void advance() noexcept;

  std::span<const float, wheel_count> value() const noexcept {
    return std::span<const float, wheel_count>(padded_value_.data() + 1, wheel_count);
  }
  std::span<const float, wheel_count> leak() const noexcept { return std::span<const float, wheel_count>(leak_); }
  std::span<const double, wheel_count> rotation_cos() const noexcept { return rotation_cos_; }
  std::span<const double, wheel_count> rotation_sin() const noexcept { return rotation_sin_; }
  std::span<const double, wheel_count> phasor_re() const noexcept { return phasor_re_; }
  std::span<const double, wheel_count> phasor_im() const noexcept { return phasor_im_; }
  std::uint32_t frames_since_normalise() const noexcept { return frames_since_normalise_; }

 private:
  Wheels() = default;
  void refresh() noexcept;

  alignas(64) std::array<double, wheel_count> rotation_cos_{};
  alignas(64) std::array<double, wheel_count> rotation_sin_{};
  alignas(64) std::array<double, wheel_count> phasor_re_{};
  alignas(64) std::array<double, wheel_count> phasor_im_{};
  // Zero on both ends so that the neighbour sums need no edge cases.
  alignas(64) std::array<float, wheel_count + 2> padded_value_{};
  alignas(64) std::array<float, wheel_count> leak_{};
  std::uint32_t frames_since_normalise_ = 0;
};

inline constexpr std::size_t contact_count = 11;

// One note's key contacts, one per drawbar source slot.
struct Contacts {
  std::uint32_t mask = 0;  // bit i: contact i is switched by the timings below
  std::array<float, contact_count> press_delay{};
  std::array<float, contact_count> bounce_after{};
  float bounce = 0.0f;
  std::array<float, contact_count> release_delay{};
  float ramp = 0.001f;

  bool valid() const noexcept;
  // Contact i's gain t seconds after the onset and u seconds after the
  // release: closing, bounce and opening ramps; 1 for an unswitched source.
  float gate(std::size_t i, float t, float u) const noexcept;
  // The same, with `closed` set when the closing and the bounce are over at
  // t: the gate is then exactly 1 at t and every later time until u passes
  // the contact's release delay (each ramp only grows with t).
  float gate(std::size_t i, float t, float u, bool& closed) const noexcept;
};

inline constexpr std::size_t max_source = 10;

// The decaying percussion tone of a voice.
struct Percussion {
  std::uint32_t source = 0;  // source slot
  double stop = 0.0;         // seconds after the onset, already less any shared sounding time

  friend bool operator==(const Percussion&, const Percussion&) = default;
};

// The noise key click of a voice.
struct Click {
  blocks::NoiseBurst burst{};  // must equal the bank's burst
  std::uint32_t source = 0;    // source slot carrying the click
  double cutoff = 1000.0;      // high-pass corner, Hz
  double q = 0.0;              // as the Web Audio high-pass takes it
  float gain = 1.0f;           // linear

  friend bool operator==(const Click&, const Click&) = default;
};

struct VoiceProfile {
  std::optional<Percussion> percussion;
  std::optional<double> shared_since;  // engine seconds; shared percussion only
  std::optional<Click> click;
  std::optional<float> leakage;  // absent: the drawbar sources play their own oscillators

  // `source_mask`: bit i set for every source slot the voice has.
  bool valid(std::uint32_t source_mask) const noexcept;
};

// The engine's key-click burst, rendered once at preparation; voices read the
// samples by reference while they render.
class Bank {
 public:
  // InvalidSampleRate outside 8000 … 384000 Hz; InvalidParameter for host
  // noise, which the bank has no values for; the burst's own errors pass on.
  static Result<Bank> with_burst(const std::optional<blocks::NoiseBurst>& burst, const vorn_base::ProcessSpec& spec);

  const std::optional<blocks::NoiseBurst>& burst() const noexcept { return burst_; }
  std::span<const float> samples() const noexcept { return samples_; }

  Bank(Bank&&) noexcept = default;
  Bank& operator=(Bank&&) noexcept = default;
  Bank(const Bank&) = delete;
  Bank& operator=(const Bank&) = delete;

 private:
  Bank() = default;

  std::optional<blocks::NoiseBurst> burst_;
  std::vector<float> samples_;
};

// An organ voice's own state: its profile, its key contacts and its click.
struct State {
  static constexpr std::array<float, contact_count> never_closed = [] {
    std::array<float, contact_count> a{};
    a.fill(std::numeric_limits<float>::infinity());
    return a;
  }();

  VoiceProfile profile;
  std::optional<biquad::Biquad> click_filter;  // present with a click
  double click_position = 0.0;                 // burst samples
  double click_step = 1.0;                     // burst samples per output frame
  std::optional<Contacts> contacts;
  // Per switched contact, the first time its gate was seen closed for good.
  std::array<float, contact_count> closed_since = never_closed;
  bool click_started = false;

  // Designs the click's high-pass at the rate; its error refuses the voice.
  static Result<State> create(const VoiceProfile& profile, const std::optional<Contacts>& contacts,
                              const vorn_base::ProcessSpec& spec);

  // One output frame of the key click read from the bank's burst: `frame` is
  // the voice's frame counter (the pitch follows `cents` once per 128
  // frames), `sounding` false once the click source has reached its length,
  // `onset_fraction` the part of a frame the onset missed the grid by.
  float click(std::span<const float> burst, std::uint64_t frame, bool sounding, double onset_fraction,
              float cents) noexcept;

  // `contacts->gate(i, t, u)`, once a contact has closed for good not
  // worked out again until its release begins.
  float gate(std::size_t i, float t, float u) noexcept {
    if (i < contact_count && t >= closed_since[i] && u <= contacts->release_delay[i]) return 1.0f;
    bool closed = false;
    const float g = contacts->gate(i, t, u, closed);
    if (closed && i < contact_count && t < closed_since[i]) closed_since[i] = t;
    return g;
  }
};

// One organ output bus with its own chorus and rotating cabinet.
struct Destination {
  organ_cabinet::Cabinet cabinet;
  bool active = false;
};

// Every organ destination of an engine with the live rotor speed and chorus
// choices they share. Built before rendering; activate, speed and chorus run
// on the render thread between blocks and never allocate.
class Destinations {
 public:
  // InvalidParameter for no destinations; else the first cabinet's error.
  static Result<Destinations> with_profile(std::size_t count, const organ_cabinet::Profile& profile,
                                           const vorn_base::ProcessSpec& spec);

  // Records the choice and glides every active destination towards it.
  // NotPrepared when an active destination's cabinet has not started.
  Result<> speed(std::uint32_t speed) noexcept;
  Result<> chorus(std::uint32_t chorus) noexcept;
  // Starts destination `index` at engine frame `frame` with the recorded
  // choices; Ok when it is active already, InvalidParameter past the end.
  Result<> activate(std::size_t index, std::uint64_t frame) noexcept;

  std::span<Destination> destinations() noexcept { return destinations_; }
  std::span<const Destination> destinations() const noexcept { return destinations_; }
  const organ_cabinet::Profile& profile() const noexcept { return profile_; }
  std::uint32_t current_speed() const noexcept { return speed_; }
  std::uint32_t current_chorus() const noexcept { return chorus_; }

 private:
  Destinations() = default;

  std::vector<Destination> destinations_;
  organ_cabinet::Profile profile_{};
  std::uint32_t speed_ = 0;
  std::uint32_t chorus_ = 0;
};

}  // namespace vorn_dsp::organ
