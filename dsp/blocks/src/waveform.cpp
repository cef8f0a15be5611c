/*
 * Builds band-limited wavetables from harmonic series and plays them back. Each table holds a
 * stack of levels with fewer and fewer harmonics, made by an inverse transform and scaled
 * together; a small mutex-guarded store keeps finished tables by waveform and rate. Reading
 * interpolates between neighbouring samples and, where asked, between two levels. The oscillator
 * fills whole runs of frames at once: it first works out the positions from its block state, then
 * reads the table in a tight loop, and leaves its lanes and phase ready for the next call.
 */
#include "dsp/blocks/src/waveform.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include "base/src/saturate.h"
#include "base/src/target_clones.h"
#include "dsp/blocks/src/waveform_tables.h"

namespace vorn_dsp::waveform {

namespace {

// In-place radix-2 inverse transform (not normalised): bit-reversed
// reordering, then butterflies of length 2, 4, … n with the twiddle
// e^{+2πik/L} advanced by repeated complex rotation.
void inverse_transform(std::vector<double>& re, std::vector<double>& im) {
  // The size must be a power of two and both vectors equally long; the halving and doubling below
  // depend on it.
  const std::size_t n = re.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    // Counts j upward in bit-reversed order, the carry rippling down from the top bit. For n = 8,
    // j runs 4, 2, 6, 1 … as i runs 1, 2, 3, 4 …
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Each pair comes up twice, once from either side; swapping only when i is the smaller keeps
    // the second visit from undoing the first.
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2;
    const double angle = 2.0 * std::numbers::pi / static_cast<double>(len);
    const double step_re = std::cos(angle);
    const double step_im = std::sin(angle);
    for (std::size_t start = 0; start < n; start += len) {
      double w_re = 1.0;
      double w_im = 0.0;
      for (std::size_t k = 0; k < half; ++k) {
        const std::size_t a = start + k;
        const std::size_t b = a + half;
        const double t_re = w_re * re[b] - w_im * im[b];
        const double t_im = w_re * im[b] + w_im * re[b];
        re[b] = re[a] - t_re;
        im[b] = im[a] - t_im;
        re[a] += t_re;
        im[a] += t_im;
        // Held aside because the next line still needs the old w_re.
        const double next_re = w_re * step_re - w_im * step_im;
        w_im = w_re * step_im + w_im * step_re;
        w_re = next_re;
      }
    }
  }
}


}  // namespace

// Sizes are powers of two because readers wrap indices with size - 1. The level counts reach past
// the last level with a harmonic: with 4096 samples level 33 still has one and levels 34 and 35
// have none.
Layout layout_for(double rate) noexcept {
  if (rate <= 24000.0) return {2048, 33};
  if (rate <= 88200.0) return {4096, 36};
  return {16384, 42};
}

// Harmonics that level j may hold: half the table size, falling by 400 cents a level, so it halves
// every three levels. For size 4096 that gives 2048 at j = 0, 1024 at j = 3, 1 at j = 33 and 0
// from j = 34.
std::uint32_t harmonic_count(std::uint32_t size, std::uint32_t j) noexcept {
  const float scale = std::exp2(static_cast<float>(j) * -400.0f / 1200.0f);
  return vorn_base::to_u32(scale * static_cast<float>(size / 2));
}

// Sample n of a sine cycle of `size` samples, taken from a stored quarter wave. The size must
// divide the stored cycle, otherwise the result is 0. Tables of different size agree where their
// points coincide: sample 1 of 2048 and sample 2 of 4096 reach the same entry.
float canonical_sine_value(std::uint32_t size, std::uint32_t n) noexcept {
  constexpr std::uint32_t cycle = static_cast<std::uint32_t>(tables::sine_cycle);
  constexpr std::uint32_t quarter = cycle / 4;
  if (size == 0 || size > cycle || cycle % size != 0) return 0.0f;
  const std::uint32_t m = (n % size) * (cycle / size);
  const std::uint32_t q = m / quarter;
  const std::uint32_t r = m % quarter;
  // Odd quadrants run the quarter backwards. At r = 0 they read index `quarter` itself, so the
  // stored quarter needs one entry more than its length. The second half of the cycle is the first
  // half negated.
  const float v = (q & 1u) ? tables::sine_quarter[quarter - r] : tables::sine_quarter[r];
  // Keep +0 at the half cycle.
  return (q >= 2 && v != 0.0f) ? -v : v;
}

