#include "dsp/blocks/src/strip.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/src/target_clones.h"

namespace vorn_dsp::strip {
namespace {

constexpr std::uint64_t block = 128;

// Both channels of a band side by side: each lane's sums are the scalar
// ones, in the same order, so the bits match a section run alone.
using Pair = double __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));

struct Lanes {
  Pair b0, b1, b2, a1, a2;
  Pair x1, x2, y1, y2;
};

Pair splat(double v) { return Pair{v, v}; }

Pair to_single(const Pair& y) { return __builtin_convertvector(__builtin_convertvector(y, FloatPair), Pair); }

bool same_bits(const Pair& a, const Pair& b) {
  return std::bit_cast<std::uint64_t>(a[0]) == std::bit_cast<std::uint64_t>(b[0]) &&
         std::bit_cast<std::uint64_t>(a[1]) == std::bit_cast<std::uint64_t>(b[1]);
}

// A decaying band under flush-to-zero need not come to a fixed point: its
// feedback can keep cycling near the smallest normal double for good. From a
// state this small no stable section's response to silence can reach a
// float, so the band gives ±0 however its state moves.
constexpr double faint = 0x1p-600;

struct BandState {
  double b0, a1, x1, x2, y1, y2;
};

bool faint_state(const BandState& s) {
  return std::fabs(s.x1) < faint && std::fabs(s.x2) < faint && std::fabs(s.y1) < faint && std::fabs(s.y2) < faint;
}

// Given ±0 in, a section whose state is ±0 with a last output of +0 sums its
// terms to +0 when a1 < 0: the -a1·y1 term is the +0 of -(-0), and +0 plus or
// minus any 0 stays +0. So it gives +0 and keeps y1 at +0 for as long as
// zeros come in, whatever their signs.
bool gives_plus_zero(const BandState& s) {
  return s.a1 < 0.0 && std::bit_cast<std::uint64_t>(s.y1) == 0 && s.x1 == 0.0 && s.x2 == 0.0 && s.y2 == 0.0;
}

// A state of +0 given +0 sums to +0 when b0 > 0, its first term, and stays +0.
bool passes_plus_zero(const BandState& s) {
  return s.b0 > 0.0 && (std::bit_cast<std::uint64_t>(s.x1) | std::bit_cast<std::uint64_t>(s.x2) |
                        std::bit_cast<std::uint64_t>(s.y1) | std::bit_cast<std::uint64_t>(s.y2)) == 0;
}

// After a frame of +0 in with nothing gliding: the bands before some band k
// are faint, so they give ±0; band k turns any ±0 into +0; the bands after it
// keep giving +0. Every later frame of +0 then gives the last band +0 and the
// strip the output it just gave, bit for bit, while the faint states and the
// signs of the zeros in them may go on moving: the strip can rest on it. Only
// where some state before band k is not 0, which is what keeps the strip from
// a fixed point; otherwise the plain rest comes within a few frames.
bool quiet_for_good(const std::array<BandState, 3>& bands) {
  std::size_t k = 0;
  bool moving = false;
  while (k < bands.size() && !gives_plus_zero(bands[k])) {
    const BandState& b = bands[k];
    if (!faint_state(b)) return false;
    moving = moving || b.x1 != 0.0 || b.x2 != 0.0 || b.y1 != 0.0 || b.y2 != 0.0;
    ++k;
  }
  if (k == bands.size() || !moving) return false;
  for (std::size_t j = k + 1; j < bands.size(); ++j)
    if (!gives_plus_zero(bands[j]) && !passes_plus_zero(bands[j])) return false;
  return true;
}

bool gliding(const std::array<Target, Strip::parameter_count>& targets, const std::array<bool, 3>& moving) {
  for (const Target& t : targets)
    if (t.moving || t.pending) return true;
  for (const bool m : moving)
    if (m) return true;
  return false;
}

