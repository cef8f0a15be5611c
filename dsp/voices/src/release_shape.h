// The shape of a voice's release: what share of the level it started from
// is left where its straight ramp has fallen to `q` (1 at the start, 0 at
// the end). The voice that renders the fade and the control that hands a
// stop its starting level both read it here, so a live voice and an offline
// one fall alike.
#pragma once

namespace vorn_dsp {

// A curved release falls as q⁴: the ramp's length and its end stay the
// same, but its last windows lie 50 dB and more under its start instead of
// stepping from 30 dB under to silence.
[[gnu::always_inline]] inline double release_share(double q, bool curve) noexcept {
  if (!curve) return q;
  const double q2 = q * q;
  return q2 * q2;
}

}  // namespace vorn_dsp
