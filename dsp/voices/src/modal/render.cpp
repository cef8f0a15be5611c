// Frame rendering of the oscillator families: sine and wave-table modes with
// the voice-level shaping around them.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/src/invariant.h"
#include "base/src/lanes.h"
#include "base/src/target_clones.h"
#include "base/src/seed.h"
#include "dsp/blocks/src/exact_lanes.h"
#include "dsp/voices/src/modal/modal_voice.h"

namespace vorn_dsp {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr std::uint64_t block = 128;

// Frequencies are held within ±Nyquist. Construction refuses rates outside
// 8 kHz..384 kHz, so reversed bounds mean a caller passed a different rate.
float nyquist_of(double rate) noexcept {
  const float hi = static_cast<float>(0.5 * rate);
  VORN_INVARIANT(hi > 0.0f, "render rate must be positive");
  return hi;
}
// `f` held within ±`hi`, Nyquist as `nyquist_of` gives it.
float nyquist_clamp(float f, float hi) noexcept { return std::clamp(f, -hi, hi); }
float nyquist_clamp(float f, double rate) noexcept { return nyquist_clamp(f, nyquist_of(rate)); }

float draw(std::uint32_t& x) noexcept {
  x = vorn_base::xorshift32(x);
  return static_cast<float>(x) * 2.3283064365386963e-10f * 2.0f - 1.0f;
}

double frac_toward_zero(double x) noexcept { return x - std::trunc(x); }

double non_negative_frac(double x) noexcept {
  double p = frac_toward_zero(x);
  if (p < 0.0) p += 1.0;
  if (p >= 1.0) p = 0.0;
  return p;
}

// The modes' sum in a fixed tree, whichever path filled them.
[[gnu::always_inline]] inline double tree_sum(const std::array<float, ModeLanes::count>& o) noexcept {
  constexpr std::size_t half = ModeLanes::count / 2;
  constexpr std::size_t quarter = half / 2;
  static_assert(half % 2 == 0);
  std::array<double, half> p;
  for (std::size_t j = 0; j < half; ++j) p[j] = static_cast<double>(o[j]) + static_cast<double>(o[j + half]);
  double s = 0.0;
  for (std::size_t j = 0; j < quarter; ++j) s += p[j] + p[j + quarter];
  return s;
}

// The frame path stores its modes one at a time, so they are read one at a
// time: a wide load of narrow stores stalls on the store buffer.
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noinline, gnu::optimize("no-tree-slp-vectorize", "no-tree-vectorize")]]
#endif
double mode_sum(const std::array<float, ModeLanes::count>& o) noexcept {
  return tree_sum(o);
}

// sin(2π·phase) for lane i. While the increment keeps changing (a glide) the
// sine is exact; once it holds for a second frame the lane's phasor takes
// over, anchored then, at every refresh and whenever the lane has none.
float phasor_sine(ModeLanes& L, std::size_t i, double phase, float inc, bool refresh) noexcept {
  if (!(inc == L.turn_inc[i])) {
    L.turn_inc[i] = inc;
    L.turn_ready[i] = false;
    L.phasor_ready[i] = false;
    return static_cast<float>(std::sin(two_pi * phase));
  }
  if (!L.turn_ready[i]) {
    L.step[i] = static_cast<double>(inc);
    const double w = two_pi * static_cast<double>(inc);
    L.turn_cos[i] = std::cos(w);
    L.turn_sin[i] = std::sin(w);
    L.turn_ready[i] = true;
    refresh = true;
  }
  if (refresh || !L.phasor_ready[i]) {
    const double w = two_pi * phase;
    L.cos[i] = std::cos(w);
    L.sin[i] = std::sin(w);
    L.phasor_ready[i] = true;
  }
  return static_cast<float>(L.sin[i]);
}

// One frame's turn of lane i's phasor.
void turn(ModeLanes& L, std::size_t i) noexcept {
  const double c = L.cos[i];
  const double s = L.sin[i];
  L.cos[i] = c * L.turn_cos[i] - s * L.turn_sin[i];
  L.sin[i] = s * L.turn_cos[i] + c * L.turn_sin[i];
}

// Lane i's decay level anchored at `x` seconds into its decay, from the exact
// formula, with its per-frame gain built for `rate` once.
void anchor_decay(const Mode& m, ModeLanes& L, std::size_t i, double x, double rate) noexcept {
  constexpr double eps = static_cast<double>(1e-5f);
  const double l = static_cast<double>(m.level);
  const double q = eps / std::fabs(l);
  L.amp[i] = l * std::pow(q, (x - m.attack) / (m.decay - m.attack));
  if (!(L.amp_rate[i] == rate)) {
    L.amp_gain[i] = std::pow(q, 1.0 / (rate * (m.decay - m.attack)));
    L.amp_rate[i] = rate;
  }
  L.amp_from[i] = m.released_at;
}

// A mode's level at `age` (frame `frame`); the exponential part runs on lane
// i's recurrence, anchored at a refresh, after any gap in the frames and when
// the release it counts from moves. Inlined into both of the frame loop's
// calls: out of line, every family's modes pay for the call.
[[gnu::always_inline]] inline float amplitude(const Mode& m, ModeLanes& L, std::size_t i, double age,
                                              std::uint64_t frame, double rate, bool refresh) noexcept {
  const double x = m.release_mode ? age - m.released_at : age;
  if (!(x >= 0.0)) return 0.0f;
  if (std::isinf(m.decay)) return m.level;
  if (m.hold) return *m.hold;
  if (m.level == 0.0f) return 0.0f;
  if (m.attack > 0.0 && x < m.attack) {
    return static_cast<float>(static_cast<double>(m.level) * std::clamp(x / m.attack, 0.0, 1.0));
  }
  constexpr double eps = static_cast<double>(1e-5f);
  if (x >= m.decay) return static_cast<float>(std::copysign(eps, static_cast<double>(m.level)));
  if (refresh || L.amp_frame[i] != frame || !(L.amp_from[i] == m.released_at)) anchor_decay(m, L, i, x, rate);
  const double a = L.amp[i];
  L.amp[i] = a * L.amp_gain[i];
  L.amp_frame[i] = frame + 1;
  return static_cast<float>(a);
}

constexpr std::uint64_t unplanned = std::numeric_limits<std::uint64_t>::max();
// Frames after a voice's first at which its first block is planned: a
// starting frame, the first sounding one (the exact sine), the one that
// builds the turns.
constexpr std::uint64_t early_plan = 3;

// `frames` steady frames, each frame's mode sum into `sums` (when given):
// every lane's output for the frame, then one frame's turn and decay step,
// the same arithmetic as the frame-by-frame path lane for lane, with the
// lanes held in registers four at a time across the block. Lanes past
// `lanes` are left as they are, which the identity would keep, and sound
// nothing; lanes that do not sound turn by the identity, as they keep still
// mode by mode; a table mode's lane sounds its precomputed value.
using Doubles = vorn_base::FourDoubles;
using Floats = float __attribute__((vector_size(16)));

using FloatMasks = std::int32_t __attribute__((vector_size(16)));

// Four frames' tree sums at once from their outputs, frame-major with
// `lanes` floats a frame: each frame's sum takes the same operations in the
// same order as `tree_sum`, four frames to a vector.
template <std::size_t lanes>
[[gnu::always_inline]] inline void tree_sums_4(const float* rows, Doubles& sums) noexcept {
  constexpr std::size_t n = lanes / 4;
  constexpr std::size_t half = ModeLanes::count / 2;
  constexpr std::size_t quarter = half / 2;
  Doubles d[ModeLanes::count];
  for (std::size_t j = 0; j < n; ++j) {
    Floats r[4];
    for (std::size_t m = 0; m < 4; ++m) std::memcpy(&r[m], rows + m * lanes + 4 * j, sizeof(Floats));
    const Floats t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const Floats t1 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const Floats t2 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const Floats t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    d[4 * j + 0] = __builtin_convertvector(__builtin_shufflevector(t0, t1, 0, 1, 4, 5), Doubles);
    d[4 * j + 1] = __builtin_convertvector(__builtin_shufflevector(t0, t1, 2, 3, 6, 7), Doubles);
    d[4 * j + 2] = __builtin_convertvector(__builtin_shufflevector(t2, t3, 0, 1, 4, 5), Doubles);
    d[4 * j + 3] = __builtin_convertvector(__builtin_shufflevector(t2, t3, 2, 3, 6, 7), Doubles);
  }
  if constexpr (lanes == 4 && ModeLanes::count == 12) {
    // With lanes 4 to 11 at +0 the tree reads ((0 + ((d0 + 0) + (d3 + 0))) +
    // ((d1 + 0) + 0)) + ((d2 + 0) + 0). Adding +0 changes only a -0, into
    // +0, so each bracket differs from the same one without its zeros at
    // most in the sign of a zero result; and a running sum that starts at
    // +0 is never -0, so adding either zero leaves it alone. The sums below
    // are those bits with eight fewer additions.
    const Doubles start = {0.0, 0.0, 0.0, 0.0};
    sums = ((start + (d[0] + d[3])) + d[1]) + d[2];
    return;
  }
  // Lanes past the run are the zeros the frame path's outputs hold there.
  for (std::size_t l = lanes; l < ModeLanes::count; ++l) d[l] = Doubles{0.0, 0.0, 0.0, 0.0};
  Doubles p[half];
  for (std::size_t j = 0; j < half; ++j) p[j] = d[j] + d[j + half];
  Doubles s = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < quarter; ++j) s += p[j] + p[j + quarter];
  sums = s;
}
template <std::size_t lanes>
[[gnu::always_inline]] inline void tree_sums_4(const float* rows, double* sums) noexcept {
  Doubles s;
  tree_sums_4<lanes>(rows, s);
  std::memcpy(sums, &s, sizeof(Doubles));
}

// The voice lowpass's taps, in registers across a run.
struct FilterTaps {
  double b0, b1, b2, a1, a2;
  double s1, s2, t1, t2;

  [[gnu::always_inline]] double step(double v) noexcept {
    // The same expression as `Lowpass::process`.
    const double y = b0 * v + b1 * s1 + b2 * s2 - a1 * t1 - a2 * t2;
    s2 = s1;
    s1 = v;
    t2 = t1;
    t1 = y;
    return y;
  }
};

// With `all_live` and `forward`, the shortcuts `turn_pair_avx2` takes; the
// first `live_groups` groups of four lanes sound in every lane.
template <std::size_t lanes, bool filter, bool tables, bool all_live = false, bool forward = false,
          std::size_t live_groups = 0, bool split = false>
[[gnu::always_inline]] inline void run_lanes(ModeLanes& L, std::size_t frames, double* sums, const Lowpass* lowpass,
                                             double* filtered) noexcept {
  constexpr std::size_t n = lanes / 4;
  static_assert(lanes % 4 == 0 && lanes <= ModeLanes::count);
  static_assert(!(tables && all_live), "a table mode's sine lane is silent");
  VORN_INVARIANT(frames <= block, "a steady run longer than a control block");
  Doubles c[n], s[n], a[n], ph[n], tc[n], ts[n], g[n], st[n];
  Floats live[n];
  FloatMasks table[n];  // all ones where a table mode's value replaces the lane's
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t l = 0; l < 4; ++l) table[j][l] = j == 0 && ((L.steady_tables >> l) & 1u) != 0 ? -1 : 0;
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::memcpy(&c[j], &L.cos[4 * j], sizeof(Doubles));
    std::memcpy(&s[j], &L.sin[4 * j], sizeof(Doubles));
    std::memcpy(&a[j], &L.amp[4 * j], sizeof(Doubles));
    std::memcpy(&ph[j], &L.phase[4 * j], sizeof(Doubles));
    std::memcpy(&tc[j], &L.steady_turn_cos[4 * j], sizeof(Doubles));
    std::memcpy(&ts[j], &L.steady_turn_sin[4 * j], sizeof(Doubles));
    std::memcpy(&g[j], &L.steady_gain[4 * j], sizeof(Doubles));
    std::memcpy(&st[j], &L.steady_step[4 * j], sizeof(Doubles));
    std::memcpy(&live[j], &L.steady_live[4 * j], sizeof(Floats));
  }
  const Doubles one = {1.0, 1.0, 1.0, 1.0};
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  // The frames' outputs, summed four frames at a time: the turns are a chain
  // of dependent products, and the sums beside them would only lengthen it.
  alignas(32) std::array<float, block * lanes> outs;
  const bool summed = sums != nullptr;
  // Groups from `from` on; the rest turn in a run of their own before.
  const auto groups = [&]<std::size_t from, std::size_t to>(std::size_t k) __attribute__((always_inline)) {
    for (std::size_t j = from; j < to; ++j) {
      Floats o = __builtin_convertvector(s[j], Floats) * __builtin_convertvector(a[j], Floats);
      if constexpr (!all_live) {
        if (j + 1 > live_groups) o = o * live[j];
      }
      // Without table modes the choice below keeps every sine lane, and the
      // table values need not be read at all.
      if (tables && j == 0) {
        static_assert(ModeLanes::table_lanes == 4);
        FloatMasks sine_bits;
        FloatMasks table_bits;
        std::memcpy(&sine_bits, &o, sizeof(Floats));
        std::memcpy(&table_bits, &L.steady_table_values[k * ModeLanes::table_lanes], sizeof(Floats));
        const FloatMasks chosen = (table[j] & table_bits) | (~table[j] & sine_bits);
        if (summed) std::memcpy(&outs[k * lanes + 4 * j], &chosen, sizeof(Floats));
      } else {
        if (summed) std::memcpy(&outs[k * lanes + 4 * j], &o, sizeof(Floats));
      }
      const Doubles cn = c[j] * tc[j] - s[j] * ts[j];
      s[j] = s[j] * tc[j] + c[j] * ts[j];
      c[j] = cn;
      a[j] = a[j] * g[j];
      const Doubles p = ph[j] + st[j];
      // x - trunc(x) for |x| < 2, which a planned lane's increment keeps, as
      // the frame path takes it: (p - 1) + 0, (p - 0) + 1 or (p - 0) + 0.
      // Each is one rounding, so a choice between them keeps the chain short.
      if constexpr (forward) {
        ph[j] = p >= one ? p - one : p;
      } else {
        ph[j] = p >= one ? p - one : (p <= -one ? p + one : p + zero);
      }
    }
  };
  // Twelve lanes' chains overflow sixteen registers: the first eight lanes
  // turn through the frames, then the last four, each lane's steps as they
  // would be, and the sums and the lowpass then read every lane's outputs.
  constexpr std::size_t ahead = n == 3 && split ? 2 : 0;
  if constexpr (ahead > 0) {
    for (std::size_t m = 0; m < frames; ++m) groups.template operator()<0, ahead>(m);
    for (std::size_t m = 0; m < frames; ++m) groups.template operator()<ahead, n>(m);
  }
  const auto frame = [&](std::size_t k) __attribute__((always_inline)) {
    if constexpr (ahead == 0) groups.template operator()<0, n>(k);
  };
  std::size_t k = 0;
  if constexpr (filter) {
    // Four frames' lanes, their sums and the lowpass through them in one
    // step, so that the lowpass's chain runs while the next frames turn.
    FilterTaps taps{lowpass->b0, lowpass->b1, lowpass->b2, lowpass->a1, lowpass->a2,
                    lowpass->x1, lowpass->x2, lowpass->y1, lowpass->y2};
    for (; k + 4 <= frames; k += 4) {
      for (std::size_t m = 0; m < 4; ++m) frame(k + m);
      tree_sums_4<lanes>(&outs[k * lanes], sums + k);
      for (std::size_t m = 0; m < 4; ++m) filtered[k + m] = taps.step(sums[k + m]);
    }
    for (std::size_t m = k; m < frames; ++m) frame(m);
    for (; k < frames; ++k) {
      std::array<float, ModeLanes::count> out{};
      std::memcpy(out.data(), &outs[k * lanes], lanes * sizeof(float));
      sums[k] = tree_sum(out);
      filtered[k] = taps.step(sums[k]);
    }
  } else {
    for (std::size_t m = 0; m < frames; ++m) frame(m);
    if (summed) {
      for (; k + 4 <= frames; k += 4) tree_sums_4<lanes>(&outs[k * lanes], sums + k);
      for (; k < frames; ++k) {
        std::array<float, ModeLanes::count> out{};
        std::memcpy(out.data(), &outs[k * lanes], lanes * sizeof(float));
        sums[k] = tree_sum(out);
      }
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::memcpy(&L.cos[4 * j], &c[j], sizeof(Doubles));
    std::memcpy(&L.sin[4 * j], &s[j], sizeof(Doubles));
    std::memcpy(&L.amp[4 * j], &a[j], sizeof(Doubles));
    std::memcpy(&L.phase[4 * j], &ph[j], sizeof(Doubles));
  }
}

