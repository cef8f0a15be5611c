/*
 * Plays a piano note as a bank of decaying phasors, one for each kept string or body mode, beside
 * a knock, a damper thump and longitudinal resonators driven by the squared string motion.
 * start_with computes the poles and parks the amplitudes in pending_; render_add_stereo then runs
 * the frames, split where a deferred damper change falls due. Within a span render_modes feeds in
 * the attack, lands the damper, turns the modes and adds the result to the output. The mode arrays
 * are worked in whole groups of eight, so lanes past mode_count_ must stay neutral.
 */
#include "base/src/process_spec.h"
#include "dsp/voices/src/resonator_piano/voice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numbers>

#include "base/src/saturate.h"
#include "base/src/lanes.h"
#include "base/src/target_clones.h"

namespace vorn_dsp::resonator_piano {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr double ln_thousandth = -6.907755278982137;  // ln(0.001)
constexpr std::uint32_t strike_knock_seeds[2] = {0x9E3779B9u, 0x3C6EF372u};
constexpr std::uint32_t thump_seeds[2] = {0x6A09E667u, 0xBB67AE85u};

// 13 gives 16 and 0 stays 0. The mode loops use the result as their lane count.
constexpr std::size_t round8(std::size_t n) noexcept { return (n + 7) / 8 * 8; }

std::uint32_t round_u32(double x) noexcept { return vorn_base::to_u32(std::round(x)); }

float finite_or_zero(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

// With s and v different the result cannot be 0, since multiplying by an odd number and the shift
// with xor are both reversible. Equal inputs would give 0, and for them the constant v, which is
// not zero at the calls here, is returned instead.
std::uint32_t seeded(std::uint32_t s, std::uint32_t v) noexcept {
  if (s == v) return v;
  const std::uint32_t x = (s ^ v) * 0x9E3779B9u;
  return x ^ (x >> 16);
}

// Stricter than ==: +0 and -0 differ, while two NaNs with the same bits match. The folding in
// absorb wants poles that are identical, not merely close.
bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Sums of eight lanes, added pairwise, so the per-mode loops vectorise and
// still sum in one fixed order.
struct Lanes {
  float v[8];  // written whole by the turns
  float total() const noexcept { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); }
};

// Each frame's total, eight frames at a time: their lanes turned into
// columns, so one addition serves eight frames in total()'s own order.
VORN_TARGET_CLONES void totals_of(const Lanes* in, std::size_t count, float* out) noexcept {
  using vorn_base::Eight;
  // Thirteen frames go as one block of eight and five single totals. Both ways add in the same
  // order, so a frame's result does not depend on which one it falls into.
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    Eight r0, r1, r2, r3, r4, r5, r6, r7;
    std::memcpy(&r0, in[i].v, sizeof r0);
    std::memcpy(&r1, in[i + 1].v, sizeof r1);
    std::memcpy(&r2, in[i + 2].v, sizeof r2);
    std::memcpy(&r3, in[i + 3].v, sizeof r3);
    std::memcpy(&r4, in[i + 4].v, sizeof r4);
    std::memcpy(&r5, in[i + 5].v, sizeof r5);
    std::memcpy(&r6, in[i + 6].v, sizeof r6);
    std::memcpy(&r7, in[i + 7].v, sizeof r7);
    // Three rounds of shuffles transpose the eight by eight block. The first interleaves the lanes
    // of neighbouring frames in pairs.
    const Eight t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
    const Eight t1 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
    const Eight t2 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
    const Eight t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
    const Eight t4 = __builtin_shufflevector(r4, r5, 0, 8, 1, 9, 4, 12, 5, 13);
    const Eight t5 = __builtin_shufflevector(r4, r5, 2, 10, 3, 11, 6, 14, 7, 15);
    const Eight t6 = __builtin_shufflevector(r6, r7, 0, 8, 1, 9, 4, 12, 5, 13);
    const Eight t7 = __builtin_shufflevector(r6, r7, 2, 10, 3, 11, 6, 14, 7, 15);
    // Now s0 holds lane 0 of frames 0 to 3 in its low half and lane 4 in its high half; s1 holds
    // lanes 1 and 5, s2 lanes 2 and 6, s3 lanes 3 and 7. s4 to s7 do the same for frames 4 to 7.
    const Eight s0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    const Eight s1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    const Eight s2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const Eight s3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    const Eight s4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
    const Eight s5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
    const Eight s6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
    const Eight s7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
    // Column k holds lane k of the eight frames.
    const Eight c0 = __builtin_shufflevector(s0, s4, 0, 1, 2, 3, 8, 9, 10, 11);
    const Eight c1 = __builtin_shufflevector(s1, s5, 0, 1, 2, 3, 8, 9, 10, 11);
    const Eight c2 = __builtin_shufflevector(s2, s6, 0, 1, 2, 3, 8, 9, 10, 11);
    const Eight c3 = __builtin_shufflevector(s3, s7, 0, 1, 2, 3, 8, 9, 10, 11);
    const Eight c4 = __builtin_shufflevector(s0, s4, 4, 5, 6, 7, 12, 13, 14, 15);
    const Eight c5 = __builtin_shufflevector(s1, s5, 4, 5, 6, 7, 12, 13, 14, 15);
    const Eight c6 = __builtin_shufflevector(s2, s6, 4, 5, 6, 7, 12, 13, 14, 15);
    const Eight c7 = __builtin_shufflevector(s3, s7, 4, 5, 6, 7, 12, 13, 14, 15);
    // The nesting must mirror Lanes::total, as floating-point sums depend on their order and the
    // leftover frames below use that function.
    const Eight sum = ((c0 + c1) + (c2 + c3)) + ((c4 + c5) + (c6 + c7));
    std::memcpy(out + i, &sum, sizeof sum);
  }
  for (; i < count; ++i) out[i] = in[i].total();
}

// Frames of every mode's phasor, eight modes to a group: each lane adds its
// output and drive, then turns by its pole. The lanes are independent, so
// any grouping of them into vectors gives the same bits.
struct ModeArrays {
  // The pointers borrow the voice's arrays, which must be readable up to the mode count rounded up
  // to eight. `weight` is a mode's share in the drive of the longitudinal resonators.
  const float* pole_re;
  const float* pole_im;
  const float* weight;
  float* re;
  float* im;
};

// Both channels of the stereo form, each turned by the same poles.
struct StereoModeArrays {
  const float* pole_re;
  const float* pole_im;
  const float* weight;
  float* l_re;
  float* l_im;
  float* r_re;
  float* r_im;
};

// Which groups of eight carry a weight: outside [from, to) every weight is +0.
struct DriveGroups {
  // Both are lane numbers, not group numbers. The default of an empty range sends the whole bank
  // through the loops without the drive.
  std::size_t from = 0, to = 0;
};

using vorn_base::Eight;
using Four = float __attribute__((vector_size(16)));

// One channel's groups in [from, to) over F frames, frame k's lane sums in
// o[k] and d[k]. Outside the drive's groups every weight is +0: each lane's
// drive sum starts at +0 and, added to in round to nearest, is never -0, so
// adding a +0 * im (im finite, as the decaying states are) leaves its bits
// as they are, and those groups skip the drive.
template <std::size_t F, bool Drive>
[[gnu::always_inline]] inline void turn_channel(std::size_t from, std::size_t to, const ModeArrays& a, Eight* o,
                                                Eight* d) noexcept {
  for (std::size_t g = from; g < to; g += 8) {
    Eight pr, pi, w{}, re, im;
    std::memcpy(&pr, a.pole_re + g, sizeof pr);
    std::memcpy(&pi, a.pole_im + g, sizeof pi);
    if constexpr (Drive) std::memcpy(&w, a.weight + g, sizeof w);
    std::memcpy(&re, a.re + g, sizeof re);
    std::memcpy(&im, a.im + g, sizeof im);
    for (std::size_t k = 0; k < F; ++k) {
      // A frame's output is the imaginary part before the turn, so the state left behind is the
      // one the next frame sounds with.
      o[k] += im;
      if constexpr (Drive) d[k] += w * im;
      // A complex multiplication by the pole. Both parts need the old re and im, so neither may be
      // overwritten before both results exist.
      const Eight nr = re * pr - im * pi;
      const Eight ni = re * pi + im * pr;
      re = nr;
      im = ni;
    }
    std::memcpy(a.re + g, &re, sizeof re);
    std::memcpy(a.im + g, &im, sizeof im);
  }
}

// Two groups at a time, without the drive: each frame of one group waits on
// the last through a multiply and an add, and the other's chain runs beside
// it. Within each lane the groups still add in their order.
template <std::size_t F>
[[gnu::always_inline]] inline void turn_pairs(std::size_t from, std::size_t to, const ModeArrays& a,
                                              Eight* o) noexcept {
  // A single group left at the end of the range is not turned here; the caller hands it to
  // turn_channel.
  for (std::size_t g = from; g + 16 <= to; g += 16) {
    Eight pr0, pi0, re0, im0, pr1, pi1, re1, im1;
    std::memcpy(&pr0, a.pole_re + g, sizeof pr0);
    std::memcpy(&pi0, a.pole_im + g, sizeof pi0);
    std::memcpy(&re0, a.re + g, sizeof re0);
    std::memcpy(&im0, a.im + g, sizeof im0);
    std::memcpy(&pr1, a.pole_re + g + 8, sizeof pr1);
    std::memcpy(&pi1, a.pole_im + g + 8, sizeof pi1);
    std::memcpy(&re1, a.re + g + 8, sizeof re1);
    std::memcpy(&im1, a.im + g + 8, sizeof im1);
    for (std::size_t k = 0; k < F; ++k) {
      // Two separate additions, because adding im0 + im1 first would round differently from
      // turn_channel, which takes the groups one by one.
      o[k] += im0;
      o[k] += im1;
      const Eight nr0 = re0 * pr0 - im0 * pi0;
      const Eight ni0 = re0 * pi0 + im0 * pr0;
      const Eight nr1 = re1 * pr1 - im1 * pi1;
      const Eight ni1 = re1 * pi1 + im1 * pr1;
      re0 = nr0;
      im0 = ni0;
      re1 = nr1;
      im1 = ni1;
    }
    std::memcpy(a.re + g, &re0, sizeof re0);
    std::memcpy(a.im + g, &im0, sizeof im0);
    std::memcpy(a.re + g + 8, &re1, sizeof re1);
    std::memcpy(a.im + g + 8, &im1, sizeof im1);
  }
}

// Pairwise sums within each half of 128 bits: x's pairs, then y's.
[[gnu::always_inline]] inline void pair_sums(const Eight& x, const Eight& y, Eight& s) noexcept {
  // The result is x0+x1, x2+x3, y0+y1, y2+y3 in the low half and the same for lanes 4 to 7 in the
  // high half.
  const Eight e = __builtin_shufflevector(x, y, 0, 2, 8, 10, 4, 6, 12, 14);
  const Eight u = __builtin_shufflevector(x, y, 1, 3, 9, 11, 5, 7, 13, 15);
  s = e + u;
}

