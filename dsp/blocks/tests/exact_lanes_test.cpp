#include "dsp/blocks/src/exact_lanes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace ex = vorn_dsp::exact;

namespace {

// Bitwise, with every NaN alike (the library's NaN payloads are its own).
bool same(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

using Lanes = void (*)(const float*, float*, std::size_t) noexcept;

// A batch of eight: two groups of four lanes.
constexpr std::size_t batch_size = 8;

struct Check {
  Lanes lanes;
  float (*library)(float);
  std::size_t wrong = 0;
  float first = 0.0f;

  void batch(const float* in) {
    float out[batch_size];
    lanes(in, out, batch_size);
    for (std::size_t j = 0; j < batch_size; ++j) {
      if (same(out[j], library(in[j]))) continue;
      if (wrong++ == 0) first = in[j];
    }
  }
  // The floats whose bits run from `from` below `to` in steps of `stride`.
  void bits(std::uint64_t from, std::uint64_t to, std::uint64_t stride) {
    float in[batch_size];
    std::size_t n = 0;
    for (std::uint64_t u = from; u < to; u += stride) {
      in[n++] = std::bit_cast<float>(static_cast<std::uint32_t>(u));
      if (n == batch_size) {
        batch(in);
        n = 0;
      }
    }
    for (; n != 0 && n < batch_size; ++n) in[n] = 1.0f;
    if (n == batch_size) batch(in);
  }
  void expect_none() const {
    EXPECT_EQ(wrong, 0u) << "first at " << first << " (bits " << std::hex << std::bit_cast<std::uint32_t>(first)
                         << ")";
  }
};

float library_exp2(float x) { return std::exp2(x); }
float library_log2(float x) { return std::log2(x); }

std::uint64_t bits_of(float x) { return std::bit_cast<std::uint32_t>(x); }

}  // namespace

// Every 4099th float of the whole range (both signs, NaNs, infinities and
// subnormals among them), and each edge of the library's paths in a batch
// of ordinary values, in every lane.
TEST(ExactLanes, GiveTheLibrarysBitsAcrossTheRangeAndAtItsEdges) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 127.99999f, 128.0f, -128.0f, -149.5f, -150.0f,
                         127.5f, 1e-45f, -1e-45f, 1.17549435e-38f, 1.17549421e-38f, inf, -inf,
                         std::numeric_limits<float>::quiet_NaN(), 3.4028235e38f, 0.99999994f, 1.0000001f};
  for (Check c : {Check{ex::exp2_lanes, library_exp2}, Check{ex::log2_lanes, library_log2}}) {
    SCOPED_TRACE(c.lanes == ex::exp2_lanes ? "exp2" : "log2");
    c.bits(0, std::uint64_t{1} << 32, 4099);
    for (const float e : edges) {
      for (std::size_t lane = 0; lane < batch_size; ++lane) {
        float in[batch_size];
        for (std::size_t k = 0; k < batch_size; ++k) in[k] = 0.3f * static_cast<float>(k + 1);
        in[lane] = e;
        c.batch(in);
      }
    }
    c.expect_none();
  }
}

// Every float of spans where each table entry is taken many times over: for
// exp2 half an octave either way of zero's neighbours (every one of the 32
// entries, both signs, the index wrapping at 1), for log2 the octave either
// side of one (all 16 subintervals, which straddle it, and the exponent's
// step between them).
TEST(ExactLanes, GiveTheLibrarysBitsOnEveryFloatOfSpansCoveringTheirTables) {
  Check e{ex::exp2_lanes, library_exp2};
  e.bits(bits_of(0.5f), bits_of(1.0f) + 1, 1);
  e.bits(bits_of(-0.5f), bits_of(-1.0f) + 1, 1);
  e.expect_none();
  Check l{ex::log2_lanes, library_log2};
  l.bits(bits_of(0.5f), bits_of(2.0f), 1);
  l.expect_none();
}

// A span of any length: its whole groups of four in lanes, the rest through
// the library, and nothing written past its end.
TEST(ExactLanes, TakeSpansOfAnyLengthAndWriteNothingPastThem) {
  constexpr std::size_t most = 13;
  float in[most];
  for (std::size_t k = 0; k < most; ++k) in[k] = -3.7f + 0.61f * static_cast<float>(k);
  for (const Lanes lanes : {Lanes{ex::exp2_lanes}, Lanes{ex::log2_lanes}}) {
    const auto library = lanes == ex::exp2_lanes ? library_exp2 : library_log2;
    for (std::size_t n = 0; n < most; ++n) {
      float out[most + 1];
      for (float& o : out) o = 42.0f;
      lanes(in, out, n);
      for (std::size_t k = 0; k < n; ++k) EXPECT_TRUE(same(out[k], library(in[k]))) << n << " " << k;
      for (std::size_t k = n; k <= most; ++k) EXPECT_EQ(out[k], 42.0f) << n << " " << k;
    }
  }
}
