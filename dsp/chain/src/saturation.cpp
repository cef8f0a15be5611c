/*
 * Applies a saturation curve to stereo audio at 1x, 2x or 4x oversampling and then restores its
 * level. A frame passes an optional low shelf, drive and bias, a table lookup inside a shaper, a
 * DC blocker, a makeup gain that follows input and output power, the output gain, a tone low-pass
 * and the opposite shelf. The block form does this work in stages over chunks of up to 128 frames
 * and uses the frame form for single frames and path switches, so the two must stay in step. Both
 * share the glides, filter states, power ring and countdown. Control steps come every 16 frames. A
 * resting instance can be moved on by idle without running the shaper.
 */
#include "dsp/chain/src/saturation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VORN_WIDE_LOOKUP 1
#include <immintrin.h>
#else
#define VORN_WIDE_LOOKUP 0
#endif

namespace vorn_dsp::chain::saturation {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
// For the first 384 frames of a switch only the old path is heard while the new one fills its
// histories; the remaining 128 frames, up to 512, are the crossfade.
constexpr std::uint32_t switch_hold = 384;
constexpr std::uint32_t switch_length = 512;

// Compares bits, not values: +0 and -0 differ, and a NaN equals itself when its bits match. A
// settled state has to repeat exactly, which == could not prove.
bool same_bits(float a, float b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_history(const waveshaper::History& a, const waveshaper::History& b) noexcept {
  return std::memcmp(a.window().data(), b.window().data(), waveshaper::taps * sizeof(float)) == 0;
}

biquad::Coefficients low_shelf(double rate, double gain_db) {
  return util::rbj(biquad::FilterType::Lowshelf, rate, 110.0, 0.7071067811865476, gain_db);
}

}  // namespace

// The tube and transformer forms divide by a root of matching order, so they are close to x near
// zero and approach ±1 for large inputs, as tanh does. At x = 1 the tube curve gives 1 / 2^0.4,
// about 0.758, and the transformer 1 / cbrt(2), about 0.794.
double shape(std::uint32_t curve, double x) noexcept {
  switch (curve) {
    case curve_tube: return x / std::pow(1.0 + std::pow(std::fabs(x), 2.5), 0.4);
    case curve_transformer: return x / std::cbrt(1.0 + std::fabs(x) * std::fabs(x) * std::fabs(x));
    default: return std::tanh(x);
  }
}

double offset(std::uint32_t curve) noexcept { return curve == curve_tube ? 0.12 : 0.0; }

// Samples the curve at steps of 8 / 4096 = 1/512, starting from x = -8; entry 4096 is x = 0. The
// factor 8 is the counterpart of the 0.125 applied to shaper inputs, and the two must change
// together.
Table table(std::uint32_t curve) {
  Table t(table_size);
  for (std::size_t i = 0; i < table_size; ++i) {
    const float v = static_cast<float>(shape(curve, (static_cast<double>(i) / 4096.0 - 1.0) * 8.0));
    VORN_INVARIANT(std::isfinite(v), "a saturation curve is finite");
    t[i] = v;
  }
  return t;
}

// Maps v from [-1, 1] onto the whole table and interpolates linearly between neighbours. Finite
// values beyond that range hold the end entries. Infinities count as ±1 and NaN as 0.
float lookup(const Table& t, float v) noexcept {
  // NaN would slip through the clamp and become an index.
  if (!std::isfinite(v)) v = v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f);
  const float last = static_cast<float>(table_size - 1);
  float p = (v + 1.0f) * 0.5f * last;
  p = p < 0.0f ? 0.0f : (p > last ? last : p);
  // p lies in [0, last] here, so truncation is the floor.
  const std::size_t i = static_cast<std::uint32_t>(p);
  // At the last entry both neighbours are the same element, so the read stays inside the table and
  // the interpolated difference is zero.
  const std::size_t j = i + 1 < table_size ? i + 1 : table_size - 1;
  return t[i] + (t[j] - t[i]) * (p - static_cast<float>(i));
}

namespace {

#if VORN_WIDE_LOOKUP
// lookup on sixteen lanes: the same rule for non-finite values, clamp, index
// and interpolation expression, so each lane gives its bits.
[[gnu::target("avx512f")]] void lookup_wide(const float* t, const float* in, float* out, std::size_t n) noexcept {
  const __m512 zero = _mm512_setzero_ps();
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 minus_one = _mm512_set1_ps(-1.0f);
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512 last = _mm512_set1_ps(static_cast<float>(table_size - 1));
  const __m512 infinity = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  const __m512i top = _mm512_set1_epi32(static_cast<std::int32_t>(table_size - 1));
  // The highest index at which a pair of neighbours can start without reading past the table.
  const __m512i below_top = _mm512_set1_epi32(static_cast<std::int32_t>(table_size - 2));
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  // n has to be a multiple of 16: there is no tail here, and each pass reads and writes sixteen
  // full lanes. lookup_block rounds n down first.
  for (std::size_t i = 0; i < n; i += 16) {
    __m512 v = _mm512_loadu_ps(in + i);
    // The ordered compare is false for NaN as well as for infinities, so both take the sign value
    // chosen below; NaN fails both sign tests and keeps zero.
    const __mmask16 finite = _mm512_cmp_ps_mask(_mm512_abs_ps(v), infinity, _CMP_LT_OQ);
    __m512 sign = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ), zero, one);
    sign = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, zero, _CMP_LT_OQ), sign, minus_one);
    v = _mm512_mask_blend_ps(finite, sign, v);
    __m512 p = _mm512_mul_ps(_mm512_mul_ps(_mm512_add_ps(v, one), half), last);
    p = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(p, zero, _CMP_LT_OQ), p, zero);
    p = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(p, last, _CMP_GT_OQ), p, last);
    const __m512i a = _mm512_cvttps_epi32(p);
    // Each lane's two neighbours in one 64-bit gather: t[a] and t[a + 1], or
    // at the last entry, which has no right neighbour, t[a] twice.
    const __m512i start = _mm512_min_epi32(a, below_top);
    // A lane at the top has its pair start one entry early, at t[last - 1] and t[last]. This mask
    // makes it take the right half for both neighbours, as j = i does in the scalar form.
    const __mmask16 at_top = _mm512_cmpeq_epi32_mask(a, top);
    // The indices count floats, hence the scale of 4, while each gather loads 8 bytes, that is,
    // two adjacent floats. Eight lanes fill one register, so the sixteen need two gathers.
    const __m512i low = _mm512_i32gather_epi64(_mm512_castsi512_si256(start), t, 4);
    const __m512i high = _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(start, 1), t, 4);
    // Permute indices 0-15 pick from low and 16-31 from high, so the even positions collect the
    // sixteen left neighbours and the odd ones the right, already in lane order.
    const __m512i left = _mm512_permutex2var_epi32(low, even, high);
    const __m512i right = _mm512_permutex2var_epi32(low, odd, high);
    const __m512 pa = _mm512_castsi512_ps(_mm512_mask_blend_epi32(at_top, left, right));
    const __m512 pb = _mm512_castsi512_ps(right);
    _mm512_storeu_ps(out + i,
                     _mm512_add_ps(pa, _mm512_mul_ps(_mm512_sub_ps(pb, pa), _mm512_sub_ps(p, _mm512_cvtepi32_ps(a)))));
  }
}

