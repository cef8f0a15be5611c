// The room analysis's inner steps, open to its tests: the band envelopes and
// floors of a recording and the search for the moment each note was stopped.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/src/capture/room/bands.h"
#include "instrument-lab/src/capture/room/transition.h"
#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::room {

// Per band, on 1 ms frames.
struct Envelopes {
  std::array<std::vector<double>, band_count> power;   // raw mean power
  std::array<std::vector<double>, band_count> smooth;  // 10-frame moving average
  std::array<std::vector<double>, band_count> level;   // of the smoothed, dB
  std::array<double, band_count> floor{};              // linear power, at least 1e-20
  std::array<double, band_count> floor_db{};
  std::size_t frames = 0;

  // Fills the smoothed envelopes, levels and floor levels from `power` and `floor`.
  void derive();
};

Envelopes envelopes(const Signal& signal, std::span<const std::pair<double, double>> quiet_spans);

// The frame at which event j's note was stopped sharply, if it was.
std::optional<std::size_t> find_stop(const Envelopes& e, std::span<const onsets::Event> events, std::size_t j);

// Attack and stop transitions of an envelope, in event order.
std::vector<Transition> transitions_of(std::span<const double> envelope, double noise, double tau,
                                       std::span<const onsets::Event> events,
                                       std::span<const std::optional<std::size_t>> stops, std::size_t frames);

struct PredelaySearchResult {
  std::optional<double> value, spread;  // present when found
  double used = 0.01;                   // the predelay the ratios are fitted at
  double best = 0;
  double rise = 0;
  std::vector<BestFit> fits;  // each transition's best fit at `used`
};

// The grid, its refinement and the rise around the best (at least one transition).
PredelaySearchResult search_predelay(std::span<const Transition> transitions);

}  // namespace vorn_instrument_lab::capture::room