// With `lowpass`, each sum also through a copy of it into `filtered`.
VORN_TARGET_CLONES void run_4_lanes(ModeLanes& L, std::size_t frames, double* sums, const Lowpass* lowpass,
                                    double* filtered) noexcept {
  const bool tables = L.steady_tables != 0;
  if (lowpass != nullptr) {
    if (tables) {
      run_lanes<4, true, true>(L, frames, sums, lowpass, filtered);
    } else {
      run_lanes<4, true, false>(L, frames, sums, lowpass, filtered);
    }
  } else if (tables) {
    run_lanes<4, false, true>(L, frames, sums, nullptr, nullptr);
  } else {
    run_lanes<4, false, false>(L, frames, sums, nullptr, nullptr);
  }
}
VORN_TARGET_CLONES void run_8_lanes(ModeLanes& L, std::size_t frames, double* sums, const Lowpass* lowpass,
                                    double* filtered) noexcept {
  const bool tables = L.steady_tables != 0;
  if (lowpass != nullptr) {
    if (tables) {
      run_lanes<8, true, true>(L, frames, sums, lowpass, filtered);
    } else {
      run_lanes<8, true, false>(L, frames, sums, lowpass, filtered);
    }
  } else if (tables) {
    run_lanes<8, false, true>(L, frames, sums, nullptr, nullptr);
  } else {
    run_lanes<8, false, false>(L, frames, sums, nullptr, nullptr);
  }
}
// The groups of four lanes, from the first, whose lanes all sound; and
// whether every lane's phase and step lie in [+0, 1), where a phase's wrap
// takes one of two choices.
std::size_t live_groups(const ModeLanes& L) noexcept {
  std::size_t g = 0;
  for (; g < ModeLanes::count / 4; ++g) {
    bool all = true;
    for (std::size_t l = 4 * g; l < 4 * g + 4; ++l) all = all && L.steady_live[l] == 1.0f;
    if (!all) break;
  }
  return g;
}
bool all_forward(const ModeLanes& L) noexcept {
  bool in = true;
  for (std::size_t l = 0; l < ModeLanes::count; ++l) {
    in = in && !std::signbit(L.phase[l]) && L.phase[l] < 1.0 && !std::signbit(L.steady_step[l]) &&
         L.steady_step[l] < 1.0;
  }
  return in;
}

VORN_TARGET_CLONES void run_all_lanes(ModeLanes& L, std::size_t frames, double* sums, const Lowpass* lowpass,
                                      double* filtered) noexcept {
  const bool tables = L.steady_tables != 0;
  constexpr std::size_t groups = ModeLanes::count / 4;
  if (!tables && all_forward(L)) {
    // The shortcuts for the two shapes of eleven and twelve sounding modes.
    const std::size_t live = live_groups(L);
    if (live == groups) {
      if (lowpass != nullptr) {
        run_lanes<ModeLanes::count, true, false, true, true, 0, true>(L, frames, sums, lowpass, filtered);
      } else {
        run_lanes<ModeLanes::count, false, false, true, true, 0, true>(L, frames, sums, nullptr, nullptr);
      }
      return;
    }
    if (live == groups - 1) {
      if (lowpass != nullptr) {
        run_lanes<ModeLanes::count, true, false, false, true, groups - 1, true>(L, frames, sums, lowpass, filtered);
      } else {
        run_lanes<ModeLanes::count, false, false, false, true, groups - 1, true>(L, frames, sums, nullptr,
                                                                                  nullptr);
      }
      return;
    }
  }
  if (lowpass != nullptr) {
    if (tables) {
      run_lanes<ModeLanes::count, true, true>(L, frames, sums, lowpass, filtered);
    } else {
      run_lanes<ModeLanes::count, true, false>(L, frames, sums, lowpass, filtered);
    }
  } else if (tables) {
    run_lanes<ModeLanes::count, false, true>(L, frames, sums, nullptr, nullptr);
  } else {
    run_lanes<ModeLanes::count, false, false>(L, frames, sums, nullptr, nullptr);
  }
}

// 0, 1, 2, … as doubles, so that the frame times below take vector adds and
// divisions (a 64-bit count has no vector conversion in the baseline).
constexpr std::array<double, block> frame_offsets = [] {
  std::array<double, block> o{};
  for (std::size_t k = 0; k < block; ++k) o[k] = static_cast<double>(k);
  return o;
}();

