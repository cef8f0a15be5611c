/*
 * Builds the voice of one note from its parameters, modal profile and family part, then computes
 * its envelope and carries out release, stop, bend and volume changes. construct_into checks the
 * input, fills the voice and places the larger family states in pool entries that the voice only
 * points to. The envelope is picked in a fixed order, hold, then a begun fade, then the held
 * level, then the attack ramp, and the single-sample, frame and block versions must agree on it.
 * Without a tine, stop and most releases go through end, which starts the fade and dates the
 * modes; a tine keeps its own state and its own copy of the mode data.
 */
#include "dsp/voices/src/modal/modal_voice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/src/pitch.h"
#include "base/src/frame_of.h"
#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "base/src/seed.h"
#include "base/src/target_clones.h"
#include "dsp/voices/src/profile_check.h"
#include "dsp/voices/src/release_shape.h"

namespace vorn_dsp {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
// As a linear Q this is 0.5, the critically damped case, where the two poles of a section are real
// and equal.
constexpr double darkening_q_db = -6.020599913279624;

constexpr std::uint32_t advance(std::uint32_t x, int steps) noexcept {
  for (int i = 0; i < steps; ++i) x = vorn_base::xorshift32(x);
  return x;
}

// xorshift32 is linear over GF(2), so 11 steps of a state are the XOR of 11
// steps of each of its bytes in place.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_jump() noexcept {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::uint32_t k = 0; k < 4; ++k) {
    // Eleven is also mode_count: DriftState::advance draws once per mode, so one jump leaves the
    // state where one whole advance would. The two numbers must change together.
    for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = advance(b << (8 * k), 11);
  }
  return t;
}

// The state steps before it is read. The result spans -1 to 1, both ends included because of float
// rounding; a state of 0x80000000 gives 0.
constexpr float draw(std::uint32_t& x) noexcept {
  x = vorn_base::xorshift32(x);
  return static_cast<float>(x) * 2.3283064365386963e-10f * 2.0f - 1.0f;
}

// (t − from) / length limited to [0, 1]; a zero length steps at `from`.
double unit_ramp(double t, double from, double length) noexcept {
  // The negated test also sends a NaN length this way. With from 1.0 and length 0.01, a time of
  // 1.0025 gives 0.25 below.
  if (!(length > 0.0)) {
    if (t >= from) return 1.0;
    if (t < from) return 0.0;
    return t;  // NaN propagates
  }
  return std::clamp((t - from) / length, 0.0, 1.0);
}

// (end − t) / (end − start) limited to [0, 1]; an empty ramp has fallen at its end.
double falling_ramp(double t, double start, double end) noexcept {
  if (!(end > start)) {
    if (t >= end) return 0.0;
    if (t < end) return 1.0;
    return t;
  }
  return std::clamp((end - t) / (end - start), 0.0, 1.0);
}

// envelope_sample's fade branch at each of `times`, all at or past `start`.
// Every frame takes the division and both choices, four frames to a vector;
// each frame keeps the one its branch would pick.
using Doubles = double __attribute__((vector_size(32)));
using Floats = float __attribute__((vector_size(16)));
using Wide = std::int64_t __attribute__((vector_size(32)));
using Narrow = std::int32_t __attribute__((vector_size(16)));

// The end test comes before the division, so an empty fade returns silence and never divides by
// zero.
[[gnu::always_inline]] inline float fade_frame(double t, double end, double length, float level, bool curve) noexcept {
  return t >= end ? 0.0f : level * static_cast<float>(release_share(std::clamp((end - t) / length, 0.0, 1.0), curve));
}