// quiet_for_good of each channel's bands.
bool quiet_sections(const std::array<std::array<biquad::Biquad, 2>, 3>& sections) {
  for (std::size_t ch = 0; ch < 2; ++ch) {
    std::array<BandState, 3> b;
    for (std::size_t i = 0; i < 3; ++i) {
      const biquad::Biquad& q = sections[i][ch];
      b[i] = BandState{q.coefficients.b0, q.coefficients.a1, q.x1, q.x2, q.y1, q.y2};
    }
    if (!quiet_for_good(b)) return false;
  }
  return true;
}

// quiet_for_good of each channel's bands, from the lanes a settled run keeps.
bool quiet_lanes(const std::array<Lanes, 3>& q) {
  for (std::size_t ch = 0; ch < 2; ++ch) {
    std::array<BandState, 3> b;
    for (std::size_t i = 0; i < 3; ++i)
      b[i] = BandState{q[i].b0[ch], q[i].a1[ch], q[i].x1[ch], q[i].x2[ch], q[i].y1[ch], q[i].y2[ch]};
    if (!quiet_for_good(b)) return false;
  }
  return true;
}

enum class PanWay : std::uint8_t { Centre, LeftSingle, RightSingle, LeftDouble, RightDouble };

// What follows the bands in a settled run: the pan, chosen once, and the level.
struct Tail {
  float pc, ps;
  double dc, ds;
  float a;
};

template <PanWay way>
[[gnu::always_inline]] inline Frame finish(const Tail& o, const Pair& x) {
  auto left = static_cast<float>(x[0]);
  auto right = static_cast<float>(x[1]);
  if constexpr (way == PanWay::LeftSingle) {
    left = left + o.pc * right;
    right = o.ps * right;
  } else if constexpr (way == PanWay::RightSingle) {
    const float l = left;
    left = o.pc * l;
    right = right + o.ps * l;
  } else if constexpr (way == PanWay::LeftDouble) {
    const double l = static_cast<double>(left);
    const double r = static_cast<double>(right);
    left = static_cast<float>(l + o.dc * r);
    right = static_cast<float>(o.ds * r);
  } else if constexpr (way == PanWay::RightDouble) {
    const double l = static_cast<double>(left);
    const double r = static_cast<double>(right);
    left = static_cast<float>(o.dc * l);
    right = static_cast<float>(r + o.ds * l);
  }
  return Frame{left * o.a, right * o.a};
}

[[gnu::always_inline]] inline Pair section(Lanes& s, const Pair& x) {
  const Pair y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

Pair input(const Frame& f) { return Pair{static_cast<double>(f.left), static_cast<double>(f.right)}; }

// The three bands a frame apart, band k on frame t - k, so that a frame's
// three sections do not wait on one another: each band still takes its
// frames in order and does the same sums. `io` holds at least two frames.
template <PanWay way>
[[gnu::always_inline]] inline void staggered(std::array<Lanes, 3>& q, std::span<Frame> io, const Tail& o) {
  const std::size_t len = io.size();
  Pair y0 = section(q[0], input(io[0]));
  Pair y1 = section(q[1], to_single(y0));
  y0 = section(q[0], input(io[1]));
  for (std::size_t t = 2; t < len; ++t) {
    const Pair a = input(io[t]);
    const Pair b = to_single(y0);
    const Pair c = to_single(y1);
    y0 = section(q[0], a);
    y1 = section(q[1], b);
    io[t - 2] = finish<way>(o, to_single(section(q[2], c)));
  }
  const Pair c = to_single(y1);
  y1 = section(q[1], to_single(y0));
  io[len - 2] = finish<way>(o, to_single(section(q[2], c)));
  io[len - 1] = finish<way>(o, to_single(section(q[2], to_single(y1))));
}

template <PanWay way>
void run_staggered_portable(std::array<Lanes, 3>& q, std::span<Frame> io, const Tail& o) {
  staggered<way>(q, io, o);
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
// The same sums in three-operand form, which needs fewer copies and spills
// than the two-operand one.
template <PanWay way>
VORN_AVX2 void run_staggered_avx2(std::array<Lanes, 3>& q, std::span<Frame> io, const Tail& o) {
  staggered<way>(q, io, o);
}
const bool avx2_bands = vorn_base::cpu_has_avx2_fma();
#endif

template <PanWay way>
void run_staggered(std::array<Lanes, 3>& q, std::span<Frame> io, const Tail& o) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
  if (avx2_bands) {
    run_staggered_avx2<way>(q, io, o);
    return;
  }
#endif
  run_staggered_portable<way>(q, io, o);
}

bool finite_both_ways(double v) { return std::isfinite(v) && std::isfinite(static_cast<float>(v)); }

bool band_index(std::size_t k) { return k >= 2 && k < Strip::parameter_count; }

}  // namespace

