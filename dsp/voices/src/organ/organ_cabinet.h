// The organ's rotating cabinet, one per organ destination: input gain, a
// scanner chorus (a delay swept by a sine LFO, mixed with the dry signal),
// then a crossover into a drum rotor (low band) and a horn rotor (high band),
// each a Doppler delay with amplitude modulation and equal-power panning,
// summed to stereo.
//
// prepare_profile allocates the three delay lines; activate and process run
// on the render thread and never allocate. Once activated a cabinet turns on
// from block to block and is never reset, so every key on the destination
// hears the same rotors. One thread at a time owns a cabinet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/target.h"
#include "dsp/blocks/src/waveform.h"

namespace vorn_dsp::organ_cabinet {

inline constexpr std::size_t line_margin = 128;

struct Rotor {
  double initial_rate = 0.0;  // Hz, before the first speed applies
  double ramp = 1.0;          // seconds, time constant of speed changes
  double max_delay = 0.01;    // seconds, the delay line's length before its margin
  float delay = 0.0f;         // seconds, centre delay
  float doppler = 0.0f;       // seconds of delay swing
  float amplitude = 1.0f;     // gain at LFO 0
  float tremolo = 0.0f;       // gain swing
  float width = 0.0f;         // pan swing, clamped to −1 … 1

  friend bool operator==(const Rotor&, const Rotor&) = default;
};

struct ChorusSetting {
  double mix = 0.0;    // wet share; the dry path gets 1 − mix
  double depth = 0.0;  // seconds of delay sweep

  friend bool operator==(const ChorusSetting&, const ChorusSetting&) = default;
};

// Speed indexes 0 slow, 1 fast, 2 still; chorus indexes 0 off, 1 warm, 2 wide.
struct Profile {
  Rotor drum{};
  Rotor horn{};
  std::array<ChorusSetting, 3> chorus_settings{};
  std::array<std::array<double, 2>, 3> speeds{};  // (drum Hz, horn Hz)
  ChorusSetting chorus_initial{};
  double chorus_max_delay = 0.01;
  double chorus_ramp = 0.1;
  float chorus_rate = 0.0f;
  float chorus_delay = 0.0f;
  double crossover_frequency = 800.0;
  double crossover_q = 1.0;  // as the Web Audio low- and high-pass take it (dB)
  float input_gain = 1.0f;
  std::uint32_t default_speed = 0;
  std::uint32_t default_chorus = 0;

  bool valid() const noexcept;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// A ring of f32 samples read back with a fractional delay.
struct Line {
  std::vector<float> samples;
  std::size_t write = 0;

  // Writes x, reads `delay` samples back (linear interpolation) and moves on.
  double push_read(float x, double delay) noexcept;
};

class Cabinet {
 public:
  // InvalidSampleRate outside 8000 … 384000 Hz, InvalidParameter for an
  // invalid profile; the sine table's and the crossover's errors pass on.
  static Result<Cabinet> prepare_profile(const Profile& profile, const vorn_base::ProcessSpec& spec);

  // Starts the cabinet at engine frame `frame`, gliding from the profile's
  // initial state into speed `speed` and chorus `chorus`.
  Result<> activate(std::uint64_t frame, std::uint32_t speed, std::uint32_t chorus) noexcept;
  // Glides the rotor rates (or the chorus) to a new choice from the current frame.
  void retarget_speed(std::uint32_t speed) noexcept;
  void retarget_chorus(std::uint32_t chorus) noexcept;

  // One mono block in, stereo out. NotPrepared before activation,
  // UnequalChannels for blocks of different lengths, InvalidParameter for a
  // frame counter that would overflow or an input that is not finite; on an
  // error nothing is written and no state changes.
  Result<> process(std::span<const float> input, std::span<float> left, std::span<float> right) noexcept;

  bool started() const noexcept { return started_; }
  std::uint64_t frame() const noexcept { return frame_; }
  std::uint64_t activation_frame() const noexcept { return activation_frame_; }
  const Profile& profile() const noexcept { return profile_; }

  Cabinet(Cabinet&&) noexcept = default;
  Cabinet& operator=(Cabinet&&) noexcept = default;
  Cabinet(const Cabinet&) = delete;
  Cabinet& operator=(const Cabinet&) = delete;

 private:
  Cabinet(const Profile& profile, waveform::WaveTable sine, const vorn_base::ProcessSpec& spec) noexcept;

  bool started_ = false;
  std::uint64_t activation_frame_ = 0;
  waveform::Oscillator drum_lfo_{};
  waveform::Oscillator horn_lfo_{};
  waveform::Oscillator chorus_lfo_{};
  Target drum_rate_{};
  Target horn_rate_{};
  Target dry_{};
  Target wet_{};
  Target depth_{};
  Profile profile_{};
  waveform::WaveTable sine_;
  Line chorus_line_{};
  Line drum_line_{};
  Line horn_line_{};
  double rate_ = 0.0;
  std::uint64_t frame_ = 0;
  biquad::Biquad lowpass_{};
  biquad::Biquad highpass_{};
};

}  // namespace vorn_dsp::organ_cabinet