VORN_TARGET_CLONES void fade_frames(const double* times, std::size_t n, double start, double end, float level,
                                    bool curve, float* out) noexcept {
  const double length = end - start;
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  const Doubles one = {1.0, 1.0, 1.0, 1.0};
  const Floats silent = {0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    Doubles t;
    // memcpy loads the four times without requiring 32-byte alignment of the caller's array.
    std::memcpy(&t, times + k, sizeof(Doubles));
    // For an empty fade this divides by zero, but every time is then at or past the end, so the
    // mask below replaces the result with silence.
    const Doubles q = (end - t) / length;
    // std::clamp(q, 0, 1) as libstdc++ takes it: max against 0, then min against 1.
    const Doubles low = q < zero ? zero : q;
    Doubles c = one < low ? one : low;
    // Two squarings give the fourth power, so 0.5 becomes 0.0625. This must match what
    // release_share does for the frames left over after the vectors.
    if (curve) {
      c = c * c;
      c = c * c;
    }
    const Floats fading = level * __builtin_convertvector(c, Floats);
    // Comparing doubles gives 64-bit lanes of 0 or -1; they are narrowed to 32 bits to choose
    // between floats.
    const Narrow past = __builtin_convertvector(static_cast<Wide>(t >= end), Narrow);
    const Floats v = past != 0 ? silent : fading;
    std::memcpy(out + k, &v, sizeof(Floats));
  }
  for (; k < n; ++k) out[k] = fade_frame(times[k], end, length, level, curve);
}

bool rate_usable(double rate) noexcept {
  return std::isfinite(rate) && rate >= min_voice_rate && rate <= max_voice_rate;
}

}  // namespace

const std::array<std::array<std::uint32_t, 256>, 4> DRIFT_JUMP = make_jump();

std::uint32_t drift_jump(std::uint32_t s) noexcept {
  return DRIFT_JUMP[0][s & 0xffu] ^ DRIFT_JUMP[1][(s >> 8) & 0xffu] ^ DRIFT_JUMP[2][(s >> 16) & 0xffu] ^
         DRIFT_JUMP[3][s >> 24];
}

// The same onset frame, note and mixing give the same seed, so a repeated note gets the same
// noise. Only the low 32 bits of the frame count, and the note enters in steps of 1/64: 60.5 has
// the key 3872. Notes below 0 share key 0.
std::uint32_t voice_seed(std::uint64_t onset_frame, double note, std::uint32_t mixing) noexcept {
  const auto frame = static_cast<std::uint32_t>(onset_frame);
  const std::uint32_t key = vorn_base::to_u32(std::clamp(64.0 * note, 0.0, 4294967295.0));
  const std::uint32_t s = (frame * 0x9e3779b9u) ^ (key * 0x85ebca6bu) ^ mixing;
  // xorshift32 never leaves zero, so a zero seed would yield the same draw forever.
  return s == 0 ? 1u : s;
}

void DriftState::advance() noexcept {
  // Each lane is white noise through two one-pole smoothers, the second fed with the value the
  // first has just taken. All lanes draw from one state in turn, so their order is part of the
  // result.
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    const float u = draw(state);
    p1[i] += (u - p1[i]) * c;
    p2[i] += (p1[i] - p2[i]) * c;
  }
}

// Reads the linear q, which must be set beforehand, and writes only coefficients. The sample
// history stays, so the cutoff can move while the filter runs. At a quarter of the rate with q 1,
// b0, b1 and b2 come to 1/3, 2/3 and 1/3, a1 to about 0 and a2 to 1/3, a gain of 1 at zero
// frequency.
void Lowpass::design(float cutoff, double rate) noexcept {
  // As a Web Audio lowpass: at or above Nyquist it passes the signal, at or
  // below 0 it is silent; in between the poles would leave the unit circle.
  const double nyquist = 0.5 * rate;
  // A NaN cutoff fails the comparison and so passes the signal too.
  if (!(static_cast<double>(cutoff) < nyquist)) {
    b0 = 1.0;
    b1 = b2 = a1 = a2 = 0.0;
    return;
  }
  if (!(cutoff > 0.0f)) {
    b0 = b1 = b2 = a1 = a2 = 0.0;
    return;
  }
  const double w0 = two_pi * static_cast<double>(cutoff) / rate;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double cw = std::cos(w0);
  const double a0 = 1.0 + alpha;
  b0 = (1.0 - cw) / 2.0 / a0;
  b1 = (1.0 - cw) / a0;
  b2 = b0;
  a1 = -2.0 * cw / a0;
  a2 = (1.0 - alpha) / a0;
}

