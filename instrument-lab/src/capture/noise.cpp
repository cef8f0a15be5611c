/*
 * Estimates a recording's background from its quietest frames and, separately, counts short
 * clicks. measure sums the power of each frame, sets digital silence aside and pools the quiet
 * frames into a mean and a median-based spectrum, from which level, bands and hiss follow. Hum
 * comes from a longer transform over the same quiet spans; it must be found before the tonal
 * check, which leaves hum lines out, and it is dropped again if the stretch is not clean. crackle
 * shares none of these results and works on the samples and note events. The time and bin
 * arithmetic assumes 48 kHz input.
 */
#include "instrument-lab/src/capture/noise.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::noise {

namespace {

// These constants have to change together: 2048 samples last 42.7 ms at 48 kHz, the hop is half of
// that, and the one-sided spectrum has 2048 / 2 + 1 = 1025 bins of 23.4375 Hz.
constexpr std::size_t frame = 2048;
constexpr std::size_t hop = 1024;
constexpr std::size_t bins = 1025;
constexpr double bin_hz = 48000.0 / 2048.0;
constexpr double rate = 48000.0;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The clamp turns zero power into -300 dB instead of minus infinity, so line fits and medians stay
// finite.
double db(double p) { return 10.0 * std::log10(std::max(p, 1e-30)); }

double window_power(std::span<const double> w) {
  double s = 0;
  for (double v : w) s += v * v;
  return s;
}

// Bin-wise spectrum of one frame: the left channel's, or the mean of both for a stereo signal.
std::vector<double> frame_spectrum(const Signal& signal, const dsp::Fft& fft, std::span<const double> w, double wp,
                                   std::size_t i) {
  // subspan does not check its range, so i must stay below the frame count that measure derives
  // from the mono length, and the channels must be as long as mono.
  const std::size_t at = i * hop;
  auto s = frame_power(fft, w, wp, std::span(signal.left).subspan(at, frame));
  if (signal.stereo) {
    const auto r = frame_power(fft, w, wp, std::span(signal.right).subspan(at, frame));
    for (std::size_t k = 0; k < s.size(); ++k) s[k] = (s[k] + r[k]) / 2.0;
  }
  return s;
}

struct Hiss_fit {
  double slope = nan, intercept = nan;
};

// With fewer than two points the line stays NaN. measure tests for that and falls back to the
// smoothed floor for the hiss level and to "unknown" for the colour.
Hiss_fit fit(std::span<const double> x, std::span<const double> y) {
  if (x.size() < 2) return {};
  const auto line = dsp::line_fit(x, y);
  return {line.slope, line.intercept};
}

// The candidate hum series of one mains frequency. excess runs parallel to accepted and holds
// linear power above the local floor; distinctive counts the harmonics that the other mains
// frequency cannot explain.
struct Family {
  std::vector<HumHarmonic> accepted;
  std::vector<double> excess;
  double prominence_sum = 0;
  std::size_t distinctive = 0;
};

}  // namespace

std::vector<double> third_octave_centres() {
  std::vector<double> out;
  for (int k = -16; k <= 13; ++k) out.push_back(1000.0 * std::pow(2.0, static_cast<double>(k) / 3.0));
  return out;
}

// Bins between DC and Nyquist are doubled because they also stand for their negative-frequency
// mirror. Dividing by transform size times window power makes the bin sum the window-weighted mean
// square of the samples, so a full-scale sine sums to about 0.5, or -3 dBFS.
std::vector<double> frame_power(const dsp::Fft& fft, std::span<const double> window, double wp,
                                std::span<const double> samples) {
  auto p = fft.power(window, samples);
  const double n = static_cast<double>(fft.size());
  const double norm = n * wp;
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = (k == 0 || k + 1 == p.size()) ? p[k] / norm : p[k] / norm * 2.0;
  return p;
}