// The first F of eight rows' totals, in total()'s order: two rounds of pair
// sums leave each row's first and last four lanes summed in the two halves.
template <std::size_t F>
[[gnu::always_inline]] inline void row_totals(const Eight* v, float* out) noexcept {
  Eight a, b, p;
  pair_sums(v[0], v[1], a);
  pair_sums(v[2], v[3], b);
  // p now holds, for rows 0 to 3, the sums of lanes 0 to 3 in its low half and of lanes 4 to 7 in
  // its high half, so one more addition completes the totals.
  pair_sums(a, b, p);
  if constexpr (F > 4) {
    Eight c, e, q;
    pair_sums(v[4], v[5], c);
    pair_sums(v[6], v[7], e);
    pair_sums(c, e, q);
    const Eight low = __builtin_shufflevector(p, q, 0, 1, 2, 3, 8, 9, 10, 11);
    const Eight high = __builtin_shufflevector(p, q, 4, 5, 6, 7, 12, 13, 14, 15);
    const Eight sum = low + high;
    // Copies F floats rather than a whole vector, so a pass of five to seven frames would not
    // write past its frames; the branch for up to four frames does the same.
    std::memcpy(out, &sum, F * sizeof(float));
  } else {
    const Four low = __builtin_shufflevector(p, p, 0, 1, 2, 3);
    const Four high = __builtin_shufflevector(p, p, 4, 5, 6, 7);
    const Four sum = low + high;
    std::memcpy(out, &sum, F * sizeof(float));
  }
}

// F frames of one channel, each frame's totals of output and drive into
// `out` and `drive_out`. Eight frames keep their eight sums and one group's
// state in the sixteen AVX2 registers; the drive's groups, whose sums are
// twice as many, turn four frames at a time. `Paired`, for voices of many
// groups, turns two groups at a time: a lone group's frames are one chain of
// waits, which a second group's chain beside it fills.
template <std::size_t F, bool Paired>
[[gnu::always_inline]] inline void turn_channel_pass(std::size_t groups, const DriveGroups& drive,
                                                     const ModeArrays& a, float* out, float* drive_out) noexcept {
  static_assert(!Paired || F == 8, "paired groups turn eight frames as two runs of four");
  Eight o[8], d[8];
  // All eight rows are cleared even for a smaller F, because row_totals also reads rows that the
  // pass does not fill: with three frames it still adds row 3.
  for (std::size_t k = 0; k < 8; ++k) o[k] = d[k] = Eight{};
  // Paired groups turn four frames at a time, so that two groups' states
  // and four frames' sums fit the registers; a last group left over turns
  // all the frames in one.
  const auto plain = [&](std::size_t from, std::size_t to) {
    if constexpr (Paired) {
      // With lanes 0 to 72, 64 lanes go in pairs and the last group of eight goes through
      // turn_channel with all F frames at once.
      const std::size_t paired = from + (to - from) / 16 * 16;
      turn_pairs<4>(from, paired, a, o);
      // Continues from the states the first run stored, so that run must have covered the paired
      // groups completely before this one starts.
      turn_pairs<4>(from, paired, a, o + 4);
      from = paired;
    }
    turn_channel<F, false>(from, to, a, o, d);
  };
  // The ranges run in ascending order, before, inside and after the drive's groups, so each lane
  // adds its groups in the order a single loop would and rounds alike.
  plain(0, drive.from);
  if constexpr (F > 4) {
    turn_channel<4, true>(drive.from, drive.to, a, o, d);
    // The second run picks up the stored states four frames on, which is why its sums go to rows 4
    // and up.
    turn_channel<F - 4, true>(drive.from, drive.to, a, o + 4, d + 4);
  } else {
    turn_channel<F, true>(drive.from, drive.to, a, o, d);
  }
  plain(drive.to, groups);
  row_totals<F>(o, out);
  row_totals<F>(d, drive_out);
}

template <bool Paired>
[[gnu::always_inline]] inline void turn_channel_passes(std::size_t groups, const DriveGroups& drive,
                                                       std::size_t frames, const ModeArrays& a, float* out,
                                                       float* drive_out) noexcept {
  // Fifteen frames would run as 8 + 4 + 3. Each pass leaves the states ready for the next, so the
  // passes must follow in time order.
  std::size_t f = 0;
  for (; f + 8 <= frames; f += 8) turn_channel_pass<8, Paired>(groups, drive, a, out + f, drive_out + f);
  if (f + 4 <= frames) {
    turn_channel_pass<4, false>(groups, drive, a, out + f, drive_out + f);
    f += 4;
  }
  switch (frames - f) {
    case 3: turn_channel_pass<3, false>(groups, drive, a, out + f, drive_out + f); break;
    case 2: turn_channel_pass<2, false>(groups, drive, a, out + f, drive_out + f); break;
    case 1: turn_channel_pass<1, false>(groups, drive, a, out + f, drive_out + f); break;
    default: break;
  }
}

// Where the turns leave each frame's totals of output and drive.
struct StereoTotals {
  float* out_l;
  float* out_r;
  float* drive_l;
  float* drive_r;
};

// The turn with each frame's totals summed in registers, one channel after
// the other: a channel's lanes take the same steps in any order against the
// other's, and within a lane the groups still add one after the other.
VORN_TARGET_CLONES void turn_totals(std::size_t groups, const DriveGroups& drive, std::size_t frames,
                                    const ModeArrays& a, float* out, float* drive_out) noexcept {
  // `groups` is a lane count already rounded up to eight, so 64 stands for eight groups of eight
  // modes.
  if (groups >= 64) {
    turn_channel_passes<true>(groups, drive, frames, a, out, drive_out);
  } else {
    turn_channel_passes<false>(groups, drive, frames, a, out, drive_out);
  }
}

VORN_TARGET_CLONES void turn_stereo_totals(std::size_t groups, const DriveGroups& drive, std::size_t frames,
                                           const StereoModeArrays& a, const StereoTotals& t) noexcept {
  // The channels share poles and weights and differ in state alone, so the right one can follow
  // the left without disturbing it.
  const ModeArrays left{a.pole_re, a.pole_im, a.weight, a.l_re, a.l_im};
  const ModeArrays right{a.pole_re, a.pole_im, a.weight, a.r_re, a.r_im};
  if (groups >= 64) {
    turn_channel_passes<true>(groups, drive, frames, left, t.out_l, t.drive_l);
    turn_channel_passes<true>(groups, drive, frames, right, t.out_r, t.drive_r);
  } else {
    turn_channel_passes<false>(groups, drive, frames, left, t.out_l, t.drive_l);
    turn_channel_passes<false>(groups, drive, frames, right, t.out_r, t.drive_r);
  }
}

// The stereo turn with both channels side by side in one sixteen-lane
// vector: the left half takes exactly the steps of `turn_channel` on the
// left and the right half those on the right, so the bits are the same with
// half the arithmetic instructions, four frames to a pass over the modes,
// and each frame's totals summed in registers before they leave.
using Sixteen = float __attribute__((vector_size(64)));

