#include "dsp/voices/src/resonator_piano/open_strings.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorn_dsp::open_strings {
namespace {

constexpr float ln_thousand = 6.907755f;
constexpr float voiced_damping = 69.0f;
constexpr float undamped_default = 30.0f;

bool has_damper_data(const resonator_piano::Damper& d) {
  return d.damped || d.delay_s != 0.0f || d.landing_s != 0.0f || d.buzz != 0.0f || d.thump_db != 0.0f ||
         d.thump_pulse_s != 0.0f || !d.partial_rates.empty() || !d.body_rates.empty();
}

}  // namespace

bool Bank::tune(const resonator_piano::Tables& tables) noexcept {
  tables_ = &tables;
  const std::size_t previous = count_;
  count_ = 0;
  key_damped.fill(0);
  const double limit = std::min(0.45 * static_cast<double>(rate_), 5000.0);
  for (const auto& k : tables.keys()) {
    const std::uint8_t midi = std::min<std::uint8_t>(k.midi, 127);
    const bool data = has_damper_data(k.damper);
    key_damped[midi] = (k.damper.damped || !data) ? 1 : 0;
    const double p = std::clamp((static_cast<double>(k.midi) - 21.0) / 87.0, 0.0, 1.0);
    const float angle = static_cast<float>(p * std::numbers::pi / 2.0);
    const float left = std::cos(angle), right = std::sin(angle);
    for (std::size_t i = 0; i < k.partials.size() && i < 6 && count_ < capacity; ++i) {
      const auto& partial = k.partials[i];
      if (static_cast<double>(partial.hz) >= limit) break;
      std::size_t loudest = 0;
      for (std::size_t j = 1; j < partial.strings.size(); ++j) {
        if (partial.strings[j].gain >= partial.strings[loudest].gain) loudest = j;
      }
      const auto& s = partial.strings[loudest];
      const std::size_t n = count_++;
      const double w = 2.0 * std::numbers::pi * (static_cast<double>(partial.hz) + static_cast<double>(s.detune)) /
                       static_cast<double>(rate_);
      cos_w_[n] = static_cast<float>(std::cos(w));
      sin_w_[n] = static_cast<float>(std::sin(w));
      decay_[n] = s.t60 > 0.0f ? ln_thousand / s.t60 : ln_thousand;
      if (k.damper.damped) {
        damping_[n] = i < k.damper.partial_rates.size() ? std::max(k.damper.partial_rates[i], 0.0f) : undamped_default;
      } else {
        damping_[n] = data ? 0.0f : undamped_default;
      }
      gain_[n] = static_cast<float>(1.0 - std::exp(-static_cast<double>(decay_[n]) / static_cast<double>(rate_)));
      left_[n] = left;
      right_[n] = right;
      key_[n] = midi;
      re_[n] = im_[n] = 0.0f;
    }
  }
  // Zero every entry past the last string that an earlier tuning may have left.
  for (std::size_t n = count_; n < std::max(previous, (count_ + 7) / 8 * 8) && n < capacity; ++n) {
    gain_[n] = left_[n] = right_[n] = re_[n] = im_[n] = a_[n] = b_[n] = 0.0f;
  }
  busy = false;
  input = 0.0f;
  return update();
}

void Bank::clear() noexcept {
  for (std::size_t n = 0; n < count_; ++n) re_[n] = im_[n] = 0.0f;
  voiced.fill(0);
  assignment.reset();
  busy = false;
  input = 0.0f;
}

bool Bank::update() noexcept {
  const float x = std::clamp(pedal, 0.0f, 1.0f);
  const float engagement = x == 0.0f ? 1.0f : x >= 1.0f ? 0.0f : std::clamp((0.6f - 4.0f * x) / 0.6f, 0.0f, 1.0f);
  float loudest = 0.0f;
  for (std::size_t n = 0; n < count_; ++n) {
    float r = decay_[n];
    if (voiced[key_[n]] != 0) {
      r += voiced_damping;
    } else if (key_damped[key_[n]] == 1) {
      r += damping_[n] * engagement;
    }
    const auto b = static_cast<float>(std::exp(-static_cast<double>(r) / static_cast<double>(rate_)));
    a_[n] = cos_w_[n] * b;
    b_[n] = sin_w_[n] * b;
    const float e = re_[n] * re_[n] + im_[n] * im_[n];
    if (e < 1e-24f) re_[n] = im_[n] = 0.0f;
    loudest = std::max(loudest, e);
  }
  const bool silent = loudest < 1e-14f;
  if (silent && silent_updates > 1) busy = false;
  return silent;
}

std::pair<float, float> Bank::process() noexcept {
  const float s = input * level;
  input = 0.0f;
  if (s != 0.0f || s != s) {
    busy = true;
    silent_updates = 0;
  } else if (!busy) {
    return {0.0f, 0.0f};
  }
  const std::size_t groups = (count_ + 7) / 8 * 8;
  float l[8] = {}, r[8] = {};
  for (std::size_t g = 0; g < groups; g += 8) {
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t n = g + k;
      const float re = gain_[n] * s + (a_[n] * re_[n] - b_[n] * im_[n]);
      const float im = a_[n] * im_[n] + b_[n] * re_[n];
      re_[n] = re;
      im_[n] = im;
      l[k] += left_[n] * im;
      r[k] += right_[n] * im;
    }
  }
  auto total = [](const float* v) { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); };
  return {total(l), total(r)};
}

}  // namespace vorn_dsp::open_strings
