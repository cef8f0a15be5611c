#include "dsp/voices/src/resonator_piano/open_strings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/lanes.h"
#include "base/src/target_clones.h"

namespace vorn_dsp::open_strings {
namespace {

constexpr float ln_thousand = 6.907755f;
constexpr float voiced_damping = 69.0f;
constexpr float undamped_default = 30.0f;

// The frames `process_block` steps the strings over at once: the lane sums
// of a run this long stay in the first-level cache.
constexpr std::size_t run_frames = 32;

float total(const float* v) noexcept { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); }

// A bank's strings as `step_groups` reads and advances them.
struct Strings {
  float* re;
  float* im;
  const float* a;
  const float* b;
  const float* gain;
  const float* left;
  const float* right;
};

using vorn_base::Eight;

// Steps every group of eight strings over `frames` frames of excitation `s`,
// the group's state and coefficients held across the frames, adding each
// frame's lanes into l[f] and r[f] group after group as `process` does.
VORN_TARGET_CLONES void step_groups(const Strings& st, std::size_t groups, std::size_t frames, const float* s,
                                    Eight* l, Eight* r) noexcept {
  for (std::size_t g = 0; g < groups; g += 8) {
    Eight re, im, a, b, gain, left, right;
    std::memcpy(&re, st.re + g, sizeof re);
    std::memcpy(&im, st.im + g, sizeof im);
    std::memcpy(&a, st.a + g, sizeof a);
    std::memcpy(&b, st.b + g, sizeof b);
    std::memcpy(&gain, st.gain + g, sizeof gain);
    std::memcpy(&left, st.left + g, sizeof left);
    std::memcpy(&right, st.right + g, sizeof right);
    for (std::size_t f = 0; f < frames; ++f) {
      const Eight nre = gain * s[f] + (a * re - b * im);
      const Eight nim = a * im + b * re;
      re = nre;
      im = nim;
      l[f] += left * nim;
      r[f] += right * nim;
    }
    std::memcpy(st.re + g, &re, sizeof re);
    std::memcpy(st.im + g, &im, sizeof im);
  }
}

bool has_damper_data(const resonator_piano::Damper& d) {
  return d.damped || d.delay_s != 0.0f || d.landing_s != 0.0f || d.buzz != 0.0f || d.thump_db != 0.0f ||
         d.thump_pulse_s != 0.0f || !d.partial_rates.empty() || !d.body_rates.empty();
}

}  // namespace

bool Bank::tune(const resonator_piano::Tables& tables) noexcept {
  tables_ = &tables;
  updated_ = false;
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
  updated_ = false;
  voiced.fill(0);
  assignment.reset();
  busy = false;
  input = 0.0f;
}

bool Bank::update() noexcept {
  const float x = std::clamp(pedal, 0.0f, 1.0f);
  // An idle bank's strings stand still: with the same pedal and keys as at
  // the last update, this one would write what that one wrote.
  const auto pedal_bits = std::bit_cast<std::uint32_t>(x);
  if (updated_ && !busy && pedal_bits == updated_pedal_ && voiced == updated_voiced_ && key_damped == updated_damped_)
    return updated_silent_;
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
  updated_ = true;
  updated_pedal_ = pedal_bits;
  updated_voiced_ = voiced;
  updated_damped_ = key_damped;
  updated_silent_ = silent;
  return silent;
}

std::pair<float, float> Bank::process() noexcept {
  const float in = input;
  vorn_base::Frame out;
  std::uint8_t sounded = 0;
  process_block({&in, 1}, {&out, 1}, {&sounded, 1});
  return {out.left, out.right};
}

void Bank::process_block(std::span<const float> inputs, std::span<vorn_base::Frame> out,
                         std::span<std::uint8_t> sounded) noexcept {
  VORN_INVARIANT(out.size() >= inputs.size() && sounded.size() >= inputs.size(), "a frame for every input");
  input = 0.0f;
  const std::size_t n = inputs.size();
  std::size_t f = 0;
  // Until an input excites it, an idle bank sounds only a silent frame for an
  // input too faint to move the strings, and its strings stand still.
  for (; f < n && !busy; ++f) {
    const float s = inputs[f] * level;
    if (s != 0.0f || s != s) break;
    out[f] = vorn_base::Frame{};
    sounded[f] = inputs[f] != 0.0f ? 1 : 0;
  }
  if (f == n) return;
  busy = true;
  const std::size_t groups = (count_ + 7) / 8 * 8;
  const Strings strings{re_.data(), im_.data(), a_.data(), b_.data(), gain_.data(), left_.data(), right_.data()};
  float s[run_frames];
  Eight l[run_frames], r[run_frames];
  while (f < n) {
    const std::size_t m = std::min(run_frames, n - f);
    bool excited = false;
    for (std::size_t j = 0; j < m; ++j) {
      s[j] = inputs[f + j] * level;
      excited = excited || s[j] != 0.0f || s[j] != s[j];
      l[j] = r[j] = Eight{};
    }
    if (excited) silent_updates = 0;
    step_groups(strings, groups, m, s, l, r);
    std::size_t done = m;
    for (std::size_t j = 0; j < m; ++j) {
      float lanes_l[8], lanes_r[8];
      std::memcpy(lanes_l, &l[j], sizeof lanes_l);
      std::memcpy(lanes_r, &r[j], sizeof lanes_r);
      const vorn_base::Frame o{total(lanes_l), total(lanes_r)};
      sounded[f + j] = 1;
      if (!std::isfinite(o.left) || !std::isfinite(o.right)) [[unlikely]] {
        // Strings driven past a float's range would stay there: they fall
        // silent at this frame and start again from rest, the frames after it
        // run anew, as frame by frame.
        out[f + j] = vorn_base::Frame{};
        for (std::size_t i = 0; i < groups; ++i) re_[i] = im_[i] = 0.0f;
        done = j + 1;
        break;
      }
      out[f + j] = o;
    }
    f += done;
  }
}

}  // namespace vorn_dsp::open_strings
