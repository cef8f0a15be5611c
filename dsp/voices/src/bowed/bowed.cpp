#include "dsp/voices/src/bowed/bowed.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "base/src/lanes.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"
#include "dsp/voices/src/rate.h"

namespace vorn_dsp::bowed {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double min_frequency = 25.0;
constexpr unsigned control_period = 16;
constexpr double min_period = 256.0;  // string samples
constexpr unsigned max_oversampling = 32;
// The friction smoother's longest time constant, in periods: on the notes
// of four substeps, and on the others.
constexpr double max_top_smoothing = 0.02;
constexpr double max_smoothing = 0.1;
// The force laws divide by the loss; a lossless string would turn them into
// 0 × ∞. Their limit as the loss falls is reached well before this floor.
constexpr double min_law_loss = 1e-6;

bool finite(float x) noexcept { return std::isfinite(x); }

bool same_bits(double x, double y) noexcept { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); }

using vorn_base::FourDoubles;

// One step of both bodies' resonators, four modes a vector: each mode's
// arithmetic and each body's four lane sums come in the order a mode at a
// time gives them, so the bits are those of that form.
VORN_TARGET_CLONES void step_bodies(std::array<Body, 2>& bodies, const double (&x)[2], double (&sums)[2]) noexcept {
  static_assert(Body::modes % 4 == 0);
  for (std::size_t k = 0; k < 2; ++k) {
    Body& b = bodies[k];
    const double d = x[k] - b.x2;
    const FourDoubles dx = {d, d, d, d};
    FourDoubles lanes = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; j < Body::modes; j += 4) {
      FourDoubles c1, c2, gain, y1, y2;
      std::memcpy(&c1, b.c1.data() + j, sizeof c1);
      std::memcpy(&c2, b.c2.data() + j, sizeof c2);
      std::memcpy(&gain, b.gain.data() + j, sizeof gain);
      std::memcpy(&y1, b.y1.data() + j, sizeof y1);
      std::memcpy(&y2, b.y2.data() + j, sizeof y2);
      const FourDoubles y = c1 * y1 + c2 * y2 + dx;
      std::memcpy(b.y2.data() + j, &y1, sizeof y1);
      std::memcpy(b.y1.data() + j, &y, sizeof y);
      lanes += gain * y;
    }
    sums[k] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
}

double smoothstep(double x) noexcept { return x * x * (3.0 - 2.0 * x); }

struct Friction {
  double force;
  double slip;
};

// The hyperbolic friction law solved with the string's velocity response.
[[gnu::always_inline]] inline Friction friction(double delta, double fs, double fk, double sigma) noexcept {
  const double d = std::fabs(delta);
  const double sign = std::signbit(delta) ? -1.0 : 1.0;
  const double b = 0.3 * fk + 0.1 - d;
  const double disc = b * b - 0.4 * (0.8 * fk - d);
  double x = 0.0;
  bool slips = false;
  if (sigma == 0.0) {
    if (d > 0.8 * fs) {
      x = (std::sqrt(std::max(disc, 0.0)) - b) / 2.0;
      slips = x > 0.0;
    }
  } else if (disc >= 0.0) {
    const double root = std::sqrt(disc);
    const double x1 = (root - b) / 2.0;
    const double x2 = (-b - root) / 2.0;
    if (x1 > 0.0 && x2 > 0.0) {
      const double s = std::fabs(sigma);
      x = std::fabs(x2 - s) < std::fabs(x1 - s) ? x2 : x1;
      slips = true;
    } else if (x1 > 0.0) {
      x = x1;
      slips = true;
    }
  }
  if (slips) return {sign * (d - x), sign * x};
  return {delta, 0.0};
}

// The bow-force law at unit speed relative to the same law at β = 0.1, p = 0.5.
double brightness_factor(double beta, double p, double loss) noexcept {
  const double l = std::max(loss, min_law_loss);
  const double h0 = std::min(4.0 / (3.0 * beta), 3.0 * l / (beta * beta));
  const double h1 = std::min(300.0 * l, 40.0 / 3.0);
  const double e = 0.4 * p + 0.27;
  const double ratio = h0 * std::pow((2.0 / beta) / h0, e) / (h1 * std::pow(20.0 / h1, 0.47));
  return std::clamp(std::sqrt(ratio), 0.5, 2.0);
}

