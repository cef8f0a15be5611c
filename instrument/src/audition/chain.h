// Listening through a chain, for the character tests and the render tool: a
// fixed music-like test signal, a headless render through a prepared chain,
// an in-process integrated loudness (ITU-R BS.1770: K-weighting, 400 ms
// blocks, absolute and relative gates) at 48 kHz, and a float WAV writer.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "base/src/frame.h"
#include "dsp/chain/src/chain.h"

namespace vorn_instrument::audition {

using vorn_base::Frame;

inline constexpr double audition_rate = 48000.0;

// Eight seconds of a two-bar groove at 120 bpm: a kick, a snare, ticking
// hats and a sustained three-note chord, around -18 LUFS.
inline std::vector<Frame> test_signal(double seconds = 8.0) {
  // The product is truncated, so 8 seconds give 384000 frames and a zero length gives an empty
  // signal. The length must not be negative.
  const auto n = static_cast<std::size_t>(seconds * audition_rate);
  std::vector<Frame> out(n);
  // A fixed seed makes each call return the same signal. It must not be zero, because this
  // xorshift generator would then stay at zero.
  std::uint32_t noise = 0x9e3779b9u;
  const auto white = [&] {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    // The state runs from 1 to 2^32 - 1, so the result lies strictly between -1 and 1.
    return static_cast<double>(noise) / 2147483648.0 - 1.0;
  };
  const double beat = 0.5;
  double hat_state = 0.0;
  constexpr double pi = std::numbers::pi;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / audition_rate;
    const double in_beat = std::fmod(t, beat);
    const auto beat_index = static_cast<std::uint64_t>(t / beat);
    const double eighth = std::fmod(t, beat / 2);
    // Kick on 1 and 3, snare on 2 and 4.
    double kick = 0.0, snare = 0.0;
    if (beat_index % 2 == 0) {
      // The pitch term falls from 130 towards 50 Hz. Multiplying by in_beat restarts the sine at
      // phase zero on each kick, so the kick starts without a jump.
      const double f = 50.0 + 80.0 * std::exp(-in_beat * 40.0);
      kick = 0.7 * std::exp(-in_beat * 9.0) * std::sin(2 * pi * f * in_beat);
    } else {
      // This draw advances the same generator the hats use, so a snare beat takes two values a
      // frame and a kick beat one. Adding or reordering draws changes the rest of the signal.
      snare = std::exp(-in_beat * 18.0) * (0.25 * white() + 0.2 * std::sin(2 * pi * 190.0 * in_beat));
    }
    const double w = white();
    // The difference of neighbouring noise values is a simple high-pass, which leaves the bright
    // part for the hat.
    const double high = w - hat_state;
    hat_state = w;
    const double hat = 0.08 * std::exp(-eighth * 60.0) * high;
    // The swell moves between 0.2 and 1.0 once every four seconds.
    const double swell = 0.6 + 0.4 * std::sin(2 * pi * 0.25 * t);
    double chord = 0.0;
    for (const double f : {220.0, 277.18, 329.63}) {
      // Each harmonic starts at its own phase, h radians, so the partials do not all rise together
      // at time zero. The highest, 6 * 329.63 Hz, is just under 2 kHz, far below half the rate.
      for (int h = 1; h <= 6; ++h) chord += std::sin(2 * pi * f * h * t + h) / (h * h);
    }
    chord *= 0.05 * swell;
    const double mono = kick + snare + chord;
    // The hat enters the right side inverted at half level, so left and right differ and stereo
    // stages have something to act on.
    out[i] = Frame{static_cast<float>(mono + hat), static_cast<float>(mono - 0.5 * hat + 0.02 * chord)};
  }
  return out;
}

// Gives one output frame per input frame: any delay in the chain stays in the result, and no tail
// is rendered after the input ends. The chain keeps its state, so a second render continues from
// the first. All key inputs are value-initialised frames.
inline std::vector<Frame> render(vorn_dsp::chain::Chain& chain, const std::vector<Frame>& in) {
  const std::array<Frame, 8> tracks{};
  const vorn_dsp::chain::dynamics::KeyInputs keys{tracks, 0.0f, 0.0f};
  std::vector<Frame> out;
  out.reserve(in.size());
  for (const Frame& f : in) out.push_back(chain.process(f, keys));
  return out;
}

// Integrated loudness in LUFS of a 48 kHz stereo signal.
inline double loudness(const std::vector<Frame>& signal) {
  // A transposed direct form II section with its leading denominator coefficient normalised to 1.
  // z1 must be updated before z2, because it needs the previous z2.
  struct Biquad {
    double b0, b1, b2, a1, a2, z1 = 0.0, z2 = 0.0;
    double run(double x) {
      const double y = b0 * x + z1;
      z1 = b1 * x - a1 * y + z2;
      z2 = b2 * x - a2 * y;
      return y;
    }
  };
  std::array<std::array<Biquad, 2>, 2> k{};
  for (auto& channel : k) {
    // The high shelf runs first, then the high-pass. These coefficients hold only at 48 kHz, and
    // no rate is passed in, so the caller must supply that rate.
    channel[0] = Biquad{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585};
    channel[1] = Biquad{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
  }
  std::vector<double> power(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double l = k[0][1].run(k[0][0].run(signal[i].left));
    const double r = k[1][1].run(k[1][0].run(signal[i].right));
    power[i] = l * l + r * r;
  }
  // Blocks of 400 ms start every 100 ms and so overlap by three quarters. One second gives 7
  // blocks, with starts from 0 to 28800; an incomplete last block is dropped.
  const std::size_t block = 19200, step = 4800;
  std::vector<double> blocks;
  for (std::size_t start = 0; start + block <= power.size(); start += step) {
    double sum = 0.0;
    for (std::size_t i = start; i < start + block; ++i) sum += power[i];
    blocks.push_back(sum / static_cast<double>(block));
  }
  const auto lufs = [](double z) { return -0.691 + 10.0 * std::log10(z); };
  const auto gated_mean = [&](double gate) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const double z : blocks) {
      if (z > 0.0 && lufs(z) > gate) {
        sum += z;
        ++count;
      }
    }
    // With no block counted, zero avoids 0/0, and its logarithm makes an empty or silent signal
    // read as minus infinity.
    return count ? sum / static_cast<double>(count) : 0.0;
  };
  const double relative = lufs(gated_mean(-70.0)) - 10.0;
  return lufs(gated_mean(relative));
}

// A 32-bit float stereo WAV.
inline bool write_wav(const std::string& path, const std::vector<Frame>& frames, std::uint32_t rate = 48000) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // A frame is written as 8 raw bytes, so Frame must be exactly two packed floats, left then
  // right. The host must be little-endian, as WAV fields are, and the byte count must fit in 32
  // bits.
  const auto bytes = static_cast<std::uint32_t>(frames.size() * 8);
  out.write("RIFF", 4);
  // The 36 bytes are the WAVE tag (4), the whole format chunk (24) and the data chunk's header
  // (8). One second at 48 kHz has 384000 data bytes, so 384036 is written here.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);
  u16(2);
  u32(rate);
  u32(rate * 8);
  u16(8);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(bytes));
  // A failed open or write leaves the stream in a failed state, which this reports as false.
  return static_cast<bool>(out);
}

}  // namespace vorn_instrument::audition
