#include "dsp/chain/src/plate.h"

#include <algorithm>
#include <numbers>
#include <utility>

#include "base/src/invariant.h"
#include "base/src/lanes.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"
#include "dsp/chain/src/coefficients.h"

// GCC's predictive commoning moves the block path's memory reads into
// registers, where they spill; clang has no such pass to turn off.
#if defined(__clang__)
#define VORN_NO_PREDICTIVE_COMMONING
#else
#define VORN_NO_PREDICTIVE_COMMONING [[gnu::optimize("no-predictive-commoning")]]
#endif

namespace vorn_dsp::chain::plate {

namespace {

constexpr std::array<double, 8> line_seconds{0.0071, 0.0089, 0.0107, 0.0124, 0.0143, 0.0161, 0.0187, 0.0213};
constexpr std::array<double, 8> corners{53, 348, 813, 2148, 2332, 4504, 4549, 4577};
constexpr std::array<double, 8> tank_scale{0.92, 0.97, 1.03, 0.95, 1.06, 1.0, 0.94, 1.08};
constexpr std::array<double, 8> allowance{0.0007268120957957393, 0.0007155111769526429, 0.0007026782870739603,
                                          0.0007199631855341278, 0.0006965420546134051, 0.0007089987448632204,
                                          0.0007222231144152735, 0.0006925497311169539};
constexpr std::array<double, 8> input_sign{1, 1, -1, 1, -1, -1, 1, -1};
constexpr double q = 0.7071067811865476;
constexpr const auto& signs = coefficients::hadamard_signs;

std::size_t nearest(double x) noexcept { return vorn_base::to_usize(std::round(x)); }

// A ring of the smallest power of two of at least `len` samples.
util::DelayLine ring_of(std::size_t len) { return util::DelayLine(len >= 12 ? len - 12 : 0); }

std::array<std::size_t, 8> line_lengths(double rate) noexcept {
  std::array<std::size_t, 8> l{};
  for (std::size_t k = 0; k < 8; ++k) {
    l[k] = nearest(rate * line_seconds[k]);
    if (l[k] < 3) l[k] = 2;
  }
  return l;
}

std::array<util::DelayLine, 8> make_lines(const std::array<std::size_t, 8>& l) {
  auto line = [&](std::size_t k) { return ring_of(l[k] + 6); };
  return {line(0), line(1), line(2), line(3), line(4), line(5), line(6), line(7)};
}

double allpass_coefficient(double hz, double rate) noexcept {
  const double t = std::tan(std::numbers::pi * std::min(hz, 0.45 * rate) / rate);
  return (1.0 - t) / (1.0 + t);
}

std::uint32_t fade_frames(double rate) noexcept { return vorn_base::to_u32(std::clamp(0.03 * rate, 0.0, 4294967295.0)); }

}  // namespace

Plate::Plate(std::span<const double> values, const vorn_base::ProcessSpec& spec)
    : predelay_line_(ring_of(vorn_base::to_usize(std::ceil(0.15 * spec.rate)) + 8)),
      lines_(make_lines(line_lengths(spec.rate))),
      rate_(spec.rate) {
  VORN_INVARIANT(values.size() >= Count, "a plate is built from six values");
  for (std::size_t i = 0; i < Count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  lengths_ = line_lengths(spec.rate);
  low_cut_.coefficients = util::rbj(biquad::FilterType::Highpass, spec.rate, std::min(values[LowCut], 0.45 * spec.rate), q, 0.0);
  top_.coefficients = util::rbj(biquad::FilterType::Lowpass, spec.rate, std::min(0.45 * spec.rate, 12000.0), q, 0.0);
  predelay_now_ = predelay_next_ = predelay_samples();
  for (std::size_t b = 0; b < 8; ++b) {
    for (std::size_t s = 0; s < 8; ++s) {
      diffusers_.coefficient[s][b] = allpass_coefficient(corners[s], spec.rate);
      tank_.coefficient[s][b] = allpass_coefficient(corners[s] * tank_scale[b], spec.rate);
    }
  }
  derive();
}

std::size_t Plate::predelay_samples() const noexcept {
  return std::min(nearest(rate_ * smooth_[Predelay].current), predelay_line_.len() - 6);
}

void Plate::set(std::size_t param, double value) noexcept {
  if (param < Count) smooth_[param].target = value;
}

void Plate::derive() noexcept {
  const double decay = std::max(smooth_[Decay].current, 0.05);
  const double decay_hf = decay * std::max(1.0 - 0.9 * std::clamp(smooth_[Damping].current, 0.0, 1.0), 0.05);
  const double f = std::tan(std::numbers::pi * std::min(smooth_[DampingHz].current, 0.45 * rate_) / rate_);
  for (std::size_t k = 0; k < 8; ++k) {
    const double t = static_cast<double>(lengths_[k]) / rate_ + allowance[k];
    const double g_dc = std::pow(10.0, -3.0 * t / decay);
    const double g_hf = std::pow(10.0, -3.0 * t / decay_hf);
    shelves_.b0[k] = (g_dc * f + g_hf) / (1.0 + f);
    shelves_.b1[k] = (g_dc * f - g_hf) / (1.0 + f);
    shelves_.a1[k] = (f - 1.0) / (f + 1.0);
  }
  gain_ = 1.134 * std::pow(2.0 / std::max(smooth_[Decay].current, 0.2), 0.25) / 2.8284271247461903;
  low_cut_.coefficients =
      util::rbj(biquad::FilterType::Highpass, rate_, std::min(smooth_[LowCut].current, 0.45 * rate_), q, 0.0);
}

void Plate::control() noexcept {
  const bool moving = smooth_[Decay].moving() || smooth_[Damping].moving() || smooth_[DampingHz].moving() ||
                      smooth_[LowCut].moving();
  for (util::Smooth& s : smooth_) s.advance(16);
  if (moving) derive();
  const std::size_t samples = predelay_samples();
  if (fade_ == 0 && samples != predelay_now_) {
    predelay_next_ = samples;
    fade_ = fade_frames(rate_);
  }
}

void Plate::tick() noexcept {
  if (util::control_due(countdown_)) control();
}

bool Banks::still() const noexcept {
  for (std::size_t s = 0; s < 8; ++s)
    for (std::size_t b = 0; b < 8; ++b)
      if (x1[s][b] != 0.0 || y1[s][b] != 0.0) return false;
  return true;
}

void Plate::process(float& left, float& right) noexcept { frame(left, right); }

[[gnu::always_inline]] inline void Plate::frame(float& left, float& right) noexcept {
  tick();
  const float m = (left + right) * 0.5f;
  const auto cut = static_cast<float>(low_cut_.process(m));
  const auto topped = static_cast<float>(top_.process(cut));
  predelay_line_.write(topped);

  const std::size_t mask = predelay_line_.mask();
  double x = predelay_line_.at_age(std::min(predelay_now_, mask));
  if (fade_ > 0) {
    const double n = static_cast<double>(std::max<std::uint32_t>(fade_frames(rate_), 1));
    const double w = 1.0 - static_cast<double>(fade_) / n;
    const double b = predelay_line_.at_age(std::min(predelay_next_, mask));
    x = x + w * (b - x);
    if (--fade_ == 0) predelay_now_ = predelay_next_;
  }

  // Diffuser banks in series, one frame apart: bank j hears what bank j - 1
  // gave the frame before, so all eight run side by side.
  // The tank's banks run beside them: neither hears the other this frame.
  alignas(32) std::array<double, 8> v{};
  v[0] = x;
  for (std::size_t j = 1; j < 8; ++j) v[j] = links_[j - 1];
  alignas(32) std::array<double, 8> y{};
  for (std::size_t k = 0; k < 8; ++k) y[k] = lines_[k].at_age(lengths_[k] - 1);
  step_both(diffusers_, v, tank_, y);
  links_ = v;
  const double d = links_[7];
  shelves_.step(y);

  // The Hadamard mix: column j adds or takes y[j] from every row in turn.
  const double h = 0.5 * d;
  alignas(32) std::array<double, 8> sum{};
  for (std::size_t j = 0; j < 8; ++j)
    for (std::size_t k = 0; k < 8; ++k) sum[k] += signs[j][k] * y[j];
  for (std::size_t k = 0; k < 8; ++k)
    lines_[k].write(static_cast<float>(0.35355339059327373 * sum[k] + input_sign[k] * h));

  const double s = y[0] + y[1] + y[2] + y[3] + y[4] + y[5] + y[6] + y[7];
  const double a = y[0] - y[1] + y[2] - y[3] + y[4] - y[5] + y[6] - y[7];
  const double mid = (s + a) * 0.5 * gain_;
  const double side = (s - a) * 0.5 * gain_ * smooth_[Width].current;
  left = static_cast<float>(mid + side);
  right = static_cast<float>(mid - side);
}

namespace {

using util::Lane4;
using Float4 = float __attribute__((vector_size(16)));

// The frames one stage runs at most, and the fewest worth its set-up (more
// than the 35 steps the diffusers' lanes start in). A stage is never
// longer than the shortest line, so that every line read it takes was
// written before it.
constexpr std::size_t most_frames = 256;
constexpr std::size_t fewest_frames = 36;

[[gnu::always_inline]] inline void load(Lane4& v, const double* from) noexcept { std::memcpy(&v, from, sizeof v); }
[[gnu::always_inline]] inline void store(double* to, const Lane4& v) noexcept { std::memcpy(to, &v, sizeof v); }

// Zero in every lane strictly between -1e-30 and 1e-30, as step_both flushes
// (-0.0 becomes 0.0, NaN stays). Two compares side by side keep the
// integer domain, and its crossing delays, off each section's recurrence.
[[gnu::always_inline]] inline void flush(Lane4& y) noexcept {
  const Lane4 zero{};
  y = (y < 1e-30 && y > -1e-30) ? zero : y;
}

// One all-pass section of four lanes as step_both runs it: input x, last
// output q and last input p.
[[gnu::always_inline]] inline void section(Lane4& y, const Lane4& c, const Lane4& x, const Lane4& q,
                                           const Lane4& p) noexcept {
  y = c * (x + q) - p;
  flush(y);
}

// An open run computes its sections without the flush and keeps the least
// magnitude they give. Where that stays at or above 1e-30 every flush would
// have left its value as it was, so the outputs are the flushed run's, bit
// for bit, and each section's recurrence is three steps shorter.
// low = the lesser of low and y's magnitude, lane by lane (NaN leaves low).
[[gnu::always_inline]] inline void keep_least(Lane4& low, const Lane4& y) noexcept {
  using Bits = std::int64_t __attribute__((vector_size(32)));
  const Lane4 magnitude = reinterpret_cast<Lane4>(reinterpret_cast<Bits>(y) & 0x7fffffffffffffff);
  low = magnitude < low ? magnitude : low;
}
// The same for one step's eight section outputs, taken as a tree so that
// the steps share only the last comparison.
[[gnu::always_inline]] inline void keep_least(Lane4& low, const std::array<Lane4, 8>& y) noexcept {
  Lane4 a[4];
  for (std::size_t i = 0; i < 4; ++i) {
    using Bits = std::int64_t __attribute__((vector_size(32)));
    a[i] = reinterpret_cast<Lane4>(reinterpret_cast<Bits>(y[2 * i]) & 0x7fffffffffffffff);
    keep_least(a[i], y[2 * i + 1]);
  }
  a[0] = a[1] < a[0] ? a[1] : a[0];
  a[2] = a[3] < a[2] ? a[3] : a[2];
  a[0] = a[2] < a[0] ? a[2] : a[0];
  low = a[0] < low ? a[0] : low;
}

// Whether an open run gave the flushed run's bits: no magnitude in `low`
// below 1e-30 and no NaN among the sections' last outputs `q`. A NaN stays
// in a section's last output from its frame on, and where none arose the
// least magnitudes are exact.
[[gnu::always_inline]] inline bool clear_of_flushes(const Lane4& low, const Lane4 (&q)[8]) noexcept {
  auto numbers = q[0] == q[0];
  for (std::size_t s = 1; s < 8; ++s) numbers = numbers & (q[s] == q[s]);
  const auto tiny = low < 1e-30;
  return ((tiny[0] | tiny[1] | tiny[2] | tiny[3]) == 0) && ((numbers[0] & numbers[1] & numbers[2] & numbers[3]) != 0);
}

// Stages that run a network's sections with their flushes after a stage
// whose open run came within the threshold, before trying open again: a
// decaying or silent tail stays near it, and each failed try costs a run.
constexpr std::uint32_t flushing_stages = 64;

// A network run open, or with its flushes where a run came within the
// threshold in the last flushing_stages stages: `run(open)` returns whether
// an open run gave the flushed run's bits.
// Each run is built once for open and once for flushed.
template <class Run>
[[gnu::always_inline]] inline void run_open_or_flushed(std::uint32_t& flushing, Run&& run) noexcept {
  if (flushing == 0) {
    if (run(true)) return;
    flushing = flushing_stages + 1;
  }
  --flushing;
  run(false);
}

// The steps of a run of skewed sections: the first stretch, where lanes
// start one by one, the middle, and the last, where they finish.
enum class Stretch { first, middle, last };

// f.template operator()<i>() for i = 0 .. n - 1, in order.
template <std::size_t n, class F>
[[gnu::always_inline]] inline void each(F&& f) noexcept {
  [&]<std::size_t... i>(std::index_sequence<i...>) __attribute__((always_inline)) {
    (f.template operator()<i>(), ...);
  }(std::make_index_sequence<n>{});
}

}  // namespace

bool Plate::settled() const noexcept {
  if (fade_ != 0 || predelay_samples() != predelay_now_) return false;
  return std::none_of(smooth_.begin(), smooth_.end(), [](const util::Smooth& s) { return s.moving(); });
}

// Frames that no setting changes, each pass over all of them: the tank's
// reads and sections, which hear nothing of this stage's input (a stage
// never reaches a sample it writes); the input cuts beside the shelves, two
// recurrences of one step a frame whose latencies hide each other's; the
// predelay; the diffusers; then the mix, the writes and the output. Every
// value sees the frame path's operations in its order. The state is kept
// only when every output is finite, so that the frame path can find the
// frame that is not.
// Predictive commoning would carry the tank's and the diffusers' last
// inputs from step to step in registers, where they spill; they are meant
// to be read from memory.
[[gnu::always_inline]] VORN_NO_PREDICTIVE_COMMONING inline bool
Plate::staged(float* left, float* right, std::size_t c) noexcept {
  // The tank's reads as the frame path takes them after each write (a stage
  // never reaches a sample it writes): each line's c samples, oldest first,
  // turned into frames of eight lines; read in the ring where they do not
  // wrap, else copied out of it. Frames past c, up to whole vectors, are
  // what follows them there (silence in a copy), and no section reads them.
  const std::size_t padded = (c + 3) / 4 * 4;
  alignas(32) std::array<std::array<float, most_frames>, 8> ahead;
  std::array<const float*, 8> reads;
  for (std::size_t k = 0; k < 8; ++k) {
    const util::DelayLine& line = lines_[k];
    const std::size_t start = (line.position() - lengths_[k]) & line.mask();
    if (start + padded <= line.len()) {
      reads[k] = line.data() + start;
      continue;
    }
    line.ages(lengths_[k] - 1, std::span(ahead[k]).first(c));
    std::fill(ahead[k].begin() + static_cast<std::ptrdiff_t>(c), ahead[k].begin() + static_cast<std::ptrdiff_t>(padded),
              0.0f);
    reads[k] = ahead[k].data();
  }
  alignas(32) std::array<std::array<double, 8>, most_frames> y;
  alignas(32) std::array<std::array<double, 8>, most_frames> z;
  Ends tanked;
  // One run of the tank over the stage, open or with its flushes; false
  // where an open run came within the threshold.
  auto tank_run = [&](bool open) __attribute__((always_inline)) {
  for (std::size_t j = 0; j < padded; j += 4) {
#pragma GCC unroll 2
    for (std::size_t o = 0; o < 8; o += 4) {
      Lane4 r[4];
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) {
        Float4 f;
        std::memcpy(&f, reads[o + i] + j, sizeof f);
        r[i] = __builtin_convertvector(f, Lane4);
      }
      vorn_base::transpose4(r);
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) store(&y[j + i][o], r[i]);
    }
  }

  // The tank's sections, four lines to a vector: step t runs section s on
  // frame t - 2s, reading its input and last input where section s - 1 left
  // them one step before, so that only the last outputs stay in registers
  // and eight sections run side by side. Inputs of even sections live in y
  // and of odd ones in z; a slot is written again two sections on, once
  // both its reads are done. Section 7 leaves its outputs in y.
  const Lane4 above = Lane4{} + 1.0;
  bool clear = true;
  for (std::size_t o = 0; o < 8; o += 4) {
    Lane4 q[8], last[8], low = above;
    for (std::size_t s = 0; s < 8; ++s) {
      load(q[s], &tank_.y1[s][o]);
      load(last[s], &tank_.x1[s][o]);
    }
    // Section s on frame f, its last input the one kept from the stage
    // before on its first frame, keeping its input on the stage's last.
    auto run = [&](std::size_t s, std::size_t f, bool first, bool final, Lane4* seen) {
      auto& from = s % 2 == 0 ? y : z;
      auto& to = s % 2 == 0 ? z : y;
      Lane4 in, p, g, out;
      load(in, &from[f][o]);
      if (first) {
        p = last[s];
      } else {
        load(p, &from[f - 1][o]);
      }
      load(g, &tank_.coefficient[s][o]);
      if (open) {
        out = g * (in + q[s]) - p;
        if (seen == nullptr) {
          keep_least(low, out);
        } else {
          seen[s] = out;
        }
      } else {
        section(out, g, in, q[s], p);
      }
      q[s] = out;
      store(&to[f][o], out);
      if (final) last[s] = in;
    };
    // The first fifteen steps, where section s starts at step 2s.
#pragma GCC unroll 15
    for (std::size_t t = 0; t < 15; ++t) {
#pragma GCC unroll 8
      for (std::size_t s = 0; s < 8; ++s)
        if (2 * s <= t) run(s, t - 2 * s, 2 * s == t, false, nullptr);
    }
    // Steps where every section has a frame past its first and before its last.
    for (std::size_t t = 15; t + 1 < c; ++t) {
      std::array<Lane4, 8> seen;
#pragma GCC unroll 8
      for (std::size_t s = 0; s < 8; ++s) run(s, t - 2 * s, false, false, seen.data());
      if (open) keep_least(low, seen);
    }
    // The last fifteen, where section s ends at step c - 1 + 2s.
#pragma GCC unroll 15
    for (std::size_t e = 0; e < 15; ++e) {
#pragma GCC unroll 8
      for (std::size_t s = 0; s < 8; ++s)
        if (e <= 2 * s) run(s, c - 1 + e - 2 * s, false, e == 2 * s, nullptr);
    }
    for (std::size_t s = 0; s < 8; ++s) {
      store(&tanked.y1[s][o], q[s]);
      store(&tanked.x1[s][o], last[s]);
    }
    clear = clear && clear_of_flushes(low, q);
  }
  return clear;
  };
  run_open_or_flushed(flushing_[1], tank_run);

