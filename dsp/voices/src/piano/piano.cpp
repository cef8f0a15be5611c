/*
 * Plays a sampled piano note: up to two recorded layers are read, scaled and summed, joined by
 * optional hammer and damper noises and a release fade, then low-passed, shelved, and last given
 * width and pan. A State is built in steps: pending_profile computes the filters and noise
 * settings, attach binds the bank's samples and creates the readers, and until then rendering
 * gives silence. open_block checks a block before a frame is made, which lets the later stages
 * drop the readers' results. Filters switch on or off only where the layers' clock is a multiple
 * of 128, so every path cuts its work there. Whether frames go one by one, in chunks or as several
 * voices in vector lanes, the stages keep the same order and update the same state.
 */
#include "dsp/voices/src/piano/piano.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "base/src/invariant.h"
#include "dsp/blocks/src/biquad_pair.h"

namespace vorn_dsp::piano {

namespace {

using biquad::Coefficients;
using biquad::FilterType;

// Exclusive bound for a stop counted in frames. A power of two is exact as a double, whereas
// UINT64_MAX would itself round up to this value.
constexpr double two_to_64 = 18446744073709551616.0;
// The ramp handed to the readers' detune by both attach and bend.
constexpr float glide_seconds = 0.025f;

// Settings end up as floats, so a double such as 1e300, finite in itself but infinite once
// narrowed, is refused too.
bool finite(double v) noexcept { return std::isfinite(v) && std::isfinite(static_cast<float>(v)); }

// A level of 0 is valid and means the noise does not fire; the decay must be above 0 because
// band_state divides by it.
bool band_valid(const NoiseBand& b) noexcept {
  return finite(b.level) && finite(b.hz) && finite(b.q) && finite(b.decay) && b.level >= 0.0 && b.hz > 0.0 &&
         b.q > 0.0 && b.decay > 0.0;
}

// Prepares a noise band without sounding it: mechanics_frame later raises the envelope to `level`
// when the noise fires.
Result<NoiseBandState> band_state(const NoiseBand& b, double rate) noexcept {
  // Keeps the centre under half the sample rate: at 48000 Hz a band asked for at 30000 Hz is
  // placed at 21600 Hz.
  const double h = std::min(b.hz, 0.45 * rate);
  auto c = Coefficients::make(FilterType::Bandpass, rate, h, b.q, 0.0);
  if (!c) return std::unexpected(c.error());
  NoiseBandState s;
  s.band.coefficients = *c;
  // One-pole smoothing with its corner at the capped centre; band_output applies it ahead of the
  // band-pass.
  s.smooth_coef = static_cast<float>(std::exp(-2.0 * std::numbers::pi * h / rate));
  s.level = static_cast<float>(b.level);
  // `decay` is a time constant, not a time to silence: 0.1 s at 48000 Hz leaves about 0.37 of the
  // level after 4800 frames.
  s.decay_step = static_cast<float>(std::exp(-1.0 / (b.decay * rate)));
  return s;
}

float band_output(NoiseBandState& s, float v) noexcept {
  // Snapping to an exact zero ends the exponential decay, and both mechanics() and ended() test
  // the envelope with == 0. The early return also leaves the smoother and the band-pass standing
  // still while the band is silent.
  if (s.envelope < 1e-7f) {
    s.envelope = 0.0f;
    return 0.0f;
  }
  // The same as v + coef·(smooth − v): a coefficient near 1 follows the noise slowly, one near 0
  // almost copies it.
  s.smooth = (s.smooth - v) * s.smooth_coef + v;
  const float y = static_cast<float>(s.band.process(static_cast<double>(s.smooth))) * s.envelope;
  s.envelope *= s.decay_step;
  return y;
}

// The noise generator is linear over GF(2), so 2^k of its steps are one
// 32-by-32 bit matrix, kept here by columns: skipping a silent chunk's draws
// costs a few matrix products instead of a serial chain per frame.
constexpr std::uint32_t xorshift(std::uint32_t s) noexcept {
  // Each shift and xor is linear, so the step of a ^ b is the xor of the two steps, which is what
  // the jump tables rest on. Zero maps to zero, so a state must never start there.
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

using Jump = std::array<std::uint32_t, 32>;

// Matrix times vector over GF(2): xors together the columns whose bit is set in `s`. With s = 5
// those are columns 0 and 2. Subtracting the bit from 0 gives a mask of all ones or all zeros, so
// there is no branch.
constexpr std::uint32_t jump_by(const Jump& columns, std::uint32_t s) noexcept {
  std::uint32_t r = 0;
  for (std::size_t b = 0; b < 32; ++b) r ^= columns[b] & (0u - ((s >> b) & 1u));
  return r;
}

// Table k advances the generator by 2^k draws. The first holds the image of each single bit under
// one step; each later one applies its predecessor to the predecessor's own columns, which doubles
// the distance.
constexpr std::array<Jump, 8> jumps = [] {
  std::array<Jump, 8> t{};
  for (std::size_t b = 0; b < 32; ++b) t[0][b] = xorshift(std::uint32_t{1} << b);
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::size_t b = 0; b < 32; ++b) t[k][b] = jump_by(t[k - 1], t[k - 1][b]);
  }
  return t;
}();

// Proves at compile time that the last table equals 128 serial steps. As each table is built from
// the one before, a slip in an early one would show here as well.
static_assert(jump_by(jumps[7], 0x2545F491u) == [] {
  std::uint32_t s = 0x2545F491u;
  for (int i = 0; i < 128; ++i) s = xorshift(s);
  return s;
}());

// The seed after `m` (at most 255) draws.
std::uint32_t noise_ahead(std::uint32_t s, std::size_t m) noexcept {
  for (std::size_t k = 0; k < jumps.size(); ++k) {
    // Splits m into powers of two: 100 draws are 4 + 32 + 64, so tables 2, 5 and 6 are applied.
    // Their order does not matter, since powers of one matrix commute.
    if ((m >> k) & 1u) s = jump_by(jumps[k], s);
  }
  return s;
}

}  // namespace

