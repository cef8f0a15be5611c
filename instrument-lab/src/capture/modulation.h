// Periodic pitch movements in the clean sustained notes: each note's pitch
// deviation every 5 ms from up to three partials (or isolated lines of a
// chord), sinusoid fits with their errors, joint rate scans over all notes and
// a coherence test that tells a movement keeping one rate, depth and phase in
// recording time (a tape's wow and flutter) from one that restarts with every
// note (a player's vibrato). Pure computation on the caller's thread apart
// from the VORN_CAPTURE_DEBUG lines; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "instrument-lab/src/capture/notes.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::modulation {

struct Series {
  std::vector<double> times;                // s from the start of the recording
  std::vector<double> cents;
  std::vector<std::vector<double>> tracks;  // one per target partial, NaN where unmeasured
  std::uint64_t note = 0;
  double max_rate_hz = 0;
};

struct Estimate {
  double rate_hz = 0;
  double depth_cents = 0;
  double confidence = 0;
  double sin_cents = 0;
  double cos_cents = 0;
  std::uint64_t showing = 0;
};

struct Modulation {
  std::optional<Estimate> wow;
  std::optional<Estimate> flutter;
  std::optional<Estimate> vibrato;
  std::vector<std::uint64_t> vibrato_notes;
  std::vector<Issue> issues;
  double residual_cents = 0;
  std::uint64_t notes_used = 0;
  double seconds_used = 0;
  double wow_limit_cents = 0;
  double flutter_limit_cents = 0;
  double confidence = 0;
};

// One series fitted at one rate.
struct Own {
  double hz = 0;
  double depth = 0;
  double phase = 0;
  double depth_error = 0;
  double hz_error = 0;
  double centre_s = 0;
  double cycles = 0;
};

struct Process {
  std::uint64_t showing = 0;
  double coherence = 0;
  double f = 0;
  double llr = 0;
  std::optional<bool> coherent;
};

struct Normal {
  double sss = 0, ssc = 0, scc = 0, sys = 0, syc = 0, syy = 0;
  Normal& operator+=(const Normal& o);
};

struct Scan {
  double rate = 0, depth = 0, explained = 0, residual = 0;
};

struct Common {
  double rate = 0, depth = 0, confidence = 0, sin = 0, cos = 0, limit = 0;
};

Modulation analyze(const Signal& signal, std::span<const notes::Note> notes, std::span<const double> release_times,
                   std::span<const double> noise_spectrum);

// The notes the series step is offered.
bool offered(const notes::Note& note);
std::optional<Series> series(const notes::Note& note, const Signal& signal, std::span<const double> release_times,
                             std::span<const double> noise_spectrum);

std::vector<double> detrend(std::span<const double> times, std::span<const double> values);
Normal normal(std::span<const double> times, std::span<const double> values, double rate);
Own own_at(const Series& series, double rate);
std::optional<Scan> scan(std::span<const Series> list, double lowest, double highest, double step);
void subtract(std::span<Series> list, double rate);
std::vector<Own> partial_fits(const Series& series, double rate);
std::optional<Common> common(std::size_t total_points, std::span<const Series> list, double lowest, double highest,
                             double step);
Process one_process(std::span<const Series> list, std::span<const std::size_t> indices, bool check_rates, double rate);

// The working lines' notation of a process and of an optional number.
std::string debug_text(const Process& p);

}  // namespace vorn_instrument_lab::capture::modulation
