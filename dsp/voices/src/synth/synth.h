// The ladder filter section of an oscillator voice.
//
// A four-pole nonlinear ladder lowpass run at twice the sample rate, whose
// cutoff follows a filter envelope and whose output follows an amplifier
// envelope. Control values are recomputed every 8 frames (the only place with
// transcendental functions); per frame it costs two half-steps of arithmetic.
// Five settings can change live while the voice sounds. Lives inside its voice
// on the rendering thread; nothing allocates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vorn_dsp::synth {

struct Settings {
  float cutoff = 1000.0f;  // Hz
  float octaves = 0.0f;    // filter envelope depth
  float resonance = 0.0f;  // feedback k
  float drive = 1.0f;      // > 0
  float output = 1.0f;
  float filter_attack = 0.0f, filter_decay = 0.0f, filter_sustain = 1.0f, filter_release = 0.0f;
  float amp_attack = 0.0f, amp_decay = 0.0f, amp_sustain = 1.0f, amp_release = 0.0f;
  float glide = 0.0f;  // legato glide time, seconds
};

// A live change: cutoff, octaves, resonance, drive, output; mask bits 0 to 4
// tell which are present.
struct LiveUpdate {
  std::array<float, 5> values{};
  std::uint8_t mask = 0;
};

// One envelope (attack, decay, sustain) at envelope time x.
double envelope(double x, double attack, double decay, double sustain) noexcept;

struct State {
  std::uint8_t release_state = 0;  // 0 running, 1 released
  double filter_at_release = 0.0;
  double amp_at_release = 0.0;
  std::array<double, 4> stage{};
  std::array<double, 4> slope{1.0, 1.0, 1.0, 1.0};
  double g = 0.0;
  double gain = 0.0;
  double gain_step = 0.0;
  std::array<float, 5> live{};
  std::uint8_t live_mask = 0;
  float cutoff = 1000.0f;
  float octaves = 0.0f;
  float resonance = 0.0f;
  float drive = 1.0f;
  float output = 1.0f;
  float filter_attack = 0.0f, filter_decay = 0.0f, filter_sustain = 1.0f, filter_release = 0.0f;
  float amp_attack = 0.0f, amp_decay = 0.0f, amp_sustain = 1.0f, amp_release = 0.0f;
  float glide_seconds = 0.0f;
  double legato_base = 0.0;
  std::uint32_t countdown = 0;

  static State create(const Settings& s) noexcept;

  void set_live(const LiveUpdate& update) noexcept;
  // Moves the live-controlled settings toward their live values over `dt` seconds.
  void glide(double dt) noexcept;

  // One frame: `input` is the voice's mode sum, `age` the time since the
  // voice's onset and `since_release` the time since note-off once released.
  float process(double input, double age, std::optional<double> since_release, double rate) noexcept;

 private:
  double half_step(double x) noexcept;
  void control(double age, std::optional<double> since_release, double rate) noexcept;
};

}  // namespace vorn_dsp::synth