// Two voices' four-lane batches into their sums at once, frame by frame in
// turn: each voice's lanes take `run_lanes`'s operations in its order, while
// the chains of one (the phase's wrap, the phasor's turn) overlap the
// other's.
template <bool tables, std::size_t V>
[[gnu::always_inline]] inline void run_4_lanes_side(std::array<ModeLanes*, V> Ls, std::size_t frames) noexcept {
  VORN_INVARIANT(frames <= block, "a steady run longer than a control block");
  Doubles c[V], s[V], a[V], ph[V], tc[V], ts[V], g[V], st[V];
  Floats live[V];
  FloatMasks table[V];
  for (std::size_t v = 0; v < V; ++v) {
    const ModeLanes& L = *Ls[v];
    for (std::size_t l = 0; l < 4; ++l) table[v][l] = ((L.steady_tables >> l) & 1u) != 0 ? -1 : 0;
    std::memcpy(&c[v], &L.cos[0], sizeof(Doubles));
    std::memcpy(&s[v], &L.sin[0], sizeof(Doubles));
    std::memcpy(&a[v], &L.amp[0], sizeof(Doubles));
    std::memcpy(&ph[v], &L.phase[0], sizeof(Doubles));
    std::memcpy(&tc[v], &L.steady_turn_cos[0], sizeof(Doubles));
    std::memcpy(&ts[v], &L.steady_turn_sin[0], sizeof(Doubles));
    std::memcpy(&g[v], &L.steady_gain[0], sizeof(Doubles));
    std::memcpy(&st[v], &L.steady_step[0], sizeof(Doubles));
    std::memcpy(&live[v], &L.steady_live[0], sizeof(Floats));
  }
  const Doubles one = {1.0, 1.0, 1.0, 1.0};
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  alignas(32) std::array<float, block * 4> outs[V];
  for (std::size_t k = 0; k < frames; ++k) {
    for (std::size_t v = 0; v < V; ++v) {
      const Floats o = __builtin_convertvector(s[v], Floats) * __builtin_convertvector(a[v], Floats) * live[v];
      if constexpr (tables) {
        FloatMasks sine_bits;
        FloatMasks table_bits;
        std::memcpy(&sine_bits, &o, sizeof(Floats));
        std::memcpy(&table_bits, &Ls[v]->steady_table_values[k * ModeLanes::table_lanes], sizeof(Floats));
        const FloatMasks chosen = (table[v] & table_bits) | (~table[v] & sine_bits);
        std::memcpy(&outs[v][k * 4], &chosen, sizeof(Floats));
      } else {
        std::memcpy(&outs[v][k * 4], &o, sizeof(Floats));
      }
      const Doubles cn = c[v] * tc[v] - s[v] * ts[v];
      s[v] = s[v] * tc[v] + c[v] * ts[v];
      c[v] = cn;
      a[v] = a[v] * g[v];
      const Doubles p = ph[v] + st[v];
      ph[v] = p >= one ? p - one : (p <= -one ? p + one : p + zero);
    }
  }
  for (std::size_t v = 0; v < V; ++v) {
    ModeLanes& L = *Ls[v];
    double* sums = L.steady_sums.data();
    std::size_t k = 0;
    for (; k + 4 <= frames; k += 4) tree_sums_4<4>(&outs[v][k * 4], sums + k);
    for (; k < frames; ++k) {
      std::array<float, ModeLanes::count> out{};
      std::memcpy(out.data(), &outs[v][k * 4], 4 * sizeof(float));
      sums[k] = tree_sum(out);
    }
    std::memcpy(&L.cos[0], &c[v], sizeof(Doubles));
    std::memcpy(&L.sin[0], &s[v], sizeof(Doubles));
    std::memcpy(&L.amp[0], &a[v], sizeof(Doubles));
    std::memcpy(&L.phase[0], &ph[v], sizeof(Doubles));
  }
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VORN_MODAL_X86 1
#else
#define VORN_MODAL_X86 0
#endif

#if VORN_MODAL_X86
using WideDoubles = double __attribute__((vector_size(64)));
using WideFloats = float __attribute__((vector_size(32)));
using WideMasks = std::int32_t __attribute__((vector_size(32)));

// Two voices' four lanes in one eight-lane vector, voice 2q low and 2q + 1
// high, so that the thirty-two registers of AVX-512 hold every chain of four
// voices across the block where the sixteen of AVX2 spill them. Whole-vector
// moves only, so that the vectors stay in registers.
template <std::size_t V>
[[gnu::target("avx512f"), gnu::always_inline]] inline void pack(std::array<ModeLanes*, V> Ls, std::size_t q,
                                                                 std::size_t offset, WideDoubles& x) noexcept {
  Doubles lo;
  Doubles hi;
  std::memcpy(&lo, reinterpret_cast<const char*>(Ls[2 * q]) + offset, sizeof(Doubles));
  std::memcpy(&hi, reinterpret_cast<const char*>(Ls[2 * q + 1]) + offset, sizeof(Doubles));
  x = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

template <std::size_t V>
[[gnu::target("avx512f"), gnu::always_inline]] inline void unpack(std::array<ModeLanes*, V> Ls, std::size_t q,
                                                                   std::size_t offset, const WideDoubles& x) noexcept {
  const Doubles lo = __builtin_shufflevector(x, x, 0, 1, 2, 3);
  const Doubles hi = __builtin_shufflevector(x, x, 4, 5, 6, 7);
  std::memcpy(reinterpret_cast<char*>(Ls[2 * q]) + offset, &lo, sizeof(Doubles));
  std::memcpy(reinterpret_cast<char*>(Ls[2 * q + 1]) + offset, &hi, sizeof(Doubles));
}

// Where up to four voices' batches filter their sums beside their lanes:
// each voice's lowpass state and coefficients before the batch, and where
// its filtered frames go (a voice that does not filter, and a lane without a
// voice, runs on zeros into a spare run).
struct FusedFilter {
  std::array<const std::array<double, 9>*, 4> from{};
  std::array<double*, 4> out{};
};

// `run_4_lanes_side` two voices to a vector: each lane takes the same
// operations in the same order, only more of them at once. With `filter`,
// each four frames' sums are made and put through the four voices' lowpasses
// (as `filter_side_by_side` does) while the next frames turn, so that the
// lowpasses' chains overlap the phases' instead of following them.
template <bool tables, std::size_t V>
[[gnu::target("avx512f"), gnu::always_inline]] inline void run_4_lanes_wide(std::array<ModeLanes*, V> Ls,
                                                                             std::size_t frames,
                                                                             const FusedFilter* filter) noexcept {
  static_assert(V % 2 == 0);
  constexpr std::size_t Q = V / 2;
  VORN_INVARIANT(frames <= block, "a steady run longer than a control block");
  static_assert(V <= 4, "a fused lowpass runs up to four voices");
  WideDoubles c[Q], s[Q], a[Q], ph[Q], tc[Q], ts[Q], g[Q], st[Q];
  WideFloats live[Q];
  WideMasks table[Q];
  for (std::size_t q = 0; q < Q; ++q) {
    pack<V>(Ls, q, offsetof(ModeLanes, cos), c[q]);
    pack<V>(Ls, q, offsetof(ModeLanes, sin), s[q]);
    pack<V>(Ls, q, offsetof(ModeLanes, amp), a[q]);
    pack<V>(Ls, q, offsetof(ModeLanes, phase), ph[q]);
    pack<V>(Ls, q, offsetof(ModeLanes, steady_turn_cos), tc[q]);
    pack<V>(Ls, q, offsetof(ModeLanes, steady_turn_sin), ts[q]);
    pack<V>(Ls, q, offsetof(ModeLanes, steady_gain), g[q]);
    pack<V>(Ls, q, offsetof(ModeLanes, steady_step), st[q]);
    Floats live_of[2];
    FloatMasks table_of[2];
    for (std::size_t h = 0; h < 2; ++h) {
      const ModeLanes& L = *Ls[2 * q + h];
      std::memcpy(&live_of[h], L.steady_live.data(), sizeof(Floats));
      for (std::size_t l = 0; l < 4; ++l) table_of[h][l] = ((L.steady_tables >> l) & 1u) != 0 ? -1 : 0;
    }
    live[q] = __builtin_shufflevector(live_of[0], live_of[1], 0, 1, 2, 3, 4, 5, 6, 7);
    table[q] = __builtin_shufflevector(table_of[0], table_of[1], 0, 1, 2, 3, 4, 5, 6, 7);
  }
  WideDoubles one;
  WideDoubles zero;
  for (std::size_t l = 0; l < 8; ++l) {
    one[l] = 1.0;
    zero[l] = 0.0;
  }
  alignas(32) std::array<float, block * 4> outs[V];
  const auto frame = [&](std::size_t k) __attribute__((always_inline)) {
    for (std::size_t q = 0; q < Q; ++q) {
      const WideFloats o =
          __builtin_convertvector(s[q], WideFloats) * __builtin_convertvector(a[q], WideFloats) * live[q];
      WideMasks chosen;
      std::memcpy(&chosen, &o, sizeof(WideFloats));
      if constexpr (tables) {
        FloatMasks bits_of[2];
        std::memcpy(&bits_of[0], &Ls[2 * q]->steady_table_values[k * ModeLanes::table_lanes], sizeof(Floats));
        std::memcpy(&bits_of[1], &Ls[2 * q + 1]->steady_table_values[k * ModeLanes::table_lanes], sizeof(Floats));
        const WideMasks table_bits = __builtin_shufflevector(bits_of[0], bits_of[1], 0, 1, 2, 3, 4, 5, 6, 7);
        chosen = (table[q] & table_bits) | (~table[q] & chosen);
      }
      const FloatMasks lo = __builtin_shufflevector(chosen, chosen, 0, 1, 2, 3);
      const FloatMasks hi = __builtin_shufflevector(chosen, chosen, 4, 5, 6, 7);
      std::memcpy(&outs[2 * q][k * 4], &lo, sizeof(Floats));
      std::memcpy(&outs[2 * q + 1][k * 4], &hi, sizeof(Floats));
      const WideDoubles cn = c[q] * tc[q] - s[q] * ts[q];
      s[q] = s[q] * tc[q] + c[q] * ts[q];
      c[q] = cn;
      a[q] = a[q] * g[q];
      const WideDoubles p = ph[q] + st[q];
      ph[q] = p >= one ? p - one : (p <= -one ? p + one : p + zero);
    }
  };
  const auto sum_one = [&](std::size_t v, std::size_t k) __attribute__((always_inline)) {
    std::array<float, ModeLanes::count> out{};
    std::memcpy(out.data(), &outs[v][k * 4], 4 * sizeof(float));
    Ls[v]->steady_sums[k] = tree_sum(out);
  };
  std::size_t k = 0;
  if (filter != nullptr) {
    Doubles b0, b1, b2, a1, a2, s1, s2, t1, t2;
    for (std::size_t l = 0; l < 4; ++l) {
      const std::array<double, 9>& f = *filter->from[l];
      s1[l] = f[0];
      s2[l] = f[1];
      t1[l] = f[2];
      t2[l] = f[3];
      b0[l] = f[4];
      b1[l] = f[5];
      b2[l] = f[6];
      a1[l] = f[7];
      a2[l] = f[8];
    }
    // Lane l is voice l's frame.
    const auto filter_frame = [&](const Doubles& x, Doubles& y) __attribute__((always_inline)) {
      // The same expression as `Lowpass::process`.
      y = b0 * x + b1 * s1 + b2 * s2 - a1 * t1 - a2 * t2;
      s2 = s1;
      s1 = x;
      t2 = t1;
      t1 = y;
    };
    // Four frames' sums of each voice turned into each frame's sums of the
    // four voices, and their filtered frames back, in registers.
    for (; k + 4 <= frames; k += 4) {
      for (std::size_t m = 0; m < 4; ++m) frame(k + m);
      Doubles x[4] = {};
      for (std::size_t v = 0; v < V; ++v) {
        tree_sums_4<4>(&outs[v][k * 4], x[v]);
        std::memcpy(Ls[v]->steady_sums.data() + k, &x[v], sizeof(Doubles));
      }
      vorn_base::transpose4(x);
      Doubles y[4];
      for (std::size_t m = 0; m < 4; ++m) filter_frame(x[m], y[m]);
      vorn_base::transpose4(y);
      for (std::size_t v = 0; v < V; ++v) std::memcpy(filter->out[v] + k, &y[v], sizeof(Doubles));
    }
    for (std::size_t m = k; m < frames; ++m) frame(m);
    for (; k < frames; ++k) {
      for (std::size_t v = 0; v < V; ++v) sum_one(v, k);
      Doubles x = {};
      for (std::size_t v = 0; v < V; ++v) x[v] = Ls[v]->steady_sums[k];
      Doubles y;
      filter_frame(x, y);
      for (std::size_t v = 0; v < V; ++v) filter->out[v][k] = y[v];
    }
  } else {
    for (std::size_t m = 0; m < frames; ++m) frame(m);
    for (std::size_t v = 0; v < V; ++v) {
      for (k = 0; k + 4 <= frames; k += 4) tree_sums_4<4>(&outs[v][k * 4], Ls[v]->steady_sums.data() + k);
      for (; k < frames; ++k) sum_one(v, k);
    }
  }
  for (std::size_t q = 0; q < Q; ++q) {
    unpack<V>(Ls, q, offsetof(ModeLanes, cos), c[q]);
    unpack<V>(Ls, q, offsetof(ModeLanes, sin), s[q]);
    unpack<V>(Ls, q, offsetof(ModeLanes, amp), a[q]);
    unpack<V>(Ls, q, offsetof(ModeLanes, phase), ph[q]);
  }
}

[[gnu::target("avx512f")]] void run_4_lanes_pair_wide(std::array<ModeLanes*, 2> Ls, std::size_t frames,
                                                      const FusedFilter* filter) noexcept {
  if (Ls[0]->steady_tables != 0 || Ls[1]->steady_tables != 0) {
    run_4_lanes_wide<true, 2>(Ls, frames, filter);
  } else {
    run_4_lanes_wide<false, 2>(Ls, frames, filter);
  }
}
[[gnu::target("avx512f")]] void run_4_lanes_quad_wide(std::array<ModeLanes*, 4> Ls, std::size_t frames,
                                                      const FusedFilter* filter) noexcept {
  bool tables = false;
  for (const ModeLanes* L : Ls) tables = tables || L->steady_tables != 0;
  if (tables) {
    run_4_lanes_wide<true, 4>(Ls, frames, filter);
  } else {
    run_4_lanes_wide<false, 4>(Ls, frames, filter);
  }
}
const bool wide_lanes = vorn_base::cpu_has_avx512f();

using Doubles2 = double __attribute__((vector_size(16)));

// A pair's turns, levels and phases through the frames as
// `run_4_lanes_side` steps them, frame k's outputs of voice v into
// os[k][4 (at + v) ...]: the sums are left to the next run, so that this one
// holds no long path. With `all_live` every lane sounds, and a product
// times one is itself, bit for bit. With `forward`, every phase and step is
// in [+0, 1), so that only the first and the last of the three choices can
// be taken, and the last, p + 0, is p.
template <bool tables, bool all_live, bool forward>
VORN_AVX2 [[gnu::always_inline]] inline void turn_pair_avx2(ModeLanes& L0, ModeLanes& L1,
                                                            std::size_t frames, float (*os)[16],
                                                            std::size_t at) noexcept {
  Doubles c[2], s[2], a[2], ph[2], tc[2], ts[2], g[2], st[2];
  Floats live[2];
  FloatMasks table[2];
  const std::array<ModeLanes*, 2> Ls{&L0, &L1};
  for (std::size_t v = 0; v < 2; ++v) {
    const ModeLanes& L = *Ls[v];
    for (std::size_t l = 0; l < 4; ++l) table[v][l] = ((L.steady_tables >> l) & 1u) != 0 ? -1 : 0;
    std::memcpy(&c[v], &L.cos[0], sizeof(Doubles));
    std::memcpy(&s[v], &L.sin[0], sizeof(Doubles));
    std::memcpy(&a[v], &L.amp[0], sizeof(Doubles));
    std::memcpy(&tc[v], &L.steady_turn_cos[0], sizeof(Doubles));
    std::memcpy(&ts[v], &L.steady_turn_sin[0], sizeof(Doubles));
    std::memcpy(&g[v], &L.steady_gain[0], sizeof(Doubles));
    std::memcpy(&ph[v], &L.phase[0], sizeof(Doubles));
    std::memcpy(&st[v], &L.steady_step[0], sizeof(Doubles));
    std::memcpy(&live[v], &L.steady_live[0], sizeof(Floats));
  }
  const Doubles one = {1.0, 1.0, 1.0, 1.0};
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < frames; ++k) {
    Floats o[2];
    for (std::size_t v = 0; v < 2; ++v) {
      o[v] = __builtin_convertvector(s[v], Floats) * __builtin_convertvector(a[v], Floats);
      // A product times one is itself, bit for bit.
      if constexpr (!all_live) o[v] = o[v] * live[v];
      if constexpr (tables) {
        FloatMasks sine_bits;
        FloatMasks table_bits;
        std::memcpy(&sine_bits, &o[v], sizeof(Floats));
        std::memcpy(&table_bits, &Ls[v]->steady_table_values[k * ModeLanes::table_lanes], sizeof(Floats));
        const FloatMasks chosen = (table[v] & table_bits) | (~table[v] & sine_bits);
        std::memcpy(&o[v], &chosen, sizeof(Floats));
      }
      const Doubles cn = c[v] * tc[v] - s[v] * ts[v];
      s[v] = s[v] * tc[v] + c[v] * ts[v];
      c[v] = cn;
      a[v] = a[v] * g[v];
      const Doubles p = ph[v] + st[v];
      if constexpr (forward) {
        ph[v] = p >= one ? p - one : p;
      } else {
        ph[v] = p >= one ? p - one : (p <= -one ? p + one : p + zero);
      }
    }
    std::memcpy(&os[k][4 * at], &o[0], sizeof(Floats));
    std::memcpy(&os[k][4 * at + 4], &o[1], sizeof(Floats));
  }
  for (std::size_t v = 0; v < 2; ++v) {
    ModeLanes& L = *Ls[v];
    std::memcpy(&L.cos[0], &c[v], sizeof(Doubles));
    std::memcpy(&L.sin[0], &s[v], sizeof(Doubles));
    std::memcpy(&L.amp[0], &a[v], sizeof(Doubles));
    std::memcpy(&L.phase[0], &ph[v], sizeof(Doubles));
  }
}

// Each frame's sums of the voices' outputs in `os`, `tree_sums_4<4>`'s made
// across the voices, into xs[k] and through the voices' lowpasses (as
// `filter_side_by_side` runs them) into ys[k], voice v's in lane v.
template <std::size_t V>
VORN_AVX2 [[gnu::always_inline]] inline void sums_across_avx2(const float (*os)[16], std::size_t frames,
                                                              const FusedFilter& filter, double (*xs)[4],
                                                              double (*ys)[4]) noexcept {
  using Sums = std::conditional_t<V == 4, Doubles, Doubles2>;
  Sums b0, b1, b2, a1, a2, s1, s2, t1, t2;
  for (std::size_t v = 0; v < V; ++v) {
    const std::array<double, 9>& f = *filter.from[v];
    s1[v] = f[0];
    s2[v] = f[1];
    t1[v] = f[2];
    t2[v] = f[3];
    b0[v] = f[4];
    b1[v] = f[5];
    b2[v] = f[6];
    a1[v] = f[7];
    a2[v] = f[8];
  }
  const Sums start = {};
  for (std::size_t k = 0; k < frames; ++k) {
    Floats o[V];
    for (std::size_t v = 0; v < V; ++v) std::memcpy(&o[v], &os[k][4 * v], sizeof(Floats));
    // Mode i of every voice, lane v voice v's, each widened at once (the
    // generic conversion takes two halves).
    Sums d[4];
    if constexpr (V == 4) {
      const Floats t0 = __builtin_shufflevector(o[0], o[1], 0, 4, 1, 5);
      const Floats t1 = __builtin_shufflevector(o[2], o[3], 0, 4, 1, 5);
      const Floats t2 = __builtin_shufflevector(o[0], o[1], 2, 6, 3, 7);
      const Floats t3 = __builtin_shufflevector(o[2], o[3], 2, 6, 3, 7);
      d[0] = _mm256_cvtps_pd(__builtin_shufflevector(t0, t1, 0, 1, 4, 5));
      d[1] = _mm256_cvtps_pd(__builtin_shufflevector(t0, t1, 2, 3, 6, 7));
      d[2] = _mm256_cvtps_pd(__builtin_shufflevector(t2, t3, 0, 1, 4, 5));
      d[3] = _mm256_cvtps_pd(__builtin_shufflevector(t2, t3, 2, 3, 6, 7));
    } else {
      const Doubles w0 = _mm256_cvtps_pd(__builtin_shufflevector(o[0], o[1], 0, 4, 1, 5));
      const Doubles w2 = _mm256_cvtps_pd(__builtin_shufflevector(o[0], o[1], 2, 6, 3, 7));
      d[0] = __builtin_shufflevector(w0, w0, 0, 1);
      d[1] = __builtin_shufflevector(w0, w0, 2, 3);
      d[2] = __builtin_shufflevector(w2, w2, 0, 1);
      d[3] = __builtin_shufflevector(w2, w2, 2, 3);
    }
    const Sums x = ((start + (d[0] + d[3])) + d[1]) + d[2];
    // The same expression as `Lowpass::process`.
    const Sums y = b0 * x + b1 * s1 + b2 * s2 - a1 * t1 - a2 * t2;
    s2 = s1;
    s1 = x;
    t2 = t1;
    t1 = y;
    std::memcpy(xs[k], &x, sizeof(Sums));
    std::memcpy(ys[k], &y, sizeof(Sums));
  }
}

// Whether every lane of `x` is in [+0, 1): phases and steps all such keep
// every sum of the two there, short of 2 and never -0.
[[gnu::always_inline]] inline bool from_zero_below_one(const Doubles& x) noexcept {
  bool in = true;
  for (std::size_t l = 0; l < 4; ++l) in = in && !std::signbit(x[l]) && x[l] < 1.0;
  return in;
}

// Frame-major rows of the voices' values (voice v's in lane v) into each
// voice's run.
template <std::size_t V>
VORN_AVX2 [[gnu::always_inline]] inline void by_voice_avx2(const double (*rows)[4], std::size_t frames,
                                                           const std::array<double*, V>& to) noexcept {
  const std::size_t whole = frames / V * V;
  for (std::size_t k = 0; k < whole; k += V) {
    if constexpr (V == 4) {
      Doubles x0, x1, x2, x3;
      std::memcpy(&x0, rows[k], sizeof(Doubles));
      std::memcpy(&x1, rows[k + 1], sizeof(Doubles));
      std::memcpy(&x2, rows[k + 2], sizeof(Doubles));
      std::memcpy(&x3, rows[k + 3], sizeof(Doubles));
      const Doubles t0 = __builtin_shufflevector(x0, x1, 0, 4, 2, 6);
      const Doubles t1 = __builtin_shufflevector(x0, x1, 1, 5, 3, 7);
      const Doubles t2 = __builtin_shufflevector(x2, x3, 0, 4, 2, 6);
      const Doubles t3 = __builtin_shufflevector(x2, x3, 1, 5, 3, 7);
      const Doubles v0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      const Doubles v1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      const Doubles v2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      const Doubles v3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
      std::memcpy(to[0] + k, &v0, sizeof(Doubles));
      std::memcpy(to[1] + k, &v1, sizeof(Doubles));
      std::memcpy(to[2] + k, &v2, sizeof(Doubles));
      std::memcpy(to[3] + k, &v3, sizeof(Doubles));
    } else {
      Doubles2 x0, x1;
      std::memcpy(&x0, rows[k], sizeof(Doubles2));
      std::memcpy(&x1, rows[k + 1], sizeof(Doubles2));
      const Doubles2 v0 = __builtin_shufflevector(x0, x1, 0, 2);
      const Doubles2 v1 = __builtin_shufflevector(x0, x1, 1, 3);
      std::memcpy(to[0] + k, &v0, sizeof(Doubles2));
      std::memcpy(to[1] + k, &v1, sizeof(Doubles2));
    }
  }
  for (std::size_t k = whole; k < frames; ++k) {
    for (std::size_t v = 0; v < V; ++v) to[v][k] = rows[k][v];
  }
}

// `run_4_lanes_side` for AVX2's sixteen registers, which four voices' chains
// (or two voices' with their lowpasses) overflow, in runs through the
// frames: each pair's turns, levels and phases, then every frame's sums
// across the voices beside their lowpasses, whose chain would otherwise
// follow the lanes'. No run holds more chains than the registers do, nor a
// path from a frame's phasor to its sum that fills the scheduler. Each lane
// takes the same operations in the same order.
template <std::size_t V>
VORN_AVX2 [[gnu::always_inline]] inline void run_4_lanes_avx2(std::array<ModeLanes*, V> Ls,
                                                              std::size_t frames,
                                                              const FusedFilter& filter) noexcept {
  static_assert(V == 2 || V == 4);
  VORN_INVARIANT(frames <= block, "a steady run longer than a control block");
  alignas(32) float os[block][16];
  for (std::size_t q = 0; q < V; q += 2) {
    ModeLanes& L0 = *Ls[q];
    ModeLanes& L1 = *Ls[q + 1];
    bool all_live = true;
    for (std::size_t l = 0; l < 4; ++l) all_live = all_live && L0.steady_live[l] == 1.0f && L1.steady_live[l] == 1.0f;
    bool forward = true;
    for (const ModeLanes* L : {&L0, &L1}) {
      Doubles ph, st;
      std::memcpy(&ph, &L->phase[0], sizeof(Doubles));
      std::memcpy(&st, &L->steady_step[0], sizeof(Doubles));
      forward = forward && from_zero_below_one(ph) && from_zero_below_one(st);
    }
    const bool tables = L0.steady_tables != 0 || L1.steady_tables != 0;
    // A table mode's sine lane is silent, so a pair with tables is never all
    // live: it takes the general form.
    if (tables) {
      turn_pair_avx2<true, false, false>(L0, L1, frames, os, q);
    } else if (all_live && forward) {
      turn_pair_avx2<false, true, true>(L0, L1, frames, os, q);
    } else if (all_live) {
      turn_pair_avx2<false, true, false>(L0, L1, frames, os, q);
    } else {
      turn_pair_avx2<false, false, false>(L0, L1, frames, os, q);
    }
  }
  alignas(32) double xs[block][4];
  alignas(32) double ys[block][4];
  sums_across_avx2<V>(os, frames, filter, xs, ys);
  std::array<double*, V> sums;
  std::array<double*, V> filtered;
  for (std::size_t v = 0; v < V; ++v) {
    sums[v] = Ls[v]->steady_sums.data();
    filtered[v] = filter.out[v];
  }
  by_voice_avx2<V>(xs, frames, sums);
  by_voice_avx2<V>(ys, frames, filtered);
}

VORN_AVX2 void run_4_lanes_pair_avx2(std::array<ModeLanes*, 2> Ls, std::size_t frames,
                                     const FusedFilter& filter) noexcept {
  run_4_lanes_avx2<2>(Ls, frames, filter);
}
VORN_AVX2 void run_4_lanes_quad_avx2(std::array<ModeLanes*, 4> Ls, std::size_t frames,
                                     const FusedFilter& filter) noexcept {
  run_4_lanes_avx2<4>(Ls, frames, filter);
}
const bool avx2_lanes = vorn_base::cpu_has_avx2_fma();

// `run_4_lanes` for a lone batch without table modes, with the pairs'
// shortcuts where its lanes allow them.
VORN_AVX2 void run_4_lanes_alone_avx2(ModeLanes& L, std::size_t frames, double* sums, const Lowpass* lowpass,
                                      double* filtered) noexcept {
  bool all_live = true;
  for (std::size_t l = 0; l < 4; ++l) all_live = all_live && L.steady_live[l] == 1.0f;
  Doubles ph, st;
  std::memcpy(&ph, &L.phase[0], sizeof(Doubles));
  std::memcpy(&st, &L.steady_step[0], sizeof(Doubles));
  const bool forward = from_zero_below_one(ph) && from_zero_below_one(st);
  if (lowpass != nullptr) {
    if (all_live && forward) {
      run_lanes<4, true, false, true, true>(L, frames, sums, lowpass, filtered);
    } else if (all_live) {
      run_lanes<4, true, false, true, false>(L, frames, sums, lowpass, filtered);
    } else {
      run_lanes<4, true, false>(L, frames, sums, lowpass, filtered);
    }
  } else if (all_live && forward) {
    run_lanes<4, false, false, true, true>(L, frames, sums, nullptr, nullptr);
  } else if (all_live) {
    run_lanes<4, false, false, true, false>(L, frames, sums, nullptr, nullptr);
  } else {
    run_lanes<4, false, false>(L, frames, sums, nullptr, nullptr);
  }
}

// One group of four lanes through one frame, as `run_lanes` turns a group
// whose phases and steps lie in [+0, 1): the same operations in the same
// order, none fused. Its output is the lanes' sines times their levels.
struct LaneGroup {
  __m256d c, s, a, ph, tc, ts, g, st;

  // Lanes lo, lo + 1, hi and hi + 1, in that order.
  VORN_AVX2 [[gnu::always_inline]] static __m256d pairs(const std::array<double, ModeLanes::count>& x,
                                                        std::size_t lo, std::size_t hi) noexcept {
    return _mm256_set_m128d(_mm_loadu_pd(&x[hi]), _mm_loadu_pd(&x[lo]));
  }
  VORN_AVX2 [[gnu::always_inline]] static void put_pairs(std::array<double, ModeLanes::count>& x, std::size_t lo,
                                                         std::size_t hi, __m256d v) noexcept {
    _mm_storeu_pd(&x[lo], _mm256_castpd256_pd128(v));
    _mm_storeu_pd(&x[hi], _mm256_extractf128_pd(v, 1));
  }
  VORN_AVX2 [[gnu::always_inline]] void load(const ModeLanes& L, std::size_t lo, std::size_t hi) noexcept {
    c = pairs(L.cos, lo, hi);
    s = pairs(L.sin, lo, hi);
    a = pairs(L.amp, lo, hi);
    ph = pairs(L.phase, lo, hi);
    tc = pairs(L.steady_turn_cos, lo, hi);
    ts = pairs(L.steady_turn_sin, lo, hi);
    g = pairs(L.steady_gain, lo, hi);
    st = pairs(L.steady_step, lo, hi);
  }
  VORN_AVX2 [[gnu::always_inline]] void store(ModeLanes& L, std::size_t lo, std::size_t hi) const noexcept {
    put_pairs(L.cos, lo, hi, c);
    put_pairs(L.sin, lo, hi, s);
    put_pairs(L.amp, lo, hi, a);
    put_pairs(L.phase, lo, hi, ph);
  }
  VORN_AVX2 [[gnu::always_inline]] __m128 step(__m256d one) noexcept {
    const __m128 o = _mm_mul_ps(_mm256_cvtpd_ps(s), _mm256_cvtpd_ps(a));
    const __m256d cn = _mm256_sub_pd(_mm256_mul_pd(c, tc), _mm256_mul_pd(s, ts));
    s = _mm256_add_pd(_mm256_mul_pd(s, tc), _mm256_mul_pd(c, ts));
    c = cn;
    a = _mm256_mul_pd(a, g);
    const __m256d p = _mm256_add_pd(ph, st);
    ph = _mm256_blendv_pd(p, _mm256_sub_pd(p, one), _mm256_cmp_pd(p, one, _CMP_GE_OQ));
    return o;
  }
  // `step`, with the lanes' sounding mask where a lane may be silent.
  template <bool masked>
  VORN_AVX2 [[gnu::always_inline]] __m128 step(__m256d one, __m128 live) noexcept {
    const __m128 o = step(one);
    return masked ? _mm_mul_ps(o, live) : o;
  }
};

// The twelve lanes in three groups laid out for `tree_sum`, which first adds
// lane j and lane j + 6: lanes 0-3, lanes 6-9 and lanes 4, 5, 10, 11. The
// first two groups' outputs then add lane for lane, and the third's halves.
// Every lane takes its own operations whichever group holds it.
constexpr std::array<std::array<std::size_t, 2>, 3> sum_groups{{{0, 2}, {6, 8}, {4, 10}}};

// Every lane of a twelve-lane batch through the frames, three independent
// chains side by side, frame k's outputs of group j at outs[12 k + 4 j ...].
// A product times one is itself, bit for bit, so only a group that may hold
// a silent lane takes the mask: lanes 8 and 9 (`mask_89`) are in the second
// group, 10 and 11 (`mask_1011`) in the third.
template <bool mask_89, bool mask_1011>
VORN_AVX2 [[gnu::always_inline]] inline void turn_12_avx2(ModeLanes& L, std::size_t frames, float* outs) noexcept {
  constexpr std::size_t lanes = ModeLanes::count;
  const __m256d one = _mm256_set1_pd(1.0);
  const __m128 live1 = _mm_loadu_ps(&L.steady_live[6]);
  const __m128 live2 = _mm_setr_ps(L.steady_live[4], L.steady_live[5], L.steady_live[10], L.steady_live[11]);
  LaneGroup g0, g1, g2;
  g0.load(L, sum_groups[0][0], sum_groups[0][1]);
  g1.load(L, sum_groups[1][0], sum_groups[1][1]);
  g2.load(L, sum_groups[2][0], sum_groups[2][1]);
  for (std::size_t k = 0; k < frames; ++k) {
    _mm_store_ps(outs + k * lanes, g0.step(one));
    _mm_store_ps(outs + k * lanes + 4, g1.step<mask_89>(one, live1));
    _mm_store_ps(outs + k * lanes + 8, g2.step<mask_1011>(one, live2));
  }
  g0.store(L, sum_groups[0][0], sum_groups[0][1]);
  g1.store(L, sum_groups[1][0], sum_groups[1][1]);
  g2.store(L, sum_groups[2][0], sum_groups[2][1]);
}

// The `tree_sum`s of four frames of `turn_12_avx2`'s outputs from `row` on:
// p_j = lane j + lane j + 6, then ((0 + (p0 + p3)) + (p1 + p4)) + (p2 + p5),
// the same additions in the same order, four frames to a vector.
VORN_AVX2 [[gnu::always_inline]] inline __m256d sums_12_4(const float* row) noexcept {
  constexpr std::size_t lanes = ModeLanes::count;
  // p0 to p3 of each frame.
  __m256d q[4];
  for (std::size_t m = 0; m < 4; ++m) {
    q[m] = _mm256_add_pd(_mm256_cvtps_pd(_mm_load_ps(row + m * lanes)),
                         _mm256_cvtps_pd(_mm_load_ps(row + m * lanes + 4)));
  }
  // p4 and p5 of two frames at once: lanes 4, 5 of both beside 10, 11.
  __m256d h[2];
  for (std::size_t m = 0; m < 4; m += 2) {
    const __m128 a = _mm_load_ps(row + m * lanes + 8);
    const __m128 b = _mm_load_ps(row + (m + 1) * lanes + 8);
    h[m / 2] = _mm256_add_pd(_mm256_cvtps_pd(_mm_movelh_ps(a, b)), _mm256_cvtps_pd(_mm_movehl_ps(b, a)));
  }
  // Each p across the four frames.
  const __m256d t0 = _mm256_unpacklo_pd(q[0], q[1]);
  const __m256d t1 = _mm256_unpackhi_pd(q[0], q[1]);
  const __m256d t2 = _mm256_unpacklo_pd(q[2], q[3]);
  const __m256d t3 = _mm256_unpackhi_pd(q[2], q[3]);
  const __m256d p0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  const __m256d p1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  const __m256d p2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  const __m256d p3 = _mm256_permute2f128_pd(t1, t3, 0x31);
  const __m256d u = _mm256_permute2f128_pd(h[0], h[1], 0x20);
  const __m256d w = _mm256_permute2f128_pd(h[0], h[1], 0x31);
  const __m256d p4 = _mm256_unpacklo_pd(u, w);
  const __m256d p5 = _mm256_unpackhi_pd(u, w);
  __m256d x = _mm256_add_pd(_mm256_setzero_pd(), _mm256_add_pd(p0, p3));
  x = _mm256_add_pd(x, _mm256_add_pd(p1, p4));
  return _mm256_add_pd(x, _mm256_add_pd(p2, p5));
}

// `run_lanes` for twelve lanes, without table modes, every phase and step in
// [+0, 1) and the first eight lanes sounding, written out for AVX2 (the
// compiler splits its generic float-to-double conversions and spills the
// lowpass's state through the stack). Every lane turns through the frames
// first; then the sums, four frames at a time, and with `filter` the lowpass
// through them, whose dependent chain overlaps the next frames' sums.
template <bool mask_89, bool mask_1011, bool filter>
VORN_AVX2 [[gnu::always_inline]] inline void run_12_forward_avx2(ModeLanes& L, std::size_t frames, double* sums,
                                                                 const Lowpass* lowpass, double* filtered) noexcept {
  static_assert(ModeLanes::count == 12);
  constexpr std::size_t lanes = ModeLanes::count;
  VORN_INVARIANT(frames <= block && frames % 4 == 0, "a hand-written run of frames not in fours");
  alignas(32) std::array<float, block * lanes> outs;
  turn_12_avx2<mask_89, mask_1011>(L, frames, outs.data());
  FilterTaps taps{};
  if constexpr (filter) {
    taps = {lowpass->b0, lowpass->b1, lowpass->b2, lowpass->a1, lowpass->a2,
            lowpass->x1, lowpass->x2, lowpass->y1, lowpass->y2};
  }
  for (std::size_t k = 0; k < frames; k += 4) {
    const __m256d x = sums_12_4(&outs[k * lanes]);
    _mm256_storeu_pd(sums + k, x);
    if constexpr (filter) {
      const __m128d lo = _mm256_castpd256_pd128(x);
      const __m128d hi = _mm256_extractf128_pd(x, 1);
      filtered[k] = taps.step(_mm_cvtsd_f64(lo));
      filtered[k + 1] = taps.step(_mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo)));
      filtered[k + 2] = taps.step(_mm_cvtsd_f64(hi));
      filtered[k + 3] = taps.step(_mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi)));
    }
  }
}

