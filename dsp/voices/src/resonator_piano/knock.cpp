#include "dsp/voices/src/resonator_piano/knock.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/saturate.h"
#include "base/src/seed.h"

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

template <bool Stereo>
void KnockBank::render(float* left, float* right, std::size_t from, std::size_t frames) noexcept {
  const std::size_t modes = round8(mode_count);
  const std::size_t bands = band_count;
  for (std::size_t f = from; f < frames; ++f) {
    // The force pulse.
    float h = 0.0f, c = 0.0f;
    const bool pulsing = pulse_position < pulse_frames;
    if (pulsing) {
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

    float out_l = 0.0f, out_r = 0.0f;
    for (std::size_t m = 0; m < modes; ++m) {
      const float zr = re[m], zi = im[m];
      if constexpr (Stereo) {
        out_l += zr * image[0][m] + zi * image[1][m];
        out_r += zr * image[2][m] + zi * image[3][m];
      } else {
        out_l += zi;
      }
      re[m] = zr * pole_re[m] - zi * pole_im[m] + gain[m] * h;
      im[m] = zr * pole_im[m] + zi * pole_re[m];
    }

    for (std::size_t b = 0; b < bands; ++b) {
      const float e1 = draw(noise1);
      float e2 = 0.0f;
      const bool decorrelated = Stereo && band_image[3][b] > 0.0f;
      if (decorrelated) e2 = draw(noise2);
      const float y1 = c1_im[2][b];
      if constexpr (Stereo) {
        out_l += y1 * band_image[0][b];
        float mix = band_image[2][b] * y1;
        if (decorrelated) mix += band_image[3][b] * c2_im[2][b];
        out_r += mix * band_image[1][b];
      } else {
        out_l += y1;
      }
      envelope[b] = pulsing ? band_gain[b] * c : envelope[b] * envelope_decay[b];
      const float d = envelope[b] * normalization[b];
      const float pr = band_pole_re[b], pi = band_pole_im[b];
      auto cascade = [&](std::array<std::array<float, max_bands>, 3>& sr, std::array<std::array<float, max_bands>, 3>& si,
                         float drive) {
        const float r0 = sr[0][b], i0 = si[0][b], r1 = sr[1][b], i1 = si[1][b], r2 = sr[2][b], i2 = si[2][b];
        sr[2][b] = r2 * pr - i2 * pi + r1;
        si[2][b] = r2 * pi + i2 * pr + i1;
        sr[1][b] = r1 * pr - i1 * pi + r0;
        si[1][b] = r1 * pi + i1 * pr + i0;
        sr[0][b] = r0 * pr - i0 * pi + drive;
        si[0][b] = r0 * pi + i0 * pr;
      };
      cascade(c1_re, c1_im, e1 * d);
      if constexpr (Stereo) cascade(c2_re, c2_im, e2 * d);
    }

    if constexpr (Stereo) {
      if (lag_length != 0) {
        float& delayed = lag_on_right ? out_r : out_l;
        lag_line[lag_write] = delayed;
        delayed = lag_line[(lag_write + lag_size - lag_length) % lag_size];
        lag_write = (lag_write + 1) % lag_size;
      }
      left[f] += out_l;
      right[f] += out_r;
    } else {
      left[f] += out_l;
      right[f] += out_l;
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