Result<WaveTable> WaveTable::build(Waveform waveform, const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  if (!std::isfinite(rate) || !(rate > 0.0)) return std::unexpected(Error::InvalidSampleRate);
  const float rate_f = static_cast<float>(rate);
  // A rate can be finite and positive as a double yet become zero or infinite in single precision.
  if (rate_f == 0.0f || std::isinf(rate_f)) return std::unexpected(Error::InvalidSampleRate);
  const Layout layout = layout_for(rate);
  const std::uint32_t n = layout.size;
  const double nd = static_cast<double>(n);
  const float rate_over_size = static_cast<float>(rate / nd);
  const float size_over_rate = static_cast<float>(nd / rate);
  // The ratios can fail where the rate itself passes: 1e-40 survives as a subnormal float, but
  // 2048 / 1e-40 overflows.
  if (rate_over_size == 0.0f || !std::isfinite(size_over_rate)) return std::unexpected(Error::InvalidSampleRate);

  WaveTable t;
  t.size_ = n;
  t.levels_ = layout.levels;
  t.rate_over_size_ = rate_over_size;
  t.size_over_rate_ = size_over_rate;
  t.plain_below_ = waveform == Waveform::Sine ? rate_f * 0.25f : 0.0f;
  t.samples_.assign(static_cast<std::size_t>(n) * layout.levels, 0.0f);

  std::vector<double> re(n);
  std::vector<double> im(n);
  // Harmonic n / 2 would be its own mirror, so the two writes below would hit the same bin. Level
  // 0 of a 4096 table therefore stops at 2047, not 2048.
  const std::uint32_t cap = n / 2 - 1;
  // A sine has one harmonic at every level that has any, so only level 0 is transformed and the
  // others are copied from it after scaling.
  const std::uint32_t built = waveform == Waveform::Sine ? 1 : layout.levels;
  for (std::uint32_t j = 0; j < built; ++j) {
    const std::uint32_t count = std::min(harmonic_count(n, j), cap);
    // The level stays at the zeros it was assigned.
    if (count == 0) continue;
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    for (std::uint32_t h = 1; h <= count; ++h) {
      const double a = static_cast<double>(harmonic_amplitude(waveform, h)) * nd;
      // The pair -i·a at h and +i·a at n - h sums to 2a·sin(2πhk/n) with no imaginary part, so
      // only `re` is kept. The factor of two disappears in the peak scaling.
      im[h] = -a;
      im[n - h] = a;
    }
    inverse_transform(re, im);
    float* level = t.samples_.data() + static_cast<std::size_t>(j) * n;
    for (std::uint32_t i = 0; i < n; ++i) level[i] = static_cast<float>(re[i] / nd);
  }

  // One scale for all levels, so level 0 peaks at exactly 1 and higher levels
  // keep their loudness relative to it.
  float peak = 0.0f;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float m = std::fabs(t.samples_[i]);
    if (m > peak) peak = m;
  }
  // An all-zero level 0 keeps scale 1 rather than dividing by zero.
  const double scale = peak > 0.0f ? 1.0 / static_cast<double>(peak) : 1.0;
  for (float& v : t.samples_) v = static_cast<float>(static_cast<double>(v) * scale);

  if (waveform == Waveform::Sine) {
    for (std::uint32_t j = 1; j < layout.levels; ++j) {
      // Levels without harmonics stay silent, as they do for the other waveforms.
      if (harmonic_count(n, j) == 0) continue;
      std::copy_n(t.samples_.begin(), n, t.samples_.begin() + static_cast<std::ptrdiff_t>(j) * n);
    }
  }
  return t;
}

// Returns a copy of a stored table, or builds one and stores a copy while there is room. Beyond 16
// entries nothing is evicted: further tables are simply built on each call. Failures are returned
// and not stored.
Result<WaveTable> WaveTable::create(Waveform waveform, const vorn_base::ProcessSpec& spec) {
  // Preparation runs on several threads at once (renders, workers, tests);
  // the few tables in use are kept once each and copied out.
  struct Kept {
    Waveform waveform;
    std::uint64_t rate_bits;
    WaveTable table;
  };
  static std::mutex lock;
  static std::vector<Kept> kept;
  constexpr std::size_t most = 16;
  // The key compares the rate bit for bit, so rates that differ in the last place get separate
  // tables. Rate and waveform suffice as a key because `build` reads nothing else.
  const std::uint64_t rate_bits = std::bit_cast<std::uint64_t>(static_cast<double>(spec.rate));
  {
    // The lock covers only the search and is released before the build, so a slow transform does
    // not hold up threads whose table is already stored.
    const std::lock_guard guard(lock);
    for (const Kept& k : kept)
      if (k.waveform == waveform && k.rate_bits == rate_bits) return k.table.copy();
  }
  auto made = build(waveform, spec);
  if (!made) return made;
  const std::lock_guard guard(lock);
  if (kept.size() < most) kept.push_back({waveform, rate_bits, made->copy()});
  return made;
}