// Whether the hand-written twelve-lane run takes this batch of `frames`
// frames.
bool takes_12_forward(const ModeLanes& L, std::size_t frames) noexcept {
  return frames % 4 == 0 && L.steady_lanes > 8 && L.steady_tables == 0 && all_forward(L) &&
         live_groups(L) + 1 >= ModeLanes::count / 4;
}

template <bool filter>
VORN_AVX2 [[gnu::always_inline]] inline void run_12_masked_avx2(ModeLanes& L, std::size_t frames, double* sums,
                                                                const Lowpass* lowpass, double* filtered) noexcept {
  const bool mask_89 = !(L.steady_live[8] == 1.0f && L.steady_live[9] == 1.0f);
  const bool mask_1011 = !(L.steady_live[10] == 1.0f && L.steady_live[11] == 1.0f);
  if (mask_89) {
    if (mask_1011) {
      run_12_forward_avx2<true, true, filter>(L, frames, sums, lowpass, filtered);
    } else {
      run_12_forward_avx2<true, false, filter>(L, frames, sums, lowpass, filtered);
    }
  } else if (mask_1011) {
    run_12_forward_avx2<false, true, filter>(L, frames, sums, lowpass, filtered);
  } else {
    run_12_forward_avx2<false, false, filter>(L, frames, sums, lowpass, filtered);
  }
}

// The hand-written twelve-lane run where its shape allows it (whole
// control blocks, and runs of frames in fours); false leaves the run to
// `run_all_lanes`.
VORN_AVX2 bool run_12_lanes_avx2(ModeLanes& L, std::size_t frames, double* sums, const Lowpass* lowpass,
                                 double* filtered) noexcept {
  if (!takes_12_forward(L, frames)) return false;
  if (lowpass != nullptr) {
    run_12_masked_avx2<true>(L, frames, sums, lowpass, filtered);
  } else {
    run_12_masked_avx2<false>(L, frames, sums, nullptr, nullptr);
  }
  return true;
}
#endif

VORN_TARGET_CLONES void run_4_lanes_pair_narrow(std::array<ModeLanes*, 2> Ls, std::size_t frames) noexcept {
  if (Ls[0]->steady_tables != 0 || Ls[1]->steady_tables != 0) {
    run_4_lanes_side<true, 2>(Ls, frames);
  } else {
    run_4_lanes_side<false, 2>(Ls, frames);
  }
}
VORN_TARGET_CLONES void run_4_lanes_quad_narrow(std::array<ModeLanes*, 4> Ls, std::size_t frames) noexcept {
  bool tables = false;
  for (const ModeLanes* L : Ls) tables = tables || L->steady_tables != 0;
  if (tables) {
    run_4_lanes_side<true, 4>(Ls, frames);
  } else {
    run_4_lanes_side<false, 4>(Ls, frames);
  }
}

// A chunk's filtered sums narrowed, and its frames panned, enveloped and
// levelled, as `shape` does each (the side is a bowed voice's, which never
// takes the block path).
VORN_TARGET_CLONES void narrow(const double* x, float* y, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) y[k] = static_cast<float>(x[k]);
}
VORN_TARGET_CLONES void pan_frames(const float* y, const float* e, const float* levels, float pan_left, float pan_right,
                                   std::size_t n, vorn_base::Frame* out) noexcept {
  constexpr float side = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = {(y[k] * pan_left + side) * e[k] * levels[k], (y[k] * pan_right - side) * e[k] * levels[k]};
  }
}
// The same with a bowed voice's side, frame by frame.
VORN_TARGET_CLONES void pan_frames(const float* y, const float* side, const float* e, const float* levels,
                                   float pan_left, float pan_right, std::size_t n, vorn_base::Frame* out) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = {(y[k] * pan_left + side[k]) * e[k] * levels[k], (y[k] * pan_right - side[k]) * e[k] * levels[k]};
  }
}

// (from + k) / rate for k < n: the same operations as frame by frame.
VORN_TARGET_CLONES void frame_times(double from, double rate, std::size_t n, double* times) noexcept {
  for (std::size_t k = 0; k < n; ++k) times[k] = (from + frame_offsets[k]) / rate;
}

// `lowpass` (with `sums`) filters the sums into `filtered` as well.
void run_steady(ModeLanes& L, std::size_t frames, double* sums, const Lowpass* lowpass = nullptr,
                double* filtered = nullptr) noexcept {
  if (L.steady_lanes <= 4) {
#if VORN_MODAL_X86
    if (avx2_lanes && !wide_lanes && L.steady_tables == 0) {
      run_4_lanes_alone_avx2(L, frames, sums, lowpass, filtered);
      return;
    }
#endif
    run_4_lanes(L, frames, sums, lowpass, filtered);
  } else if (L.steady_lanes <= 8) {
    run_8_lanes(L, frames, sums, lowpass, filtered);
  } else {
#if VORN_MODAL_X86
    if (avx2_lanes && sums != nullptr && run_12_lanes_avx2(L, frames, sums, lowpass, filtered)) return;
#endif
    run_all_lanes(L, frames, sums, lowpass, filtered);
  }
}

// Each table mode's oscillator through `frames` frames from `first`; with
// `values`, its output times its level (nothing once ended) for each frame.
void run_tables(ModalVoice& v, std::uint64_t first, std::size_t frames, float* values) noexcept {
  ModeLanes& L = v.lanes;
  for (std::size_t i = 0; i < ModeLanes::table_lanes; ++i) {
    if (((L.steady_tables >> i) & 1u) == 0) continue;
    Mode& m = v.modes[i];
    waveform::Oscillator& osc = *m.oscillator;
    const waveform::WaveTable& wt = *L.steady_wave[i];
    const bool modulated = ((L.steady_table_modulated >> i) & 1u) != 0;
    const float f = L.steady_frequency[i];
    const float inc = L.steady_increment[i];
    std::array<float, block> o;
    VORN_INVARIANT(frames <= o.size(), "a batch longer than a control block");
    if (modulated) {
      for (std::size_t k = 0; k < frames; ++k) o[k] = osc.next_with_increment(wt, first + k, true, f, inc);
    } else {
      osc.run(wt, first, std::span<float>(o.data(), frames), f, inc);
    }
    if (values == nullptr) continue;
    // The level steps as the lanes step it; a gain of one keeps it, bit for
    // bit once in single precision.
    double a = L.amp[i];
    const double g = L.steady_gain[i];
    float* to = values + i;
    if (m.ended) {
      for (std::size_t k = 0; k < frames; ++k) to[k * ModeLanes::table_lanes] = 0.0f;
    } else if (g == 1.0) {
      const auto level = static_cast<float>(a);
      for (std::size_t k = 0; k < frames; ++k) to[k * ModeLanes::table_lanes] = o[k] * level;
    } else {
      for (std::size_t k = 0; k < frames; ++k) {
        to[k * ModeLanes::table_lanes] = o[k] * static_cast<float>(a);
        a = a * g;
      }
    }
  }
}

// `run_steady` for `frames` frames from `from`, in segments between the
// frames where a planned lane ends (silent and still from then on, as the
// frame path leaves an ended mode) or reaches its level's floor (held from
// then on, its recurrence kept as the frame path keeps it).
void run_segments(ModalVoice& v, std::uint64_t from, std::size_t frames, double* sums) noexcept {
  ModeLanes& L = v.lanes;
  if (L.steady_switches == 0) {
    run_steady(L, frames, sums);
    return;
  }
  constexpr double eps = static_cast<double>(1e-5f);
  const std::uint64_t to = from + frames;
  std::uint16_t floored = 0;
  for (std::uint64_t at = from; at < to;) {
    std::uint64_t next = to;
    for (std::size_t i = 0; i < instrument::mode_count; ++i) {
      if (((L.steady_switches >> i) & 1u) == 0) continue;
      if (L.steady_end[i] == at) {
        L.steady_live[i] = 0.0f;
        L.steady_turn_cos[i] = 1.0;
        L.steady_turn_sin[i] = 0.0;
        L.steady_gain[i] = 1.0;
        L.steady_step[i] = 0.0;
      } else if (L.steady_floor[i] == at) {
        L.floor_amp[i] = L.amp[i];
        L.amp[i] = static_cast<double>(
            static_cast<float>(std::copysign(eps, static_cast<double>(v.modes[i].level))));
        L.steady_gain[i] = 1.0;
        floored = static_cast<std::uint16_t>(floored | (1u << i));
      }
      if (L.steady_end[i] > at) next = std::min(next, L.steady_end[i]);
      if (L.steady_floor[i] > at) next = std::min(next, L.steady_floor[i]);
    }
    run_steady(L, static_cast<std::size_t>(next - at), sums == nullptr ? nullptr : sums + (at - from));
    at = next;
  }
  // The plan as it was made, for a batch run again from its anchors.
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    if (((L.steady_switches >> i) & 1u) == 0) continue;
    L.steady_live[i] = 1.0f;
    L.steady_turn_cos[i] = L.turn_cos[i];
    L.steady_turn_sin[i] = L.turn_sin[i];
    L.steady_gain[i] = L.amp_gain[i];
    L.steady_step[i] = L.step[i];
    if (((floored >> i) & 1u) != 0) L.amp[i] = L.floor_amp[i];
  }
}

// What the frame path leaves in the planned modes' records once the frames
// before `next` have been served: a decay anchored for the frame after its
// last decaying one, an end marked once reached.
void served_to(ModalVoice& v, std::uint64_t next) noexcept {
  ModeLanes& L = v.lanes;
  if (L.steady_switches == 0) {
    for (std::size_t i = 0; i < ModeLanes::count; ++i) L.amp_frame[i] = L.steady_decaying[i] ? next : L.amp_frame[i];
    return;
  }
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    const std::uint64_t last = std::min({next, L.steady_end[i], L.steady_floor[i]});
    L.amp_frame[i] = L.steady_decaying[i] ? last : L.amp_frame[i];
  }
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    if (((L.steady_switches >> i) & 1u) != 0) v.modes[i].ended = next - 1 >= L.steady_end[i];
  }
}

// Ends a batched plan with the lanes and oscillators as the frames before
// `frame` left them.
void leave_batch(ModalVoice& v, std::uint64_t frame) noexcept {
  ModeLanes& L = v.lanes;
  if (!L.steady_batched) return;
  L.steady_batched = false;
  const std::uint64_t done = frame - L.steady_first;
  const std::uint64_t batched = block - L.steady_first % block;
  if (done == batched) return;  // they already stand there
  for (std::size_t i = 0; i < ModeLanes::table_lanes; ++i) {
    if (((L.steady_tables >> i) & 1u) != 0) *v.modes[i].oscillator = L.anchor_oscillators[i];
  }
  L.amp = L.anchor_amp;
  run_tables(v, L.steady_first, static_cast<std::size_t>(done), nullptr);
  L.phase = L.anchor_phase;
  L.cos = L.anchor_cos;
  L.sin = L.anchor_sin;
  run_segments(v, L.steady_first, static_cast<std::size_t>(done), nullptr);
}

