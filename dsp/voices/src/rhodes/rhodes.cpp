#include "dsp/voices/src/rhodes/rhodes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/src/frame_of.h"
#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"
#include "dsp/voices/src/profile_check.h"
#include "dsp/voices/src/rate.h"

namespace vorn_dsp::rhodes {
namespace {

constexpr double ln_1e4 = 9.210340371976184;
constexpr double fade_ln = 9.210340371976182;
constexpr double floor_level = 0.0001;

bool index_ok(const std::optional<std::size_t>& i, const scope::ScopeProfile& m) noexcept {
  return !i || *i < m.count;
}

double depth_of(const std::optional<std::size_t>& i, const scope::ScopeProfile& m) noexcept {
  if (!i || *i >= m.modulators.size()) return 0.0;
  return static_cast<double>(m.modulators[*i].depth());
}

std::size_t stage_count(const Stages& s) noexcept { return std::min(s.count, blocks::max_stages); }

double stage_level(const Stages& s, std::size_t i) noexcept {
  return static_cast<double>(i == 0 ? s.from : s.to[i - 1]);
}

// Slope of the last stage in nepers per second.
double last_slope(const Stages& s) noexcept {
  const std::size_t c = stage_count(s);
  return std::log(stage_level(s, c) / stage_level(s, c - 1)) / s.over[c - 1];
}

// The tone's last end, extended along its last slope to 100 dB below the
// first stage's target. The tone must have stages.
double extended_end(const Stages& s) noexcept {
  const std::size_t c = stage_count(s);
  double b = s.end[c - 1];
  const double slope = last_slope(s);
  const double f = stage_level(s, c) / std::max(static_cast<double>(s.to[0]), 1e-12);
  if (f > 1e-5 && std::isfinite(slope) && slope < 0.0) b = b + std::log(1e-5 / f) / slope;
  return b;
}

float clamp01(float x) noexcept { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

float modulator_value(const scope::Read* mods, const std::optional<std::size_t>& i, std::uint64_t frame) noexcept {
  return mods && i ? mods->at(*i, frame) : 0.0f;
}

// How far the tine swings into a felt sitting at 2·lift − 0.6, weighted over
// one cycle of the swing.
float felt_contact(float amplitude, float lift) noexcept {
  const float a = std::isfinite(amplitude) ? std::max(amplitude, 0.0f) : 0.0f;
  const float p = 2.0f * lift - 0.6f;
  constexpr float step = 2.0f * std::numbers::pi_v<float> / 32.0f;
  float u_sum = 0.0f;
  float v_sum = 0.0f;
  for (int k = 0; k < 32; ++k) {
    const float theta = (static_cast<float>(k) + 0.5f) * step;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    const float x = a * s;
    const float u = clamp01((x - p) / 0.6f);
    const float v = clamp01((x + 0.6f) / 0.6f);
    const float w = c * c;
    u_sum += w * u;
    v_sum += w * v;
  }
  return v_sum > 0.0f ? clamp01(u_sum / v_sum) : 0.0f;
}

}  // namespace

bool TineProfile::valid() const noexcept {
  if (!index_ok(delay_modulator, modulators) || !index_ok(pan_modulator, modulators)) return false;
  if (!(std::isfinite(attack) && attack > 0.0)) return false;
  // The envelope, shaper drive, output gain, echo and damper levels multiply
  // one another down the chain: each within +24 dB keeps the frame finite.
  const auto level_ok = [](float v) noexcept {
    return std::isfinite(v) && std::fabs(static_cast<double>(v)) <= instrument::max_voice_level;
  };
  if (!(level_ok(level) && level > 0.0f)) return false;
  if (!std::isfinite(release)) return false;
  if (!(std::isfinite(lift) && lift >= 0.0f && lift <= 1.0f)) return false;
  for (double r : ratios)
    if (!std::isfinite(r)) return false;
  if (!tone_level.valid() || !carrier_level.valid() || !bell_level.valid()) return false;
  if (!(std::isfinite(index_from) && index_from > 0.0f && std::isfinite(index_to) && index_to > 0.0f)) return false;
  if (!(std::isfinite(index_end[0]) && std::isfinite(index_end[1]) && index_end[0] + index_end[1] > 0.0)) return false;
  if (hammer.random.kind != blocks::Random::Kind::Host || !hammer.valid()) return false;
  for (const FilterSpec* f : {&hammer_bandpass, &highpass, &low_shelf, &high_shelf, &lowpass})
    if (!f->finite()) return false;
  for (float v : {hammer_level, drive, gain, delay_mix})
    if (!level_ok(v)) return false;
  if (!std::isfinite(pan)) return false;
  if (!modulators.valid()) return false;
  if (!(std::isfinite(delay_time) && delay_time >= 0.0f)) return false;
  const double pan_depth = depth_of(pan_modulator, modulators);
  if (!(static_cast<double>(pan) + pan_depth <= 1.0 && static_cast<double>(pan) - pan_depth >= -1.0)) return false;
  if (!(static_cast<double>(delay_time) + depth_of(delay_modulator, modulators) <= max_delay_seconds)) return false;
  if (pickup != Pickup::None) {
    if (!(std::isfinite(pickup_offset) && pickup_offset >= 0.15f && pickup_offset <= 3.0f)) return false;
    if (!(std::isfinite(pickup_reed) && pickup_reed >= 0.0f && pickup_reed <= 1.0f)) return false;
  }
  if (tonebar && !(std::isfinite(tonebar->ratio) && tonebar->ratio > 0.0 && tonebar->level.valid())) return false;
  if (damper && !(damper->bandpass.finite() && level_ok(damper->level) && damper->level >= 0.0f)) return false;
  return true;
}

std::optional<double> TineProfile::ring_seconds() const noexcept {
  if (!(lift > 0.0f)) return std::nullopt;
  if (stage_count(tone_level) == 0) return 0.25;
  return ((extended_end(tone_level) + 0.1) + 0.1) + 0.05;
}

// --- Delay ---

Delay Delay::create(const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  Delay d;
  d.buffer_.assign(vorn_base::to_usize(std::ceil(rate * max_delay_seconds)) + 128, 0.0f);
  d.rate_ = static_cast<float>(rate);
  return d;
}

void Delay::reset() noexcept {
  std::fill(buffer_.begin(), buffer_.end(), 0.0f);
  position_ = 0;
}

float Delay::process(float x, double samples) noexcept {
  const std::size_t n = buffer_.size();
  if (n == 0) return 0.0f;
  buffer_[position_] = x;
  // A valid profile stays inside the line; anything else is held at its far end.
  const double span = static_cast<double>(n - 1);
  if (!(samples >= 0.0)) samples = 0.0;
  if (samples > span) samples = span;
  double p = static_cast<double>(position_) - samples;
  if (p < 0.0) p += static_cast<double>(n);
  std::size_t i = vorn_base::to_usize(p);
  if (i >= n) i = n - 1;
  const double h = p - static_cast<double>(i);
  const std::size_t j = i + 1 == n ? 0 : i + 1;
  const double a = buffer_[i];
  const float out = static_cast<float>(a + (static_cast<double>(buffer_[j]) - a) * h);
  position_ = position_ + 1 == n ? 0 : position_ + 1;
  return out;
}

// --- Bank ---

Bank::Bank(NoiseBurst hammer, std::vector<float> samples, waveshaper::Curve curve, waveshaper::Kernel2x kernel,
           std::vector<Delay> delays, waveform::WaveTable sine)
    : hammer_(hammer),
      samples_(std::move(samples)),
      curve_(std::move(curve)),
      kernel_(kernel),
      delays_(std::move(delays)),
      sine_(std::move(sine)) {}

Result<Bank> Bank::create(std::size_t slots, std::span<const double> host, const NoiseBurst& hammer,
                          const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  if (!usable_rate(rate)) return std::unexpected(Error::InvalidSampleRate);
  if (hammer.random.kind != blocks::Random::Kind::Host || !hammer.valid())
    return std::unexpected(Error::InvalidParameter);
  auto samples = hammer.prepare(host, spec);
  if (!samples) return std::unexpected(samples.error());
  std::vector<Delay> delays;
  delays.reserve(slots);
  for (std::size_t i = 0; i < slots; ++i) delays.push_back(Delay::create(spec));
  auto sine = waveform::WaveTable::canonical_sine(spec);
  if (!sine) return std::unexpected(sine.error());
  return Bank(hammer, std::move(*samples), waveshaper::Curve::rhodes(), waveshaper::Kernel2x::create(),
              std::move(delays), std::move(*sine));
}

// --- Glide ---

namespace {

// 2^(j/256), j = 0 … 255, each within an ulp.
struct Exp2Table {
  std::array<double, 256> v{};
  Exp2Table() noexcept {
    for (std::size_t j = 0; j < v.size(); ++j) v[j] = std::exp2(static_cast<double>(j) / 256.0);
  }
};
const Exp2Table exp2_table;

// The most |x · ln q| the fast form takes; past it the pow answers.
constexpr double near_exp_limit = 600.0;
// The relative margin around exp(z) that surely holds the pow's value: 2^6
// times the two forms' combined error at |z| = near_exp_limit, where the
// rounding of x · ln q dominates it, and far more for gentler glides.
constexpr double glide_margin = 0x1p-36;

// exp(z) within a few parts in 10^15 where |z| < near_exp_limit (any value
// elsewhere, never read): z is split into n · ln2 / 256 and |r| ≤ ln2 / 512,
// exp(r) is its Taylor series to r^4 (the rest below 4·10^-17), and
// 2^(n/256) comes from the table and the exponent. Inline and scalar, a
// frame's four glides run as four independent chains.
[[gnu::always_inline]] inline double near_exp(double z) noexcept {
  constexpr double to_n = 369.32993046757463;  // 256 / ln 2
  // ln 2 in 32 significant bits and the rest, over 256: n · step_hi is exact.
  constexpr double step_hi = 6.93147180369123816490e-01 / 256.0;
  constexpr double step_lo = 1.90821492927058770002e-10 / 256.0;
  constexpr double shifter = 0x1.8p52;
  const double shifted = z * to_n + shifter;
  const double n = shifted - shifter;
  const double r = (z - n * step_hi) - n * step_lo;
  const double p = 1.0 + r * (1.0 + r * (1.0 / 2.0 + r * (1.0 / 6.0 + r * (1.0 / 24.0))));
  // The shifted sum's low bits hold n; 2^(n div 256) is built in the exponent.
  const std::uint64_t ni = std::bit_cast<std::uint64_t>(shifted) - std::bit_cast<std::uint64_t>(shifter);
  const std::uint64_t j = ni & 255u;
  const double scale = std::bit_cast<double>(((ni - j) << 44) + (std::uint64_t{1023} << 52));
  return exp2_table.v[j] * p * scale;
}

// static_cast<float>(g.from * std::pow(g.q, x)) from e ≈ exp(z), z = x · ln q.
float settle(const Glide& g, double x, double z, double e) noexcept {
  if (std::fabs(z) < near_exp_limit) {
    const auto lo = static_cast<float>(g.from * (e * (1.0 - glide_margin)));
    const auto hi = static_cast<float>(g.from * (e * (1.0 + glide_margin)));
    if (lo == hi) return lo;
  }
  return static_cast<float>(g.from * std::pow(g.q, x));
}

// static_cast<float>((g.from * std::pow(g.q, x)) * by) from e ≈ exp(z).
float settle_scaled(const Glide& g, double x, double z, double e, double by) noexcept {
  if (std::fabs(z) < near_exp_limit) {
    const auto lo = static_cast<float>((g.from * (e * (1.0 - glide_margin))) * by);
    const auto hi = static_cast<float>((g.from * (e * (1.0 + glide_margin))) * by);
    if (lo == hi) return lo;
  }
  return static_cast<float>((g.from * std::pow(g.q, x)) * by);
}

// Which glide of the stages sounds at t, with its x, or the level it holds.
struct StageAt {
  bool glides = false;
  double from = 0.0;
  double to = 0.0;
  double x = 0.0;
  float fixed = 0.0f;
};

StageAt stage_at(const Stages& s, double t) noexcept {
  const std::size_t c = stage_count(s);
  if (c == 0) return {false, 0.0, 0.0, 0.0, s.from};
  if (t < s.end[0]) {
    double x = t / s.over[0];
    x = x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
    return {true, stage_level(s, 0), stage_level(s, 1), x, 0.0f};
  }
  for (std::size_t m = 1; m < c; ++m) {
    if (t < s.end[m]) return {true, stage_level(s, m), stage_level(s, m + 1), (t - s.end[m - 1]) / s.over[m], 0.0f};
  }
  return {false, 0.0, 0.0, 0.0, s.to[c - 1]};
}

}  // namespace

void Glide::aim(double f, double t) noexcept {
  if (f == from && t == to) return;
  from = f;
  to = t;
  q = t / f;
  log_q = std::log(q);
}

float Glide::level(double f, double t, double x) noexcept {
  aim(f, t);
  const double z = log_q * x;
  return settle(*this, x, z, near_exp(z));
}

float Glide::scaled(double f, double t, double x, double by) noexcept {
  aim(f, t);
  const double z = log_q * x;
  return settle_scaled(*this, x, z, near_exp(z), by);
}

float level_at(const Stages& s, Glide& glide, double t) noexcept {
  const StageAt a = stage_at(s, t);
  return a.glides ? glide.level(a.from, a.to, a.x) : a.fixed;
}

// --- Gate ---

namespace {

// Gate::update, inlined where a frame takes its seven gates.
[[gnu::always_inline]] inline bool update_gate(Gate& g, std::uint64_t q, bool in, double rate) noexcept {
  if (g.quantum && *g.quantum == q && g.input == in) return g.active;
  g.quantum = q;
  g.input = in;
  if (in) {
    g.active = true;
    g.last_active = static_cast<double>(q + rhodes::quantum) / rate;
  } else {
    g.active = g.last_active + g.hold >= static_cast<double>(q) / rate;
  }
  return g.active;
}

}  // namespace

bool Gate::update(std::uint64_t q, bool in, double rate) noexcept { return update_gate(*this, q, in, rate); }

// --- State ---

Result<State> State::create(double note, double velocity, double onset, const TineProfile& profile,
                            const vorn_base::ProcessSpec& spec, double parameter_time) noexcept {
  const double rate = spec.rate;
  using biquad::FilterType;
  auto hammer_bp = blocks::make_filter(FilterType::Bandpass, spec, profile.hammer_bandpass);
  if (!hammer_bp) return std::unexpected(hammer_bp.error());
  auto hp = blocks::make_filter(FilterType::Highpass, spec, profile.highpass);
  if (!hp) return std::unexpected(hp.error());
  auto ls = blocks::make_filter(FilterType::Lowshelf, spec, profile.low_shelf);
  if (!ls) return std::unexpected(ls.error());
  auto hs = blocks::make_filter(FilterType::Highshelf, spec, profile.high_shelf);
  if (!hs) return std::unexpected(hs.error());
  auto lp = blocks::make_filter(FilterType::Lowpass, spec, profile.lowpass);
  if (!lp) return std::unexpected(lp.error());
  biquad::Biquad damper_bp = *hammer_bp;
  if (profile.damper) {
    auto d = blocks::make_filter(FilterType::Bandpass, spec, profile.damper->bandpass);
    if (!d) return std::unexpected(d.error());
    damper_bp = *d;
  }

  State s;
  s.profile = profile;
  s.onset = onset;
  s.parameter_time = parameter_time;
  s.rate = rate;
  s.onset_frame = vorn_base::frame_of(onset, rate);
  s.frac = onset * rate - static_cast<double>(s.onset_frame);
  s.start_frame = s.frac > 0.0 ? vorn_base::sat_add(s.onset_frame, 1) : s.onset_frame;
  s.start_distance = s.frac > 0.0 ? 1.0 - s.frac : -s.frac;

  s.hammer_bandpass = *hammer_bp;
  s.highpass = *hp;
  s.low_shelf = *ls;
  s.high_shelf = *hs;
  s.lowpass = *lp;
  s.damper_bandpass = {damper_bp, damper_bp};

  if (profile.pickup != Pickup::None) {
    const float o = profile.pickup_offset;
    s.pickup_on = true;
    s.pickup_d = 1.0f / (o * o + 1.0f);
    s.pickup_h0 = 1.0f / (2.0f * o * s.pickup_d * s.pickup_d);
    const float e = std::max(o, 0.4f);
    const float e4 = e * e * e * e;
    s.pickup_e = e;
    s.pickup_h1 = 1.0f / (e4 + 1.0f);
    s.pickup_c = (e4 + 1.0f) * (e4 + 1.0f) / (4.0f * e * e * e);
    s.pickup_reed = profile.pickup_reed;
  }
  s.emf_scale = profile.pickup == Pickup::Emf ? rate / 1570.7963267948965 : 0.0;

  if (stage_count(profile.tone_level) > 0) {
    const double slope = last_slope(profile.tone_level);
    if (std::isfinite(slope) && slope < 0.0) s.tail_decay = std::exp(slope / rate);
  }
  const double v = std::min(std::max(velocity, 0.0), 1.0);
  s.swing_scale = static_cast<float>(v * std::pow(0.7, (note - 60.0) / 12.0) * 1.2);

  const double limit = 30.0 * rate;
  s.gates[0].hold = s.hammer_bandpass.tail_frames(limit) / rate;
  s.gates[1].hold = 128.0 / rate;
  s.gates[2].hold = s.highpass.tail_frames(limit) / rate;
  s.gates[3].hold = s.low_shelf.tail_frames(limit) / rate;
  s.gates[4].hold = s.high_shelf.tail_frames(limit) / rate;
  s.gates[5].hold = s.lowpass.tail_frames(limit) / rate;
  s.gates[6].hold = max_delay_seconds;
  return s;
}

void State::enter_ring(double s, float level, double r, RingMode mode) noexcept {
  release_segment.reset();
  ring_start = s;
  felt_gain = 1.0;
  felt_step = 1.0;
  felt_rate = ln_1e4 / std::max(r, 0.001);
  release_seconds = r;
  tail_gain = 1.0;
  fade_start = std::numeric_limits<double>::infinity();
  fade_gain = 1.0;
  fade_step = 1.0;
  ring_level = level;
  countdown = 0;
  ring_mode = mode;
}

void State::start_damper(double s) noexcept {
  if (profile.damper && !damper_start) damper_start = s;
}

bool State::try_ring(double s, float level, double r) noexcept {
  if (!(r >= min_ring_release) || stopped) return false;
  const float lift = profile.lift;
  if (lift > 0.0f) {
    const RingMode mode = pedal ? RingMode::Pedal : RingMode::Felt;
    enter_ring(s, level, r, mode);
    if (lift < 1.0f && mode == RingMode::Felt) start_damper(s);
    return true;
  }
  if (pedal) {
    enter_ring(s, level, r, RingMode::Pedal);
    return true;
  }
  return false;
}

double State::release(double key_up, double now, double r) noexcept {
  double s = std::fmax(key_up, now);
  s = std::fmax(s, onset + min_release_delay);
  const float level = s > now ? profile.level : std::max(last_envelope, static_cast<float>(floor_level));
  if (!try_ring(s, level, r)) {
    release_segment = ReleaseSegment{s, s + r, level};
    if (r >= min_ring_release) start_damper(s);
  }
  return s;
}

void State::apply_envelope(double a, double level, double r, double b) noexcept {
  // A release asked for ahead of its time starts from the full level, 1; the
  // voice never stands above its own level, and a release from above it
  // would step up at the key-up and click.
  const auto l = std::min(static_cast<float>(level), profile.level);
  if (!(r >= min_ring_release)) {
    ring_mode = RingMode::None;
    release_segment = ReleaseSegment{std::fmax(a, b), std::fmax(a + r, b), l};
    return;
  }
  const double s = std::fmax(a, b);
  if (try_ring(s, l, r)) return;
  start_damper(s);
  release_segment = ReleaseSegment{s, std::fmax(a + r, b), l};
}

bool State::set_sustain(bool down, double t) noexcept {
  pedal = down;
  if (stopped || rung_out) return false;
  if (down && ring_mode == RingMode::None && release_segment && release_segment->start <= t &&
      t < release_segment->end) {
    const ReleaseSegment seg = *release_segment;
    const double l = static_cast<double>(seg.level);
    const auto caught =
        static_cast<float>(l * std::pow(floor_level / l, (t - seg.start) / (seg.end - seg.start)));
    enter_ring(t, caught, seg.end - seg.start, RingMode::Pedal);
    return true;
  }
  if (down && ring_mode != RingMode::None) {
    ring_mode = RingMode::Pedal;
    return false;
  }
  if (!down && ring_mode == RingMode::Pedal && t >= ring_start) {
    ring_mode = RingMode::Felt;
    countdown = 0;
    if (profile.lift < 1.0f) start_damper(std::fmax(t, ring_start));
  }
  return false;
}

std::optional<double> State::natural_end() const noexcept {
  if (stage_count(profile.tone_level) == 0) return std::nullopt;
  return onset + extended_end(profile.tone_level) + 0.1;
}

double State::deferred_stop(double a) const noexcept {
  if (ring_mode == RingMode::None || stopped || rung_out) return a;
  const double n = natural_end().value_or(ring_start);
  return std::fmax(a, std::fmax(n, ring_start + release_seconds) + 0.1);
}

double State::ring_end(double a, double x) const noexcept { return std::fmax(natural_end().value_or(a), a + x); }

std::optional<double> State::finish_time() const noexcept {
  if (ring_mode == RingMode::None) return std::nullopt;
  return std::fmax(natural_end().value_or(ring_start), ring_start + release_seconds) + 0.15;
}

void State::stop(double now) noexcept {
  stopped = true;
  stop_level = std::max(last_envelope, static_cast<float>(floor_level));
  release_segment = ReleaseSegment{now, now + 0.006, stop_level};
}

template <typename Glide_>
float State::envelope_with(double t, Glide_&& glide) const noexcept {
  const bool segment_rules = release_segment && release_segment->start >= ring_start;
  if (ring_mode != RingMode::None && t >= ring_start && !segment_rules)
    return static_cast<float>(fade_gain * tail_gain * felt_gain * static_cast<double>(ring_level));
  if (release_segment && t >= release_segment->start) {
    const ReleaseSegment& seg = *release_segment;
    if (t >= seg.end) return static_cast<float>(floor_level);
    const double l = static_cast<double>(seg.level);
    return glide(l, floor_level, (t - seg.start) / (seg.end - seg.start));
  }
  const double level = static_cast<double>(profile.level);
  if (t < onset + profile.attack) {
    if (profile.pickup == Pickup::Emf) {
      double x = (t - onset) / std::max(profile.attack, 1e-6);
      x = std::clamp(x, 0.0, 1.0);
      return static_cast<float>(level * (1.0 - std::cos(std::numbers::pi * x)) / 2.0);
    }
    double x = (t - onset) / profile.attack;
    x = std::clamp(x, 0.0, 1.0);
    return glide(floor_level, level, x);
  }
  return profile.level;
}

float State::envelope(double t) const noexcept {
  return envelope_with(t, [](double from, double to, double x) noexcept {
    return static_cast<float>(from * std::pow(to / from, x));
  });
}

float State::envelope_frame(double t) noexcept {
  Glide& g = glides[5];
  return envelope_with(t, [&g](double from, double to, double x) noexcept { return g.level(from, to, x); });
}

float State::pickup_at(float x) const noexcept {
  const float o = profile.pickup_offset;
  const float dx = x - o;
  const float m = pickup_h0 * (1.0f / (dx * dx + 1.0f) - pickup_d);
  if (!(pickup_reed > 0.0f)) return m;
  const float de = x - pickup_e;
  const float de2 = de * de;
  const float reed = pickup_c * (1.0f / (de2 * de2 + 1.0f) - pickup_h1);
  return m + pickup_reed * (reed - m);
}

// --- Rendering ---

namespace {

// What a run's frames read of the clock and of the profile's glides: none of
// it depends on anything a frame writes, so it is worked out for the whole
// run ahead, in loops whose frames do not wait on one another, each value
// by the frame's own operations in the frame's own order.
struct RunAhead {
  std::array<double, Tables::run> T;
  std::array<double, Tables::run> t;
  static_assert(Tables::run <= quantum, "a run spans at most two quanta");
  // The start and end times of the run's quanta.
  std::uint64_t quantum0 = 0;
  std::array<double, 2> q_time{};
  std::array<double, 2> q_end{};
  // The modulation index glides over the run's first index_frames frames.
  int index_frames = 0;
  std::array<double, Tables::run> index_x;
  std::array<double, Tables::run> index_z;
  std::array<double, Tables::run> index_e;
  std::array<std::array<float, Tables::run>, 3> level;
  // A source's last step numerator, by bits, and that over the rate: a
  // steady source's is the same every frame.
  struct Step {
    bool valid = false;
    std::uint64_t bits = 0;
    double step = 0.0;
  };
  std::array<Step, source_count> steps{};
  // The modulator, tone, carrier and bell were all read ahead, and the voice
  // has no tonebar.
  bool all_steady = false;
  // The hammer's filter was found faint and has not run since.
  bool hammer_faint = false;
  // Sources that read the same way every frame of the run, and their reads.
  std::array<bool, source_count> steady{};
  std::array<std::array<float, Tables::run>, source_count> wave;
};

// Frame first + i over the rate, and that less the onset. Below 2^52 the
// frame's double is exact either way, so the quotient is the frame's own.
VORN_TARGET_CLONES void frame_times(double first, double r, double onset, int m, double* T, double* t) noexcept {
  for (int i = 0; i < m; ++i) {
    const double f = first + static_cast<double>(i);
    T[i] = f / r;
    t[i] = T[i] - onset;
  }
}

// (t − from) / over, clamped to 0 … 1 where asked.
VORN_TARGET_CLONES void fractions(const double* t, double from, double over, bool clamped, int m,
                                  double* x) noexcept {
  for (int i = 0; i < m; ++i) {
    double v = (t[i] - from) / over;
    if (clamped) v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
    x[i] = v;
  }
}

#if defined(__x86_64__)
// near_exp four frames to a vector: the same operations on each lane, the
// table read by a gather.
VORN_AVX2 void exps_avx2(const double* z, double* e, int m) noexcept {
  const __m256d to_n = _mm256_set1_pd(369.32993046757463);
  const __m256d step_hi = _mm256_set1_pd(6.93147180369123816490e-01 / 256.0);
  const __m256d step_lo = _mm256_set1_pd(1.90821492927058770002e-10 / 256.0);
  const __m256d shifter = _mm256_set1_pd(0x1.8p52);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(1.0 / 2.0);
  const __m256d sixth = _mm256_set1_pd(1.0 / 6.0);
  const __m256d p24 = _mm256_set1_pd(1.0 / 24.0);
  const __m256i low = _mm256_set1_epi64x(255);
  const __m256i bias = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{1023} << 52));
  const __m256i shifter_bits = _mm256_castpd_si256(shifter);
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    const __m256d x = _mm256_loadu_pd(z + i);
    const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(x, to_n), shifter);
    const __m256d n = _mm256_sub_pd(shifted, shifter);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(n, step_hi)), _mm256_mul_pd(n, step_lo));
    __m256d p = _mm256_add_pd(sixth, _mm256_mul_pd(r, p24));
    p = _mm256_add_pd(half, _mm256_mul_pd(r, p));
    p = _mm256_add_pd(one, _mm256_mul_pd(r, p));
    p = _mm256_add_pd(one, _mm256_mul_pd(r, p));
    const __m256i ni = _mm256_sub_epi64(_mm256_castpd_si256(shifted), shifter_bits);
    const __m256i j = _mm256_and_si256(ni, low);
    const __m256d scale =
        _mm256_castsi256_pd(_mm256_add_epi64(_mm256_slli_epi64(_mm256_sub_epi64(ni, j), 44), bias));
    const __m256d table = _mm256_i64gather_pd(exp2_table.v.data(), j, 8);
    _mm256_storeu_pd(e + i, _mm256_mul_pd(_mm256_mul_pd(table, p), scale));
  }
  for (; i < m; ++i) e[i] = near_exp(z[i]);
}
const bool avx2_exps = vorn_base::cpu_has_avx2_fma();
#endif