// A sine table whose samples come from the stored quarter wave instead of the transform, with
// sizes, levels and silent levels as `create` made them.
Result<WaveTable> WaveTable::canonical_sine(const vorn_base::ProcessSpec& spec) {
  auto made = create(Waveform::Sine, spec);
  if (!made) return made;
  WaveTable& t = *made;
  const std::uint32_t n = t.size_;
  for (std::uint32_t j = 0; j < t.levels_; ++j) {
    float* level = t.samples_.data() + static_cast<std::size_t>(j) * n;
    // A quarter of the way through the cycle a sine is at its peak, so a zero there marks a level
    // without harmonics, which must stay silent.
    if (level[n / 4] == 0.0f) continue;
    for (std::uint32_t i = 0; i < n; ++i) level[i] = canonical_sine_value(n, i);
  }
  return made;
}

float WaveTable::sample(double phase, float frequency) const noexcept { return sample(phase, plan(frequency)); }

float WaveTable::sample_precise(double phase, float frequency) const noexcept {
  return sample_precise(phase, frequency, position(frequency));
}

float WaveTable::sample_precise(double phase, float frequency, const Position& pos) const noexcept {
  // Table samples advanced per frame; the sign of the frequency does not matter. It selects the
  // interpolation below: at 48 kHz with 4096 samples, 0.3 corresponds to about 3.5 Hz and 0.16 to
  // about 1.9 Hz, so the higher orders serve very slow reads.
  const float inc = std::fabs(frequency * size_over_rate_);
  const std::uint64_t mask = size_ - 1;
  const std::uint64_t ip = vorn_base::to_u64(phase);
  const double x = phase - static_cast<double>(ip);
  // Indices are masked, so an out-of-range phase reads the table's wrap
  // rather than memory beyond it.
  const auto at = [&](std::uint32_t level, std::uint64_t i) noexcept {
    // Unsigned wrap plus the mask also covers the samples before the start: ip - 1 at ip = 0
    // becomes the last sample of the cycle.
    return static_cast<double>(samples_[static_cast<std::size_t>(level) * size_ + (i & mask)]);
  };

  const auto read = [&](std::uint32_t level) noexcept {
    if (inc >= 0.3f) {
      // The fraction is formed in single precision, as `read_lines` forms it, while the weighting
      // is done in double.
      const double f = static_cast<double>(static_cast<float>(phase) - static_cast<float>(ip));
      return at(level, ip) * (1.0 - f) + at(level, ip + 1) * f;
    }
    if (inc >= 0.16f) {
      // Parabola through the samples at -1, 0 and +1. The weights sum to 1; at x = 0.5 they are
      // -0.125, 0.75 and 0.375.
      const double wm = x * (x - 1.0) / 2.0;
      const double w0 = (1.0 + x) * (1.0 - x);
      const double wp = x * (x + 1.0) / 2.0;
      return at(level, ip - 1) * wm + at(level, ip) * w0 + at(level, ip + 1) * wp;
    }
    // Fourth-order polynomial through the five samples from -2 to +2. At x = 0 every weight but w0
    // vanishes, so the stored sample comes back. A NaN increment fails both tests above and also
    // ends here.
    const double wm2 = (x + 1.0) * x * (x - 1.0) * (x - 2.0) / 24.0;
    const double wm1 = -(x + 2.0) * x * (x - 1.0) * (x - 2.0) / 6.0;
    const double w0 = (x + 2.0) * (x + 1.0) * (x - 1.0) * (x - 2.0) / 4.0;
    const double wp1 = -(x + 2.0) * (x + 1.0) * x * (x - 2.0) / 6.0;
    const double wp2 = (x + 2.0) * (x + 1.0) * x * (x - 1.0) / 24.0;
    return at(level, ip - 2) * wm2 + at(level, ip - 1) * wm1 + at(level, ip) * w0 + at(level, ip + 1) * wp1 +
           at(level, ip + 2) * wp2;
  };

  const double va = read(pos.a);
  const double vb = read(pos.b);
  const double t = static_cast<double>(pos.t);
  return static_cast<float>(va * (1.0 - t) + vb * t);
}