// The same on eight lanes where AVX-512 is absent: AVX2 gathers the pairs,
// and a blend under a compare stands for each masked blend.
VORN_AVX2 void lookup_eight(const float* t, const float* in, float* out, std::size_t n) noexcept {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 minus_one = _mm256_set1_ps(-1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 last = _mm256_set1_ps(static_cast<float>(table_size - 1));
  const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  // Clearing the sign bit gives the absolute value, so a single compare with infinity sorts out
  // both infinities and NaN.
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i top = _mm256_set1_epi32(static_cast<std::int32_t>(table_size - 1));
  const __m256i below_top = _mm256_set1_epi32(static_cast<std::int32_t>(table_size - 2));
  // As with sixteen lanes there is no tail: n has to be a multiple of 8.
  for (std::size_t i = 0; i < n; i += 8) {
    __m256 v = _mm256_loadu_ps(in + i);
    const __m256 finite = _mm256_cmp_ps(_mm256_and_ps(v, magnitude), infinity, _CMP_LT_OQ);
    __m256 sign = _mm256_blendv_ps(zero, one, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
    sign = _mm256_blendv_ps(sign, minus_one, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
    v = _mm256_blendv_ps(sign, v, finite);
    __m256 p = _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(v, one), half), last);
    p = _mm256_blendv_ps(p, zero, _mm256_cmp_ps(p, zero, _CMP_LT_OQ));
    p = _mm256_blendv_ps(p, last, _mm256_cmp_ps(p, last, _CMP_GT_OQ));
    const __m256i a = _mm256_cvttps_epi32(p);
    const __m256i start = _mm256_min_epi32(a, below_top);
    const __m256i at_top = _mm256_cmpeq_epi32(a, top);
    // Lanes 0-3's pairs, then 4-7's, each pair t[start], t[start + 1].
    const __m256 low = _mm256_castsi256_ps(
        _mm256_i32gather_epi64(reinterpret_cast<const long long*>(t), _mm256_castsi256_si128(start), 4));
    const __m256 high = _mm256_castsi256_ps(
        _mm256_i32gather_epi64(reinterpret_cast<const long long*>(t), _mm256_extracti128_si256(start, 1), 4));
    // The shuffles part each pair, in the lane order 0 1 4 5 2 3 6 7; the
    // permute puts the lanes back in order.
    const __m256 left = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))), 0xd8));
    const __m256 right = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))), 0xd8));
    const __m256 pa = _mm256_blendv_ps(left, right, _mm256_castsi256_ps(at_top));
    _mm256_storeu_ps(out + i,
                     _mm256_add_ps(pa, _mm256_mul_ps(_mm256_sub_ps(right, pa), _mm256_sub_ps(p, _mm256_cvtepi32_ps(a)))));
  }
}

// The level compensation's make-up gains, four frames to a vector, each the
// scalar form's division, root and clamp.
VORN_AVX2 void makeups_four(const double* input_power, const double* output_power, double* makeup,
                            std::size_t n) noexcept {
  const __m256d low = _mm256_set1_pd(0.5);
  const __m256d high = _mm256_set1_pd(64.0);
  // n has to be a multiple of 4; makeups finishes the remainder. Powers of 0 / 0 give a NaN here,
  // which the caller discards by testing the powers before it uses a gain.
  for (std::size_t j = 0; j < n; j += 4) {
    const __m256d root =
        _mm256_sqrt_pd(_mm256_div_pd(_mm256_loadu_pd(input_power + j), _mm256_loadu_pd(output_power + j)));
    // std::clamp's tests in its order: a NaN passes both.
    __m256d m = _mm256_blendv_pd(root, high, _mm256_cmp_pd(high, root, _CMP_LT_OQ));
    m = _mm256_blendv_pd(m, low, _mm256_cmp_pd(root, low, _CMP_LT_OQ));
    _mm256_storeu_pd(makeup + j, m);
  }
}

// Set during dynamic initialisation. A lookup made before that reads false and takes the scalar
// loop, which follows the same rule.
const bool wide_lookup = vorn_base::cpu_has_avx512f();
const bool eight_lookup = !wide_lookup && vorn_base::cpu_has_avx2_fma();
const bool four_makeups = vorn_base::cpu_has_avx2_fma();
#endif

}  // namespace

// Runs the widest available form over the largest whole number of vectors and the scalar form over
// the rest: with n = 37 and AVX-512, 32 values go wide and 5 scalar. in and out may be the same
// array, because each value is read before its place is written, but must not overlap at an
// offset.
void lookup_block(const Table& t, const float* in, float* out, std::size_t n) noexcept {
  std::size_t i = 0;
#if VORN_WIDE_LOOKUP
  if (wide_lookup) {
    i = n & ~std::size_t{15};
    lookup_wide(t.data(), in, out, i);
  } else if (eight_lookup && n >= 8) {
    // The 2x shaper's frame form hands one value at a time: no call then.
    i = n & ~std::size_t{7};
    lookup_eight(t.data(), in, out, i);
  }
#endif
  for (; i < n; ++i) out[i] = lookup(t, in[i]);
}