  // The input cuts and the tank's shelves, frame by frame; the shelves'
  // outputs go to z, so that their last inputs stay in y, out of registers.
  alignas(32) std::array<float, most_frames> topped;
  alignas(32) std::array<double, most_frames> x;
  biquad::Biquad low = low_cut_;
  biquad::Biquad top = top_;
  util::Sections shelves = shelves_;
  Lane4 sy[2];
  for (std::size_t o = 0; o < 2; ++o) load(sy[o], &shelves.y1[4 * o]);
  auto shelf = [&](std::size_t j) {
    const double* before = j == 0 ? shelves.x1.data() : y[j - 1].data();
#pragma GCC unroll 2
    for (std::size_t o = 0; o < 2; ++o) {
      Lane4 in, sx, b0, b1, a1;
      load(in, &y[j][4 * o]);
      load(sx, before + 4 * o);
      load(b0, &shelves.b0[4 * o]);
      load(b1, &shelves.b1[4 * o]);
      load(a1, &shelves.a1[4 * o]);
      Lane4 out = b0 * in + b1 * sx - a1 * sy[o];
      flush(out);
      sy[o] = out;
      store(&z[j][4 * o], out);
    }
  };
  // The cuts with their last two inputs read back from memory (ins[j + 2]
  // is frame j's) rather than kept in registers.
  alignas(32) std::array<std::array<double, most_frames + 2>, 2> ins;
  ins[0][0] = low.x2;
  ins[0][1] = low.x1;
  ins[1][0] = top.x2;
  ins[1][1] = top.x1;
  auto cut_step = [](biquad::Biquad& b, const double* in) __attribute__((always_inline)) {
    return b.step_outputs(in[2], in[1], in[0]);
  };
  for (std::size_t j = 0; j < c; ++j) {
    const float m = (left[j] + right[j]) * 0.5f;
    ins[0][j + 2] = m;
    const auto cut = static_cast<float>(cut_step(low, &ins[0][j]));
    ins[1][j + 2] = cut;
    topped[j] = static_cast<float>(cut_step(top, &ins[1][j]));
    shelf(j);
  }
  low.x2 = ins[0][c];
  low.x1 = ins[0][c + 1];
  top.x2 = ins[1][c];
  top.x1 = ins[1][c + 1];
  shelves.x1 = y[c - 1];
  for (std::size_t o = 0; o < 2; ++o) store(&shelves.y1[4 * o], sy[o]);
  for (std::size_t j = c; j < padded; ++j) z[j] = {};

