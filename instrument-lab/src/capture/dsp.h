// The numeric toolkit every capture stage shares: a radix-2 FFT plan, window
// shapes, smoothing, quantiles, line and least-squares fits, parabolic peak
// interpolation, a windowed-sinc resampler, one second-order section and an
// FFT band splitter for stereo signals. All in 64-bit floats, no global state;
// results are allocated per call. Nothing here reports an error: degenerate
// input gives NaN, an empty list or an absent value.
//
// An `Fft` is immutable once made, so one plan may serve any number of threads
// at once; its tables are its only allocation. Its passes run on four lanes,
// or on eight where the core has AVX-512, with the same bits. Making one costs
// a sine and a cosine a point, so the stages take theirs from `Fft::shared`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorn_instrument_lab::capture::dsp {

class Fft {
 public:
  // n is a power of two, at least 2 (a broken invariant otherwise).
  static Fft create(std::size_t n);
  // The plan of n points that every caller in the process shares: plans up
  // to `shared_limit` points are made once and kept, larger ones are made for
  // the caller alone (a kept plan takes about 32 bytes a point).
  static std::shared_ptr<const Fft> shared(std::size_t n);
  static constexpr std::size_t shared_limit = std::size_t{1} << 19;

  std::size_t size() const { return n_; }

  // In place over n real and n imaginary parts; the forward transform is
  // unscaled, the inverse scaled by 1/n. Up to 131072 points it works
  // through a list each thread keeps, grown on its first use; on eight lanes
  // up to 2^20 points, through a list of 2n doubles allocated per call above
  // that.
  void run(std::span<double> re, std::span<double> im, bool inverse) const;
  void forward(std::span<double> re, std::span<double> im) const { run(re, im, false); }
  // The same transform on four lanes where `run` would take eight (cores
  // with AVX-512), so that tests hold both to the same bits on one core.
  void run_four_lanes(std::span<double> re, std::span<double> im, bool inverse) const;

  // |X[k]|^2 for k = 0 ... n/2 of window[i]*frame[i], zero-padded to n.
  std::vector<double> power(std::span<const double> window, std::span<const double> frame) const;

  // cos(-2*pi*k/n) and sin(-2*pi*k/n), k < n/2.
  std::span<const double> cos_table() const { return cos_; }
  std::span<const double> sin_table() const { return sin_; }
  std::span<const std::uint32_t> bitrev() const { return bitrev_; }

 private:
  std::size_t n_ = 0;
  std::vector<double> cos_, sin_;
  std::vector<std::uint32_t> bitrev_;
  // The same twiddles laid out stage by stage, so that each stage reads them
  // contiguously: stage with half-size h starts at offset h - 1.
  std::vector<double> stage_cos_, stage_sin_;
  // The swaps of the bit-reversal, i < bitrev[i] only.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> swaps_;
};

// Periodic windows of n points.
std::vector<double> hann(std::size_t n);
std::vector<double> blackman_harris(std::size_t n);

// Centred moving average of `window` values (at least 1), shortened at the ends.
std::vector<double> smooth(std::span<const double> values, std::size_t window);

// Linear-interpolated quantile over the values that are not NaN; NaN when none.
double quantile(std::span<const double> values, double q);
double median(std::span<const double> values);

struct Line {
  double slope = 0;
  double intercept = 0;
  double r = 0;
};
Line line_fit(std::span<const double> x, std::span<const double> y);

// Coefficients minimising the squared residual of y against the basis columns.
std::optional<std::vector<double>> least_squares(std::span<const std::vector<double>> basis,
                                                 std::span<const double> y);
// Gaussian elimination with partial pivoting; absent when singular.
std::optional<std::vector<double>> solve(std::vector<std::vector<double>> a, std::vector<double> b);

struct Vertex {
  double offset = 0;
  double value = 0;
};
Vertex parabolic(std::span<const double> values, std::size_t index);

// Kaiser-windowed sinc conversion; floor(len * to / from) samples.
std::vector<double> resample(std::span<const double> x, double from, double to);

struct Biquad {
  double a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;
  double b0 = 0, b1 = 0, b2 = 0;

  // The audio-EQ cookbook's second-order sections.
  static Biquad high_pass(double hz, double rate, double q);
  static Biquad low_pass(double hz, double rate, double q);

  std::vector<double> run(std::span<const double> input);
  // One sample through the section, as `run` takes each of its inputs.
  double step(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

inline constexpr double butterworth_q = 0.70710678118654752440;

// A band's magnitude response: Hz to a real gain.
using Response = std::function<double(double)>;
// One band's (left, right) output, in band order.
using BandStep = std::function<void(std::size_t, std::vector<double>&, std::vector<double>&)>;

// Zero-phase FFT filtering of a stereo pair (overlap-save, both channels in one
// complex transform); `right` is at least as long as `left`.
void filter_bands(std::span<const double> left, std::span<const double> right, std::span<const Response> responses,
                  double rate, const BandStep& step);

// Doubles to leave between the real and imaginary lists of one transform.
// Parts of one element that sit a multiple of 4 KiB apart, or within a few
// cache lines of it, make the core hold back loads behind unrelated stores.
inline constexpr std::size_t list_gap = 64;

// Smallest power of two at or above n (1 for 0), saturating at the top bit.
std::size_t next_pow2(std::size_t n);

}  // namespace vorn_instrument_lab::capture::dsp