using FourFloats = float __attribute__((vector_size(16)));

// A player's three reads of a substep (the bridge side at the bridge's
// delay, the nut side at the nut's, the bridge side at the output point) as
// the lanes of vectors: lane j of the coefficient vectors is read j's
// coefficients, computed with the operations of Line::read, and the taps of
// the three reads are turned on their side so that each read's four
// products are summed in Line::read's order lane by lane, with no sum across
// lanes. Taps that wrap round the buffer come one at a time.
struct TapLanes {
  // The whole part of `delay` as Line::read takes it, and as a double.
  [[gnu::always_inline]] static void whole(double delay, std::uint64_t& k, double& kd) noexcept {
    // A bowed string's delays lie well inside the signed range, where the
    // signed conversions give the unsigned ones' values without their
    // longer sequences; the rest take the saturating cast.
    if (delay >= 1.0 && delay < 0x1p62) {
      const auto j = static_cast<std::int64_t>(delay);
      k = static_cast<std::uint64_t>(j);
      kd = static_cast<double>(j);
    } else {
      k = vorn_base::to_u64(delay);
      kd = static_cast<double>(k);
    }
  }

  // The four taps tap(k + 2), tap(k + 1), tap(k), tap(k - 1), as they lie
  // in the buffer.
  [[gnu::always_inline]] static FourFloats taps(const Line& line, std::uint64_t k) noexcept {
    const std::size_t first = (line.write - k - 2) & line.mask;
    FourFloats f;
    if (first + 3 <= line.mask) {
      std::memcpy(&f, line.buffer.data() + first, sizeof f);
    } else {
      f = FourFloats{line.buffer[(line.write - k - 2) & line.mask], line.buffer[(line.write - k - 1) & line.mask],
                     line.buffer[(line.write - k) & line.mask], line.buffer[(line.write - k + 1) & line.mask]};
    }
    return f;
  }

  [[gnu::always_inline]] static void three(const Player& pl, double db, double dn, double& a, double& back,
                                           double& out) noexcept {
    const double dout = db / 2.0 + 1.0;
    std::uint64_t ka, kn, ko;
    double kda, kdn, kdo;
    whole(db, ka, kda);
    whole(dn, kn, kdn);
    whole(dout, ko, kdo);
    const FourFloats ra = taps(pl.bridge_line, ka);
    const FourFloats rn = taps(pl.nut_line, kn);
    const FourFloats ro = taps(pl.bridge_line, ko);
    // Columns: t3 holds each read's tap(k + 2), t0 its tap(k - 1); the
    // fourth lane repeats the third read and is not used.
    const FourFloats u0 = __builtin_shufflevector(ra, rn, 0, 4, 1, 5);
    const FourFloats u1 = __builtin_shufflevector(ro, ro, 0, 4, 1, 5);
    const FourFloats u2 = __builtin_shufflevector(ra, rn, 2, 6, 3, 7);
    const FourFloats u3 = __builtin_shufflevector(ro, ro, 2, 6, 3, 7);
    const FourDoubles t3 = __builtin_convertvector(__builtin_shufflevector(u0, u1, 0, 1, 4, 5), FourDoubles);
    const FourDoubles t2 = __builtin_convertvector(__builtin_shufflevector(u0, u1, 2, 3, 6, 7), FourDoubles);
    const FourDoubles t1 = __builtin_convertvector(__builtin_shufflevector(u2, u3, 0, 1, 4, 5), FourDoubles);
    const FourDoubles t0 = __builtin_convertvector(__builtin_shufflevector(u2, u3, 2, 3, 6, 7), FourDoubles);
    const FourDoubles delay = {db, dn, dout, dout};
    const FourDoubles kd = {kda, kdn, kdo, kdo};
    const FourDoubles d = delay - (kd - 1.0);
    const FourDoubles d1 = d - 1.0;
    const FourDoubles d2 = d - 2.0;
    const FourDoubles d3 = d - 3.0;
    // Line::read's h0 = -(d-1) (d-2) (d-3) / 6, h1 = d (d-2) (d-3) / 2,
    // h2 = -d (d-1) (d-3) / 2, h3 = d (d-1) (d-2) / 6, each product taken
    // left to right; a negated factor negates the product exactly.
    const FourDoubles h0 = -(d1 * d2) * d3 / 6.0;
    const FourDoubles h1 = d * d2 * d3 / 2.0;
    const FourDoubles h2 = -(d * d1) * d3 / 2.0;
    const FourDoubles h3 = d * d1 * d2 / 6.0;
    const FourDoubles r = ((h0 * t0 + h1 * t1) + h2 * t2) + h3 * t3;
    a = r[0];
    back = r[1];
    out = r[2];
  }
};

