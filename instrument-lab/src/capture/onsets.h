// Where notes begin: a spectral novelty function (level flux against a
// per-bin floor with a vibrato-tolerant maximum filter and a small
// phase-deviation term), adaptive peak picking, a level test, merging of
// close peaks and a gate against the noise floor. One call per analysis;
// everything it builds lives only for the call.
#pragma once

#include <vector>

#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::onsets {

struct Event {
  std::vector<double> attacks;  // merged novelty peaks, rising; never empty
  double onset_s = 0;           // 10 % of the way from valley to peak
  double start_s = 0;           // the quiet point before the onset
  double peak_s = 0;
  double peak_db = 0;           // mean-square level at the peak
  double attack_s = 0;          // 10 % to 90 %
  double strength = 0;          // largest smoothed novelty of the merged peaks
};

struct Onsets {
  std::vector<Event> events;
  std::vector<double> novelty;  // smoothed, one per hop
  double hop_s = 0.005;
  std::vector<double> floors;   // per-bin novelty floor, dB
};

// `floor_db` is the measured noise floor, or -infinity when none was measured.
Onsets detect(const Signal& signal, double floor_db);

// Removes the events peaking below floor + 12 dB (NaN levels too); a floor of
// -infinity keeps every event.
void gate(std::vector<Event>& events, double floor_db);

}  // namespace vorn_instrument_lab::capture::onsets