  // The predelay read as the frame path reads it after each write, from
  // this stage's frames or from the ring before them.
  const std::size_t age = std::min(predelay_now_, predelay_line_.mask());
  for (std::size_t j = 0; j < c; ++j) x[j] = j >= age ? topped[j - age] : predelay_line_.at_age(age - j - 1);

  // The diffusers, four banks to a vector: step t runs section s of the
  // bank in lane j on frame t - s - 7j, so that a bank's first section hears
  // the frame before's output of the bank before it one step after it was
  // made, and every section of the four runs side by side. The second four
  // run 28 steps behind the first, the time their first bank's input takes
  // to leave the first four. A lane runs every step, before its first frame
  // and after its last on values it then forgets: it takes its state from
  // the stage before on the step it starts, and leaves its state on the
  // step it finishes, so that no step weighs lane by lane what to keep.
  alignas(32) std::array<double, most_frames> d;
  alignas(32) std::array<double, most_frames> carried;
  Ends diffused;
  alignas(32) Banks::Lanes links;
  // One run of the diffusers over the stage, open or with their flushes;
  // false where an open run came within the threshold.
  auto diffuser_run = [&](bool open) __attribute__((always_inline)) {
    carried[0] = links_[3];
    const Lane4 above = Lane4{} + 1.0;
    bool clear = true;
    // The first four in full, then the second four on what the first
    // carried: eight sections at a time fill the machine.
    for (std::size_t o = 0; o < 8; o += 4) {
      const double* feed = o == 0 ? x.data() : carried.data();
      // The last outputs stay in registers; the inputs of the last four
      // steps, by step modulo four, in memory, where they take none. A
      // bank's last output is also what links it to the next bank.
      Lane4 q[8], low = above;
      alignas(32) std::array<std::array<Lane4, 8>, 4> inputs;
      for (std::size_t s = 0; s < 8; ++s) {
        load(q[s], &diffusers_.y1[s][o]);
        load(inputs[3][s], &diffusers_.x1[s][o]);
      }
      // Step t, of the first stretch (step 7m + u), the middle or the last
      // (step c + 7m + u). Lanes outside the stage's frames do not count.
      // `lane`: each lane's index; `at`: m in every lane.
      const Lane4 lane{0, 1, 2, 3};
      auto step = [&]<Stretch part, std::size_t u>(std::size_t t, std::size_t m, const Lane4& at)
                      __attribute__((always_inline)) {
        // Lane j of section s starts on step s + 7j: section u's lane m,
        // and on the first step of seven section 7's lane m - 1.
        if constexpr (part == Stretch::first) {
          Lane4 kept;
          load(kept, &diffusers_.y1[u][o]);
          q[u] = lane == at ? kept : q[u];
          if constexpr (u == 0) {
            load(kept, &diffusers_.y1[7][o]);
            q[7] = lane == at - 1.0 ? kept : q[7];
          }
        }
        // {first, q[7][0], q[7][1], q[7][2]}, built in registers: through
        // memory its reload could not take the halves of the store it
        // reads, and every bank's chain waited on that.
        const double first = t < c ? feed[t] : 0.0;
        const Lane4 shifted = __builtin_shufflevector(q[7], Lane4{first, first, first, first}, 4, 0, 1, 2);
        std::array<Lane4, 8> least;
        each<8>([&]<std::size_t r>() __attribute__((always_inline)) {
          constexpr std::size_t s = 7 - r;
          const Lane4 in = s == 0 ? shifted : q[s - 1];
          Lane4 p = inputs[(t - 1) & 3][s];
          if constexpr (part == Stretch::first && (s == u || (u == 0 && s == 7))) {
            Lane4 kept;
            load(kept, &diffusers_.x1[s][o]);
            p = lane == (s == u ? at : at - 1.0) ? kept : p;
          }
          Lane4 g, out;
          load(g, &diffusers_.coefficient[s][o]);
          if (open) {
            out = g * (in + q[s]) - p;
          } else {
            section(out, g, in, q[s], p);
          }
          q[s] = out;
          inputs[t & 3][s] = in;
          if constexpr (part == Stretch::first) {
            // Lanes j with 7m + u < s + 7j have not started.
            least[s] = lane > (u >= s ? at : at - 1.0) ? above : out;
          } else if constexpr (part == Stretch::last) {
            // Lanes j with 7m + u >= s + 7j have finished; lane j of
            // section s runs the stage's last frame on step c + s + 7j - 1:
            // section u + 1's lane m, and on the last step of seven section
            // 0's lane m + 1.
            least[s] = lane <= (u >= s ? at : at - 1.0) ? above : out;
            if constexpr (s == u + 1 || (u == 6 && s == 0)) {
              const std::size_t j = m + (s == 0 ? 1 : 0);
              if (j < 4) {
                diffused.y1[s][o + j] = out[j];
                diffused.x1[s][o + j] = in[j];
              }
            }
          } else {
            least[s] = out;
          }
          if constexpr (s == 7) {
            if (t >= 28 && t - 28 < c) {
              if (o == 0) {
                if (t - 27 < c) carried[t - 27] = out[3];
              } else {
                d[t - 28] = out[3];
              }
            }
          }
        });
        if (open) keep_least(low, least);
      };
      // Five stretches of seven steps, the last lane starting on the 29th;
      // the first lane finishes after them (c > 35).
      for (std::size_t m = 0; m < 5; ++m) {
        const Lane4 at = Lane4{} + static_cast<double>(m);
        each<7>([&]<std::size_t u>() __attribute__((always_inline)) {
          step.template operator()<Stretch::first, u>(7 * m + u, m, at);
        });
      }
      for (std::size_t t = 35; t < c; ++t) step.template operator()<Stretch::middle, 0>(t, 0, lane);
      diffused.y1[0][o] = q[0][0];
      diffused.x1[0][o] = inputs[(c - 1) & 3][0][0];
      for (std::size_t m = 0; m < 4; ++m) {
        const Lane4 at = Lane4{} + static_cast<double>(m);
        each<7>([&]<std::size_t u>() __attribute__((always_inline)) {
          step.template operator()<Stretch::last, u>(c + 7 * m + u, m, at);
        });
      }
      for (std::size_t s = 0; s < 8; ++s) load(q[s], &diffused.y1[s][o]);
      store(&links[o], q[7]);
      clear = clear && clear_of_flushes(low, q);
    }
    return clear;
  };
  run_open_or_flushed(flushing_[0], diffuser_run);