double Lowpass::process(double x) noexcept {
  const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return y;
}

// Runs the same recurrence as process and leaves the same four history values, so blocks and
// single samples can follow each other.
void Lowpass::process_block(std::span<double> x) noexcept {
  // The state in locals, so that it stays in registers across the block.
  double s1 = x1, s2 = x2, t1 = y1, t2 = y2;
  for (double& v : x) {
    const double y = b0 * v + b1 * s1 + b2 * s2 - a1 * t1 - a2 * t2;
    s2 = s1;
    s1 = v;
    t2 = t1;
    t1 = y;
    v = y;
  }
  x1 = s1;
  x2 = s2;
  y1 = t1;
  y2 = t2;
}

// Reports an event once. A cut wins over a pending release, and both are cleared, so the release
// is not reported afterwards.
std::optional<DamperEvent> ResonatorPart::take_event() noexcept {
  std::optional<DamperEvent> e;
  if (kind == 1) {
    e = DamperEvent::Cut;
  } else if (pending) {
    e = DamperEvent::Release;
  }
  kind = 0;
  pending = false;
  return e;
}

// Gives a silent voice already in the Ended state, on which volume, pitch_bend and release_note do
// nothing. The filter still gets valid coefficients, with q set before design reads it.
ModalVoice ModalVoice::idle(const vorn_base::ProcessSpec& spec) noexcept {
  const double rate = spec.rate;
  ModalVoice v;
  v.level = Target::at_rest(0.0f);
  v.lowpass.q_db = 0.707;
  v.lowpass.q = std::pow(10.0, 0.707 / 20.0);
  v.lowpass.design(1000.0f, rate);
  v.rate = rate;
  v.state = VoiceState::Ended;
  v.released_time = 0.0;
  v.end_time = 0.0;
  return v;
}

