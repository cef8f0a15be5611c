/*
 * Turns a mono organ signal into stereo, one frame at a time, through a swept-delay chorus and two
 * rotors fed by a low and a high band. A profile is checked before any line is allocated, so the
 * render loop can count on its longest delays fitting the rings. Preparation leaves the glides
 * resting at their initial values; activation sets the frame counter and then starts them, and
 * processing is refused until that has happened. The counter is shared: rendering moves it on, and
 * a later retarget starts its glide from wherever it stands.
 */
#include "dsp/voices/src/organ/organ_cabinet.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/src/saturate.h"

namespace vorn_dsp::organ_cabinet {
namespace {

// Also finite once rounded to single precision.
bool single_finite(double v) noexcept { return std::isfinite(static_cast<float>(v)); }
bool finite(double v) noexcept { return std::isfinite(v); }
bool positive_single(double v) noexcept { return v > 0.0 && single_finite(v); }
bool delay_length(double v) noexcept { return v > 0.0 && v <= 1.0 && single_finite(v); }

// The centre delay plus the full swing must fit the line: delay 0.25 with doppler −0.125 needs a
// max_delay of at least 0.375. A swing below zero is not refused, because process clamps the delay
// at 0.
bool rotor_valid(const Rotor& r) noexcept {
  return single_finite(r.initial_rate) && positive_single(r.ramp) && delay_length(r.max_delay) && r.delay >= 0.0f &&
         finite(r.delay) && static_cast<double>(r.delay) + std::fabs(static_cast<double>(r.doppler)) <= r.max_delay &&
         finite(r.amplitude) && finite(r.tremolo) && finite(r.width);
}

bool chorus_setting_valid(const ChorusSetting& c, const Profile& p) noexcept {
  return single_finite(c.mix) && single_finite(c.depth) &&
         static_cast<double>(p.chorus_delay) + std::fabs(c.depth) <= p.chorus_max_delay;
}

double clamp_pan(double v) noexcept { return v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v); }

constexpr double quarter_turn = std::numbers::pi / 2.0;

}  // namespace

bool Profile::valid() const noexcept {
  // As a negated comparison, the chorus_delay test turns away NaN as well as negative values.
  if (!finite(input_gain) || !finite(chorus_rate) || !positive_single(chorus_ramp) ||
      !delay_length(chorus_max_delay) || !(chorus_delay >= 0.0f) || !finite(chorus_delay)) {
    return false;
  }
  for (const ChorusSetting& c : chorus_settings) {
    if (!chorus_setting_valid(c, *this)) return false;
  }
  if (!chorus_setting_valid(chorus_initial, *this)) return false;
  if (!positive_single(crossover_frequency) || !positive_single(crossover_q)) return false;
  if (!rotor_valid(drum) || !rotor_valid(horn)) return false;
  for (const auto& pair : speeds) {
    if (!single_finite(pair[0]) || !single_finite(pair[1])) return false;
  }
  return true;
}

// Needs a line that is not empty. With length 8, write 2 and delay 3.5, the position is −1.5,
// wrapped to 6.5, so the result is halfway between samples 6 and 7, pushed four and three calls
// earlier.
double Line::push_read(float x, double delay) noexcept {
  const std::size_t length = samples.size();
  // Storing before reading lets a delay of 0 return x itself.
  samples[write] = x;
  // The longest delay a valid profile asks for lies inside the line; the
  // bound only keeps reads in memory.
  const double longest = static_cast<double>(length - 1);
  // At length − 1 the read lands on the oldest sample; any further back would blend it with the
  // newest. A NaN delay fails the comparison and also gets the longest.
  double position = static_cast<double>(write) - (delay < longest ? delay : longest);
  if (position < 0.0) position += static_cast<double>(length);
  std::size_t i = vorn_base::to_usize(position);
  const double f = position - static_cast<double>(i);
  // Adding the length to a tiny negative position can round to the length itself, which has to
  // wrap to 0.
  if (i >= length) i -= length;
  const std::size_t j = i + 1 == length ? 0 : i + 1;
  const double a = samples[i];
  const double b = samples[j];
  write = write + 1 == length ? 0 : write + 1;
  return a + (b - a) * f;
}