void exps(const double* z, double* e, int m) noexcept {
#if defined(__x86_64__)
  if (avx2_exps) {
    exps_avx2(z, e, m);
    return;
  }
#endif
  for (int i = 0; i < m; ++i) e[i] = near_exp(z[i]);
}

// Which of stage_at's cases holds at t: the gliding stage, or the count
// once every stage is over.
std::size_t stage_index(const Stages& s, double t) noexcept {
  const std::size_t c = stage_count(s);
  if (c == 0 || t < s.end[0]) return 0;
  for (std::size_t m = 1; m < c; ++m)
    if (t < s.end[m]) return m;
  return c;
}

// level_at(s, g, t[i]) for each frame of a run.
void levels_ahead(const Stages& s, Glide& g, const double* t, int m, float* level) noexcept {
  const std::size_t c = stage_count(s);
  if (c == 0) {
    std::fill(level, level + m, s.from);
    return;
  }
  // With the stages' ends rising, as a valid profile's do, the first and
  // last frames' stages bound every frame's between.
  bool rising = true;
  for (std::size_t k = 1; k < c; ++k) rising = rising && s.end[k - 1] < s.end[k];
  const std::size_t a = stage_index(s, t[0]);
  if (!rising || stage_index(s, t[m - 1]) != a) {
    for (int i = 0; i < m; ++i) level[i] = level_at(s, g, t[i]);
    return;
  }
  if (a == c) {
    std::fill(level, level + m, s.to[c - 1]);
    return;
  }
  std::array<double, Tables::run> x;
  std::array<double, Tables::run> z;
  std::array<double, Tables::run> e;
  if (a == 0)
    fractions(t, 0.0, s.over[0], true, m, x.data());
  else
    fractions(t, s.end[a - 1], s.over[a], false, m, x.data());
  g.aim(stage_level(s, a), stage_level(s, a + 1));
  for (int i = 0; i < m; ++i) z[i] = g.log_q * x[i];
  exps(z.data(), e.data(), m);
  for (int i = 0; i < m; ++i) level[i] = settle(g, x[i], z[i], e[i]);
}