// Line::read itself: the form the lanes must match.
struct TapByTap {
  static void three(const Player& pl, double db, double dn, double& a, double& back, double& out) noexcept {
    a = pl.bridge_line.read(db);
    back = pl.nut_line.read(dn);
    out = pl.bridge_line.read(db / 2.0 + 1.0);
  }
};

// What one frame of bowing reads from the section, with one noise draw a
// player and substep, drawn in the order the substeps take them.
struct Bowing {
  std::array<Player, 4>& players;
  std::size_t count;
  unsigned z;
  unsigned contacts;
  std::size_t gap;
  double alpha;
  double bridge_reflection;
  double nut_reflection;
  double noise;
  const std::array<std::array<double, 4>, max_oversampling>& draws;
};

// The substeps of one frame, player after player; `s` gathers the two
// sides' string outputs.
template <typename Reader>
[[gnu::always_inline]] inline void bow(const Bowing& w, double (&s)[2]) noexcept {
  const std::size_t players = w.count;
  const std::size_t gap = w.gap;
  const double noise = w.noise;
  for (unsigned sub = 0; sub < w.z; ++sub) {
    // Every player's reads first: they depend on no other player and on none
    // of this substep's writes, and coming together they overlap where one
    // player's chain from read to write would leave the core waiting.
    std::array<bool, 4> live{};
    double a[4];
    double back[4];
    double out[4];
    for (std::size_t i = 0; i < players; ++i) {
      Player& pl = w.players[i];
      const double n = w.draws[sub][i];
      pl.velocity.value += pl.velocity.step;
      pl.force.value += pl.force.step;
      pl.nut_delay.value += pl.nut_delay.step;
      pl.bridge_delay.value += pl.bridge_delay.step;
      if (pl.nut_delay.value < 2.0) continue;
      live[i] = true;
      pl.noise_filter += 0.3 * (n - pl.noise_filter);
      const double db = pl.bridge_delay.value;
      Reader::three(pl, db, pl.nut_delay.value, a[i], back[i], out[i]);
    }
    for (std::size_t i = 0; i < players; ++i) {
      if (!live[i]) continue;
      Player& pl = w.players[i];
      pl.bridge_filter += w.alpha * (a[i] - pl.bridge_filter);
      const double rb = -w.bridge_reflection * pl.bridge_filter;
      const double rn = -w.nut_reflection * back[i];

      const double eta = noise * pl.noise_gain * pl.noise_filter;
      const double force = pl.force.value;
      const double fs = std::max((1.0 + eta) * force, 0.0);
      const double fk = std::max((1.0 + 2.0 * eta) * force, 0.0);
      const double v = pl.velocity.value;
      const double k = pl.smoothing;

      auto solve = [&](std::size_t c, double vh, double stick, double slip) {
        const Friction fr = friction(v - vh, stick, slip, pl.slip[c]);
        pl.slip[c] = fr.slip;
        pl.friction[c] += k * (fr.force - pl.friction[c]);
        return pl.friction[c];
      };

      if (w.contacts == 1) {
        const double f = solve(0, rb + rn, fs, fk);
        s[i & 1] += out[i];
        pl.bridge_line.push(rn + f);
        pl.nut_line.push(rb + f);
      } else {
        auto& rings = pl.rings;
        const std::size_t back = (pl.ring_write - gap) & 31;
        const double r1 = static_cast<double>(rings[0][back]);
        const double r2 = static_cast<double>(rings[1][back]);
        const double r3 = static_cast<double>(rings[2][back]);
        const double r4 = static_cast<double>(rings[3][back]);
        const double f0 = solve(0, rb + r3, fs / 3.0, fk / 3.0);
        const double f1 = solve(1, r1 + r4, fs / 3.0, fk / 3.0);
        const double f2 = solve(2, r2 + rn, fs / 3.0, fk / 3.0);
        s[i & 1] += out[i];
        const std::size_t wr = pl.ring_write;
        pl.bridge_line.push(r3 + f0);
        rings[0][wr] = static_cast<float>(rb + f0);
        rings[2][wr] = static_cast<float>(r4 + f1);
        rings[1][wr] = static_cast<float>(r1 + f1);
        rings[3][wr] = static_cast<float>(rn + f2);
        pl.nut_line.push(r2 + f2);
        pl.ring_write = (wr + 1) & 31;
      }
    }
  }
}

