#include "dsp/voices/src/resonator_piano/noise_lanes.h"

#include <algorithm>
#include <cstring>

#include "base/src/invariant.h"
#include "base/src/lanes.h"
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

constexpr Jumps jumps = make_jumps();

// The jump four bits at a time: rows[n][v] is the xor of the columns of the
// bits that v sets in nibble n, so a state's jump is eight rows' xor rather
// than 32 masked ones.
constexpr std::size_t nibbles = bits / 4;
struct NibbleJumps {
  std::uint32_t rows[nibbles][16][lanes];
};

constexpr NibbleJumps make_nibble_jumps() noexcept {
  NibbleJumps t{};
  for (std::size_t n = 0; n < nibbles; ++n) {
    for (std::size_t v = 0; v < 16; ++v) {
      for (std::size_t l = 0; l < lanes; ++l) {
        std::uint32_t x = 0;
        for (std::size_t i = 0; i < 4; ++i) {
          if ((v >> i) & 1u) x ^= jumps.columns[4 * n + i][l];
        }
        t.rows[n][v][l] = x;
      }
    }
  }
  return t;
}

alignas(64) constexpr NibbleJumps nibble_jumps = make_nibble_jumps();

using Words = std::uint32_t __attribute__((vector_size(32)));

// The 512 states after `x`, in order: sixteen lanes 32 draws apart, stepped
// side by side, then turned into the stream's order eight by eight.
VORN_KNOCK_CLONES void fill_ahead(std::uint32_t x, std::uint32_t* out) noexcept {
  Words a{}, b{};
  for (std::size_t n = 0; n < nibbles; ++n) {
    const std::uint32_t* const row = nibble_jumps.rows[n][(x >> (4 * n)) & 15u];
    Words ca, cb;
    std::memcpy(&ca, row, sizeof ca);
    std::memcpy(&cb, row + 8, sizeof cb);
    a ^= ca;
    b ^= cb;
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
      Words c[8];
      vorn_base::transpose8(r, c);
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