// Fills `a` for frames first … first + m − 1 of the voice; false (and
// nothing filled) where the frames' own arithmetic must be kept.
bool look_ahead(State& st, std::uint64_t first, std::size_t count, RunAhead& a) noexcept {
  if (count == 0 || first >= (std::uint64_t{1} << 52)) return false;
  const TineProfile& p = st.profile;
  const double r = st.rate;
  const int m = static_cast<int>(count);
  frame_times(static_cast<double>(first), r, st.onset, m, a.T.data(), a.t.data());
  a.quantum0 = first / quantum;
  for (std::size_t h = 0; h < 2; ++h) {
    const std::uint64_t q = (a.quantum0 + h) * quantum;
    a.q_time[h] = static_cast<double>(q) / r;
    a.q_end[h] = static_cast<double>(q + quantum) / r;
  }
  levels_ahead(p.tone_level, st.glides[0], a.t.data(), m, a.level[0].data());
  levels_ahead(p.carrier_level, st.glides[1], a.t.data(), m, a.level[1].data());
  levels_ahead(p.bell_level, st.glides[2], a.t.data(), m, a.level[2].data());

  const double index_end = (st.onset + p.index_end[0]) + p.index_end[1];
  const auto index_from = static_cast<double>(p.index_from);
  const auto index_to = static_cast<double>(p.index_to);
  // Frame times rise, so the frames before the index's end come first.
  int n = 0;
  while (n < m && a.T[static_cast<std::size_t>(n)] < index_end) ++n;
  a.index_frames = n;
  if (n > 0) {
    fractions(a.t.data(), 0.0, index_end - st.onset, true, n, a.index_x.data());
    Glide& g = st.glides[3];
    g.aim(index_from, index_to);
    for (int i = 0; i < n; ++i)
      a.index_z[static_cast<std::size_t>(i)] = g.log_q * a.index_x[static_cast<std::size_t>(i)];
    exps(a.index_z.data(), a.index_e.data(), n);
  }
  return true;
}

