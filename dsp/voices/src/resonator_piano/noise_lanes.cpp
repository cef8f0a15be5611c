#include "dsp/voices/src/resonator_piano/noise_lanes.h"

#include <algorithm>
#include <cstring>

#include "base/src/invariant.h"
#include "base/src/seed.h"
#include "base/src/target_clones.h"

namespace vorn_dsp::resonator_piano {
namespace {

// A third clone where the CPU runs AVX-512: the same eight-lane arithmetic,
// with twice the registers, so the side-by-side groups and the transposes
// stay out of the stack.
#if defined(__SANITIZE_THREAD__)
#define VORN_KNOCK_CLONES
#else
#define VORN_KNOCK_CLONES [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#endif

constexpr std::size_t lanes = 16;
constexpr std::size_t steps = 32;  // each lane's draws, and the lanes' distance apart
constexpr std::size_t bits = 32;
static_assert(lanes * steps == NoiseAhead::refill);

// columns[bit][lane]: where the state with only `bit` set stands after
// lane * steps steps. A state's jump is the xor of its bits' columns.
struct Jumps {
  std::uint32_t columns[bits][lanes];
};

constexpr Jumps make_jumps() noexcept {
  Jumps j{};
  for (std::size_t b = 0; b < bits; ++b) {
    std::uint32_t x = std::uint32_t{1} << b;
    for (std::size_t l = 0; l < lanes; ++l) {
      j.columns[b][l] = x;
      for (std::size_t k = 0; k < steps; ++k) x = vorn_base::xorshift32(x);
    }
  }
  return j;
}

alignas(32) constexpr Jumps jumps = make_jumps();

using Words = std::uint32_t __attribute__((vector_size(32)));

// The 512 states after `x`, in order: sixteen lanes 32 draws apart, stepped
// side by side, then turned into the stream's order eight by eight.
VORN_KNOCK_CLONES void fill_ahead(std::uint32_t x, std::uint32_t* out) noexcept {
  Words a{}, b{};
  for (std::size_t bit = 0; bit < bits; ++bit) {
    const std::uint32_t m = 0u - ((x >> bit) & 1u);
    const Words mask = Words{} + m;
    Words ca, cb;
    std::memcpy(&ca, jumps.columns[bit], sizeof ca);
    std::memcpy(&cb, jumps.columns[bit] + 8, sizeof cb);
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

}  // namespace vorn_dsp::resonator_piano