// Failures up to the onset check leave v untouched; later ones return with v partly filled, so it
// may be used only after status_success. The pool entries must outlive the voice, which keeps bare
// pointers into them.
std::uint8_t ModalVoice::construct_into(ModalVoice& v, const VoiceParams& params, std::uint8_t bus,
                                        const instrument::InstrumentProfile& profile, const FamilyPart& family,
                                        const vorn_base::ProcessSpec& spec, double now,
                                        const PartEntries& entries) noexcept {
  const double rate = spec.rate;
  // Every later clamp whose bounds come from the rate relies on this.
  if (!rate_usable(rate)) return to_status(Error::InvalidSampleRate);
  for (const double x : params.values()) {
    if (!std::isfinite(x)) return to_status(Error::InvalidParameter);
  }
  const double note = params.note;
  const double f0 = vorn_base::hz_of_note(note);
  // A finite note can still overflow when converted to hertz, hence the separate test of f0.
  if (!std::isfinite(f0) || !(std::fabs(params.level) <= instrument::max_voice_level) ||
      !instrument::playable(profile)) {
    return to_status(Error::InvalidParameter);
  }
  const double onset = params.onset;
  // An onset equal to now is accepted.
  if (now > onset) return to_status(Error::StartInPast);

  v = ModalVoice{};
  v.rate = rate;
  if (profile.pan) {
    // Equal-power panning: -1 is left only, 1 is right only, and 0 gives both sides about 0.707.
    const double angle = (static_cast<double>(*profile.pan) + 1.0) * std::numbers::pi / 4.0;
    v.pan_left = static_cast<float>(std::cos(angle));
    v.pan_right = static_cast<float>(std::sin(angle));
  }
  v.bus = bus;
  v.track = 0;
  v.onset = onset;
  v.onset_frame = vorn_base::frame_of(onset, rate);
  v.onset_fraction = rate * onset - static_cast<double>(v.onset_frame);
  v.peak = profile.peak;
  v.attack = profile.attack;
  v.release = profile.release;
  v.release_curve = profile.release_curve;

  v.lowpass.q_db = profile.lowpass_q;
  v.lowpass.q = std::pow(10.0, profile.lowpass_q / 20.0);
  v.lowpass.design(static_cast<float>(profile.lowpass_cutoff), rate);

  v.level = Target::at_rest(static_cast<float>(params.level));
  v.state = VoiceState::Sounding;
  // Infinity stands for not yet released; stop takes the minimum with it, so the first real time
  // wins.
  v.released_time = inf;
  v.end_time = inf;
  v.built_at = now;
  v.profile_anchor = profile.profile_anchor;

  if (profile.tremolo) {
    v.tremolo = TremoloState{static_cast<float>(profile.tremolo->frequency),
                             static_cast<float>(profile.tremolo->center),
                             static_cast<float>(profile.tremolo->depth), 0.0, false};
  }
  if (profile.cutoff_sweep) {
    const auto& s = *profile.cutoff_sweep;
    CutoffSweepState c;
    c.kind = SweepKind::Sweep;
    c.duration = s.duration;
    c.q_db = s.q_db;
    c.start = s.start;
    c.end = s.end;
    c.last_cutoff = s.start;
    v.cutoff_sweep = c;
  }
  if (profile.darkening > 0.0) {
    Darkening d;
    d.k = profile.darkening;
    for (Lowpass& section : d.sections) {
      section.q_db = darkening_q_db;
      section.q = std::pow(10.0, darkening_q_db / 20.0);
      // At 48000 Hz this is 21600 Hz, below Nyquist, so the sections start almost open but do
      // filter.
      section.design(static_cast<float>(0.45 * rate), rate);
    }
    v.darkening = d;
  }
  if (profile.ladder) v.ladder = synth::State::create(*profile.ladder);
  if (profile.onset_noise) {
    const auto& n = *profile.onset_noise;
    OnsetNoiseState s;
    s.level = n.level;
    // One-pole coefficients: a band of 1000 Hz at 48000 Hz gives about 0.123.
    s.k1 = static_cast<float>(1.0 - std::exp(-two_pi * static_cast<double>(n.band) / rate));
    s.k2 = static_cast<float>(1.0 - std::exp(-two_pi * 400.0 / rate));
    // The factor per sample for a fall to 1/e over the decay time. The floor of 0.1 ms keeps a
    // decay of zero from dividing by zero.
    s.decay = static_cast<float>(std::exp(-1.0 / (std::max(static_cast<double>(n.decay), 1e-4) * rate)));
    s.state = voice_seed(v.onset_frame, note, onset_noise_mixing);
    v.onset_noise = s;
  }
  if (profile.drift) {
    const double depth = profile.drift->depth;
    // The lanes are smoothed at one step per 64 frames, 750 a second at 48000 Hz. A drift rate of
    // 0.5 Hz then gives a c of about 0.0042.
    const double c = std::clamp(1.0 - std::exp(-two_pi * profile.drift->rate / (rate / 64.0)), 1e-6, 1.0);
    DriftState d;
    d.c = static_cast<float>(c);
    d.state = voice_seed(v.onset_frame, note, drift_mixing);
    // Starting from zero, the lanes would drift too little at first, so they run about four time
    // constants ahead, some 957 steps for that c. The cap bounds the work when c is tiny: at 1e-6
    // it would be four million steps.
    const std::uint32_t steps = vorn_base::to_u32(std::min(4.0 / c, 20000.0));
    for (std::uint32_t i = 0; i < steps; ++i) d.advance();
    const double e = 1.0 - c;
    const double f = 1.0 - e * e;
    // Under the root is the variance of p2: uniform noise on -1 to 1 has variance 1/3, and the
    // rest is the power gain of the two smoothers. Dividing by the root makes depth the standard
    // deviation. With c at 1, g is depth times the square root of 3.
    const double g = depth / std::sqrt((e * e + 1.0) * c * c * c * c / (f * f * f) / 3.0);
    d.g = static_cast<float>(g);
    for (std::size_t i = 0; i < instrument::mode_count; ++i) d.current[i] = d.p2[i] * d.g;
    d.countdown = 0;
    v.drift = d;
  }
  v.partials_voice = profile.partials.has_value();
  // A profile with both parts counts as a partials voice.
  v.bowed_voice = !v.partials_voice && profile.bowed.has_value();

  if (const auto* r = std::get_if<ResonatorFamily>(&family)) {
    ResonatorPart part;
    part.release_t60 = r->release_t60;
    part.release_lift = r->release_lift;
    v.resonator = part;
  } else if (const auto* p = std::get_if<const percussion_voice::PercussionProfile*>(&family)) {
    PercussionPart hit;
    // A null percussion profile is accepted and leaves the pad at its default, while strings and
    // tine refuse one.
    if (*p != nullptr) hit.pad = (*p)->key;
    v.percussion = hit;
  } else if (const auto* sf = std::get_if<StringsFamily>(&family)) {
    if (sf->profile == nullptr) return to_status(Error::InvalidParameter);
    VORN_INVARIANT(entries.strings != nullptr, "a string voice built without its pool entry");
    auto st = ice::State::create(*sf->profile, spec);
    if (!st) return to_status(st.error());
    v.strings = &entries.strings->emplace(std::move(*st));
  } else if (const auto* tf = std::get_if<TineFamily>(&family)) {
    if (tf->profile == nullptr) return to_status(Error::InvalidParameter);
    VORN_INVARIANT(entries.tine != nullptr, "a tine voice built without its pool entry");
    auto st = rhodes::State::create(note, tf->velocity, onset, *tf->profile, spec, now);
    if (!st) return to_status(st.error());
    v.tine = &entries.tine->emplace(TinePart{std::move(*st), {}});
  }

  const double mode_end = profile.max_length ? onset + 9.0 : inf;
  const std::uint64_t mode_end_frame = profile.max_length ? vorn_base::frame_of(mode_end, rate) : never_frame;
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    const instrument::ModeSpec& s = profile.modes[i];
    // The marker ends the list even if the mask has later bits set, whereas a cleared bit skips
    // only its own mode.
    if (s.release_mode == instrument::end_of_modes) break;
    if (((profile.mode_mask >> i) & 1u) == 0) continue;
    Mode& m = v.modes[i];
    m.pitch = Target::at_rest(static_cast<float>(s.detune));
    m.frequency = static_cast<float>(s.ratio * f0);
    m.level = static_cast<float>(s.level);
    m.attack = s.attack;
    m.decay = s.decay;
    m.detune = s.detune;
    m.lfo_depth = s.lfo_depth;
    m.waveform = s.waveform;
    m.release_mode = s.release_mode == 1;
    m.start_phase = s.start_phase;
    m.released_at = inf;
    m.end_time = mode_end;
    m.end_frame = mode_end_frame;
    m.key = -1;
    m.active = true;
    m.sounding = true;
  }
  if (profile.organ) {
    VORN_INVARIANT(entries.organ != nullptr, "an organ voice built without its pool entry");
    auto st = organ::State::create(*profile.organ, profile.contacts, spec);
    if (!st) return to_status(st.error());
    v.organ = &entries.organ->emplace(std::move(*st));
    // This must follow the loop over the modes, which would otherwise overwrite the earlier stop
    // time.
    if (const auto& perc = profile.organ->percussion) {
      VORN_INVARIANT(perc->source < instrument::mode_count, "organ percussion source beyond the modes");
      Mode& m = v.modes[perc->source];
      m.end_time = onset + perc->stop;
      m.end_frame = vorn_base::frame_of(m.end_time, rate);
    }
    v.wheel_leak = -1.0f;
    if (profile.organ->leakage) {
      v.wheel_leak = *profile.organ->leakage;
      const std::optional<std::uint32_t> click =
          profile.organ->click ? std::optional<std::uint32_t>(profile.organ->click->source) : std::nullopt;
      for (std::size_t i = 0; i < instrument::mode_count; ++i) {
        Mode& m = v.modes[i];
        // The click source and modes without a pitch keep the key -1 set above; a frequency of 0
        // has no logarithm to take.
        if (!m.active || !(m.frequency > 0.0f) || (click && *click == i)) continue;
        // The nearest semitone above the lowest wheel: twice its frequency gives key 12. Keys
        // outside 0 to 90 stay -1.
        const double k = std::round(12.0 * std::log2(static_cast<double>(m.frequency) / organ::lowest_wheel_hz));
        if (k >= 0.0 && k <= 90.0) m.key = static_cast<std::int16_t>(k);
      }
    }
  }
  // Copied last, when the modes have their final pitch and end frames. From here on pitch_bend and
  // end_modes_at have to update both copies.
  if (v.tine) {
    for (std::size_t i = 0; i < rhodes::source_count; ++i) {
      const Mode& m = v.modes[i];
      rhodes::Source& src = v.tine->sources[i];
      src.frequency = static_cast<double>(m.frequency);
      src.detune = m.pitch;
      src.enabled = m.active;
      src.initial_phase = m.start_phase;
      src.stop_frame = m.end_frame;
    }
  }
  return status_success;
}