// Conditions such as !(x > 0) and the finite checks also turn away NaN. Only the first
// `layer_count` layers are looked at, and with root 0 their layer numbers are not checked.
bool SampledProfile::valid() const noexcept {
  if (layer_count != 1 && layer_count != 2) return false;
  if (!Key::valid(root, root == 0 ? 0 : 3)) return false;
  for (std::size_t i = 0; i < layer_count; ++i) {
    if (!finite(layers[i].gain)) return false;
    if (root != 0 && !Key::valid(root, layers[i].layer)) return false;
  }
  if (!std::isfinite(speed) || !(speed > 0.0f)) return false;
  if (!finite(attack) || !(attack > 0.0)) return false;
  if (!finite(level)) return false;
  if (!finite(release) || release < 0.0) return false;
  // The filter settings need only be finite here; pending_profile passes on any error that
  // Coefficients::make reports for them.
  for (double v : {cutoff, shelf_gain_db, lowpass_q, shelf_hz, shelf_q}) {
    if (!finite(v)) return false;
  }
  if (!finite(offset) || offset < 0.0) return false;
  if (!band_valid(hammer) || !band_valid(damper_noise)) return false;
  if (!finite(damper) || damper < 0.0) return false;
  if (!finite(width) || width < 0.0 || width > 2.0) return false;
  if (!finite(pan) || pan < -1.0 || pan > 1.0) return false;
  if (!finite(align) || align < 0.0 || align > 0.05) return false;
  return true;
}

// True as soon as one setting differs from neutral; the comparisons are exact, so even a tiny pan
// counts. The seed is left out, since on its own it makes no sound.
bool SampledProfile::mechanics_on() const noexcept {
  const NoiseBand neutral;
  return !(hammer == neutral && damper_noise == neutral && damper == 0.0 && width == 1.0 && pan == 0.0 &&
           align == 0.0);
}

// Does the work that depends only on the profile and the rate, without touching the bank. The
// result still has to go through attach, and an error on the way yields no state at all.
Result<State> State::pending_profile(const SampledProfile& p, const vorn_base::ProcessSpec& spec,
                                     double note_time) noexcept {
  const double rate = spec.rate;
  auto lp = Coefficients::make(FilterType::Lowpass, rate, p.cutoff, p.lowpass_q, 0.0);
  if (!lp) return std::unexpected(lp.error());
  auto shelf = Coefficients::make(FilterType::Lowshelf, rate, p.shelf_hz, 0.0, p.shelf_gain_db);
  if (!shelf) return std::unexpected(shelf.error());
  State s;
  // One filter per channel with shared coefficients but separate histories.
  for (std::size_t c = 0; c < 2; ++c) {
    s.lowpass_[c] = biquad::Biquad{*lp};
    s.shelf_[c] = biquad::Biquad{*shelf};
  }
  // control_step uses these lengths to decide how long a filter keeps running after its input
  // stops. Channel 0 speaks for both, as the coefficients are equal.
  s.lowpass_tail_ = s.lowpass_[0].tail_frames(30.0 * rate);
  s.shelf_tail_ = s.shelf_[0].tail_frames(30.0 * rate);
  s.mechanics_ = Mechanics::Off;
  if (p.mechanics_on()) {
    s.mechanics_ = Mechanics::Ready;
    auto h = band_state(p.hammer, rate);
    if (!h) return std::unexpected(h.error());
    auto d = band_state(p.damper_noise, rate);
    if (!d) return std::unexpected(d.error());
    s.hammer_ = *h;
    s.damper_noise_ = *d;
    // Per-frame factor of the fade after key up, with `damper` as its time constant. A damper of 0
    // gives a factor of 1, so the release gain stays at 1 and the note lasts until its layers
    // finish.
    s.release_step_ = p.damper > 0.0 ? static_cast<float>(std::exp(-1.0 / (rate * p.damper))) : 1.0f;
    // Equal-power pan scaled to leave the centre unchanged: pan 0 gives π/4 and both gains 1, pan
    // −1 gives about 1.414 and 0, pan 1 the reverse.
    const double a = (1.0 + p.pan) * std::numbers::pi / 4.0;
    s.pan_gains_ = {static_cast<float>(std::numbers::sqrt2 * std::cos(a)),
                    static_cast<float>(std::numbers::sqrt2 * std::sin(a))};
    // The multiply and add spread neighbouring seeds apart; setting the lowest bit keeps the state
    // from being zero, where the generator would stay stuck.
    s.noise_seed_ = (p.seed * 0x9E3779B1u + 0x9E3779B9u) | 1u;
    s.width_ = static_cast<float>(p.width);
  }
  s.release_gain_ = 1.0f;
  s.profile_ = p;
  s.note_time_ = note_time;
  s.rate_ = rate;
  s.align_ = p.align;
  return s;
}

// The direct route for samples that are already in the bank: settings, lookup and attach with no
// bend, in one call.
Result<State> State::with_profile(const resources::Bank& bank, std::uint64_t frame, const SampledProfile& p,
                                  const vorn_base::ProcessSpec& spec, double note_time) noexcept {
  auto s = pending_profile(p, spec, note_time);
  if (!s) return s;
  std::array<std::optional<resources::SampleToken>, 2> tokens{};
  for (std::size_t i = 0; i < p.layer_count && i < 2; ++i) {
    const Key key{p.root, p.layers[i].layer};
    tokens[i] = bank.lookup(key);  // none for an invalid key or root 0
    // One missing layer fails the whole note, even a layer so quiet that attach would leave it
    // out.
    if (!tokens[i]) return std::unexpected(Error::NotPrepared);
  }
  return s->attach(bank, frame, tokens, spec, 0.0);
}