// Takes one input frame to four shaped samples and back. Each doubling pairs a delayed sample with
// an interpolated one, and each halving adds half a delayed even sample to a convolution of the
// odd ones. The delays are 64 frames in input_, 32 each in up_ and even4_, which are pushed twice
// per frame, and 64 in down_even_: 192 in all.
float TableShaper4x::process(const Table& table, const waveshaper::Kernel2x& kernel, float x) noexcept {
  const auto& interp = kernel.wide->interpolation;
  const auto& decim = kernel.wide->decimation;
  input_.push(x);
  up_.push(input_.back(64));
  // The odd samples shaped last are pushed only now, one step late. The decimation filters
  // therefore need nothing from this step's lookups, and four convolutions can run in one call.
  odd4_.push(pending_odd4_);
  down_odd_.push(pending_down_odd_);

  const auto [a, b, c, d] = waveshaper::convolve_wide(input_, interp, up_, interp, odd4_, decim, down_odd_, decim);

  even4_.push(lookup(table, up_.back(64)));
  pending_odd4_ = lookup(table, b);
  const float w0 = even4_.back(64);

  // The second 2x sample is the interpolated one, a. It may enter up_ only after the first call
  // has used that history, so the second half needs a call of its own.
  up_.push(a);
  odd4_.push(pending_odd4_);
  const auto [e, g] = waveshaper::convolve_wide(up_, interp, odd4_, decim);

  even4_.push(lookup(table, up_.back(64)));
  pending_odd4_ = lookup(table, e);
  const float w1 = even4_.back(64);

  // The second 2x result waits in pending_down_odd_ until the next frame, just as the odd 4x
  // samples do; pushing it here would shift the odd branch by one frame against the even one.
  down_even_.push(0.5f * w0 + c);
  pending_down_odd_ = 0.5f * w1 + g;
  return 0.5f * down_even_.back(64) + d;
}

// Covers the six histories and both pending values. If one step of constant input leaves them all
// unchanged bit for bit, further steps with that input repeat the same output, which is what
// silence relies on.
bool TableShaper4x::same_state(const TableShaper4x& o) const noexcept {
  return same_history(input_, o.input_) && same_history(up_, o.up_) && same_history(down_even_, o.down_even_) &&
         same_history(down_odd_, o.down_odd_) && same_history(even4_, o.even4_) && same_history(odd4_, o.odd4_) &&
         same_bits(pending_down_odd_, o.pending_down_odd_) && same_bits(pending_odd4_, o.pending_odd4_);
}

// Builds the table, glides and filters, estimates a starting makeup gain and settles the shapers
// on silence. When oversampling, the power ring holds 192 frames, the delay of the shaper path, so
// that input power is compared with the output it belongs to.
Saturation::Saturation(std::span<const double> values, std::uint32_t oversampling, std::uint32_t curve, const vorn_base::ProcessSpec& spec)
    : oversampling_(oversampling),
      table_(table(curve)),
      kernel_(waveshaper::Kernel2x::create()),
      power_ring_(oversampling == 1 ? 1 : 192, std::array<double, 2>{0.0, 0.0}),
      rate_(spec.rate),
      drive_db_(util::smooth(rows, values, drive_db, spec.rate)),
      bias_(util::smooth(rows, values, bias, spec.rate)),
      tone_(util::smooth(rows, values, tone, spec.rate)),
      output_db_(util::smooth(rows, values, output_db, spec.rate)),
      power_coefficient_(util::Smooth::coefficient_for(0.3, spec.rate)),
      quiet_limit_(vorn_base::to_u32(0.005 * spec.rate)),
      curve_(curve) {
  VORN_INVARIANT(oversampling == 1 || oversampling == 2 || oversampling == 4, "saturation oversampling is 1, 2 or 4");
  // A drive of exactly 12 dB or less starts on the 2x path, even between 10 and 12, where
  // switch_due would let either path stay.
  if (oversampling == 2) mode_ = values[drive_db] > 12.0 ? 1 : 0;

  // Static level estimate: a Gaussian signal of -18 dBFS RMS through the curve.
  const double g = std::pow(10.0, values[drive_db] / 20.0);
  // b0 is where silence sits on the curve. Subtracting the curve's value there and dividing by its
  // slope times the drive gain gives small signals unity gain, in the estimate below as in the
  // audio path.
  const double b0 = operating_point();
  const double s = slope(b0);
  const double f0 = shape(curve, b0);
  double sw = 0.0, su = 0.0, sy = 0.0, syy = 0.0;
  // Integrates over ±6 standard deviations in 400 steps of 0.03. The weights are not normalised,
  // so the sums are divided by sw afterwards; 0.12589 is 10^(-18/20).
  for (int k = 0; k <= 400; ++k) {
    const double t = (k / 400.0 - 0.5) * 12.0;
    const double w = std::exp(-t * t / 2.0);
    const double u = 0.12589254117941673 * t;
    const double y = (shape(curve, g * u + b0) - f0) / (s * g);
    sw += w;
    su += w * u * u;
    sy += w * y;
    syy += w * y * y;
  }
  // The mean is removed because the blocker takes out DC in the running signal; a biased curve
  // would otherwise count its offset as output level.
  const double mean = sy / sw;
  // The gain is input RMS over output RMS. The floor of 1e-30 avoids a division by zero, and the
  // clamp matches that of level_compensation. reset returns to makeup_initial_.
  makeup_ = makeup_initial_ = std::clamp(std::sqrt((su / sw) / std::max(syy / sw - mean * mean, 1e-30)), 0.5, 64.0);

  // The transformer curve sees the lows lifted by 4 dB and the second shelf lowers them by the
  // same amount, so they saturate harder while the response to small signals stays level.
  const double shelf_db = curve == curve_transformer ? 4.0 : 0.0;
  const biquad::Coefficients pre = low_shelf(spec.rate, shelf_db);
  const biquad::Coefficients post = low_shelf(spec.rate, -shelf_db);
  for (std::size_t c = 0; c < 2; ++c) {
    pre_shelf_[c].coefficients = pre;
    post_shelf_[c].coefficients = post;
  }
  // The order matters: prime reads the dc_ and norm_ that derive sets, and writes the previous_in
  // that start_blockers clears.
  start_blockers();
  derive();
  prime();
}

// A central difference across 2e-5, which serves every curve without a separate derivative.
double Saturation::slope(double b0) const noexcept {
  return (shape(curve_, b0 + 1e-5) - shape(curve_, b0 - 1e-5)) / 2e-5;
}