#if defined(__x86_64__)
// The plain table read of four phases at a time: each lane the scalar read's
// steps, the table read by gathers. Phases must lie in 0 … size.
VORN_AVX2 void plain_reads_avx2(const float* table, std::uint32_t size, const double* phase, int m,
                                float* out) noexcept {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(size - 1));
  const __m128i one = _mm_set1_epi32(1);
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    const __m256d p = _mm256_loadu_pd(phase + i);
    const __m128i k = _mm256_cvttpd_epi32(p);
    const __m128 frac = _mm_sub_ps(_mm256_cvtpd_ps(p), _mm_cvtepi32_ps(k));
    const __m128 a = _mm_i32gather_ps(table, _mm_and_si128(k, mask), 4);
    const __m128 b = _mm_i32gather_ps(table, _mm_and_si128(_mm_add_epi32(k, one), mask), 4);
    _mm_storeu_ps(out + i, _mm_add_ps(a, _mm_mul_ps(frac, _mm_sub_ps(b, a))));
  }
  for (; i < m; ++i) {
    const auto k = static_cast<std::uint32_t>(phase[i]);
    const float frac = static_cast<float>(phase[i]) - static_cast<float>(k);
    const float x = table[k & (size - 1)];
    out[i] = x + frac * (table[(k + 1) & (size - 1)] - x);
  }
}
const bool avx2_reads = vorn_base::cpu_has_avx2_fma();
#endif

