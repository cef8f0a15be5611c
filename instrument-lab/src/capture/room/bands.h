// The room's seven octave bands (125 Hz to 8 kHz, edges at the centre divided
// and multiplied by the square root of two) and their sixth-octave raised-sine
// crossovers, shared by the analysis, the tail synthesis and the decay check.
#pragma once

#include <array>
#include <cstddef>

namespace vorn_instrument_lab::capture::room {

inline constexpr std::size_t band_count = 7;
inline constexpr std::array<double, band_count> band_centres{125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0};

// ln 10^6: an energy time constant times this is the time to -60 dB.
inline constexpr double ln_million = 13.815510557964274;

// Power weight of f above the edge: 0 an octave sixth below, 1 a sixth above.
double crossover(double f, double edge);

// Power response of band i; `open_ends` leaves the outer sides of the first
// and last band unfiltered (the synthesis does, the measurements do not).
double band_power(std::size_t band, double f, bool open_ends);

// Amplitude response of band i with both crossovers applied.
double band_weight(std::size_t band, double f);

}  // namespace vorn_instrument_lab::capture::room