// Sets one-pole high-pass filters with corners of 8 Hz, and 80 Hz for quiet stretches. At a rate
// of 48000 the poles are about 0.99895 and 0.98958, so an offset decays with a time constant of
// about 20 ms or 2 ms.
void Saturation::start_blockers() noexcept {
  for (Blocker& b : blockers_) {
    b.slow = std::exp(-two_pi * 8.0 / rate_);
    b.fast = std::exp(-two_pi * 80.0 / rate_);
    b.coefficient = b.slow;
    b.previous_in = 0.0;
    b.previous_out = 0.0;
  }
}

// Refreshes what depends on the glides. norm_ undoes both the slope at the operating point and the
// drive: a slope of 1 and 20 dB of drive give 0.1. The tone cutoff is kept between 0.01 Hz and
// 0.49 of the rate.
void Saturation::derive() noexcept {
  const double b0 = operating_point();
  dc_ = shape(curve_, b0);
  norm_ = 1.0 / (slope(b0) * std::pow(10.0, drive_db_.current / 20.0));
  tone_pole_ = std::exp(-two_pi * std::min(0.49 * rate_, std::max(tone_.current, 0.01)) / rate_);
}

// Fills the histories with the constant that silence becomes after the bias. From zeroed
// histories, a biased curve would start with a step. At 2x both paths are filled, whichever is
// active.
void Saturation::prime() noexcept {
  const auto s0 = static_cast<float>(operating_point() * 0.125);
  if (oversampling_ != 1) {
    for (std::uint32_t i = 0; i < switch_hold; ++i) {
      for (std::size_t c = 0; c < 2; ++c) {
        if (oversampling_ == 2) {
          align_[c][align_pos_] =
              shaper2x_[c].process_with(kernel_, [this](float v) noexcept { return lookup(table_, v); }, s0);
        }
        shaper4x_[c].process(table_, kernel_, s0);
      }
      // 384 frames are six turns of the 64-frame ring, so the position ends where it began.
      if (oversampling_ == 2) align_pos_ = (align_pos_ + 1) & 63;
    }
  }
  // The blocker starts from the shaped silence as its last input: the
  // shaper's rounding leaves a residue off `dc`, which as a step from zero
  // would ring out through everything after the block (a reverb holds it for
  // seconds) although the input was silent all along.
  const Silence quiet = silence();
  for (std::size_t c = 0; c < 2; ++c) blockers_[c].previous_in = (static_cast<double>(quiet.out[c]) - dc_) * norm_;
}

// Computes the output for one more silent frame, and whether that frame would leave the state
// unchanged. It works on copies, so the audio state is not touched.
Saturation::Silence Saturation::silence() const noexcept {
  const auto s0 = static_cast<float>(operating_point() * 0.125);
  Silence quiet;
  // Without oversampling the shaper has no history, so there is nothing that could still be
  // settling.
  if (oversampling_ == 1) {
    quiet.out = {lookup(table_, s0), lookup(table_, s0)};
    return quiet;
  }
  if (oversampling_ == 4 || mode_ == 1) {
    for (std::size_t c = 0; c < 2; ++c) {
      TableShaper4x copy = shaper4x_[c];
      quiet.out[c] = copy.process(table_, kernel_, s0);
      quiet.settled = quiet.settled && copy.same_state(shaper4x_[c]);
    }
    return quiet;
  }
  for (std::size_t c = 0; c < 2; ++c) {
    waveshaper::Shaper2x copy = shaper2x_[c];
    quiet.out[c] = copy.process_with(kernel_, [this](float v) noexcept { return lookup(table_, v); }, s0);
    // The alignment ring counts as state too: an entry that differs is earlier output still
    // waiting to come out.
    for (const float a : align_[c]) quiet.settled = quiet.settled && same_bits(a, quiet.out[c]);
    quiet.settled = quiet.settled && copy.same_state(shaper2x_[c]);
  }
  return quiet;
}

// Only moves the targets, and ignores an unknown index. drive, bias and tone then glide in
// control, and the output level in the per-frame path.
void Saturation::set(std::size_t index, double value) noexcept {
  switch (index) {
    case drive_db: drive_db_.target = value; break;
    case bias: bias_.target = value; break;
    case tone: tone_.target = value; break;
    case output_db: output_db_.target = value; break;
    default: break;
  }
}

// Called once per 16 frames, hence the advance by 16. While nothing moves it returns early and
// saves derive's powers and exponentials.
void Saturation::control() noexcept {
  if (!drive_db_.moving() && !bias_.moving() && !tone_.moving()) return;
  drive_db_.advance(16);
  bias_.advance(16);
  tone_.advance(16);
  derive();
}

vorn_base::Frame Saturation::run_2x(float ul, float ur) noexcept {
  const vorn_base::Frame v = waveshaper::Shaper2x::process_pair_with(
      shaper2x_, kernel_, [this](float x) noexcept { return lookup(table_, x); }, vorn_base::Frame{ul, ur});
  vorn_base::Frame out{};
  for (std::size_t c = 0; c < 2; ++c) {
    // Reading the slot before overwriting it gives a delay of exactly 64 frames, which brings the
    // 2x path level with the 4x path.
    out[c] = align_[c][align_pos_];
    align_[c][align_pos_] = v[c];
  }
  align_pos_ = (align_pos_ + 1) & 63;
  return out;
}

vorn_base::Frame Saturation::run_4x(float ul, float ur) noexcept {
  return {shaper4x_[0].process(table_, kernel_, ul), shaper4x_[1].process(table_, kernel_, ur)};
}

// Picks the path for one frame and, at 2x, runs a switch from start to finish. Once begun, a
// switch is completed even if the drive moves back; switch_due is asked again only after the
// counter has returned to 0.
vorn_base::Frame Saturation::shape_frame(float ul, float ur) noexcept {
  if (oversampling_ == 1) return {lookup(table_, ul), lookup(table_, ur)};
  if (oversampling_ == 4) return run_4x(ul, ur);
  if (switch_counter_ == 0) {
    if (switch_due()) {
      switch_counter_ = 1;
    } else {
      return mode_ == 0 ? run_2x(ul, ur) : run_4x(ul, ur);
    }
  }
  // Both paths run; the new one fills its history, then takes over linearly.
  const vorn_base::Frame two = run_2x(ul, ur);
  const vorn_base::Frame four = run_4x(ul, ur);
  const vorn_base::Frame& current = mode_ == 0 ? two : four;
  const vorn_base::Frame& next = mode_ == 0 ? four : two;
  // The weight of the new path: 0 up to count 384, 1/128 at 385, 0.5 at 448 and 1 at 512. The next
  // increment ends the switch, so the change of mode_ falls where the new path is already alone.
  const double a =
      std::min(static_cast<double>(switch_counter_ > switch_hold ? switch_counter_ - switch_hold : 0) / 128.0, 1.0);
  vorn_base::Frame out{};
  for (std::size_t c = 0; c < 2; ++c) {
    out[c] = static_cast<float>(current[c] + (static_cast<double>(next[c]) - current[c]) * a);
  }
  if (++switch_counter_ > switch_length) {
    mode_ ^= 1;
    switch_counter_ = 0;
  }
  return out;
}