VORN_AVX512 [[gnu::always_inline]] inline Sixteen side_by_side(const float* l, const float* r) noexcept {
  Eight a, b;
  std::memcpy(&a, l, sizeof a);
  std::memcpy(&b, r, sizeof b);
  return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// One set of poles or weights is repeated in both halves, as the left and right channels of a mode
// turn alike.
VORN_AVX512 [[gnu::always_inline]] inline Sixteen both_halves(const float* p) noexcept {
  Eight a;
  std::memcpy(&a, p, sizeof a);
  return __builtin_shufflevector(a, a, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
}

VORN_AVX512 [[gnu::always_inline]] inline void split(const Sixteen& x, float* l, float* r) noexcept {
  const Eight a = __builtin_shufflevector(x, x, 0, 1, 2, 3, 4, 5, 6, 7);
  const Eight b = __builtin_shufflevector(x, x, 8, 9, 10, 11, 12, 13, 14, 15);
  std::memcpy(l, &a, sizeof a);
  std::memcpy(r, &b, sizeof b);
}

// Pairwise sums within each half: x's pairs, then y's. Three rounds over
// eight rows leave each row's total in total()'s own order.
VORN_AVX512 [[gnu::always_inline]] inline Sixteen pair_sums(const Sixteen& x, const Sixteen& y) noexcept {
  const Sixteen e = __builtin_shufflevector(x, y, 0, 2, 4, 6, 16, 18, 20, 22, 8, 10, 12, 14, 24, 26, 28, 30);
  const Sixteen o = __builtin_shufflevector(x, y, 1, 3, 5, 7, 17, 19, 21, 23, 9, 11, 13, 15, 25, 27, 29, 31);
  return e + o;
}

// The groups in [from, to) of one pass. Outside the drive's groups every
// weight is +0: each lane's drive sum starts at +0 and, added to in round to
// nearest, is never -0, so adding a +0 * im (im finite, as the decaying
// states are) leaves its bits as they are, and those groups skip the drive.
template <std::size_t F, bool Drive, std::size_t N>
VORN_AVX512 [[gnu::always_inline]] inline void turn_stereo_groups(std::size_t from, std::size_t to,
                                                                  const StereoModeArrays& a, Sixteen (&o)[N],
                                                                  Sixteen (&d)[N]) noexcept {
  for (std::size_t g = from; g < to; g += 8) {
    const Sixteen pr = both_halves(a.pole_re + g), pi = both_halves(a.pole_im + g);
    Sixteen w{};
    if constexpr (Drive) w = both_halves(a.weight + g);
    Sixteen re = side_by_side(a.l_re + g, a.r_re + g), im = side_by_side(a.l_im + g, a.r_im + g);
    for (std::size_t k = 0; k < F; ++k) {
      o[k] += im;
      if constexpr (Drive) d[k] += w * im;
      const Sixteen nr = re * pr - im * pi;
      const Sixteen ni = re * pi + im * pr;
      re = nr;
      im = ni;
    }
    split(re, a.l_re + g, a.r_re + g);
    split(im, a.l_im + g, a.r_im + g);
  }
}

template <std::size_t F>
VORN_AVX512 [[gnu::always_inline]] inline void turn_stereo_pass(std::size_t groups, const DriveGroups& drive,
                                                                const StereoModeArrays& arrays,
                                                                const StereoTotals& t, std::size_t at) noexcept {
  // A copy, so that the stores to the modes need not reload the pointers.
  const StereoModeArrays a = arrays;
  Sixteen o[4], d[4];
  // With fewer than four frames the remaining rows stay zero. The sums below still include them,
  // but the store loop copies the first F lanes of each quarter and leaves the rest out.
  for (std::size_t k = 0; k < 4; ++k) o[k] = d[k] = Sixteen{};
  turn_stereo_groups<F, false>(0, drive.from, a, o, d);
  turn_stereo_groups<F, true>(drive.from, drive.to, a, o, d);
  turn_stereo_groups<F, false>(drive.to, groups, a, o, d);
  // Lanes 0-3: the left outputs of the frames, 4-7 the left drives, then the
  // same for the right.
  const Sixteen sums = pair_sums(pair_sums(pair_sums(o[0], o[1]), pair_sums(o[2], o[3])),
                                 pair_sums(pair_sums(d[0], d[1]), pair_sums(d[2], d[3])));
  float lanes[16];
  std::memcpy(lanes, &sums, sizeof lanes);
  for (std::size_t k = 0; k < F; ++k) {
    t.out_l[at + k] = lanes[k];
    t.drive_l[at + k] = lanes[4 + k];
    t.out_r[at + k] = lanes[8 + k];
    t.drive_r[at + k] = lanes[12 + k];
  }
}

// Eight frames to a pass: the modes load and store half as often a frame,
// and the three rounds of pair sums leave each channel's eight totals side
// by side, in total()'s order, ready to store whole.
VORN_AVX512 [[gnu::always_inline]] inline void turn_stereo_pass_8(std::size_t groups, const DriveGroups& drive,
                                                                  const StereoModeArrays& arrays,
                                                                  const StereoTotals& t, std::size_t at) noexcept {
  const StereoModeArrays a = arrays;
  Sixteen o[8], d[8];
  for (std::size_t k = 0; k < 8; ++k) o[k] = d[k] = Sixteen{};
  turn_stereo_groups<8, false>(0, drive.from, a, o, d);
  turn_stereo_groups<8, true>(drive.from, drive.to, a, o, d);
  turn_stereo_groups<8, false>(drive.to, groups, a, o, d);
  const Sixteen out = pair_sums(pair_sums(pair_sums(o[0], o[1]), pair_sums(o[2], o[3])),
                                pair_sums(pair_sums(o[4], o[5]), pair_sums(o[6], o[7])));
  const Sixteen drives = pair_sums(pair_sums(pair_sums(d[0], d[1]), pair_sums(d[2], d[3])),
                                   pair_sums(pair_sums(d[4], d[5]), pair_sums(d[6], d[7])));
  split(out, t.out_l + at, t.out_r + at);
  split(drives, t.drive_l + at, t.drive_r + at);
}

// Takes blocks of eight, then at most one of four, then the last one to three frames.
VORN_AVX512 void turn_stereo_totals_wide(std::size_t groups, const DriveGroups& drive, std::size_t frames,
                                         const StereoModeArrays& a, const StereoTotals& t) noexcept {
  std::size_t f = 0;
  for (; f + 8 <= frames; f += 8) turn_stereo_pass_8(groups, drive, a, t, f);
  for (; f + 4 <= frames; f += 4) turn_stereo_pass<4>(groups, drive, a, t, f);
  switch (frames - f) {
    case 3: turn_stereo_pass<3>(groups, drive, a, t, f); break;
    case 2: turn_stereo_pass<2>(groups, drive, a, t, f); break;
    case 1: turn_stereo_pass<1>(groups, drive, a, t, f); break;
    default: break;
  }
}

// The groups in [from, to) of one pass, `from` a multiple of sixteen and
// `to` one too or the last group; the drive is skipped as in the stereo turn.
template <std::size_t F, bool Drive>
VORN_AVX512 [[gnu::always_inline]] inline void turn_mono_groups(std::size_t from, std::size_t to, const ModeArrays& a,
                                                                Eight (&o)[F], Eight (&d)[F]) noexcept {
  std::size_t g = from;
  for (; g + 16 <= to; g += 16) {
    Sixteen pr, pi, w{}, re, im;
    std::memcpy(&pr, a.pole_re + g, sizeof pr);
    std::memcpy(&pi, a.pole_im + g, sizeof pi);
    if constexpr (Drive) std::memcpy(&w, a.weight + g, sizeof w);
    std::memcpy(&re, a.re + g, sizeof re);
    std::memcpy(&im, a.im + g, sizeof im);
    for (std::size_t k = 0; k < F; ++k) {
      // The lower group is added first and the upper one second, which keeps turn_channel's order
      // of additions; adding the halves to each other first would change the rounding.
      o[k] += __builtin_shufflevector(im, im, 0, 1, 2, 3, 4, 5, 6, 7);
      o[k] += __builtin_shufflevector(im, im, 8, 9, 10, 11, 12, 13, 14, 15);
      if constexpr (Drive) {
        const Sixteen wi = w * im;
        d[k] += __builtin_shufflevector(wi, wi, 0, 1, 2, 3, 4, 5, 6, 7);
        d[k] += __builtin_shufflevector(wi, wi, 8, 9, 10, 11, 12, 13, 14, 15);
      }
      const Sixteen nr = re * pr - im * pi;
      const Sixteen ni = re * pi + im * pr;
      re = nr;
      im = ni;
    }
    std::memcpy(a.re + g, &re, sizeof re);
    std::memcpy(a.im + g, &im, sizeof im);
  }
  // Turns the last single group when the range holds an odd number of them; with none left, g
  // equals `to` and nothing happens.
  turn_channel<F, Drive>(g, to, a, o, d);
}

// The one-channel turn, two groups to a sixteen-lane vector: the turn and
// the drive's products take one instruction for both, and the sums still
// add the groups one after the other, lane by lane, as `turn_channel` does.
template <std::size_t F>
VORN_AVX512 [[gnu::always_inline]] inline void turn_mono_pass(std::size_t groups, const DriveGroups& drive,
                                                              const ModeArrays& arrays, Lanes* out,
                                                              Lanes* drive_out) noexcept {
  // A local copy of the pointers, so the stores to the mode states cannot force them to be read
  // again.
  const ModeArrays a = arrays;
  Eight o[F], d[F];
  for (std::size_t k = 0; k < F; ++k) o[k] = d[k] = Eight{};
  turn_mono_groups<F, false>(0, drive.from, a, o, d);
  turn_mono_groups<F, true>(drive.from, drive.to, a, o, d);
  turn_mono_groups<F, false>(drive.to, groups, a, o, d);
  // Unlike the stereo passes, this one hands out the eight lane sums unadded; render_modes totals
  // them later with totals_of.
  for (std::size_t k = 0; k < F; ++k) {
    std::memcpy(out[k].v, &o[k], sizeof o[k]);
    std::memcpy(drive_out[k].v, &d[k], sizeof d[k]);
  }
}

VORN_AVX512 void turn_modes_wide(std::size_t groups, const DriveGroups& drive, std::size_t frames,
                                 const ModeArrays& a, Lanes* out, Lanes* drive_out) noexcept {
  // Seven frames run as 4 + 2 + 1.
  std::size_t f = 0;
  for (; f + 4 <= frames; f += 4) turn_mono_pass<4>(groups, drive, a, out + f, drive_out + f);
  for (; f + 2 <= frames; f += 2) turn_mono_pass<2>(groups, drive, a, out + f, drive_out + f);
  if (f < frames) turn_mono_pass<1>(groups, drive, a, out + f, drive_out + f);
}

// The groups of eight that carry a weight, widened to `align` lanes (at
// most `groups`); none without longitudinal modes.
DriveGroups drive_groups(const float* weight, std::size_t modes, std::size_t groups, bool longitudinal,
                         std::size_t align) noexcept {
  // The drive totals are read by the longitudinal resonators alone, so without those no group
  // needs one.
  if (!longitudinal) return {};
  // Any weight but +0 (a -0 or a NaN included) counts as carried.
  const auto carried = [&](std::size_t m) { return std::bit_cast<std::uint32_t>(weight[m]) != 0; };
  std::size_t first = 0;
  while (first < modes && !carried(first)) ++first;
  // Returning here when nothing is carried also guarantees that the backward search below finds a
  // mode to stop at.
  if (first == modes) return {};
  std::size_t last = modes;
  while (!carried(last - 1)) --last;
  // With 20 modes, 24 lanes and weights on modes 10 to 17, an alignment of 8 gives 8 to 24. An
  // alignment of 16 gives 0 to 32, cut to the 24 lanes that exist.
  return {first / align * align, std::min(groups, (last + align - 1) / align * align)};
}

// Every mode that has started and not yet risen grows by (t + 1) / t on the
// t-th frame after its onset, so that it reaches its amplitude linearly.
// Each is scaled alone, so the modes run in lanes: the others keep their
// states as they are, and a mode's t counts from its onset whatever its
// place in the order of onsets.
VORN_TARGET_CLONES void rise_modes(std::size_t groups, std::uint32_t elapsed, const std::uint32_t* onset,
                                   const std::uint32_t* rise, float* l_re, float* l_im, float* r_re,
                                   float* r_im) noexcept {
  using Unsigned = std::uint32_t __attribute__((vector_size(32)));
  using vorn_base::EightInts;
  Unsigned e;
  for (std::size_t k = 0; k < 8; ++k) e[k] = elapsed;
  for (std::size_t g = 0; g < groups; g += 8) {
    Unsigned on, up;
    std::memcpy(&on, onset + g, sizeof on);
    std::memcpy(&up, rise + g, sizeof up);
    // For a mode not yet started this wraps to a huge number, and on its onset frame it is 0 and
    // the factor below becomes infinite. The test on < e rejects both cases, so their scaled
    // values are thrown away.
    const Unsigned t = e - on;
    const EightInts rising = (on < e) & (t < up);
    const Eight k = 1.0f + 1.0f / __builtin_convertvector(t, Eight);
    for (float* at : {l_re + g, l_im + g, r_re + g, r_im + g}) {
      Eight v;
      EightInts x, y;
      std::memcpy(&v, at, sizeof v);
      std::memcpy(&x, at, sizeof x);
      const Eight scaled = v * k;
      std::memcpy(&y, &scaled, sizeof y);
      // Selects by bits instead of multiplying by 1, so modes that are not rising keep their exact
      // values, and an infinity or NaN computed for them does not get through.
      const EightInts kept = (y & rising) | (x & ~rising);
      std::memcpy(at, &kept, sizeof kept);
    }
  }
}

// Read once at start-up. render_modes uses it both to choose the turn functions and to align the
// drive's groups, and the two must agree because the wide mono turn works on sixteen lanes.
const bool wide_turns = vorn_base::cpu_has_avx512f();

}  // namespace

Result<Voice> Voice::make(const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0) return std::unexpected(Error::InvalidSampleRate);
  Voice v;
  v.rate_ = rate;
  // Neutral values for lanes without a mode: a landing damper multiplies whole groups by
  // landing_step_, and a factor of 1 leaves the spare lanes as they are. zero_modes restores the
  // same values.
  v.rise_.fill(1);
  v.landing_step_.fill(1.0f);
  v.cos_.fill(1.0f);
  v.knock_.noise1 = strike_knock_seeds[0];
  v.knock_.noise2 = strike_knock_seeds[1];
  v.thump_.noise1 = thump_seeds[0];
  v.thump_.noise2 = thump_seeds[1];
  return v;
}

// Resets modes to the state of an unused lane. The turns run over whole groups and sum them, so a
// stale state past the mode count would still sound.
void Voice::zero_modes(std::size_t from, std::size_t to) noexcept {
  for (std::size_t m = from; m < to && m < max_modes; ++m) {
    l_re_[m] = l_im_[m] = r_re_[m] = r_im_[m] = 0.0f;
    pole_re_[m] = pole_im_[m] = weight_[m] = damper_rate_[m] = 0.0f;
    free_radius_[m] = current_radius_[m] = angle_[m] = sin_[m] = 0.0f;
    landing_step_[m] = cos_[m] = 1.0f;
    onset_[m] = 0;
    rise_[m] = 1;
    pending_[m] = {};
  }
}

void Voice::clear_modes() noexcept {
  // Clearing up to mode_count_ is enough, since lanes beyond it are kept neutral. The count must
  // therefore be reset after this call and not before.
  zero_modes(0, mode_count_);
  mode_count_ = 0;
  pending_count_ = started_count_ = rising_cursor_ = 0;
  elapsed_ = 0;
  initial_delay_ = 0;
}