Result<Strip> Strip::new_at(const Layout& layout, const Parameters& parameters, std::uint64_t start_frame,
                            const vorn_base::ProcessSpec& spec) noexcept {
  if (!std::isfinite(spec.rate) || spec.rate < 8000.0 || spec.rate > 384000.0) return std::unexpected(Error::InvalidSampleRate);
  const std::array<double, parameter_count> values = parameters.to_array();
  for (const double v : values) {
    if (!finite_both_ways(v)) return std::unexpected(Error::InvalidParameter);
  }
  if (parameters.level < 0.0 || parameters.level > max_level || std::fabs(parameters.pan) > 1.0) return std::unexpected(Error::InvalidParameter);
  if (!layout.pan_allowed && parameters.pan != 0.0) return std::unexpected(Error::InvalidParameter);

  Strip s;
  s.rate_ = static_cast<double>(static_cast<float>(spec.rate));
  for (std::size_t b = 0; b < 3; ++b) {
    const Band& band = layout.bands[b];
    const Result<biquad::Coefficients> c =
        biquad::Coefficients::web_audio_eq(band.type, s.rate_, band.frequency, band.q, values[2 + b]);
    if (!c) return std::unexpected(c.error());
    s.sections_[b][0] = biquad::Biquad{*c};
    s.sections_[b][1] = biquad::Biquad{*c};
    s.gains_in_use_[b] = static_cast<float>(values[2 + b]);
  }
  for (std::size_t k = 0; k < parameter_count; ++k) s.targets_[k] = Target::at_rest(static_cast<float>(values[k]));
  s.layout_ = layout;
  s.values_ = values;
  s.start_frame_ = start_frame;
  s.frame_ = start_frame;
  return s;
}

bool Strip::predict_moving(std::size_t band, std::uint64_t n) const noexcept {
  const Target& t = targets_[2 + band];
  if (!t.moving) return false;
  Target copy = t;
  const float now = copy.value_moving(n, rate_);
  return now != copy.value_moving(n | (block - 1), rate_);
}

void Strip::apply_target(std::size_t index, double value, double seconds) noexcept {
  if (index >= parameter_count) return;
  Target& t = targets_[index];
  const std::uint64_t n = frame_;
  const double now = static_cast<double>(n) / rate_;

  // On a block boundary, the running glide is first brought up to this frame so
  // the new one starts from where the old one stands.
  if (n % block == 0 && t.moving && t.cached && now >= t.start) {
    if (static_cast<double>(n) < t.start * rate_ + 1.0) {
      t.value = static_cast<float>(static_cast<double>(t.goal) + (static_cast<double>(t.value) -
                                                                  static_cast<double>(t.goal)) *
                                                                     std::exp(-(now - t.start) / t.tau));
    } else {
      t.value += (t.goal - t.value) * t.step;
    }
  }

  resting_ = false;
  still_frames_ = 0;
  t.cached = false;
  t.start = now;
  t.tau = static_cast<double>(static_cast<float>(seconds));
  t.goal = static_cast<float>(value);
  t.step = static_cast<float>(1.0 - std::exp(-1.0 / (t.tau * rate_)));
  t.moving = true;
  t.pending = true;
  t.touched = true;

  if (band_index(index) && n % block != 0) moving_[index - 2] = predict_moving(index - 2, n);
  values_[index] = value;
}