namespace {

// The envelope's one value at every ascending time from t0 to t1, where
// envelope_sample's branch and result cannot change between them; else none.
std::optional<float> steady_envelope(const ModalVoice& v, double t0, double t1) noexcept {
  if (v.hold) return *v.hold;
  if (v.fade && t0 >= v.fade->start && t0 >= v.fade->end) return 0.0f;
  // A fade that begins by t1, and had not finished by t0, can change the value within the span.
  if (v.fade && !(t1 < v.fade->start)) return std::nullopt;
  if (v.held_level) return *v.held_level;
  // Past the attack (or its step) at t0, so at every later time: the ramp is 1.
  if (v.attack > 0.0 ? (t0 - v.onset) / v.attack >= 1.0 : t0 >= v.onset) return static_cast<float>(v.peak);
  return std::nullopt;
}

}  // namespace

void ModalVoice::envelope_frames(std::uint64_t first, double rate, std::span<float> out) const noexcept {
  const std::size_t n = out.size();
  if (n == 0) return;
  const std::optional<float> steady =
      steady_envelope(*this, static_cast<double>(first) / rate, static_cast<double>(first + n - 1) / rate);
  if (steady) {
    std::fill_n(out.begin(), n, *steady);
    return;
  }
  // Each time is divided afresh from its frame number, so no rounding error builds up over a
  // block.
  for (std::size_t k = 0; k < n; ++k) out[k] = envelope_sample(static_cast<double>(first + k) / rate);
}