// Leaves out onset_, rise_ and pending_. That suffices because cull, the caller, does not move
// modes until the attack is over, and after that these arrays are no longer read.
void Voice::copy_mode(std::size_t to, std::size_t from) noexcept {
  l_re_[to] = l_re_[from];
  l_im_[to] = l_im_[from];
  r_re_[to] = r_re_[from];
  r_im_[to] = r_im_[from];
  pole_re_[to] = pole_re_[from];
  pole_im_[to] = pole_im_[from];
  weight_[to] = weight_[from];
  landing_step_[to] = landing_step_[from];
  damper_rate_[to] = damper_rate_[from];
  free_radius_[to] = free_radius_[from];
  current_radius_[to] = current_radius_[from];
  angle_[to] = angle_[from];
  cos_[to] = cos_[from];
  sin_[to] = sin_[from];
}

// Strikes a key. The former note is cleared before the key is looked up, so an unknown key returns
// false and leaves the voice silent. Modes come first, since the damper's scale is taken from
// their summed energy; the knock and the longitudinal resonators follow. Without a seed the noise
// generators carry on from where they were.
bool Voice::start_with(const Tables& tables, std::uint8_t midi, const PlayingParameters& params,
                       std::optional<std::uint32_t> seed, float velocity) noexcept {
  // The poles below are computed unbent, so the remembered ratio has to return to 1, or a later
  // bend to the old ratio would be taken for no change.
  bend_ratio_ = 1.0f;
  cull_counter_ = 0;
  if (seed) {
    knock_.noise1 = seeded(*seed, strike_knock_seeds[0]);
    knock_.noise2 = seeded(*seed, strike_knock_seeds[1]);
    thump_.noise1 = seeded(*seed, thump_seeds[0]);
    thump_.noise2 = seeded(*seed, thump_seeds[1]);
  }
  // Non-finite values become 0 before the clamp, because std::clamp would let a NaN through.
  const double centre = std::clamp(finite_or_zero(params.centre), 0.0f, 500.0f);
  const float hardness = std::clamp(finite_or_zero(params.hardness), -4.0f, 4.0f);
  const float felt_f = std::clamp(finite_or_zero(params.felt), 0.0f, 1.0f);
  const float v_f = std::clamp(finite_or_zero(velocity), 0.0f, 1.0f);

  knock_.clear();
  thump_.clear();
  clear_modes();
  damper_ = DamperState{};
  deferred_ = {};
  longitudinal_count_ = 0;

  if (midi >= 128) return false;
  const std::uint16_t index = tables.index_of(midi);
  if (index == Tables::no_key) return false;
  const Key& key = tables.keys()[index];
  const Derived& derived = tables.derived()[index];
  const double rate = rate_;
  const double felt = felt_f, v = v_f;

  // Velocity terms.
  const float ref_f = tables.reference_velocity();
  const double ref = ref_f;
  const double dv = static_cast<double>(v_f - ref_f);
  // Scales the decay times in octaves: a coefficient of 1 and a velocity 0.5 above the reference
  // make them about 1.41 times as long.
  const double decay_scale = std::exp2(static_cast<double>(key.decay_velocity_oct) * dv);
  // The velocity in octaves relative to the reference: 1.0 against 0.5 gives 1. The floor of 1/128
  // keeps the logarithm finite at velocity 0.
  const double lv = std::log2(std::max(v, 1.0 / 128.0) / std::max(ref, 1.0 / 128.0));
  const double hv = hardness;
  // A key with a voicing table takes its hardness from there, so this general hardness is zeroed
  // to keep it from counting twice in the levels.
  const double he = key.voicing.empty() ? static_cast<double>(hardness) : 0.0;
  const Excitation& x = key.excitation;
  const double contact_s = x.contact_s;
  // A harder or faster strike shortens the contact time. With an exponent of 1, a velocity at the
  // reference and he = 1, the power is -0.301 and the time halves.
  const double tc = contact_s > 0.0 ? contact_s * std::pow(10.0, -static_cast<double>(x.contact_exponent) *
                                                                      (static_cast<double>(x.slope_db) * dv +
                                                                       6.020599913279624 * he) /
                                                                      20.0)
                                    : 0.0;

  auto column = [](double vel, std::size_t& i, double& f) {
    // The hammer's sixteen columns lie at velocities 1/16, 2/16 and so on up to 1. Velocity 0.55
    // gives p = 7.8, so column 7 and fraction 0.8. Velocity 1 gives column 14 and fraction 1,
    // which keeps i + 1 inside the row; velocity 0 gives fraction -1 and extends the first slope
    // downward.
    const double p = std::clamp(16.0 * vel - 1.0, -1.0, 15.0);
    i = std::min<std::size_t>(14, static_cast<std::size_t>(std::max(0.0, std::floor(p))));
    f = p - static_cast<double>(i);
  };
  std::size_t i1, i2;
  double f1, f2;
  column(v, i1, f1);
  // Hardness reads the hammer table as if the key were struck faster: he = 0.39 adds 0.1 to the
  // velocity.
  column(std::clamp(v + he / 3.9, 0.0, 1.0), i2, f2);
  auto H = [&](std::size_t row, std::size_t i, double f) {
    const float* r = key.hammer.data() + 16 * row;
    return static_cast<double>(r[i]) + f * (static_cast<double>(r[i + 1]) - static_cast<double>(r[i]));
  };
  const bool plain_excitation = x.slope_db == 0.0f && x.bright_db == 0.0f && x.bright_power == 0.0f &&
                                x.contact_s == 0.0f && x.contact_exponent == 0.0f && x.rolloff == 0.0f;
  const bool dispersion = key.arrival.f0 != 0.0f;
  const bool damped = key.damper.damped;
  // The damper lands in steps of sixteen frames: 0.1 s at 48000 Hz makes 300 steps. At least one
  // step remains, so the divisions by this count are defined.
  const std::uint32_t landing_steps =
      std::max<std::uint32_t>(1, round_u32(static_cast<double>(key.damper.landing_s) * rate / 16.0));
  has_image_ = !key.image.partials.empty() || !key.image.body.empty();

  const std::size_t partials = key.partials.size();
  const double first_hz = partials > 0 ? static_cast<double>(key.partials[0].hz) : 1.0;
  const double nyq = 0.47 * rate;
  double sum_a = 0.0, sum_l = 0.0, sum_r = 0.0;
  std::size_t ds = 0;  // string position in the derived lists, skipped strings included
  bool full = false;

  const std::size_t total = partials + key.body.size();
  for (std::size_t k = 0; k < total && !full; ++k) {
    const bool is_partial = k < partials;
    const Partial& p = is_partial ? key.partials[k] : key.body[k - partials];
    const double hz = p.hz;
    double level = static_cast<double>(p.level_db) + static_cast<double>(p.velocity_db) * dv +
                   static_cast<double>(key.velocity_curve_db) * dv * dv;
    if (is_partial && !key.hammer.empty()) {
      const double at = H(k, i1, f1);
      level += at;
      // Adds the change of level that hardness brings relative to the first partial's own change.
      // The first partial thus keeps its level, and hardness alters the tone rather than the
      // loudness.
      if (he != 0.0) level += (H(k, i2, f2) - H(0, i2, f2)) - (at - H(0, i1, f1));
    } else if (is_partial && contact_s > 0.0) {
      const double w = two_pi * hz;
      // The two logarithms cancel when the contact time equals the reference one, so a strike at
      // the reference velocity without hardness keeps the listed levels.
      level += -10.0 * static_cast<double>(x.rolloff) *
                   (std::log10(1.0 + (w * tc) * (w * tc)) - std::log10(1.0 + (w * contact_s) * (w * contact_s))) +
               static_cast<double>(x.slope_db) * dv;
    } else if (!is_partial || plain_excitation) {
      // Three decibels per octave above the first partial for a hardness of 1: a partial at four
      // times its frequency gains 6 dB.
      if (is_partial && he != 0.0) level += 3.0 * he * std::log2(hz / std::max(first_hz, 1.0));
    } else {
      const double g = static_cast<double>(x.bright_db) * std::pow(hz / 1000.0, static_cast<double>(x.bright_power));
      level += lv * g + static_cast<double>(x.slope_db) * dv;
      if (he != 0.0) level += g * he;
    }
    if (is_partial && k < key.voicing.size()) {
      level += static_cast<double>(hv >= 0.0 ? key.voicing[k][1] : key.voicing[k][0]) * hv;
    }
    if (is_partial && !key.strip.empty()) level += strip_at(key.strip.data() + 16 * k, 16, felt, v);
    const double amplitude = std::pow(10.0, level / 20.0);

    const PartialPan* pan = nullptr;
    if (is_partial) {
      if (k < key.image.partials.size()) pan = &key.image.partials[k];
    } else if (k - partials < key.image.body.size()) {
      pan = &key.image.body[k - partials];
    }

    // `ds` advances in the loop header, so a string skipped by `continue` still uses up its place
    // in the derived lists. Without that, the strings after it would read their neighbour's
    // weight, phase and image.
    for (std::size_t j = 0; j < p.strings.size(); ++j, ++ds) {
      if (mode_count_ >= max_modes) {
        full = true;
        break;
      }
      const String& s = p.strings[j];
      const double f = hz + static_cast<double>(s.detune);
      const double a = static_cast<double>(s.gain) * amplitude;
      // Leaves out strings at or above 0.47 of the rate, strings of negligible amplitude, and
      // those whose detuning pushes the frequency to zero or below. They take no room in the mode
      // arrays.
      if (f >= nyq || static_cast<float>(a) < 1e-7f || f <= 0.0) continue;
      const std::size_t m = mode_count_;
      weight_[m] = derived.longitudinal_weight[ds];
      // The decay per frame that brings the amplitude to a thousandth after the T60: one second at
      // 48000 Hz gives about 0.999856.
      const double r = std::exp(ln_thousandth / (static_cast<double>(s.t60) * decay_scale * rate));
      const double angle = two_pi * f / rate;
      const auto [pr, pi] = stable_pole(r, angle);
      pole_re_[m] = pr;
      pole_im_[m] = pi;
      angle_[m] = static_cast<float>(angle);
      cos_[m] = static_cast<float>(std::cos(angle));
      sin_[m] = static_cast<float>(std::sin(angle));
      // free_radius_ remembers the decay without a damper, current_radius_ the one in force.
      // set_felt_share rebuilds the poles from the first, bend from the second.
      free_radius_[m] = current_radius_[m] = static_cast<float>(std::min(r, static_cast<double>(max_radius)));
      // With dispersion the onset differs from string to string and the rise is common; without it
      // the roles swap. The common value set here is a placeholder that the loop over the onsets
      // replaces.
      if (dispersion) {
        onset_[m] = round_u32(static_cast<double>(key.delay_s) * derived.arrival[ds] * rate);
        rise_[m] = 1;
      } else {
        onset_[m] = 0;
        rise_[m] = std::max<std::uint32_t>(1, round_u32(static_cast<double>(key.rise_s) * derived.rise_scale[ds] * rate));
      }
      if (damped) {
        const double d = is_partial ? key.damper.partial_rates[k] : key.damper.body_rates[k - partials];
        // The factor for one landing step. Applied landing_steps times it multiplies the radius by
        // exp(-d / rate), which is the whole damping of the fallen felt.
        landing_step_[m] = static_cast<float>(std::exp(-d / (static_cast<double>(landing_steps) * rate)));
        damper_rate_[m] = static_cast<float>(-d / rate);
      } else {
        landing_step_[m] = 1.0f;
        damper_rate_[m] = 0.0f;
      }
      const double zr = a * derived.phase[ds][0], zi = a * derived.phase[ds][1];
      double lr = zr, li = zi, rr = 0.0, ri = 0.0;
      if (has_image_) {
        std::array<float, 4> P = {0.0f, 1.0f, 0.0f, 1.0f};
        if (pan != nullptr) {
          const Pan& e = pan->entries[pan->count < 2 ? 0 : std::min<std::size_t>(j, 2)];
          // Gathers low strings toward the middle. Up to `centre` t is 1 and both channels get the
          // same level and phase; from twice `centre` the listed image applies in full. With
          // centre 200 Hz, a string at 283 Hz is about half-way.
          if (centre > 0.0 && f < 2.0 * centre) {
            const double t = 1.0 - std::clamp(std::log2(std::max(f, 0.001) / centre), 0.0, 1.0);
            const double al = std::pow(10.0, static_cast<double>(e.left_db) / 20.0);
            const double ar = std::pow(10.0, static_cast<double>(e.right_db) / 20.0);
            // The shared level is the root mean square of the two gains, so moving to the middle
            // keeps the two channels' combined power.
            const double mid_level = 20.0 * std::log10(std::max(std::sqrt((al * al + ar * ar) / 2.0), 1e-9));
            const double mid_phase = (static_cast<double>(e.left_phase) + static_cast<double>(e.right_phase)) / 2.0;
            const double lp = e.left_phase + (mid_phase - e.left_phase) * t;
            const double rp = e.right_phase + (mid_phase - e.right_phase) * t;
            const double ll = e.left_db + (mid_level - e.left_db) * t;
            const double rl = e.right_db + (mid_level - e.right_db) * t;
            const double lg = std::pow(10.0, ll / 20.0), rg = std::pow(10.0, rl / 20.0);
            P = {static_cast<float>(std::sin(lp) * lg), static_cast<float>(std::cos(lp) * lg),
                 static_cast<float>(std::sin(rp) * rg), static_cast<float>(std::cos(rp) * rg)};
          } else {
            P = derived.image[ds];
          }
        }
        // Complex multiplication of the amplitude by the image, whose sine part stands at even and
        // cosine part at odd positions.
        lr = zr * P[1] - zi * P[0];
        li = zr * P[0] + zi * P[1];
        rr = zr * P[3] - zi * P[2];
        ri = zr * P[2] + zi * P[3];
      }
      l_re_[m] = static_cast<float>(lr);
      l_im_[m] = static_cast<float>(li);
      r_re_[m] = static_cast<float>(rr);
      r_im_[m] = static_cast<float>(ri);
      sum_a += a * a;
      sum_l += lr * lr + li * li;
      sum_r += rr * rr + ri * ri;
      ++mode_count_;
    }
  }

  // Onsets: shift so the earliest mode starts after the initial delay.
  std::uint32_t first = UINT32_MAX;
  for (std::size_t m = 0; m < mode_count_; ++m) {
    if (dispersion) {
      rise_[m] = std::max<std::uint32_t>(1, round_u32(static_cast<double>(key.rise_s) * rate));
    } else {
      onset_[m] = round_u32(static_cast<double>(key.delay_s) * rate);
    }
    first = std::min(first, onset_[m]);
  }
  if (mode_count_ == 0) first = 0;
  initial_delay_ = first;
  for (std::size_t m = 0; m < mode_count_; ++m) {
    // The earliest onset moves into initial_delay_, which render_span skips without turning any
    // mode. Onsets of 480 and 430 frames become 50 and 0 after a delay of 430.
    onset_[m] -= first;
    // The live states stay zero until attack_step starts a mode from its parked amplitude, so a
    // mode waiting for its onset adds nothing to the sums.
    pending_[m] = {l_re_[m], l_im_[m], r_re_[m], r_im_[m]};
    l_re_[m] = l_im_[m] = r_re_[m] = r_im_[m] = 0.0f;
    order_[m] = static_cast<std::uint16_t>(m);
  }
  pending_count_ = mode_count_;
  // attack_step walks this order with two cursors and stops at the first mode not yet due, so the
  // onsets must ascend. Ties go by index, which makes the order the same from run to run.
  std::sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(mode_count_),
            [&](std::uint16_t a, std::uint16_t b) { return onset_[a] != onset_[b] ? onset_[a] < onset_[b] : a < b; });

  // The strike knock.
  const std::uint32_t knock_arrival = dispersion ? round_u32(static_cast<double>(key.delay_s) * rate) : 0;
  const double pe = std::max(static_cast<double>(key.knock.pulse_exponent), 0.05);
  const bool strip_contact = !key.strip.empty() && key.strip_contact.size() == 16;
  double softening = 0.0;
  if (key.voicing_contact.size() == 2) softening = hv * (hv >= 0.0 ? key.voicing_contact[1] : key.voicing_contact[0]);
  // The pulse length further down raises the velocity ratio to minus the pulse exponent; dividing
  // the table values by that exponent cancels it. A softening of 1 from the tables thus doubles
  // the pulse, limits aside. The floor of 0.05 on the exponent prevents a division by zero.
  softening = softening / pe + (strip_contact ? strip_at(key.strip_contact.data(), 16, felt, v) / pe : 1.5 * felt);
  ContactInfo contact;
  double ve;
  if (contact_s > 0.0) {
    // The contact time already carries the strike's velocity and hardness here, so this equivalent
    // velocity starts from the reference and holds the softening alone.
    ve = std::max(ref, 1.0 / 128.0) * std::exp2(-softening);
    contact = {true, static_cast<double>(x.rolloff), tc, contact_s};
  } else {
    ve = (he != 0.0 || softening != 0.0) ? std::max(v, 1.0 / 128.0) * std::exp2(he - softening) : v;
  }
  // The pulse grows shorter as the equivalent velocity rises, within 0.1 to 20 milliseconds.
  const double pulse =
      std::clamp(static_cast<double>(key.knock.pulse_s) *
                     std::pow(std::max(ve, 1.0 / 128.0) / std::max(ref, 1.0 / 128.0),
                              -static_cast<double>(key.knock.pulse_exponent)),
                 0.0001, 0.02);
  knock_.set(key.knock, key.image, derived, key.midi, contact, pulse, static_cast<double>(key.knock.slope_db) * dv,
             rate, dv, true);
  if (felt > 0.0) {
    // Felt also quietens the knock, by the first partial's row of the table when there is contact
    // data and otherwise by up to 9 dB, a factor of about 0.35.
    const double db = strip_contact ? strip_at(key.strip.data(), 16, felt, v) : -9.0 * felt;
    const auto g = static_cast<float>(std::pow(10.0, db / 20.0));
    for (std::size_t m = 0; m < knock_.mode_count; ++m) knock_.gain[m] *= g;
    for (std::size_t b = 0; b < knock_.band_count; ++b) knock_.band_gain[b] *= g;
  }
  knock_.arrival_frames = knock_arrival;
  knock_.board_share = dispersion ? key.arrival.board : 1.0f;

  // Longitudinal resonators.
  for (const auto& lm : key.longitudinal) {
    if (longitudinal_count_ >= max_longitudinal) break;
    if (!(static_cast<double>(lm.hz) < nyq)) continue;
    const double r = std::exp(ln_thousandth / (static_cast<double>(lm.t60_s) * rate));
    const double angle = two_pi * static_cast<double>(lm.hz) / rate;
    const auto [pr, pi] = stable_pole(r, angle);
    Longitudinal& l = longitudinal_[longitudinal_count_++];
    l = {};
    l.pole_re = pr;
    l.pole_im = pi;
    // Two normalisations: 1 - r offsets how far a slowly decaying resonator builds up, and
    // dividing by sin(angle / 2) offsets the response of the frame-to-frame difference that
    // ring_longitudinal feeds in, which rises with frequency as that sine does.
    l.gain = static_cast<float>(std::pow(10.0, static_cast<double>(lm.level_db) / 20.0) * (1.0 - r) /
                                std::sin(angle / 2.0));
  }
  previous_ql_ = previous_qr_ = 0.0f;
  out_gain_l_ = out_gain_r_ = 1.0f;
  if (!key.longitudinal.empty()) {
    out_gain_l_ = static_cast<float>(std::pow(10.0, static_cast<double>(key.left_db) / 20.0));
    out_gain_r_ = static_cast<float>(std::pow(10.0, static_cast<double>(key.right_db) / 20.0));
  }

  // The damper.
  const Damper& kd = key.damper;
  // `present` decides which way land_dampers goes. A key whose damper fields are all zero or empty
  // falls back to a plain damper with a T60.
  if (damped || kd.delay_s != 0.0f || kd.landing_s != 0.0f || kd.buzz != 0.0f || kd.thump_db != 0.0f ||
      kd.thump_pulse_s != 0.0f || !kd.partial_rates.empty() || !kd.body_rates.empty()) {
    const double s = std::sqrt(2.0 * std::max(sum_l, sum_r));
    // Divides out the strike's own stereo gains and relates its energy to the key's nominal
    // energy. Right after the strike the excursion in half_lift_share then equals the square root
    // of sum_a over that energy, times a factor that falls with pitch: key 60 has 1 and key 72 has
    // 0.6.
    const double norm = s > 0.0 ? s * std::sqrt(2.0 * derived.energy) / std::sqrt(2.0 * sum_a) : 0.0;
    damper_.excursion_scale =
        norm > 1e-7 ? static_cast<float>(std::pow(0.6, (static_cast<double>(key.midi) - 60.0) / 12.0) / norm) : 0.0f;
    damper_.delay_frames = round_u32(static_cast<double>(kd.delay_s) * rate);
    damper_.steps = damped ? landing_steps : 1;
    damper_.buzz = kd.buzz;
    damper_.present = true;
    damper_.damped = damped;
    if (kd.thump_pulse_s > 0.0f) {
      thump_.set(key.knock, key.image, derived, key.midi, ContactInfo{}, static_cast<double>(kd.thump_pulse_s),
                 static_cast<double>(kd.thump_db), rate, dv, false);
      // The thump is prepared at the strike but held back; land_dampers replaces this mark with
      // the damper's delay.
      if (!thump_.empty()) thump_.onset_countdown = KnockBank::held;
    }
  }
  // False tells the caller that neither a mode nor the knock will sound, for instance when the
  // strings were all skipped above.
  return mode_count_ > 0 || knock_.sounding();
}

