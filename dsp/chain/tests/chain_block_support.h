// Small render helpers shared by the effect block tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// |H(e^jw)| of a normalised biquad at `hz`.
template <typename C>
double magnitude(const C& c, double hz, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
}

}  // namespace vorn_test::chain_block