float Strip::read(std::size_t index, std::uint64_t n) noexcept {
  Target& t = targets_[index];
  if (t.pending || t.moving) return t.value_moving(n, rate_);
  t.cached = true;
  t.last_frame = n;
  return t.value;
}

bool Strip::still() const noexcept {
  for (std::size_t k = 0; k < parameter_count; ++k)
    if (targets_[k].moving || targets_[k].pending) return false;
  std::uint64_t differ = 0;
  for (std::size_t b = 0; b < 3; ++b) {
    if (moving_[b]) return false;
    for (const biquad::Biquad& q : sections_[b])
      differ |= (std::bit_cast<std::uint64_t>(q.x1) ^ std::bit_cast<std::uint64_t>(q.x2)) |
                (std::bit_cast<std::uint64_t>(q.y1) ^ std::bit_cast<std::uint64_t>(q.y2));
  }
  return differ == 0;
}

void Strip::redesign(std::size_t b, float g) noexcept {
  const Band& band = layout_.bands[b];
  const Result<biquad::Coefficients> c =
      biquad::Coefficients::web_audio_eq(band.type, rate_, band.frequency, band.q, static_cast<double>(g));
  // Every gain reaching the strip was validated; should one slip through,
  // the band keeps its last good coefficients.
  if (c) {
    sections_[b][0].coefficients = *c;
    sections_[b][1].coefficients = *c;
  }
  gains_in_use_[b] = g;
}

void Strip::aim_pan(float p, bool precise) noexcept {
  double theta = 0.0;
  if (precise) {
    const double u = p <= 0.0f ? static_cast<double>(p) + 1.0 : static_cast<double>(p);
    theta = u * (std::numbers::pi / 2.0);
  } else {
    const float u = p <= 0.0f ? p + 1.0f : p;
    theta = static_cast<double>(u * static_cast<float>(std::numbers::pi / 2.0));
  }
  pan_cos_ = std::cos(theta);
  pan_sin_ = std::sin(theta);
  pan_bits_ = std::bit_cast<std::uint32_t>(p);
  pan_precise_ = precise;
  pan_cached_ = true;
}

Frame Strip::run(Frame in) noexcept {
  resting_ = false;
  const std::uint64_t n = frame_;
  if (n == start_frame_ || n % block == 0) {
    for (std::size_t b = 0; b < 3; ++b) moving_[b] = predict_moving(b, n);
  }

  float left = in[0];
  float right = in[1];
  for (std::size_t b = 0; b < 3; ++b) {
    const float g = read(2 + b, n);
    if (g != gains_in_use_[b]) redesign(b, g);
    biquad::Biquad& l = sections_[b][0];
    biquad::Biquad& r = sections_[b][1];
    const double yl = l.process(static_cast<double>(left));
    const double yr = r.process(static_cast<double>(right));
    left = static_cast<float>(yl);
    right = static_cast<float>(yr);
    if (moving_[b]) {
      // While the band's coefficients move, its feedback runs from the
      // single-precision output.
      l.y1 = static_cast<double>(left);
      r.y1 = static_cast<double>(right);
    }
  }

  if (layout_.pan_allowed) {
    const Target& pan = targets_[1];
    const float p = read(1, n);
    const double block_end = static_cast<double>(n / block * block + block) / rate_;
    const bool precise = pan.touched && pan.start <= block_end;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(p);
    if (!pan_cached_ || bits != pan_bits_ || precise != pan_precise_) aim_pan(p, precise);
    // Centre passes both channels unchanged; cos(π/2) is not exactly 0.
    if (p != 0.0f) {
      if (precise) {
        const double l = static_cast<double>(left);
        const double r = static_cast<double>(right);
        if (p < 0.0f) {
          left = static_cast<float>(l + pan_cos_ * r);
          right = static_cast<float>(pan_sin_ * r);
        } else {
          left = static_cast<float>(pan_cos_ * l);
          right = static_cast<float>(r + pan_sin_ * l);
        }
      } else {
        const auto c = static_cast<float>(pan_cos_);
        const auto s = static_cast<float>(pan_sin_);
        if (p < 0.0f) {
          left = left + c * right;
          right = s * right;
        } else {
          const float l = left;
          left = c * l;
          right = right + s * l;
        }
      }
    }
  }

  const float a = read(0, n);
  ++frame_;
  const Frame out{left * a, right * a};
  // A section's state after a frame is (in, last in, out, last out): equal
  // pairs twice running mean the frame changed nothing.
  if (std::bit_cast<std::uint64_t>(in) == 0 && still()) {
    if (++still_frames_ >= 2) {
      resting_ = true;
      rest_out_ = out;
    }
  } else {
    still_frames_ = 0;
    if (std::bit_cast<std::uint64_t>(in) == 0 && !gliding(targets_, moving_) && quiet_sections(sections_)) {
      resting_ = true;
      rest_out_ = out;
    }
  }
  return out;
}