// A plan of the control block starting at `frame` as its modes are taken in
// turn.
struct PlanTally {
  double age0 = 0.0;
  double age1 = 0.0;
  std::uint16_t planned = 0;
  std::uint16_t switches = 0;
  std::uint16_t tables = 0;
  std::uint16_t table_modulated = 0;
};

PlanTally plan_tally(const ModalVoice& v, std::uint64_t frame, double r) noexcept {
  PlanTally t;
  t.age0 = static_cast<double>(frame) / r - v.onset;
  t.age1 = static_cast<double>(frame + block - 1) / r - v.onset;
  return t;
}

// Mode i's part of the plan, with its lane anchored at `frame`; false when
// the block may not be planned.
[[gnu::always_inline]] inline bool plan_mode(ModalVoice& v, std::size_t i, std::uint64_t frame, double r,
                                             const RenderContext& ctx, PlanTally& t) noexcept {
  ModeLanes& L = v.lanes;
  const double age0 = t.age0;
  const double age1 = t.age1;
  std::uint16_t& planned = t.planned;
  std::uint16_t& switches = t.switches;
  std::uint16_t& tables = t.tables;
  std::uint16_t& table_modulated = t.table_modulated;
  {
    const Mode& m = v.modes[i];
    L.steady_live[i] = 0.0f;
    L.steady_decaying[i] = false;
    L.steady_turn_cos[i] = 1.0;
    L.steady_turn_sin[i] = 0.0;
    L.steady_gain[i] = 1.0;
    L.steady_step[i] = 0.0;
    L.steady_floor[i] = never_frame;
    if (!m.active || !m.sounding) return true;
    const bool table = m.waveform != instrument::computed_sine;
    if (table) {
      // A table mode's oscillator steps even once the mode has ended; with
      // its pitch at rest its frequency and increment hold for the block.
      if (i >= ModeLanes::table_lanes || m.key >= 0 || m.pitch.moving || m.pitch.pending || !m.oscillator ||
          !m.cents_valid ||
          !(m.cents_modulated == m.modulated) || m.waveform > 3 || ctx.wave_tables[m.waveform] == nullptr) {
        return false;
      }
      const waveform::WaveTable& wt = *ctx.wave_tables[m.waveform];
      L.steady_wave[i] = &wt;
      const float ratio = m.cents_ratio;
      const float f = nyquist_clamp(ratio * m.frequency, r);
      const bool free_running = m.modulated && !m.anchored;
      L.steady_frequency[i] = f;
      L.steady_increment[i] = wt.size_over_rate() * (free_running ? m.frequency * ratio : f);
      tables = static_cast<std::uint16_t>(tables | (1u << i));
      if (m.modulated || m.anchored) table_modulated = static_cast<std::uint16_t>(table_modulated | (1u << i));
    }
    if (m.end_frame <= frame) {
      // Ended for the whole block: only its pitch is read.
      if (m.pitch.moving || m.pitch.pending) return false;
      L.steady_end[i] = m.end_frame;
      L.steady_released[i] = m.released_at;
      planned = static_cast<std::uint16_t>(planned | (1u << i));
      return true;
    }
    // A sine lane may end inside the block; a table mode's oscillator would
    // step on past its end.
    const bool ends_inside = m.end_frame < frame + block;
    if (m.lfo_depth > 0.0f || m.key >= 0 || m.pitch.moving || m.pitch.pending || (ends_inside && table)) return false;
    if (!table && (!L.turn_ready[i] || !L.phasor_ready[i] || !(std::fabs(L.turn_inc[i]) < 1.0f))) return false;
    const double from = m.release_mode ? m.released_at : 0.0;
    const double x0 = age0 - from;
    const double x1 = age1 - from;
    bool decaying = false;
    std::uint64_t floor = never_frame;
    float level = 0.0f;
    constexpr double eps = static_cast<double>(1e-5f);
    if (!(x0 >= 0.0)) {
      if (x1 >= 0.0) return false;  // sounds from inside the block
    } else if (std::isinf(m.decay)) {
      level = m.level;
    } else if (m.hold) {
      level = *m.hold;
    } else if (m.level == 0.0f) {
    } else if (m.attack > 0.0 && x0 < m.attack) {
      return false;
    } else if (x0 >= m.decay) {
      level = static_cast<float>(std::copysign(eps, static_cast<double>(m.level)));
    } else if (L.amp_frame[i] != frame + 1 || !(L.amp_from[i] == m.released_at)) {
      return false;
    } else {
      decaying = true;
      if (x1 >= m.decay) {
        if (table) return false;
        // The first frame whose age reaches the floor, as the frame path
        // reckons it.
        floor = frame + 1;
        while ((m.release_mode ? (static_cast<double>(floor) / r - v.onset) - m.released_at
                               : static_cast<double>(floor) / r - v.onset) < m.decay) {
          ++floor;
        }
      }
    }
    if (ends_inside || floor < m.end_frame) {
      switches = static_cast<std::uint16_t>(switches | (1u << i));
      L.steady_floor[i] = floor < m.end_frame ? floor : never_frame;
    }
    if (!decaying) {
      L.amp[i] = static_cast<double>(level);
      L.amp_gain[i] = 1.0;
    }
    L.steady_decaying[i] = decaying;
    L.steady_gain[i] = L.amp_gain[i];
    if (!table) {
      L.steady_live[i] = 1.0f;
      L.steady_turn_cos[i] = L.turn_cos[i];
      L.steady_turn_sin[i] = L.turn_sin[i];
      L.steady_step[i] = L.step[i];
    }
    L.steady_end[i] = m.end_frame;
    L.steady_released[i] = m.released_at;
    planned = static_cast<std::uint16_t>(planned | (1u << i));
  }
  return true;
}

// The plan made of its modes' parts, or the block left unplanned.
void settle_plan(ModalVoice& v, std::uint64_t frame, double r, const PlanTally& t) noexcept {
  ModeLanes& L = v.lanes;
  // A batch's table values are read from its first frame, not a segment's.
  if (t.switches != 0 && t.tables != 0) return;
  L.steady_modes = t.planned;
  L.steady_switches = t.switches;
  L.steady_tables = t.tables;
  L.steady_table_modulated = t.table_modulated;
  L.steady_lanes =
      std::min<std::size_t>((static_cast<std::size_t>(std::bit_width(t.planned)) + 3) / 4 * 4, ModeLanes::count);
  L.steady_glide = v.glide_cents;
  L.steady_glide_target = v.glide_target;
  L.steady_rate = r;
  L.steady_next = frame + 1;
  L.steady_block = frame / block;
}

// Plans the control block starting at `frame` (just rendered frame by frame,
// so every lane is anchored there), or leaves it unplanned.
void plan_steady(ModalVoice& v, std::uint64_t frame, double r, const RenderContext& ctx) noexcept {
  ModeLanes& L = v.lanes;
  L.steady_block = unplanned;
  if (v.plain_frames) return;
  if (v.strings || v.organ || v.drift || !v.first_frame) return;
  // In the block of the first frame a mode whose pitch froze there reads it
  // at a shifted frame, which a plan does not.
  if (frame / block == *v.first_frame / block) {
    for (const Mode& m : v.modes) {
      if (m.active && m.sounding && m.modulated_frozen) return;
    }
  }
  if (v.glide_coefficient > 0.0f && !(v.glide_cents == v.glide_target)) return;
  PlanTally t = plan_tally(v, frame, r);
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    if (!plan_mode(v, i, frame, r, ctx, t)) return;
  }
  settle_plan(v, frame, r, t);
}

// The refresh frame that opens a control block as its batch's first: where
// every sounding mode is a sine lane whose pitch and increment hold, each
// lane is anchored as the frame path anchors it there (phasor and decay from
// their exact formulas), the block is planned from that frame, and the batch
// then runs from it. False, with the frame left to the frame path, otherwise;
// what was done by then the frame path does again the same way.
bool fold_refresh(ModalVoice& v, std::uint64_t frame, double r, const RenderContext& ctx) noexcept {
  ModeLanes& L = v.lanes;
  if (v.plain_frames || !v.flags_ready || v.strings || v.organ || v.drift || !v.first_frame ||
      frame / block == *v.first_frame / block) {
    return false;
  }
  if (v.glide_coefficient > 0.0f && !(v.glide_cents == v.glide_target)) return false;
  const bool anchor = v.phase_anchor || v.profile_anchor;
  const double anchor_at = v.phase_anchor ? *v.phase_anchor : v.built_at;
  const double block_time = static_cast<double>(frame) / r;
  const double block_end_time = static_cast<double>(frame + block) / r;
  const bool anchored_here = anchor && anchor_at >= block_time;
  const float r32 = static_cast<float>(1.0 / r);
  // Each mode is checked, anchored and planned in one visit. A refusal
  // leaves the frame to the frame path, which anchors every mode there the
  // same way again, from the same phase, increment and age, so modes
  // anchored before it change nothing.
  const double age = block_time - v.onset;
  L.steady_block = unplanned;
  PlanTally t = plan_tally(v, frame, r);
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    Mode& m = v.modes[i];
    if (m.active && m.sounding) {
      if (m.waveform != instrument::computed_sine || m.pitch.moving || m.pitch.pending || !m.phase_ready ||
          m.key >= 0 || m.lfo_depth > 0.0f || !L.turn_ready[i] || (m.release_mode && std::isnan(m.released_at))) {
        return false;
      }
      // The frame path's pitch at this frame, which must leave the ratio and
      // the increment as they were.
      const bool modulated = (m.pitch.touched && block_end_time >= m.pitch.start) || anchored_here;
      const float cents = m.pitch.value + v.glide_cents;
      if (!m.cents_valid || !(cents == m.cents_last) || modulated != m.cents_modulated) return false;
      const float ratio = m.cents_ratio;
      const float f = nyquist_clamp(ratio * m.frequency, r);
      const float inc = (modulated && !anchored_here) ? m.frequency * r32 * ratio : f * r32;
      if (!(inc == L.turn_inc[i]) || !(std::fabs(inc) < 1.0f)) return false;
      m.anchored = anchored_here;
      m.modulated = modulated;
      (void)m.pitch.value_moving(frame, r);
      m.ended = frame >= m.end_frame;
      (void)phasor_sine(L, i, L.phase[i], inc, true);
      // `amplitude`'s cases up to its anchoring, which a refresh always
      // takes.
      const double x = m.release_mode ? age - m.released_at : age;
      if (!m.ended && x >= 0.0 && !std::isinf(m.decay) && !m.hold && m.level != 0.0f &&
          !(m.attack > 0.0 && x < m.attack) && !(x >= m.decay)) {
        anchor_decay(m, L, i, x, r);
        L.amp_frame[i] = frame + 1;
      }
    }
    if (!plan_mode(v, i, frame, r, ctx, t)) return false;
  }
  settle_plan(v, frame, r, t);
  if (L.steady_block == unplanned) return false;
  L.steady_next = frame;
  return true;
}

// The lowpass's taps (x1, x2, y1, y2) before frame j of a filtered batch.
std::array<double, 4> batch_filter_taps(const ModeLanes& L, std::size_t j) noexcept {
  const std::array<double, 9>& from = L.steady_filter_from;
  const double x1 = j >= 1 ? L.steady_sums[j - 1] : from[0];
  const double y1 = j >= 1 ? L.steady_filtered[j - 1] : from[2];
  const double x2 = j >= 2 ? L.steady_sums[j - 2] : j == 1 ? from[0] : from[1];
  const double y2 = j >= 2 ? L.steady_filtered[j - 2] : j == 1 ? from[2] : from[3];
  return {x1, x2, y1, y2};
}

void set_filter_taps(Lowpass& lp, const std::array<double, 4>& taps) noexcept {
  lp.x1 = taps[0];
  lp.x2 = taps[1];
  lp.y1 = taps[2];
  lp.y2 = taps[3];
}

// Whether `lp` stands bit for bit where the batch's filter stood before its
// frame j, with the same coefficients: then the batch's filtered frames from
// j on are what `lp` would give.
bool batch_filter_stands(const ModeLanes& L, const Lowpass& lp, std::size_t j) noexcept {
  if (!L.steady_filtered_ready) return false;
  const std::array<double, 4> taps = batch_filter_taps(L, j);
  const std::array<double, 9>& from = L.steady_filter_from;
  const std::array<double, 9> want = {taps[0], taps[1], taps[2], taps[3], from[4], from[5], from[6], from[7], from[8]};
  const std::array<double, 9> have = {lp.x1, lp.x2, lp.y1, lp.y2, lp.b0, lp.b1, lp.b2, lp.a1, lp.a2};
  // Bit for bit, without a library call for nine words.
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    differ |= std::bit_cast<std::uint64_t>(want[i]) ^ std::bit_cast<std::uint64_t>(have[i]);
  }
  return differ == 0;
}

// One frame of a planned block's modes into `out`; false, dropping the plan,
// when the plan no longer holds (the frame then renders mode by mode).
bool steady_frame(ModalVoice& v, std::uint64_t frame, double r, const RenderContext& ctx,
                  std::optional<double>& sum) noexcept {
  ModeLanes& L = v.lanes;
  // A plan serves consecutive frames only (after a gap the frame path
  // anchors the decays anew); a batch left early leaves the lanes where the
  // frames rendered so far put them.
  if (L.steady_block != unplanned && (frame != L.steady_next || L.steady_block != frame / block)) {
    leave_batch(v, L.steady_next);
    L.steady_block = unplanned;
    // A refresh frame anchors every lane anew, so it may open a new plan.
    if (frame % block != 0) return false;
  }
  // A plan the fold has just made stands on this frame's state, and the fold
  // has read every planned mode's pitch and anchored its decay here, which
  // leaves nothing to check or mark until the next frame.
  const bool folded = frame % block == 0;
  if (folded) {
    if (!fold_refresh(v, frame, r, ctx)) return false;
  } else if (L.steady_block != frame / block) {
    return false;
  }
  // What can change a planned lane: a new pitch glide (pending until read),
  // a new end, and for a release mode a new release time. A stop or a
  // release moves the end.
  bool changed = !(v.glide_cents == L.steady_glide) | !(v.glide_target == L.steady_glide_target) | !(r == L.steady_rate);
  if (!folded) {
    for (std::size_t i = 0; i < instrument::mode_count; ++i) {
      if (((L.steady_modes >> i) & 1u) == 0) continue;
      const Mode& m = v.modes[i];
      // Bitwise on purpose: no branch per mode.
      changed |= static_cast<bool>(static_cast<unsigned>(m.pitch.pending) |
                                   static_cast<unsigned>(m.end_frame != L.steady_end[i]) |
                                   (static_cast<unsigned>(m.release_mode) &
                                    static_cast<unsigned>(!(m.released_at == L.steady_released[i]))));
    }
    for (std::size_t i = 0; i < ModeLanes::table_lanes; ++i) {
      if (((L.steady_tables >> i) & 1u) == 0) continue;
      changed |= ctx.wave_tables[v.modes[i].waveform] != L.steady_wave[i];
    }
  }
  if (changed) {
    leave_batch(v, frame);
    L.steady_block = unplanned;
    return false;
  }
  if (!folded) {
    // What the frame-by-frame path leaves behind: the pitch read at this
    // frame and the decay anchored for the next frame.
    for (std::size_t i = 0; i < instrument::mode_count; ++i) {
      if (((L.steady_modes >> i) & 1u) == 0) continue;
      v.modes[i].pitch.cached = true;
      v.modes[i].pitch.last_frame = frame;
    }
  }
  if (!L.steady_batched) {
    L.anchor_phase = L.phase;
    L.anchor_cos = L.cos;
    L.anchor_sin = L.sin;
    L.anchor_amp = L.amp;
    for (std::size_t i = 0; i < ModeLanes::table_lanes; ++i) {
      if (((L.steady_tables >> i) & 1u) != 0) L.anchor_oscillators[i] = *v.modes[i].oscillator;
    }
    L.steady_first = frame;
    const auto frames = static_cast<std::size_t>(block - frame % block);
    run_tables(v, frame, frames, L.steady_table_values.data());
    // A batch in segments runs at once and leaves its lowpass to the frames.
    const bool whole = L.steady_switches == 0;
    L.steady_filtered_ready = v.filter_batch && whole;
    if (L.steady_filtered_ready) {
      const Lowpass& lp = v.lowpass;
      L.steady_filter_from = {lp.x1, lp.x2, lp.y1, lp.y2, lp.b0, lp.b1, lp.b2, lp.a1, lp.a2};
    }
    if (!whole) {
      run_segments(v, frame, frames, L.steady_sums.data());
    } else if (v.defer_batch) {
      // Everything the batch starts from stands; `render_blocks` runs it.
      v.batch_waiting = true;
    } else if (v.filter_batch) {
      run_steady(L, frames, L.steady_sums.data(), &v.lowpass, L.steady_filtered.data());
    } else {
      run_steady(L, frames, L.steady_sums.data());
    }
    L.steady_batched = true;
  }
  if (!folded) served_to(v, frame + 1);
  sum = L.steady_sums[frame - L.steady_first];
  L.steady_next = frame + 1;
  return true;
}

// A few voices' lowpasses through their batches' sums at once, four voices
// to a vector: each lane takes `Lowpass::process`'s operations in its
// order, so each voice's frames are the ones it would give alone, while the
// recursions, a chain of dependent steps for one voice, overlap. More voices
// at once would overlap more, but their records then outgrow the first-level
// cache. Lanes without a voice run on zeros into `spare`.
struct FilterRun {
  const double* in = nullptr;
  double* out = nullptr;
  const std::array<double, 9>* from = nullptr;
};
constexpr std::size_t side_by_side = 4;