// The reads of each source that, over the whole run, neither stops, starts,
// glides its detune nor changes its step, and is read frame by frame (its
// timing flag set): its frames differ only in phase, so they are read ahead
// and the source is left as its frames would leave it. The carrier's step
// follows the modulator's every frame, and the tonebar follows the tone's
// stop, so neither is read ahead.
void steady_ahead(const Tables& tb, State& st, std::uint64_t first, int m, std::span<Source, source_count> sources,
                  RunAhead& a) noexcept {
  const std::uint64_t last = first + static_cast<std::uint64_t>(m) - 1;
  // A ring may end the tine inside the run, which stops its sources there.
  if (!st.rendered || first < st.start_frame || !st.first_frame || *st.first_frame / quantum >= first / quantum ||
      st.ring_mode != RingMode::None)
    return;
  const double r = st.rate;
  const waveform::WaveTable& sine = *tb.sine;
  const double n_table = static_cast<double>(sine.size());
  const double nyquist = r / 2.0;
  const bool parameters_on = a.q_time[0] > st.parameter_time;
  if (last / quantum != a.quantum0 && parameters_on != (a.q_time[1] > st.parameter_time)) return;
  // The plain ones' phases step side by side, each as its frames step it.
  struct Plain {
    std::size_t slot;
    float frequency;
    float increment;
    double at;
    bool inside;
  };
  std::array<Plain, 3> plains{};
  std::size_t count = 0;
  std::array<std::array<double, Tables::run>, 3> phases;
  for (const std::size_t slot : {std::size_t{Modulator}, std::size_t{Tone}, std::size_t{Bell}}) {
    Source& s = sources[slot];
    const DetuneCache& dc = st.detune[slot];
    const bool flag = st.timing_flag[slot];
    if (!flag || !s.enabled || s.stopped || s.stop_frame <= last || !s.phase_initialized || s.detune.moving ||
        s.detune.pending || !dc.valid || !(dc.cents == s.detune.value) || dc.flag != flag)
      continue;
    const double raw = (s.frequency + 0.0) * static_cast<double>(dc.ratio);
    const double f = std::clamp(raw, -nyquist, nyquist);
    const double num = parameters_on ? raw * n_table : f * n_table;
    const auto frequency = static_cast<float>(f);
    const auto increment = static_cast<float>(num / r);
    waveform::Oscillator& o = s.oscillator;
    const float derived = (1.0f / sine.size_over_rate()) * increment;
    bool plain = o.read_for(sine, derived).kind == waveform::WaveTable::Kind::Plain;
#if defined(__x86_64__)
    plain = plain && avx2_reads;
#else
    plain = false;
#endif
    if (plain) {
      plains[count++] = Plain{slot, frequency, increment, o.phase, true};
    } else {
      float* out = a.wave[slot].data();
      for (int i = 0; i < m; ++i)
        out[i] = o.next_with_increment(sine, first + static_cast<std::uint64_t>(i), true, frequency, increment);
    }
    s.detune.value_moving(last, r);
    a.steady[slot] = true;
  }
  for (int i = 0; i < m; ++i) {
    for (std::size_t k = 0; k < count; ++k) {
      Plain& pl = plains[k];
      phases[k][static_cast<std::size_t>(i)] = pl.at;
      pl.inside = pl.inside && pl.at >= 0.0 && pl.at < n_table;
      pl.at = waveform::detail::wrap(pl.at + static_cast<double>(pl.increment), n_table);
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    const Plain& pl = plains[k];
    waveform::Oscillator& o = sources[pl.slot].oscillator;
    float* out = a.wave[pl.slot].data();
    if (!pl.inside) {
      // A phase outside the table: the frames' own steps.
      for (int i = 0; i < m; ++i)
        out[i] = o.next_with_increment(sine, first + static_cast<std::uint64_t>(i), true, pl.frequency,
                                       pl.increment);
      continue;
    }
#if defined(__x86_64__)
    plain_reads_avx2(sine.level(0).data(), sine.size(), phases[k].data(), m, out);
#endif
    o.lanes_active = false;
    o.phase = pl.at;
  }

  // The carrier, where the modulator's reads are known: its step follows
  // each frame's modulation, so each frame's step is its own quotient, but
  // nothing else of it moves.
  Source& c = sources[Carrier];
  const DetuneCache& dc = st.detune[Carrier];
  const bool flag = st.timing_flag[Carrier];
  if (!a.steady[Modulator] || !c.enabled || c.stopped || c.stop_frame <= last || !c.phase_initialized ||
      c.detune.moving || c.detune.pending || !dc.valid || !(dc.cents == c.detune.value) || dc.flag != flag)
    return;
  const double ratio = static_cast<double>(dc.ratio);
  const auto index_to = static_cast<double>(st.profile.index_to);
  const bool unclamped = flag && parameters_on;
  std::array<double, Tables::run> num;
  std::array<double, Tables::run> f;
  for (int i = 0; i < m; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const auto o_out = static_cast<double>(a.wave[Modulator][k]);
    const float fm = i < a.index_frames
                         ? settle_scaled(st.glides[3], a.index_x[k], a.index_z[k], a.index_e[k], o_out)
                         : static_cast<float>(index_to * o_out);
    const double raw = (c.frequency + static_cast<double>(fm)) * ratio;
    f[k] = std::clamp(raw, -nyquist, nyquist);
    num[k] = unclamped ? raw * n_table : f[k] * n_table;
  }
  std::array<double, Tables::run> inc;
  for (int i = 0; i < m; ++i) inc[static_cast<std::size_t>(i)] = num[static_cast<std::size_t>(i)] / r;
  float* out = a.wave[Carrier].data();
  waveform::Oscillator& o = c.oscillator;
  // Where every frame's modulated frequency reads the table plainly, as the
  // oscillator's plan decides it, the phases step one after another and the
  // reads follow four to a vector.
  bool plain = false;
#if defined(__x86_64__)
  plain = avx2_reads;
#endif
  std::array<double, Tables::run> phase;
  double at = o.phase;
  float derived = 0.0f;
  for (int i = 0; i < m && plain; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const auto increment = static_cast<float>(inc[k]);
    derived = (1.0f / sine.size_over_rate()) * increment;
    plain = !(std::fabs(derived * sine.size_over_rate()) < 0.3f) && sine.plain_below() > std::fabs(derived) &&
            at >= 0.0 && at < n_table;
    phase[k] = at;
    at = waveform::detail::wrap(at + static_cast<double>(increment), n_table);
  }
#if defined(__x86_64__)
  if (plain) {
    plain_reads_avx2(sine.level(0).data(), sine.size(), phase.data(), m, out);
    o.lanes_active = false;
    o.phase = at;
    o.read_for(sine, derived);
  }
#endif
  if (!plain) {
    for (int i = 0; i < m; ++i) {
      const auto k = static_cast<std::size_t>(i);
      out[k] = o.next_with_increment(sine, first + static_cast<std::uint64_t>(i), true, static_cast<float>(f[k]),
                                     static_cast<float>(inc[k]));
    }
  }
  c.detune.value_moving(last, r);
  a.steady[Carrier] = true;
  a.all_steady = a.steady[Tone] && a.steady[Bell] && !st.profile.tonebar;
}

}  // namespace