// Works on a copy and returns it, so the pending state is unchanged and can be attached again
// after an error. `bend` is in semitones.
Result<State> State::attach(const resources::Bank& bank, std::uint64_t frame,
                            std::array<std::optional<resources::SampleToken>, 2> tokens,
                            const vorn_base::ProcessSpec& spec, double bend) const noexcept {
  const double rate = spec.rate;
  const std::size_t layers = std::min<std::size_t>(profile_.layer_count, 2);
  // A state is attached once only, and a second token is refused when the profile has a single
  // layer.
  if (!std::isfinite(bend) || attached_ || (layers < 2 && tokens[1])) return std::unexpected(Error::InvalidParameter);
  for (std::size_t i = 0; i < layers; ++i) {
    // Every layer of the profile needs an admissible token, checked before a reader is created;
    // the loop below relies on it when it dereferences the slot.
    if (!tokens[i] || bank.admissible(*tokens[i], profile_.root, profile_.layers[i].layer) == nullptr) {
      return std::unexpected(Error::NotPrepared);
    }
  }
  // A note time already past starts now: note time 1 s attached at frame 96000 of a 48000 Hz
  // stream starts at 2 s.
  const double start = std::max(note_time_, static_cast<double>(frame) / rate);
  const float cents = static_cast<float>(bend * 100.0);

  State s = *this;
  std::size_t next = 0;
  std::size_t channels = 0;
  for (std::size_t i = 0; i < layers; ++i) {
    const Layer& layer = profile_.layers[i];
    // Layers under 0.001 (−60 dB), negative gains included, get no reader. The others are packed
    // to the front, so `sources_[0]` may hold the profile's second layer; detune, tokens() and the
    // VoiceSource array all go by this packed index.
    if (layer.gain < 0.001) continue;
    const resources::Slot* slot = bank.get_token(*tokens[i]);
    const sample::Pcm& pcm = slot->sample->pcm;
    double offset = profile_.offset;
    // Skips the recording's lead-in so that its onset comes `align_` after the start: an onset at
    // 0.030 s with align 0.005 s begins reading at 0.025 s, plus the profile's offset. An onset
    // earlier than `align_` is clamped to 0 instead of going negative.
    if (align_ > 0.0) offset = std::max(pcm.onset() - align_, 0.0) + offset;
    auto src = sample::Source::create(pcm.shape(), frame, sample::SourceStart{start, offset, profile_.speed}, spec);
    if (!src) return std::unexpected(src.error());
    // The bend was finite as a double, but 1e37 semitones are 1e39 cents, more than a float holds.
    if (!std::isfinite(cents)) return std::unexpected(Error::InvalidParameter);
    if (!src->detune().set(src->clock(), static_cast<double>(cents), static_cast<double>(glide_seconds), rate)) {
      return std::unexpected(Error::Capacity);
    }
    // Infinity as the last stop seen means "no stop yet": while the voice's stop is infinite too,
    // open_block sees no change and skips its finiteness check.
    s.sources_[next++].emplace(LayerSource{std::move(*src), *tokens[i], std::numeric_limits<double>::infinity(),
                                           static_cast<float>(layer.gain)});
    channels = std::max(channels, pcm.channels());
  }
  // When every layer was too quiet the state still counts as attached, with one channel and no
  // reader; ended() is then true at once.
  s.channels_ = channels == 0 ? 1 : channels;
  s.attached_ = true;
  return s;
}

// In the packed order of the readers, with nothing for layers that attach left out.
std::array<std::optional<resources::SampleToken>, 2> State::tokens() const noexcept {
  std::array<std::optional<resources::SampleToken>, 2> t{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (sources_[i]) t[i] = sources_[i]->token;
  }
  return t;
}

// Takes the bank's hold on the attached samples, once per state. If the bank refuses, `retained_`
// stays false and a later release does nothing.
Result<> State::retain(resources::Bank& bank) noexcept {
  if (!attached_ || retained_) return std::unexpected(Error::InvalidParameter);
  const auto t = tokens();
  if (auto r = bank.retain(t[0], t[1]); !r) return r;
  retained_ = true;
  return {};
}

// A second call has no effect, so the bank's hold is given back once for each successful retain.
void State::release(resources::Bank& bank) noexcept {
  if (!retained_) return;
  const auto t = tokens();
  bank.release(t[0], t[1]);
  retained_ = false;
}

// Moves both layers or neither.
Result<> State::bend(double semitones) noexcept {
  const double cents = semitones * 100.0;
  const bool any = sources_[0] || sources_[1];
  if (!std::isfinite(cents) || !std::isfinite(static_cast<float>(cents))) {
    // Without a reader there is nothing to bend, so even a value that is not finite is accepted
    // and ignored.
    if (any) return std::unexpected(Error::InvalidParameter);
    return {};
  }
  // The detunes are set on a copy that replaces the readers only at the end: if the second layer
  // has no capacity left, the first has not moved either.
  std::array<std::optional<LayerSource>, 2> copy = sources_;
  for (auto& s : copy) {
    if (!s || s->source.finished()) continue;
    sample::Source& src = s->source;
    // Rounding through float gives the same cents that attach would set for this bend.
    if (!src.detune().set(src.clock(), static_cast<double>(static_cast<float>(cents)),
                          static_cast<double>(glide_seconds), src.output_rate())) {
      return std::unexpected(Error::Capacity);
    }
  }
  sources_ = copy;
  return {};
}

// Glides one reader alone. A finished reader reports success and stays as it is.
Result<> State::detune(std::size_t index, double cents, double seconds) noexcept {
  // The length is tested again as a float because a tiny one such as 1e-50 s is positive as a
  // double but narrows to 0.
  if (index > 1 || !sources_[index] || !std::isfinite(cents) || !std::isfinite(seconds) ||
      !std::isfinite(static_cast<float>(cents)) || seconds <= 0.0 || !std::isfinite(static_cast<float>(seconds)) ||
      static_cast<float>(seconds) == 0.0f) {
    return std::unexpected(Error::InvalidParameter);
  }
  sample::Source& src = sources_[index]->source;
  if (src.finished()) return {};
  return src.detune().set(src.clock(), cents, seconds, src.output_rate());
}

// Only the first finite key up counts: it moves Ready to Released, and later calls find another
// state. The time may lie ahead, since mechanics_frame compares it with each frame's own time.
void State::key_up(double time) noexcept {
  if (mechanics_ == Mechanics::Ready && std::isfinite(time)) {
    mechanics_ = Mechanics::Released;
    release_time_ = time;
  }
}

