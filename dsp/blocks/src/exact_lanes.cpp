/*
 * Computes exp2 and log2 over float arrays in groups of four. Each group is tested first: if all
 * four values suit the table-and-polynomial path they are widened to double, evaluated together
 * and rounded once back to float; otherwise the whole group goes to the standard library, as do
 * the last n mod 4 elements. The functions share only constant tables, so calls are independent. A
 * group's lanes are read before they are written, so x and out may be the same array.
 */
#include "dsp/blocks/src/exact_lanes.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/src/target_clones.h"

namespace vorn_dsp::exact {
namespace {

using Doubles = double __attribute__((vector_size(32)));
using Words = std::uint64_t __attribute__((vector_size(32)));

// 2^(i/32) as a double's bits, less i in the exponent's lowest bits: adding
// k << 47 to entry k mod 32 gives 2^(k/32) for any k in range.
constexpr std::array<std::uint64_t, 32> exp2_table = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
// Doubles of this size are 1/32 apart, so adding the constant rounds x to the nearest 1/32 and
// leaves k = 32x, rounded, in the sum's low bits.
constexpr double exp2_shift = 0x1.8p+52 / 32;
constexpr double exp2_c0 = 0x1.c6af84b912394p-5;
constexpr double exp2_c1 = 0x1.ebfce50fac4f3p-3;
constexpr double exp2_c2 = 0x1.62e42ff0c52d6p-1;

// 1/c and log2(c) for the sixteen subintervals of [0x1.66p-1, 0x1.66p0)
// the reduced argument falls in, and log2(1 + r)'s polynomial.
struct Center {
  // With c close to z, r = z * invc - 1 is small and log2(z) = logc + log2(1 + r).
  double invc;
  double logc;
};
// Entry 9, where 1.0 lands, is exactly 1 and 0, so powers of two come out exact.
constexpr std::array<Center, 16> log2_table = {{
    {0x1.661ec79f8f3bep+0, -0x1.efec65b963019p-2},
    {0x1.571ed4aaf883dp+0, -0x1.b0b6832d4fca4p-2},
    {0x1.49539f0f010bp+0, -0x1.7418b0a1fb77bp-2},
    {0x1.3c995b0b80385p+0, -0x1.39de91a6dcf7bp-2},
    {0x1.30d190c8864a5p+0, -0x1.01d9bf3f2b631p-2},
    {0x1.25e227b0b8eap+0, -0x1.97c1d1b3b7afp-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.2f9e393af3c9fp-3},
    {0x1.12358f08ae5bap+0, -0x1.960cbbf788d5cp-4},
    {0x1.0953f419900a7p+0, -0x1.a6f9db6475fcep-5},
    {0x1p+0, 0x0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.338ca9f24f53dp-4},
    {0x1.ca4b31f026aap-1, 0x1.476a9543891bap-3},
    {0x1.b2036576afce6p-1, 0x1.e840b4ac4e4d2p-3},
    {0x1.9c2d163a1aa2dp-1, 0x1.40645f0c6651cp-2},
    {0x1.886e6037841edp-1, 0x1.88e9c2c1b9ff8p-2},
    {0x1.767dcf5534862p-1, 0x1.ce0a44eb17bccp-2},
}};
// Highest power first: a0 goes with r^4, a3 with r.
constexpr double log2_a0 = -0x1.712b6f70a7e4dp-2;
constexpr double log2_a1 = 0x1.ecabf496832ep-2;
constexpr double log2_a2 = -0x1.715479ffae3dep-1;
constexpr double log2_a3 = 0x1.715475f35c8b8p0;
// The bits of 0x1.66p-1. Splitting there instead of at a power of two gives values just below one
// e = 0, so no -1 has to cancel against a logarithm near 1.
constexpr std::uint32_t log2_off = 0x3f330000;

// The constants in every lane.
constexpr Doubles v_exp2_shift = {exp2_shift, exp2_shift, exp2_shift, exp2_shift};
constexpr Doubles v_exp2_c0 = {exp2_c0, exp2_c0, exp2_c0, exp2_c0};
constexpr Doubles v_exp2_c1 = {exp2_c1, exp2_c1, exp2_c1, exp2_c1};
constexpr Doubles v_exp2_c2 = {exp2_c2, exp2_c2, exp2_c2, exp2_c2};
constexpr Doubles v_log2_a0 = {log2_a0, log2_a0, log2_a0, log2_a0};
constexpr Doubles v_log2_a1 = {log2_a1, log2_a1, log2_a1, log2_a1};
constexpr Doubles v_log2_a2 = {log2_a2, log2_a2, log2_a2, log2_a2};
constexpr Doubles v_log2_a3 = {log2_a3, log2_a3, log2_a3, log2_a3};
constexpr Doubles v_one = {1.0, 1.0, 1.0, 1.0};

using Floats = float __attribute__((vector_size(16)));
using Bits = std::uint32_t __attribute__((vector_size(16)));
using SignedBits = std::int32_t __attribute__((vector_size(16)));

// Four lanes of the main path, every lane in it.
[[gnu::always_inline]] inline void exp2_four(const float* x, float* out) noexcept {
  Floats in;
  std::memcpy(&in, x, sizeof in);
  const Doubles xd = __builtin_convertvector(in, Doubles);
  Doubles kd = xd + v_exp2_shift;
  // Must be taken before the shift is subtracted again, which would lose k from the low bits.
  const Words ki = __builtin_bit_cast(Words, kd);
  kd -= v_exp2_shift;
  const Doubles r = xd - kd;
  Words t = {exp2_table[ki[0] % 32], exp2_table[ki[1] % 32], exp2_table[ki[2] % 32], exp2_table[ki[3] % 32]};
  // The shift drops all but k's low 17 bits. For x = 1.5, k = 48: entry 16 plus 48 << 47 gives
  // 2^1.5, and r is 0. Negative k works too: -8 picks entry 24 and lowers the exponent by one.
  t += ki << 47;
  const Doubles s = __builtin_bit_cast(Doubles, t);
  const Doubles z = v_exp2_c0 * r + v_exp2_c1;
  const Doubles r2 = r * r;
  Doubles y = v_exp2_c2 * r + v_one;
  // Keep this grouping of the polynomial: another order of the same terms can round differently
  // and change the result's bits.
  y = z * r2 + y;
  y = y * s;
  const Floats o = __builtin_convertvector(y, Floats);
  std::memcpy(out, &o, sizeof o);
}

// Splits x into 2^e * z with z in the table's range, then adds e, logc and the polynomial in r.
// Valid only for lanes log2_main accepts, since the bit arithmetic assumes a positive normal
// number.
[[gnu::always_inline]] inline void log2_four(const float* x, float* out) noexcept {
  Bits ix;
  std::memcpy(&ix, x, sizeof ix);
  const Bits tmp = ix - log2_off;
  const Bits i = (tmp >> 19) & 15u;
  const Bits iz = ix - (tmp & 0xff800000u);
  // The shift must be signed: for x = 0.5, tmp is negative and e = -1, z = 1, giving -1. For x =
  // 8, e = 3 and z = 1.
  const SignedBits e = __builtin_bit_cast(SignedBits, tmp) >> 23;
  const Doubles z = __builtin_convertvector(__builtin_bit_cast(Floats, iz), Doubles);
  const Doubles invc = {log2_table[i[0]].invc, log2_table[i[1]].invc, log2_table[i[2]].invc, log2_table[i[3]].invc};
  const Doubles logc = {log2_table[i[0]].logc, log2_table[i[1]].logc, log2_table[i[2]].logc, log2_table[i[3]].logc};
  const Doubles y0 = logc + __builtin_convertvector(e, Doubles);
  const Doubles r = z * invc - v_one;
  const Doubles r2 = r * r;
  Doubles y = v_log2_a1 * r + v_log2_a2;
  y = v_log2_a0 * r2 + y;
  const Doubles p = v_log2_a3 * r + y0;
  y = y * r2 + p;
  const Floats o = __builtin_convertvector(y, Floats);
  std::memcpy(out, &o, sizeof o);
}

// Whether each lane of four is on the main path: |x| < 128 (NaN is not),
// and positive normal numbers (one itself comes out +0 there too).
[[gnu::always_inline]] inline bool exp2_main(const float* x) noexcept {
  Bits u;
  std::memcpy(&u, x, sizeof u);
  // 0x43000000 is 128.0f; with the sign masked off, one unsigned comparison bounds both sides and
  // rejects NaN and infinity. The bound keeps 2^x a normal double.
  const SignedBits in = (u & 0x7fffffffu) < 0x43000000u;
  return (in[0] & in[1] & in[2] & in[3]) != 0;
}

[[gnu::always_inline]] inline bool log2_main(const float* x) noexcept {
  Bits u;
  std::memcpy(&u, x, sizeof u);
  // The subtraction wraps zero and subnormals round to huge values, and negatives stay above the
  // limit, so a single comparison rejects them along with infinity and NaN.
  const SignedBits in = (u - 0x00800000u) < (0x7f800000u - 0x00800000u);
  return (in[0] & in[1] & in[2] & in[3]) != 0;
}

}  // namespace

VORN_TARGET_CLONES void exp2_lanes(const float* x, float* out, std::size_t n) noexcept {
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4) {
    if (exp2_main(x + h)) {
      exp2_four(x + h, out + h);
    } else {
      for (std::size_t k = h; k < h + 4; ++k) out[k] = std::exp2(x[k]);
    }
  }
  // A vector load here would read past the array; for n = 10, elements 8 and 9 are done singly.
  for (; h < n; ++h) out[h] = std::exp2(x[h]);
}

VORN_TARGET_CLONES void log2_lanes(const float* x, float* out, std::size_t n) noexcept {
  std::size_t h = 0;
  for (; h + 4 <= n; h += 4) {
    // One unsuitable value, such as a zero, sends all four lanes to the library.
    if (log2_main(x + h)) {
      log2_four(x + h, out + h);
    } else {
      for (std::size_t k = h; k < h + 4; ++k) out[k] = std::log2(x[k]);
    }
  }
  for (; h < n; ++h) out[h] = std::log2(x[h]);
}

}  // namespace vorn_dsp::exact