void Voice::bend(float semitones) noexcept {
  if (!std::isfinite(semitones)) return;
  const float ratio = std::exp2(std::clamp(semitones, -48.0f, 48.0f) / 12.0f);
  // Repeated bends to the same ratio cost nothing, but code that changes poles must itself keep
  // the bend in them, since this return does not recompute anything.
  if (ratio == bend_ratio_) return;
  bend_ratio_ = ratio;
  const float g = ratio - 1.0f;
  for (std::size_t m = 0; m < mode_count_; ++m) {
    const float c = cos_[m], s = sin_[m];
    // Starts from the unbent cosine and sine at each call, so successive bends do not pile up
    // rounding errors and a return to ratio 1 restores the original angle.
    float re = c, im = s;
    if (g != 0.0f) {
      const float t = angle_[m] * g;
      float ct, st;
      // Small bends, up to about 2.4 semitones upward, use short power series. With modes limited
      // to 0.47 of the rate, t stays below about 0.45 radians there, where the terms left out are
      // tiny.
      if (std::fabs(g) <= 0.15f) {
        const float u = t * t;
        ct = 1.0f - (u / 2.0f) * (1.0f - (u / 12.0f) * (1.0f - (u / 30.0f) * (1.0f - u / 56.0f)));
        st = t * (1.0f - (u / 6.0f) * (1.0f - (u / 20.0f) * (1.0f - (u / 42.0f) * (1.0f - u / 72.0f))));
      } else {
        ct = std::cos(t);
        st = std::sin(t);
      }
      re = c * ct - s * st;
      im = s * ct + c * st;
    }
    // The radius in force and not the free one, so bending a key whose damper has fallen does not
    // undo the damping.
    const float radius = current_radius_[m];
    const auto [pr, pi] = rescale_pole(re * radius, im * radius, static_cast<double>(radius));
    pole_re_[m] = pr;
    pole_im_[m] = pi;
  }
}