NoiseFloor measure(const Signal& signal) {
  NoiseFloor out;
  const std::size_t n = signal.mono.size();
  // 2047 samples give no frame, 2048 give one and 3072 give two. The test also keeps the unsigned
  // subtraction from wrapping.
  const std::size_t frames = n < frame ? 0 : (n - frame) / hop + 1;
  const double limit = signal.bandwidth;
  const std::size_t lo = 1;
  // With 20 kHz of bandwidth or more this is bin 853, since 20000 / 23.4375 = 853.3.
  const std::size_t hi = std::min<std::size_t>(vorn_base::to_usize(std::floor(std::min(limit, 20000.0) / bin_hz)), 1024);
  const auto plan = dsp::Fft::shared(frame);
  const dsp::Fft& fft = *plan;
  const auto w = dsp::hann(frame);
  const double wp = window_power(w);

  std::vector<double> power(frames, 0.0);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = frame_spectrum(signal, fft, w, wp, i);
    double sum = 0;
    for (std::size_t k = lo; k <= hi && k < s.size(); ++k) sum += s[k];
    power[i] = sum;
  }
  std::vector<std::size_t> loud;
  std::size_t silent = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    // 1e-15 is -150 dBFS. Frames below it must stay out of the quantile, or padding with zeros
    // would pull the quiet threshold down to nothing.
    if (power[i] < 1e-15)
      ++silent;
    else
      loud.push_back(i);
  }
  out.digital_silence_seconds = static_cast<double>(silent) * hop / rate;
  // Eight sounding frames are the minimum, because the fallback below takes the eight quietest of
  // loud without checking its size.
  if (loud.size() <= 7) {
    out.issues.push_back(Issue::create(
        "noise_floor", frames < 8 ? "the recording is too short to find a quiet stretch"
                                  : "the recording is digital silence between sounds, so it has no noise floor"));
    out.spectrum.assign(bins, 0.0);
    out.hiss = {"none", -inf, nan, false};
    out.level_dbfs = -inf;
    return out;
  }

  std::vector<double> loud_power;
  for (auto i : loud) loud_power.push_back(power[i]);
  // A low quantile instead of the minimum keeps one odd frame from setting the threshold. Frames
  // up to twice this power, 3 dB more, count as quiet.
  const double q = dsp::quantile(loud_power, 0.02);
  std::vector<std::size_t> quiet;
  for (auto i : loud)
    if (power[i] <= 2.0 * q) quiet.push_back(i);
  // Too few frames lie near the quantile, so the eight lowest are taken. They are sorted back into
  // time order because the span merging relies on it.
  if (quiet.size() <= 7) {
    std::vector<std::size_t> order = loud;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return power[a] < power[b]; });
    quiet.assign(order.begin(), order.begin() + 8);
    std::sort(quiet.begin(), quiet.end());
  }

  for (auto i : quiet) {
    const double a = static_cast<double>(i * hop) / rate, b = static_cast<double>(i * hop + frame) / rate;
    // A frame is two hops long, so frame i + 2 starts exactly where frame i ends and still joins
    // its span; frame i + 3 opens a new one.
    if (!out.quiet_spans.empty() && !(a > out.quiet_spans.back().second))
      out.quiet_spans.back().second = b;
    else
      out.quiet_spans.emplace_back(a, b);
  }
  out.measured_seconds = static_cast<double>(quiet.size()) * hop / rate;

  // Spectra of the quiet frames only, held for the per-bin medians.
  const std::size_t count = quiet.size();
  // Laid out bin by bin, so that one bin's values over time form a contiguous span for the median.
  std::vector<double> by_bin(bins * count);
  std::vector<double> mean(bins, 0.0);
  for (std::size_t f = 0; f < count; ++f) {
    const auto s = frame_spectrum(signal, fft, w, wp, quiet[f]);
    for (std::size_t k = 0; k < bins; ++k) {
      by_bin[k * count + f] = s[k];
      mean[k] += s[k];
    }
  }
  for (auto& m : mean) m /= static_cast<double>(count);
  std::vector<double> robust(bins);
  // The power of Gaussian noise in one bin is exponentially distributed, with a median of ln 2
  // times its mean. The division turns the median into an estimate of the mean that a short sound
  // in a few frames barely moves.
  for (std::size_t k = 0; k < bins; ++k)
    robust[k] = dsp::median(std::span(by_bin).subspan(k * count, count)) / 0.6931471805599453;
  std::vector<double> smoothed(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    const std::size_t a = k > 12 ? k - 12 : 0, b = std::min(bins, k + 13);
    smoothed[k] = dsp::median(std::span(robust).subspan(a, b - a));
  }
  out.spectrum = robust;

  double total = 0;
  for (std::size_t k = lo; k <= hi; ++k) total += mean[k];
  out.level_dbfs = db(total);

  const double top_edge = std::min(limit, 20000.0);
  for (double c : third_octave_centres()) {
    // The factor is 2^(1/6), half a band to either side: the 1000 Hz band runs from 890.9 to
    // 1122.5 Hz. A band that reaches past the usable top is left out whole, not reported too low.
    const double upper = c * 1.122462048309373, lower = c / 1.122462048309373;
    if (upper > top_edge) continue;
    double p = 0;
    for (std::size_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * bin_hz;
      if (f >= lower && f < upper) p += robust[k];
    }
    out.bands.emplace_back(c, db(p));
  }

  // Mains hum on a long spectrum of the longest quiet span.
  std::optional<Hum> hum;
  std::size_t longest = 0;
  for (const auto& [a, b] : out.quiet_spans) longest = std::max(longest, vorn_base::to_usize((b - a) * rate));
  if (longest >= 8192) {
    // The largest power of two that fits the span, up to 32768: 20000 quiet samples give 16384 and
    // bins of 2.93 Hz.
    std::size_t big = std::min<std::size_t>(std::bit_floor(longest), 32768);
    const auto hw = dsp::hann(big);
    const double hwp = window_power(hw);
    const auto long_plan = dsp::Fft::shared(big);
    const dsp::Fft& long_fft = *long_plan;
    std::vector<double> sum(big / 2 + 1, 0.0);
    std::size_t contributed = 0;
    for (const auto& [a, b] : out.quiet_spans) {
      const std::size_t end = std::min(n, vorn_base::to_usize(b * rate));
      for (std::size_t s = vorn_base::to_usize(a * rate); s + big <= end; s += big / 2) {
        for (const auto* channel : {&signal.left, &signal.right}) {
          const auto p = frame_power(long_fft, hw, hwp, std::span(*channel).subspan(s, big));
          for (std::size_t k = 0; k < p.size(); ++k) sum[k] += p[k];
          ++contributed;
        }
      }
    }
    if (contributed > 0) {
      for (auto& v : sum) v /= static_cast<double>(contributed);
      std::vector<double> d(sum.size());
      for (std::size_t k = 0; k < sum.size(); ++k) d[k] = db(sum[k]);
      const double b = rate / static_cast<double>(big);
      const std::size_t last = sum.size() - 1;
      const std::size_t u = std::max<std::size_t>(8, vorn_base::to_usize(60.0 / b));
      auto family = [&](double mains) {
        Family fam;
        for (std::uint32_t h = 1; h <= 12 && static_cast<double>(h) * mains <= 0.9 * limit; ++h) {
          const double hm = static_cast<double>(h) * mains;
          // The search covers 1 % around the harmonic plus one and a half bins. With 2.93 Hz bins,
          // 50 Hz is sought in bins 15 to 19. The limits 1 and last - 1 leave the peak a neighbour
          // on both sides for the parabolic interpolation.
          const std::size_t r0 = std::max<std::size_t>(vorn_base::to_usize(std::floor((0.99 * hm - 1.5 * b) / b)), 1);
          const std::size_t r1 = std::min(vorn_base::to_usize(std::ceil((1.01 * hm + 1.5 * b) / b)), last - 1);
          if (r0 > r1) continue;
          std::size_t j = r0;
          for (std::size_t k = r0; k <= r1; ++k)
            if (d[k] >= d[j]) j = k;
          std::vector<double> around;
          const std::size_t a0 = j > u ? j - u : 0, a1 = std::min(last, j + u);
          // The peak and four bins on either side are skipped, so the line's own skirt does not
          // raise the floor it is measured against.
          for (std::size_t k = a0; k <= a1; ++k)
            if ((k > j ? k - j : j - k) > 4) around.push_back(sum[k]);
          const double local = dsp::median(around);
          const double prominence = d[j] - db(local);
          if (!(prominence >= 10.0)) continue;
          const double hz = (static_cast<double>(j) + dsp::parabolic(d, j).offset) * b;
          double excess = 0;
          for (std::size_t k = j > 4 ? j - 4 : 0; k <= std::min(last, j + 4); ++k) excess += sum[k] - local;
          if (!(excess > 0)) excess = 0;
          fam.accepted.push_back({h, hz, db(excess)});
          fam.excess.push_back(excess);
          fam.prominence_sum += prominence;
          // 6 x 50 and 5 x 60 are both 300 Hz, so harmonics on multiples of 300 Hz cannot tell the
          // two mains frequencies apart.
          if (h % (mains == 50.0 ? 6u : 5u) != 0) ++fam.distinctive;
        }
        return fam;
      };
      const Family f50 = family(50.0), f60 = family(60.0);
      // More distinctive harmonics win, then the larger summed prominence; a full tie goes to 50
      // Hz.
      bool sixty = f60.distinctive > f50.distinctive ||
                   (f60.distinctive == f50.distinctive && f60.prominence_sum > f50.prominence_sum);
      const Family& win = sixty ? f60 : f50;
      const bool found = win.distinctive >= 1 &&
                         (win.accepted.size() >= 2 || (win.accepted.size() == 1 && db(win.excess[0]) >= -90.0));
      if (found) {
        Hum h;
        h.mains_hz = sixty ? 60.0 : 50.0;
        double p = 0, weighted = 0;
        for (std::size_t i = 0; i < win.accepted.size(); ++i) {
          p += win.excess[i];
          // Each harmonic votes for a fundamental with its excess power as weight: a third
          // harmonic at 150.3 Hz votes for 50.1 Hz.
          weighted += win.excess[i] * win.accepted[i].hz / static_cast<double>(win.accepted[i].number);
        }
        h.level_dbfs = db(p);
        h.fundamental_hz = weighted / std::max(p, 1e-300);
        h.prominence_db = win.prominence_sum / static_cast<double>(win.accepted.size());
        h.harmonics = win.accepted;
        hum = h;
      }
    }
  }

  // Hiss: the smoothed floor's slope from 1 kHz, extended below it.
  std::vector<double> hx, hy;
  const double fit_top = std::min(0.8 * limit, 10000.0);
  for (std::size_t k = lo; k <= hi; ++k) {
    const double f = static_cast<double>(k) * bin_hz;
    if (f >= 1000.0 && f <= fit_top) {
      // Counting octaves from 1 kHz makes the intercept the floor in dB at 1 kHz and the slope dB
      // per octave.
      hx.push_back(std::log2(f / 1000.0));
      hy.push_back(db(smoothed[k]));
    }
  }
  const Hiss_fit hf = fit(hx, hy);
  double hiss_power = 0;
  for (std::size_t k = lo; k <= std::min<std::size_t>(hi, 1024); ++k) {
    const double f = static_cast<double>(k) * bin_hz;
    // Below 1 kHz the fitted line replaces the measured floor, so hum and rumble do not count as
    // hiss. A slope of -3 and an intercept of -110 dB give -107 dB at 500 Hz.
    if (std::isfinite(hf.slope) && f < 1000.0)
      hiss_power += std::pow(10.0, (std::log2(f / 1000.0) * hf.slope + hf.intercept) / 10.0);
    else
      hiss_power += smoothed[k];
  }
  if (!std::isnan(total) && total < hiss_power) hiss_power = total;
  out.hiss.level_dbfs = db(hiss_power);
  out.hiss.present = out.hiss.level_dbfs > -100.0;

  // Tonal power: bins standing 15 dB above their neighbourhood, hum aside.
  std::vector<double> e(bins);
  for (std::size_t k = 0; k < bins; ++k) e[k] = db(mean[k]);
  double tonal = 0;
  const std::size_t t0 = std::max<std::size_t>(vorn_base::to_usize(60.0 / bin_hz), lo);
  // The cap keeps the 41-bin neighbourhood inside the spectrum: the last k is 1003 and reaches bin
  // 1023.
  const std::size_t t1 = std::min<std::size_t>(hi, 1004);
  for (std::size_t k = t0; k < t1; ++k) {
    const std::size_t a = k > 20 ? k - 20 : 0;
    if (!(e[k] > dsp::median(std::span(e).subspan(a, k + 21 - a)) + 15.0)) continue;
    bool near_hum = false;
    if (hum)
      for (const auto& h : hum->harmonics)
        if (3.0 * bin_hz > std::abs(static_cast<double>(k) * bin_hz - h.hz)) near_hum = true;
    if (!near_hum) tonal += mean[k];
  }

  // Steadiness over the longest quiet span of 0.3 s or more.
  bool steady = true;
  std::optional<std::pair<double, double>> span;
  for (const auto& s : out.quiet_spans)
    if (s.second - s.first >= 0.3 && (!span || s.second - s.first >= span->second - span->first)) span = s;
  if (span) {
    std::vector<double> tx, ty;
    for (auto i : quiet) {
      const double t = static_cast<double>(i * hop) / rate;
      // Only frames that lie wholly inside the span count; the 1e-9 absorbs rounding in its end
      // time.
      if (t >= span->first && t + static_cast<double>(frame) / rate <= span->second + 1e-9) {
        tx.push_back(t);
        ty.push_back(db(power[i]));
      }
    }
    if (tx.size() >= 5) {
      const auto line = dsp::line_fit(tx, ty);
      // A drift of more than 4 dB per second in either direction points to a sound fading or
      // swelling, not to a constant floor.
      if (std::isfinite(line.slope) && std::abs(line.slope) > 4.0) steady = false;
    }
  }
  out.clean = steady && tonal < 0.25 * hiss_power;
  // Lines found in a stretch that is not clean may belong to notes, so they are not reported as
  // hum.
  if (!out.clean) hum.reset();
  out.hum = hum;

  std::vector<double> bx, by;
  const double lower = out.clean && out.hum ? 1000.0 : 200.0;
  for (const auto& [c, level] : out.bands)
    if (c >= lower && c <= fit_top) {
      // The constant is 2^(1/6) - 2^(-1/6), the band's width relative to its centre. Subtracting
      // the width in dB, 23.6 dB at 1 kHz, gives a density per hertz, so white noise has a tilt of
      // 0 and not +3 dB per octave.
      bx.push_back(std::log2(c / 1000.0));
      by.push_back(level - 10.0 * std::log10(c * 0.23156333016903374));
    }
  const double tilt = fit(bx, by).slope;
  out.hiss.psd_tilt_db_per_octave = tilt;
  out.hiss.color = std::isnan(tilt) ? "unknown" : tilt > 1.25 ? "bright" : tilt > -1.25 ? "white" : tilt > -4.75 ? "pink" : "dark";

  if (!out.clean)
    out.issues.push_back(
        Issue::create("noise_floor", "no stretch of the recording is free of notes, so the noise floor is an upper bound"));
  if (out.measured_seconds < 0.3)
    out.issues.push_back(Issue::create("noise_floor", "less than 0.3 s of quiet: the noise floor estimate is rough"));
  // Half a second of quiet earns the full time factor; 0.3 s of clean quiet gives 0.6 x 0.9 =
  // 0.54.
  out.confidence = std::min(2.0 * out.measured_seconds, 1.0) * (out.clean ? 0.9 : 0.35);
  out.measured = true;
  return out;
}