void levels_at(const Stages& s, Glide& g, const double* t, std::size_t n, float* level) noexcept {
  for (std::size_t from = 0; from < n; from += Tables::run) {
    const std::size_t m = std::min(Tables::run, n - from);
    levels_ahead(s, g, t + from, static_cast<int>(m), level + from);
  }
}

namespace {

// Tables::start, with what a run has worked out ahead where `ahead` is given.
// Inlined in both render and render_run: a call between the halves costs
// more than a tenth of a frame.
[[gnu::always_inline]] inline FrameStart start_frame(const Tables& tb, State& st, std::uint64_t frame,
                                                     std::span<Source, source_count> sources, RunAhead* ahead,
                                                     std::size_t i) noexcept {
  const waveform::WaveTable* const sine = tb.sine;
  const std::span<const float> hammer = tb.hammer;
  const TineProfile& p = st.profile;
  const double r = st.rate;
  const double T = ahead ? ahead->T[i] : static_cast<double>(frame) / r;
  const double t = ahead ? ahead->t[i] : T - st.onset;
  const std::uint64_t q = frame - frame % quantum;
  const double q_time = ahead ? ahead->q_time[frame / quantum - ahead->quantum0] : static_cast<double>(q) / r;
  const double q_end = ahead ? ahead->q_end[frame / quantum - ahead->quantum0] : static_cast<double>(q + quantum) / r;
  const std::uint64_t o = st.onset_frame;
  const std::uint64_t first = st.start_frame;

  if (frame >= o && !st.first_frame) st.first_frame = frame;
  st.fm_ring[frame % quantum] = 0.0f;
  const bool first_quantum = st.first_frame && *st.first_frame / quantum == frame / quantum;
  const std::uint64_t shift = first % quantum;
  const double n_table = static_cast<double>(sine->size());
  const double nyquist = r / 2.0;

  // The tone, carrier and bell levels and the modulation index glide along
  // exponential curves: their four exp run side by side.
  const auto index_to = static_cast<double>(p.index_to);
  std::array<StageAt, 4> glide_at{};
  double z[4];
  double e[4];
  float A, B, C;
  if (ahead) {
    z[3] = 0.0;
    e[3] = 1.0;
    if (static_cast<int>(i) < ahead->index_frames) {
      glide_at[3] = {true, static_cast<double>(p.index_from), index_to, ahead->index_x[i], 0.0f};
      z[3] = ahead->index_z[i];
      e[3] = ahead->index_e[i];
    }
    A = ahead->level[0][i];
    B = ahead->level[1][i];
    C = ahead->level[2][i];
  } else {
    const double index_end = (st.onset + p.index_end[0]) + p.index_end[1];
    glide_at = {stage_at(p.tone_level, t), stage_at(p.carrier_level, t), stage_at(p.bell_level, t), StageAt{}};
    if (T < index_end) {
      glide_at[3] = {true, static_cast<double>(p.index_from), index_to,
                     std::clamp((T - st.onset) / (index_end - st.onset), 0.0, 1.0), 0.0f};
    }
    for (std::size_t k = 0; k < 4; ++k) {
      z[k] = 0.0;
      if (!glide_at[k].glides) continue;
      st.glides[k].aim(glide_at[k].from, glide_at[k].to);
      z[k] = st.glides[k].log_q * glide_at[k].x;
    }
    for (std::size_t k = 0; k < 4; ++k) e[k] = near_exp(z[k]);
    const auto glide_level = [&](std::size_t k) noexcept {
      return glide_at[k].glides ? settle(st.glides[k], glide_at[k].x, z[k], e[k]) : glide_at[k].fixed;
    };
    A = glide_level(0);
    B = glide_level(1);
    C = glide_level(2);
  }

  std::array<float, source_count> out{};
  constexpr std::array<std::size_t, 5> order = {Modulator, Tone, Carrier, Bell, Tonebar};
  // Where every source the frame visits was read ahead, none of them starts
  // or stops in the run, and the visits leave nothing but the reads.
  const bool all_ahead = ahead && ahead->all_steady;
  if (all_ahead) {
    for (const std::size_t slot : {std::size_t{Modulator}, std::size_t{Tone}, std::size_t{Carrier}, std::size_t{Bell}})
      out[slot] = ahead->wave[slot][i];
    const auto o_out = static_cast<double>(out[Modulator]);
    st.fm_ring[frame % quantum] = glide_at[3].glides ? settle_scaled(st.glides[3], glide_at[3].x, z[3], e[3], o_out)
                                                     : static_cast<float>(index_to * o_out);
  }
  const std::size_t visits = all_ahead ? 0 : p.tonebar ? 5 : 4;
  for (std::size_t v = 0; v < visits; ++v) {
    const std::size_t slot = order[v];
    Source& s = sources[slot];
    if (slot == Tonebar && frame >= sources[Tone].stop_frame)
      s.stop_frame = std::min(s.stop_frame, sources[Tone].stop_frame);
    if (!s.stopped && frame >= s.stop_frame) s.stopped = true;
    if (s.stopped && !st.stopped_at[slot]) st.stopped_at[slot] = frame;
    if (frame < first || !s.enabled) continue;

    if (ahead && ahead->steady[slot]) {
      out[slot] = ahead->wave[slot][i];
    } else {
    if (!st.rendered) {
      const bool scheduled = (s.detune.moving || s.detune.pending) && s.detune.start <= q_end;
      st.timing_flag[slot] = scheduled || st.parameter_time >= q_time;
    }
    const bool flag = st.timing_flag[slot];
    const bool carrier = slot == Carrier;
    const std::uint64_t at = first_quantum && (carrier || flag) ? vorn_base::sat_sub(frame, shift) : frame;
    const float cents = s.detune.value_moving(at, r);
    DetuneCache& dc = st.detune[slot];
    if (!dc.valid || !(dc.cents == cents) || dc.flag != flag) {
      dc.valid = true;
      dc.cents = cents;
      dc.flag = flag;
      dc.ratio = std::exp2(cents / 1200.0f);
    }
    const double ratio = static_cast<double>(dc.ratio);
    const double m = carrier ? static_cast<double>(st.fm_ring[at % quantum]) : 0.0;
    const double raw = (s.frequency + m) * ratio;
    const double f = std::clamp(raw, -nyquist, nyquist);

    if (!s.phase_initialized) {
      const double a = (st.rendered || carrier || flag) ? 0.0 : f * st.start_distance / r;
      double pos = std::fmod(s.initial_phase * n_table + a * n_table, n_table);
      if (pos < 0.0) pos += n_table;
      s.oscillator.phase = pos;
      s.phase_initialized = true;
    }
    // A source whose detune is scheduled steps at its unclamped rate once its
    // parameters have started; the carrier keeps its modulation.
    const double num = flag && q_time > st.parameter_time ? raw * n_table : f * n_table;
    double inc;
    if (ahead) {
      RunAhead::Step& c = ahead->steps[slot];
      const auto bits = std::bit_cast<std::uint64_t>(num);
      if (!c.valid || c.bits != bits) {
        c.valid = true;
        c.bits = bits;
        c.step = num / r;
      }
      inc = c.step;
    } else {
      inc = num / r;
    }
    if (!s.stopped) {
      out[slot] = s.oscillator.next_with_increment(*sine, frame, carrier || flag, static_cast<float>(f),
                                                   static_cast<float>(inc));
    }
    }

    if (slot == Modulator) {
      const auto o_out = static_cast<double>(out[slot]);
      st.fm_ring[frame % quantum] = glide_at[3].glides ? settle_scaled(st.glides[3], glide_at[3].x, z[3], e[3], o_out)
                                                       : static_cast<float>(index_to * o_out);
    }
  }

  const float D = p.tonebar ? level_at(p.tonebar->level, st.glides[4], t) : 0.0f;

  // Hammer.
  Source& h = sources[Hammer];
  if (!h.stopped && frame >= h.stop_frame) h.stopped = true;
  if (h.stopped && !st.stopped_at[Hammer]) st.stopped_at[Hammer] = frame;
  float hammer_value = 0.0f;
  if (frame >= o && h.enabled && !h.stopped) {
    if (!st.hammer_started) {
      st.hammer_position = std::max(-st.frac, 0.0);
      st.hammer_started = true;
    }
    const std::size_t len = hammer.size();
    const double pos = st.hammer_position;
    if (pos < static_cast<double>(len)) {
      const std::size_t i = vorn_base::to_usize(pos);
      const std::size_t j = std::min(i + 1, len - 1);
      const double frac = pos - static_cast<double>(i);
      const double a = hammer[i];
      hammer_value = static_cast<float>(a + (static_cast<double>(hammer[j]) - a) * frac);
    }
    st.hammer_position += 1.0;
  }
  const bool hammer_in = h.enabled && q + quantum > o && q < h.stop_frame;
  float hammer_out = 0.0f;
  // A faint filter fed silence rounds to exactly 0 in single precision;
  // skipping it keeps a long-held gate out of subnormal arithmetic.
  if (update_gate(st.gates[0], q, hammer_in, r)) {
    // A filter left alone stays as faint as it was for the rest of the run.
    bool quiet = false;
    if (hammer_value == 0.0f) {
      quiet = ahead && ahead->hammer_faint ? true : st.hammer_bandpass.faint();
      if (ahead) ahead->hammer_faint = quiet;
    }
    if (!quiet) {
      if (ahead) ahead->hammer_faint = false;
      hammer_out = static_cast<float>(st.hammer_bandpass.process(hammer_value)) * p.hammer_level;
    }
  }

  float mix = A * out[Tone] + B * out[Carrier] + C * out[Bell] + hammer_out;
  if (p.tonebar) mix += D * out[Tonebar];

  // The felt and pedal ring.
  if (st.ring_mode != RingMode::None && T >= st.ring_start && !st.stopped && !st.rung_out) {
    if (T >= st.fade_start) st.fade_step = std::min(st.fade_step, std::exp(-fade_ln / (0.03 * r)));
    if (st.countdown == 0) {
      st.countdown = 63;
      const double first_target = std::max(std::fabs(static_cast<double>(p.tone_level.to[0])), 1e-12);
      const double rel = std::min(std::fabs(static_cast<double>(A)) / first_target, 1.0);
      const auto cl = static_cast<float>(st.tail_gain * rel);
      if (st.ring_mode == RingMode::Felt) {
        float contact = 1.0f;
        if (p.lift >= 1.0f) {
          contact = 0.0f;
        } else if (p.lift > 0.0f) {
          const auto a = static_cast<float>(st.felt_gain * static_cast<double>(st.swing_scale) *
                                            static_cast<double>(cl));
          contact = felt_contact(a, p.lift);
        }
        st.felt_step = std::exp(-static_cast<double>(contact) * st.felt_rate / r);
      } else {
        st.felt_step = 1.0;
      }
      if (st.fade_step == 1.0 &&
          static_cast<double>(st.ring_level) / std::max(static_cast<double>(p.level), 1e-12) * st.felt_gain *
                  static_cast<double>(cl) <=
              1e-5)
        st.fade_step = std::exp(-fade_ln / (0.1 * r));
    } else {
      --st.countdown;
    }
    st.felt_gain = std::max(st.felt_gain * st.felt_step, 1e-8);
    const std::size_t c = stage_count(p.tone_level);
    if (c > 0 && t >= p.tone_level.end[c - 1]) st.tail_gain *= st.tail_decay;
    st.fade_gain *= st.fade_step;
    if (st.fade_gain <= 0.0001) st.rung_out = true;
  }

  const float envelope = st.envelope_frame(T);
  if (p.pickup == Pickup::Emf) mix *= envelope;

  // Shaper or pickup, at twice the rate.
  bool tone_in = false;
  for (std::size_t slot : {std::size_t{Tone}, std::size_t{Carrier}, std::size_t{Bell}, std::size_t{Tonebar}}) {
    if (slot == Tonebar && !p.tonebar) continue;
    const bool gone = st.stopped_at[slot] && *st.stopped_at[slot] < q;
    tone_in = tone_in || (sources[slot].enabled && !gone);
    if (tone_in) break;
  }
  FrameStart next;
  next.time = T;
  next.quantum = q;
  next.envelope = envelope;
  next.shapes = update_gate(st.gates[1], q, tone_in || st.gates[0].active, r);
  if (next.shapes) next.x = mix * p.drive;
  if (frame >= first) st.rendered = true;
  return next;
}

}  // namespace