// Checks what the next `n` frames need (on an error nothing changes), then
// takes the stops and finds the layers' data.
[[gnu::always_inline]] inline Result<> State::open_block(const resources::Bank& bank,
                                                       std::array<VoiceSource, 2>& voice, std::size_t n,
                                                       std::array<const sample::Pcm*, 2>& pcms) noexcept {
  for (std::size_t i = 0; i < 2; ++i) {
    if (!sources_[i]) continue;
    const LayerSource& ls = *sources_[i];
    const double stop = voice[i].stop;
    // Written as !(a == b) so that a NaN stop counts as changed and is then refused. A changed
    // stop must also stay below 2^64 frames once multiplied by the output rate.
    if (!(stop == ls.stop_seen) &&
        (!std::isfinite(stop) || stop < 0.0 || !(stop * ls.source.output_rate() < two_to_64))) {
      return std::unexpected(Error::InvalidParameter);
    }
    const resources::Slot* slot = bank.get_token(ls.token);
    if (slot == nullptr) return std::unexpected(Error::NotPrepared);
    pcms[i] = &slot->sample->pcm;
    // A reader fits only data of the shape it was created with, and its clock must be able to
    // advance n frames without wrapping.
    if (pcms[i]->shape() != ls.source.shape() || n > std::numeric_limits<std::uint64_t>::max() - ls.source.clock()) {
      return std::unexpected(Error::InvalidParameter);
    }
  }
  // State changes start here, after both layers have passed; merged with the loop above, a fault
  // in the second layer would leave the first one's stop already taken.
  for (std::size_t i = 0; i < 2; ++i) {
    if (!sources_[i]) continue;
    LayerSource& ls = *sources_[i];
    const double stop = voice[i].stop;
    if (!(stop == ls.stop_seen)) {
      if (!ls.source.finished()) (void)ls.source.set_stop(stop);  // checked above
      // Noted for a finished reader as well, so the same stop is not examined again in every
      // block.
      ls.stop_seen = stop;
    }
  }
  return {};
}

// The one-frame counterpart of render, with the same checks and the same 128-frame control grid.
Result<vorn_base::Frame> State::sample(const resources::Bank& bank, std::array<VoiceSource, 2>& voice) noexcept {
  if (!attached_) return vorn_base::Frame{};
  std::array<const sample::Pcm*, 2> pcms{};
  if (auto ok = open_block(bank, voice, 1, pcms); !ok) return std::unexpected(ok.error());
  const std::uint64_t e = clock();
  if (e % 128 == 0) control_step(e, voice, pcms);
  float l = 0.0f;
  float r = 0.0f;
  chunk_fused(e, voice, pcms, &l, &r, 1);
  return vorn_base::Frame{l, r};
}

// Either reader can speak for both: they are created at the same frame and read equally often.
// Without readers the clock stays at 0, which makes every chunk begin with a control step.
std::uint64_t State::clock() const noexcept {
  return sources_[0] ? sources_[0]->source.clock() : sources_[1] ? sources_[1]->source.clock() : 0;
}

// Every 128 frames: which filters run and on how many channels.
void State::control_step(std::uint64_t e, const std::array<VoiceSource, 2>& voice,
                         const std::array<const sample::Pcm*, 2>& pcms) noexcept {
  bool sounds[2] = {false, false};
  for (std::size_t i = 0; i < 2; ++i) {
    if (sources_[i]) sounds[i] = voice[i].enabled && !sources_[i]->source.finished();
  }
  std::size_t n = 1;
  if (sounds[0] || sounds[1]) {
    n = sounds[0] ? pcms[0]->channels() : pcms[1]->channels();
    // A mono and a stereo layer sounding together count as stereo.
    if (sounds[0] && sounds[1]) n = std::max(n, pcms[1]->channels());
    lowpass_active_ = shelf_active_ = true;
    // While a layer sounds, the tails are counted from the next control step, since input may go
    // on until then.
    lowpass_until_ = shelf_until_ = e + 128;
  } else {
    // Example: the last control step with sound at 1280 sets the mark to 1408. With a tail of 300
    // frames the low-pass still runs from 1664 (1408 + 300 = 1708) and is off from 1792.
    lowpass_active_ = static_cast<double>(lowpass_until_) + lowpass_tail_ >= static_cast<double>(e);
    if (lowpass_active_) {
      // A running low-pass still feeds the shelf, so the shelf's own tail starts counting only
      // after the low-pass has stopped.
      shelf_until_ = e + 128;
      shelf_active_ = true;
    } else {
      shelf_active_ = static_cast<double>(shelf_until_) + shelf_tail_ >= static_cast<double>(e);
    }
  }
  // `n` counts the channels of sounding layers only and is 1 when none sounds; a change clears the
  // histories of both filters on both channels.
  if (n != channels_) {
    for (auto& f : lowpass_) f.clear();
    for (auto& f : shelf_) f.clear();
    channels_ = n;
  }
}

// The hammer and damper noises and the release fade of one frame at `frame`.
[[gnu::always_inline]] inline void State::mechanics_frame(std::uint64_t frame, float& left, float& right) noexcept {
  const double t = static_cast<double>(frame) / rate_;
  // Fires once, on the first frame at or after the note time; `fired` keeps it from starting again
  // when the envelope reaches zero.
  if (t >= note_time_ && hammer_.level > 0.0f && !hammer_.fired) {
    hammer_.fired = true;
    hammer_.envelope = hammer_.level;
  }
  if (mechanics_ == Mechanics::Released && t >= release_time_) {
    if (damper_noise_.level > 0.0f && !damper_noise_.fired) {
      damper_noise_.fired = true;
      damper_noise_.envelope = damper_noise_.level;
    }
    release_gain_ *= release_step_;
    // At −100 dB the fade becomes an exact zero, which ended() waits for. That takes about 11.5
    // time constants, or 1.15 s with a damper of 0.1 s.
    if (release_gain_ < 1e-5f) release_gain_ = 0.0f;
  }
  // The same step as xorshift, drawn on every frame whether or not a noise sounds. mechanics()
  // depends on this when it replaces silent draws with a jump, so the two must change together.
  noise_seed_ ^= noise_seed_ << 13;
  noise_seed_ ^= noise_seed_ >> 17;
  noise_seed_ ^= noise_seed_ << 5;
  // Maps the 32-bit state onto −1 to 1; a state of 2^31 gives 0.
  const float v = static_cast<float>(static_cast<double>(noise_seed_) * (1.0 / 4294967296.0) * 2.0 - 1.0);
  const float n = band_output(hammer_, v) + band_output(damper_noise_, v);
  // The noise is added after the fade, so the damper's sound is not faded with the strings, and it
  // is equal in both channels.
  left = left * release_gain_ + n;
  right = right * release_gain_ + n;
}