VORN_TARGET_CLONES void bow_tap_lanes(const Bowing& w, double (&s)[2]) noexcept { bow<TapLanes>(w, s); }

void bow_tap_by_tap(const Bowing& w, double (&s)[2]) noexcept { bow<TapByTap>(w, s); }

struct Mode {
  double frequency;
  double q;
  double gain_db;
};

constexpr std::array<Mode, 4> table_modes = {{{275.0, 15.0, 0.0}, {405.0, 30.0, -6.0},
                                              {470.0, 30.0, 2.0}, {540.0, 30.0, 2.0}}};

}  // namespace

bool Profile::valid() const noexcept {
  const float all[] = {position, pressure, speed, attack, bite, settle, release, rate, depth, delay,
                       detune, stagger, noise, brightness, loss, body, bow_change, level, width};
  for (float x : all) {
    if (!finite(x)) return false;
  }
  const float non_negative[] = {attack, settle, release, rate, depth, delay, detune, stagger, bow_change, level};
  for (float x : non_negative) {
    if (!(x >= 0.0f)) return false;
  }
  return players >= 1 && players <= 4 && position >= 0.01f && position <= 0.45f && pressure >= 0.0f &&
         pressure <= 1.0f && speed > 0.0f && bite >= 1.0f && noise >= 0.0f && noise <= 1.0f &&
         brightness > 0.0f && loss >= 0.0f && loss < 0.5f && body > 0.0f && width >= 0.0f && width <= 0.2f;
}

Player::Player(std::size_t capacity) {
  const std::size_t length = capacity < 2 ? 1 : std::bit_ceil(capacity);
  bridge_line.buffer.assign(length, 0.0f);
  bridge_line.mask = length - 1;
  nut_line.buffer.assign(length, 0.0f);
  nut_line.mask = length - 1;
}

void Player::reset() noexcept { reset(std::numeric_limits<std::uint64_t>::max()); }

void Player::reset(std::uint64_t writes) noexcept {
  for (Line* l : {&bridge_line, &nut_line}) {
    // Writes start at index 0 after a reset and go up one at a time, so
    // those since the last one lie below min(writes, length).
    const std::size_t touched = writes < l->buffer.size() ? static_cast<std::size_t>(writes) : l->buffer.size();
    std::fill_n(l->buffer.begin(), touched, 0.0f);
    l->write = 0;
  }
  for (auto& ring : rings) ring.fill(0.0f);
  ring_write = 0;
  recalled = false;
  noise_recalled = false;
  bridge_filter = 0.0;
  noise_filter = 0.0;
  slip = {};
  friction = {};
  smoothing = 1.0;
  noise_gain = 1.0;
  velocity = force = nut_delay = bridge_delay = Ramp{};
}

Section::Section(const vorn_base::ProcessSpec& spec)
    : players_{Player(vorn_base::to_usize(spec.rate / min_frequency) + 8),
               Player(vorn_base::to_usize(spec.rate / min_frequency) + 8),
               Player(vorn_base::to_usize(spec.rate / min_frequency) + 8),
               Player(vorn_base::to_usize(spec.rate / min_frequency) + 8)},
      rate_(spec.rate) {}

[[gnu::always_inline]] inline double Section::draw() noexcept {
  std::uint32_t x = generator_;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  generator_ = x;
  return static_cast<double>(x) / 4294967295.0;
}

void Section::tune_brightness() noexcept {
  const double m = static_cast<double>(z_) * rate_;
  const double factor = brightness_factor(profile_.position, profile_.pressure, profile_.loss);
  compensation_ = 1.0 / factor;
  const double fc = f0_ * static_cast<double>(profile_.brightness) * factor;
  alpha_ = 1.0 - std::exp(-2.0 * pi * std::min(fc, 0.45 * m) / m);
}

