#include "dsp/voices/src/resonator_piano/knock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "base/src/lanes.h"
#include "base/src/saturate.h"
#include "base/src/seed.h"
#include "base/src/target_clones.h"
#include "dsp/voices/src/resonator_piano/noise_lanes.h"

namespace vorn_dsp::resonator_piano {
namespace {

// A third clone where the CPU runs AVX-512: the same eight-lane arithmetic,
// with twice the registers, so the side-by-side groups and the transposes
// stay out of the stack.
#if defined(__SANITIZE_THREAD__)
#define VORN_KNOCK_CLONES
#else
#define VORN_KNOCK_CLONES [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#endif

constexpr double two_pi = 2.0 * std::numbers::pi;

std::pair<float, float> constrain(float re, float im, double r) noexcept {
  const float rmax = static_cast<float>(std::min(r, static_cast<double>(max_radius)));
  auto magnitude = [&] { return std::hypot(static_cast<double>(re), static_cast<double>(im)); };
  double m = magnitude();
  if (m > static_cast<double>(rmax)) {
    const float k = rmax / static_cast<float>(m);
    re *= k;
    im *= k;
    // The rescaled pair can still round to a magnitude above the bound.
    while (magnitude() > static_cast<double>(rmax)) {
      if (re != 0.0f && std::isfinite(re)) re = std::nextafter(re, 0.0f);
      if (im != 0.0f && std::isfinite(im)) im = std::nextafter(im, 0.0f);
      if ((re == 0.0f || !std::isfinite(re)) && (im == 0.0f || !std::isfinite(im))) break;
    }
  }
  return {re, im};
}

constexpr std::size_t round8(std::size_t n) noexcept { return (n + 7) / 8 * 8; }

double level_of(float level_db, const VelocityLaw* law, double dv, double offset_db, const ContactInfo& contact,
                double hz) noexcept {
  if (law != nullptr) return static_cast<double>(level_db) + law->s * dv + law->q * dv * dv;
  double c = 0.0;
  if (contact.on) {
    const double w = two_pi * hz;
    const double a = w * contact.contact_time, b = w * contact.contact_s;
    c = -10.0 * contact.rolloff * (std::log10(1.0 + a * a) - std::log10(1.0 + b * b));
  }
  return static_cast<double>(level_db) + offset_db + c;
}

}  // namespace

std::pair<float, float> stable_pole(double r, double th) noexcept {
  return constrain(static_cast<float>(r * std::cos(th)), static_cast<float>(r * std::sin(th)), r);
}

std::pair<float, float> rescale_pole(float re, float im, double r) noexcept {
  const double m = std::hypot(static_cast<double>(re), static_cast<double>(im));
  if (!(m > 0.0)) return {re, im};
  const double k = r / m;
  return constrain(static_cast<float>(static_cast<double>(re) * k), static_cast<float>(static_cast<double>(im) * k), r);
}

double band_pulse_gain(double hz, double pulse_seconds) noexcept {
  double sum = 0.0;
  for (int k = -2; k <= 2; ++k) {
    const double x = std::exp2(static_cast<double>(k) / 15.0) * hz * pulse_seconds;
    double p;
    if (x < 1e-9) {
      p = 1.0;
    } else if (std::fabs(x - 1.0) < 1e-6) {
      p = 0.25;
    } else {
      const double v = std::sin(std::numbers::pi * x) / (std::numbers::pi * x) / (1.0 - x * x);
      p = v * v;
    }
    sum += p;
  }
  return std::sqrt(sum / 5.0);
}

void KnockBank::zero_modes(std::size_t from, std::size_t to) noexcept {
  for (std::size_t i = from; i < to && i < max_modes; ++i) {
    re[i] = im[i] = pole_re[i] = pole_im[i] = gain[i] = 0.0f;
    for (auto& row : image) row[i] = 0.0f;
  }
}

void KnockBank::zero_bands(std::size_t from, std::size_t to) noexcept {
  for (std::size_t i = from; i < to && i < max_bands; ++i) {
    for (std::size_t s = 0; s < 3; ++s) c1_re[s][i] = c1_im[s][i] = c2_re[s][i] = c2_im[s][i] = 0.0f;
    band_pole_re[i] = band_pole_im[i] = band_gain[i] = envelope[i] = envelope_decay[i] = normalization[i] = 0.0f;
    for (auto& row : band_image) row[i] = 0.0f;
  }
}

void KnockBank::set(const Knock& knock, const Image& img, const Derived& derived, std::uint8_t midi,
                    const ContactInfo& contact, double pulse_seconds, double level_offset_db, double rate,
                    double dv, bool use_velocity_law) noexcept {
  const std::size_t old_modes = mode_count, old_bands = band_count;
  pulse_position = 0;
  has_image = false;
  arrival_frames = 0;
  board_share = 1.0f;
  arrival_position = 0;
  onset_countdown = 0;
  mode_count = 0;
  band_count = 0;
  if (knock.modes.empty() && knock.noise.empty()) {
    zero_modes(0, old_modes);
    zero_bands(0, old_bands);
    return;
  }

  has_image = !img.knock_modes.empty() || !img.knock_noise.empty() || img.knock_lag_s != 0.0f;
  pulse_frames = std::max<std::uint32_t>(1, vorn_base::to_u32(std::round(pulse_seconds * rate)));
  const double nyq = 0.47 * rate;

  for (std::size_t i = 0; i < knock.modes.size() && mode_count < max_modes; ++i) {
    const KnockEntry& e = knock.modes[i];
    const double hz = static_cast<double>(e.hz);
    if (hz >= nyq) continue;
    const double r = std::exp(std::log(0.001) / (static_cast<double>(e.t60_s) * rate));
    const auto [pr, pi] = stable_pole(r, two_pi * hz / rate);
    const std::size_t m = mode_count++;
    pole_re[m] = pr;
    pole_im[m] = pi;
    re[m] = im[m] = 0.0f;
    const VelocityLaw* law = use_velocity_law && i < knock.mode_laws.size() ? &knock.mode_laws[i] : nullptr;
    const double level = level_of(e.level_db, law, dv, level_offset_db, contact, hz);
    gain[m] = static_cast<float>(static_cast<double>(e.polarity) * std::pow(10.0, level / 20.0));
    for (std::size_t c = 0; c < 4; ++c) image[c][m] = derived.knock_mode_image[i][c];
  }

  const double band_width = std::exp2(1.0 / 6.0) - std::exp2(-1.0 / 6.0);
  for (std::size_t i = 0; i < knock.noise.size() && band_count < max_bands; ++i) {
    const KnockEntry& e = knock.noise[i];
    const double hz = static_cast<double>(e.hz);
    if (hz >= nyq) continue;
    double g = std::exp(-std::numbers::pi * hz * band_width / 0.51 / rate);
    g = std::min(g, 0.9999);
    const double th = two_pi * hz / rate;
    const std::size_t b = band_count++;
    band_pole_re[b] = static_cast<float>(g * std::cos(th));
    band_pole_im[b] = static_cast<float>(g * std::sin(th));
    const VelocityLaw* law = use_velocity_law && i < knock.noise_laws.size() ? &knock.noise_laws[i] : nullptr;
    const double h = level_of(e.level_db, law, dv, level_offset_db, contact, hz);
    const double pulse_gain = std::max(band_pulse_gain(hz, pulse_seconds), 1e-6);
    band_gain[b] = static_cast<float>(std::pow(10.0, (h + 20.0 * std::log10(pulse_gain)) / 20.0));
    envelope[b] = 0.0f;
    envelope_decay[b] = static_cast<float>(std::exp(std::log(0.001) / (static_cast<double>(e.t60_s) * rate)));
    const double g2 = g * g;
    normalization[b] = static_cast<float>(std::sqrt(3.0 * std::pow(1.0 - g2, 5.0) / (g2 * g2 + 4.0 * g2 + 1.0)));
    for (std::size_t s = 0; s < 3; ++s) c1_re[s][b] = c1_im[s][b] = c2_re[s][b] = c2_im[s][b] = 0.0f;
    for (std::size_t c = 0; c < 4; ++c) band_image[c][b] = derived.knock_noise_image[i][c];
  }
  zero_modes(mode_count, old_modes);
  zero_bands(band_count, old_bands);

  noise1 = noise1 * 739982445u + (static_cast<std::uint32_t>(midi) ^ 0x297A2D39u);
  if (has_image) {
    noise2 = noise2 * 739982445u + (static_cast<std::uint32_t>(midi) ^ 0x5851F42Du);
    const double lag = std::round(rate * static_cast<double>(img.knock_lag_s));
    lag_length = std::min<std::uint32_t>(vorn_base::to_u32(std::fabs(lag)), 1023);
    lag_on_right = lag >= 0.0;
    lag_line.fill(0.0f);
    lag_write = 0;
  }
}

namespace {

using vorn_base::Eight;
using vorn_base::EightInts;

// A run of frames goes through in three passes: the modes and the bands turn
// eight lanes at a time over every frame of the run, leaving each frame's
// mode terms and band outputs in rows; then eight frames at a time, the rows
// turned into columns, each lane one frame, every frame adds its terms in the
// written order (modes, then bands). The sums of the frames do not wait on
// one another, so they no longer form one chain of additions a frame long.
// A run is as long as its rows and its noise allow, at most `run_frames`: a
// run's length changes no bit (every frame turns and sums alike), and each
// run pays its set-up once.
constexpr std::size_t run_frames = 128;
constexpr std::size_t mode_rows = 16 * KnockBank::max_modes;
constexpr std::size_t band_rows = NoiseAhead::refill;
static_assert(band_rows / KnockBank::max_bands >= 16 && mode_rows / KnockBank::max_modes >= 16);

struct ModeLanes {
  float* re;
  float* im;
  const float* pole_re;
  const float* pole_im;
  const float* gain;
  const float* image[4];
};

// Rows of the `modes` terms of each frame before its turn: re * i0 + im * i1
// left and re * i2 + im * i3 right, or im alone without an image; `h` is the
// force of each frame. Two groups of eight turn side by side, so that each
// waits on its own previous frame only half as often; the terms fill the
// time that the turns spend waiting.
// Outside the force (`Forced` false, every frame's force +0) the force's
// term is left out: a +0 or -0 added changes at most the sign of a zero in
// the state, and such a sign never reaches the output, whose sums start at
// +0 and so are never -0; equal magnitudes give equal products and sums.
template <bool Forced>
[[gnu::always_inline]] inline void knock_mode_turns(bool stereo, std::size_t modes, std::size_t frames,
                                                    const ModeLanes& a, const float* h, float* row_l,
                                                    float* row_r) noexcept {
  // The image's pointers in locals: the rows' stores could otherwise alias
  // them, and each frame would load them anew.
  const float* const image0 = a.image[0];
  const float* const image1 = a.image[1];
  const float* const image2 = a.image[2];
  const float* const image3 = a.image[3];
  const auto put = [&](std::size_t f, std::size_t m, const Eight& zr, const Eight& zi) __attribute__((always_inline)) {
    if (stereo) {
      Eight i0, i1, i2, i3;
      std::memcpy(&i0, image0 + m, sizeof i0);
      std::memcpy(&i1, image1 + m, sizeof i1);
      std::memcpy(&i2, image2 + m, sizeof i2);
      std::memcpy(&i3, image3 + m, sizeof i3);
      const Eight l = zr * i0 + zi * i1;
      const Eight r = zr * i2 + zi * i3;
      std::memcpy(row_l + f * modes + m, &l, sizeof l);
      std::memcpy(row_r + f * modes + m, &r, sizeof r);
    } else {
      std::memcpy(row_l + f * modes + m, &zi, sizeof zi);
    }
  };
  std::size_t m = 0;
  // An odd count of groups above one starts with three side by side, so
  // that no group turns alone.
  if (modes >= 24 && modes / 8 % 2 == 1) {
    Eight zr0, zi0, pr0, pi0, g0, zr1, zi1, pr1, pi1, g1, zr2, zi2, pr2, pi2, g2;
    std::memcpy(&zr0, a.re, sizeof zr0);
    std::memcpy(&zi0, a.im, sizeof zi0);
    std::memcpy(&pr0, a.pole_re, sizeof pr0);
    std::memcpy(&pi0, a.pole_im, sizeof pi0);
    std::memcpy(&g0, a.gain, sizeof g0);
    std::memcpy(&zr1, a.re + 8, sizeof zr1);
    std::memcpy(&zi1, a.im + 8, sizeof zi1);
    std::memcpy(&pr1, a.pole_re + 8, sizeof pr1);
    std::memcpy(&pi1, a.pole_im + 8, sizeof pi1);
    std::memcpy(&g1, a.gain + 8, sizeof g1);
    std::memcpy(&zr2, a.re + 16, sizeof zr2);
    std::memcpy(&zi2, a.im + 16, sizeof zi2);
    std::memcpy(&pr2, a.pole_re + 16, sizeof pr2);
    std::memcpy(&pi2, a.pole_im + 16, sizeof pi2);
    std::memcpy(&g2, a.gain + 16, sizeof g2);
    for (std::size_t f = 0; f < frames; ++f) {
      put(f, 0, zr0, zi0);
      put(f, 8, zr1, zi1);
      put(f, 16, zr2, zi2);
      const float hf = h[f];
      const Eight force = {hf, hf, hf, hf, hf, hf, hf, hf};
      Eight nr0 = zr0 * pr0 - zi0 * pi0;
      if constexpr (Forced) nr0 += g0 * force;
      const Eight ni0 = zr0 * pi0 + zi0 * pr0;
      Eight nr1 = zr1 * pr1 - zi1 * pi1;
      if constexpr (Forced) nr1 += g1 * force;
      const Eight ni1 = zr1 * pi1 + zi1 * pr1;
      Eight nr2 = zr2 * pr2 - zi2 * pi2;
      if constexpr (Forced) nr2 += g2 * force;
      const Eight ni2 = zr2 * pi2 + zi2 * pr2;
      zr0 = nr0;
      zi0 = ni0;
      zr1 = nr1;
      zi1 = ni1;
      zr2 = nr2;
      zi2 = ni2;
    }
    std::memcpy(a.re, &zr0, sizeof zr0);
    std::memcpy(a.im, &zi0, sizeof zi0);
    std::memcpy(a.re + 8, &zr1, sizeof zr1);
    std::memcpy(a.im + 8, &zi1, sizeof zi1);
    std::memcpy(a.re + 16, &zr2, sizeof zr2);
    std::memcpy(a.im + 16, &zi2, sizeof zi2);
    m = 24;
  }
  for (; m + 16 <= modes; m += 16) {
    Eight zr0, zi0, pr0, pi0, g0, zr1, zi1, pr1, pi1, g1;
    std::memcpy(&zr0, a.re + m, sizeof zr0);
    std::memcpy(&zi0, a.im + m, sizeof zi0);
    std::memcpy(&pr0, a.pole_re + m, sizeof pr0);
    std::memcpy(&pi0, a.pole_im + m, sizeof pi0);
    std::memcpy(&g0, a.gain + m, sizeof g0);
    std::memcpy(&zr1, a.re + m + 8, sizeof zr1);
    std::memcpy(&zi1, a.im + m + 8, sizeof zi1);
    std::memcpy(&pr1, a.pole_re + m + 8, sizeof pr1);
    std::memcpy(&pi1, a.pole_im + m + 8, sizeof pi1);
    std::memcpy(&g1, a.gain + m + 8, sizeof g1);
    for (std::size_t f = 0; f < frames; ++f) {
      put(f, m, zr0, zi0);
      put(f, m + 8, zr1, zi1);
      const float hf = h[f];
      const Eight force = {hf, hf, hf, hf, hf, hf, hf, hf};
      Eight nr0 = zr0 * pr0 - zi0 * pi0;
      if constexpr (Forced) nr0 += g0 * force;
      const Eight ni0 = zr0 * pi0 + zi0 * pr0;
      Eight nr1 = zr1 * pr1 - zi1 * pi1;
      if constexpr (Forced) nr1 += g1 * force;
      const Eight ni1 = zr1 * pi1 + zi1 * pr1;
      zr0 = nr0;
      zi0 = ni0;
      zr1 = nr1;
      zi1 = ni1;
    }
    std::memcpy(a.re + m, &zr0, sizeof zr0);
    std::memcpy(a.im + m, &zi0, sizeof zi0);
    std::memcpy(a.re + m + 8, &zr1, sizeof zr1);
    std::memcpy(a.im + m + 8, &zi1, sizeof zi1);
  }
  for (; m < modes; m += 8) {
    Eight zr, zi, pr, pi, g;
    std::memcpy(&zr, a.re + m, sizeof zr);
    std::memcpy(&zi, a.im + m, sizeof zi);
    std::memcpy(&pr, a.pole_re + m, sizeof pr);
    std::memcpy(&pi, a.pole_im + m, sizeof pi);
    std::memcpy(&g, a.gain + m, sizeof g);
    for (std::size_t f = 0; f < frames; ++f) {
      put(f, m, zr, zi);
      const float hf = h[f];
      const Eight force = {hf, hf, hf, hf, hf, hf, hf, hf};
      Eight nr = zr * pr - zi * pi;
      if constexpr (Forced) nr += g * force;
      const Eight ni = zr * pi + zi * pr;
      zr = nr;
      zi = ni;
    }
    std::memcpy(a.re + m, &zr, sizeof zr);
    std::memcpy(a.im + m, &zi, sizeof zi);
  }
}


VORN_KNOCK_CLONES void turn_knock_modes(bool stereo, bool forced, std::size_t modes, std::size_t frames,
                                         const ModeLanes& a, const float* h, float* row_l, float* row_r) noexcept {
  if (forced) {
    knock_mode_turns<true>(stereo, modes, frames, a, h, row_l, row_r);
  } else {
    knock_mode_turns<false>(stereo, modes, frames, a, h, row_l, row_r);
  }
}

// Sixteen lanes: a group's left terms beside its right ones, so that one
// register holds a frame's row of both channels.
using Sixteen = float __attribute__((vector_size(64)));

// transpose8 on both halves at once: lane k of c[j]'s half is lane j of
// r[k]'s same half.
[[gnu::always_inline]] inline void transpose8_halves(const Sixteen (&r)[8], Sixteen (&c)[8]) noexcept {
  const Sixteen u0 = __builtin_shufflevector(r[0], r[1], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
  const Sixteen u1 = __builtin_shufflevector(r[0], r[1], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
  const Sixteen u2 = __builtin_shufflevector(r[2], r[3], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
  const Sixteen u3 = __builtin_shufflevector(r[2], r[3], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
  const Sixteen u4 = __builtin_shufflevector(r[4], r[5], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
  const Sixteen u5 = __builtin_shufflevector(r[4], r[5], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
  const Sixteen u6 = __builtin_shufflevector(r[6], r[7], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
  const Sixteen u7 = __builtin_shufflevector(r[6], r[7], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
  const Sixteen v0 = __builtin_shufflevector(u0, u2, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
  const Sixteen v1 = __builtin_shufflevector(u0, u2, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
  const Sixteen v2 = __builtin_shufflevector(u1, u3, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
  const Sixteen v3 = __builtin_shufflevector(u1, u3, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
  const Sixteen v4 = __builtin_shufflevector(u4, u6, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
  const Sixteen v5 = __builtin_shufflevector(u4, u6, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
  const Sixteen v6 = __builtin_shufflevector(u5, u7, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
  const Sixteen v7 = __builtin_shufflevector(u5, u7, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
  c[0] = __builtin_shufflevector(v0, v4, 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  c[1] = __builtin_shufflevector(v1, v5, 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  c[2] = __builtin_shufflevector(v2, v6, 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  c[3] = __builtin_shufflevector(v3, v7, 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  c[4] = __builtin_shufflevector(v0, v4, 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  c[5] = __builtin_shufflevector(v1, v5, 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  c[6] = __builtin_shufflevector(v2, v6, 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  c[7] = __builtin_shufflevector(v3, v7, 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
}

// Out parameters rather than returns: a 64-byte vector returned changes the
// ABI between the clones.
[[gnu::always_inline]] inline void join(const Eight& lo, const Eight& hi, Sixteen& v) noexcept {
  v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Halves joined and parted by shuffles: written or read through memory in
// halves, the whole register would wait on a store it cannot forward.
[[gnu::always_inline]] inline void side_by_side(const float* lo, const float* hi, Sixteen& v) noexcept {
  Eight a, b;
  std::memcpy(&a, lo, sizeof a);
  std::memcpy(&b, hi, sizeof b);
  join(a, b, v);
}

[[gnu::always_inline]] inline void store_halves(const Sixteen& v, float* lo, float* hi) noexcept {
  const Eight a = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  const Eight b = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  std::memcpy(lo, &a, sizeof a);
  std::memcpy(hi, &b, sizeof b);
}

// One group of eight modes turned over eight frames from `h`, each frame's
// terms (`Row` of the state before its turn) kept in `t`.
struct ModeGroup {
  Eight zr, zi, pr, pi, g;
  [[gnu::always_inline]] void load(const ModeLanes& a, std::size_t m) noexcept {
    std::memcpy(&zr, a.re + m, sizeof zr);
    std::memcpy(&zi, a.im + m, sizeof zi);
    std::memcpy(&pr, a.pole_re + m, sizeof pr);
    std::memcpy(&pi, a.pole_im + m, sizeof pi);
    std::memcpy(&g, a.gain + m, sizeof g);
  }
  [[gnu::always_inline]] void store(const ModeLanes& a, std::size_t m) const noexcept {
    std::memcpy(a.re + m, &zr, sizeof zr);
    std::memcpy(a.im + m, &zi, sizeof zi);
  }
  template <bool Forced>
  [[gnu::always_inline]] void turn(float hf) noexcept {
    Eight nr = zr * pr - zi * pi;
    if constexpr (Forced) {
      const Eight force = {hf, hf, hf, hf, hf, hf, hf, hf};
      nr += g * force;
    }
    const Eight ni = zr * pi + zi * pr;
    zr = nr;
    zi = ni;
  }
};

// The turn and the frames' sums of `count` modes in one pass: eight frames
// of a group's terms stay in registers, are turned into columns there (each
// lane one frame) and added into the sums mode by mode, the order of
// `sum_knock_frames`. Adds into `sum_l` and `sum_r`. For an even count of
// groups: two turn side by side, as in `knock_mode_turns`, and with an image
// a row holds both channels' terms, so that two groups' rows, their states
// and the sums fit the 32 registers of AVX-512. A group left alone, or three
// side by side, spend as long as the rows do. A run that ends inside a group
// of eight frames turns its last eight whole and keeps the states of its
// last frame: the turns past it read a force of +0 and their sums are not
// used.
template <bool Forced, bool Stereo>
[[gnu::always_inline]] inline void knock_mode_sums(std::size_t count, std::size_t frames, const ModeLanes& a,
                                                   const float* h, float* sum_l, float* sum_r) noexcept {
  const std::size_t modes = round8(count);
  const std::size_t tail = count - (modes - 8);  // the last group's modes
  using Row = std::conditional_t<Stereo, Sixteen, Eight>;
  const float* const image0 = a.image[0];
  const float* const image1 = a.image[1];
  const float* const image2 = a.image[2];
  const float* const image3 = a.image[3];
  const auto load_sum = [&](std::size_t f0, Row& sum) __attribute__((always_inline)) {
    if constexpr (Stereo) {
      side_by_side(sum_l + f0, sum_r + f0, sum);
    } else {
      std::memcpy(&sum, sum_l + f0, sizeof sum);
    }
  };
  const auto store_sum = [&](std::size_t f0, const Row& sum) __attribute__((always_inline)) {
    if constexpr (Stereo) {
      store_halves(sum, sum_l + f0, sum_r + f0);
    } else {
      std::memcpy(sum_l + f0, &sum, sizeof sum);
    }
  };
  // The first `Columns` modes of a group only: the others of the last
  // group are kept zero, add +0 to a sum that is never -0 and may be left
  // out, and so may the shuffles that would bring them.
  const auto add_columns = [&]<std::size_t Columns>(const Row (&t)[8], Row& sum) __attribute__((always_inline)) {
    Row c[8];
    if constexpr (Stereo) {
      transpose8_halves(t, c);
    } else {
      vorn_base::transpose8(t, c);
    }
    for (std::size_t k = 0; k < Columns; ++k) sum += c[k];
  };
  const auto add_group = [&](bool last, const Row (&t)[8], Row& sum) __attribute__((always_inline)) {
    if (!last || tail > 4) {
      add_columns.template operator()<8>(t, sum);
    } else if (tail > 2) {
      add_columns.template operator()<4>(t, sum);
    } else {
      add_columns.template operator()<2>(t, sum);
    }
  };
  // Two groups from mode `m` over the eight frames at `hf`, their states
  // kept after frame `stop`.
  const auto pair = [&]<bool Partial>(std::size_t m, const float* hf, std::size_t stop, Row& sum)
                        __attribute__((always_inline)) {
    constexpr std::size_t G = 2;
    ModeGroup x[G];
    Eight i0[G], i1[G], i2[G], i3[G];
#pragma GCC unroll 2
    for (std::size_t g = 0; g < G; ++g) {
      x[g].load(a, m + 8 * g);
      if constexpr (Stereo) {
        std::memcpy(&i0[g], image0 + m + 8 * g, sizeof(Eight));
        std::memcpy(&i1[g], image1 + m + 8 * g, sizeof(Eight));
        std::memcpy(&i2[g], image2 + m + 8 * g, sizeof(Eight));
        std::memcpy(&i3[g], image3 + m + 8 * g, sizeof(Eight));
      }
    }
    Row t[G][8];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
#pragma GCC unroll 2
      for (std::size_t g = 0; g < G; ++g) {
        if constexpr (Stereo) {
          join(x[g].zr * i0[g] + x[g].zi * i1[g], x[g].zr * i2[g] + x[g].zi * i3[g], t[g][k]);
        } else {
          t[g][k] = x[g].zi;
        }
      }
#pragma GCC unroll 2
      for (std::size_t g = 0; g < G; ++g) x[g].template turn<Forced>(hf[k]);
      if constexpr (Partial) {
        if (k + 1 == stop) {
#pragma GCC unroll 2
          for (std::size_t g = 0; g < G; ++g) x[g].store(a, m + 8 * g);
        }
      }
    }
    if constexpr (!Partial) {
#pragma GCC unroll 2
      for (std::size_t g = 0; g < G; ++g) x[g].store(a, m + 8 * g);
    }
#pragma GCC unroll 2
    for (std::size_t g = 0; g < G; ++g) add_group(m + 8 * (g + 1) == modes, t[g], sum);
  };
  const auto frame_group = [&]<bool Partial>(std::size_t f0, std::size_t stop) __attribute__((always_inline)) {
    const float* const hf = h + f0;
    Row sum;
    load_sum(f0, sum);
    for (std::size_t m = 0; m < modes; m += 16) pair.template operator()<Partial>(m, hf, stop, sum);
    store_sum(f0, sum);
  };
  std::size_t f0 = 0;
  for (; f0 + 8 <= frames; f0 += 8) frame_group.template operator()<false>(f0, 8);
  if (f0 < frames) frame_group.template operator()<true>(f0, frames - f0);
}

VORN_KNOCK_CLONES void turn_sum_knock_modes(bool stereo, bool forced, std::size_t count, std::size_t frames,
                                             const ModeLanes& a, const float* h, float* sum_l,
                                             float* sum_r) noexcept {
  if (stereo) {
    if (forced) {
      knock_mode_sums<true, true>(count, frames, a, h, sum_l, sum_r);
    } else {
      knock_mode_sums<false, true>(count, frames, a, h, sum_l, sum_r);
    }
  } else if (forced) {
    knock_mode_sums<true, false>(count, frames, a, h, sum_l, sum_r);
  } else {
    knock_mode_sums<false, false>(count, frames, a, h, sum_l, sum_r);
  }
}

// Eight rows of eight, `stride` apart, turned into eight columns: column k
// holds lane k of every row.
// The state whose noise value is exactly +0, for the bands that draw none
// from the image's stream.
constexpr std::uint32_t silent_state = 0x80000000u;
static_assert(static_cast<float>(silent_state >> 8) * (1.0f / 8388608.0f) - 1.0f == 0.0f);
constexpr std::array<std::uint32_t, KnockBank::max_bands> silent_states = [] {
  std::array<std::uint32_t, KnockBank::max_bands> s{};
  s.fill(silent_state);
  return s;
}();

inline void columns_of(const float* rows, std::size_t stride, Eight (&c)[8]) noexcept {
  // Eight loads written out: as a loop the compiler copies the rows through
  // the stack in halves, and the whole-row reads that follow wait on them.
  Eight r[8];
  std::memcpy(&r[0], rows, sizeof(Eight));
  std::memcpy(&r[1], rows + stride, sizeof(Eight));
  std::memcpy(&r[2], rows + 2 * stride, sizeof(Eight));
  std::memcpy(&r[3], rows + 3 * stride, sizeof(Eight));
  std::memcpy(&r[4], rows + 4 * stride, sizeof(Eight));
  std::memcpy(&r[5], rows + 5 * stride, sizeof(Eight));
  std::memcpy(&r[6], rows + 6 * stride, sizeof(Eight));
  std::memcpy(&r[7], rows + 7 * stride, sizeof(Eight));
  vorn_base::transpose8(r, c);
}

// Each frame's sums, `frames` a multiple of eight, added into `sum_l` and
// `sum_r`: per mode, in order, its terms from the rows, then per band its
// terms from theirs. Lanes past the last mode or band hold zeros, and a sum that starts
// at +0 is left as it is by a zero, so the whole groups add the same bits as
// the counted ones.
VORN_KNOCK_CLONES void sum_knock_frames(bool stereo, std::size_t frames, std::size_t modes, const float* mode_l,
                                         const float* mode_r, std::size_t bands,
                                         const float* band_1, const float* band_2, float* sum_l,
                                         float* sum_r) noexcept {
  for (std::size_t i = 0; i < frames; i += 8) {
    Eight l, r;
    std::memcpy(&l, sum_l + i, sizeof l);
    std::memcpy(&r, sum_r + i, sizeof r);
    for (std::size_t g = 0; g < modes; g += 8) {
      Eight c[8];
      columns_of(mode_l + i * modes + g, modes, c);
      for (std::size_t k = 0; k < 8; ++k) l += c[k];
      if (stereo) {
        columns_of(mode_r + i * modes + g, modes, c);
        for (std::size_t k = 0; k < 8; ++k) r += c[k];
      }
    }
    for (std::size_t g = 0; g < bands; g += 8) {
      Eight c[8];
      columns_of(band_1 + i * bands + g, bands, c);
      for (std::size_t k = 0; k < 8; ++k) l += c[k];
      if (stereo) {
        columns_of(band_2 + i * bands + g, bands, c);
        for (std::size_t k = 0; k < 8; ++k) r += c[k];
      }
    }
    std::memcpy(sum_l + i, &l, sizeof l);
    std::memcpy(sum_r + i, &r, sizeof r);
  }
}

struct BandLanes {
  float* c1_re[3];
  float* c1_im[3];
  float* c2_re[3];
  float* c2_im[3];
  const float* pole_re;
  const float* pole_im;
  const float* gain;
  float* envelope;
  const float* decay;
  const float* normalization;
  const float* image[4];
};

// Rows of each frame's `bands` terms before its turn, for a knock without
// an image: the cascade's output y1. The first `pulsing` frames of the run
// are in the pulse, with `c` its integral; e1 the noise states of each
// frame's bands, `stride1` apart. Lanes past the last band may read any
// state: their drive is a zero whatever the noise.
VORN_KNOCK_CLONES void turn_knock_bands(std::size_t bands, std::size_t frames, const BandLanes& a, std::size_t pulsing,
                                         const float* c, const std::uint32_t* e1, std::size_t stride1,
                                         float* row_1) noexcept {
  using Words = std::uint32_t __attribute__((vector_size(32)));
  // noise_value lane by lane: the shifted state fits 24 bits, so it converts
  // exactly from a signed lane too.
  const auto noise_of = [](const std::uint32_t* from, Eight& to) __attribute__((always_inline)) {
    Words w;
    std::memcpy(&w, from, sizeof w);
    to = __builtin_convertvector(__builtin_convertvector(w >> 8, EightInts), Eight) * (1.0f / 8388608.0f) - 1.0f;
  };
  Eight r1[3], i1[3];
  Eight pr, pi, g, env, decay, norm;
  for (std::size_t b = 0; b < bands; b += 8) {
    // Written out: as loops the compiler copies the state through the stack
    // in halves, and the whole-lane reads after them wait.
    std::memcpy(&r1[0], a.c1_re[0] + b, sizeof(Eight));
    std::memcpy(&r1[1], a.c1_re[1] + b, sizeof(Eight));
    std::memcpy(&r1[2], a.c1_re[2] + b, sizeof(Eight));
    std::memcpy(&i1[0], a.c1_im[0] + b, sizeof(Eight));
    std::memcpy(&i1[1], a.c1_im[1] + b, sizeof(Eight));
    std::memcpy(&i1[2], a.c1_im[2] + b, sizeof(Eight));
    std::memcpy(&pr, a.pole_re + b, sizeof pr);
    std::memcpy(&pi, a.pole_im + b, sizeof pi);
    std::memcpy(&g, a.gain + b, sizeof g);
    std::memcpy(&env, a.envelope + b, sizeof env);
    std::memcpy(&decay, a.decay + b, sizeof decay);
    std::memcpy(&norm, a.normalization + b, sizeof norm);
    for (std::size_t f = 0; f < frames; ++f) {
      std::memcpy(row_1 + f * bands + b, &i1[2], sizeof(Eight));
      const float cf = c[f];
      const Eight integral = {cf, cf, cf, cf, cf, cf, cf, cf};
      env = f < pulsing ? g * integral : env * decay;
      const Eight d = env * norm;
      Eight n1;
      noise_of(e1 + f * stride1 + b, n1);
      const Eight drive = n1 * d;
      const Eight x0 = r1[0], y0 = i1[0], x1 = r1[1], y1 = i1[1], x2 = r1[2], y2 = i1[2];
      r1[2] = x2 * pr - y2 * pi + x1;
      i1[2] = x2 * pi + y2 * pr + y1;
      r1[1] = x1 * pr - y1 * pi + x0;
      i1[1] = x1 * pi + y1 * pr + y0;
      r1[0] = x0 * pr - y0 * pi + drive;
      i1[0] = x0 * pi + y0 * pr;
    }
    std::memcpy(a.c1_re[0] + b, &r1[0], sizeof(Eight));
    std::memcpy(a.c1_re[1] + b, &r1[1], sizeof(Eight));
    std::memcpy(a.c1_re[2] + b, &r1[2], sizeof(Eight));
    std::memcpy(a.c1_im[0] + b, &i1[0], sizeof(Eight));
    std::memcpy(a.c1_im[1] + b, &i1[1], sizeof(Eight));
    std::memcpy(a.c1_im[2] + b, &i1[2], sizeof(Eight));
    std::memcpy(a.envelope + b, &env, sizeof env);
  }
}

// The bands with an image: a band's two cascades share its pole, so they
// turn side by side in one register of sixteen lanes, the first cascade in
// the low half, lane by lane the arithmetic of `turn_knock_bands`; so do the
// envelope, held in both halves, and the noise of the two streams (e2, a
// state whose noise is exactly zero for a band that is not decorrelated).
// Rows: y1 * b0 in `row_1` (left) and (b2 * y1, plus b3 * y2 where the band
// is decorrelated) * b1 in `row_2` (right).
VORN_KNOCK_CLONES void turn_knock_band_pairs(std::size_t bands, std::size_t frames, const BandLanes& a,
                                              std::size_t pulsing, const float* c, const std::uint32_t* e1,
                                              std::size_t stride1, const std::uint32_t* e2, std::size_t stride2,
                                              float* row_1, float* row_2) noexcept {
  using Words = std::uint32_t __attribute__((vector_size(32)));
  using SixteenWords = std::uint32_t __attribute__((vector_size(64)));
  using SixteenInts = std::int32_t __attribute__((vector_size(64)));
  const auto noise_of = [](const std::uint32_t* lo, const std::uint32_t* hi, Sixteen& to)
                            __attribute__((always_inline)) {
    Words x, y;
    std::memcpy(&x, lo, sizeof x);
    std::memcpy(&y, hi, sizeof y);
    const SixteenWords w = __builtin_shufflevector(x, y, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    to = __builtin_convertvector(__builtin_convertvector(w >> 8, SixteenInts), Sixteen) * (1.0f / 8388608.0f) - 1.0f;
  };
  const auto halves = [](const Sixteen& v, Eight& lo, Eight& hi) __attribute__((always_inline)) {
    lo = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
    hi = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  };
  for (std::size_t b = 0; b < bands; b += 8) {
    Sixteen sr[3], si[3];
    side_by_side(a.c1_re[0] + b, a.c2_re[0] + b, sr[0]);
    side_by_side(a.c1_re[1] + b, a.c2_re[1] + b, sr[1]);
    side_by_side(a.c1_re[2] + b, a.c2_re[2] + b, sr[2]);
    side_by_side(a.c1_im[0] + b, a.c2_im[0] + b, si[0]);
    side_by_side(a.c1_im[1] + b, a.c2_im[1] + b, si[1]);
    side_by_side(a.c1_im[2] + b, a.c2_im[2] + b, si[2]);
    Sixteen pr, pi, g, env, decay, norm;
    side_by_side(a.pole_re + b, a.pole_re + b, pr);
    side_by_side(a.pole_im + b, a.pole_im + b, pi);
    side_by_side(a.gain + b, a.gain + b, g);
    side_by_side(a.envelope + b, a.envelope + b, env);
    side_by_side(a.decay + b, a.decay + b, decay);
    side_by_side(a.normalization + b, a.normalization + b, norm);
    Eight b0, b1, b2, b3;
    std::memcpy(&b0, a.image[0] + b, sizeof b0);
    std::memcpy(&b1, a.image[1] + b, sizeof b1);
    std::memcpy(&b2, a.image[2] + b, sizeof b2);
    std::memcpy(&b3, a.image[3] + b, sizeof b3);
    // y1 * b0 and y2 * b3 in one product.
    Sixteen weights;
    join(b0, b3, weights);
    const EightInts decorrelated = b3 > 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
      const Sixteen products = si[2] * weights;
      Eight left, image_term, first, second;
      halves(products, left, image_term);
      halves(si[2], first, second);
      const Eight plain = b2 * first;
      const Eight mixed = plain + image_term;
      EightInts mixed_bits, plain_bits;
      std::memcpy(&mixed_bits, &mixed, sizeof mixed_bits);
      std::memcpy(&plain_bits, &plain, sizeof plain_bits);
      const EightInts mix_bits = (mixed_bits & decorrelated) | (plain_bits & ~decorrelated);
      Eight mix;
      std::memcpy(&mix, &mix_bits, sizeof mix);
      const Eight right = mix * b1;
      std::memcpy(row_1 + f * bands + b, &left, sizeof(Eight));
      std::memcpy(row_2 + f * bands + b, &right, sizeof(Eight));
      const float cf = c[f];
      env = f < pulsing ? g * cf : env * decay;
      Sixteen n;
      noise_of(e1 + f * stride1 + b, e2 + f * stride2 + b, n);
      const Sixteen drive = n * (env * norm);
      const Sixteen x0 = sr[0], y0 = si[0], x1 = sr[1], y1 = si[1], x2 = sr[2], y2 = si[2];
      sr[2] = x2 * pr - y2 * pi + x1;
      si[2] = x2 * pi + y2 * pr + y1;
      sr[1] = x1 * pr - y1 * pi + x0;
      si[1] = x1 * pi + y1 * pr + y0;
      sr[0] = x0 * pr - y0 * pi + drive;
      si[0] = x0 * pi + y0 * pr;
    }
    store_halves(sr[0], a.c1_re[0] + b, a.c2_re[0] + b);
    store_halves(sr[1], a.c1_re[1] + b, a.c2_re[1] + b);
    store_halves(sr[2], a.c1_re[2] + b, a.c2_re[2] + b);
    store_halves(si[0], a.c1_im[0] + b, a.c2_im[0] + b);
    store_halves(si[1], a.c1_im[1] + b, a.c2_im[1] + b);
    store_halves(si[2], a.c1_im[2] + b, a.c2_im[2] + b);
    Eight e, unused;
    halves(env, e, unused);
    std::memcpy(a.envelope + b, &e, sizeof e);
  }
}

// `turn_knock_band_pairs` where registers hold eight floats: the two
// cascades of a band group turn side by side as two sets of eight lanes, one
// envelope drives both, and the pulse's frames and the decay's go through
// separate loops, so that the states stay in the sixteen registers and no
// half of a register goes through memory. Lane by lane the same arithmetic.
VORN_TARGET_CLONES void turn_knock_band_pairs_narrow(std::size_t bands, std::size_t frames, const BandLanes& a,
                                                     std::size_t pulsing, const float* c, const std::uint32_t* e1,
                                                     std::size_t stride1, const std::uint32_t* e2,
                                                     std::size_t stride2, float* row_1, float* row_2) noexcept {
  using Words = std::uint32_t __attribute__((vector_size(32)));
  const auto noise_of = [](const std::uint32_t* from, Eight& to) __attribute__((always_inline)) {
    Words w;
    std::memcpy(&w, from, sizeof w);
    to = __builtin_convertvector(__builtin_convertvector(w >> 8, EightInts), Eight) * (1.0f / 8388608.0f) - 1.0f;
  };
  const auto turn = [](Eight (&sr)[3], Eight (&si)[3], const Eight& pr, const Eight& pi, const Eight& drive)
                        __attribute__((always_inline)) {
    const Eight x0 = sr[0], y0 = si[0], x1 = sr[1], y1 = si[1], x2 = sr[2], y2 = si[2];
    sr[2] = x2 * pr - y2 * pi + x1;
    si[2] = x2 * pi + y2 * pr + y1;
    sr[1] = x1 * pr - y1 * pi + x0;
    si[1] = x1 * pi + y1 * pr + y0;
    sr[0] = x0 * pr - y0 * pi + drive;
    si[0] = x0 * pi + y0 * pr;
  };
  for (std::size_t b = 0; b < bands; b += 8) {
    Eight r1[3], i1[3], r2[3], i2[3];
    std::memcpy(&r1[0], a.c1_re[0] + b, sizeof(Eight));
    std::memcpy(&r1[1], a.c1_re[1] + b, sizeof(Eight));
    std::memcpy(&r1[2], a.c1_re[2] + b, sizeof(Eight));
    std::memcpy(&i1[0], a.c1_im[0] + b, sizeof(Eight));
    std::memcpy(&i1[1], a.c1_im[1] + b, sizeof(Eight));
    std::memcpy(&i1[2], a.c1_im[2] + b, sizeof(Eight));
    std::memcpy(&r2[0], a.c2_re[0] + b, sizeof(Eight));
    std::memcpy(&r2[1], a.c2_re[1] + b, sizeof(Eight));
    std::memcpy(&r2[2], a.c2_re[2] + b, sizeof(Eight));
    std::memcpy(&i2[0], a.c2_im[0] + b, sizeof(Eight));
    std::memcpy(&i2[1], a.c2_im[1] + b, sizeof(Eight));
    std::memcpy(&i2[2], a.c2_im[2] + b, sizeof(Eight));
    Eight pr, pi, g, env, decay, norm, b0, b1, b2, b3;
    std::memcpy(&pr, a.pole_re + b, sizeof pr);
    std::memcpy(&pi, a.pole_im + b, sizeof pi);
    std::memcpy(&g, a.gain + b, sizeof g);
    std::memcpy(&env, a.envelope + b, sizeof env);
    std::memcpy(&decay, a.decay + b, sizeof decay);
    std::memcpy(&norm, a.normalization + b, sizeof norm);
    std::memcpy(&b0, a.image[0] + b, sizeof b0);
    std::memcpy(&b1, a.image[1] + b, sizeof b1);
    std::memcpy(&b2, a.image[2] + b, sizeof b2);
    std::memcpy(&b3, a.image[3] + b, sizeof b3);
    const EightInts decorrelated = b3 > 0.0f;
    const auto frame = [&](std::size_t f) __attribute__((always_inline)) {
      const Eight left = i1[2] * b0;
      const Eight plain = b2 * i1[2];
      const Eight mixed = plain + i2[2] * b3;
      EightInts mixed_bits, plain_bits;
      std::memcpy(&mixed_bits, &mixed, sizeof mixed_bits);
      std::memcpy(&plain_bits, &plain, sizeof plain_bits);
      const EightInts mix_bits = (mixed_bits & decorrelated) | (plain_bits & ~decorrelated);
      Eight mix;
      std::memcpy(&mix, &mix_bits, sizeof mix);
      const Eight right = mix * b1;
      std::memcpy(row_1 + f * bands + b, &left, sizeof(Eight));
      std::memcpy(row_2 + f * bands + b, &right, sizeof(Eight));
      const Eight d = env * norm;
      Eight n1, n2;
      noise_of(e1 + f * stride1 + b, n1);
      noise_of(e2 + f * stride2 + b, n2);
      turn(r1, i1, pr, pi, n1 * d);
      turn(r2, i2, pr, pi, n2 * d);
    };
    std::size_t f = 0;
    for (; f < pulsing; ++f) {
      const float cf = c[f];
      env = g * cf;
      frame(f);
    }
    for (; f < frames; ++f) {
      env = env * decay;
      frame(f);
    }
    std::memcpy(a.c1_re[0] + b, &r1[0], sizeof(Eight));
    std::memcpy(a.c1_re[1] + b, &r1[1], sizeof(Eight));
    std::memcpy(a.c1_re[2] + b, &r1[2], sizeof(Eight));
    std::memcpy(a.c1_im[0] + b, &i1[0], sizeof(Eight));
    std::memcpy(a.c1_im[1] + b, &i1[1], sizeof(Eight));
    std::memcpy(a.c1_im[2] + b, &i1[2], sizeof(Eight));
    std::memcpy(a.c2_re[0] + b, &r2[0], sizeof(Eight));
    std::memcpy(a.c2_re[1] + b, &r2[1], sizeof(Eight));
    std::memcpy(a.c2_re[2] + b, &r2[2], sizeof(Eight));
    std::memcpy(a.c2_im[0] + b, &i2[0], sizeof(Eight));
    std::memcpy(a.c2_im[1] + b, &i2[1], sizeof(Eight));
    std::memcpy(a.c2_im[2] + b, &i2[2], sizeof(Eight));
    std::memcpy(a.envelope + b, &env, sizeof env);
  }
}

// `n` floats eight at a time, then one at a time. GCC turns a counted copy
// loop into a string move, whose start-up costs more than a few dozen floats.
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noinline, gnu::optimize("no-tree-loop-distribute-patterns")]]
#endif
void copy_floats(const float* from, std::size_t n, float* to) noexcept {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    Eight v;
    std::memcpy(&v, from + k, sizeof v);
    std::memcpy(to + k, &v, sizeof v);
  }
  for (; k < n; ++k) to[k] = from[k];
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
const bool wide_knock = vorn_base::cpu_has_avx512f();
#else
constexpr bool wide_knock = false;
#endif

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
// Where registers hold eight floats the lagged channel is added straight from
// the line and from the run's own sums, and the run goes into the line after
// the line's reads: no copy of the delayed frames is written to be read back
// at once, which costs each read that spans the copy's stores a wait.
const bool eight_lag = !wide_knock && vorn_base::cpu_has_avx2_fma();

// to[k] += from[k] for k < n.
VORN_AVX2 [[gnu::always_inline]] inline void add_floats_avx2(const float* from, std::size_t n, float* to) noexcept {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    Eight a, b;
    std::memcpy(&a, to + k, sizeof a);
    std::memcpy(&b, from + k, sizeof b);
    a += b;
    std::memcpy(to + k, &a, sizeof a);
  }
  for (; k < n; ++k) to[k] += from[k];
}

// `copy_floats` in whole registers: the reads then match the sums' stores
// one to one and take their data from them.
VORN_AVX2 [[gnu::always_inline]] inline void copy_floats_avx2(const float* from, std::size_t n, float* to) noexcept {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    Eight v;
    std::memcpy(&v, from + k, sizeof v);
    std::memcpy(to + k, &v, sizeof v);
  }
  for (; k < n; ++k) to[k] = from[k];
}

// Adds `count` frames of `direct` into `out` and of `lagged`, `length`
// frames late, into `late`, the line at `write` holding the frames before;
// returns the line's next write position.
VORN_AVX2 std::uint32_t add_lagged_avx2(const float* direct, const float* lagged, std::size_t count, float* out,
                                        float* late, float* line, std::uint32_t write,
                                        std::uint32_t length) noexcept {
  constexpr std::uint32_t size = KnockBank::lag_size;
  add_floats_avx2(direct, count, out);
  if (length == 0) {
    add_floats_avx2(lagged, count, late);
    return write;
  }
  const std::size_t early = std::min<std::size_t>(length, count);
  const std::uint32_t read = (write + size - length) % size;
  const std::size_t first = std::min<std::size_t>(early, size - read);
  add_floats_avx2(line + read, first, late);
  add_floats_avx2(line, early - first, late + first);
  add_floats_avx2(lagged, count - early, late + early);
  // Past every read of the line: a lag near its whole length writes where
  // the run's first frames were read.
  const std::size_t until_end = std::min<std::size_t>(count, size - write);
  copy_floats_avx2(lagged, until_end, line + write);
  copy_floats_avx2(lagged + until_end, count - until_end, line);
  return static_cast<std::uint32_t>((write + count) % size);
}
#else
constexpr bool eight_lag = false;
#endif

}  // namespace

bool KnockBank::wide_lanes_here() noexcept { return wide_knock; }

template <bool Stereo>
void KnockBank::render(float* left, float* right, std::size_t from, std::size_t frames) noexcept {
  const std::size_t modes = round8(mode_count);
  const std::size_t bands = band_count;
  const std::size_t band_lanes = round8(bands);
  const ModeLanes mode_lanes{re.data(),      im.data(),      pole_re.data(),
                             pole_im.data(), gain.data(),
                             {image[0].data(), image[1].data(), image[2].data(), image[3].data()}};
  const BandLanes band_lanes_of{{c1_re[0].data(), c1_re[1].data(), c1_re[2].data()},
                                {c1_im[0].data(), c1_im[1].data(), c1_im[2].data()},
                                {c2_re[0].data(), c2_re[1].data(), c2_re[2].data()},
                                {c2_im[0].data(), c2_im[1].data(), c2_im[2].data()},
                                band_pole_re.data(),
                                band_pole_im.data(),
                                band_gain.data(),
                                envelope.data(),
                                envelope_decay.data(),
                                normalization.data(),
                                {band_image[0].data(), band_image[1].data(), band_image[2].data(),
                                 band_image[3].data()}};
  // Only the first `count` rows of each are written and read.
  alignas(32) float h[run_frames], c[run_frames];
  alignas(32) float mode_l[mode_rows], mode_r[mode_rows];
  alignas(32) float band_l[band_rows], band_r[band_rows];
  // In the sixteen-lane form even counts of groups sum their modes in the
  // turn; the others leave rows for `sum_knock_frames`.
  const bool fused = wide_lanes && fused_sums && modes % 16 == 0;
  std::size_t longest = run_frames;
  if (!fused && modes > 0) longest = std::min(longest, mode_rows / modes);
  if (bands > 0) longest = std::min(longest, band_rows / band_lanes);
  longest = longest / 8 * 8;

  // Each decorrelated band's place among them in a frame's image draws;
  // `decorrelated` for the others, which draw none.
  std::array<std::uint8_t, max_bands> draw_of;
  std::size_t decorrelated = 0;
  if constexpr (Stereo) {
    for (std::size_t b = 0; b < bands; ++b) {
      draw_of[b] = static_cast<std::uint8_t>(band_image[3][b] > 0.0f ? decorrelated++ : max_bands);
    }
    for (std::size_t b = 0; b < bands; ++b) draw_of[b] = static_cast<std::uint8_t>(std::min<std::size_t>(draw_of[b], decorrelated));
  }
  for (std::size_t at = from; at < frames;) {
    const std::size_t count = std::min(longest, frames - at);
    const std::size_t whole = round8(count);
    // The force pulse. Once both the pulse and the board's arrival are over
    // every frame's force is zero and only the arrival's count moves.
    std::size_t pulsing = 0;
    const bool forced =
        pulse_position < pulse_frames ||
        (arrival_frames != 0 && static_cast<std::uint64_t>(arrival_position) <
                                    static_cast<std::uint64_t>(arrival_frames) + pulse_frames);
    if (!forced) {
      // Eight at a time: a fill of a counted length becomes a string store,
      // whose start-up costs more than the floats.
      for (std::size_t i = 0; i < whole; i += 8) {
        std::fill_n(h + i, 8, 0.0f);
        std::fill_n(c + i, 8, 0.0f);
      }
      if (arrival_frames != 0) {
        arrival_position = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(UINT32_MAX, static_cast<std::uint64_t>(arrival_position) + count));
      }
    }
    for (std::size_t i = 0; forced && i < count; ++i) {
      float hf = 0.0f, cf = 0.0f;
      if (pulse_position < pulse_frames) {
        const double n = static_cast<double>(pulse_frames);
        const double x = (static_cast<double>(pulse_position) + 0.5) / n;
        hf = static_cast<float>((1.0 - std::cos(two_pi * x)) / n);
        cf = static_cast<float>(x - std::sin(two_pi * x) / two_pi);
        ++pulse_position;
        pulsing = i + 1;
      }
      if (arrival_frames != 0) {
        const std::uint32_t t = arrival_position;
        if (arrival_position != UINT32_MAX) ++arrival_position;
        const double a = static_cast<double>(arrival_frames), n = static_cast<double>(pulse_frames);
        if (t < arrival_frames) {
          hf = static_cast<float>((1.0 - std::cos(two_pi * (static_cast<double>(t) + 0.5) / a)) *
                                  static_cast<double>(board_share) / a);
        } else if (static_cast<std::uint64_t>(t) < static_cast<std::uint64_t>(arrival_frames) + pulse_frames) {
          hf = static_cast<float>((1.0 - std::cos(two_pi * (static_cast<double>(t - arrival_frames) + 0.5) / n)) *
                                  (1.0 - static_cast<double>(board_share)) / n);
        } else {
          hf = 0.0f;
        }
      }
      h[i] = hf;
      c[i] = cf;
    }

    // The fused sums turn a run's last eight frames whole: past the run the
    // force reads +0.
    if (forced) std::fill(h + count, h + whole, 0.0f);
    alignas(32) float sum_l[run_frames], sum_r[run_frames];
    for (std::size_t i = 0; i < whole; i += 8) {
      std::fill_n(sum_l + i, 8, 0.0f);
      std::fill_n(sum_r + i, 8, 0.0f);
    }
    if (modes > 0) {
      if (fused) {
        turn_sum_knock_modes(Stereo, forced, mode_count, count, mode_lanes, h, sum_l, sum_r);
      } else {
        turn_knock_modes(Stereo, forced, modes, count, mode_lanes, h, mode_l, mode_r);
      }
    }

    if (bands > 0) {
      // The noise in the order it is heard, frame by frame and band by band;
      // the image's stream feeds only the decorrelated bands.
      const std::uint32_t* e1 = ahead1.take(noise1, count * bands);
      const std::uint32_t* e2 = silent_states.data();
      std::size_t stride2 = 0;
      alignas(32) std::uint32_t scattered[band_rows];
      if constexpr (Stereo) {
        if (decorrelated == bands) {
          e2 = ahead2.take(noise2, count * bands);
          stride2 = bands;
        } else if (decorrelated > 0) {
          const std::uint32_t* drawn = ahead2.take(noise2, count * decorrelated);
          for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t* n2 = scattered + i * band_lanes;
            for (std::size_t b = 0; b < bands; ++b) {
              const std::uint32_t v = drawn[i * decorrelated + std::min<std::size_t>(draw_of[b], decorrelated - 1)];
              n2[b] = draw_of[b] < decorrelated ? v : silent_state;
            }
            for (std::size_t b = bands; b < band_lanes; ++b) n2[b] = silent_state;
          }
          e2 = scattered;
          stride2 = band_lanes;
        }
      }
      if constexpr (Stereo) {
        if (wide_lanes) {
          turn_knock_band_pairs(band_lanes, count, band_lanes_of, pulsing, c, e1, bands, e2, stride2, band_l,
                                band_r);
        } else {
          turn_knock_band_pairs_narrow(band_lanes, count, band_lanes_of, pulsing, c, e1, bands, e2, stride2, band_l,
                                       band_r);
        }
      } else {
        turn_knock_bands(band_lanes, count, band_lanes_of, pulsing, c, e1, bands, band_l);
      }
    }

    // A run that ends inside a group of eight frames: the rows past its end
    // read as zeros, and their sums are not used.
    for (std::size_t i = count; i < whole; ++i) {
      if (!fused) {
        std::fill_n(mode_l + i * modes, modes, 0.0f);
        std::fill_n(mode_r + i * modes, modes, 0.0f);
      }
      std::fill_n(band_l + i * band_lanes, band_lanes, 0.0f);
      std::fill_n(band_r + i * band_lanes, band_lanes, 0.0f);
    }
    sum_knock_frames(Stereo, whole, fused ? 0 : modes, mode_l, mode_r, bands > 0 ? band_lanes : 0, band_l, band_r,
                     sum_l, sum_r);

    if constexpr (Stereo) {
      // The lag read in the same pass as the adds: written back into the
      // sums, its single floats would stall the wide reads that follow.
      float* const lo = left + at;
      float* const ro = right + at;
      std::uint32_t w = lag_write;
      const std::uint32_t back = lag_size - lag_length;
      if (eight_lag && !wide_lanes) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
        w = lag_on_right ? add_lagged_avx2(sum_l, sum_r, count, lo, ro, lag_line.data(), w, lag_length)
                         : add_lagged_avx2(sum_r, sum_l, count, ro, lo, lag_line.data(), w, lag_length);
#endif
      } else if (lag_length == 0) {
        for (std::size_t i = 0; i < count; ++i) {
          lo[i] += sum_l[i];
          ro[i] += sum_r[i];
        }
      } else {
        // The line read and written a stretch at a time: a stretch no
        // longer than the lag never reads what it writes.
        float* const lagged = lag_on_right ? sum_r : sum_l;
        alignas(32) float delayed[run_frames];
        for (std::size_t i = 0; i < count;) {
          const std::size_t n = std::min<std::size_t>(lag_length, count - i);
          const std::uint32_t read = (w + back) % lag_size;
          const std::size_t read_first = std::min<std::size_t>(n, lag_size - read);
          copy_floats(lag_line.data() + read, read_first, delayed + i);
          copy_floats(lag_line.data(), n - read_first, delayed + i + read_first);
          const std::size_t write_first = std::min<std::size_t>(n, lag_size - w);
          copy_floats(lagged + i, write_first, lag_line.data() + w);
          copy_floats(lagged + i + write_first, n - write_first, lag_line.data());
          w = static_cast<std::uint32_t>((w + n) % lag_size);
          i += n;
        }
        const float* const l_in = lag_on_right ? sum_l : delayed;
        const float* const r_in = lag_on_right ? delayed : sum_r;
        for (std::size_t i = 0; i < count; ++i) {
          lo[i] += l_in[i];
          ro[i] += r_in[i];
        }
      }
      lag_write = w;
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        left[at + i] += sum_l[i];
        right[at + i] += sum_l[i];
      }
    }
    at += count;
  }
}

void KnockBank::render_add_stereo(float* left, std::size_t frames, float* right, std::size_t right_length) noexcept {
  frames = std::min(frames, right_length);
  if (empty() || onset_countdown == held) return;
  const std::size_t skip = std::min<std::size_t>(frames, onset_countdown);
  onset_countdown -= static_cast<std::uint32_t>(skip);
  if (has_image) {
    render<true>(left, right, skip, frames);
  } else {
    render<false>(left, right, skip, frames);
  }
  const bool pulse_done = pulse_position >= pulse_frames;
  const bool arrival_done = arrival_frames == 0 || static_cast<std::uint64_t>(arrival_position) >=
                                                       static_cast<std::uint64_t>(arrival_frames) + pulse_frames;
  if (pulse_done && arrival_done && !inside_voice) cull();
}

void KnockBank::clear() noexcept {
  zero_modes(0, mode_count);
  zero_bands(0, band_count);
  mode_count = 0;
  band_count = 0;
  onset_countdown = 0;
  board_share = 1.0f;
}

void KnockBank::cull() noexcept {
  std::size_t n = mode_count;
  for (std::size_t i = 0; i < n;) {
    if (re[i] * re[i] + im[i] * im[i] < 1e-14f) {
      --n;
      re[i] = re[n];
      im[i] = im[n];
      pole_re[i] = pole_re[n];
      pole_im[i] = pole_im[n];
      gain[i] = gain[n];
      for (auto& row : image) row[i] = row[n];
    } else {
      ++i;
    }
  }
  zero_modes(n, mode_count);
  mode_count = n;

  auto quiet = [&](std::size_t b) {
    if (!(envelope[b] < 1e-7f)) return false;
    for (std::size_t s = 0; s < 3; ++s) {
      if (c1_re[s][b] * c1_re[s][b] + c1_im[s][b] * c1_im[s][b] >= 1e-14f) return false;
      if (c2_re[s][b] * c2_re[s][b] + c2_im[s][b] * c2_im[s][b] >= 1e-14f) return false;
    }
    return true;
  };
  std::size_t k = band_count;
  for (std::size_t b = 0; b < k;) {
    if (quiet(b)) {
      --k;
      for (std::size_t s = 0; s < 3; ++s) {
        c1_re[s][b] = c1_re[s][k];
        c1_im[s][b] = c1_im[s][k];
        c2_re[s][b] = c2_re[s][k];
        c2_im[s][b] = c2_im[s][k];
      }
      band_pole_re[b] = band_pole_re[k];
      band_pole_im[b] = band_pole_im[k];
      band_gain[b] = band_gain[k];
      envelope[b] = envelope[k];
      envelope_decay[b] = envelope_decay[k];
      normalization[b] = normalization[k];
      for (auto& row : band_image) row[b] = row[k];
    } else {
      ++b;
    }
  }
  zero_bands(k, band_count);
  band_count = k;
}

}  // namespace vorn_dsp::resonator_piano
