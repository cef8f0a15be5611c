/*
 * Builds an artificial room tail from per-band decay times and direct-to-reverberant ratios, and
 * measures band decays back from an impulse response. Gaussian noise is split into bands in the
 * frequency domain; each band is shaped by its decay, scaled to its energy and summed into the
 * channels. The second channel is then mixed to the wanted correlation before the discrete
 * reflections go in. One seeded generator feeds the noise first and the reflections after it, so
 * the order of draws is part of the result. A caller can keep the filtered noise and have it
 * reshaped for another plan.
 */
#include "instrument-lab/src/capture/room/synthesis.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::room {

namespace {

constexpr double ln_thousand = 6.907755278982137;

// Power weight of every band at the bins 0 ... N/2, the outer bands open.
std::vector<std::vector<double>> band_weights(std::size_t size, double rate) {
  std::vector<std::vector<double>> w(band_count, std::vector<double>(size / 2 + 1));
  const double bin = rate / static_cast<double>(size);
  for (std::size_t b = 0; b < band_count; ++b)
    for (std::size_t k = 0; k <= size / 2; ++k) w[b][k] = band_power(b, static_cast<double>(k) * bin, true);
  return w;
}

// Each band's share F of a unit impulse's energy, from its power weights at the bins 0 ... N/2.
double energy_share(const std::vector<double>& weight, std::size_t size) {
  double share = 0;
  for (std::size_t k = 0; k < size / 2; ++k) share += weight[k];
  share += weight[size / 2];
  return 2.0 * share / static_cast<double>(size);
}

// Band b's decay exp(-a t) at every sample from the predelay on, t seconds after it.
void band_decay(const ImpulsePlan& plan, double rate, std::size_t b, std::vector<double>& decay) {
  // A fall of 60 dB is a factor of 1000 in amplitude, hence ln 1000: an rt60 of 0.5 s gives a =
  // 13.8, and exp(-a t) reaches 0.001 at 0.5 s.
  const double a = ln_thousand / std::max(plan.rt60[b], 0.05);
  for (std::size_t k = 0; k < decay.size(); ++k) {
    const double t = static_cast<double>(k) / rate - plan.predelay;
    decay[k] = t < 0.0 ? 0.0 : std::exp(-a * t);
  }
}

// Adds band b's tail (its filtered noise `filtered`, n of it used, shaped by
// its decay) into `channel`.
void add_band(std::vector<double>& channel, std::span<const double> filtered, std::span<const double> decay,
              const ImpulsePlan& plan, double rate, std::size_t b, double share, std::vector<double>& y) {
  const std::size_t n = channel.size();
  double energy = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / rate - plan.predelay;
    // The 2 ms ramp avoids a step at the predelay. Energy is summed after decay and ramp, so the
    // gain below corrects for both.
    y[k] = t < 0.0 ? 0.0 : decay[k] * filtered[k] * std::min(t / 0.002, 1.0);
    energy += y[k] * y[k];
  }
  // The reference is a unit impulse, whose energy in this band is `share`. With a share of 0.1 and
  // a ratio of 10 dB the tail must hold 0.01; if y holds 4, the gain is 0.05. The lower bound
  // keeps a silent band from dividing by zero.
  const double gain = std::sqrt(share * std::pow(10.0, -plan.drr_db[b] / 10.0) / std::max(energy, 1e-300));
  for (std::size_t k = 0; k < n; ++k) channel[k] += gain * y[k];
}

using BandVisit = std::function<void(std::size_t, std::span<const double>, std::span<const double>)>;