// With a fade from 2.0 to 2.1 at level 0.8, time 2.05 gives 0.4 on the straight ramp and 0.05 on
// the release curve.
float ModalVoice::envelope_sample(double t) const noexcept {
  if (hold) return *hold;
  if (fade && t >= fade->start) {
    if (t >= fade->end) return 0.0f;
    return static_cast<float>(fade->level) *
           static_cast<float>(
               release_share(std::clamp((fade->end - t) / (fade->end - fade->start), 0.0, 1.0), release_curve));
  }
  if (held_level) return *held_level;
  return static_cast<float>(peak * unit_ramp(t, onset, attack));
}

// The times must ascend, since the first and last of them decide the branch for the block. Where
// the spans differ in length, the shorter one counts.
void ModalVoice::envelope_block(std::span<const double> times, std::span<float> out) const noexcept {
  const std::size_t n = std::min(times.size(), out.size());
  if (n == 0) return;
  if (hold) {
    std::fill_n(out.begin(), n, *hold);
    return;
  }
  // Whole blocks before any fade take one branch for every frame.
  if (!fade || times[n - 1] < fade->start) {
    if (held_level) {
      std::fill_n(out.begin(), n, *held_level);
    } else if (attack > 0.0 && (times[0] - onset) / attack >= 1.0) {
      // Past the attack at the first frame, so at every later one: the ramp
      // is 1 and the level is the peak's.
      std::fill_n(out.begin(), n, static_cast<float>(peak));
    } else if (attack > 0.0) {
      for (std::size_t k = 0; k < n; ++k) {
        out[k] = static_cast<float>(peak * std::clamp((times[k] - onset) / attack, 0.0, 1.0));
      }
    } else {
      for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(peak * unit_ramp(times[k], onset, attack));
    }
    return;
  }
  // A fade within the block: envelope_sample's steps, the frames before its
  // start one by one, the rest (every later time, as the times ascend) on
  // the fade's own branch.
  const double start = fade->start;
  std::size_t k = 0;
  for (; k < n && !(times[k] >= start); ++k) {
    out[k] = held_level ? *held_level : static_cast<float>(peak * unit_ramp(times[k], onset, attack));
  }
  fade_frames(times.data() + k, n - k, start, fade->end, static_cast<float>(fade->level), release_curve,
              out.data() + k);
}

