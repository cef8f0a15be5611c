/*
 * Measures how notes start and ring from a mono signal and a list of onset samples. The signal is
 * first reduced to a peak envelope of about 1 ms per value; each chosen onset is then searched
 * there for its peak and rise, and spectra taken from that peak on give the levels of a
 * fundamental band and an upper band. Each onset adds to per-measure lists only what it was long
 * and clear enough to show, and the result holds their medians. The onsets have to be ascending,
 * because each one's window ends at the next.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"
#include "mcp/src/tone/tone.h"

namespace vorn_mcp::tone {

namespace {

namespace dsp = vorn_instrument_lab::capture::dsp;

constexpr std::size_t bell_size = 4096;
constexpr std::size_t bell_bins = bell_size / 2 + 1;
constexpr std::size_t most_onsets = 40;

double db(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

// Decay rate of one band's levels from frame 10 until they drop 40 dB under
// the early peak; a quick drop is read from its end point alone.
double slope(const std::vector<double>& levels, const std::vector<double>& t, double peak) {
  const std::size_t n = levels.size();
  // The fit starts at frame 10, so fewer than 8 points remain when `end` is under 18. A band 42 dB
  // down at frame 12, 0.12 s in, then gives -42 / 0.12 = -350 dB/s.
  std::size_t end = n;
  for (std::size_t k = 10; k < n; ++k)
    if (levels[k] < peak - 40.0) {
      end = k;
      break;
    }
  if (end < 18) {
    const std::size_t m = std::min(end, n - 1);
    return -(peak - levels[m]) / std::max(t[m], 0.01);
  }
  return dsp::line_fit(std::span<const double>(t).subspan(10, end - 10),
                       std::span<const double>(levels).subspan(10, end - 10))
      .slope;
}

// Both ends are included, so the caller must keep `to` inside the spectrum. Powers are added
// before the conversion to dB.
double band_level(const std::vector<double>& p, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t k = from; k <= to; ++k) sum += p[k];
  return db(sum);
}

}  // namespace

Attacks attacks(std::span<const double> mono, double rate, std::span<const std::size_t> onsets) {
  const std::size_t n = mono.size();
  // About 1 ms of samples, 48 at 48 kHz; at least 1 because it is a divisor below.
  const std::size_t chunk = std::max<std::size_t>(1, vorn_base::to_usize(std::round(rate * 0.001)));

  // 1. The envelope and its trailing 10 ms maximum.
  std::vector<double> envelope((n + chunk - 1) / chunk, 0.0);
  for (std::size_t i = 0; i < n; ++i) envelope[i / chunk] = std::max(envelope[i / chunk], std::abs(mono[i]));
  std::vector<double> smoothed(envelope.size());
  for (std::size_t c = 0; c < envelope.size(); ++c)
    smoothed[c] = *std::max_element(envelope.begin() + static_cast<std::ptrdiff_t>(c >= 9 ? c - 9 : 0),
                                    envelope.begin() + static_cast<std::ptrdiff_t>(c + 1));

  // 2. At most 40 onsets, spread evenly over a long list.
  std::vector<std::size_t> chosen;
  if (onsets.size() <= most_onsets) {
    chosen.assign(onsets.begin(), onsets.end());
  } else {
    // With 100 onsets this takes indices 0, 2, 5, 7 and so on up to 97. The list is longer than 40
    // here, so no index comes twice.
    for (std::size_t i = 0; i < most_onsets; ++i) chosen.push_back(onsets[i * onsets.size() / most_onsets]);
  }

  const auto fft = dsp::Fft::shared(bell_size);
  const std::vector<double> window = dsp::hann(bell_size);
  const double bin_hz = rate / static_cast<double>(bell_size);
  const std::size_t bell_hop = std::max<std::size_t>(1, vorn_base::to_usize(std::round(rate * 0.01)));
  const double c = std::pow(2.0, 1.5 / 12.0);
  std::vector<double> attack_times, fundamental_falls, upper_falls, fundamental_slopes, upper_slopes, upper_vs;

  for (std::size_t j = 0; j < chosen.size(); ++j) {
    const std::size_t s = chosen[j];
    const std::size_t limit = std::min(j + 1 < chosen.size() ? chosen[j + 1] : n, n);
    // 3.1 Attack window.
    const std::size_t w = std::min(limit, s + vorn_base::to_usize(std::trunc(0.3 * rate)));
    // Also drops an onset at or past the end of the signal, since w is never beyond n.
    if (!(s + chunk < w)) continue;
    const std::size_t from = s / chunk, to = std::min(smoothed.size(), w / chunk);
    if (from >= to) continue;
    // 3.2 Peak, the later chunk on equal values.
    std::size_t pk = from;
    for (std::size_t i = from; i < to; ++i)
      if (smoothed[i] >= smoothed[pk]) pk = i;
    const double peak = smoothed[pk];
    if (peak <= 1e-9) continue;
    // 3.3 Attack time from the quietest point since the look-back start.
    const std::size_t lead = vorn_base::to_usize(std::trunc(0.2 * rate));
    // Looks back at most 200 ms and not past the previous chosen onset, so an earlier note's quiet
    // start is not taken for this one's.
    std::size_t back = (s > lead ? s - lead : 0) / chunk;
    if (j > 0) back = std::max(back, chosen[j - 1] / chunk);
    std::size_t f = std::min(back, pk);
    for (std::size_t i = f; i <= pk; ++i)
      if (smoothed[i] < smoothed[f]) f = i;
    const double floor = smoothed[f];
    // When the level never fell to half the peak, the notes overlap and the rise has no clear
    // start. Only the attack time is left out; the bell frames are still tried.
    if (floor <= 0.5 * peak) {
      // A floor of 0.1 and a peak of 0.9 give levels of 0.18 and 0.82.
      const double level10 = floor + 0.1 * (peak - floor), level90 = floor + 0.9 * (peak - floor);
      std::size_t i10 = f, i90 = f;
      while (i10 < pk && smoothed[i10] < level10) ++i10;
      while (i90 < pk && smoothed[i90] < level90) ++i90;
      attack_times.push_back(static_cast<double>((i90 - i10) * chunk) / rate * 1000.0);
    }

    // 3.4 Bell frames, 10 ms apart from the peak on.
    const std::size_t ps = pk * chunk + chunk / 2;
    const std::size_t e = std::min(ps + vorn_base::to_usize(std::trunc(1.6 * rate)), limit);
    const std::size_t half = bell_size / 2;
    // Frame 0 is centred on the peak, so half a frame has to fit on either side. This also keeps
    // the unsigned ps - half from wrapping.
    if (e < ps + half || ps < half || n < ps + half) continue;
    std::vector<std::vector<double>> spectra;
    for (std::size_t start = ps - half; start + bell_size <= e && start + bell_size <= n; start += bell_hop)
      spectra.push_back(fft->power(window, mono.subspan(start, bell_size)));
    const std::size_t count = spectra.size();
    // Frame 4 is read next, and fewer than 6 frames are too short a ring to judge.
    if (count < 6) continue;

    // 3.5 The lowest strong partial, 40 ms after the peak.
    const std::vector<double>& p4 = spectra[4];
    const std::size_t lo = vorn_base::to_usize(std::ceil(40.0 / bin_hz));
    const std::size_t hi = vorn_base::to_usize(std::trunc(5000.0 / bin_hz));
    // Stops two bins short of the last one, because the peak test reads k + 2.
    const std::size_t last = std::min(bell_bins - 3, hi);
    if (!(lo + 2 < last)) continue;
    const double most = *std::max_element(p4.begin() + static_cast<std::ptrdiff_t>(lo),
                                          p4.begin() + static_cast<std::ptrdiff_t>(last + 1));
    if (!(most > 0)) continue;
    std::optional<std::size_t> partial;
    // Going upwards makes the first hit the lowest partial. It must be within 25 dB of the
    // strongest bin and a local maximum over two bins on each side, so a louder harmonic does not
    // hide a weaker fundamental.
    for (std::size_t k = std::max<std::size_t>(lo, 2); k <= last; ++k)
      if (p4[k] >= most * 0.0031622776601683794 && p4[k] > p4[k - 1] && p4[k] >= p4[k + 1] && p4[k] >= p4[k - 2] &&
          p4[k] >= p4[k + 2]) {
        partial = k;
        break;
      }
    if (!partial) continue;
    const double f1 = static_cast<double>(*partial) * bin_hz;
    // 3.6 Upper limit.
    const double top = std::min({0.45 * rate, 16.0 * f1, 12000.0});
    if (!(top > 3.5 * f1)) continue;

    // 3.7 Band levels per frame.
    const std::size_t top_bin = bell_bins - 1;
    // Reaches 1.5 semitones to each side but at least one bin, which matters for low notes: at 48
    // kHz a bin is 11.7 Hz, wider than 1.5 semitones at 60 Hz.
    const std::size_t f_lo = vorn_base::to_usize(std::floor(std::min(f1 / c, f1 - bin_hz) / bin_hz));
    const std::size_t f_hi =
        std::max(f_lo, std::min(vorn_base::to_usize(std::ceil(std::max(f1 * c, f1 + bin_hz) / bin_hz)), top_bin));
    const std::size_t u_lo = vorn_base::to_usize(std::floor(3.5 * f1 / bin_hz));
    const std::size_t u_hi = std::max(u_lo, std::min(vorn_base::to_usize(std::ceil(top / bin_hz)), top_bin));
    std::vector<double> fundamental(count), upper(count);
    for (std::size_t k = 0; k < count; ++k) {
      fundamental[k] = band_level(spectra[k], f_lo, std::min(f_hi, top_bin));
      upper[k] = band_level(spectra[k], std::min(u_lo, top_bin), std::min(u_hi, top_bin));
    }
    // The early peak of each band is its highest level in frames 0 to 3, the first 30 ms.
    double fp = -std::numeric_limits<double>::infinity(), up = fp;
    for (std::size_t k = 0; k < 4; ++k) {
      fp = std::max(fp, fundamental[k]);
      up = std::max(up, upper[k]);
    }

    // 3.8 Falls, slopes and the upper partials against the fundamental.
    if (count > 20) {
      fundamental_falls.push_back(fp - fundamental[20]);
      upper_falls.push_back(up - upper[20]);
    }
    if (count >= 60) {
      std::vector<double> t(count);
      for (std::size_t k = 0; k < count; ++k) t[k] = static_cast<double>(k * bell_hop) / rate;
      fundamental_slopes.push_back(slope(fundamental, t, fp));
      upper_slopes.push_back(slope(upper, t, up));
      std::vector<double> d;
      // Compares the bands from 300 ms to at most 990 ms. The upper level is held at 40 dB under
      // its own peak, so a band that has died away does not pull the median down without limit.
      for (std::size_t k = 30; k < std::min<std::size_t>(count, 100); ++k)
        d.push_back(std::max(upper[k], up - 40.0) - fundamental[k]);
      upper_vs.push_back(dsp::median(d));
    }
  }

  Attacks out;
  auto median_or = [](const std::vector<double>& v) -> std::optional<double> {
    if (v.empty()) return std::nullopt;
    return dsp::median(v);
  };
  // One measure is enough for a Pluck, so its members can be missing singly. The three bell lists
  // grow together, so a Bell is complete or absent.
  if (!attack_times.empty() || !upper_falls.empty())
    out.pluck = Pluck{median_or(attack_times), median_or(fundamental_falls), median_or(upper_falls)};
  if (!fundamental_slopes.empty() && !upper_slopes.empty() && !upper_vs.empty())
    out.bell = Bell{dsp::median(fundamental_slopes), dsp::median(upper_slopes), dsp::median(upper_vs)};
  return out;
}

}  // namespace vorn_mcp::tone