VORN_TARGET_CLONES void filter_side_by_side(const std::array<FilterRun, side_by_side>& runs,
                                            std::size_t frames) noexcept {
  constexpr std::size_t w = 4;
  constexpr std::size_t H = side_by_side / w;
  static_assert(side_by_side % w == 0);
  Doubles b0[H], b1[H], b2[H], a1[H], a2[H], s1[H], s2[H], t1[H], t2[H];
  for (std::size_t h = 0; h < H; ++h) {
    for (std::size_t l = 0; l < w; ++l) {
      const std::array<double, 9>& f = *runs[h * w + l].from;
      s1[h][l] = f[0];
      s2[h][l] = f[1];
      t1[h][l] = f[2];
      t2[h][l] = f[3];
      b0[h][l] = f[4];
      b1[h][l] = f[5];
      b2[h][l] = f[6];
      a1[h][l] = f[7];
      a2[h][l] = f[8];
    }
  }
  for (std::size_t k = 0; k < frames; ++k) {
    for (std::size_t h = 0; h < H; ++h) {
      const Doubles v = {runs[h * w + 0].in[k], runs[h * w + 1].in[k], runs[h * w + 2].in[k], runs[h * w + 3].in[k]};
      // The same expression as `Lowpass::process`.
      const Doubles y = b0[h] * v + b1[h] * s1[h] + b2[h] * s2[h] - a1[h] * t1[h] - a2[h] * t2[h];
      s2[h] = s1[h];
      s1[h] = v;
      t2[h] = t1[h];
      t1[h] = y;
      for (std::size_t l = 0; l < w; ++l) runs[h * w + l].out[k] = y[l];
    }
  }
}

// The batches `voices` left waiting: each voice's lanes and sums, then the
// lowpasses of those that filter theirs, side by side.
void run_waiting(std::span<ModalVoice* const> voices) noexcept {
  VORN_INVARIANT(voices.size() <= side_by_side, "more waiting batches than run side by side");
  static constexpr std::array<double, block> zeros{};
  static constexpr std::array<double, 9> rest{};
  std::array<double, block> spare;
  std::array<FilterRun, side_by_side> runs;
  runs.fill(FilterRun{zeros.data(), spare.data(), &rest});
  std::size_t filtered = 0;
  std::size_t frames = 0;
  const auto flush = [&] {
    if (filtered == 0) return;
    filter_side_by_side(runs, frames);
    runs.fill(FilterRun{zeros.data(), spare.data(), &rest});
    filtered = 0;
  };
  // Four four-lane batches of one length run together, else in pairs. With
  // AVX2 or AVX-512 (the same bits as the baseline) they also take their
  // lowpasses beside their lanes; `lowpassed` marks those, by voice.
  std::array<bool, side_by_side> lowpassed{};
#if VORN_MODAL_X86
  const auto fused_for = [&](std::span<ModeLanes* const> Ls) {
    FusedFilter f;
    for (std::size_t i = 0; i < 4; ++i) {
      const bool filters = i < Ls.size() && Ls[i]->steady_filtered_ready;
      f.from[i] = filters ? &Ls[i]->steady_filter_from : &rest;
      f.out[i] = filters ? Ls[i]->steady_filtered.data() : spare.data();
    }
    return f;
  };
#endif
  // A batch run alone takes its lowpass beside its lanes, from where the
  // batch found it.
  const auto run_alone = [&](ModeLanes& L, std::size_t at) {
    const auto n = static_cast<std::size_t>(block - L.steady_first % block);
    if (!L.steady_filtered_ready) {
      run_steady(L, n, L.steady_sums.data());
      return;
    }
    const std::array<double, 9>& f = L.steady_filter_from;
    Lowpass lp;
    lp.x1 = f[0];
    lp.x2 = f[1];
    lp.y1 = f[2];
    lp.y2 = f[3];
    lp.b0 = f[4];
    lp.b1 = f[5];
    lp.b2 = f[6];
    lp.a1 = f[7];
    lp.a2 = f[8];
    run_steady(L, n, L.steady_sums.data(), &lp, L.steady_filtered.data());
    lowpassed[at] = true;
  };
  std::size_t fours = 0;
  for (ModalVoice* v : voices) {
    fours += v->lanes.steady_lanes <= 4 && v->lanes.steady_first == voices.front()->lanes.steady_first ? 1 : 0;
  }
  if (fours == 4) {
    for (ModalVoice* v : voices) v->batch_waiting = false;
    const std::array<ModeLanes*, 4> Ls{&voices[0]->lanes, &voices[1]->lanes, &voices[2]->lanes, &voices[3]->lanes};
    const auto n = static_cast<std::size_t>(block - voices[0]->lanes.steady_first % block);
#if VORN_MODAL_X86
    if (wide_lanes || avx2_lanes) {
      const FusedFilter fused = fused_for(Ls);
      if (wide_lanes) {
        run_4_lanes_quad_wide(Ls, n, &fused);
      } else {
        run_4_lanes_quad_avx2(Ls, n, fused);
      }
      lowpassed.fill(true);
    } else {
      run_4_lanes_quad_narrow(Ls, n);
    }
#else
    run_4_lanes_quad_narrow(Ls, n);
#endif
  }
  // Twelve-lane batches that filter leave their lowpasses to the run side by
  // side below when two or more of them wait: a lowpass is a chain of
  // dependent steps, which one voice's lanes beside it hide only in part, and
  // there one chain serves four voices.
  std::size_t wide_filtered = 0;
  for (ModalVoice* v : voices) wide_filtered += v->lanes.steady_lanes > 8 && v->lanes.steady_filtered_ready ? 1 : 0;
  // A four-lane batch waits for another of its length to run beside.
  ModeLanes* single = nullptr;
  std::size_t single_at = 0;
  for (std::size_t i = 0; i < voices.size() && fours != 4; ++i) {
    ModeLanes& L = voices[i]->lanes;
    VORN_INVARIANT(voices[i]->batch_waiting, "a voice without a waiting batch");
    voices[i]->batch_waiting = false;
    const auto n = static_cast<std::size_t>(block - L.steady_first % block);
    if (L.steady_lanes > 8 && L.steady_filtered_ready && wide_filtered >= 2) {
      run_steady(L, n, L.steady_sums.data());
    } else if (L.steady_lanes > 4) {
      run_alone(L, i);
    } else if (single == nullptr) {
      single = &L;
      single_at = i;
    } else if (single->steady_first == L.steady_first) {
      const std::array<ModeLanes*, 2> Ls{single, &L};
#if VORN_MODAL_X86
      if (wide_lanes || avx2_lanes) {
        const FusedFilter fused = fused_for(Ls);
        if (wide_lanes) {
          run_4_lanes_pair_wide(Ls, n, &fused);
        } else {
          run_4_lanes_pair_avx2(Ls, n, fused);
        }
        lowpassed[single_at] = true;
        lowpassed[i] = true;
      } else {
        run_4_lanes_pair_narrow(Ls, n);
      }
#else
      run_4_lanes_pair_narrow(Ls, n);
#endif
      single = nullptr;
    } else {
      run_alone(*single, single_at);
      single = &L;
      single_at = i;
    }
  }
  if (single != nullptr) run_alone(*single, single_at);
  for (std::size_t i = 0; i < voices.size(); ++i) {
    ModeLanes& L = voices[i]->lanes;
    const auto n = static_cast<std::size_t>(block - L.steady_first % block);
    if (lowpassed[i] || !L.steady_filtered_ready) continue;
    if (filtered != 0 && n != frames) flush();
    frames = n;
    runs[filtered++] = FilterRun{L.steady_sums.data(), L.steady_filtered.data(), &L.steady_filter_from};
  }
  flush();
}

// The sweep's cutoff at `age`; the lowpass is designed anew when it moves.
void sweep_cutoff(CutoffSweepState& cs, Lowpass& lowpass, double age, double r) noexcept {
  float cutoff = cs.fixed;
  if (cs.kind == SweepKind::Sweep) {
    cutoff = age < cs.duration ? cs.glide.level(static_cast<double>(cs.start), static_cast<double>(cs.end),
                                                std::clamp(age / cs.duration, 0.0, 1.0))
                               : cs.end;
  }
  if (!(cutoff == cs.last_cutoff)) {
    if (!(cs.q_db == lowpass.q_db)) {
      lowpass.q_db = cs.q_db;
      lowpass.q = std::pow(10.0, cs.q_db / 20.0);
    }
    lowpass.design(cutoff, r);
    cs.last_cutoff = cutoff;
  }
}

// One frame of the onset noise into `sum`; nothing, not even a zero, once it
// has faded.
void add_onset_noise(OnsetNoiseState& n, double& sum) noexcept {
  if (!(n.level >= 1e-7f)) return;
  const float u = draw(n.state);
  n.p1 += (u - n.p1) * n.k1;
  n.p2 += (n.p1 - n.p2) * n.k2;
  sum += static_cast<double>((n.p1 - n.p2) * n.level);
  n.level *= n.decay;
}

// `add_onset_noise` through `count` frames of `x` in turn, the state in
// locals so that it stays in registers; once faded it stays faded.
void add_onset_noise_block(OnsetNoiseState& n, double* x, std::size_t count) noexcept {
  float level = n.level;
  float p1 = n.p1;
  float p2 = n.p2;
  std::uint32_t state = n.state;
  const float k1 = n.k1;
  const float k2 = n.k2;
  const float decay = n.decay;
  for (std::size_t k = 0; k < count && level >= 1e-7f; ++k) {
    const float u = draw(state);
    p1 += (u - p1) * k1;
    p2 += (p1 - p2) * k2;
    x[k] += static_cast<double>((p1 - p2) * level);
    level *= decay;
  }
  n.level = level;
  n.p1 = p1;
  n.p2 = p2;
  n.state = state;
}

double through_ladder(synth::State& ladder, double x, double t, double age, double released_time, double r) noexcept {
  const std::optional<double> since =
      std::isfinite(released_time) ? std::optional<double>(t - released_time) : std::nullopt;
  return static_cast<double>(ladder.process(x, age, since, r));
}

// The darkening pair, its cutoff falling with age and designed every 32 frames.
double darken(Darkening& dk, double x, double age, double r) noexcept {
  if (dk.counter == 0) {
    const double fc = std::min(std::numbers::sqrt2 / (two_pi * std::sqrt(std::max(age, 1e-4) * dk.k)), 0.45 * r);
    const float fc32 = static_cast<float>(fc);
    for (Lowpass& section : dk.sections) {
      constexpr double q_db = -6.0206;
      if (!(section.q_db == q_db)) {
        section.q_db = q_db;
        section.q = std::pow(10.0, q_db / 20.0);
      }
      section.design(fc32, r);
    }
    dk.counter = 31;
  } else {
    --dk.counter;
  }
  return dk.sections[1].process(dk.sections[0].process(x));
}

float tremble(TremoloState& tr, float y, float r32) noexcept {
  y *= tr.center + tr.depth * static_cast<float>(std::sin(two_pi * tr.phase));
  tr.phase = frac_toward_zero(tr.phase + static_cast<double>(tr.frequency * r32));
  return y;
}

// A voice yet to sound whose block the block path may take all the same:
// no family part, and no end inside the block.
bool starts_in_block(const ModalVoice& v, std::uint64_t first, std::size_t n, const RenderContext& ctx) noexcept {
  if (v.ended() || v.first_frame) return false;
  if (v.strings || v.organ || v.tine || v.piano || v.percussion || v.resonator || v.partials_voice || v.bowed_voice) {
    return false;
  }
  const std::uint64_t last = first + (n - 1);
  return static_cast<double>(last) / ctx.rate < v.end_time;
}

// Such a block's silent frames and the voice's first frame into `out`, as
// `sample` gives them: how many were rendered.
std::size_t start_frames(ModalVoice& v, std::uint64_t first, vorn_base::Frames out, const RenderContext& ctx) noexcept {
  const std::size_t n = out.size();
  const std::size_t silent =
      v.onset_frame <= first ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, v.onset_frame - first));
  if (silent != 0) {
    // Before its onset a frame only reads the level, and at rest a read only
    // marks the frame.
    if (!v.level.moving && !v.level.pending) {
      v.level.cached = true;
      v.level.last_frame = first + (silent - 1);
    } else {
      for (std::size_t k = 0; k < silent; ++k) (void)v.level.value_moving(first + k, ctx.rate);
    }
    std::fill_n(out.begin(), silent, vorn_base::Frame{});
  }
  if (silent == n) return n;
  out[silent] = v.sample(first + silent, ctx);
  return silent + 1;
}

}  // namespace

vorn_base::Frame ModalVoice::sample(std::uint64_t frame, const RenderContext& ctx) noexcept {
  if (state == VoiceState::Ended) return {};
  const double r = ctx.rate;
  const float lvl = level.value_moving(frame, r);
  if (frame < onset_frame) return {};
  const double t = static_cast<double>(frame) / r;
  if (t >= end_time) {
    state = VoiceState::Ended;
    return {};
  }
  if (!first_frame) first_frame = frame;
  bool steady = false;
  double sum = 0.0;
  if (!mix_modes(frame, t, ctx, steady, sum)) return {};
  return shape(t, sum, lvl, ctx);
}