FrameStart Tables::start(State& st, std::uint64_t frame, std::span<Source, source_count> sources) const noexcept {
  return start_frame(*this, st, frame, sources, nullptr, 0);
}

vorn_base::Frame Tables::render(Delay& delay, State& st, std::uint64_t frame,
                                    std::span<Source, source_count> sources, const scope::Read* modulators,
                                    float voice_level) const noexcept {
  const FrameStart s = start_frame(*this, st, frame, sources, nullptr, 0);
  float y = 0.0f;
  if (s.shapes) {
    if (st.pickup_on)
      y = st.shaper.process_with(*kernel, [&st](float u) noexcept { return st.pickup_at(u); }, s.x);
    else
      y = st.shaper.process(*kernel, *curve, s.x);
  }
  return finish(delay, st, s, frame, y, modulators, voice_level);
}

// Flattened: the oscillators, gates and filters it calls run per frame.
[[gnu::flatten]] void Tables::render_run(Delay& delay, State& st, std::uint64_t first, std::span<Source, source_count> sources,
                        const scope::Read* modulators, std::span<const float> levels, RunHooks& hooks,
                        std::span<vorn_base::Frame> out) const noexcept {
  VORN_INVARIANT(out.size() <= run && levels.size() == out.size(), "a tine run without a level a frame");
  const std::size_t m = out.size();
  std::array<FrameStart, run> starts;
  RunAhead ahead;
  const bool known = look_ahead(st, first, m, ahead);
  if (known) steady_ahead(*this, st, first, static_cast<int>(m), sources, ahead);
  for (std::size_t i = 0; i < m; ++i) {
    starts[i] = start_frame(*this, st, first + i, sources, known ? &ahead : nullptr, i);
    if (st.rung_out) hooks.rung_out(first + i);
  }
  // The shaper takes the frames whose gates are open, in order.
  std::array<float, run> shaped{};
  std::array<float, run> x;
  std::size_t k = 0;
  for (std::size_t i = 0; i < m; ++i)
    if (starts[i].shapes) x[k++] = starts[i].x;
  if (st.pickup_on)
    st.shaper.process_run(*kernel, [&st](float u) noexcept { return st.pickup_at(u); }, x.data(), x.data(), k);
  else
    st.shaper.process_run(*kernel, [this](float u) noexcept { return curve->process(u); }, x.data(), x.data(), k);
  k = 0;
  for (std::size_t i = 0; i < m; ++i)
    if (starts[i].shapes) shaped[i] = x[k++];
  for (std::size_t i = 0; i < m; ++i)
    out[i] = finish(delay, st, starts[i], first + i, shaped[i], modulators, levels[i]);
}

