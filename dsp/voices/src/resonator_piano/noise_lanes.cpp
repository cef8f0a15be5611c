#include "dsp/voices/src/resonator_piano/noise_lanes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/src/invariant.h"
#include "base/src/seed.h"
#include "base/src/target_clones.h"

namespace vorn_dsp::resonator_piano {
namespace {

constexpr std::size_t lanes = 16;
constexpr std::size_t strides = 4;  // lanes 4, 8, 16 or 32 draws apart
constexpr std::size_t bits = 32;
// Below this many draws the serial stream is as quick.
constexpr std::size_t serial_below = 24;

constexpr std::size_t stride_of(std::size_t s) noexcept { return std::size_t{4} << s; }
static_assert(lanes * stride_of(strides - 1) == max_noise_draws);

// columns[s][bit][lane]: where the state with only `bit` set stands after
// lane * stride_of(s) steps. A state's jump is the xor of its bits' columns.
struct Jumps {
  std::uint32_t columns[strides][bits][lanes];
};

constexpr Jumps make_jumps() noexcept {
  Jumps j{};
  for (std::size_t s = 0; s < strides; ++s) {
    for (std::size_t b = 0; b < bits; ++b) {
      std::uint32_t x = std::uint32_t{1} << b;
      for (std::size_t l = 0; l < lanes; ++l) {
        j.columns[s][b][l] = x;
        for (std::size_t k = 0; k < stride_of(s); ++k) x = vorn_base::xorshift32(x);
      }
    }
  }
  return j;
}

alignas(32) constexpr Jumps jumps = make_jumps();

using Words = std::uint32_t __attribute__((vector_size(32)));

// Sixteen lanes from `x`, lane l at l * stride draws, each stepped `steps`
// times; step t of lane l gives states[t * lanes + l] and its noise value.
VORN_TARGET_CLONES void step_lanes(std::uint32_t x, std::size_t s, std::size_t steps, std::uint32_t* states,
                                   float* values, float* ordered) noexcept {
  using Floats = float __attribute__((vector_size(32)));
  using Ints = std::int32_t __attribute__((vector_size(32)));
  Words a{}, b{};
  for (std::size_t bit = 0; bit < bits; ++bit) {
    const std::uint32_t m = 0u - ((x >> bit) & 1u);
    const Words mask = Words{} + m;
    Words ca, cb;
    std::memcpy(&ca, jumps.columns[s][bit], sizeof ca);
    std::memcpy(&cb, jumps.columns[s][bit] + 8, sizeof cb);
    a ^= ca & mask;
    b ^= cb & mask;
  }
  // noise_value lane by lane: the shifted state fits 24 bits, so it converts
  // exactly from a signed lane too.
  const auto put = [](const Words& w, float* to) {
    const Floats v = __builtin_convertvector(__builtin_convertvector(w >> 8, Ints), Floats) * (1.0f / 8388608.0f) - 1.0f;
    std::memcpy(to, &v, sizeof v);
  };
  for (std::size_t t = 0; t < steps; ++t) {
    a ^= a << 13;
    b ^= b << 13;
    a ^= a >> 17;
    b ^= b >> 17;
    a ^= a << 5;
    b ^= b << 5;
    std::memcpy(states + t * lanes, &a, sizeof a);
    std::memcpy(states + t * lanes + 8, &b, sizeof b);
    put(a, values + t * lanes);
    put(b, values + t * lanes + 8);
  }
  // The values in draw order, lane after lane: eight steps of eight lanes
  // turned at a time, so that each lane's steps lie in a row.
  using Eight = float __attribute__((vector_size(32)));
  for (std::size_t t0 = 0; t0 + 8 <= steps; t0 += 8) {
    for (std::size_t l0 = 0; l0 < lanes; l0 += 8) {
      // The eight loads written out: as a loop they go through the stack in
      // halves, and the whole-row reads after them wait.
      Eight r[8];
      const float* from = values + t0 * lanes + l0;
      std::memcpy(&r[0], from, sizeof(Eight));
      std::memcpy(&r[1], from + lanes, sizeof(Eight));
      std::memcpy(&r[2], from + 2 * lanes, sizeof(Eight));
      std::memcpy(&r[3], from + 3 * lanes, sizeof(Eight));
      std::memcpy(&r[4], from + 4 * lanes, sizeof(Eight));
      std::memcpy(&r[5], from + 5 * lanes, sizeof(Eight));
      std::memcpy(&r[6], from + 6 * lanes, sizeof(Eight));
      std::memcpy(&r[7], from + 7 * lanes, sizeof(Eight));
      const Eight u0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
      const Eight u1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
      const Eight u2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
      const Eight u3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
      const Eight u4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
      const Eight u5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
      const Eight u6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
      const Eight u7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
      const Eight v0 = __builtin_shufflevector(u0, u2, 0, 1, 8, 9, 4, 5, 12, 13);
      const Eight v1 = __builtin_shufflevector(u0, u2, 2, 3, 10, 11, 6, 7, 14, 15);
      const Eight v2 = __builtin_shufflevector(u1, u3, 0, 1, 8, 9, 4, 5, 12, 13);
      const Eight v3 = __builtin_shufflevector(u1, u3, 2, 3, 10, 11, 6, 7, 14, 15);
      const Eight v4 = __builtin_shufflevector(u4, u6, 0, 1, 8, 9, 4, 5, 12, 13);
      const Eight v5 = __builtin_shufflevector(u4, u6, 2, 3, 10, 11, 6, 7, 14, 15);
      const Eight v6 = __builtin_shufflevector(u5, u7, 0, 1, 8, 9, 4, 5, 12, 13);
      const Eight v7 = __builtin_shufflevector(u5, u7, 2, 3, 10, 11, 6, 7, 14, 15);
      // Row k: lane l0 + k over steps t0 to t0 + 7.
      const Eight c[8] = {
          __builtin_shufflevector(v0, v4, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(v1, v5, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(v2, v6, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(v3, v7, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(v0, v4, 4, 5, 6, 7, 12, 13, 14, 15),
          __builtin_shufflevector(v1, v5, 4, 5, 6, 7, 12, 13, 14, 15),
          __builtin_shufflevector(v2, v6, 4, 5, 6, 7, 12, 13, 14, 15),
          __builtin_shufflevector(v3, v7, 4, 5, 6, 7, 12, 13, 14, 15),
      };
      for (std::size_t k = 0; k < 8; ++k) std::memcpy(ordered + (l0 + k) * steps + t0, &c[k], sizeof(Eight));
    }
  }
}

// The 512 states after `x`, in order: sixteen lanes 32 draws apart, stepped
// side by side, then turned into the stream's order eight by eight.
VORN_TARGET_CLONES void fill_ahead(std::uint32_t x, std::uint32_t* out) noexcept {
  constexpr std::size_t s = strides - 1, steps = 32;
  static_assert(stride_of(s) == steps && lanes * steps == NoiseAhead::refill);
  Words a{}, b{};
  for (std::size_t bit = 0; bit < bits; ++bit) {
    const std::uint32_t m = 0u - ((x >> bit) & 1u);
    const Words mask = Words{} + m;
    Words ca, cb;
    std::memcpy(&ca, jumps.columns[s][bit], sizeof ca);
    std::memcpy(&cb, jumps.columns[s][bit] + 8, sizeof cb);
    a ^= ca & mask;
    b ^= cb & mask;
  }
  for (std::size_t t0 = 0; t0 < steps; t0 += 8) {
    Words ra[8], rb[8];
    for (std::size_t j = 0; j < 8; ++j) {
      a ^= a << 13;
      b ^= b << 13;
      a ^= a >> 17;
      b ^= b >> 17;
      a ^= a << 5;
      b ^= b << 5;
      ra[j] = a;
      rb[j] = b;
    }
    // Rows are steps, lanes are lanes; column k of each block is lane k's
    // eight steps, which are consecutive draws.
    const auto turn = [&](const Words (&r)[8], std::size_t l0) {
      const Words u0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
      const Words u1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
      const Words u2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
      const Words u3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
      const Words u4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
      const Words u5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
      const Words u6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
      const Words u7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
      const Words v0 = __builtin_shufflevector(u0, u2, 0, 1, 8, 9, 4, 5, 12, 13);
      const Words v1 = __builtin_shufflevector(u0, u2, 2, 3, 10, 11, 6, 7, 14, 15);
      const Words v2 = __builtin_shufflevector(u1, u3, 0, 1, 8, 9, 4, 5, 12, 13);
      const Words v3 = __builtin_shufflevector(u1, u3, 2, 3, 10, 11, 6, 7, 14, 15);
      const Words v4 = __builtin_shufflevector(u4, u6, 0, 1, 8, 9, 4, 5, 12, 13);
      const Words v5 = __builtin_shufflevector(u4, u6, 2, 3, 10, 11, 6, 7, 14, 15);
      const Words v6 = __builtin_shufflevector(u5, u7, 0, 1, 8, 9, 4, 5, 12, 13);
      const Words v7 = __builtin_shufflevector(u5, u7, 2, 3, 10, 11, 6, 7, 14, 15);
      const Words c[8] = {
          __builtin_shufflevector(v0, v4, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(v1, v5, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(v2, v6, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(v3, v7, 0, 1, 2, 3, 8, 9, 10, 11),
          __builtin_shufflevector(v0, v4, 4, 5, 6, 7, 12, 13, 14, 15),
          __builtin_shufflevector(v1, v5, 4, 5, 6, 7, 12, 13, 14, 15),
          __builtin_shufflevector(v2, v6, 4, 5, 6, 7, 12, 13, 14, 15),
          __builtin_shufflevector(v3, v7, 4, 5, 6, 7, 12, 13, 14, 15),
      };
      for (std::size_t k = 0; k < 8; ++k) std::memcpy(out + (l0 + k) * steps + t0, &c[k], sizeof(Words));
    };
    turn(ra, 0);
    turn(rb, 8);
  }
}

}  // namespace

const std::uint32_t* NoiseAhead::take(std::uint32_t& state, std::size_t count) noexcept {
  VORN_INVARIANT(count <= refill, "more noise states than one refill holds");
  if (state != left_) next_ = end_ = 0;
  if (end_ - next_ < count) {
    const std::uint32_t from = end_ > 0 ? states_[end_ - 1] : state;
    std::copy(states_.begin() + next_, states_.begin() + end_, states_.begin());
    end_ -= next_;
    next_ = 0;
    fill_ahead(from, states_.data() + end_);
    end_ += static_cast<std::uint32_t>(refill);
  }
  const std::uint32_t* taken = states_.data() + next_;
  next_ += static_cast<std::uint32_t>(count);
  if (count > 0) state = states_[next_ - 1];
  left_ = state;
  return taken;
}

void draw_noise(std::uint32_t& state, std::size_t rows, std::size_t row, std::size_t stride, float* out) noexcept {
  const std::size_t count = rows * row;
  VORN_INVARIANT(count <= max_noise_draws, "more noise draws than a run holds");
  if (count == 0) return;
  if (count < serial_below) {
    std::uint32_t x = state;
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t b = 0; b < row; ++b) {
        x = vorn_base::xorshift32(x);
        out[i * stride + b] = noise_value(x);
      }
    }
    state = x;
    return;
  }
  std::size_t s = 0;
  while (lanes * stride_of(s) < count) ++s;
  const std::size_t steps = stride_of(s);
  // Only the rows the draws reach are written and read.
  alignas(32) std::array<std::uint32_t, max_noise_draws> states;
  alignas(32) std::array<float, max_noise_draws> values, ordered;
  step_lanes(state, s, steps, states.data(), values.data(), ordered.data());
  // Draw d is step d % steps of lane d / steps.
  const auto shift = static_cast<unsigned>(std::countr_zero(steps));
  const auto at = [&](std::size_t d) { return (d & (steps - 1)) * lanes + (d >> shift); };
  if (steps >= 8) {
    for (std::size_t i = 0; i < rows; ++i) {
      const float* from = ordered.data() + i * row;
      float* to = out + i * stride;
      for (std::size_t b = 0; b < row; ++b) to[b] = from[b];
    }
  } else {
    std::size_t d = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      float* to = out + i * stride;
      for (std::size_t b = 0; b < row; ++b, ++d) to[b] = values[at(d)];
    }
  }
  state = states[at(count - 1)];
}

}  // namespace vorn_dsp::resonator_piano