// Returns the mean power of both channels, delayed to match the shaper, and counts consecutive
// quiet frames. It must run exactly once per frame, or the ring drifts against the audio.
double Saturation::meter(float xl, float xr) noexcept {
  const double pl = static_cast<double>(xl) * xl;
  const double pr = static_cast<double>(xr) * xr;
  double p;
  if (oversampling_ == 1) {
    p = (pl + pr) / 2.0;
  } else {
    // The slot about to be overwritten holds the powers from 192 frames ago, one full turn of the
    // ring.
    const std::array<double, 2> old = power_ring_[ring_position_];
    power_ring_[ring_position_] = {pl, pr};
    if (++ring_position_ == power_ring_.size()) ring_position_ = 0;
    p = (old[0] + old[1]) / 2.0;
  }
  p = util::compensated_power(p);
  if (p < 1e-7) {
    // The counter stops at its maximum: wrapping to 0 after a very long silence would make the
    // block look loud again.
    if (quiet_frames_ != std::numeric_limits<std::uint32_t>::max()) ++quiet_frames_;
  } else {
    quiet_frames_ = 0;
  }
  return p;
}

// Smooths both powers with the same coefficient and takes the root of their ratio. An input power
// of 0.04 against an output power of 0.01 gives a gain of 2. Below the thresholds the last makeup
// is held, so silence does not drive the gain to a limit.
void Saturation::level_compensation(double input, double left, double right) noexcept {
  input_power_ += (input - input_power_) * power_coefficient_;
  output_power_ += ((left * left + right * right) / 2.0 - output_power_) * power_coefficient_;
  if (input_power_ > 1e-7 && output_power_ > 1e-30) {
    makeup_ = std::clamp(std::sqrt(input_power_ / output_power_), 0.5, 64.0);
  }
}

void Saturation::process(float& left, float& right) noexcept {
  if (util::control_due(countdown_)) control();
  frame(left, right);
}

// Processes one frame without a control step. run_chunk repeats these operations in stages, so a
// change here needs its counterpart there.
void Saturation::frame(float& left, float& right) noexcept {
  // The power is computed again only when the glide has moved; the key remembers the value behind
  // the cached gain.
  if (drive_db_.current != drive_key_) {
    drive_key_ = drive_db_.current;
    drive_gain_ = std::pow(10.0, drive_key_ / 20.0);
  }
  output_db_.advance(1);
  if (output_db_.current != output_key_) {
    output_key_ = output_db_.current;
    output_gain_ = std::pow(10.0, output_key_ / 20.0);
  }

  float xl = left;
  float xr = right;
  if (curve_ == curve_transformer) {
    xl = static_cast<float>(pre_shelf_[0].process(xl));
    xr = static_cast<float>(pre_shelf_[1].process(xr));
  }
  const double b0 = operating_point();
  // The table spans x from -8 to 8 for inputs from -1 to 1. With a drive gain of 4, a sample of
  // 0.5 and b0 of 0.12, this gives 0.265, and the lookup reads the curve at 2.12.
  const auto ul = static_cast<float>((drive_gain_ * xl + b0) * 0.125);
  const auto ur = static_cast<float>((drive_gain_ * xr + b0) * 0.125);
  const vorn_base::Frame shaped = shape_frame(ul, ur);

  const double p = meter(xl, xr);
  const bool quiet = quiet_frames_ > quiet_limit_;

  double y[2];
  for (std::size_t c = 0; c < 2; ++c) {
    Blocker& b = blockers_[c];
    // After more than 5 ms of quiet input the faster pole drains what is left of an offset; with
    // signal present it would thin out the bass.
    b.coefficient = quiet ? b.fast : b.slow;
    const double z = (static_cast<double>(shaped[c]) - dc_) * norm_;
    // The input difference first: a steady input then adds exactly nothing, so
    // the output can decay to zero (summed left to right it sticks at a
    // rounding residue and the block never rests).
    double v = b.coefficient * b.previous_out + (z - b.previous_in);
    // Flushing tiny values ends the decay at exact zero, which rests requires, and keeps denormals
    // out of the recursion.
    if (std::fabs(v) < 1e-30) v = 0.0;
    b.previous_in = z;
    b.previous_out = v;
    y[c] = v;
  }
  // Measures the output before makeup, output gain and tone, so the compensation neither feeds
  // back on itself nor cancels the user's output level.
  level_compensation(p, y[0], y[1]);

  // At 19999 and above the tone filter is skipped and its state stays as it is.
  const bool tone = tone_.current < 19999.0;
  float out[2];
  for (std::size_t c = 0; c < 2; ++c) {
    double v = y[c] * output_gain_ * makeup_;
    if (tone) {
      v = v + (tone_state_[c] - v) * tone_pole_;
      tone_state_[c] = v;
    }
    if (curve_ == curve_transformer) v = post_shelf_[c].process(static_cast<float>(v));
    out[c] = static_cast<float>(v);
  }
  left = out[0];
  right = out[1];
}

namespace {
constexpr std::size_t chunk_frames = 128;
using Pair = double __attribute__((vector_size(16)));
using PairMask = std::int64_t __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));

// The last stage's frames between its two halves.
struct Tail {
  // Kept for each frame, not just the last, so that the blockers can be set back to any frame at
  // which the block stops.
  std::array<Pair, chunk_frames> z, y;
  std::array<double, chunk_frames> input_power, output_power, makeup;
};

// Tail::makeup for the first n frames.
void makeups(Tail& e, std::size_t n) noexcept {
  std::size_t j = 0;
#if VORN_WIDE_LOOKUP
  if (four_makeups) {
    j = n & ~std::size_t{3};
    makeups_four(e.input_power.data(), e.output_power.data(), e.makeup.data(), j);
  }
#endif
  // Also computed for frames whose powers are too small to use; the second half of run_chunk skips
  // those results, including a NaN from 0 / 0.
  for (; j < n; ++j) e.makeup[j] = std::clamp(std::sqrt(e.input_power[j] / e.output_power[j]), 0.5, 64.0);
}
}  // namespace

