/*
 * Wraps the biquad design so that a failed one ends the process with a line on stderr instead of
 * reaching the caller.
 */
#include "dsp/chain/src/walk.h"

#include <cstdio>
#include <cstdlib>

namespace vorn_dsp::chain::walk {

biquad::Coefficients design(biquad::FilterType type, double rate, double hz, double q, double gain_db) noexcept {
  auto c = biquad::Coefficients::rbj(type, rate, hz, q, gain_db);
  if (!c) {
    std::fputs("modulation block filter design failed on checked arguments\n", stderr);
    std::abort();
  }
  return *c;
}

}  // namespace vorn_dsp::chain::walk