// Draws N Gaussian values per channel and hands each band's filtered noise
// (left, and right with two channels) to `visit`, in band order, once the
// bands' energy shares are in `shares`. Two real signals travel in one
// complex transform: two channels' noise, or with one channel two bands'
// filtered spectra.
void filtered_noise(double rate, const dsp::Fft& fft, NoiseSource& noise, std::size_t channels,
                    std::array<double, band_count>& shares, const BandVisit& visit) {
  const std::size_t size = fft.size();
  const auto weights = band_weights(size, rate);
  for (std::size_t b = 0; b < band_count; ++b) shares[b] = energy_share(weights[b], size);
  std::vector<double> re(size), im(size, 0.0);
  for (auto& v : re) v = noise.gaussian();
  if (channels == 2)
    for (auto& v : im) v = noise.gaussian();
  fft.run(re, im, false);
  std::vector<double> br(size), bi(size);
  // Mirroring the bin gives positive and negative frequencies the same real gain, so a real signal
  // stays real and the two signals sharing a transform do not mix. The root turns power weights
  // into amplitude.
  const auto gain_at = [&](std::size_t b, std::size_t k) { return std::sqrt(weights[b][std::min(k, size - k)]); };
  if (channels == 2) {
    for (std::size_t b = 0; b < band_count; ++b) {
      for (std::size_t k = 0; k < size; ++k) {
        const double g = gain_at(b, k);
        br[k] = re[k] * g;
        bi[k] = im[k] * g;
      }
      fft.run(br, bi, true);
      // Both buffers are overwritten for the next band, so `visit` has to use or copy them before
      // it returns.
      visit(b, br, bi);
    }
    return;
  }
  for (std::size_t b = 0; b < band_count; b += 2) {
    const bool pair = b + 1 < band_count;
    for (std::size_t k = 0; k < size; ++k) {
      const double g = gain_at(b, k), h = pair ? gain_at(b + 1, k) : 0.0;
      // This is X(g + ih) for the noise spectrum X: after the inverse transform the real part is
      // band b and the imaginary part band b + 1. An unpaired last band has h = 0.
      br[k] = re[k] * g - im[k] * h;
      bi[k] = im[k] * g + re[k] * h;
    }
    fft.run(br, bi, true);
    visit(b, br, {});
    if (pair) visit(b + 1, bi, {});
  }
}

// Adds up to twelve single-sample arrivals within 60 ms after the predelay. The cube root crowds
// them towards the end of that span: a draw of 0.125 gives 0.5, or 30 ms.
void reflections(std::vector<double>& channel, const ImpulsePlan& plan, double rate, NoiseSource& noise) {
  const std::size_t n = channel.size();
  std::array<double, 12> times{};
  for (auto& v : times) v = std::cbrt(noise.uniform());
  std::sort(times.begin(), times.end());
  const double decay = plan.rt60[3] > 0.05 ? plan.rt60[3] : 0.05;
  for (double v : times) {
    const double d = plan.predelay + 0.06 * v;
    const std::size_t index = vorn_base::to_usize(d * rate);
    if (index >= n) continue;
    // The level is taken from 5 ms of the channel starting 10 ms after the predelay. It is
    // measured anew for each arrival, so one already added inside that window raises the level for
    // those that follow.
    const std::size_t m = std::min(vorn_base::to_usize((plan.predelay + 0.01) * rate), n - 1);
    const std::size_t end = std::min(vorn_base::to_usize((plan.predelay + 0.01) * rate) + vorn_base::to_usize(0.005 * rate), n);
    double sum = 0;
    for (std::size_t k = m; k < end; ++k) sum += channel[k] * channel[k];
    const double reference = end > m ? 4.0 * std::sqrt(sum / static_cast<double>(end - m)) : 0.0;
    const bool negative = noise.uniform() < 0.5;
    // With a decay of 0.5 s, an arrival 30 ms after the predelay gets exp(-0.414) = 0.66 of the
    // reference, about 2.6 times the measured RMS.
    const double amplitude = reference * std::exp(-6.9 * (d - plan.predelay) / decay);
    channel[index] += negative ? -amplitude : amplitude;
  }
}

}  // namespace

// The xorshift state must not be zero, or it would stay zero; setting the lowest bit ensures that
// even for seed 0.
NoiseSource::NoiseSource(std::uint64_t seed) : state_((seed * 0x9E3779B97F4A7C15ull) | 1ull) {}