  // The mix into the lines and the output four frames to a vector, each
  // lane doing what the frame path does to its frame.
  std::fill(d.begin() + static_cast<std::ptrdiff_t>(c), d.begin() + static_cast<std::ptrdiff_t>(padded), 0.0);
  alignas(32) std::array<std::array<float, most_frames>, 8> writes;
  alignas(32) std::array<std::array<float, most_frames>, 2> wet;
  const double gain = gain_;
  const double width = smooth_[Width].current;
  const Lane4 zero{};
  using Bits4 = std::int32_t __attribute__((vector_size(16)));
  Bits4 finite = Bits4{} - 1;
  auto mix = [&](std::size_t j) {
    Lane4 v[8];
#pragma GCC unroll 2
    for (std::size_t o = 0; o < 8; o += 4) {
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) load(v[o + i], &z[j + i][o]);
      vorn_base::transpose4(&v[o]);
    }
    Lane4 half;
    load(half, &d[j]);
    const Lane4 h = 0.5 * half;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
      Lane4 sum = zero;
#pragma GCC unroll 8
      for (std::size_t i = 0; i < 8; ++i) sum = sum + signs[i][k] * v[i];
      const Lane4 w = 0.35355339059327373 * sum + input_sign[k] * h;
      const Float4 narrow = __builtin_convertvector(w, Float4);
      std::memcpy(&writes[k][j], &narrow, sizeof narrow);
    }
    const Lane4 s = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    const Lane4 a = v[0] - v[1] + v[2] - v[3] + v[4] - v[5] + v[6] - v[7];
    const Lane4 mid = (s + a) * 0.5 * gain;
    const Lane4 side = (s - a) * 0.5 * gain * width;
    const Float4 l = __builtin_convertvector(mid + side, Float4);
    const Float4 r = __builtin_convertvector(mid - side, Float4);
    std::memcpy(&wet[0][j], &l, sizeof l);
    std::memcpy(&wet[1][j], &r, sizeof r);
    // Finite where the exponent is not all ones.
    const Bits4 lm = reinterpret_cast<Bits4>(l) & 0x7fffffff;
    const Bits4 rm = reinterpret_cast<Bits4>(r) & 0x7fffffff;
    finite &= (lm < 0x7f800000) & (rm < 0x7f800000);
  };
  for (std::size_t j = 0; j < c; j += 4) mix(j);
  if ((finite[0] & finite[1] & finite[2] & finite[3]) == 0) return false;

  low_cut_ = low;
  top_ = top;
  predelay_line_.write(c, [&](std::size_t i) { return topped[i]; });
  diffusers_.keep(diffused);
  links_ = links;
  tank_.keep(tanked);
  shelves_ = shelves;
  for (std::size_t k = 0; k < 8; ++k) lines_[k].write(c, [&](std::size_t i) { return writes[k][i]; });
  std::copy_n(wet[0].data(), c, left);
  std::copy_n(wet[1].data(), c, right);
  util::control_steps(countdown_, c, [this] { control(); });
  return true;
}