void Section::start(const Profile& profile, double frequency, double time) noexcept {
  f0_ = std::max(frequency, min_frequency);
  sounding_ = true;
  profile_ = profile;
  start_time_ = time;
  released = false;
  bend = 0.0f;
  countdown_ = 0;
  target_ = {};
  pending_ = 0;

  const std::uint32_t frame = static_cast<std::uint32_t>(vorn_base::to_u64(time * rate_));
  const std::uint32_t pitch = vorn_base::to_u32(std::clamp(16.0 * f0_, 0.0, 4294967295.0));
  std::uint32_t seed = (frame * 0x9E3779B9u) ^ (pitch * 0x85EBCA6Bu) ^ 0x3C6EF372u;
  generator_ = seed == 0 ? 1 : seed;

  // The notes that take four substeps get at least 256 string samples a
  // period: the bow's stick and slip change only on a string sample, and in
  // a shorter period the motion locks to whole samples and its noise spreads
  // each harmonic, up to 20 cents off at the top of the keyboard and by a
  // different amount at every rate. Past four substeps each halving of the
  // period doubles them.
  const double r = rate_ / f0_;
  z_ = r < 48.0 ? 4 : (r < 96.0 ? 2 : 1);
  if (r < 48.0) {
    while (z_ < max_oversampling && static_cast<double>(z_) * r < min_period) z_ *= 2;
  }
  const double m = static_cast<double>(z_) * rate_;

  bridge_reflection_ = 1.0 - static_cast<double>(profile_.loss);
  nut_reflection_ = 1.0 - static_cast<double>(profile_.loss) / 3.0;
  tune_brightness();

  const std::uint64_t width = vorn_base::to_u64(std::round(static_cast<double>(profile_.width) * m / f0_ / 4.0));
  if (width == 0) {
    contacts_ = 1;
    spacing_ = 1;
  } else {
    contacts_ = 3;
    spacing_ = static_cast<unsigned>(std::min<std::uint64_t>(width, 32));
  }

  const std::uint64_t written = substeps_;
  substeps_ = 0;
  for (std::size_t i = 0; i < players_.size(); ++i) {
    Player& pl = players_[i];
    pl.reset(written);
    double u[9];
    for (double& x : u) x = draw();
    if (i >= profile_.players) continue;
    const bool solo = profile_.players == 1;
    pl.tuning = solo ? 1.0 : std::exp2((2.0 * u[0] - 1.0) * static_cast<double>(profile_.detune) / 1200.0);
    pl.onset_delay = i == 0 ? 0.0 : u[1] * static_cast<double>(profile_.stagger);
    pl.vibrato_rate = solo ? static_cast<double>(profile_.rate) : static_cast<double>(profile_.rate) * (0.85 + 0.3 * u[2]);
    pl.wobble_rate = 0.3 + 0.4 * u[2];
    pl.vibrato_depth =
        solo ? static_cast<double>(profile_.depth) : static_cast<double>(profile_.depth) * (0.7 + 0.6 * u[3]);
    pl.wobble_phase = 2.0 * pi * u[3];
    pl.vibrato_phase = 2.0 * pi * u[4];
    pl.speed_factor = solo ? 1.0 : 1.0 + 0.1 * (2.0 * u[5] - 1.0);
    pl.force_factor = solo ? 1.0 : std::pow(1.15, 2.0 * u[6] - 1.0);
    pl.stroke_length = static_cast<double>(profile_.bow_change) * (0.75 + 0.5 * u[7]);
    pl.stroke_phase = pl.stroke_length * u[8];
  }

  const double body = static_cast<double>(profile_.body);
  for (std::size_t k = 0; k < bodies_.size(); ++k) {
    Body& b = bodies_[k];
    b = Body{};
    auto set = [&](std::size_t j, double f, double q, double gain_db) {
      const double fp = std::min(f * body, 0.45 * rate_);
      const double w = 2.0 * pi * fp / rate_;
      const double rr = std::exp(-pi * fp / (q * rate_));
      b.c1[j] = 2.0 * rr * std::cos(w);
      b.c2[j] = -rr * rr;
      b.gain[j] = (1.0 - rr * rr) * std::pow(10.0, gain_db / 20.0) * 0.5;
    };
    for (std::size_t j = 0; j < table_modes.size(); ++j) {
      const Mode& t = table_modes[j];
      const double f = k == 0 ? t.frequency : t.frequency * (1.0 + 0.03 * (2.0 * draw() - 1.0));
      set(j, f, t.q, t.gain_db);
    }
    for (std::size_t j = 0; j < 16; ++j) {
      const double ua = draw();
      const double ub = draw();
      const double f = 650.0 * std::pow(6000.0 / 650.0, static_cast<double>(j) / 15.0) * (1.0 + 0.04 * (2.0 * ua - 1.0));
      const double d = std::log2(f / 2500.0) / 0.8;
      const double gain = 6.0 * std::exp(-d * d) - 12.0 * std::max(std::log2(f / 4000.0), 0.0) +
                          3.0 * (2.0 * ub - 1.0) - 3.0;
      set(4 + j, f, 14.0, gain);
    }
  }

  const double w = 2.0 * pi * std::min(275.0 * body, 0.45 * rate_) / rate_;
  const double a = std::sin(w) / 1.4;
  const double b0 = (1.0 + std::cos(w)) / (2.0 * (1.0 + a));
  hp_ = {b0, -2.0 * b0, b0, -2.0 * std::cos(w) / (1.0 + a), (1.0 - a) / (1.0 + a)};
}

