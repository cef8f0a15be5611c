// The knock's noise, drawn many values at a time.
//
// A knock's bands draw their noise from a xorshift32 stream in a fixed order,
// and a serial stream waits a whole step on each value. The step is linear
// over GF(2), so the state n draws ahead is a fixed bit matrix times today's:
// sixteen lanes start 32 draws apart, each moved there by a matrix computed
// at build time, and step side by side. The states and their order are
// exactly the serial stream's. Nothing allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn_dsp::resonator_piano {

// The noise value of one xorshift32 state, in [-1, 1).
inline float noise_value(std::uint32_t x) noexcept {
  return static_cast<float>(x >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

// A stream's states drawn ahead, 512 at a time, for a caller that takes them
// in runs: a run's lanes then cost no jump of their own. The states ahead
// are a function of the stream's state alone, so a caller that sets its
// state anew (or copies the buffer with another state) is served from that
// state: the buffer refills whenever the state it is given is not the one it
// left. Not thread-safe; used by one renderer.
struct NoiseAhead {
  static constexpr std::size_t refill = 512;
  static constexpr std::size_t capacity = 2 * refill;
  // Room for a reader of whole groups of eight past the last state taken.
  static constexpr std::size_t slack = 8;

  // The next `count` (at most `refill`) states of the stream at `state`, in
  // order and side by side; `state` moves past them. The pointer stays
  // valid until the next call, and the eight states after the last one
  // taken may be read (any values).
  const std::uint32_t* take(std::uint32_t& state, std::size_t count) noexcept;

 private:
  std::uint32_t next_ = 0, end_ = 0;
  std::uint32_t left_ = 0;  // the state this buffer last handed back
  alignas(32) std::array<std::uint32_t, capacity + slack> states_{};
};

}  // namespace vorn_dsp::resonator_piano
