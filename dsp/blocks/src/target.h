// A parameter that glides exponentially toward a goal.
//
// A Target is set at an engine frame and read lazily, either frame by frame
// (value_moving: voices, faders, the channel strip) or once per 128-frame
// control block (value_k). It has no clock of its own: it remembers the last
// frame it was read at and catches up on the next read. A resting Target costs
// one store per read. Not thread-safe: one rendering thread owns each Target.
// Nothing here allocates.
#pragma once

#include <cstdint>

namespace vorn_dsp {

struct Target {
  bool cached = false;          // last_frame holds a frame the value is known at
  std::uint64_t last_frame = 0;
  double start = 0.0;           // engine seconds at which the glide begins
  double tau = 1.0;             // time constant, rounded to single precision
  float value = 0.0f;
  float goal = 0.0f;
  float step = 0.0f;            // per-frame coefficient 1 - exp(-1 / (rate * tau))
  bool moving = false;
  bool pending = false;         // start not yet anchored to the first read
  bool touched = false;         // raised by every set; owners read and clear it

  static constexpr Target at_rest(float v) noexcept {
    Target t;
    t.value = v;
    t.goal = v;
    return t;
  }

  // Begins a glide for frame-by-frame reading.
  void set(std::uint64_t frame, double goal, double seconds, double rate) noexcept;
  // Begins a glide for block-wise reading.
  void set_k(std::uint64_t frame, double goal, double seconds, double rate) noexcept;

  // The value at frame n, stepping frame by frame from the last frame read.
  float value_moving(std::uint64_t n, double rate) noexcept {
    if (!moving && !pending) {
      cached = true;
      last_frame = n;
      return value;
    }
    return step_to(n, rate);
  }
  // The value for the 128-frame control block beginning at frame n; each call
  // is one block step.
  float value_k(std::uint64_t n, double rate) noexcept;

 private:
  float step_to(std::uint64_t n, double rate) noexcept;
  void begin(std::uint64_t frame, double goal, double seconds, double rate) noexcept;
  bool settled(double t) const noexcept;
  void settle(double t, double rate) noexcept;
};

}  // namespace vorn_dsp
