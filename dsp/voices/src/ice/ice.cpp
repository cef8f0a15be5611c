/*
 * Mixes a string voice's sources and shapes the result, with a thump burst rendered once into a
 * Bank and replayed at varying speed by each State. In each frame the value from State::noise
 * enters the mix as the ninth source, and State::process takes the signal after the voice's own
 * lowpass. The read position, filter memories, shaper and glides carry over from frame to frame,
 * so frames must be passed in time order and once each. The block forms do the same arithmetic as
 * the single-frame forms, in runs of at most Shaper2x::max_run.
 */
#include "dsp/voices/src/ice/ice.h"

#include <algorithm>
#include <cmath>

#include "base/src/saturate.h"
#include "dsp/voices/src/rate.h"

namespace vorn_dsp::ice {
namespace {

}  // namespace

bool StringProfile::valid() const noexcept {
  for (const StringPair& s : strings)
    if (!std::isfinite(s.level) || !std::isfinite(s.saw)) return false;
  for (float v : {body_level, thump_level, drive, gain})
    if (!std::isfinite(v)) return false;
  if (!partial_level.valid() || !amp.valid()) return false;
  if (thump.random.kind != blocks::Random::Kind::Seed || !thump.valid()) return false;
  if (!thump_lowpass.finite() || !high_shelf.finite() || !highpass.finite()) return false;
  if (!modulators.valid()) return false;
  // No modulator is allowed, but a chosen one must index an existing entry: with count 2, index 1
  // passes and 2 fails.
  if (detune_modulator && *detune_modulator >= modulators.count) return false;
  return true;
}

Bank::Bank(NoiseBurst thump, std::vector<float> samples, waveshaper::Curve curve, waveshaper::Kernel2x kernel)
    : thump_(thump), samples_(std::move(samples)), curve_(std::move(curve)), kernel_(kernel) {}

// The rate and the burst are checked before prepare, so a refused call renders nothing.
Result<Bank> Bank::create(const NoiseBurst& thump, const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  if (!usable_rate(rate)) return std::unexpected(Error::InvalidSampleRate);
  if (thump.random.kind != blocks::Random::Kind::Seed || !thump.valid())
    return std::unexpected(Error::InvalidParameter);
  auto samples = thump.prepare({}, spec);
  if (!samples) return std::unexpected(samples.error());
  return Bank(thump, std::move(*samples), waveshaper::Curve::tape(), waveshaper::Kernel2x::create());
}

// Does not run StringProfile::valid, so the caller has to. The filters are built before the State,
// so a failure returns no half-filled one.
Result<State> State::create(const StringProfile& profile, const vorn_base::ProcessSpec& spec) noexcept {
  using biquad::FilterType;
  auto lp = blocks::make_filter(FilterType::Lowpass, spec, profile.thump_lowpass);
  if (!lp) return std::unexpected(lp.error());
  auto hs = blocks::make_filter(FilterType::Highshelf, spec, profile.high_shelf);
  if (!hs) return std::unexpected(hs.error());
  auto hp = blocks::make_filter(FilterType::Highpass, spec, profile.highpass);
  if (!hp) return std::unexpected(hp.error());
  State s;
  s.profile = profile;
  s.thump_lowpass = *lp;
  s.high_shelf = *hs;
  s.highpass = *hp;
  return s;
}

float State::noise(std::span<const float> samples, std::uint64_t frame, bool plays, double d, float cents) noexcept {
  // The speed holds between quantum starts, so a change of cents at frame 130 is heard from frame
  // 256. 1200 cents gives 2 samples per frame.
  if (!started || frame % 128 == 0) increment = std::exp2(static_cast<double>(cents) / 1200.0);
  if (!started) {
    // The first frame falls after an onset between frames, so the read starts part way in: d =
    // 0.25 at 0 cents starts at 0.75, and at 1200 cents at 1.5. With d = 0 it starts at the first
    // sample.
    position = (d > 0.0 ? 1.0 - d : -d) * increment;
    started = true;
  }
  const std::size_t n = samples.size();
  double value = 0.0;
  // An empty burst fails this test, which keeps n - 1 from wrapping. Once stopped or past the end,
  // the position stays put and the filter is fed zeros.
  if (plays && position < static_cast<double>(n)) {
    const std::size_t last = n - 1;
    const std::size_t i = std::min(vorn_base::to_usize(position), last);
    const double h = position - static_cast<double>(i);
    const double si = samples[i];
    // Past the last sample the slope of the last two carries on.
    if (i == last && i > 0)
      value = si + h * (si - static_cast<double>(samples[i - 1]));
    else
      value = (1.0 - h) * si + h * static_cast<double>(samples[std::min(i + 1, last)]);
    // Rounded to float before the filter, which itself runs on doubles.
    value = static_cast<double>(static_cast<float>(value));
    position += increment;
  }
  // Once the ringing is faint and the burst is over the output rounds to
  // exactly 0; skipping the filter keeps it out of subnormal arithmetic.
  if (value == 0.0 && thump_lowpass.faint()) return 0.0f * profile.thump_level;
  const double y = thump_lowpass.process(value);
  return static_cast<float>(y) * profile.thump_level;
}

namespace {

// Shared by mix and mix_block so that both add the floats in one order, since another order could
// round differently. With level 0.5 and saw 0.4, a triangle and saw both at 1 give 0.7. The last
// source is added as it is because noise has already applied thump_level.
[[gnu::always_inline]] inline float mix_at(const StringProfile& p, std::span<const float, source_count> o,
                                           float partial) noexcept {
  const auto& s = p.strings;
  float out = s[0].level * (o[0] + s[0].saw * o[1]);
  out += s[1].level * (o[2] + s[1].saw * o[3]);
  out += s[2].level * (o[4] + s[2].saw * o[5]);
  out += p.body_level * o[6];
  out += partial * o[7];
  out += o[8];
  return out;
}

}  // namespace

float State::mix(std::span<const float, source_count> o, double t) noexcept {
  return mix_at(profile, o, rhodes::level_at(profile.partial_level, partial_glide, t));
}

void State::mix_block(const std::array<float, source_count>* o, const double* t, double onset, double* out,
                      std::size_t n) noexcept {
  for (std::size_t from = 0; from < n; from += waveshaper::Shaper2x::max_run) {
    const std::size_t m = std::min(n - from, waveshaper::Shaper2x::max_run);
    std::array<double, waveshaper::Shaper2x::max_run> age;
    // Stage levels run on time since the onset, while t holds engine times; mix expects its caller
    // to have subtracted already.
    for (std::size_t k = 0; k < m; ++k) age[k] = t[from + k] - onset;
    std::array<float, waveshaper::Shaper2x::max_run> partial;
    rhodes::levels_at(profile.partial_level, partial_glide, age.data(), m, partial.data());
    for (std::size_t k = 0; k < m; ++k) out[from + k] = static_cast<double>(mix_at(profile, o[from + k], partial[k]));
  }
}

float State::process(const Bank& bank, float x, double t) noexcept {
  // Amp and drive come before the shaper, so the note's loudness decides how hard the curve is
  // driven; gain comes after it and only scales.
  float y = x * rhodes::level_at(profile.amp, amp_glide, t) * profile.drive;
  y = shaper.process(bank.kernel(), bank.curve(), y);
  y = y * profile.gain;
  y = static_cast<float>(high_shelf.process(y));
  return static_cast<float>(highpass.process(y));
}

// Running one stage through the whole run before the next is equivalent because each stage depends
// only on its own input and memory. Those memories also carry across runs, so where a block is
// split does not matter.
void State::process_block(const Bank& bank, float* x, const double* t, double onset, std::size_t n) noexcept {
  for (std::size_t from = 0; from < n; from += waveshaper::Shaper2x::max_run) {
    const std::size_t m = std::min(n - from, waveshaper::Shaper2x::max_run);
    float* y = x + from;
    std::array<double, waveshaper::Shaper2x::max_run> age;
    for (std::size_t k = 0; k < m; ++k) age[k] = t[from + k] - onset;
    std::array<float, waveshaper::Shaper2x::max_run> amp;
    rhodes::levels_at(profile.amp, amp_glide, age.data(), m, amp.data());
    for (std::size_t k = 0; k < m; ++k) y[k] = y[k] * amp[k] * profile.drive;
    const waveshaper::Curve& curve = bank.curve();
    shaper.process_run(bank.kernel(), [&curve](float v) noexcept { return curve.process(v); }, y, y, m);
    for (std::size_t k = 0; k < m; ++k) y[k] = static_cast<float>(high_shelf.process(y[k] * profile.gain));
    // The shelf's output is narrowed to float before this filter, as in process; passing the
    // double on would change the bits.
    for (std::size_t k = 0; k < m; ++k) y[k] = static_cast<float>(highpass.process(y[k]));
  }
}

}  // namespace vorn_dsp::ice
