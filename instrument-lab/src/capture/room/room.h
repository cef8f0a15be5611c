// The room a recording was made in, measured from ordinary playing: per
// octave band the decays that run down into the noise floor after each note,
// told apart into the room's own reverberation (after a sharp stop) and the
// instrument's own ringing (an upper bound only), fitted by backward
// integration; the first reflections and the direct-to-reverberant ratio from
// note attacks and stops; and the correlation of the two channels in the
// tails. `analyze` never fails: what it cannot measure is absent and named by
// an issue. Pure computation on the caller's thread apart from the diagnostic
// lines of VORN_CAPTURE_DUMP and VORN_CAPTURE_DEBUG.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/src/capture/room/bands.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::room {

inline constexpr std::size_t curve_frames = 5000;

struct DecayFit {
  std::optional<double> t20, t30, edt;
  double fit_r = 0;
};

// One decay of one band after one note.
struct Run {
  std::optional<double> edt, t20, t30;
  std::vector<double> curve;  // curve_frames values of normalised energy
  std::size_t band = 0;
  std::size_t event = 0;
  double decay = 0;
  double start = 0;
  double end = 0;
  double range = 0;
  bool sharp = false;
};

struct Band {
  std::optional<double> rt60, t20, t30, edt, drr_db;
  std::string kind = "none";  // release, note_decay, none
  double hz = 0;
  double fit_r = 0;
  double xi_permille = 0;
  std::size_t decays = 0;
  double confidence = 0;
};

struct Room {
  std::optional<double> rt60, edt, predelay, predelay_spread, drr_db, tail_correlation;
  std::array<Band, band_count> bands;
  std::vector<double> stops;
  std::vector<Issue> issues;
  std::size_t releases = 0;
  std::size_t transitions = 0;
  double confidence = 0;
  bool upper_bound = false;
};

Room analyze(const Signal& signal, std::span<const onsets::Event> events,
             std::span<const std::pair<double, double>> quiet_spans);

// Band values with the gaps filled between (straight lines over the band
// index) and beyond (the nearest value); nothing when no band has one.
std::optional<std::array<double, band_count>> fill_bands(const std::array<std::optional<double>, band_count>& values);

// Backward-integrated decay fits of frame energies e with a tail energy.
DecayFit schroeder(std::span<const double> energies, double tail);

}  // namespace vorn_instrument_lab::capture::room
