// The player's touch as five slowly moving values (accent, sustain, peak,
// intensity, density, each 0 to 1) that the host publishes with its state.
// The host presses and releases notes as the note bus reports voices starting
// and ending, and steps it once per control tick. Single-threaded; only the
// held-note list allocates. NaN inputs propagate into the values.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace vorn_core::expression {

struct Note {
  double key = 0.0;  // the host uses the voice id
  double strength = 0.0;
  double age = 0.0;  // seconds since the press
};

// In order: accent, sustain, peak, intensity, density.
using Values = std::array<double, 5>;

class Expression {
 public:
  void press(double key, double strength);
  void release(double key) noexcept;
  Values step(double dt) noexcept;

  // The output device is gone: no note is held any more, the values stay.
  void drop_notes() noexcept { notes_.clear(); }

  const std::vector<Note>& notes() const noexcept { return notes_; }
  const Values& values() const noexcept { return values_; }
  double accent() const noexcept { return accent_; }
  double peak() const noexcept { return peak_; }
  double sustain() const noexcept { return sustain_; }
  double intensity() const noexcept { return intensity_; }

 private:
  std::vector<Note> notes_;
  double accent_ = 0.0;
  double peak_ = 0.0;
  double sustain_ = 0.0;
  double intensity_ = 0.0;
  Values values_{};
};

}  // namespace vorn_core::expression