// Adds the states of x, scaled by g, to this voice and silences x. Two modes with identical poles
// evolve alike, so their sum continues exactly as the pair would, up to rounding. A mode without a
// partner is appended while there is room; in a full bank it joins a mode of the same angle and
// takes on that one's decay, or is dropped if none matches.
AbsorbCounts Voice::absorb(Voice& x, float g) noexcept {
  AbsorbCounts counts;
  for (std::size_t i = 0; i < x.mode_count_; ++i) {
    std::size_t found = mode_count_;
    for (std::size_t m = 0; m < mode_count_; ++m) {
      if (same_bits(angle_[m], x.angle_[i]) && same_bits(pole_re_[m], x.pole_re_[i]) &&
          same_bits(pole_im_[m], x.pole_im_[i])) {
        found = m;
        break;
      }
    }
    if (found < mode_count_) {
      ++counts.exact;
    } else if (mode_count_ < max_modes) {
      found = mode_count_++;
      angle_[found] = x.angle_[i];
      cos_[found] = x.cos_[i];
      sin_[found] = x.sin_[i];
      current_radius_[found] = x.current_radius_[i];
      pole_re_[found] = x.pole_re_[i];
      pole_im_[found] = x.pole_im_[i];
      weight_[found] = x.weight_[i];
      landing_step_[found] = x.landing_step_[i];
      damper_rate_[found] = x.damper_rate_[i];
      free_radius_[found] = x.free_radius_[i];
      // Cleared first, because the common additions below then bring in the scaled state just as
      // they do for a matched mode.
      l_re_[found] = l_im_[found] = r_re_[found] = r_im_[found] = 0.0f;
      ++counts.appended;
    } else {
      for (std::size_t m = 0; m < mode_count_; ++m) {
        if (same_bits(angle_[m], x.angle_[i])) {
          found = m;
          break;
        }
      }
      if (found == mode_count_) continue;
      ++counts.by_angle;
    }
    l_re_[found] += x.l_re_[i] * g;
    l_im_[found] += x.l_im_[i] * g;
    r_re_[found] += x.r_re_[i] * g;
    r_im_[found] += x.r_im_[i] * g;
  }

  // The resonators are matched by position, so they are added only if both voices have the same
  // number with the same poles; otherwise those of x are let go.
  if (longitudinal_count_ == x.longitudinal_count_ && longitudinal_count_ > 0) {
    bool same = true;
    for (std::size_t i = 0; i < longitudinal_count_; ++i) same &= same_bits(longitudinal_[i].pole_re, x.longitudinal_[i].pole_re);
    if (same) {
      for (std::size_t i = 0; i < longitudinal_count_; ++i) {
        auto& a = longitudinal_[i];
        const auto& b = x.longitudinal_[i];
        a.l_re += b.l_re * g;
        a.l_im += b.l_im * g;
        a.r_re += b.r_re * g;
        a.r_im += b.r_im * g;
      }
      counts.longitudinal = static_cast<std::uint32_t>(longitudinal_count_);
    }
  }

  KnockBank& k = knock_;
  const KnockBank& xk = x.knock_;
  for (std::size_t i = 0; i < xk.mode_count; ++i) {
    std::size_t found = k.mode_count;
    for (std::size_t m = 0; m < k.mode_count; ++m) {
      bool same = same_bits(k.pole_re[m], xk.pole_re[i]) && same_bits(k.pole_im[m], xk.pole_im[i]);
      // The image has to match as well: a knock mode keeps a single state for both channels, so
      // two modes with different images cannot share one.
      for (std::size_t c = 0; c < 4 && same; ++c) same = same_bits(k.image[c][m], xk.image[c][i]);
      if (same) {
        found = m;
        break;
      }
    }
    if (found == k.mode_count) {
      if (k.mode_count >= KnockBank::max_modes) continue;
      found = k.mode_count++;
      k.pole_re[found] = xk.pole_re[i];
      k.pole_im[found] = xk.pole_im[i];
      for (std::size_t c = 0; c < 4; ++c) k.image[c][found] = xk.image[c][i];
      k.gain[found] = 0.0f;
      k.re[found] = k.im[found] = 0.0f;
    }
    k.re[found] += xk.re[i] * g;
    k.im[found] += xk.im[i] * g;
    ++counts.knock;
  }

  // The energy has moved over, and letting x ring on would sound it twice.
  x.silence();
  return counts;
}

// Ends the note at once, including damper changes that still wait; otherwise a deferred release
// could strike the voice's next use.
void Voice::silence() noexcept {
  clear_modes();
  knock_.clear();
  thump_.clear();
  damper_ = DamperState{};
  deferred_ = {};
  cull_counter_ = 0;
  longitudinal_count_ = 0;
}

void Voice::attack_step() noexcept {
  // The cursor stops at the first mode still rising, even if later ones are done. When it reaches
  // pending_count_ the whole attack is over, and render_modes switches from single frames to runs.
  while (rising_cursor_ < started_count_) {
    const std::size_t m = order_[rising_cursor_];
    if (elapsed_ - onset_[m] < rise_[m]) break;
    ++rising_cursor_;
  }
  rise_modes(round8(mode_count_), elapsed_, onset_.data(), rise_.data(), l_re_.data(), l_im_.data(), r_re_.data(),
             r_im_.data());
  while (started_count_ < pending_count_) {
    const std::size_t m = order_[started_count_];
    if (onset_[m] > elapsed_) break;
    const float r = static_cast<float>(rise_[m]);
    // A mode enters at its amplitude divided by its rise. With a rise of 4 it starts at a quarter,
    // and rise_modes multiplies by 2, 3/2 and 4/3 on the next three frames, reaching the full
    // amplitude apart from its decay.
    l_re_[m] = pending_[m][0] / r;
    l_im_[m] = pending_[m][1] / r;
    r_re_[m] = pending_[m][2] / r;
    r_im_[m] = pending_[m][3] / r;
    ++started_count_;
  }
  // Stops at the largest value instead of wrapping, which would make started modes look as if they
  // lay before their onset.
  if (elapsed_ != UINT32_MAX) ++elapsed_;
}

// The longitudinal resonators over a run of frames, their states held in
// registers: each frame's drive is the change of the squared string motion.
// The stereo form keeps the two channels in the low lanes of one vector,
// each lane taking the one-channel steps, so that a frame waits on the last
// only through its multiply, subtract and add.
template <std::size_t N, bool Stereo>
void Voice::ring_longitudinal(const float* drive_l, const float* drive_r, std::size_t count, float* long_l,
                              float* long_r) noexcept {
  if constexpr (Stereo) {
    Four pr[N], pi[N], gain[N], re[N], im[N];
    for (std::size_t k = 0; k < N; ++k) {
      const Longitudinal& l = longitudinal_[k];
      pr[k] = Four{l.pole_re, l.pole_re, 0.0f, 0.0f};
      pi[k] = Four{l.pole_im, l.pole_im, 0.0f, 0.0f};
      gain[k] = Four{l.gain, l.gain, 0.0f, 0.0f};
      re[k] = Four{l.l_re, l.r_re, 0.0f, 0.0f};
      im[k] = Four{l.l_im, l.r_im, 0.0f, 0.0f};
    }
    Four previous{previous_ql_, previous_qr_, 0.0f, 0.0f};
    for (std::size_t i = 0; i < count; ++i) {
      const Four d{drive_l[i], drive_r[i], 0.0f, 0.0f};
      const Four q = d * d;
      const Four in = q - previous;
      previous = q;
      Four sum{};
      for (std::size_t k = 0; k < N; ++k) {
        // The output is taken before the step and the input enters through re, so a change in the
        // drive is heard two frames later.
        sum += im[k];
        const Four a = re[k], b = im[k];
        re[k] = a * pr[k] - b * pi[k] + gain[k] * in;
        im[k] = a * pi[k] + b * pr[k];
      }
      long_l[i] = sum[0];
      long_r[i] = sum[1];
    }
    // The last square is kept for the next call. Without it each run would begin with a false jump
    // from zero and click.
    previous_ql_ = previous[0];
    previous_qr_ = previous[1];
    for (std::size_t k = 0; k < N; ++k) {
      Longitudinal& l = longitudinal_[k];
      l.l_re = re[k][0];
      l.l_im = im[k][0];
      l.r_re = re[k][1];
      l.r_im = im[k][1];
    }
  } else {
    std::array<float, N> pr, pi, gain, re, im;
    for (std::size_t k = 0; k < N; ++k) {
      const Longitudinal& l = longitudinal_[k];
      pr[k] = l.pole_re;
      pi[k] = l.pole_im;
      gain[k] = l.gain;
      re[k] = l.l_re;
      im[k] = l.l_im;
    }
    float previous = previous_ql_;
    for (std::size_t i = 0; i < count; ++i) {
      const float q = drive_l[i] * drive_l[i];
      const float in = q - previous;
      previous = q;
      float sum = 0.0f;
      for (std::size_t k = 0; k < N; ++k) {
        sum += im[k];
        const float a = re[k], b = im[k];
        re[k] = a * pr[k] - b * pi[k] + gain[k] * in;
        im[k] = a * pi[k] + b * pr[k];
      }
      // One channel is enough here: render_modes reads long_l for both sides in the mono form.
      long_l[i] = sum;
      long_r[i] = 0.0f;
    }
    previous_ql_ = previous;
    for (std::size_t k = 0; k < N; ++k) {
      longitudinal_[k].l_re = re[k];
      longitudinal_[k].l_im = im[k];
    }
  }
}

