/*
 * Smooths key presses into five control values. press and release edit the held-note list, and
 * press also kicks the accent at once; step then ages the notes, moves the other values over dt
 * and publishes all five together. Until the next step, values() keeps the previous set even
 * though accent() already shows a new press.
 */
#include "core/src/expression.h"

#include <algorithm>
#include <cmath>

namespace vorn_core::expression {
namespace {

// NaN keys match each other, so a note pressed with one can still be released.
bool same_key(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

// std::min and std::max pick a side by one comparison, so a NaN can vanish or
// stay depending on where it stands; these keep it wherever it is.
double min_nan(double a, double b) noexcept { return std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b); }
double max_nan(double a, double b) noexcept { return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b); }

double approach(double value, double target, double rate_up, double rate_down, double d) noexcept {
  const double r = target > value ? rate_up : rate_down;
  // Covers a share of the remaining gap that depends on elapsed time, so two half steps towards a
  // fixed target end where one full step does.
  return value + (1.0 - std::exp(-r * d)) * (target - value);
}

}  // namespace

void Expression::press(double key, double strength) {
  if (!std::isnan(strength)) strength = strength <= 0.0 ? 0.0 : std::min(strength, 1.0);
  if (key == 0.0) key = 0.0;  // -0 and +0 name one note
  const auto held = std::ranges::find_if(notes_, [&](const Note& n) { return same_key(n.key, key); });
  // Pressing a held key restarts its age instead of adding an entry, so one release is enough and
  // density counts it once.
  if (held != notes_.end()) {
    held->strength = strength;
    held->age = 0.0;
  } else {
    notes_.push_back({key, strength, 0.0});
  }
  accent_ = min_nan(1.0, accent_ + 0.85 * std::pow(strength, 1.65));
}

void Expression::release(double key) noexcept {
  const auto held = std::ranges::find_if(notes_, [&](const Note& n) { return same_key(n.key, key); });
  if (held != notes_.end()) notes_.erase(held);
}

Values Expression::step(double dt) noexcept {
  // Time never runs backwards, and a long pause counts as at most 0.1 seconds.
  const double d = std::isnan(dt) ? NAN : dt <= 0.0 ? 0.0 : std::min(dt, 0.1);

  double sum = 0.0;
  for (Note& note : notes_) {
    note.age += d;
    sum += note.strength * note.strength * (0.65 + 0.35 * (1.0 - std::exp(-2.0 * note.age)));
  }
  const double c = notes_.empty() ? 1.0 : std::exp(-0.75 * sum);
  sustain_ = approach(sustain_, 0.62 * (1.0 - c), 3.0, 2.1, d);
  // The peak must read the accent before the next line decays it, or it would miss the full height
  // of a press.
  peak_ = max_nan(0.55 * accent_, peak_ * std::exp(-1.25 * d));
  accent_ *= std::exp(-5.5 * d);
  const double level = min_nan(1.0, accent_ + sustain_ + 0.32 * peak_);
  intensity_ = approach(intensity_, level, 22.0, 2.4, d);
  const double held = static_cast<double>(notes_.size());
  // One held note gives 0, two give 1/3, and four or more give 1.
  const double density = std::min(1.0, std::max(0.0, held - 1.0) / 3.0);

  values_ = {accent_, sustain_, peak_, intensity_, density};
  return values_;
}

}  // namespace vorn_core::expression