double NoiseSource::uniform() {
  std::uint64_t x = state_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state_ = x;
  // The top 53 bits fill a double's mantissa, giving values from 0 up to but excluding 1.
  return static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1p-53;
}

// Box-Muller: two uniform draws make two Gaussian values, the second held back for the next call.
// The bound on u1 keeps the logarithm finite when the draw is 0.
double NoiseSource::gaussian() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  const double u1 = uniform(), u2 = uniform();
  const double r = std::sqrt(-2.0 * std::log(std::max(u1, 1e-300)));
  spare_ = r * std::sin(2.0 * std::numbers::pi * u2);
  has_spare_ = true;
  return r * std::cos(2.0 * std::numbers::pi * u2);
}

// The tests are negated so that NaN fails them too and gets the replacement. Dropping a non-finite
// correlation also turns the result into one channel copied to both sides.
ImpulsePlan usable(const ImpulsePlan& plan) {
  ImpulsePlan p = plan;
  for (auto& t : p.rt60)
    if (!(std::isfinite(t) && t > 0.0)) t = 0.05;
  for (auto& d : p.drr_db)
    if (!std::isfinite(d)) d = 0.0;
  if (!(std::isfinite(p.predelay) && p.predelay >= 0.0)) p.predelay = 0.0;
  if (p.stereo_correlation && !std::isfinite(*p.stereo_correlation)) p.stereo_correlation.reset();
  return p;
}

RoomTail synthesize(const ImpulsePlan& plan, double rate) {
  BandNoise noise;
  return synthesize(plan, rate, noise);
}

RoomTail synthesize(const ImpulsePlan& asked, double rate, BandNoise& kept) {
  VORN_INVARIANT(rate >= 8000.0 && rate <= 384000.0, "room tail synthesis outside 8-384 kHz");
  const ImpulsePlan plan = usable(asked);
  double longest = 0;
  for (double t : plan.rt60) longest = std::max(longest, t);
  // Running 1.3 times the longest rt60 lets that band fall by 78 dB, unless the 8 s cap cuts it.
  // An rt60 of 2 s with 20 ms predelay gives 2.62 s.
  const double seconds = std::min(std::max(longest * 1.3 + plan.predelay, 0.3), 8.0);
  const std::size_t n = vorn_base::to_usize(seconds * rate);
  const std::size_t size = std::max<std::size_t>(dsp::next_pow2(n), 2);
  const std::size_t channels = plan.stereo_correlation ? 2 : 1;
  NoiseSource noise(plan.seed);
  std::vector<std::vector<double>> tails(channels, std::vector<double>(n, 0.0));
  std::vector<double> y(n), decay(n);
  // Each channel is scaled by its own energy, so both end up with the same energy in the band; the
  // correlation mix below relies on that.
  const auto shape = [&](std::size_t b, std::span<const double> left, std::span<const double> right, double share) {
    band_decay(plan, rate, b, decay);
    add_band(tails[0], left, decay, plan, rate, b, share, y);
    if (channels == 2) add_band(tails[1], right, decay, plan, rate, b, share, y);
  };
  if (size <= BandNoise::kept_limit) {
    // Only what determines the filtered noise is compared. Decays, ratios, predelay and the
    // correlation's value are applied afterwards by `shape`, so changing them can reuse the kept
    // bands.
    if (kept.size_ != size || kept.channels_ != channels || kept.rate_ != rate || kept.seed_ != plan.seed) {
      const auto fft = dsp::Fft::shared(size);
      // Cleared until the refill is complete: should it throw, the half-written bands match no
      // later request, as a real size is at least 2.
      kept.size_ = 0;
      filtered_noise(rate, *fft, noise, channels, kept.shares_,
                     [&](std::size_t b, std::span<const double> left, std::span<const double> right) {
                       kept.left_[b].assign(left.begin(), left.end());
                       kept.right_[b].assign(right.begin(), right.end());
                     });
      kept.size_ = size;
      kept.channels_ = channels;
      kept.rate_ = rate;
      kept.seed_ = plan.seed;
      kept.after_ = noise;
    }
    // Resumes the generator where the Gaussian draws ended, so the reflections come out the same
    // whether the noise was kept or freshly drawn.
    noise = kept.after_;
    for (std::size_t b = 0; b < band_count; ++b) shape(b, kept.left_[b], kept.right_[b], kept.shares_[b]);
  } else {
    const auto fft = dsp::Fft::shared(size);
    std::array<double, band_count> shares{};
    filtered_noise(rate, *fft, noise, channels, shares,
                   [&](std::size_t b, std::span<const double> left, std::span<const double> right) {
                     shape(b, left, right, shares[b]);
                   });
  }
  RoomTail tail;
  tail.left = std::move(tails[0]);
  if (plan.stereo_correlation) {
    // The squares of the two weights sum to 1, which keeps the level: 0.6 of left goes with 0.8 of
    // the independent tail. Clamping keeps the root real.
    const double rho = std::clamp(*plan.stereo_correlation, -1.0, 1.0);
    const auto& indep = tails[1];
    const double side = std::sqrt(1.0 - rho * rho);
    tail.right.resize(n);
    for (std::size_t k = 0; k < n; ++k) tail.right[k] = indep[k] * side + tail.left[k] * rho;
  }
  // Added only after the mix, so that left's arrivals do not leak into right; each channel draws
  // its own.
  reflections(tail.left, plan, rate, noise);
  if (plan.stereo_correlation)
    reflections(tail.right, plan, rate, noise);
  else
    tail.right = tail.left;
  return tail;
}