template <bool Stereo>
void Voice::render_modes(float* left, float* right, std::size_t from, std::size_t frames) noexcept {
  // While no mode is in its attack and no damper lands, only the poles move
  // the modes: those frames turn in runs, the rest one at a time.
  constexpr std::size_t run = 32;
  // Rounded up to whole groups; the spare lanes hold zero states and add nothing.
  const std::size_t groups = round8(mode_count_);
  const float landing_span = static_cast<float>(damper_.steps) * 16.0f;
  Lanes out_l[run], out_r[run], drive_l[run], drive_r[run];
  // Only the first `count` of each are written and read.
  float drive_total_l[run], drive_total_r[run], long_l[run], long_r[run], total_l[run], total_r[run];
  const ModeArrays mono{pole_re_.data(), pole_im_.data(), weight_.data(), l_re_.data(), l_im_.data()};
  const StereoModeArrays stereo{pole_re_.data(), pole_im_.data(), weight_.data(), l_re_.data(),
                                l_im_.data(),    r_re_.data(),    r_im_.data()};
  // The wide one-channel turn takes two groups at a time.
  const DriveGroups drive =
      drive_groups(weight_.data(), mode_count_, groups, longitudinal_count_ > 0, Stereo || !wide_turns ? 8 : 16);
  for (std::size_t f = from; f < frames;) {
    // A landing damper moves the poles only on every sixteenth frame (and
    // on its last), and its buzz works on the output alone: the frames in
    // between turn as one run, each with its own buzz.
    float buzz[run], threshold[run];
    bool buzzing = false;
    std::size_t count = 1;
    // Lands the damper for the coming frames and returns how many of them can be turned without
    // another change of the poles. It runs before the turn, so a step takes effect on the first
    // frame of its run.
    const auto land = [&](std::size_t limit) {
      // While the delay runs the poles stay put and the buzz is zero. threshold is left unset, as
      // it is read only where the buzz is not zero.
      if (damper_.delay_countdown > 0) {
        const std::size_t n = std::min<std::size_t>(limit, damper_.delay_countdown);
        damper_.delay_countdown -= static_cast<std::uint32_t>(n);
        std::fill_n(buzz, n, 0.0f);
        return n;
      }
      // With two steps `end` is 32 and the runs are 16, 15 and 1 frames. The final frame stands
      // alone so that the exact damped poles set at the landing's end apply to it and to what
      // follows, not to the frames before.
      const std::uint32_t c = damper_.landing_counter, end = damper_.steps * 16;
      const std::size_t n =
          c + 1 >= end ? 1 : std::min<std::size_t>({limit, 16 - c % 16, static_cast<std::size_t>(end - 1 - c)});
      if (c % 16 == 0 && damper_.steps_remaining > 0) {
        --damper_.steps_remaining;
        for (std::size_t m = 0; m < groups; ++m) {
          pole_re_[m] *= landing_step_[m];
          pole_im_[m] *= landing_step_[m];
          // Keeps the recorded radius in step with the poles, so a bend in the middle of a landing
          // rebuilds them with the damping reached so far.
          current_radius_[m] *= landing_step_[m];
        }
      }
      damper_.landing_counter += static_cast<std::uint32_t>(n);
      if (damper_.landing_counter >= end) {
        damper_.landing = false;
        // Replaces the product of many rounded steps with radii computed afresh from the free
        // ones.
        set_felt_share(damper_.target_share);
      }
      for (std::size_t i = 0; i < n; ++i) {
        buzz[i] = 0.0f;
        threshold[i] = 1.0f;
        if (damper_.buzz != 0.0f) {
          // p runs from 0 to 1 over the landing. The buzz follows an arch that peaks half-way
          // while the threshold sinks from 1 to 0. At frame 7 of 32, p is 0.234 and the arch 0.72
          // of its height.
          const float p = (static_cast<float>(c + i) + 0.5f) / landing_span;
          buzz[i] = damper_.buzz * 4.0f * p * (1.0f - p);
          threshold[i] = 1.0f - p;
          buzzing = buzzing || buzz[i] != 0.0f;
        }
      }
      return n;
    };
    // During the attack amplitudes change from frame to frame, so frames go one by one; a damper
    // landing at the same time advances by that one frame too.
    if (rising_cursor_ < pending_count_) {
      attack_step();
      if (damper_.landing) land(1);
    } else if (damper_.landing) {
      count = land(std::min(run, frames - f));
    } else {
      count = std::min(run, frames - f);
    }

    // Eight frames of modes, then their longitudinal frames: the resonators'
    // chain of waits, frame on frame, then overlaps the next eight frames'
    // turns, which do not wait on it.
    bool totalled = false;
    for (std::size_t s = 0; s < count; s += 8) {
      const std::size_t n = std::min<std::size_t>(8, count - s);
      if constexpr (Stereo) {
        const StereoTotals at{total_l + s, total_r + s, drive_total_l + s, drive_total_r + s};
        if (wide_turns) {
          turn_stereo_totals_wide(groups, drive, n, stereo, at);
        } else {
          turn_stereo_totals(groups, drive, n, stereo, at);
        }
        totalled = true;
      } else {
        // The wide mono turn leaves lane sums, so `totalled` stays false and the outputs are added
        // up after the loop. The other paths write finished totals directly.
        if (wide_turns) {
          turn_modes_wide(groups, drive, n, mono, out_l + s, drive_l + s);
        } else {
          turn_totals(groups, drive, n, mono, total_l + s, drive_total_l + s);
          totalled = true;
        }
      }

      if (longitudinal_count_ > 0) {
        // The drive's totals are needed at once, as the resonators consume them within this block
        // of eight; the outputs can wait.
        if (!totalled) {
          totals_of(drive_l + s, n, drive_total_l + s);
          if constexpr (Stereo) totals_of(drive_r + s, n, drive_total_r + s);
        }
        const float* const dl = drive_total_l + s;
        const float* const dr = drive_total_r + s;
        switch (longitudinal_count_) {
          case 1: ring_longitudinal<1, Stereo>(dl, dr, n, long_l + s, long_r + s); break;
          case 2: ring_longitudinal<2, Stereo>(dl, dr, n, long_l + s, long_r + s); break;
          case 3: ring_longitudinal<3, Stereo>(dl, dr, n, long_l + s, long_r + s); break;
          default: ring_longitudinal<4, Stereo>(dl, dr, n, long_l + s, long_r + s); break;
        }
      }
    }

    if (!totalled) {
      totals_of(out_l, count, total_l);
      if constexpr (Stereo) totals_of(out_r, count, total_r);
    }
    if (!buzzing) {
      // Without the buzz each frame is its totals and the longitudinal
      // share, which run in lanes with the gains held in registers.
      float* const lo = left + f;
      float* const ro = right + f;
      // Mono output sends one signal to both sides, so the longitudinal part takes the mean of the
      // two gains.
      const float gl = out_gain_l_, gr = out_gain_r_, gm = (out_gain_l_ + out_gain_r_) / 2.0f;
      if (longitudinal_count_ > 0) {
        for (std::size_t i = 0; i < count; ++i) {
          if constexpr (Stereo) {
            const float yl = total_l[i] + gl * long_l[i];
            const float yr = total_r[i] + gr * long_r[i];
            lo[i] += yl;
            ro[i] += yr;
          } else {
            const float y = total_l[i] + gm * long_l[i];
            lo[i] += y;
            ro[i] += y;
          }
        }
      } else {
        for (std::size_t i = 0; i < count; ++i) {
          lo[i] += total_l[i];
          ro[i] += Stereo ? total_r[i] : total_l[i];
        }
      }
      f += count;
      continue;
    }
    for (std::size_t i = 0; i < count; ++i, ++f) {
      float yl = total_l[i];
      float yr = Stereo ? total_r[i] : 0.0f;

      if (longitudinal_count_ > 0) {
        if constexpr (Stereo) {
          yl += out_gain_l_ * long_l[i];
          yr += out_gain_r_ * long_r[i];
        } else {
          yl += (out_gain_l_ + out_gain_r_) / 2.0f * long_l[i];
        }
      }

      if (buzz[i] != 0.0f) {
        // What rises above the sinking threshold is squared and divided by the level at the
        // release, so the buzz scales with the loudness. With a release level of 0.5, a threshold
        // of 0.8 and yl = 0.6, the excess is 0.2 and bl is 0.08.
        const float el = std::max(yl - damper_.release_l * threshold[i], 0.0f);
        const float bl = el * el * damper_.inverse_l;
        // Adds the change of bl since the last buzzing frame rather than bl itself, which keeps a
        // steady offset out of the sound.
        yl += buzz[i] * (bl - damper_.previous_l);
        damper_.previous_l = bl;
        if constexpr (Stereo) {
          const float er = std::max(yr - damper_.release_r * threshold[i], 0.0f);
          const float br = er * er * damper_.inverse_r;
          yr += buzz[i] * (br - damper_.previous_r);
          damper_.previous_r = br;
        }
      }

      left[f] += yl;
      right[f] += Stereo ? yr : yl;
    }
  }
}

void Voice::render_span(float* left, float* right, std::size_t from, std::size_t to) noexcept {
  knock_.render_add_stereo(left + from, to - from, right + from, to - from);
  if (thump_.sounding()) thump_.render_add_stereo(left + from, to - from, right + from, to - from);
  if (mode_count_ > 0) {
    // The delay before the earliest mode is used up here, across spans if need be. The knock and
    // thump above are rendered over the full span, so this skip does not hold them back.
    const std::size_t skip = std::min<std::size_t>(to - from, initial_delay_);
    initial_delay_ -= static_cast<std::uint32_t>(skip);
    if (has_image_) {
      render_modes<true>(left, right, from + skip, to);
    } else {
      render_modes<false>(left, right, from + skip, to);
    }
  }
}

void Voice::render_add_stereo(float* left, std::size_t left_length, float* right, std::size_t right_length) noexcept {
  const std::size_t frames = std::min(left_length, right_length);
  // A damper change that waits splits the frames where it falls due.
  for (std::size_t from = 0; from < frames;) {
    std::size_t to = frames;
    // With a release due in 100 frames and a relift in 40, a block of 128 is rendered as 40, 60
    // and 28 frames.
    for (const std::uint32_t due : {deferred_.release, deferred_.relift})
      if (due > 0) to = std::min<std::size_t>(to, from + due);
    render_span(left, right, from, to);
    // The change follows the span that leads up to it, so the first frame it affects is the one
    // exactly `due` frames on.
    run_deferred(to - from);
    from = to;
  }
  // next_frames raises this flag and culls at its own pace, so small blocks do not pay for a pass
  // over the modes each time.
  if (!inside_next_) cull();
}

void Voice::run_deferred(std::size_t frames) noexcept {
  // Zero means nothing waits, so true comes back only on the call in which the count reaches zero.
  // If both fall due together the release is carried out before the relift.
  const auto counted = [frames](std::uint32_t& due) {
    if (due == 0) return false;
    due = frames >= due ? 0 : due - static_cast<std::uint32_t>(frames);
    return due == 0;
  };
  if (counted(deferred_.release)) land_dampers(deferred_.plain_t60, deferred_.lift);
  if (counted(deferred_.relift)) lift_dampers();
}

void Voice::next_frames(float* left, std::size_t left_length, float* right, std::size_t right_length) noexcept {
  const std::size_t n = std::min(left_length, right_length);
  std::fill(left, left + n, 0.0f);
  std::fill(right, right + n, 0.0f);
  const bool knock_sounding = knock_.sounding(), thump_sounding = thump_.sounding();
  const std::size_t modes = mode_count_;
  // The flags must surround the rendering call and be lowered afterwards, or direct calls to
  // render_add_stereo would stop culling.
  inside_next_ = true;
  knock_.inside_voice = thump_.inside_voice = true;
  render_add_stereo(left, n, right, n);
  inside_next_ = false;
  knock_.inside_voice = thump_.inside_voice = false;
  cull_counter_ += static_cast<std::uint32_t>(n);
  // With 32-frame blocks this culls on every fourth call.
  if (cull_counter_ >= 128) {
    cull_counter_ = 0;
    // A bank may be thinned out only after its pulse has passed; until then its modes may be quiet
    // because they have not been fully driven. With 100 arrival frames and a pulse of 48, the
    // second position has to reach 148.
    auto pulse_done = [](const KnockBank& b) {
      const std::uint64_t n_pulse = std::max<std::uint32_t>(b.pulse_frames, 1);
      if (b.pulse_position < n_pulse) return false;
      return b.arrival_frames == 0 || b.arrival_position >= b.arrival_frames + n_pulse;
    };
    if (knock_sounding && pulse_done(knock_)) knock_.cull();
    if (thump_sounding && pulse_done(thump_)) thump_.cull();
    if (modes != 0) cull();
  }
}