Result<> Section::set_live(const Live& live, std::uint8_t mask) noexcept {
  if (((mask & live_speed) && !finite(live.speed)) || ((mask & live_pressure) && !finite(live.pressure)) ||
      ((mask & live_position) && !finite(live.position))) {
    return std::unexpected(Error::InvalidParameter);
  }
  // The speed glide is geometric: a target at or below 0 would turn it into NaN.
  if (mask & live_speed) {
    target_.speed = std::clamp(live.speed, static_cast<float>(min_live_speed), static_cast<float>(max_live_speed));
  }
  if (mask & live_pressure) target_.pressure = std::clamp(live.pressure, 0.0f, 1.0f);
  if (mask & live_position) target_.position = std::clamp(live.position, 0.01f, 0.45f);
  pending_ |= static_cast<std::uint8_t>(mask & (live_speed | live_pressure | live_position));
  return {};
}

std::uint16_t Section::render_cost() const noexcept {
  if (!sounding_) return 1;
  return static_cast<std::uint16_t>(contacts_ * z_ * static_cast<unsigned>(profile_.players) * 3 + 4);
}

void Section::glide_live() noexcept {
  const float k = static_cast<float>(1.0 - std::exp(-(16.0 / rate_) / 0.02));
  const double kd = static_cast<double>(k);
  float speed = profile_.speed;
  float pressure = profile_.pressure;
  float position = profile_.position;
  if (pending_ & live_speed) {
    speed = static_cast<float>(static_cast<double>(speed) *
                               std::pow(static_cast<double>(target_.speed) / static_cast<double>(speed), kd));
  }
  if (pending_ & live_pressure) pressure = pressure + (target_.pressure - pressure) * k;
  if (pending_ & live_position) position = position + (target_.position - position) * k;

  auto converged = [](float v, float goal) {
    return std::fabs(static_cast<double>(v) - static_cast<double>(goal)) <=
           std::max(std::fabs(static_cast<double>(goal)), 0.001) * 1e-5;
  };
  const bool done = (!(pending_ & live_speed) || converged(speed, target_.speed)) &&
                    (!(pending_ & live_pressure) || converged(pressure, target_.pressure)) &&
                    (!(pending_ & live_position) || converged(position, target_.position));
  if (done) {
    if (pending_ & live_speed) speed = target_.speed;
    if (pending_ & live_pressure) pressure = target_.pressure;
    if (pending_ & live_position) position = target_.position;
  }
  profile_.speed = speed;
  profile_.pressure = pressure;
  profile_.position = position;
  if (pending_ & (live_pressure | live_position)) tune_brightness();
  if (done) pending_ = 0;
}