Cabinet::Cabinet(const Profile& profile, waveform::WaveTable sine, const vorn_base::ProcessSpec& spec) noexcept
    : profile_(profile), sine_(std::move(sine)), rate_(spec.rate) {}

Result<Cabinet> Cabinet::prepare_profile(const Profile& profile, const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  // NaN would slip past both range comparisons, hence the separate finite test.
  if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0) return std::unexpected(Error::InvalidSampleRate);
  if (!profile.valid()) return std::unexpected(Error::InvalidParameter);
  auto sine = waveform::WaveTable::canonical_sine(spec);
  if (!sine) return std::unexpected(sine.error());
  const auto low = biquad::Coefficients::make(biquad::FilterType::Lowpass, rate, profile.crossover_frequency,
                                              profile.crossover_q, 0.0);
  if (!low) return std::unexpected(low.error());
  const auto high = biquad::Coefficients::make(biquad::FilterType::Highpass, rate, profile.crossover_frequency,
                                               profile.crossover_q, 0.0);
  if (!high) return std::unexpected(high.error());

  Cabinet c(profile, std::move(*sine), spec);
  // A max_delay of 0.25 s at 8000 Hz gives 2000 + 128 samples, so the margin leaves room for the
  // interpolation's second sample.
  const auto line_of = [rate](double max_delay) {
    return Line{std::vector<float>(vorn_base::to_usize(std::ceil(max_delay * rate)) + line_margin, 0.0f), 0};
  };
  c.chorus_line_ = line_of(profile.chorus_max_delay);
  c.drum_line_ = line_of(profile.drum.max_delay);
  c.horn_line_ = line_of(profile.horn.max_delay);
  c.lowpass_.coefficients = *low;
  c.highpass_.coefficients = *high;
  c.drum_rate_ = Target::at_rest(static_cast<float>(profile.drum.initial_rate));
  c.horn_rate_ = Target::at_rest(static_cast<float>(profile.horn.initial_rate));
  c.dry_ = Target::at_rest(static_cast<float>(1.0 - profile.chorus_initial.mix));
  c.wet_ = Target::at_rest(static_cast<float>(profile.chorus_initial.mix));
  c.depth_ = Target::at_rest(static_cast<float>(profile.chorus_initial.depth));
  return c;
}

void Cabinet::retarget_speed(std::uint32_t speed) noexcept {
  // An index above 2 falls back to entry 0 rather than reading past the array.
  const auto& pair = profile_.speeds[speed < 3 ? speed : 0];
  drum_rate_.set(frame_, pair[0], profile_.drum.ramp, rate_);
  horn_rate_.set(frame_, pair[1], profile_.horn.ramp, rate_);
}

void Cabinet::retarget_chorus(std::uint32_t chorus) noexcept {
  const ChorusSetting& c = profile_.chorus_settings[chorus < 3 ? chorus : 0];
  dry_.set(frame_, 1.0 - c.mix, profile_.chorus_ramp, rate_);
  wet_.set(frame_, c.mix, profile_.chorus_ramp, rate_);
  depth_.set(frame_, c.depth, profile_.chorus_ramp, rate_);
}

Result<> Cabinet::activate(std::uint64_t frame, std::uint32_t speed, std::uint32_t chorus) noexcept {
  // A second activation is refused before the frame counter is touched, so running rotors keep
  // their place.
  if (started_) return std::unexpected(Error::PreparationAfterStart);
  started_ = true;
  // Must come before the two retargets, which take their glide's start from frame_.
  frame_ = frame;
  activation_frame_ = frame;
  retarget_chorus(chorus);
  retarget_speed(speed);
  return {};
}

