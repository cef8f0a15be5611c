// Measures of rendered or recorded stereo audio: one note's onset, decay and
// partials, the true peak, integrated loudness (ITU-R BS.1770) and the level
// and spectral-centroid series of a render. Pure functions of their input in
// 64-bit arithmetic; they keep no state but the FFT's twiddle tables (one
// per size, made once, safe from any thread), allocate their working lists
// per call and never fail: what cannot be measured comes back absent.
//
// Levels are dB relative to full scale, 10*log10(x^2) of an amplitude x, with
// -200 standing for silence.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace vorn_instrument_lab::analysis {

struct Onset {
  double delay_ms = 0;   // window start to the 10 % point of the 1 ms RMS envelope
  double attack_ms = 0;  // 10 % point to 90 % point
  double peak_ms = 0;    // window start to the centre of the loudest 1 ms frame
  double peak_dbfs = 0;  // level of that frame
};

struct Decay {
  std::optional<double> drop_20db_ms;
  std::optional<double> drop_40db_ms;
  std::optional<double> drop_60db_ms;
  std::optional<double> t60_ms;  // 60 dB at the slope fitted from -5 to -25 dB
};

struct Fundamental {
  double hz = 0;
  double cents = 0;  // 1200*log2(hz / nominal)
};

struct Partial {
  double hz = 0;
  double ratio = 0;        // hz / nominal
  double level_dbfs = 0;   // a full-scale sine reads 0
  double relative_db = 0;  // below the strongest partial (0 for it)
};

struct NoteAnalysis {
  std::optional<Onset> onset;
  Decay decay;
  std::optional<Fundamental> fundamental;
  std::vector<Partial> partials;  // at most 8, strongest first
};

// (left + right) / 2 over the common length, the mono signal the note
// measures and the centroid series read.
std::vector<double> mono_mix(std::span<const float> left, std::span<const float> right);

// `start` and `end` are the note window in seconds, `nominal` its expected
// fundamental in Hz.
NoteAnalysis analyze_note(std::span<const float> left, std::span<const float> right, double rate,
                          double start, double end, double nominal);
// The same over a mono mix made once for many notes.
NoteAnalysis analyze_note(std::span<const double> mono, double rate, double start, double end, double nominal);

// A spectral peak of a note's stretch: its frequency and level (dBFS).
struct Peak {
  double hz = 0;
  double level = 0;
};

// What a note's measures read of its window alone, before its nominal is
// known. Notes that share a window (a chord, each running to the same next
// start) are measured once and told apart by their nominals, with the bits
// of measuring each on its own.
struct Window {
  std::optional<Onset> onset;
  Decay decay;
  std::vector<Peak> peaks;  // at most 8, strongest first, a few bins apart
};
Window measure_window(std::span<const double> mono, double rate, double start, double end);
NoteAnalysis analyze_note(const Window& window, double nominal);

// dBTP over both channels (4x oversampled), -200 when both are silent.
double true_peak_db(std::span<const float> left, std::span<const float> right);
// One channel's largest magnitude, 4x oversampled; the two channels' larger
// one, in dB, is the true peak of both (`true_peak_db(amplitude)`).
double true_peak_amplitude(std::span<const float> channel);
double true_peak_db(double amplitude);

// LUFS; absent under one 400 ms block or when no block passes the -70 LUFS gate.
std::optional<double> integrated_loudness(std::span<const float> left, std::span<const float> right,
                                          double rate);

// One channel through the K-weighting cascade above, from zeroed state.
std::vector<double> k_weighted(std::span<const double> samples, double rate);

// dB of consecutive blocks of `hop` seconds.
std::vector<double> rms_series(std::span<const float> left, std::span<const float> right, double rate,
                               double hop);

// Spectral centroid in Hz of frames every `hop` seconds, absent when silent.
std::vector<std::optional<double>> centroid_series(std::span<const float> left, std::span<const float> right,
                                                   double rate, double hop);
std::vector<std::optional<double>> centroid_series(std::span<const double> mono, double rate, double hop);

// Magnitudes (n/2 + 1 bins) under a periodic Hann window, zero-padded to n;
// a full-scale sine at a bin centre reads 1.
std::vector<double> spectrum(std::span<const double> samples, std::size_t n);
std::vector<double> spectrum_with(std::span<const double> samples, std::span<const double> window, std::size_t n);

// In-place forward FFT, unscaled; n must be a power of two (a broken
// invariant otherwise). Its twiddles come from a table made once per size
// and shared by every thread.
void fft(std::span<double> re, std::span<double> im);

// RMS of consecutive chunks of `hop` samples (the last may be shorter).
std::vector<double> envelope(std::span<const double> samples, std::size_t hop);

// The decay step over a note's mono segment.
Decay decay(std::span<const double> segment, double rate);

// The partials step over the stretch of a segment to transform: its peaks,
// then those within 60 dB of the strongest against the nominal.
std::vector<Partial> partials(std::span<const double> stretch, double rate, double nominal);
std::vector<Peak> peaks(std::span<const double> stretch, double rate);
std::vector<Partial> partials_of(std::span<const Peak> kept, double nominal);

}  // namespace vorn_instrument_lab::analysis