void Section::control(double t) noexcept {
  if (pending_ != 0) glide_live();

  const double e = t - start_time_;
  const double tick = static_cast<double>(control_period) / rate_;
  const double tn = e + tick;
  const double zd = static_cast<double>(z_);
  const double m = zd * rate_;
  const double steps = static_cast<double>(control_period) * zd;
  const double beta = static_cast<double>(profile_.position);
  const double p = static_cast<double>(profile_.pressure);
  const double loss = std::max(static_cast<double>(profile_.loss), min_law_loss);
  const double exponent = 0.4 * p + 0.27;
  const double attack = std::max(static_cast<double>(profile_.attack), 0.001);
  const double cap = rate_ / f0_ < 48.0 ? max_top_smoothing : max_smoothing;

  for (std::size_t i = 0; i < profile_.players; ++i) {
    Player& pl = players_[i];
    const double tau = tn - pl.onset_delay;
    double v = 0.0;
    double ft = 0.0;
    if (tau < 0.0) {
      pl.smoothing = 1.0;
      pl.noise_gain = 4.0;
      pl.nut_delay.step = 0.0;
      pl.bridge_delay.step = 0.0;
    } else {
      const double env = std::clamp((tau - static_cast<double>(profile_.delay)) / 0.3, 0.0, 1.0);
      const double cents = std::sin(2.0 * pi * pl.vibrato_rate * tau + pl.vibrato_phase) * pl.vibrato_depth * env +
                           100.0 * static_cast<double>(bend);
      const double f = f0_ * pl.tuning * std::exp2(cents / 1200.0);

      const double period = m / f;
      const double w = 2.0 * pi * f / m;
      const double a = 1.0 - alpha_;
      const double df = std::atan2(a * std::sin(w), 1.0 - a * std::cos(w)) / w;

      const double db = std::max(beta * period, 4.0);
      const double bp = db / period;
      const double vi = static_cast<double>(profile_.speed) * pl.speed_factor;
      const double fmax = 2.0 * vi / bp;
      const double fmin = std::min(fmax / 1.5, 3.0 * vi * loss * compensation_ / (bp * bp));
      const double ratio = fmax / fmin;
      if (!pl.recalled || !same_bits(ratio, pl.law_ratio) || !same_bits(exponent, pl.law_exponent)) {
        pl.law_ratio = ratio;
        pl.law_exponent = exponent;
        pl.law_power = std::pow(ratio, exponent);
      }
      const double force = fmin * pl.law_power * pl.force_factor;

      // The smoother's length is counted in string samples while the period
      // shrinks with the rate: past a tenth of the period it smears the slip
      // and the string halves its frequency. Its phase delay also makes a
      // loop of its own inside the string's: held at a tenth, the notes of
      // four substeps (the top keys) carried a second oscillation 8-9 %
      // above the note; at a fiftieth it is gone there at every rate.
      const double tsm = std::min(std::clamp(2.0 / force, 0.05, 20.0) * 3.0 * zd, cap * period);
      if (!pl.recalled || !same_bits(tsm, pl.smoother_length)) {
        pl.smoother_length = tsm;
        pl.smoother_pole = std::exp(-1.0 / tsm);
        const double pole = pl.smoother_pole;
        pl.smoother_lag = std::sqrt(pole / (1.0 - pole));
      }
      pl.recalled = true;
      const double c = pl.smoother_pole;

      const double wide = (2.0 * static_cast<double>(contacts_) - 2.0) * static_cast<double>(spacing_);
      const double dn = std::max(period - db - df - wide - 0.4 * pl.smoother_lag, 2.0);

      const double sv = smoothstep(std::min(tau / attack, 1.0));
      const double sf =
          std::max(smoothstep(std::min(tau / (attack * (1.0 + static_cast<double>(profile_.settle))), 1.0)), 0.15);
      // The bite's term at the stock bite of 1 is 0 × e^(-2τ/attack), +0 for
      // every value the exponential takes, so that exponential is not taken.
      const double bite_gain = profile_.bite == 1.0f
                                   ? 0.0
                                   : (static_cast<double>(profile_.bite) - 1.0) * std::exp(-2.0 * tau / attack);

      v = sv * vi * (1.0 + 0.04 * std::sin(2.0 * pi * pl.wobble_rate * tau + pl.wobble_phase));

      const double lambda = pl.stroke_length;
      if (lambda > 0.0) {
        const double phi = pl.stroke_phase + tau;
        const double n = std::floor(phi / lambda);
        const double r = phi - n * lambda;
        const double d = std::min(r, lambda - r);
        double direction = std::fmod(n, 2.0) == 0.0 ? 1.0 : -1.0;
        if (tau > 0.06 && d < 0.03) direction *= std::sin(pi * d / 0.06);
        v *= direction;
      }

      ft = force * sf * (1.0 + bite_gain);

      if (released) {
        const double tr = t + tick - release_time;
        if (tr > 0.0) {
          const double g =
              0.5 + 0.5 * std::cos(pi * std::min(tr / std::max(static_cast<double>(profile_.release), 0.001), 1.0));
          v *= g;
          ft *= g;
        }
      }

      const double inverse_force = 2.0 / std::max(ft, 1e-6);
      if (!pl.noise_recalled || !same_bits(inverse_force, pl.noise_force)) {
        pl.noise_force = inverse_force;
        pl.noise_power = std::pow(inverse_force, 0.25);
        pl.noise_recalled = true;
      }
      pl.noise_gain = std::clamp(pl.noise_power, 0.25, 4.0);
      pl.smoothing = 1.0 - c;

      if (pl.nut_delay.value < 2.0) {
        pl.nut_delay = {dn, 0.0};
        pl.bridge_delay = {db, 0.0};
      } else {
        pl.nut_delay.step = (dn - pl.nut_delay.value) / steps;
        pl.bridge_delay.step = (db - pl.bridge_delay.value) / steps;
      }
    }
    pl.velocity.step = (v - pl.velocity.value) / steps;
    pl.force.step = (ft - pl.force.value) / steps;
  }
}

