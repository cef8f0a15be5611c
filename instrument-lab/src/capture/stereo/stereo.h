// The stereo image of a recording: how alike the two channels are overall and
// in three bands (split at 300 Hz and 3 kHz), how wide the image is and how it
// leans, over the 50 ms blocks clearly above the noise floor. Never fails;
// pure computation on the caller's thread.
#pragma once

#include <array>

#include "instrument-lab/src/capture/signal.h"

namespace vorn_instrument_lab::capture::stereo {

struct Stereo {
  double correlation = 1.0;
  double width = 0.0;
  double side_to_mid_db = 0.0;
  double balance_db = 0.0;
  std::array<double, 3> band_correlation{1.0, 1.0, 1.0};  // low, mid, high
  double confidence = 1.0;
  bool is_stereo = false;
};

// `floor_db` is the noise floor level, not finite when unknown.
Stereo analyze(const Signal& signal, double floor_db);

}  // namespace vorn_instrument_lab::capture::stereo