// Sums the squared magnitudes of the live states. Modes still waiting for their onset count as
// zero.
std::pair<double, double> Voice::energy() const noexcept {
  double sl = 0.0, sr = 0.0;
  for (std::size_t m = 0; m < mode_count_; ++m) {
    sl += static_cast<double>(l_re_[m]) * l_re_[m] + static_cast<double>(l_im_[m]) * l_im_[m];
    sr += static_cast<double>(r_re_[m]) * r_re_[m] + static_cast<double>(r_im_[m]) * r_im_[m];
  }
  return {sl, sr};
}

// Estimates how much of the full damping a partly lifted damper gives, by sampling one swing of
// the string at 32 points and weighting the contact by the squared cosine, largest where the
// string moves fastest. At lift 0 both sums agree and the share is 1. At lift 0.075 the gap is
// -0.3, and a string at rest gets 0.5.
float Voice::half_lift_share(float lift) const noexcept {
  const auto [sl, sr] = energy();
  double j = std::sqrt(2.0 * std::max(sl, sr)) * static_cast<double>(damper_.excursion_scale);
  if (!std::isfinite(j) || j < 0.0) j = 0.0;
  const double gap = 4.0 * static_cast<double>(lift) - 0.6;
  double a = 0.0, b = 0.0;
  for (int n = 0; n < 32; ++n) {
    const double phi = (static_cast<double>(n) + 0.5) * two_pi / 32.0;
    const double e = j * std::sin(phi);
    const double c2 = std::cos(phi) * std::cos(phi);
    a += c2 * std::clamp((e - gap) / 0.6, 0.0, 1.0);
    b += c2 * std::clamp((e + 0.6) / 0.6, 0.0, 1.0);
  }
  return b > 0.0 ? static_cast<float>(std::max(0.0, a / b)) : 0.0f;
}

// A release now cancels what was scheduled. run_deferred calls land_dampers directly instead, so a
// relift that is due after a scheduled release survives it.
void Voice::release_lifted(float plain_t60, float lift) noexcept {
  deferred_ = {};
  land_dampers(plain_t60, lift);
}

void Voice::relift() noexcept {
  deferred_ = {};
  lift_dampers();
}

void Voice::release_after(std::uint32_t frames, float plain_t60, float lift) noexcept {
  // A count of 0 is the mark for nothing waiting, so an immediate change is carried out here and
  // not stored.
  if (frames == 0) {
    land_dampers(plain_t60, lift);
    return;
  }
  deferred_.release = frames;
  deferred_.plain_t60 = plain_t60;
  deferred_.lift = lift;
}

void Voice::relift_after(std::uint32_t frames) noexcept {
  if (frames == 0) {
    lift_dampers();
    return;
  }
  deferred_.relift = frames;
}

void Voice::land_dampers(float plain_t60, float lift) noexcept {
  // Negative and non-finite lifts count as fully fallen dampers.
  const float c = std::isfinite(lift) ? std::max(lift, 0.0f) : 0.0f;
  // Fully raised dampers touch nothing: the key is marked released, and no landing, buzz or thump
  // begins.
  if (c >= 1.0f) {
    damper_.released = true;
    return;
  }
  if (damper_.present) {
    if (c > 0.0f && !damper_.released) {
      float share = half_lift_share(c);
      if (share >= 1.0f) {
        share = 1.0f;
      } else {
        const double steps = std::max<double>(damper_.steps, 1.0);
        for (std::size_t m = 0; m < mode_count_; ++m) {
          // Shrinks the landing steps so that the landing ends at the partial share. lift_dampers
          // writes the full ones back later.
          landing_step_[m] = static_cast<float>(std::exp(static_cast<double>(damper_rate_[m]) * share / steps));
        }
        damper_.buzz *= share;
        for (std::size_t m = 0; m < thump_.mode_count; ++m) thump_.gain[m] *= share;
        for (std::size_t b = 0; b < thump_.band_count; ++b) thump_.band_gain[b] *= share;
      }
      damper_.target_share = share;
      // Remembered apart from target_share, which cull keeps adjusting, because lift_dampers must
      // divide the buzz and thump by the very factor used here.
      damper_.thump_share = share;
      damper_.lift = c;
      damper_.partial_lift = damper_.damped;
      damper_.lift_counter = 0;
    }
    // A repeated release does not start a second landing; the first one runs on or stays done.
    if (damper_.released) return;
    damper_.released = true;
    if (thump_.onset_countdown == KnockBank::held && !thump_.empty()) {
      thump_.onset_countdown = std::min<std::uint32_t>(damper_.delay_frames, 0xFFFFFFFEu);
    }
    if (damper_.damped) {
      // The strings' level at this moment sets the scale of the buzz. The floor in the inverses
      // avoids a division by zero for a silent side.
      const auto [sl, sr] = energy();
      damper_.release_l = static_cast<float>(std::sqrt(2.0 * sl));
      damper_.release_r = static_cast<float>(std::sqrt(2.0 * sr));
      damper_.inverse_l = 1.0f / std::max(damper_.release_l, 1e-7f);
      damper_.inverse_r = 1.0f / std::max(damper_.release_r, 1e-7f);
      // A damper landing before the hammer has set the strings moving has
      // nothing to rattle: its buzz, scaled by the strings' level at the
      // release, would otherwise square the note that follows into a thump.
      if (!(std::max(damper_.release_l, damper_.release_r) > 1e-5f)) damper_.buzz = 0.0f;
      damper_.previous_l = damper_.previous_r = 0.0f;
      damper_.delay_countdown = damper_.delay_frames;
      damper_.steps_remaining = damper_.steps;
      damper_.landing_counter = 0;
      damper_.landing = true;
    }
    return;
  }

  // Keys without damper data: a plain damper pulls every pole down to a T60.
  if (!(plain_t60 > 0.0f) || !std::isfinite(plain_t60)) return;
  // A lift stretches the decay: 0.3 s at a lift of 0.5 becomes 0.6 s.
  const double t = static_cast<double>(plain_t60) / (c > 0.0f ? 1.0 - static_cast<double>(c) : 1.0);
  const auto limit = static_cast<float>(std::exp(-6.9077554 / (t * rate_)));
  auto clamp_pole = [&](float& re, float& im) {
    const double r = std::hypot(static_cast<double>(re), static_cast<double>(im));
    // Poles that already decay faster keep their radius, so this damper can only shorten a sound.
    // The factor returned lets the mode loop update current_radius_, which bend relies on.
    if (!(r > static_cast<double>(limit))) return 1.0f;
    const auto k = static_cast<float>(static_cast<double>(limit) / r);
    re *= k;
    im *= k;
    return k;
  };
  for (std::size_t m = 0; m < mode_count_; ++m) current_radius_[m] *= clamp_pole(pole_re_[m], pole_im_[m]);
  for (std::size_t m = 0; m < knock_.mode_count; ++m) clamp_pole(knock_.pole_re[m], knock_.pole_im[m]);
  for (std::size_t i = 0; i < longitudinal_count_; ++i) clamp_pole(longitudinal_[i].pole_re, longitudinal_[i].pole_im);
  for (std::size_t b = 0; b < knock_.band_count; ++b) knock_.envelope_decay[b] = std::min(knock_.envelope_decay[b], limit);
}

void Voice::lift_dampers() noexcept {
  if (!damper_.present || !damper_.released) return;
  if (damper_.damped) {
    // Share 0 restores the free decay. It also undoes a landing broken off half-way, since the
    // radii are computed from the free ones.
    set_felt_share(0.0f);
    if (damper_.target_share != 1.0f) {
      const double steps = std::max<double>(damper_.steps, 1.0);
      for (std::size_t m = 0; m < mode_count_; ++m) {
        // Puts back the full landing steps that a partial release had scaled down, ready for the
        // next release.
        landing_step_[m] = static_cast<float>(std::exp(static_cast<double>(damper_rate_[m]) / steps));
      }
    }
  }
  const float share = damper_.thump_share;
  if (share != 1.0f && share > 0.0f) {
    // Reverses the scaling from the partial release, so that repeated half-pedalling does not make
    // buzz and thump quieter each time.
    damper_.buzz /= share;
    for (std::size_t m = 0; m < thump_.mode_count; ++m) thump_.gain[m] /= share;
    for (std::size_t b = 0; b < thump_.band_count; ++b) thump_.band_gain[b] /= share;
  }
  damper_.thump_share = 1.0f;
  damper_.target_share = 1.0f;
  damper_.lift = 0.0f;
  damper_.partial_lift = damper_.released = damper_.landing = false;
  damper_.delay_countdown = damper_.steps_remaining = damper_.landing_counter = 0;
}

// Sets the poles to the damping of a given share, 0 for free and 1 for fully damped. It works from
// the free radius, so repeated changes do not accumulate, and it keeps the pole's direction, so a
// bend stays in place. A pole at zero has no direction and is left alone.
void Voice::set_felt_share(float share) noexcept {
  for (std::size_t m = 0; m < mode_count_; ++m) {
    const auto a = static_cast<float>(static_cast<double>(free_radius_[m]) *
                                      std::exp(static_cast<double>(damper_rate_[m]) * static_cast<double>(share)));
    if (pole_re_[m] != 0.0f || pole_im_[m] != 0.0f) {
      const auto [re, im] = rescale_pole(pole_re_[m], pole_im_[m], static_cast<double>(a));
      pole_re_[m] = re;
      pole_im_[m] = im;
    }
    current_radius_[m] = a;
  }
}

void Voice::cull() noexcept {
  if (damper_.partial_lift && !damper_.landing && damper_.released) {
    // Under a partly lifted damper the contact depends on how far the strings swing, so the share
    // is estimated again on every second call as they die away. Changes under 0.005 are ignored to
    // spare the rebuilding of the poles.
    if (++damper_.lift_counter >= 2) {
      damper_.lift_counter = 0;
      const float lift = damper_.lift;
      const float share = lift <= 0.0f ? 1.0f : lift >= 1.0f ? 0.0f : half_lift_share(lift);
      if (std::fabs(share - damper_.target_share) >= 0.005f) {
        set_felt_share(share);
        damper_.target_share = share;
      }
    }
  }
  // Modes waiting for their onset have zero states and would be taken for finished ones, so
  // nothing is removed before the attack is complete.
  if (rising_cursor_ < pending_count_) return;
  const std::size_t before = mode_count_;
  std::size_t n = mode_count_;
  for (std::size_t m = 0; m < n;) {
    const float l = l_re_[m] * l_re_[m] + l_im_[m] * l_im_[m];
    const float r = r_re_[m] * r_re_[m] + r_im_[m] * r_im_[m];
    // Both channels must be quiet; a mode panned to one side stays as long as that side sounds.
    if (l < cull_threshold_ && r < cull_threshold_) {
      --n;
      // The last mode fills the gap, and m does not advance, so the moved mode is tested in the
      // next round. This reorders the modes without shifting the whole arrays.
      copy_mode(m, n);
    } else {
      ++m;
    }
  }
  if (n != before) {
    mode_count_ = n;
    // The vacated lanes may share a group with live modes or still hold copies of moved ones, so
    // they are made neutral before the next turn.
    zero_modes(n, before);
  }
}

}  // namespace vorn_dsp::resonator_piano