[[gnu::always_inline]] inline vorn_base::Frame Tables::finish(Delay& delay, State& st, const FrameStart& s,
                                                              std::uint64_t frame, float y,
                                                              const scope::Read* modulators,
                                                              float voice_level) const noexcept {
  const TineProfile& p = st.profile;
  const double r = st.rate;
  const double T = s.time;
  const std::uint64_t q = s.quantum;
  const float envelope = s.envelope;
  const bool emf = p.pickup == Pickup::Emf;
  const float g = emf ? 1.0f : envelope;
  if (emf) {
    const float previous = st.emf_previous;
    st.emf_previous = y;
    y = static_cast<float>(static_cast<double>(y - previous) * st.emf_scale);
  }

  // Chain stages.
  float sig = 0.0f;
  if (update_gate(st.gates[2], q, s.shapes, r)) sig = static_cast<float>(st.highpass.process(y)) * p.gain;
  sig = update_gate(st.gates[3], q, st.gates[2].active, r) ? static_cast<float>(st.low_shelf.process(sig)) : 0.0f;
  sig = update_gate(st.gates[4], q, st.gates[3].active, r) ? static_cast<float>(st.high_shelf.process(sig)) : 0.0f;
  sig = update_gate(st.gates[5], q, st.gates[4].active, r) ? static_cast<float>(st.lowpass.process(sig)) : 0.0f;
  if (update_gate(st.gates[6], q, st.gates[5].active, r)) {
    const float seconds = std::max(p.delay_time + modulator_value(modulators, p.delay_modulator, frame), 0.0f);
    const float delayed = delay.process(sig, static_cast<double>(seconds) * static_cast<double>(delay.rate()));
    sig = sig + p.delay_mix * delayed;
  } else {
    sig = 0.0f;
  }

  const float pan = p.pan + modulator_value(modulators, p.pan_modulator, frame);
  if (!(pan == st.pan_position)) {
    st.pan_position = pan;
    const double phi = (static_cast<double>(pan) * 0.5 + 0.5) * (std::numbers::pi / 2.0);
    st.pan_cos = std::cos(phi);
    st.pan_sin = std::sin(phi);
  }
  st.last_envelope = envelope;

  vorn_base::Frame result = {
      static_cast<float>(st.pan_cos * static_cast<double>(sig)) * g * voice_level,
      static_cast<float>(st.pan_sin * static_cast<double>(sig)) * g * voice_level,
  };

  // The damper's noise is not gated: it plays once from the felt's touch.
  if (p.damper && st.damper_start && T >= *st.damper_start && st.damper_index < hammer.size()) {
    const float x = hammer[st.damper_index++];
    float d = static_cast<float>(st.damper_bandpass[0].process(x));
    d = static_cast<float>(st.damper_bandpass[1].process(d));
    d = d * p.damper->level * voice_level;
    // The hammer's burst starts at its loudest, as a strike does; the felt
    // settles onto the tine over a few milliseconds instead.
    const double settled = damper_settle_seconds * r;
    if (static_cast<double>(st.damper_index) < settled)
      d *= static_cast<float>(static_cast<double>(st.damper_index) / settled);
    if (st.stopped) d *= std::min(envelope / st.stop_level, 1.0f);
    result.left += static_cast<float>(st.pan_cos * static_cast<double>(d));
    result.right += static_cast<float>(st.pan_sin * static_cast<double>(d));
  }
  return result;
}

}  // namespace vorn_dsp::rhodes