// Width and pan.
[[gnu::always_inline]] inline void State::spread(float& left, float& right) const noexcept {
  // Width 0 leaves the mid on both sides, 1 restores the input and 2 doubles the difference. Left
  // 1 and right 0 at width 2 give mid 0.5 and side 1, so 1.5 and −0.5 before the pan gains.
  const float mid = (left + right) * 0.5f;
  const float side = (left - right) * 0.5f * width_;
  left = pan_gains_[0] * (mid + side);
  right = pan_gains_[1] * (mid - side);
}

// Frames from `e` up to the next control step, each through every stage in
// turn: the cheaper way for a few frames.
[[gnu::always_inline]] inline void State::chunk_fused(std::uint64_t e, std::array<VoiceSource, 2>& voice,
                                                     const std::array<const sample::Pcm*, 2>& pcms, float* out_l,
                                                     float* out_r, std::size_t m) noexcept {
  // Without a reader the clock does not move, so every frame of the chunk takes the time of `e`;
  // adding j would run ahead of the clock and jump back at the next chunk.
  const bool ticking = sources_[0] || sources_[1];
  for (std::size_t j = 0; j < m; ++j) {
    double L = 0.0;
    double R = 0.0;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!sources_[i]) continue;
      LayerSource& ls = *sources_[i];
      float l = 0.0f;
      float r = 0.0f;
      // Shapes and the clock were checked for the whole block.
      (void)ls.source.process_one(*pcms[i], l, r);
      voice[i].ended = ls.source.finished();
      // A disabled layer has still been read above, which keeps its clock in step; only its sound
      // is left out.
      if (voice[i].enabled) {
        L += static_cast<double>(ls.gain * l);
        R += static_cast<double>(ls.gain * r);
      }
    }
    float left = static_cast<float>(L);
    float right = static_cast<float>(R);
    if (mechanics_ != Mechanics::Off) mechanics_frame(ticking ? e + j : e, left, right);

    // A filter that is off gives 0, not its input. Rounding to float between the two filters
    // matches narrow() in the chunked path, which keeps the bits equal.
    const float l1 = lowpass_active_ ? static_cast<float>(lowpass_[0].process(static_cast<double>(left))) : 0.0f;
    float l2 = shelf_active_ ? static_cast<float>(shelf_[0].process(static_cast<double>(l1))) : 0.0f;
    const float r1 = lowpass_active_ ? static_cast<float>(lowpass_[1].process(static_cast<double>(right))) : 0.0f;
    float r2 = shelf_active_ ? static_cast<float>(shelf_[1].process(static_cast<double>(r1))) : 0.0f;
    if (mechanics_ != Mechanics::Off) spread(l2, r2);
    out_l[j] = l2;
    out_r[j] = r2;
  }
}

// The same frames stage by stage: the layers, their mix, the mechanics, then
// both channels' filters side by side in two lanes with their state held in
// registers.
void State::chunk(std::uint64_t e, std::array<VoiceSource, 2>& voice, const std::array<const sample::Pcm*, 2>& pcms,
                  float* out_l, float* out_r, std::size_t m) noexcept {
  // `m` is at most 128, because both callers cut their chunks at control steps.
  if (m < 8) {
    chunk_fused(e, voice, pcms, out_l, out_r, m);
    return;
  }
  alignas(16) Mixed mixed;
  mix_chunk(e, voice, pcms, mixed, m);
  filter_chunk(mixed, out_l, out_r, m);
  spread_chunk(out_l, out_r, m);
}

// The flags change only in control_step, so choosing the version once per chunk is enough. With
// both filters off, that version writes zeros.
void State::filter_chunk(const Mixed& mixed, float* out_l, float* out_r, std::size_t m) noexcept {
  if (lowpass_active_ && shelf_active_) {
    filter<true, true>(mixed[0], mixed[1], out_l, out_r, m);
  } else if (lowpass_active_) {
    filter<true, false>(mixed[0], mixed[1], out_l, out_r, m);
  } else if (shelf_active_) {
    filter<false, true>(mixed[0], mixed[1], out_l, out_r, m);
  } else {
    filter<false, false>(mixed[0], mixed[1], out_l, out_r, m);
  }
}

// The layers, their mix and the mechanics of a chunk of at least 8 frames.
void State::mix_chunk(std::uint64_t e, std::array<VoiceSource, 2>& voice, const std::array<const sample::Pcm*, 2>& pcms,
                      Mixed& mixed, std::size_t m) noexcept {
  Layers layers;
  read_layers(voice, pcms, layers, m);
  // Tested after the layers are read, so a disabled one has moved on too. Slots without a reader
  // are not filled by read_layers, and this keeps the mix from reading them.
  const bool on[2] = {sources_[0] && voice[0].enabled, sources_[1] && voice[1].enabled};
  const float g0 = on[0] ? sources_[0]->gain : 0.0f;
  const float g1 = on[1] ? sources_[1]->gain : 0.0f;
  for (std::size_t c = 0; c < 2; ++c) {
    const float* a = c == 0 ? layers.left[0] : layers.right[0];
    const float* b = c == 0 ? layers.left[1] : layers.right[1];
    float* y = mixed[c];
    if (on[0] && on[1]) {
      for (std::size_t j = 0; j < m; ++j) {
        // Summed in double from 0.0 in the same order as chunk_fused, so both paths round alike.
        double v = 0.0;
        v += static_cast<double>(g0 * a[j]);
        v += static_cast<double>(g1 * b[j]);
        y[j] = static_cast<float>(v);
      }
    } else if (on[0] || on[1]) {
      const float g = on[0] ? g0 : g1;
      const float* x = on[0] ? a : b;
      // Adding 0.0 looks idle but turns a negative zero into a positive one, as the sum in
      // chunk_fused does.
      for (std::size_t j = 0; j < m; ++j) y[j] = static_cast<float>(0.0 + static_cast<double>(g * x[j]));
    } else {
      for (std::size_t j = 0; j < m; ++j) y[j] = 0.0f;
    }
  }
  if (mechanics_ != Mechanics::Off) mechanics(e, mixed[0], mixed[1], m);
}

