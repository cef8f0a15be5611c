// Small render helpers shared by the effect block tests.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/frame.h"
#include "test-support/src/signals.h"

namespace vorn_test::chain_block {

using Frames = std::vector<vorn_base::Frame>;

inline double db(double x) { return 20.0 * std::log10(x); }

// FNV-1a, byte by byte, over the bits of a render: pinned figures that any
// moved bit changes. NaN payloads are left to the hardware and the compiler's
// operand order, so every NaN counts as one value.
struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add_bits(std::uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (bits >> (8 * i)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  }
  void add(float v) {
    std::uint32_t bits = 0x7fc00000u;
    if (!std::isnan(v)) std::memcpy(&bits, &v, sizeof bits);
    add_bits(bits, 4);
  }
};

// A hash as text, so that a failure prints both figures in hexadecimal.
inline std::string hex(std::uint64_t h) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(h));
  return text;
}

inline Frames silence(std::size_t n) { return Frames(n, {0.0f, 0.0f}); }

// n frames of silence but the first.
inline Frames impulse(std::size_t n, vorn_base::Frame first) {
  Frames out = silence(n);
  out[0] = first;
  return out;
}

inline Frames sine(std::size_t n, double hz, double rate, double amplitude, double phase = 0.0) {
  Frames out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
    out[i] = {v, v};
  }
  return out;
}

// Runs every frame of `in` through `block.process(left, right, extra...)`.
template <typename Block, typename... Extra>
Frames render(Block& block, const Frames& in, const Extra&... extra) {
  Frames out = in;
  for (auto& f : out) block.process(f[0], f[1], extra...);
  return out;
}

// The same through the block's block path, `size` frames per call, calling
// `between(frame)` before each call.
template <typename Block, typename Between>
Frames render_blocks(Block& block, const Frames& in, std::size_t size, Between between) {
  std::vector<float> left(in.size()), right(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    left[i] = in[i][0];
    right[i] = in[i][1];
  }
  for (std::size_t i = 0; i < in.size(); i += size) {
    between(i);
    const std::size_t n = std::min(size, in.size() - i);
    block.process(std::span(left).subspan(i, n), std::span(right).subspan(i, n));
  }
  Frames out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = {left[i], right[i]};
  return out;
}

// Runs silent frames through `block` until it rests, at most `limit` of them;
// whether it came to rest.
template <typename Block>
bool rests_within(Block& block, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    float l = 0.0f, r = 0.0f;
    block.process(l, r);
    if (block.rests()) return true;
  }
  return false;
}

// n frames: silence through `processed`, the resting step of `idled`.
template <typename Block>
void process_and_idle(Block& processed, Block& idled, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    float l = 0.0f, r = 0.0f;
    processed.process(l, r);
    idled.idle();
  }
}

// Both channels flattened, for bit-exact comparisons.
inline std::vector<float> flat(const Frames& f) {
  std::vector<float> out;
  out.reserve(f.size() * 2);
  for (const auto& x : f) {
    out.push_back(x[0]);
    out.push_back(x[1]);
  }
  return out;
}

inline std::optional<std::size_t> first_difference(const Frames& a, const Frames& b) {
  const auto fa = flat(a);
  const auto fb = flat(b);
  return vorn_test::first_difference<float>(fa, fb);
}

inline double rms(const Frames& f, std::size_t from, std::size_t channel = 0) {
  double sum = 0.0;
  for (std::size_t i = from; i < f.size(); ++i) sum += static_cast<double>(f[i][channel]) * f[i][channel];
  return std::sqrt(sum / static_cast<double>(f.size() - from));
}

inline double peak(const Frames& f, std::size_t from = 0) {
  double p = 0.0;
  for (std::size_t i = from; i < f.size(); ++i) p = std::max({p, std::fabs(double{f[i][0]}), std::fabs(double{f[i][1]})});
  return p;
}

// Amplitude of the `hz` component of channel 0 from `from` on (a single-bin
// DFT; use whole periods).
inline double tone_amplitude(const Frames& f, std::size_t from, double hz, double rate) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = from; i < f.size(); ++i) {
    const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += f[i][0] * std::cos(w);
    im += f[i][0] * std::sin(w);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(f.size() - from);
}

// A setting moved to `value` before frame `frame`.
struct Change {
  std::size_t frame;
  std::size_t param;
  double value;
};

// One render an exact test pins: the settings, their changes, the length
// and a hash for each of the test's `blocks` block sizes, in its order.
template <std::size_t blocks>
struct ExactCase {
  const char* name;
  double rate;
  std::vector<double> values;
  std::vector<Change> changes;
  std::size_t frames;
  std::array<std::uint64_t, blocks> hashes;
};

// Two tones with clicks, an impulse after a gap, a NaN and an infinity, then
// silence long enough for the shorter spaces to come to rest: the input the
// exact tests pin their hashes on.
inline Frames exact_input(std::size_t n, double rate) {
  Frames in = sine(n, 220.0, rate, 0.4);
  const Frames high = sine(n, 1830.0, rate, 0.1);
  for (std::size_t i = 0; i < n; ++i) {
    in[i][0] += high[i][0];
    in[i][1] = -0.7f * in[i][1];
  }
  for (std::size_t i = 0; i < n; i += 997) in[i] = {0.8f, -0.6f};
  const std::size_t quiet = n / 3;
  for (std::size_t i = quiet; i < quiet + n / 12; ++i) in[i] = {0.0f, 0.0f};
  in[quiet + n / 24] = {0.9f, 0.0f};
  in[n / 2] = {std::numeric_limits<float>::quiet_NaN(), 0.1f};
  in[n / 2 + 301] = {0.2f, std::numeric_limits<float>::infinity()};
  for (std::size_t i = n - n / 4; i < n; ++i) in[i] = {0.0f, 0.0f};
  return in;
}

// `in` through `block` in blocks of `size` (0: frame by frame), the changes
// applied at their frames, and a reset after the frame that is not finite
// where the block stops, as the chain does; `after(frames)` runs after each
// call with the frames done so far. Returns the frames, left then right.
template <typename Block, typename After>
std::vector<float> render_exact(Block& block, const Frames& in, const std::vector<Change>& changes, std::size_t size,
                                After after) {
  std::vector<float> left(in.size()), right(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    left[i] = in[i][0];
    right[i] = in[i][1];
  }
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    for (; next < changes.size() && changes[next].frame <= i; ++next) block.set(changes[next].param, changes[next].value);
    if (size == 0) {
      block.process(left[i], right[i]);
      if (!(std::isfinite(left[i]) && std::isfinite(right[i]))) block.reset();
      ++i;
    } else {
      const std::size_t n = std::min(size, in.size() - i);
      i += block.process(std::span(left).subspan(i, n), std::span(right).subspan(i, n));
      if (!(std::isfinite(left[i - 1]) && std::isfinite(right[i - 1]))) block.reset();
    }
    after(i);
  }
  std::vector<float> out;
  out.reserve(2 * in.size());
  for (std::size_t k = 0; k < in.size(); ++k) {
    out.push_back(left[k]);
    out.push_back(right[k]);
  }
  return out;
}

// |H(e^jw)| of a normalised biquad at `hz`.
template <typename C>
double magnitude(const C& c, double hz, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
}

}  // namespace vorn_test::chain_block