// Built as staged is, which it inlines.
VORN_NO_PREDICTIVE_COMMONING VORN_TARGET_CLONES std::size_t
Plate::process(std::span<float> left, std::span<float> right) noexcept {
  VORN_INVARIANT(left.size() == right.size(), "a plate block has as many left frames as right");
  const std::size_t n = left.size();
  std::size_t i = 0;
  while (i < n) {
    // While nothing glides or fades, every control step leaves the settings
    // as they are, and a stage may run over any number of them.
    std::size_t c = std::min({n - i, most_frames, lengths_[0]});
    const bool staging = c >= fewest_frames && settled();
    if (staging && staged(&left[i], &right[i], c)) {
      i += c;
      continue;
    }
    // Frame by frame up to the next control step, or over the stage that
    // met a frame that is not finite.
    if (!staging) c = std::min<std::size_t>(n - i, countdown_ == 0 ? 16 : countdown_);
    for (std::size_t j = i; j < i + c; ++j) {
      frame(left[j], right[j]);
      if (!(std::isfinite(left[j]) && std::isfinite(right[j]))) return j + 1;
    }
    i += c;
  }
  return n;
}

void Plate::idle() noexcept {
  tick();
  util::settle(low_cut_);
  util::settle(top_);
}

void Plate::reset() noexcept {
  predelay_line_.clear();
  for (auto& l : lines_) l.clear();
  links_ = {};
  diffusers_.clear();
  tank_.clear();
  low_cut_.clear();
  top_.clear();
  shelves_.clear();
  predelay_now_ = predelay_next_;
  fade_ = 0;
}

bool Plate::rests() const noexcept {
  if (fade_ != 0) return false;
  if (predelay_now_ != predelay_samples() || smooth_[Predelay].moving()) return false;
  for (const double l : links_)
    if (l != 0.0) return false;
  if (!diffusers_.still() || !tank_.still() || !shelves_.still()) return false;
  if (!low_cut_.faint() || !top_.faint()) return false;
  if (!predelay_line_.is_clear()) return false;
  for (const auto& l : lines_)
    if (!l.is_clear()) return false;
  return true;
}

std::uint64_t Plate::tail_frames() const noexcept { return vorn_base::to_u64(rate_ * 15.15); }

}  // namespace vorn_dsp::chain::plate
