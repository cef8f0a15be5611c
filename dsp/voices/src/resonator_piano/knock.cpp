#include "dsp/voices/src/resonator_piano/knock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/src/saturate.h"
#include "base/src/lanes.h"
#include "base/src/seed.h"
#include "base/src/target_clones.h"

namespace vorn_dsp::resonator_piano {
namespace {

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

inline float draw(std::uint32_t& x) noexcept {
  x = vorn_base::xorshift32(x);
  return static_cast<float>(x >> 8) * (1.0f / 8388608.0f) - 1.0f;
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

// One frame of every mode, eight to a group: each mode's share of the
// output, from its state before the update, then the turn by its pole with
// the force on the real part. The shares are summed later in mode order, so
// the lanes here are independent: the AVX2 build does in one instruction what
// the baseline does in two, with the same bits.
struct ModeRows {
  float* re;
  float* im;
  const float* pole_re;
  const float* pole_im;
  const float* gain;
  const float* image0;
  const float* image1;
  const float* image2;
  const float* image3;
};

using vorn_base::Eight;
using vorn_base::EightInts;

VORN_TARGET_CLONES void turn(bool stereo, std::size_t groups, std::size_t frames, const ModeRows& a,
                             const float* force, std::size_t stride, float* left, float* right) noexcept {
  Eight zr, zi, pr, pi, g, i0, i1, i2, i3, h;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t k = 0; k < 8; ++k) h[k] = force[f];
    float* row_l = left + f * stride;
    float* row_r = stereo ? right + f * stride : nullptr;
    for (std::size_t m = 0; m < groups; m += 8) {
      std::memcpy(&zr, a.re + m, sizeof zr);
      std::memcpy(&zi, a.im + m, sizeof zi);
      std::memcpy(&pr, a.pole_re + m, sizeof pr);
      std::memcpy(&pi, a.pole_im + m, sizeof pi);
      std::memcpy(&g, a.gain + m, sizeof g);
      if (stereo) {
        std::memcpy(&i0, a.image0 + m, sizeof i0);
        std::memcpy(&i1, a.image1 + m, sizeof i1);
        std::memcpy(&i2, a.image2 + m, sizeof i2);
        std::memcpy(&i3, a.image3 + m, sizeof i3);
        const Eight l = zr * i0 + zi * i1;
        const Eight r = zr * i2 + zi * i3;
        std::memcpy(row_l + m, &l, sizeof l);
        std::memcpy(row_r + m, &r, sizeof r);
      } else {
        std::memcpy(row_l + m, &zi, sizeof zi);
      }
      const Eight nr = zr * pr - zi * pi + g * h;
      const Eight ni = zr * pi + zi * pr;
      std::memcpy(a.re + m, &nr, sizeof nr);
      std::memcpy(a.im + m, &ni, sizeof ni);
    }
  }
}

// One frame of every noise band, eight to a group, from draws already made
// in band order: each band's share of the output from its states before the
// update, its envelope, then both cascades. Entries past the last band are
// zero and draw zero, so they stay zero.
struct BandRows {
  std::array<std::array<float, KnockBank::max_bands>, 3>* c1_re;
  std::array<std::array<float, KnockBank::max_bands>, 3>* c1_im;
  std::array<std::array<float, KnockBank::max_bands>, 3>* c2_re;
  std::array<std::array<float, KnockBank::max_bands>, 3>* c2_im;
  const float* pole_re;
  const float* pole_im;
  const float* gain;
  float* envelope;
  const float* decay;
  const float* normalization;
  const float* image0;
  const float* image1;
  const float* image2;
  const float* image3;
};

VORN_TARGET_CLONES void step_bands(bool stereo, std::size_t groups, const BandRows& a, const float* draws1,
                                   const float* draws2, bool pulsing, float cumulative, float* left,
                                   float* right) noexcept {
  Eight c;
  for (std::size_t k = 0; k < 8; ++k) c[k] = cumulative;
  Eight pr, pi, y1, y2, i0, i1, i2, i3, g, e, k, n, d, e1, e2;
  Eight r0, q0, r1, q1, r2, q2, out;
  for (std::size_t b = 0; b < groups; b += 8) {
    std::memcpy(&pr, a.pole_re + b, sizeof pr);
    std::memcpy(&pi, a.pole_im + b, sizeof pi);
    std::memcpy(&y1, (*a.c1_im)[2].data() + b, sizeof y1);
    if (stereo) {
      std::memcpy(&i0, a.image0 + b, sizeof i0);
      std::memcpy(&i1, a.image1 + b, sizeof i1);
      std::memcpy(&i2, a.image2 + b, sizeof i2);
      std::memcpy(&i3, a.image3 + b, sizeof i3);
      std::memcpy(&y2, (*a.c2_im)[2].data() + b, sizeof y2);
      out = y1 * i0;
      std::memcpy(left + b, &out, sizeof out);
      // The second generator's noise only where the band draws it.
      const Eight plain = i2 * y1;
      const Eight mixed = plain + i3 * y2;
      const EightInts decorrelated = i3 > Eight{};
      EightInts with, without;
      std::memcpy(&with, &mixed, sizeof with);
      std::memcpy(&without, &plain, sizeof without);
      const EightInts bits = (decorrelated & with) | (~decorrelated & without);
      Eight mix;
      std::memcpy(&mix, &bits, sizeof mix);
      out = mix * i1;
      std::memcpy(right + b, &out, sizeof out);
    } else {
      std::memcpy(left + b, &y1, sizeof y1);
    }
    if (pulsing) {
      std::memcpy(&g, a.gain + b, sizeof g);
      e = g * c;
    } else {
      std::memcpy(&e, a.envelope + b, sizeof e);
      std::memcpy(&k, a.decay + b, sizeof k);
      e = e * k;
    }
    std::memcpy(a.envelope + b, &e, sizeof e);
    std::memcpy(&n, a.normalization + b, sizeof n);
    d = e * n;
    std::memcpy(&e1, draws1 + b, sizeof e1);
    std::memcpy(&e2, draws2 + b, sizeof e2);
    for (int cascade = 0; cascade < (stereo ? 2 : 1); ++cascade) {
      auto& sr = cascade == 0 ? *a.c1_re : *a.c2_re;
      auto& si = cascade == 0 ? *a.c1_im : *a.c2_im;
      const Eight drive = (cascade == 0 ? e1 : e2) * d;
      std::memcpy(&r0, sr[0].data() + b, sizeof r0);
      std::memcpy(&q0, si[0].data() + b, sizeof q0);
      std::memcpy(&r1, sr[1].data() + b, sizeof r1);
      std::memcpy(&q1, si[1].data() + b, sizeof q1);
      std::memcpy(&r2, sr[2].data() + b, sizeof r2);
      std::memcpy(&q2, si[2].data() + b, sizeof q2);
      out = r2 * pr - q2 * pi + r1;
      std::memcpy(sr[2].data() + b, &out, sizeof out);
      out = r2 * pi + q2 * pr + q1;
      std::memcpy(si[2].data() + b, &out, sizeof out);
      out = r1 * pr - q1 * pi + r0;
      std::memcpy(sr[1].data() + b, &out, sizeof out);
      out = r1 * pi + q1 * pr + q0;
      std::memcpy(si[1].data() + b, &out, sizeof out);
      out = r0 * pr - q0 * pi + drive;
      std::memcpy(sr[0].data() + b, &out, sizeof out);
      out = r0 * pi + q0 * pr;
      std::memcpy(si[0].data() + b, &out, sizeof out);
    }
  }
}

// Sums each row of shares from its first entry to its last, one running sum
// per frame as the plain loop would; four frames side by side keep four
// independent sums in flight.
void sum_rows(const float* rows, std::size_t stride, std::size_t width, std::size_t frames, float* out) noexcept {
  std::size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    const float* r0 = rows + f * stride;
    const float* r1 = r0 + stride;
    const float* r2 = r1 + stride;
    const float* r3 = r2 + stride;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t k = 0; k < width; ++k) {
      s0 += r0[k];
      s1 += r1[k];
      s2 += r2[k];
      s3 += r3[k];
    }
    out[f] = s0;
    out[f + 1] = s1;
    out[f + 2] = s2;
    out[f + 3] = s3;
  }
  for (; f < frames; ++f) {
    const float* r = rows + f * stride;
    float s = 0.0f;
    for (std::size_t k = 0; k < width; ++k) s += r[k];
    out[f] = s;
  }
}