// Does the work of spread() in place; any change to the formula belongs in both. The members are
// copied to locals because the output pointers are floats too and could alias them, forcing a
// reload for every frame.
void State::spread_chunk(float* out_l, float* out_r, std::size_t m) const noexcept {
  if (mechanics_ == Mechanics::Off) return;
  const float width = width_;
  const float pan_l = pan_gains_[0];
  const float pan_r = pan_gains_[1];
  for (std::size_t j = 0; j < m; ++j) {
    const float mid = (out_l[j] + out_r[j]) * 0.5f;
    const float side = (out_l[j] - out_r[j]) * 0.5f * width;
    out_l[j] = pan_l * (mid + side);
    out_r[j] = pan_r * (mid - side);
  }
}

// mechanics_frame over `m` frames from `e`. While the key is held and both
// noises are silent, a frame only turns the noise generator and scales by the
// release gain (1 until the key is up), and the per-frame checks are skipped.
void State::mechanics(std::uint64_t e, float* left, float* right, std::size_t m) noexcept {
  const bool ticking = sources_[0] || sources_[1];
  // A hammer with level 0 never fires, so it counts as done from the start.
  const bool hammer_done = hammer_.fired || !(hammer_.level > 0.0f);
  // Released is excluded because the release gain then moves on every frame, and a hammer yet to
  // fire because its start depends on the frame's time.
  if (mechanics_ == Mechanics::Ready && hammer_done && hammer_.envelope == 0.0f && damper_noise_.envelope == 0.0f) {
    const float g = release_gain_;
    for (std::size_t j = 0; j < m; ++j) {
      // The 0.0f stands for the two silent bands' sum, so negative zeros come out as they do from
      // mechanics_frame.
      left[j] = left[j] * g + 0.0f;
      right[j] = right[j] * g + 0.0f;
    }
    // Turns the generator as far as m single frames would, so a damper noise that fires later is
    // the same however the note was cut into chunks.
    noise_seed_ = noise_ahead(noise_seed_, m);
    return;
  }
  for (std::size_t j = 0; j < m; ++j) mechanics_frame(ticking ? e + j : e, left[j], right[j]);
}

namespace {

using Two = biquad::BiquadPair::Lanes;
using TwoFloats = float __attribute__((vector_size(8)));

// Carries left and right together between float samples and the filters' double arithmetic;
// narrow() is where each stage's result is rounded.
Two widen(TwoFloats v) noexcept { return __builtin_convertvector(v, Two); }
TwoFloats narrow(Two v) noexcept { return __builtin_convertvector(v, TwoFloats); }

}  // namespace

// Left is lane 0 and right is lane 1. The filters work on local copies of the histories, which
// must be stored back before the next chunk.
template <bool Lowpass, bool Shelf>
void State::filter(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t m) noexcept {
  biquad::BiquadPair lp(lowpass_);
  biquad::BiquadPair sh(shelf_);
  std::size_t j = 0;
  if constexpr (Lowpass && Shelf) {
    // Two frames a turn: the sections' histories trade places in registers
    // instead of moving every frame.
    for (; j + 2 <= m; j += 2) {
      const TwoFloats ya = narrow(sh.process(widen(narrow(lp.process(widen(TwoFloats{in_l[j], in_r[j]}))))));
      const TwoFloats yb =
          narrow(sh.process(widen(narrow(lp.process(widen(TwoFloats{in_l[j + 1], in_r[j + 1]}))))));
      out_l[j] = ya[0];
      out_r[j] = ya[1];
      out_l[j + 1] = yb[0];
      out_r[j + 1] = yb[1];
    }
  }
  // Takes the odd last frame when both filters run, and every frame when at most one does.
  for (; j < m; ++j) {
    const TwoFloats x{in_l[j], in_r[j]};
    const TwoFloats y1 = Lowpass ? narrow(lp.process(widen(x))) : TwoFloats{0.0f, 0.0f};
    const TwoFloats y2 = Shelf ? narrow(sh.process(widen(y1))) : TwoFloats{0.0f, 0.0f};
    out_l[j] = y2[0];
    out_r[j] = y2[1];
  }
  // Only a filter that ran is written back; the other keeps its history as it was.
  if (Lowpass) lp.store(lowpass_);
  if (Shelf) sh.store(shelf_);
}

// Reads both slots whether enabled or not, since their clocks have to advance together.
void State::read_layers(std::array<VoiceSource, 2>& voice, const std::array<const sample::Pcm*, 2>& pcms,
                        Layers& layers, std::size_t m) noexcept {
  for (std::size_t i = 0; i < 2; ++i) {
    if (!sources_[i]) continue;
    // Shapes and the clock were checked for the whole block.
    sample::Source& src = sources_[i]->source;
    (void)src.process(*pcms[i], std::span(layers.left[i], m), std::span(layers.right[i], m));
    voice[i].ended = src.finished();
  }
}