// Reads release_ramp, not fade, because its start is not moved up to now. A stop at 2.05 during a
// release from 2.0 to 2.1 at level 1 therefore starts from 0.5, or 0.0625 with the release curve.
double ModalVoice::level_at(double a) const noexcept {
  if (release_ramp && a >= release_ramp->start) {
    return release_ramp->level * release_share(falling_ramp(a, release_ramp->start, release_ramp->end), release_curve);
  }
  return peak * unit_ramp(a, onset, attack);
}

void ModalVoice::apply_envelope(double s, double value, double d, double n) noexcept {
  const double r = std::max(s - onset, 0.0);
  for (Mode& m : modes) {
    // Only the first release stamps a mode, in seconds after the onset; a later stop leaves that
    // time alone.
    if (m.release_mode && std::isinf(m.released_at)) m.released_at = r;
  }
  // hold outranks the fade in envelope_sample, so left in place it would keep the voice sounding.
  // As held_level it applies only until the fade starts.
  if (hold) {
    held_level = hold;
    hold.reset();
  }
  release_ramp = Ramp{s, s + d, value};
  // std::max keeps its first argument against a NaN now.
  fade = Ramp{std::max(s, n), std::max(s + d, n), value};
}

std::pair<double, double> ModalVoice::end(double a, double d, double n) noexcept {
  if (state == VoiceState::Ended) return {inf, end_time};
  a = std::max(a, onset);
  // level_at runs before apply_envelope replaces the ramp it reads, so a second release carries on
  // from the level the first had reached.
  apply_envelope(a, level_at(a), d, n);
  end_modes_at(a + d + 0.02);
  const bool open_ended = percussion.has_value() || resonator.has_value() || organ != nullptr || piano != nullptr;
  // For a release at 2.0 over 0.1 s the modes end at 2.12 and the voice at 2.18. Percussion,
  // resonator, organ and piano voices get no end time here, though their modes are still dated.
  end_time = open_ended ? inf : a + d + 0.08;
  return {inf, end_time};
}

// Time and frame must move together, and the tine's sources hold a third copy.
void ModalVoice::end_modes_at(double time) noexcept {
  const std::uint64_t frame = vorn_base::frame_of(time, rate);
  for (Mode& m : modes) {
    m.end_time = time;
    m.end_frame = frame;
  }
  if (tine) {
    for (rhodes::Source& src : tine->sources) src.stop_frame = frame;
  }
}

void ModalVoice::release_note(double a, double n) noexcept {
  if (state != VoiceState::Sounding) return;
  state = VoiceState::Released;
  if (tine) {
    // The tine's ring, when it has one, outlasts the plain release.
    const double r = tine->state.release(a, n, release);
    // The maximum keeps a negative release from pulling the end before r. With r 3.0 and a release
    // of 0.2 this is 3.3.
    const double plain = std::max(r, r + release) + 0.1;
    const std::optional<double> ring = tine->state.finish_time();
    end_modes_at(ring ? std::max(*ring, plain) : plain);
    return;
  }
  released_time = std::max(a, onset);
  // Only the first finite key-up counts.
  if (piano) piano->key_up(std::max(a, n));
  if (resonator) {
    // A resonator gets no fade at key-up, only the frame at which its damper falls, never earlier
    // than now.
    resonator->damper_frame = vorn_base::frame_of(std::max(a, n), rate);
    end_time = inf;
  } else if (percussion) {
    // For percussion a key-up changes the state and release time but starts no fade.
    end_time = inf;
  } else {
    end(a, release, n);
  }
}