namespace {

// `table.sample(pos[k], read)` for a Plain or Blend read, each k: the same
// arithmetic, with no branch per frame. Positions are within [0, size].
template <bool blend>
[[gnu::always_inline]] inline void read_lines(const float* a, const float* b, float t, std::uint32_t mask,
                                              const double* pos, float* out, std::size_t count) noexcept {
  for (std::size_t k = 0; k < count; ++k) {
    const double p = pos[k];
    const std::uint32_t i = vorn_base::to_u32(p);
    // Rounding a position just below i + 1 to single precision can make this exactly 1, which
    // reads as the next sample. A position equal to the size masks to sample 0.
    const float frac = static_cast<float>(p) - static_cast<float>(i);
    const std::uint32_t i0 = i & mask;
    const std::uint32_t i1 = (i + 1) & mask;
    const float va = a[i0] + frac * (a[i1] - a[i0]);
    if constexpr (blend) {
      const float vb = b[i0] + frac * (b[i1] - b[i0]);
      out[k] = va + (vb - va) * t;
    } else {
      out[k] = va;
    }
  }
}

VORN_TARGET_CLONES void read_blended(const float* a, const float* b, float t, std::uint32_t mask, const double* pos,
                                     float* out, std::size_t count) noexcept {
  // The loop is always inlined, so it becomes part of this function's own body and the attribute
  // above applies to it, not just to a call.
  read_lines<true>(a, b, t, mask, pos, out, count);
}

VORN_TARGET_CLONES void read_plain(const float* a, std::uint32_t mask, const double* pos, float* out,
                                   std::size_t count) noexcept {
  read_lines<false>(a, a, 0.0f, mask, pos, out, count);
}

using Lanes = float __attribute__((vector_size(16)));
using LaneMasks = std::int32_t __attribute__((vector_size(16)));
using LanePositions = double __attribute__((vector_size(32)));

// Four lanes one step of four frames on, each wrapped into the table as
// detail::wrap wraps it: selected by masks where each lane lands within a
// table's length of it, lane by lane otherwise. Held in a register, the
// lanes never wait on a store of one of them.
[[gnu::always_inline]] inline Lanes advance_lanes(Lanes lanes, float step, float n) noexcept {
  const Lanes steps = {step, step, step, step};
  const Lanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const Lanes size = {n, n, n, n};
  const Lanes twice = size + size;
  const Lanes v = lanes + steps;
  // Each comparison gives all ones or all zeros per lane, and the three ranges do not overlap, so
  // at most one mask is set in any lane.
  const LaneMasks in = (v >= zero) & (v < size);
  const LaneMasks over = (v >= size) & (v < twice);
  const LaneMasks under = (v > -size) & (v < zero);
  const LaneMasks any = in | over | under;
  // A lane outside (-n, 2n), or a NaN, sets no mask, and the selection below would turn it into
  // zero.
  if (any[0] == 0 || any[1] == 0 || any[2] == 0 || any[3] == 0) {
    Lanes r;
    for (int l = 0; l < 4; ++l) r[l] = detail::wrap(v[l], n);
    return r;
  }
  const Lanes down = v - size;
  const Lanes up = v + size;
  LaneMasks kept, lowered, raised;
  // Copies the bits unchanged; a cast by value would convert the floats to integers and lose the
  // fractions.
  std::memcpy(&kept, &v, sizeof v);
  std::memcpy(&lowered, &down, sizeof v);
  std::memcpy(&raised, &up, sizeof v);
  // With n = 4096, a lane at 4090 stepped by 10 gives 4100: only `over` is set and `lowered`
  // supplies 4.
  const LaneMasks chosen = (in & kept) | (over & lowered) | (under & raised);
  Lanes r;
  std::memcpy(&r, &chosen, sizeof r);
  return r;
}

}  // namespace