// On an error nothing has been written to the outputs and no stop has been taken.
Result<> State::render(const resources::Bank& bank, std::array<VoiceSource, 2>& voice, std::span<float> left,
                       std::span<float> right) noexcept {
  if (left.size() != right.size()) return std::unexpected(Error::UnequalChannels);
  if (!attached_) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    return {};
  }
  const std::size_t n = left.size();
  std::array<const sample::Pcm*, 2> pcms{};
  if (auto ok = open_block(bank, voice, n, pcms); !ok) return ok;
  std::size_t k = 0;
  while (k < n) {
    const std::uint64_t e = clock();
    if (e % 128 == 0) control_step(e, voice, pcms);
    // Stops at the next multiple of 128: from clock 300 the first chunk is 84 frames and ends at
    // 384, where control_step runs again.
    const std::size_t m = std::min<std::size_t>(n - k, 128 - e % 128);
    chunk(e, voice, pcms, left.data() + k, right.data() + k, m);
    k += m;
  }
  return {};
}

namespace {

// Eight biquad sections, one a lane, each doing `BiquadPair`'s operations for
// its lane in their order: the bits are each section's own.
using Sections = biquad::Lanes<8>;

// The low-pass then the shelf of lanes `first` … `first + L - 1`, frame by
// frame, their histories in registers (L as many as the vector registers
// hold without spilling them). Lanes without a channel read and write
// scratch.
template <std::size_t L>
struct LaneTypes;
// Sizes are in bytes: L doubles of 8 for the arithmetic and L floats of 4 for the samples.
template <>
struct LaneTypes<2> {
  typedef double Wide __attribute__((vector_size(16)));
  typedef float Narrow __attribute__((vector_size(8)));
};
template <>
struct LaneTypes<4> {
  typedef double Wide __attribute__((vector_size(32)));
  typedef float Narrow __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<8> {
  typedef double Wide __attribute__((vector_size(64)));
  typedef float Narrow __attribute__((vector_size(32)));
};

template <std::size_t L>
[[gnu::always_inline]] inline void filter_run(Sections& lp, Sections& sh, const float* const* in, float* const* out,
                                              std::size_t m, std::size_t first) noexcept {
  using Wide = typename LaneTypes<L>::Wide;
  using Narrow = typename LaneTypes<L>::Narrow;
  // By memcpy into named values: no helper returns a vector, whose ABI
  // differs between the builds.
  const auto get = [first](Wide& w, const double* v) noexcept { std::memcpy(&w, v + first, sizeof w); };
  const auto put = [first](double* v, const Wide& w) noexcept { std::memcpy(v + first, &w, sizeof w); };
  // Names starting with l belong to the low-pass and with s to the shelf: five coefficients each,
  // then two past inputs and two past outputs.
  Wide lb0, lb1, lb2, la1, la2, sb0, sb1, sb2, sa1, sa2;
  get(lb0, lp.b0);
  get(lb1, lp.b1);
  get(lb2, lp.b2);
  get(la1, lp.a1);
  get(la2, lp.a2);
  get(sb0, sh.b0);
  get(sb1, sh.b1);
  get(sb2, sh.b2);
  get(sa1, sh.a1);
  get(sa2, sh.a2);
  Wide lx1, lx2, ly1, ly2, sx1, sx2, sy1, sy2;
  get(lx1, lp.x1);
  get(lx2, lp.x2);
  get(ly1, lp.y1);
  get(ly2, lp.y2);
  get(sx1, sh.x1);
  get(sx2, sh.x2);
  get(sy1, sh.y1);
  get(sy2, sh.y2);
  for (std::size_t j = 0; j < m; ++j) {
    Narrow xf;
    // Gathers frame j of every lane; each lane has its own buffer, so the samples are not
    // contiguous.
    for (std::size_t l = 0; l < L; ++l) xf[l] = in[first + l][j];
    const Wide x = __builtin_convertvector(xf, Wide);
    // Direct form I. The order of the terms decides the rounding, so rearranging them would change
    // the bits and part this path from BiquadPair.
    const Wide y = lb0 * x + lb1 * lx1 + lb2 * lx2 - la1 * ly1 - la2 * ly2;
    lx2 = lx1;
    lx1 = x;
    ly2 = ly1;
    ly1 = y;
    // Rounds the low-pass output to float and back, as the other paths do between the two filters.
    const Wide u = __builtin_convertvector(__builtin_convertvector(y, Narrow), Wide);
    const Wide z = sb0 * u + sb1 * sx1 + sb2 * sx2 - sa1 * sy1 - sa2 * sy2;
    sx2 = sx1;
    sx1 = u;
    sy2 = sy1;
    sy1 = z;
    const Narrow o = __builtin_convertvector(z, Narrow);
    for (std::size_t l = 0; l < L; ++l) out[first + l][j] = o[l];
  }
  // Only the histories go back; the coefficients were not changed.
  put(lp.x1, lx1);
  put(lp.x2, lx2);
  put(lp.y1, ly1);
  put(lp.y2, ly2);
  put(sh.x1, sx1);
  put(sh.x2, sx2);
  put(sh.y1, sy1);
  put(sh.y2, sy2);
}

// Every lane runs the same operations whichever the width, so every build
// gives the same bits. ThreadSanitizer's builds cannot run the load-time
// selector (see target_clones.h).
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
[[gnu::target("default")]] void filter_lanes(Sections& lp, Sections& sh, const float* const* in, float* const* out,
                                             std::size_t m, std::size_t lanes) noexcept {
  // `lanes` is twice the number of voices, so pairs cover it exactly.
  for (std::size_t first = 0; first < lanes; first += 2) filter_run<2>(lp, sh, in, out, m, first);
}
[[gnu::target("avx2")]] void filter_lanes(Sections& lp, Sections& sh, const float* const* in, float* const* out,
                                          std::size_t m, std::size_t lanes) noexcept {
  // Six lanes take two passes, the second over lanes 4 to 7, so lanes 6 and 7 must point at valid
  // scratch buffers.
  for (std::size_t first = 0; first < lanes; first += 4) filter_run<4>(lp, sh, in, out, m, first);
}
[[gnu::target("avx512f")]] void filter_lanes(Sections& lp, Sections& sh, const float* const* in, float* const* out,
                                             std::size_t m, std::size_t) noexcept {
  // Always runs all eight lanes, however many hold a channel.
  filter_run<8>(lp, sh, in, out, m, 0);
}
#else
void filter_lanes(Sections& lp, Sections& sh, const float* const* in, float* const* out, std::size_t m,
                  std::size_t lanes) noexcept {
  for (std::size_t first = 0; first < lanes; first += 2) filter_run<2>(lp, sh, in, out, m, first);
}
#endif

}  // namespace

// Renders together the voices that share one clock, and so the same chunk limits and control
// steps. A task left with `rendered` false has had neither its state nor its buffers changed, so
// the caller can still render it alone.
void State::render_side_by_side(const resources::Bank& bank, std::span<BlockTask> tasks, std::size_t frames) noexcept {
  VORN_INVARIANT(tasks.size() <= side_by_side, "more sampled voices side by side than the lanes hold");
  std::array<BlockTask*, side_by_side> taken{};
  std::array<std::array<const sample::Pcm*, 2>, side_by_side> pcms{};
  std::size_t count = 0;
  for (BlockTask& t : tasks) {
    t.rendered = false;
    State& s = *t.state;
    // Without a layer the clock stands still, so its chunks would differ.
    if (!s.attached_ || !(s.sources_[0] || s.sources_[1])) continue;
    // The first voice accepted sets the clock; voices at another one are passed over.
    if (count > 0 && s.clock() != taken[0]->state->clock()) continue;
    // After a failed check the next task reuses this `pcms` entry. That is harmless, because a
    // voice looks only at the entries of its own readers, which its open_block has just filled.
    if (!s.open_block(bank, *t.voice, frames, pcms[count])) continue;
    t.rendered = true;
    taken[count++] = &t;
  }
  std::size_t k = 0;
  while (count > 0 && k < frames) {
    // Every taken clock moves by each chunk's frames, so they stay equal.
    const std::uint64_t e = taken[0]->state->clock();
    const std::size_t m = std::min<std::size_t>(frames - k, 128 - e % 128);
    for (std::size_t i = 0; i < count; ++i) {
      State& s = *taken[i]->state;
      VORN_INVARIANT(s.clock() == e, "sampled voices side by side on one clock");
      if (e % 128 == 0) s.control_step(e, *taken[i]->voice, pcms[i]);
    }
    // With few frames or a single voice, gathering lanes does not pay, so each voice runs its own
    // chunk, spread included.
    if (m < 8 || count == 1) {
      for (std::size_t i = 0; i < count; ++i)
        taken[i]->state->chunk(e, *taken[i]->voice, pcms[i], taken[i]->left + k, taken[i]->right + k, m);
      k += m;
      continue;
    }
    alignas(16) Mixed mixed[side_by_side];
    for (std::size_t i = 0; i < count; ++i) taken[i]->state->mix_chunk(e, *taken[i]->voice, pcms[i], mixed[i], m);
    // Indices of the voices whose two filters both run. filter_run has no version with a filter
    // off, so the rest go through filter_chunk.
    std::array<std::size_t, side_by_side> both{};
    std::size_t nboth = 0;
    for (std::size_t i = 0; i < count; ++i) {
      State& s = *taken[i]->state;
      if (s.lowpass_active_ && s.shelf_active_) {
        both[nboth++] = i;
      } else {
        s.filter_chunk(mixed[i], taken[i]->left + k, taken[i]->right + k, m);
      }
    }
    // A lone voice fills only two lanes, which filter_chunk's pair already handles.
    if (nboth == 1) {
      const std::size_t i = both[0];
      taken[i]->state->filter_chunk(mixed[i], taken[i]->left + k, taken[i]->right + k, m);
    } else if (nboth > 1) {
      Sections lp;
      Sections sh;
      alignas(16) float scratch[2][128] = {};
      std::array<const float*, 8> in;
      std::array<float*, 8> out;
      // Every lane starts on scratch because the wider versions also touch lanes without a
      // channel: those read zeros and write where nobody looks. 128 floats are enough, as no chunk
      // is longer.
      for (std::size_t l = 0; l < 8; ++l) {
        in[l] = scratch[0];
        out[l] = scratch[1];
      }
      // Voice g takes lanes 2g and 2g + 1 for left and right, so the second voice has lanes 2 and
      // 3, and eight lanes hold four voices.
      for (std::size_t g = 0; g < nboth; ++g) {
        const std::size_t i = both[g];
        const State& s = *taken[i]->state;
        for (std::size_t c = 0; c < 2; ++c) {
          lp.load(2 * g + c, s.lowpass_[c]);
          sh.load(2 * g + c, s.shelf_[c]);
          in[2 * g + c] = mixed[i][c];
        }
        out[2 * g] = taken[i]->left + k;
        out[2 * g + 1] = taken[i]->right + k;
      }
      filter_lanes(lp, sh, in.data(), out.data(), m, 2 * nboth);
      // Without this the next chunk would start from old histories and click.
      for (std::size_t g = 0; g < nboth; ++g) {
        State& s = *taken[both[g]]->state;
        for (std::size_t c = 0; c < 2; ++c) {
          lp.store(2 * g + c, s.lowpass_[c]);
          sh.store(2 * g + c, s.shelf_[c]);
        }
      }
    }
    // Runs for all taken voices, whichever way they were filtered; it works in place on the
    // finished outputs.
    for (std::size_t i = 0; i < count; ++i) taken[i]->state->spread_chunk(taken[i]->left + k, taken[i]->right + k, m);
    k += m;
  }
}

// A state not yet attached is waiting, not ended. Otherwise the note ends when every reader has
// finished, or earlier, with mechanics on, once the release gain and both noise envelopes are
// exactly zero, even if the recordings have more to play.
bool State::ended() const noexcept {
  if (!attached_) return false;
  bool all = true;
  for (const auto& s : sources_) {
    if (s) all &= s->source.finished();
  }
  if (all) return true;
  return mechanics_ != Mechanics::Off && hammer_.envelope == 0.0f && damper_noise_.envelope == 0.0f &&
         release_gain_ == 0.0f;
}

}  // namespace vorn_dsp::piano