Result<> Cabinet::process(std::span<const float> input, std::span<float> left, std::span<float> right) noexcept {
  if (!started_) return std::unexpected(Error::NotPrepared);
  if (input.size() != left.size() || input.size() != right.size()) return std::unexpected(Error::UnequalChannels);
  // Subtracting from the maximum keeps the test itself from overflowing: with 64 frames left, a
  // block of 128 is refused.
  if (input.size() > std::numeric_limits<std::uint64_t>::max() - frame_) {
    return std::unexpected(Error::InvalidParameter);
  }
  // The whole block is scanned first, since a bad sample met halfway through rendering would
  // already have moved the lines, and NaN would linger in the filters' feedback.
  for (const float x : input) {
    if (!std::isfinite(x)) return std::unexpected(Error::InvalidParameter);
  }

  const double rate = rate_;
  const float per_hz = sine_.size_over_rate();
  const Profile& p = profile_;
  for (std::size_t n = 0; n < input.size(); ++n) {
    const std::uint64_t k = frame_;
    // True while k and the activation frame differ only in their low seven bits, that is, share a
    // 128-frame block on the engine's grid. Activated at 300, it holds up to frame 383 and is
    // false from 384.
    const bool same_block = (k ^ activation_frame_) < 128;

    const float l_c = chorus_lfo_.next_with_increment(sine_, k, same_block, p.chorus_rate, p.chorus_rate * per_hz);
    const float g = input[n] * p.input_gain;
    const double depth = depth_.value_moving(k, rate);
    // A depth larger than the centre delay passes validation, so the sweep can dip below zero:
    // 0.001 s with depth 0.003 s at LFO −1 gives −0.002 s, held at 0.
    const double chorus_delay = std::fmax(static_cast<double>(p.chorus_delay) + l_c * depth, 0.0) * rate;
    const double chorused = chorus_line_.push_read(g, chorus_delay);
    const double c = static_cast<double>(dry_.value_moving(k, rate)) * g +
                     static_cast<double>(wet_.value_moving(k, rate)) * chorused;

    const float drum_hz = drum_rate_.value_moving(k, rate);
    const float l_d = drum_lfo_.next_with_increment(sine_, k, true, drum_hz, drum_hz * per_hz);
    const double y_d = lowpass_.process(c);
    const double drum_delay = std::fmax(static_cast<double>(p.drum.delay) + static_cast<double>(l_d) * p.drum.doppler, 0.0);
    const double d_out = drum_line_.push_read(static_cast<float>(y_d), drum_delay * rate);

    const float horn_hz = horn_rate_.value_moving(k, rate);
    const float l_h = horn_lfo_.next_with_increment(sine_, k, true, horn_hz, horn_hz * per_hz);
    const double y_h = highpass_.process(c);
    const double horn_delay = std::fmax(static_cast<double>(p.horn.delay) + static_cast<double>(l_h) * p.horn.doppler, 0.0);
    const double h_out = horn_line_.push_read(static_cast<float>(y_h), horn_delay * rate);

    // The LFO value that set the delay also drives gain and pan, which keeps pitch, level and
    // position of a rotor in step.
    const double drum = (static_cast<double>(p.drum.amplitude) + static_cast<double>(p.drum.tremolo) * l_d) * d_out;
    const double horn = (static_cast<double>(p.horn.amplitude) + static_cast<double>(p.horn.tremolo) * l_h) * h_out;
    // Maps pan −1 … 1 to an angle of 0 … 90 degrees: −1 is fully left, and 0 gives 45 degrees,
    // about 0.707 on both sides. The squares of cosine and sine add up to 1, so power stays
    // constant as the rotor turns.
    const double theta_d = (clamp_pan(static_cast<double>(p.drum.width) * l_d) * 0.5 + 0.5) * quarter_turn;
    const double theta_h = (clamp_pan(static_cast<double>(p.horn.width) * l_h) * 0.5 + 0.5) * quarter_turn;
    left[n] = static_cast<float>(std::cos(theta_d) * drum + std::cos(theta_h) * horn);
    right[n] = static_cast<float>(std::sin(theta_d) * drum + std::sin(theta_h) * horn);
    frame_ = k + 1;
  }
  return {};
}

}  // namespace vorn_dsp::organ_cabinet