// Puts the unit direct sound at sample 0, the level the tail's ratios refer to and the moment its
// predelay counts from.
RoomTail with_direct(const RoomTail& tail) {
  RoomTail out = tail;
  if (!out.left.empty()) out.left[0] += 1.0;
  if (!out.right.empty()) out.right[0] += 1.0;
  return out;
}

std::array<BandDecay, band_count> impulse_decays(std::span<const double> left, std::span<const double> right,
                                                 double rate) {
  const std::size_t pad = vorn_base::to_usize(std::floor(0.1 * rate));
  std::vector<double> l(pad, 0.0), r(pad, 0.0);
  l.insert(l.end(), left.begin(), left.end());
  r.insert(r.end(), right.begin(), right.end());
  r.resize(std::max(r.size(), l.size()), 0.0);
  std::vector<dsp::Response> responses;
  for (std::size_t b = 0; b < band_count; ++b) responses.emplace_back([b](double f) { return band_weight(b, f); });
  std::array<BandDecay, band_count> out{};
  dsp::filter_bands(l, r, responses, rate, [&](std::size_t b, std::vector<double>& bl, std::vector<double>& br) {
    const std::size_t m = bl.size();
    std::vector<double> s(m + 1, 0.0);
    // Backward integration: s[k] is the energy from k to the end, averaged over the channels. It
    // never rises with k, so the fit can stop at the first level at or below its lower limit.
    for (std::size_t k = m; k-- > 0;) s[k] = s[k + 1] + (bl[k] * bl[k] + br[k] * br[k]) / 2.0;
    const auto fit = [&](double a, double z) {
      if (!(s[0] > 0.0)) return std::numeric_limits<double>::quiet_NaN();
      std::vector<double> times, levels;
      for (std::size_t k = 0; k < m; ++k) {
        const double level = 10.0 * std::log10(std::max(s[k] / s[0], 1e-30));
        if (level <= z) break;
        if (k % 16 == 0 && level <= a) times.push_back(static_cast<double>(k) / rate), levels.push_back(level);
      }
      // The slope is in dB per second: -120 gives 0.5 s for a 60 dB fall.
      return -60.0 / dsp::line_fit(times, levels).slope;
    };
    out[b] = {band_centres[b], fit(-5.0, -35.0), fit(0.0, -10.0)};
  });
  return out;
}

}  // namespace vorn_instrument_lab::capture::room