bool ModalVoice::mix_modes(std::uint64_t frame, double t, const RenderContext& ctx, bool& served_steady,
                           double& out) noexcept {
  const double r = ctx.rate;
  const double age = t - onset;
  // Where the phases anchor, if anywhere: asked only where a phase starts.
  const bool anchor = phase_anchor || profile_anchor;
  const double anchor_at = phase_anchor ? *phase_anchor : built_at;
  const auto onset_share = [&] { return onset_fraction > 0.0 ? 1.0 - onset_fraction : -onset_fraction; };
  const auto anchor_applies = [&] {
    return anchor && anchor_at >= static_cast<double>(*first_frame / block * block) / r;
  };
  const bool starting_only = frame < *first_frame + (onset_fraction > 0.0 ? 1u : 0u);

  if (drift && !starting_only) {
    DriftState& dr = *drift;
    if (dr.countdown == 0) {
      dr.advance();
      for (std::size_t i = 0; i < instrument::mode_count; ++i) {
        dr.step[i] = (dr.p2[i] * dr.g - dr.current[i]) / 64.0f;
      }
      dr.countdown = 63;
    } else {
      --dr.countdown;
    }
    for (std::size_t i = 0; i < instrument::mode_count; ++i) dr.current[i] += dr.step[i];
  }
  if (glide_coefficient > 0.0f && !starting_only) glide_cents += (glide_target - glide_cents) * glide_coefficient;

  const float r32 = static_cast<float>(1.0 / r);
  const bool refresh = frame % block == 0 || !flags_ready;
  const std::uint64_t block_start = frame / block * block;
  // A mode whose pitch froze in the first frame's block reads it there at a
  // shifted frame.
  const bool in_first_block = frame / block == *first_frame / block;
  double sum = 0.0;

  std::array<float, ice::source_count> string_outputs{};
  // The modes a family part takes over, found once rather than per mode: a
  // string voice's eight sources (which its detune modulates), its thump and
  // the nine outputs it mixes; an organ voice's key click. `none` is no mode.
  constexpr std::size_t none = instrument::mode_count;
  const std::size_t string_sources = strings ? thump_mode : 0;
  const std::size_t thump = strings ? thump_mode : none;
  const std::size_t mixed = strings ? ice::source_count : 0;
  const std::size_t click_mode =
      organ && organ->profile.click ? static_cast<std::size_t>(organ->profile.click->source) : none;
  VORN_INVARIANT(!strings || ctx.strings != nullptr, "string voice rendered without its strings bank");
  std::array<float, ModeLanes::count> mode_out{};
  std::optional<double> steady_sum;
  // A string's saw reads at its triangle's frequency, read just before: the
  // three pairs lead the string voice's sources.
  const auto plan_sibling = [&](std::size_t i) -> const waveform::Oscillator* {
    constexpr std::size_t paired = 6;
    const bool pair_second = strings && i < paired && i % 2 == 1 && modes[i - 1].oscillator.has_value();
    return pair_second ? &*modes[i - 1].oscillator : nullptr;
  };

  const bool steady = !starting_only && steady_frame(*this, frame, r, ctx, steady_sum);
  served_steady = steady;
  // The modes' Nyquist bound, which a served frame does not read.
  const float nyquist = steady ? 0.0f : nyquist_of(r);
  // A mode's pitch for the frame: its flags at a refresh, its cents and
  // their ratio.
  const auto settle_pitch = [&](Mode& m, std::size_t i) {
    if (refresh) {
      const double block_time = static_cast<double>(block_start) / r;
      const double block_end_time = static_cast<double>(block_start + block) / r;
      const bool anchored_here = anchor && anchor_at >= block_time;
      m.anchored = anchored_here;
      m.modulated = (m.pitch.touched && block_end_time >= m.pitch.start) || anchored_here || i < string_sources;
      if (!flags_ready) m.modulated_frozen = m.modulated;
    }
    std::uint64_t pitch_frame = frame;
    if (m.modulated_frozen && in_first_block) pitch_frame -= *first_frame % block;
    float cents = m.pitch.value_moving(pitch_frame, r) + glide_cents;
    if (drift) cents += drift->current[i];
    if (i < string_sources && strings->profile.detune_modulator && ctx.scope != nullptr) {
      cents += ctx.scope->at(*strings->profile.detune_modulator, pitch_frame);
    }
    if (!m.cents_valid || !(cents == m.cents_last) || m.modulated != m.cents_modulated) {
      const float x = m.modulated ? cents * (1.0f / 1200.0f) : cents / 1200.0f;
      m.cents_ratio = std::exp2(x);
      m.cents_last = cents;
      m.cents_modulated = m.modulated;
      m.cents_valid = true;
    }
  };
  // A string voice's sources all move every frame: their pitches first, in
  // a row, then their read plans, so that the exp2 and log2 calls, independent
  // of one another, overlap rather than each wait behind the rest of a
  // source's frame. A plan is a function of its frequency alone, so making
  // it early leaves every read as it was.
  const bool pitches_first = strings != nullptr && !steady;
  if (pitches_first) {
    for (std::size_t i = 0; i < instrument::mode_count; ++i) {
      Mode& m = modes[i];
      if (m.active && m.sounding && i != thump && i != click_mode) settle_pitch(m, i);
    }
    for (std::size_t i = 0; i < instrument::mode_count && !starting_only; ++i) {
      Mode& m = modes[i];
      if (!m.active || !m.sounding || i == thump || i == click_mode || !m.oscillator) continue;
      if (m.waveform == instrument::computed_sine || !(m.modulated || m.anchored)) continue;
      VORN_INVARIANT(m.waveform <= 3 && ctx.wave_tables[m.waveform] != nullptr, "table mode without its wave table");
      const waveform::WaveTable& wt = *ctx.wave_tables[m.waveform];
      const float f = nyquist_clamp(m.cents_ratio * m.frequency, nyquist);
      const float inc = wt.size_over_rate() * (m.modulated && !m.anchored ? m.frequency * m.cents_ratio : f);
      m.oscillator->read_for(wt, waveform::Oscillator::modulated_frequency(wt, inc), plan_sibling(i));
    }
  }
  // An organ's drawbar sines between refreshes mostly hold their pitch,
  // their increment and their phasor: such a mode takes only the steps the
  // frame path below would take for it, with what is the same for every
  // mode of the frame worked out once.
  const bool held_organ = organ != nullptr && strings == nullptr && !refresh && !starting_only;
  const std::size_t percussion_source =
      held_organ && organ->profile.percussion ? static_cast<std::size_t>(organ->profile.percussion->source) : none;
  const bool gated = held_organ && organ->contacts.has_value();
  const float gate_age = gated ? static_cast<float>(age) : 0.0f;
  const float gate_release = gated ? static_cast<float>(t - released_time) : 0.0f;
  float held_inc = 0.0f;
  // Whether mode i's pitch rests where its ratio was last made and its lane
  // turns by the increment that ratio gives, its phasor built: the frame
  // path then reads the lane's sine as it stands. The increment into
  // `held_inc`.
  const auto organ_mode_holds = [&](const Mode& m, const ModeLanes& L, std::size_t i) {
    if (i == click_mode || m.waveform != instrument::computed_sine || !m.phase_ready) return false;
    if (m.pitch.moving || m.pitch.pending) return false;
    float cents = m.pitch.value + glide_cents;
    if (drift) cents += drift->current[i];
    if (!m.cents_valid || !(cents == m.cents_last) || m.modulated != m.cents_modulated) return false;
    const float ratio = m.cents_ratio;
    held_inc =
        (m.modulated && !m.anchored) ? m.frequency * r32 * ratio : nyquist_clamp(ratio * m.frequency, nyquist) * r32;
    return held_inc == L.turn_inc[i] && L.turn_ready[i] && L.phasor_ready[i];
  };
  const auto organ_held_mode = [&](Mode& m, std::size_t i) {
    // The pitch read marks its frame, as a resting read does.
    std::uint64_t pitch_frame = frame;
    if (m.modulated_frozen && in_first_block) pitch_frame -= *first_frame % block;
    m.pitch.cached = true;
    m.pitch.last_frame = pitch_frame;
    m.ended = frame >= m.end_frame;
    float out = static_cast<float>(lanes.sin[i]);
    if (m.key >= 0 && ctx.wheels != nullptr && ctx.wheel_leaks != nullptr) {
      VORN_INVARIANT(m.key <= 90, "tonewheel key beyond 90");
      const auto k = static_cast<std::size_t>(m.key);
      out = ctx.wheels[k] + wheel_leak * ctx.wheel_leaks[k];
    }
    if (m.ended) return;
    float s = out * amplitude(m, lanes, i, age, frame, r, false);
    if (m.lfo_depth > 0.0f) s *= 1.0f - ctx.motor * m.lfo_depth;
    if (i < organ::drawbar_count && ctx.drawbars != nullptr && i != percussion_source) s *= (*ctx.drawbars)[i];
    if (gated) s *= organ->gate(i, gate_age, gate_release);
    mode_out[i] = s;
    lanes.phase[i] = frac_toward_zero(lanes.phase[i] + static_cast<double>(held_inc));
    turn(lanes, i);
  };
  for (std::size_t i = 0; i < instrument::mode_count && !steady; ++i) {
    Mode& m = modes[i];
    if (!m.active || !m.sounding) continue;
    if (i == thump) {
      if (starting_only) continue;
      m.ended = frame >= m.end_frame;
      // The thump's speed is read once per control block.
      if (!m.cents_valid || frame % block == 0) {
        m.cents_last = m.pitch.value_k(block_start, r);
        m.cents_valid = true;
      }
      string_outputs[i] = strings->noise(ctx.strings_burst, frame, !m.ended, onset_fraction, m.cents_last);
      continue;
    }
    if (i == click_mode) {
      if (starting_only) continue;
      VORN_INVARIANT(!ctx.click_burst.empty(), "organ click rendered without the click burst");
      m.ended = m.ended || frame >= m.end_frame;
      if (!m.cents_valid || frame % block == 0) {
        m.cents_last = m.pitch.value_k(block_start, r);
        m.cents_valid = true;
      }
      mode_out[i] = organ->click(ctx.click_burst, frame, !m.ended, onset_fraction, m.cents_last);
      continue;
    }
    if (held_organ && organ_mode_holds(m, lanes, i)) {
      organ_held_mode(m, i);
      continue;
    }
    if (!pitches_first) settle_pitch(m, i);
    const float ratio = m.cents_ratio;
    const float f = nyquist_clamp(ratio * m.frequency, nyquist);
    const bool table = m.waveform != instrument::computed_sine;
    const waveform::WaveTable* wt = nullptr;
    if (table) {
      VORN_INVARIANT(m.waveform <= 3 && ctx.wave_tables[m.waveform] != nullptr, "table mode without its wave table");
      wt = ctx.wave_tables[m.waveform];
    }
    if (!m.phase_ready) {
      const bool z = m.modulated || anchor_applies();
      const double d = onset_share();
      if (table) {
        const double n = static_cast<double>(wt->size());
        const double start = (z ? 0.0 : static_cast<double>(f) * d * static_cast<double>(wt->size_over_rate())) +
                             m.start_phase * n;
        double p = std::fmod(start, n);
        if (p < 0.0) p += n;
        if (p >= n) p = 0.0;
        waveform::Oscillator osc;
        osc.phase = p;
        m.oscillator = osc;
      } else {
        lanes.phase[i] = non_negative_frac((z ? 0.0 : static_cast<double>(f) * d / r) + m.start_phase);
      }
      m.phase_ready = true;
    }
    if (starting_only) continue;

    m.ended = frame >= m.end_frame;
    float out;
    float inc = 0.0f;
    if (table) {
      VORN_INVARIANT(m.oscillator.has_value(), "table mode without oscillator state");
      const bool free_running = m.modulated && !m.anchored;
      const float inc = wt->size_over_rate() * (free_running ? m.frequency * ratio : f);
      out = m.oscillator->next_with_increment(*wt, frame, m.modulated || m.anchored, f, inc, plan_sibling(i));
    } else {
      inc = (m.modulated && !m.anchored) ? m.frequency * r32 * ratio : f * r32;
      out = phasor_sine(lanes, i, lanes.phase[i], inc, refresh);
    }
    if (m.key >= 0 && ctx.wheels != nullptr && ctx.wheel_leaks != nullptr) {
      VORN_INVARIANT(m.key <= 90, "tonewheel key beyond 90");
      const auto k = static_cast<std::size_t>(m.key);
      out = ctx.wheels[k] + wheel_leak * ctx.wheel_leaks[k];
    }
    if (m.ended) continue;
    float s = out * amplitude(m, lanes, i, age, frame, r, refresh);
    if (m.lfo_depth > 0.0f) s *= 1.0f - ctx.motor * m.lfo_depth;
    if (organ) {
      const bool percussion_mode = organ->profile.percussion && organ->profile.percussion->source == i;
      if (i < organ::drawbar_count && ctx.drawbars != nullptr && !percussion_mode) s *= (*ctx.drawbars)[i];
      if (organ->contacts) {
        s *= organ->gate(i, static_cast<float>(age), static_cast<float>(t - released_time));
      }
    }
    if (i < mixed) {
      string_outputs[i] = s;
    } else {
      mode_out[i] = s;
    }
    if (!table) {
      lanes.phase[i] = frac_toward_zero(lanes.phase[i] + static_cast<double>(inc));
      turn(lanes, i);
    }
  }

  if (tremolo && !tremolo->phase_ready) {
    tremolo->phase =
        anchor_applies() ? 0.0 : non_negative_frac(static_cast<double>(tremolo->frequency) * onset_share() / r);
    tremolo->phase_ready = true;
  }
  if (starting_only) return false;
  if (strings) {
    sum = static_cast<double>(strings->mix(string_outputs, age));
  } else {
    sum = steady_sum ? *steady_sum : mode_sum(mode_out);
  }
  // The block of the first frame is planned from a few frames in, once every
  // lane has its turn and its phasor.
  if (!steady && flags_ready && (frame % block == 0 || (in_first_block && frame == *first_frame + early_plan))) {
    plan_steady(*this, frame, r, ctx);
  }
  flags_ready = true;
  out = sum;
  return true;
}

vorn_base::Frame ModalVoice::shape(double t, double sum, float lvl, const RenderContext& ctx) noexcept {
  const double r = ctx.rate;
  const double age = t - onset;
  if (cutoff_sweep && cutoff_sweep->kind != SweepKind::None) sweep_cutoff(*cutoff_sweep, lowpass, age, r);
  if (onset_noise) add_onset_noise(*onset_noise, sum);

  if (ctx.partials != nullptr && partials_voice) {
    partials::Bank& bank = *ctx.partials;
    if (std::isfinite(released_time) && !bank.released) {
      bank.released = true;
      bank.release_time = released_time;
    }
    bank.bend = static_cast<float>(bend);
    if (!bank.idle()) sum += static_cast<double>(bank.sample(t));
  }
  float side = 0.0f;
  if (ctx.bowed != nullptr && bowed_voice) {
    bowed::Section& section = *ctx.bowed;
    if (std::isfinite(released_time) && !section.released) {
      section.released = true;
      section.release_time = released_time;
    }
    section.bend = static_cast<float>(bend);
    const auto [mid, s] = section.sample(t);
    sum += static_cast<double>(mid);
    side = s;
  }

  double x = sum;
  if (ladder) x = through_ladder(*ladder, x, t, age, released_time, r);
  x = lowpass.process(x);
  if (darkening) x = darken(*darkening, x, age, r);

  float y = static_cast<float>(x);
  if (strings) y = strings->process(*ctx.strings, y, age);
  if (tremolo) y = tremble(*tremolo, y, static_cast<float>(1.0 / r));

  const float e = envelope_sample(t);
  return {(y * pan_left + side) * e * lvl, (y * pan_right - side) * e * lvl};
}

struct ModalVoice::Chunk {
  std::uint64_t first = 0;
  std::size_t n = 0;
  std::size_t k = 0;            // the next frame whose sum is wanted
  std::size_t filtered_to = 0;  // x[0, filtered_to) has been through the lowpass
  bool fuse = false;
  bool may_defer = false;
  bool resume = false;  // frame k's batch has run: read its sum
  std::array<double, block> own_times;
  const double* times = nullptr;  // the frames' times: its own, or another chunk's of the same frames
  std::array<double, block> x;
  std::array<float, block> levels;
};

bool ModalVoice::takes_block(std::uint64_t first, std::size_t n, const RenderContext& ctx) const noexcept {
  // The frame path alone starts a voice's phases, ends it and runs the
  // family parts.
  if (state == VoiceState::Ended || !first_frame || first <= *first_frame) return false;
  if (strings || organ || tine || piano || percussion || resonator || partials_voice || bowed_voice) return false;
  const std::uint64_t last = first + (n - 1);
  return static_cast<double>(last) / ctx.rate < end_time;
}

namespace {

// A chunk's frame times into `own_times` (null: it reads another chunk's)
// and its levels, as the frame path reads them.
[[gnu::always_inline]] inline void chunk_times_and_levels(ModalVoice& v, std::uint64_t first, std::size_t n,
                                                          double r, double* own_times, float* levels) noexcept {
  // Below 2^53 frames a frame number is exact in double precision, and so
  // is its sum with k, which spares a conversion per frame.
  if (own_times != nullptr && first < (std::uint64_t{1} << 53) - block) {
    frame_times(static_cast<double>(first), r, n, own_times);
  } else if (own_times != nullptr) {
    for (std::size_t k = 0; k < n; ++k) own_times[k] = static_cast<double>(first + k) / r;
  }
  if (!v.level.moving && !v.level.pending) {
    // At rest a read only marks the frame.
    std::fill_n(levels, n, v.level.value);
    v.level.cached = true;
    v.level.last_frame = first + (n - 1);
  } else {
    for (std::size_t k = 0; k < n; ++k) levels[k] = v.level.value_moving(first + k, r);
  }
}

// The voice-level stages of a chunk's sums `x`, each through the chunk in
// turn (none reads another's state), into `out`: the lowpass has already
// taken x[0, filtered_to) where `fuse`; `side` is a bowed voice's, frame by
// frame, or null for none; `strings` the bank of a string voice's chain.
[[gnu::always_inline]] inline void voice_stages(ModalVoice& v, double* x, const double* times, const float* levels,
                                                bool fuse, std::size_t filtered_to, const float* side,
                                                vorn_base::Frames out, double r,
                                                const ice::Bank* strings = nullptr) noexcept {
  const std::size_t n = out.size();
  if (v.onset_noise) add_onset_noise_block(*v.onset_noise, x, n);
  if (v.ladder) {
    for (std::size_t k = 0; k < n; ++k)
      x[k] = through_ladder(*v.ladder, x[k], times[k], times[k] - v.onset, v.released_time, r);
  }
  if (fuse) {
    v.lowpass.process_block(std::span<double>(x + filtered_to, n - filtered_to));
  } else if (v.cutoff_sweep && v.cutoff_sweep->kind != SweepKind::None) {
    for (std::size_t k = 0; k < n; ++k) {
      sweep_cutoff(*v.cutoff_sweep, v.lowpass, times[k] - v.onset, r);
      x[k] = v.lowpass.process(x[k]);
    }
  } else {
    v.lowpass.process_block(std::span<double>(x, n));
  }
  if (v.darkening) {
    for (std::size_t k = 0; k < n; ++k) x[k] = darken(*v.darkening, x[k], times[k] - v.onset, r);
  }
  std::array<float, block> y;
  narrow(x, y.data(), n);
  if (strings != nullptr) v.strings->process_block(*strings, y.data(), times, v.onset, n);
  if (v.tremolo) {
    const auto r32 = static_cast<float>(1.0 / r);
    for (std::size_t k = 0; k < n; ++k) y[k] = tremble(*v.tremolo, y[k], r32);
  }
  std::array<float, block> e;
  v.envelope_block(std::span<const double>(times, n), std::span<float>(e.data(), n));
  if (side != nullptr) {
    pan_frames(y.data(), side, e.data(), levels, v.pan_left, v.pan_right, n, out.data());
  } else {
    pan_frames(y.data(), e.data(), levels, v.pan_left, v.pan_right, n, out.data());
  }
}

// `render_block` for a bowed voice.
bool render_bowed(ModalVoice& v, std::uint64_t first, vorn_base::Frames out, const RenderContext& ctx) noexcept {
  // Past its first frame a bowed voice without modes of its own mixes none
  // (the frame path's sum of them is +0 every frame), so its frames are the
  // section's samples through the voice-level stages. The onset noise,
  // added ahead of the section, must be spent (the stages then add none);
  // the frame path starts the voice and ends it.
  if (ctx.bowed == nullptr || v.state == VoiceState::Ended || !v.first_frame || first <= *v.first_frame) return false;
  if (v.strings || v.organ || v.drift || (v.onset_noise && v.onset_noise->level >= 1e-7f)) return false;
  for (const Mode& m : v.modes) {
    if (m.active) return false;
  }
  const double r = ctx.rate;
  if (!(static_cast<double>(first + (out.size() - 1)) / r < v.end_time)) return false;

  // Nothing between the frames moves what the frame path hands the section
  // before each sample.
  bowed::Section& section = *ctx.bowed;
  if (std::isfinite(v.released_time) && !section.released) {
    section.released = true;
    section.release_time = v.released_time;
  }
  section.bend = static_cast<float>(v.bend);
  for (std::size_t from = 0; from < out.size(); from += block) {
    const std::size_t n = std::min<std::size_t>(block, out.size() - from);
    std::array<double, block> times;
    std::array<float, block> levels;
    chunk_times_and_levels(v, first + from, n, r, times.data(), levels.data());
    if (v.glide_coefficient > 0.0f) {
      for (std::size_t k = 0; k < n; ++k) v.glide_cents += (v.glide_target - v.glide_cents) * v.glide_coefficient;
    }
    std::array<double, block> x;
    std::array<float, block> side;
    for (std::size_t k = 0; k < n; ++k) {
      const auto [mid, s] = section.sample(times[k]);
      x[k] = 0.0 + static_cast<double>(mid);
      side[k] = s;
    }
    voice_stages(v, x.data(), times.data(), levels.data(), false, 0, side.data(), out.subspan(from, n), r);
  }
  v.flags_ready = true;
  return true;
}

// `render_block` for a string voice. Its eight sources all move every frame
// under the detune, so no plan serves them; a chunk takes the frame path's
// steps source by source rather than frame by frame through the sources.
// Each source's state is its own, so the order between them changes no
// result, and what they share (the frame times, the detune, the level) is
// read once a frame rather than once a source. A saw takes its triangle's
// plan wherever the frame path would: a plan depends on its frequency and
// the table's planning figures alone.
bool render_strings(ModalVoice& v, std::uint64_t first, vorn_base::Frames out, const RenderContext& ctx) noexcept {
  const std::size_t total = out.size();
  const double r = ctx.rate;
  // The frame path alone starts a voice (its first block reads shifted
  // pitch frames), ends it, drifts and glides its pitch and reads the
  // tonewheels.
  if (v.plain_frames || v.state == VoiceState::Ended || !v.first_frame || !v.flags_ready) return false;
  if (first / block <= *v.first_frame / block) return false;
  if (!(static_cast<double>(first + (total - 1)) / r < v.end_time)) return false;
  if (v.drift || v.glide_coefficient > 0.0f || v.organ || v.tine || v.piano || v.percussion || v.resonator ||
      v.partials_voice || v.bowed_voice || ctx.strings == nullptr || ctx.wheels != nullptr) {
    return false;
  }
  if (v.tremolo && !v.tremolo->phase_ready) return false;
  // An anchor at or after a refresh anchors the modes of its block.
  const bool anchor = v.phase_anchor || v.profile_anchor;
  const double anchor_at = v.phase_anchor ? *v.phase_anchor : v.built_at;
  if (anchor && anchor_at >= static_cast<double>(first / block * block) / r) return false;
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    const Mode& m = v.modes[i];
    if (!m.active || !m.sounding || i == thump_mode) continue;
    if (i > thump_mode || !m.phase_ready || m.anchored || !m.modulated) return false;
    if (m.waveform == instrument::computed_sine) continue;
    if (m.waveform > 3 || ctx.wave_tables[m.waveform] == nullptr || !m.oscillator) return false;
  }