void ModalVoice::stop(double now) noexcept {
  if (tine) {
    if (tine->state.stopped || state == VoiceState::Ended) return;
    state = VoiceState::Released;
    tine->state.stop(now);
    end_modes_at(now + 0.008);
    return;
  }
  // A hit due in a later frame that has not been struck is cancelled, as a fade alone does not
  // withdraw it.
  if (percussion && !percussion->struck && onset_frame > vorn_base::frame_of(now, rate)) {
    percussion->cancelled = true;
  }
  // The maximum relies on the order of the VoiceState values and keeps an ended voice from
  // returning to Released.
  state = std::max(state, VoiceState::Released);
  released_time = std::min(released_time, std::max(now, onset));
  // Fades over 8 ms from the present level, whether or not a release is already running.
  end(now, 0.008, now);
}

void ModalVoice::pitch_bend(std::uint64_t frame, double semitones, double r) noexcept {
  // A tine can still be bent after its release, until it is stopped or ended; other voices bend
  // only while sounding.
  const bool tine_bends = tine && !tine->state.stopped && state != VoiceState::Ended;
  if (state != VoiceState::Sounding && !tine_bends) return;
  bend = std::clamp(semitones, -2.0, 2.0);
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    Mode& m = modes[i];
    if (!m.active) continue;
    if (tine && i == rhodes::Hammer) continue;
    // The goal is in cents and includes the mode's own detune: a bend of 2 with a detune of -5
    // gives 195.
    const double goal = 100.0 * bend + m.detune;
    const bool click_mode = organ && organ->profile.click && organ->profile.click->source == i;
    // The strings' thump and the organ's click take the goal through set_k and are not marked as
    // modulated.
    if ((strings && i == thump_mode) || click_mode) {
      m.pitch.set_k(frame, goal, 0.025, r);
      continue;
    }
    m.pitch.set(frame, goal, 0.025, r);
    m.modulated = true;
    if (tine && i < rhodes::source_count) tine->sources[i].detune.set(frame, goal, 0.025, r);
  }
}

void ModalVoice::volume(std::uint64_t frame, double value, double r) noexcept {
  if (state == VoiceState::Ended) return;
  // The constant is 0.03 rounded to single precision, so writing 0.03 instead would shift the
  // result slightly.
  level.set(frame, value, 0.029999999329447746, r);
}

bool ModalVoice::rising(double t) const noexcept {
  if (hold || held_level || (fade && t >= fade->start)) return false;
  return unit_ramp(t, onset, attack) < 1.0;
}

// Gives the factor between this voice's present loudness and the other's: 0.4 against 0.8 gives
// 0.5. No value means the two must not be folded.
std::optional<float> ModalVoice::fold_gain(const ModalVoice& other, double t) const noexcept {
  if (!resonator || !other.resonator) return std::nullopt;
  if (resonator->absorbed || other.resonator->absorbed || ended() || other.ended()) return std::nullopt;
  // Equality in negated form also refuses a NaN bend.
  if (!(resonator->bend == other.resonator->bend)) return std::nullopt;
  // The folded modes take the leader's envelope from here on: a ratio taken
  // while either envelope still ramps up would scale the follower by how far
  // the leader has yet to rise, and every repeated strike would compound it.
  if (rising(t) || other.rising(t)) return std::nullopt;
  const float num = envelope_sample(t) * level.value;
  const float den = other.envelope_sample(t) * other.level.value;
  // A silent or NaN denominator is refused, so the ratio never divides by zero.
  if (!std::isfinite(num) || !(den > 0.0f)) return std::nullopt;
  return num / den;
}

}  // namespace vorn_dsp