std::array<float, 2> Section::sample(double t) noexcept { return sample(t, true); }

std::array<float, 2> Section::sample_tap_by_tap(double t) noexcept { return sample(t, false); }

std::array<float, 2> Section::sample(double t, bool lanes) noexcept {
  if (!sounding_) return {0.0f, 0.0f};
  substeps_ += z_;
  if (countdown_ == 0) {
    control(t);
    countdown_ = control_period;
  }
  --countdown_;

  double s[2] = {0.0, 0.0};
  std::array<std::array<double, 4>, max_oversampling> draws;
  for (unsigned sub = 0; sub < z_; ++sub) {
    for (std::size_t i = 0; i < profile_.players; ++i) draws[sub][i] = 2.0 * draw() - 1.0;
  }
  const Bowing w = {players_, profile_.players, z_, contacts_, spacing_, alpha_, bridge_reflection_, nut_reflection_,
                    static_cast<double>(profile_.noise), draws};
  if (lanes) {
    bow_tap_lanes(w, s);
  } else {
    bow_tap_by_tap(w, s);
  }
  return finish(s);
}

std::array<float, 2> Section::finish(double (&s)[2]) noexcept {
  const std::size_t players = profile_.players;
  if (z_ > 1) {
    s[0] /= static_cast<double>(z_);
    s[1] /= static_cast<double>(z_);
  }
  if (players == 1) s[1] = s[0];

  double sums[2];
  step_bodies(bodies_, s, sums);
  double out[2];
  for (std::size_t k = 0; k < 2; ++k) {
    Body& b = bodies_[k];
    const double x = s[k];
    const double sum = sums[k];
    const double hp = hp_[0] * x + hp_[1] * b.x1 + hp_[2] * b.x2 - hp_[3] * b.hp_y1 - hp_[4] * b.hp_y2;
    b.hp_y2 = b.hp_y1;
    b.hp_y1 = hp;
    b.x2 = b.x1;
    b.x1 = x;
    out[k] = 0.25 * hp + sum;
  }
  const double level = static_cast<double>(profile_.level);
  return {static_cast<float>((out[0] + out[1]) * 0.5 * level), static_cast<float>((out[0] - out[1]) * 0.2 * level)};
}

Result<Pool> Pool::create(std::size_t count, const vorn_base::ProcessSpec& spec) {
  if (!usable_rate(spec.rate)) return std::unexpected(Error::InvalidSampleRate);
  Pool pool;
  pool.sections_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) pool.sections_.emplace_back(spec);
  return pool;
}

}  // namespace vorn_dsp::bowed