Crackle crackle(const Signal& signal, std::span<const onsets::Event> events) {
  Crackle out;
  const std::size_t len = signal.mono.size();
  const std::size_t block = 96, reach = 144, wide = 72;
  const std::size_t blocks = len / block;
  if (blocks < 30) return out;
  // |x| through two high-pass sections, the larger of the two channels'.
  std::vector<double> r(len, 0.0);
  // The filters are created anew for each call, so the first channel's state does not leak into
  // the second.
  auto residual = [&](const std::vector<double>& x, auto&& put) {
    auto s1 = dsp::Biquad::high_pass(3000.0, rate, dsp::butterworth_q);
    auto s2 = s1;
    const std::size_t m = std::min(len, x.size());
    for (std::size_t i = 0; i < m; ++i) put(i, std::abs(s2.step(s1.step(x[i]))));
  };
  residual(signal.left, [&](std::size_t i, double v) { r[i] = v; });
  if (signal.stereo) residual(signal.right, [&](std::size_t i, double v) { r[i] = std::fmax(r[i], v); });
  std::vector<double> level(blocks);
  for (std::size_t j = 0; j < blocks; ++j) {
    double s = 0;
    for (std::size_t i = j * block; i < (j + 1) * block; ++i) s += r[i] * r[i];
    level[j] = std::sqrt(s / static_cast<double>(block));
  }
  std::vector<double> background(blocks);
  for (std::size_t j = 0; j < blocks; ++j) {
    const std::size_t a = j > 10 ? j - 10 : 0, b = std::min(blocks, j + 11);
    // A median over up to 21 blocks of 2 ms keeps a click from raising its own background. The
    // 1e-9 keeps the threshold above zero in digital silence.
    background[j] = std::max(dsp::median(std::span(level).subspan(a, b - a)), 1e-9);
  }
  std::vector<double> peaks;
  double last = -std::numeric_limits<double>::infinity();
  // Samples after the last whole block have no background value, so the scan stops before them,
  // though the window around a hit may still reach into them.
  const std::size_t end = blocks * block;
  for (std::size_t i = 0; i < end;) {
    const double bg = background[i / block];
    if (!(r[i] > 8.0 * bg)) {
      ++i;
      continue;
    }
    const std::size_t a = i > reach ? i - reach : 0, b = std::min(i + reach, len);
    std::size_t above = 0;
    double peak = 0;
    for (std::size_t k = a; k < b; ++k) {
      if (r[k] > 4.0 * bg) ++above;
      peak = std::max(peak, r[k]);
    }
    // A click may exceed four times the background for at most 72 samples, 1.5 ms, of the 6 ms
    // window; longer bursts are taken for sound.
    if (above <= wide) {
      const double t = static_cast<double>(i) / rate;
      bool in_attack = false;
      for (const auto& e : events) {
        const double until = (e.attacks.empty() ? e.onset_s : e.attacks.back()) + 0.06;
        if (t > e.start_s - 0.04 && t < until) in_attack = true;
      }
      if (!in_attack && !(t - last < 0.005)) {
        peaks.push_back(peak);
        last = t;
      }
    }
    // The scan jumps 3 ms ahead whether or not the burst was counted, so its tail is not examined
    // again sample by sample.
    i = std::min(i + reach, len);
  }
  out.count = peaks.size();
  out.per_second = static_cast<double>(out.count) / std::max(static_cast<double>(len) / rate, 1e-9);
  out.level_dbfs = peaks.empty() ? -inf : 20.0 * std::log10(dsp::median(peaks));
  out.present = out.count > 2 && out.per_second >= 0.3;
  return out;
}

}  // namespace vorn_instrument_lab::capture::noise