// What the block form's first stage moves on ahead of the outputs, kept so
// that a stop on a frame that is not finite can leave it as the frame path
// would.
struct Saturation::Controls {
  // These are the fields that control and the cached drive gain change; the restore in run_chunk
  // has to list the same ones.
  util::Smooth drive_db, bias, tone;
  double dc, norm, tone_pole, drive_key, drive_gain;
  std::uint32_t countdown;
};

// A chunk's frames between its stages.
struct Saturation::Chunk {
  alignas(64) std::array<std::array<float, chunk_frames>, 2> u;       // shaper inputs
  alignas(64) std::array<std::array<float, chunk_frames>, 2> shaped;
  std::array<double, chunk_frames> power;
  // The offset, normaliser and tone pole are stored per frame because a chunk spans several
  // control steps, and the later stages run after the last of them.
  std::array<double, chunk_frames> dc;
  std::array<double, chunk_frames> norm;
  std::array<double, chunk_frames> tone_pole;  // negative: the tone filter is bypassed
  std::array<bool, chunk_frames> quiet;
};

// The two thresholds form a hysteresis: the 4x path takes over above 12 dB and gives way at 10 dB
// or below. At 11 dB the current path stays, so a drive hovering around one value does not keep
// switching.
bool Saturation::switch_due() const noexcept {
  const double drive = drive_db_.current;
  return (mode_ == 0 && drive > 12.0) || (mode_ == 1 && drive <= 10.0);
}

// Returns the number of frames processed, in place. When an output is not finite, the multi-frame
// form stops after that frame and counts it; the single-frame form makes no such test. An empty
// block returns 0.
std::size_t Saturation::process(std::span<float> left, std::span<float> right) noexcept {
  VORN_INVARIANT(left.size() == right.size(), "a saturation block has as many left frames as right");
  const std::size_t n = left.size();
  // The live mix hands a bus chain one frame at a time: one frame takes the
  // frame path, with the same bits, and sets up no chunk's stages.
  if (n == 1) {
    process(left[0], right[0]);
    return 1;
  }
  std::size_t i = 0;
  while (i < n) {
    const auto [done, stopped] = run_chunk(left.data() + i, right.data() + i, std::min(chunk_frames, n - i));
    i += done;
    if (stopped) return i;
  }
  return n;
}

