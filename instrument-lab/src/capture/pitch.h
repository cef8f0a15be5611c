// The note analysis's measuring tools: a YIN-family fundamental estimator
// computed through the FFT, a windowed zero-padded level spectrum with an
// interpolated peak search, and a harmonic partial walk that fits a
// stiff-string inharmonicity. No state between calls, no errors: what cannot
// be measured is unvoiced or absent. An estimator and a plan cache are only
// read by the calls, so they may be shared by several frames in turn; a
// frame's working lists belong to its thread, which keeps them for the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/dsp.h"

namespace vorn_instrument_lab::capture::pitch {

struct PitchFrame {
  double time_s = 0;
  double hz = 0;            // NaN when unvoiced
  double aperiodicity = 1;  // 1 when unvoiced
};

class Yin {
 public:
  // The range is clamped to 20 Hz ... rate/4; an empty range gives unvoiced frames.
  static Yin create(double rate, double lowest_hz, double highest_hz);

  // The 2048-sample window starting at `start`; reads up to start + max_lag + 2049.
  PitchFrame frame(std::span<const double> samples, std::size_t start) const;

  std::size_t min_lag() const { return min_lag_; }
  std::size_t max_lag() const { return max_lag_; }
  std::size_t fft_size() const { return fft_ ? fft_->size() : 0; }

 private:
  std::shared_ptr<const dsp::Fft> fft_;
  double rate_ = 48000;
  std::size_t min_lag_ = 0, max_lag_ = 0;
  bool empty_ = true;
};

// FFT plans and Blackman-Harris windows by size, made once per analysis so
// that the many spectra of one size share them.
class Plans {
 public:
  const dsp::Fft& fft(std::size_t n);
  const std::vector<double>& window(std::size_t n);

 private:
  std::map<std::size_t, std::shared_ptr<const dsp::Fft>> ffts_;
  std::map<std::size_t, std::vector<double>> windows_;
};

struct Spectrum {
  std::vector<double> db;  // bins 0 ... M/2, at least -300
  double bin_hz = 0;
  double offset_db = 0;    // bin level + offset = a sine's amplitude re full scale

  // The first min(frame, len) samples (at least 16, zero-extended) under a
  // Blackman-Harris window, zero-padded to a power of two >= N * pad.
  static Spectrum create(std::span<const double> samples, std::size_t frame, std::size_t pad, double rate,
                         Plans* plans = nullptr);

  // The strongest interpolated peak between two frequencies, db with the offset.
  std::optional<std::pair<double, double>> peak(double lowest_hz, double highest_hz) const;
};

struct Partial {
  std::uint64_t number = 0;
  double hz = 0;
  double db = 0;
};

struct PartialFit {
  double f0 = 0;
  double inharmonicity = 0;
  std::vector<Partial> partials;
};

PartialFit partials(const Spectrum& spectrum, std::size_t count, double guess, double limit);

}  // namespace vorn_instrument_lab::capture::pitch