void Oscillator::run(const WaveTable& table, std::uint64_t first, std::span<float> out, float frequency,
                     float increment) noexcept {
  const std::size_t count = out.size();
  // A slow or NaN increment has no lane block to run through.
  if (!(increment >= 0.3f)) {
    for (std::size_t k = 0; k < count; ++k) out[k] = next_with_increment(table, first + k, false, frequency, increment);
    return;
  }
  const double n = static_cast<double>(table.size());
  const float nf = static_cast<float>(table.size());
  const double inc = static_cast<double>(increment);
  // The four lanes hold the positions of four consecutive frames, so each moves four increments at
  // a time.
  const float step = 4.0f * increment;
  std::array<double, 128> pos;
  std::size_t k = 0;
  while (k < count) {
    // The frame that may start a lane block, as the frame path takes it;
    // the frames after it in that block are then known.
    out[k] = next_with_increment(table, first + k, false, frequency, increment);
    ++k;
    const std::uint64_t index = first + k - block_start;
    // Either the output is full or the next frame begins a new block, which `next_with_increment`
    // has to start. Past this check m is at least 1, so pos[m - 1] below exists.
    if (k == count || index >= block_length) continue;
    const std::size_t m = static_cast<std::size_t>(
        std::min<std::uint64_t>({count - k, block_length - index, pos.size()}));
    // The lanes in registers: a frame's position is its lane, and every
    // fourth frame steps them all.
    Lanes ln;
    std::memcpy(&ln, lanes.data(), sizeof ln);
    std::size_t j = 0;
    std::uint64_t at = index;
    // Single frames until the offset is a multiple of four. Starting at offset 1, frames 1 to 3
    // use lanes 1 to 3, and the lanes step only after lane 3.
    for (; j < m && at < lane_frames && at % 4 != 0; ++j, ++at) {
      pos[j] = static_cast<double>(ln[at % 4]);
      if (at % 4 == 3) ln = advance_lanes(ln, step, nf);
    }
    // Here all four lanes are unused, so a whole group is widened and stored at once.
    for (; j + 4 <= m && at + 4 <= lane_frames; j += 4, at += 4) {
      const LanePositions wide = __builtin_convertvector(ln, LanePositions);
      std::memcpy(&pos[j], &wide, sizeof wide);
      ln = advance_lanes(ln, step, nf);
    }
    for (; j < m && at < lane_frames; ++j, ++at) {
      pos[j] = static_cast<double>(ln[at % 4]);
      if (at % 4 == 3) ln = advance_lanes(ln, step, nf);
    }
    // Saved even in the middle of a group: the lanes have not yet stepped, so a later call resumes
    // at the lane given by its offset modulo four.
    std::memcpy(lanes.data(), &ln, sizeof ln);
    for (; j < m; ++j, ++at) {
      // Past the lane frames each position is computed from the block's starting phase, not from
      // the frame before, so rounding does not build up from frame to frame.
      pos[j] = detail::wrap(static_cast<double>(static_cast<float>(lane_frames) * increment) + block_phase +
                                static_cast<double>(at - lane_frames) * inc,
                            n);
    }
    const std::uint64_t last = index + m - 1;
    // `phase` becomes the position of the frame after this run. At the end of a block it comes
    // from the block's start in one product, so the rounding gathered in the lanes is not carried
    // into the next block.
    if (last + 1 == block_length) {
      phase = detail::wrap(block_phase + static_cast<double>(increment * static_cast<float>(block_length)), n);
    } else {
      phase = detail::wrap(pos[m - 1] + inc, n);
    }
    // The frequency is fixed for the call, so one choice of read serves the whole run.
    const WaveTable::Read& r = read_for(table, frequency);
    if (r.kind == WaveTable::Kind::Precise) {
      for (std::size_t j = 0; j < m; ++j) out[k + j] = table.sample(pos[j], r);
    } else {
      const std::uint32_t mask = table.size() - 1;
      if (r.kind == WaveTable::Kind::Blend) {
        read_blended(table.level(r.position.a).data(), table.level(r.position.b).data(), r.position.t, mask,
                     pos.data(), out.data() + k, m);
      } else {
        // A plain read uses level 0 alone, with no crossfade.
        read_plain(table.level(0).data(), mask, pos.data(), out.data() + k, m);
      }
    }
    k += m;
  }
}

// Signed weight of sin(h·x) in the waveform's series; h counts from 1, since 0 would divide by
// zero for a saw.
float harmonic_amplitude(Waveform w, std::uint32_t h) noexcept {
  constexpr float pi = std::numbers::pi_v<float>;
  const float hf = static_cast<float>(h);
  const bool odd = (h & 1u) != 0;
  switch (w) {
    case Waveform::Sine: return h == 1 ? 1.0f : 0.0f;
    case Waveform::Square: return odd ? 4.0f / (pi * hf) : 0.0f;
    // The alternating sign makes the ramp rise from zero at phase 0 and puts its jump at half the
    // cycle.
    case Waveform::Saw: return odd ? 2.0f / (pi * hf) : -2.0f / (pi * hf);
    case Waveform::Triangle: {
      if (!odd) return 0.0f;
      // The fundamental is 8/pi^2 rounded once; pi_f squared in single
      // precision lands one step below it.
      const float a = h == 1 ? static_cast<float>(8.0 / (std::numbers::pi * std::numbers::pi))
                             : 8.0f / (pi * pi * hf * hf);
      // Odd harmonics alternate: 1 positive, 3 negative, 5 positive. For h = 3, (3 - 1) / 2 = 1 is
      // odd, giving about -0.09. This puts the triangle's peak a quarter of the way through the
      // cycle.
      return ((h - 1) / 2) % 2 == 0 ? a : -a;
    }
  }
  return 0.0f;
}

}  // namespace vorn_dsp::waveform