// Three stages over the chunk: the control steps, the inputs of the shaper
// and the powers frame by frame; the shaper over all frames; the blockers,
// level compensation and tone filter frame by frame. A switch of the
// oversampling path hands the frames it spans to the frame path.
std::pair<std::size_t, bool> Saturation::run_chunk(float* left, float* right, std::size_t m) noexcept {
  Chunk k;
  // Taken before the first control step, so that a stop can replay the steps from the start of the
  // chunk.
  const Controls before{drive_db_, bias_, tone_, dc_, norm_, tone_pole_, drive_key_, drive_gain_, countdown_};
  const bool transformer = curve_ == curve_transformer;
  std::size_t t = 0;
  bool hand_over = false;
  while (t < m) {
    if (countdown_ == 0) {
      control();
      countdown_ = 16;
    }
    // Tested after the control step, since that is what moves the drive. The countdown has been
    // reloaded by then, so the frame path does not run the step a second time for this frame.
    if (oversampling_ == 2 && (switch_counter_ != 0 || switch_due())) {
      hand_over = true;
      break;
    }
    if (drive_db_.current != drive_key_) {
      drive_key_ = drive_db_.current;
      drive_gain_ = std::pow(10.0, drive_key_ / 20.0);
    }
    // A run ends at the next control step, so gain, b0, dc_ and norm_ are constant within it. With
    // 128 frames and a countdown of 5 the runs are 5, seven times 16, and 11, which leaves a
    // countdown of 5.
    const std::size_t c = std::min<std::size_t>(m - t, countdown_);
    countdown_ -= static_cast<std::uint32_t>(c);
    const double b0 = operating_point();
    // A real pole is an exponential and never negative, so -1 can mark the bypass.
    const double pole = tone_.current < 19999.0 ? tone_pole_ : -1.0;
    for (std::size_t j = t; j < t + c; ++j) {
      float xl = left[j];
      float xr = right[j];
      if (transformer) {
        xl = static_cast<float>(pre_shelf_[0].process(xl));
        xr = static_cast<float>(pre_shelf_[1].process(xr));
      }
      k.u[0][j] = static_cast<float>((drive_gain_ * xl + b0) * 0.125);
      k.u[1][j] = static_cast<float>((drive_gain_ * xr + b0) * 0.125);
      const double p = meter(xl, xr);
      k.quiet[j] = quiet_frames_ > quiet_limit_;
      k.power[j] = p;
      k.dc[j] = dc_;
      k.norm[j] = norm_;
      k.tone_pole[j] = pole;
    }
    t += c;
  }

  // A chunk that begins inside a path switch has t = 0: all stages are then empty and only the
  // handed-over frame is processed.
  if (t > 0) {
    float* const u[2] = {k.u[0].data(), k.u[1].data()};
    float* const shaped[2] = {k.shaped[0].data(), k.shaped[1].data()};
    if (oversampling_ == 1) {
      for (std::size_t c = 0; c < 2; ++c) lookup_block(table_, u[c], shaped[c], t);
    } else if (oversampling_ == 2 && mode_ == 0) {
      const waveshaper::Shaper2x::ShapeBlock shape{
          [](const void* table, const float* in, float* out, std::size_t n) noexcept {
            lookup_block(*static_cast<const Table*>(table), in, out, n);
          },
          &table_};
      // Shapes in place, the results replacing the inputs in u; the loop below then passes them
      // through the alignment ring.
      waveshaper::Shaper2x::process_pair_block(shaper2x_, kernel_, shape, u, u, t);
      // The 2x path's output waits 64 frames to line up with the 4x path's.
      for (std::size_t j = 0; j < t; ++j) {
        for (std::size_t c = 0; c < 2; ++c) {
          shaped[c][j] = align_[c][align_pos_];
          align_[c][align_pos_] = u[c][j];
        }
        align_pos_ = (align_pos_ + 1) & 63;
      }
    } else {
      for (std::size_t j = 0; j < t; ++j) {
        const vorn_base::Frame f = run_4x(u[0][j], u[1][j]);
        shaped[0][j] = f[0];
        shaped[1][j] = f[1];
      }
    }
  }

  // The recursions' state in locals and the two channels side by side in one
  // vector, each lane the operations of its channel's scalar form. The
  // blockers and the level compensation's powers run over the chunk first,
  // then the division and root between them over all its frames, then the
  // output gain and tone filter: no recursion waits on a root.
  const Pair slow{blockers_[0].slow, blockers_[1].slow};
  const Pair fast{blockers_[0].fast, blockers_[1].fast};
  const Pair tiny{1e-30, 1e-30};
  // All bits but the sign, so the mask works as fabs on both lanes.
  const PairMask magnitude_bits{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
  Tail e;
  Pair in_prev{blockers_[0].previous_in, blockers_[1].previous_in};
  Pair out_prev{blockers_[0].previous_out, blockers_[1].previous_out};
  double input_power = input_power_;
  double output_power = output_power_;
  const double power_coefficient = power_coefficient_;
  const auto first_half = [&](std::size_t j) noexcept {
    const Pair coefficient = k.quiet[j] ? fast : slow;
    const Pair shaped{static_cast<double>(k.shaped[0][j]), static_cast<double>(k.shaped[1][j])};
    const Pair z = (shaped - k.dc[j]) * k.norm[j];
    // Keeps the grouping of the scalar form, the input difference first; another order would
    // change the rounding and could prevent the decay to zero.
    Pair y = coefficient * out_prev + (z - in_prev);
    // fabs(v) < 1e-30 becomes +0, as the scalar form's v = 0.0 does; a
    // branch, rarely taken, keeps the test off the recursion's path.
    const Pair magnitude = std::bit_cast<Pair>(std::bit_cast<PairMask>(y) & magnitude_bits);
    const PairMask small = magnitude < tiny;
    if ((small[0] | small[1]) != 0) [[unlikely]] {
      // The compare sets all bits of a lane that is too small, so only that lane is cleared. A NaN
      // compares false and passes through to the finiteness test.
      y = std::bit_cast<Pair>(std::bit_cast<PairMask>(y) & ~small);
    }
    in_prev = z;
    out_prev = y;
    e.z[j] = z;
    e.y[j] = y;
    // level_compensation's steps.
    const Pair square = y * y;
    input_power += (k.power[j] - input_power) * power_coefficient;
    output_power += ((square[0] + square[1]) / 2.0 - output_power) * power_coefficient;
    e.input_power[j] = input_power;
    e.output_power[j] = output_power;
  };
  for (std::size_t j = 0; j < t; ++j) first_half(j);
  // Needs the powers of all t frames, so it comes after the first loop, and the second loop needs
  // its results.
  makeups(e, t);
  Pair tone_state{tone_state_[0], tone_state_[1]};
  double makeup = makeup_;
  // Writes the recursions back as they stood after frame last. The blockers and powers come from
  // the stored arrays, because the first half may have run further; tone_state and makeup have
  // only got as far as the second loop.
  const auto keep = [&](std::size_t last) noexcept {
    for (std::size_t c = 0; c < 2; ++c) {
      Blocker& b = blockers_[c];
      b.coefficient = k.quiet[last] ? b.fast : b.slow;
      b.previous_in = e.z[last][c];
      b.previous_out = e.y[last][c];
      tone_state_[c] = tone_state[c];
    }
    input_power_ = e.input_power[last];
    output_power_ = e.output_power[last];
    makeup_ = makeup;
  };
  for (std::size_t j = 0; j < t; ++j) {
    // The condition of level_compensation: otherwise the previous makeup carries on, and the
    // stored gain, which may be a NaN, is not used.
    if (e.input_power[j] > 1e-7 && e.output_power[j] > 1e-30) makeup = e.makeup[j];
    // The output level glides per frame and belongs in this loop: on a stop it has then advanced
    // exactly as far as the frames written, and needs no replay.
    output_db_.advance(1);
    if (output_db_.current != output_key_) {
      output_key_ = output_db_.current;
      output_gain_ = std::pow(10.0, output_key_ / 20.0);
    }
    const double pole = k.tone_pole[j];
    Pair v = e.y[j] * output_gain_ * makeup;
    if (pole >= 0.0) {
      v = v + (tone_state - v) * pole;
      tone_state = v;
    }
    float out[2];
    if (transformer) {
      for (std::size_t c = 0; c < 2; ++c) {
        const double w = post_shelf_[c].process(static_cast<float>(v[c]));
        out[c] = static_cast<float>(w);
      }
    } else {
      const FloatPair f = __builtin_convertvector(v, FloatPair);
      out[0] = f[0];
      out[1] = f[1];
    }
    left[j] = out[0];
    right[j] = out[1];
    // The frame has already been stored, so it counts as done, and the returned j + 1 includes it.
    if (!(std::isfinite(out[0]) && std::isfinite(out[1]))) {
      keep(j);
      // The first stage ran the control steps of the whole chunk: run them
      // again up to this frame.
      drive_db_ = before.drive_db;
      bias_ = before.bias;
      tone_ = before.tone;
      dc_ = before.dc;
      norm_ = before.norm;
      tone_pole_ = before.tone_pole;
      drive_key_ = before.drive_key;
      drive_gain_ = before.drive_gain;
      countdown_ = before.countdown;
      // Repeats the countdown, control steps and cached gain for frames 0 to j, in the order the
      // frame path uses.
      for (std::size_t r = 0; r <= j; ++r) {
        if (util::control_due(countdown_)) control();
        if (drive_db_.current != drive_key_) {
          drive_key_ = drive_db_.current;
          drive_gain_ = std::pow(10.0, drive_key_ / 20.0);
        }
      }
      return {j + 1, true};
    }
  }
  // With t = 0 there is no last frame, and the members still hold the right state.
  if (t > 0) keep(t - 1);
  if (!hand_over) return {t, false};
  // The stages' state has been written back by now, so the frame path continues from frame t - 1.
  // It handles one frame, and the next chunk decides again.
  process(left[t], right[t]);
  return {t + 1, !(std::isfinite(left[t]) && std::isfinite(right[t]))};
}

// Advances one silent frame without shaping: control steps, quiet count, power averages, tone
// state and shelves. The shaper histories and the blockers' stored samples stay as they are; rests
// tests whether a silent frame would leave them unchanged.
void Saturation::idle() noexcept {
  if (util::control_due(countdown_)) control();
  if (quiet_frames_ != std::numeric_limits<std::uint32_t>::max()) ++quiet_frames_;
  const bool quiet = quiet_frames_ > quiet_limit_;
  for (Blocker& b : blockers_) b.coefficient = quiet ? b.fast : b.slow;
  input_power_ += (0.0 - input_power_) * power_coefficient_;
  output_power_ += (0.0 - output_power_) * power_coefficient_;
  if (input_power_ > 1e-7 && output_power_ > 1e-30) {
    makeup_ = std::clamp(std::sqrt(input_power_ / output_power_), 0.5, 64.0);
  }
  if (tone_.current < 19999.0) {
    for (double& s : tone_state_) s = s * tone_pole_;
  }
  if (curve_ == curve_transformer) {
    for (auto* f : {&pre_shelf_[0], &pre_shelf_[1], &post_shelf_[0], &post_shelf_[1]}) {
      util::settle(*f);
    }
  }
}

// Covers many silent frames at once. While a control glide moves, it has to go frame by frame,
// since the tone pole and the other derived values change along the way.
void Saturation::idle(std::size_t frames) noexcept {
  if (drive_db_.moving() || bias_.moving() || tone_.moving()) {
    for (std::size_t i = 0; i < frames; ++i) idle();
    return;
  }
  // With nothing gliding the control steps change nothing, and each decay
  // runs on by itself.
  util::control_steps(countdown_, frames, [this] { control(); });
  // Adds only as much as still fits, which gives the same saturated count as repeated single
  // steps.
  const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - quiet_frames_;
  quiet_frames_ += static_cast<std::uint32_t>(std::min<std::size_t>(frames, room));
  const bool quiet = quiet_frames_ > quiet_limit_;
  for (Blocker& b : blockers_) b.coefficient = quiet ? b.fast : b.slow;
  // The makeup follows the powers frame by frame while it can still move.
  std::size_t i = 0;
  // Once the input power has fallen to 1e-7 or less the makeup is frozen, and with zero input it
  // cannot rise again, so the loop can end there.
  for (; i < frames && input_power_ > 1e-7; ++i) {
    input_power_ += (0.0 - input_power_) * power_coefficient_;
    output_power_ += (0.0 - output_power_) * power_coefficient_;
    if (input_power_ > 1e-7 && output_power_ > 1e-30) {
      makeup_ = std::clamp(std::sqrt(input_power_ / output_power_), 0.5, 64.0);
    }
  }
  // Written like the single step, p + (0.0 - p) * c, so that it rounds the same way. The decays
  // below cover just the frames the loop has not taken.
  const auto fade = [c = power_coefficient_](double p) { return p + (0.0 - p) * c; };
  util::decay(input_power_, frames - i, fade);
  util::decay(output_power_, frames - i, fade);
  if (tone_.current < 19999.0) {
    for (double& s : tone_state_) util::decay(s, frames, [pole = tone_pole_](double x) { return x * pole; });
  }
  if (curve_ == curve_transformer) {
    for (auto* f : {&pre_shelf_[0], &pre_shelf_[1], &post_shelf_[0], &post_shelf_[1]}) util::settle(*f, frames);
  }
}

// Zeroes both paths and abandons a switch in progress; mode_ stays. Zero is not the silent state
// of a biased curve, so reset calls prime afterwards.
void Saturation::clear_shapers() noexcept {
  shaper2x_ = {};
  shaper4x_ = {};
  for (auto& a : align_) a.fill(0.0f);
  align_pos_ = 0;
  switch_counter_ = 0;
}

// Returns the signal state to silence but keeps the parameters and their glides. ring_position_
// can stay, since all entries of the ring are equal. start_blockers must precede prime, which sets
// previous_in.
void Saturation::reset() noexcept {
  clear_shapers();
  input_power_ = 0.0;
  output_power_ = 0.0;
  makeup_ = makeup_initial_;
  quiet_frames_ = 0;
  std::fill(power_ring_.begin(), power_ring_.end(), std::array<double, 2>{0.0, 0.0});
  for (auto* f : {&pre_shelf_[0], &pre_shelf_[1], &post_shelf_[0], &post_shelf_[1]}) f->clear();
  start_blockers();
  prime();
}

// True when further silent input would give exactly zero output and change nothing that matters,
// so that idle can stand in for process. The cheap tests come first, and silence, which copies and
// runs the shapers, last.
bool Saturation::rests() const noexcept {
  if (drive_db_.moving() || bias_.moving() || tone_.moving() || output_db_.moving()) return false;
  if (curve_ == curve_transformer) {
    for (const auto* f : {&pre_shelf_[0], &pre_shelf_[1], &post_shelf_[0], &post_shelf_[1]}) {
      if (!f->faint()) return false;
    }
  }
  if (tone_.current < 19999.0) {
    for (const double s : tone_state_) {
      // Written as a negated less-than so that a NaN counts as not at rest.
      if (!(std::fabs(s) < 1e-60)) return false;
    }
  }
  if (oversampling_ != 1) {
    // A nonzero entry is input that entered less than 192 frames ago and may still be on its way
    // through the shaper.
    for (const auto& e : power_ring_) {
      if (e[0] != 0.0 || e[1] != 0.0) return false;
    }
  }

  if (oversampling_ == 2) {
    const double drive = drive_db_.current;
    if (switch_counter_ != 0) return false;
    // A switch that is due would start on the next processed frame and run for 512 frames, so the
    // block is not at rest yet.
    if ((mode_ == 0 && drive > 12.0) || (mode_ == 1 && drive <= 10.0)) return false;
  }
  const Silence quiet = silence();
  if (!quiet.settled) return false;
  for (std::size_t c = 0; c < 2; ++c) {
    // With the same input as last time and a previous output of zero, the blocker computes
    // coefficient * 0 + 0, which is exactly zero. Any difference here would ring out as a small
    // step.
    if (blockers_[c].previous_in != (static_cast<double>(quiet.out[c]) - dc_) * norm_) return false;
    if (blockers_[c].previous_out != 0.0) return false;
  }
  return true;
}

}  // namespace vorn_dsp::chain::saturation
