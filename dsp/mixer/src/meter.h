// A level meter: the last 2048 mono samples, read as peak and RMS in dB.
//
// The mixer's audio thread writes and reads it; nothing here allocates.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn_dsp::meter {

inline constexpr std::size_t ring_size = 2048;

struct Reading {
  double peak = 0.0;  // dB
  double rms = 0.0;   // dB
};

struct Meter {
  std::array<float, ring_size> ring{};
  std::uint64_t position = 0;
  bool on = false;

  void write(float v) noexcept {
    if (!on) return;
    ring[position] = v;
    position = (position + 1) % ring_size;
  }
  Reading reading() const noexcept;
};

}  // namespace vorn_dsp::meter