  ModeLanes& L = v.lanes;
  const std::optional<std::size_t> detune = v.strings->profile.detune_modulator;
  const bool detuned = detune && ctx.scope != nullptr;
  const float r32 = static_cast<float>(1.0 / r);
  for (std::size_t from = 0; from < total;) {
    const std::uint64_t start = first + from;
    const std::size_t n = std::min<std::size_t>(total - from, block - start % block);
    // Only a chunk's first frame can open a control block.
    const bool refresh = start % block == 0;
    const std::uint64_t block_start = start / block * block;
    std::array<double, block> times;
    std::array<float, block> levels;
    chunk_times_and_levels(v, start, n, r, times.data(), levels.data());
    std::array<float, block> shift{};
    if (detuned) {
      for (std::size_t k = 0; k < n; ++k) shift[k] = ctx.scope->at(*detune, start + k);
    }
    std::array<std::array<float, ice::source_count>, block> outs{};
    // The plans a triangle read in this chunk, for its saw.
    std::array<waveform::WaveTable::Read, block> pair_reads;
    const waveform::WaveTable* pair_table = nullptr;
    for (std::size_t i = 0; i < thump_mode; ++i) {
      Mode& m = v.modes[i];
      const waveform::WaveTable* paired = pair_table;
      pair_table = nullptr;
      if (!m.active || !m.sounding) continue;
      if (refresh) {
        m.anchored = false;
        m.modulated = true;
      }
      // The pitches first: the chunk's cents, then every frame's exp2 in
      // vector lanes with the library's bits (under the detune nearly every
      // frame needs its own), then the frame path's choice of which ratio a
      // frame takes. The mode's cents in locals, stored back after.
      std::array<float, block> ratios;
      {
        std::array<float, block> cents_at;
        for (std::size_t k = 0; k < n; ++k) {
          float cents = m.pitch.value_moving(start + k, r) + v.glide_cents;
          if (detuned) cents += shift[k];
          cents_at[k] = cents;
        }
        std::array<float, block> powers;
        std::array<float, block> octaves;
        for (std::size_t k = 0; k < n; ++k) octaves[k] = cents_at[k] * (1.0f / 1200.0f);
        exact::exp2_lanes(octaves.data(), powers.data(), n);
        bool valid = m.cents_valid;
        bool was_modulated = m.cents_modulated;
        float last = m.cents_last;
        float ratio = m.cents_ratio;
        for (std::size_t k = 0; k < n; ++k) {
          const float cents = cents_at[k];
          if (!valid || !(cents == last) || m.modulated != was_modulated) {
            ratio = powers[k];
            last = cents;
            was_modulated = m.modulated;
            valid = true;
          }
          ratios[k] = ratio;
        }
        m.cents_valid = valid;
        m.cents_modulated = was_modulated;
        m.cents_last = last;
        m.cents_ratio = ratio;
      }
      const auto level_of = [&](float out, std::size_t k) {
        float s = out * amplitude(m, L, i, times[k] - v.onset, start + k, r, refresh && k == 0);
        if (m.lfo_depth > 0.0f) s *= 1.0f - ctx.motor * m.lfo_depth;
        return s;
      };
      if (m.waveform == instrument::computed_sine) {
        for (std::size_t k = 0; k < n; ++k) {
          const float inc = m.frequency * r32 * ratios[k];
          const float out = phasor_sine(L, i, L.phase[i], inc, refresh && k == 0);
          m.ended = start + k >= m.end_frame;
          if (m.ended) continue;
          outs[k][i] = level_of(out, k);
          L.phase[i] = frac_toward_zero(L.phase[i] + static_cast<double>(inc));
          turn(L, i);
        }
        continue;
      }
      const waveform::WaveTable& wt = *ctx.wave_tables[m.waveform];
      waveform::Oscillator& osc = *m.oscillator;
      const double size = static_cast<double>(wt.size());
      const float over = wt.size_over_rate();
      const float per_increment = 1.0f / over;  // the plan's frequency per unit of increment
      const bool from_pair = i < 6 && i % 2 == 1 && paired != nullptr && paired->plans_as(wt);
      const bool leads_pair = i < 6 && i % 2 == 0;
      // Then the increments and plans, whose log2 likewise overlap; the plan
      // held in a local, where the reads find it.
      std::array<float, block> incs;
      std::array<waveform::WaveTable::Read, block> own_reads;
      waveform::WaveTable::Read* reads = leads_pair ? pair_reads.data() : own_reads.data();
      {
        std::array<float, block> frequencies;
        for (std::size_t k = 0; k < n; ++k) {
          const float inc = over * (m.frequency * ratios[k]);
          incs[k] = inc;
          frequencies[k] = per_increment * inc;
        }
        // A saw's plans mostly come from its triangle: only a lone source
        // takes every frame's logarithm, in lanes, ahead of its plans.
        std::array<float, block> logs;
        if (!from_pair) {
          std::array<float, block> ratios_to_table;
          for (std::size_t k = 0; k < n; ++k) ratios_to_table[k] = wt.table_ratio(frequencies[k]);
          exact::log2_lanes(ratios_to_table.data(), logs.data(), n);
        }
        waveform::WaveTable::Read read = osc.read;
        const waveform::WaveTable* read_table = osc.read_table;
        for (std::size_t k = 0; k < n; ++k) {
          const float frequency = frequencies[k];
          const auto bits = std::bit_cast<std::uint32_t>(frequency);
          if (read_table != &wt || bits != std::bit_cast<std::uint32_t>(read.frequency)) {
            if (!from_pair) {
              read = wt.plan(frequency, logs[k]);
            } else {
              read = bits == std::bit_cast<std::uint32_t>(pair_reads[k].frequency) ? pair_reads[k] : wt.plan(frequency);
            }
            read_table = &wt;
          }
          reads[k] = read;
        }
        osc.read = read;
        osc.read_table = read_table;
      }
      osc.lanes_active = false;
      double phase = osc.phase;
      for (std::size_t k = 0; k < n; ++k) {
        const float out = wt.sample(phase, reads[k]);
        phase = waveform::detail::wrap(phase + static_cast<double>(incs[k]), size);
        m.ended = start + k >= m.end_frame;
        if (m.ended) continue;
        outs[k][i] = level_of(out, k);
      }
      osc.phase = phase;
      if (leads_pair) pair_table = &wt;
    }
    Mode& thump = v.modes[thump_mode];
    if (thump.active && thump.sounding) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t frame = start + k;
        thump.ended = frame >= thump.end_frame;
        // The thump's speed is read once per control block.
        if (!thump.cents_valid || frame % block == 0) {
          thump.cents_last = thump.pitch.value_k(block_start, r);
          thump.cents_valid = true;
        }
        outs[k][thump_mode] =
            v.strings->noise(ctx.strings_burst, frame, !thump.ended, v.onset_fraction, thump.cents_last);
      }
    }
    std::array<double, block> x;
    v.strings->mix_block(outs.data(), times.data(), v.onset, x.data(), n);
    // A refresh drops any plan, as the frame path's does.
    if (refresh) L.steady_block = unplanned;
    voice_stages(v, x.data(), times.data(), levels.data(), false, 0, nullptr, out.subspan(from, n), r, ctx.strings);
    from += n;
  }
  return true;
}

}  // namespace

bool ModalVoice::render_block(std::uint64_t first, vorn_base::Frames out, const RenderContext& ctx) noexcept {
  if (out.empty()) return true;
  if (bowed_voice) return render_bowed(*this, first, out, ctx);
  if (strings) return render_strings(*this, first, out, ctx);
  std::size_t from = 0;
  if (!takes_block(first, out.size(), ctx)) {
    if (!starts_in_block(*this, first, out.size(), ctx)) return false;
    // The voice's first frame starts its phases, which only the frame path
    // does; the block path takes every frame after it.
    from = start_frames(*this, first, out, ctx);
    for (std::size_t k = from; k < out.size(); k += block) {
      const std::size_t n = std::min<std::size_t>(block, out.size() - k);
      render_chunk(first + k, out.subspan(k, n), ctx);
    }
    return true;
  }
  for (std::size_t k = 0; k < out.size(); k += block) {
    const std::size_t n = std::min<std::size_t>(block, out.size() - k);
    render_chunk(first + k, out.subspan(k, n), ctx);
  }
  return true;
}

void ModalVoice::render_blocks(std::uint64_t first, std::span<BlockTask> tasks) noexcept {
  // A few voices go chunk by chunk together: each up to its batch,
  // the batches side by side, then each voice's rest.
  std::array<BlockTask*, side_by_side> group;
  std::size_t count = 0;
  const auto render_group = [&] {
    std::array<Chunk, side_by_side> chunks;
    std::array<ModalVoice*, side_by_side> waiting;
    for (std::size_t k = 0;; k += block) {
      std::size_t waits = 0;
      bool any = false;
      // The voices' frame times are the same at one rate: the longest
      // chunk's serve every other.
      std::size_t longest = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (k < group[i]->out.size() && (longest == count || group[i]->out.size() > group[longest]->out.size())) {
          longest = i;
        }
      }
      if (longest != count) {
        BlockTask& t = *group[longest];
        t.voice->chunk_open(chunks[longest], first + k, std::min<std::size_t>(block, t.out.size() - k), *t.context);
      }
      for (std::size_t i = 0; i < count; ++i) {
        BlockTask& t = *group[i];
        if (k >= t.out.size()) continue;
        any = true;
        const std::size_t n = std::min<std::size_t>(block, t.out.size() - k);
        if (i != longest) {
          const bool same_rate = t.context->rate == group[longest]->context->rate;
          t.voice->chunk_open(chunks[i], first + k, n, *t.context, same_rate ? chunks[longest].times : nullptr);
        }
        chunks[i].may_defer = true;
        if (t.voice->chunk_modes(chunks[i], *t.context)) waiting[waits++] = t.voice;
      }
      if (!any) break;
      run_waiting(std::span<ModalVoice* const>(waiting.data(), waits));
      for (std::size_t i = 0; i < count; ++i) {
        BlockTask& t = *group[i];
        if (k >= t.out.size()) continue;
        const bool stopped = t.voice->chunk_modes(chunks[i], *t.context);
        VORN_INVARIANT(!stopped, "a chunk stopped at a second batch");
        t.voice->chunk_close(chunks[i], t.out.subspan(k, chunks[i].n), *t.context);
      }
    }
    count = 0;
  };
  for (BlockTask& t : tasks) {
    t.rendered = t.out.empty() || t.voice->takes_block(first, t.out.size(), *t.context);
    if (!t.rendered && starts_in_block(*t.voice, first, t.out.size(), *t.context)) {
      // A voice that starts inside the block goes alone: its frames after
      // the first do not follow the others' chunks.
      t.rendered = t.voice->render_block(first, t.out, *t.context);
      continue;
    }
    if (!t.rendered || t.out.empty()) continue;
    group[count++] = &t;
    if (count == side_by_side) render_group();
  }
  if (count != 0) render_group();
}

void ModalVoice::render_chunk(std::uint64_t first, vorn_base::Frames out, const RenderContext& ctx) noexcept {
  Chunk c;
  chunk_open(c, first, out.size(), ctx);
  chunk_modes(c, ctx);
  chunk_close(c, out, ctx);
}

void ModalVoice::chunk_open(Chunk& c, std::uint64_t first, std::size_t n, const RenderContext& ctx,
                            const double* shared_times) noexcept {
  const double r = ctx.rate;
  VORN_INVARIANT(n <= block, "a chunk longer than a control block");
  c.first = first;
  c.n = n;
  c.k = 0;
  c.filtered_to = 0;
  c.may_defer = false;
  c.resume = false;
  // A chunk beside others over the same frames reads their times.
  c.times = shared_times != nullptr ? shared_times : c.own_times.data();
  chunk_times_and_levels(*this, first, n, r, shared_times != nullptr ? nullptr : c.own_times.data(), c.levels.data());
  // With nothing between the sums and the lowpass (no ladder, no sweep, the
  // onset noise spent), a batch filters its sums as it makes them; the
  // lowpass is brought up to each frame that may start one, and takes the
  // filtered frames only while it stands where the batch had it.
  c.fuse = !ladder && !(cutoff_sweep && cutoff_sweep->kind != SweepKind::None) &&
           (!onset_noise || !(onset_noise->level >= 1e-7f));
}

bool ModalVoice::chunk_modes(Chunk& c, const RenderContext& ctx) noexcept {
  // The modes frame by frame, except that the rest of a planned control
  // block only reads its sums: between frames nothing but the glide can move
  // what the plan was made from, and a glide at rest stays put.
  ModeLanes& L = lanes;
  const std::uint64_t first = c.first;
  const std::size_t n = c.n;
  std::array<double, block>& x = c.x;
  while (c.k < n) {
    const std::uint64_t frame = first + c.k;
    bool steady = false;
    if (c.resume) {
      VORN_INVARIANT(!batch_waiting, "a chunk resumed before its batch ran");
      c.resume = false;
      steady = true;
      x[c.k] = L.steady_sums[frame - L.steady_first];
    } else {
      if (c.fuse && c.filtered_to < c.k) {
        lowpass.process_block(std::span<double>(x.data() + c.filtered_to, c.k - c.filtered_to));
        c.filtered_to = c.k;
      }
      filter_batch = c.fuse;
      defer_batch = c.may_defer;
      double sum = 0.0;
      const bool mixed = mix_modes(frame, c.times[c.k], ctx, steady, sum);
      filter_batch = false;
      defer_batch = false;
      VORN_INVARIANT(mixed, "a block frame that only starts the phases");
      if (batch_waiting) {
        c.resume = true;
        c.may_defer = false;
        return true;
      }
      x[c.k] = sum;
    }
    const std::size_t k = ++c.k;
    if (!steady) continue;
    const std::uint64_t run_end = std::min<std::uint64_t>(first + n, (frame / block + 1) * block);
    std::uint64_t f = frame + 1;
    if (glide_coefficient > 0.0f) {
      for (; f < run_end; ++f) {
        const float g = glide_cents + (glide_target - glide_cents) * glide_coefficient;
        if (!(g == L.steady_glide)) break;
        glide_cents = g;
      }
    } else {
      f = run_end;
    }
    // The frames take the batch's filtered sums where its lowpass stands,
    // else its sums.
    const auto from = static_cast<std::size_t>(frame - L.steady_first);
    const auto to = static_cast<std::size_t>(f - L.steady_first);
    if (c.fuse && c.filtered_to + 1 == k && batch_filter_stands(L, lowpass, from)) {
      std::copy(L.steady_filtered.begin() + from, L.steady_filtered.begin() + to, x.begin() + (k - 1));
      set_filter_taps(lowpass, batch_filter_taps(L, to));
      c.filtered_to = static_cast<std::size_t>(f - first);
    } else {
      std::copy(L.steady_sums.begin() + from + 1, L.steady_sums.begin() + to, x.begin() + k);
    }
    if (f == frame + 1) continue;
    for (std::size_t i = 0; i < instrument::mode_count; ++i) {
      if (((L.steady_modes >> i) & 1u) == 0) continue;
      modes[i].pitch.cached = true;
      modes[i].pitch.last_frame = f - 1;
    }
    served_to(*this, f);
    L.steady_next = f;
    c.k = static_cast<std::size_t>(f - first);
  }
  return false;
}

void ModalVoice::chunk_close(Chunk& c, vorn_base::Frames out, const RenderContext& ctx) noexcept {
  VORN_INVARIANT(out.size() == c.n && c.k == c.n, "a chunk closed before its sums");
  voice_stages(*this, c.x.data(), c.times, c.levels.data(), c.fuse, c.filtered_to, nullptr, out, ctx.rate);
}

}  // namespace vorn_dsp