template <bool Stereo>
void KnockBank::render(float* left, float* right, std::size_t from, std::size_t frames) noexcept {
  // Frames go in runs: the force of each frame first, then every mode's and
  // band's share of each frame, then the sums in the order the shares were
  // made (modes, then bands), then the lag.
  constexpr std::size_t run = 32;
  constexpr std::size_t stride = max_modes + max_bands;
  const std::size_t modes = round8(mode_count);
  const std::size_t bands = band_count;
  const std::size_t width = modes + bands;
  const ModeRows rows{re.data(),      im.data(),       pole_re.data(),
                      pole_im.data(),  gain.data(),  image[0].data(), image[1].data(), image[2].data(),
                      image[3].data()};
  const BandRows band_rows{&c1_re,        &c1_im,          &c2_re,          &c2_im,
                           band_pole_re.data(), band_pole_im.data(), band_gain.data(), envelope.data(),
                           envelope_decay.data(), normalization.data(), band_image[0].data(), band_image[1].data(),
                           band_image[2].data(), band_image[3].data()};
  alignas(32) float share_l[run * stride];
  alignas(32) float share_r[Stereo ? run * stride : 1];
  float force[run], cumulative[run];
  bool pulsing[run];
  float out_l[run], out_r[run];

  for (std::size_t base = from; base < frames; base += run) {
    const std::size_t count = std::min(run, frames - base);
    for (std::size_t i = 0; i < count; ++i) {
      // The force pulse.
      float h = 0.0f, c = 0.0f;
      pulsing[i] = pulse_position < pulse_frames;
      if (pulsing[i]) {
        const double n = static_cast<double>(pulse_frames);
        const double x = (static_cast<double>(pulse_position) + 0.5) / n;
        h = static_cast<float>((1.0 - std::cos(two_pi * x)) / n);
        c = static_cast<float>(x - std::sin(two_pi * x) / two_pi);
        ++pulse_position;
      }
      if (arrival_frames != 0) {
        const std::uint32_t t = arrival_position;
        if (arrival_position != UINT32_MAX) ++arrival_position;
        const double a = static_cast<double>(arrival_frames), n = static_cast<double>(pulse_frames);
        if (t < arrival_frames) {
          h = static_cast<float>((1.0 - std::cos(two_pi * (static_cast<double>(t) + 0.5) / a)) *
                                 static_cast<double>(board_share) / a);
        } else if (static_cast<std::uint64_t>(t) < static_cast<std::uint64_t>(arrival_frames) + pulse_frames) {
          h = static_cast<float>((1.0 - std::cos(two_pi * (static_cast<double>(t - arrival_frames) + 0.5) / n)) *
                                 (1.0 - static_cast<double>(board_share)) / n);
        } else {
          h = 0.0f;
        }
      }
      force[i] = h;
      cumulative[i] = c;
    }

    if (modes != 0) {
      turn(Stereo, modes, count, rows, force, stride, share_l, Stereo ? share_r : nullptr);
    }

    if (bands != 0) {
      const std::size_t groups = round8(bands);
      alignas(32) float draws1[max_bands] = {}, draws2[max_bands] = {};
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t b = 0; b < bands; ++b) {
          draws1[b] = draw(noise1);
          if (Stereo && band_image[3][b] > 0.0f) draws2[b] = draw(noise2);
        }
        step_bands(Stereo, groups, band_rows, draws1, draws2, pulsing[i], cumulative[i], share_l + i * stride + modes,
                   Stereo ? share_r + i * stride + modes : nullptr);
      }
    }

    sum_rows(share_l, stride, width, count, out_l);
    if constexpr (Stereo) sum_rows(share_r, stride, width, count, out_r);

    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t f = base + i;
      if constexpr (Stereo) {
        float l = out_l[i], r = out_r[i];
        if (lag_length != 0) {
          float& delayed = lag_on_right ? r : l;
          lag_line[lag_write] = delayed;
          delayed = lag_line[(lag_write + lag_size - lag_length) % lag_size];
          lag_write = (lag_write + 1) % lag_size;
        }
        left[f] += l;
        right[f] += r;
      } else {
        left[f] += out_l[i];
        right[f] += out_l[i];
      }
    }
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