std::size_t Strip::run_settled(std::span<Frame> io) noexcept {
  if (resting_ || io.empty()) return 0;
  for (std::size_t k = 0; k < parameter_count; ++k)
    if ((k != 1 || layout_.pan_allowed) && (targets_[k].moving || targets_[k].pending)) return 0;
  const std::uint64_t n = frame_;
  // With no gain gliding the prediction `run` makes here is "still".
  if (n == start_frame_ || n % block == 0) moving_ = {};
  for (const bool m : moving_)
    if (m) return 0;
  const std::size_t len = std::min<std::size_t>(io.size(), static_cast<std::size_t>(block - n % block));

  // Nothing read below changes before the next boundary, so what `run` checks
  // every frame is settled once here.
  for (std::size_t b = 0; b < 3; ++b)
    if (targets_[2 + b].value != gains_in_use_[b]) redesign(b, targets_[2 + b].value);
  PanWay way = PanWay::Centre;
  float pc = 0.0f;
  float ps = 0.0f;
  if (layout_.pan_allowed) {
    const Target& pan = targets_[1];
    const float p = pan.value;
    const double block_end = static_cast<double>(n / block * block + block) / rate_;
    const bool precise = pan.touched && pan.start <= block_end;
    if (!pan_cached_ || std::bit_cast<std::uint32_t>(p) != pan_bits_ || precise != pan_precise_) aim_pan(p, precise);
    if (p != 0.0f) {
      if (precise)
        way = p < 0.0f ? PanWay::LeftDouble : PanWay::RightDouble;
      else
        way = p < 0.0f ? PanWay::LeftSingle : PanWay::RightSingle;
    }
    pc = static_cast<float>(pan_cos_);
    ps = static_cast<float>(pan_sin_);
  }
  const double dc = pan_cos_;
  const double ds = pan_sin_;
  const float a = targets_[0].value;

  std::array<Lanes, 3> q;
  for (std::size_t b = 0; b < 3; ++b) {
    const biquad::Biquad& l = sections_[b][0];
    const biquad::Biquad& r = sections_[b][1];
    const biquad::Coefficients& c = l.coefficients;
    q[b] = Lanes{splat(c.b0), splat(c.b1), splat(c.b2), splat(c.a1), splat(c.a2),
                 Pair{l.x1, r.x1}, Pair{l.x2, r.x2}, Pair{l.y1, r.y1}, Pair{l.y2, r.y2}};
  }

  // A run with no frame of silence cannot come to rest: the bands run
  // staggered and only the count of still frames is reset.
  bool silent = false;
  for (std::size_t i = 0; i < len; ++i) silent = silent || std::bit_cast<std::uint64_t>(io[i]) == 0;
  std::size_t ran = 0;
  if (!silent && len >= 2) {
    const Tail o{pc, ps, dc, ds, a};
    const std::span<Frame> run = io.first(len);
    switch (way) {
      case PanWay::Centre: run_staggered<PanWay::Centre>(q, run, o); break;
      case PanWay::LeftSingle: run_staggered<PanWay::LeftSingle>(q, run, o); break;
      case PanWay::RightSingle: run_staggered<PanWay::RightSingle>(q, run, o); break;
      case PanWay::LeftDouble: run_staggered<PanWay::LeftDouble>(q, run, o); break;
      case PanWay::RightDouble: run_staggered<PanWay::RightDouble>(q, run, o); break;
    }
    still_frames_ = 0;
    ran = len;
  }
  while (ran < len) {
    const Frame in = io[ran];
    Pair x{static_cast<double>(in.left), static_cast<double>(in.right)};
    for (Lanes& s : q) {
      const Pair y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
      s.x2 = s.x1;
      s.x1 = x;
      s.y2 = s.y1;
      s.y1 = y;
      x = to_single(y);
    }
    auto left = static_cast<float>(x[0]);
    auto right = static_cast<float>(x[1]);
    switch (way) {
      case PanWay::Centre: break;
      case PanWay::LeftSingle:
        left = left + pc * right;
        right = ps * right;
        break;
      case PanWay::RightSingle: {
        const float l = left;
        left = pc * l;
        right = right + ps * l;
        break;
      }
      case PanWay::LeftDouble: {
        const double l = static_cast<double>(left);
        const double r = static_cast<double>(right);
        left = static_cast<float>(l + dc * r);
        right = static_cast<float>(ds * r);
        break;
      }
      case PanWay::RightDouble: {
        const double l = static_cast<double>(left);
        const double r = static_cast<double>(right);
        left = static_cast<float>(dc * l);
        right = static_cast<float>(r + ds * l);
        break;
      }
    }
    const Frame out{left * a, right * a};
    io[ran] = out;
    ++ran;
    if (std::bit_cast<std::uint64_t>(in) == 0) [[unlikely]] {
      bool calm = true;
      for (const Lanes& s : q) calm = calm && same_bits(s.x1, s.x2) && same_bits(s.y1, s.y2);
      if (calm) {
        if (++still_frames_ >= 2) {
          resting_ = true;
          rest_out_ = out;
          break;
        }
      } else {
        still_frames_ = 0;
        if (quiet_lanes(q)) {
          resting_ = true;
          rest_out_ = out;
          break;
        }
      }
    } else {
      still_frames_ = 0;
    }
  }

  for (std::size_t b = 0; b < 3; ++b)
    for (std::size_t ch = 0; ch < 2; ++ch) {
      biquad::Biquad& s = sections_[b][ch];
      s.x1 = q[b].x1[ch];
      s.x2 = q[b].x2[ch];
      s.y1 = q[b].y1[ch];
      s.y2 = q[b].y2[ch];
    }
  frame_ += ran;
  for (std::size_t k = 0; k < parameter_count; ++k)
    if (k != 1 || layout_.pan_allowed) {
      targets_[k].cached = true;
      targets_[k].last_frame = frame_ - 1;
    }
  return ran;
}

void Strip::process_block(std::span<Frame> io) noexcept {
  std::size_t i = 0;
  while (i < io.size()) {
    if (resting_ && std::bit_cast<std::uint64_t>(io[i]) == 0) {
      // A run of silence on a resting strip: what `hold` does, once.
      std::size_t end = i + 1;
      while (end < io.size() && std::bit_cast<std::uint64_t>(io[end]) == 0) ++end;
      for (std::size_t k = 0; k < parameter_count; ++k)
        if (k != 1 || layout_.pan_allowed) {
          targets_[k].cached = true;
          targets_[k].last_frame = frame_ + (end - i - 1);
        }
      frame_ += end - i;
      std::fill(io.begin() + static_cast<std::ptrdiff_t>(i), io.begin() + static_cast<std::ptrdiff_t>(end), rest_out_);
      i = end;
      continue;
    }
    const std::size_t ran = run_settled(io.subspan(i));
    if (ran > 0) {
      i += ran;
    } else {
      io[i] = run(io[i]);
      ++i;
    }
  }
}

}  // namespace vorn_dsp::strip
