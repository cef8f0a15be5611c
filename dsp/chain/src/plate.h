// The plate reverb of effect chains: the mono input, low-cut and top-filtered,
// runs through a predelay and eight banks of first-order all-passes into an
// eight-line feedback delay network whose lines carry all-pass chains and
// damping shelves; even and odd lines make the stereo wet output.
//
// The nine rings are allocated in the constructor; set, process, idle, reset
// and the queries run on the thread that owns the chain and never allocate.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::plate {

// The last inputs and outputs of eight banks of eight sections, as a block
// run leaves them ([section][bank]).
struct Ends {
  alignas(32) std::array<std::array<double, 8>, 8> x1;
  alignas(32) std::array<std::array<double, 8>, 8> y1;
};

// Eight banks of eight first-order all-pass sections y = c (x + y1) - x1,
// each flushed below 1e-30, indexed [section][bank] so that one section of
// every bank runs in vector lanes.
struct Banks {
  using Lanes = std::array<double, 8>;
  alignas(32) std::array<Lanes, 8> coefficient{};
  alignas(32) std::array<Lanes, 8> x1{};
  alignas(32) std::array<Lanes, 8> y1{};

  bool still() const noexcept;
  void clear() noexcept { x1 = y1 = {}; }
  void keep(const Ends& e) noexcept {
    x1 = e.x1;
    y1 = e.y1;
  }
};

// va[k] through every section of a's bank k and vb[k] through b's: four
// independent chains of eight sections, interleaved so that one section's
// latency hides behind the others'.
inline void step_both(Banks& a, Banks::Lanes& va, Banks& b, Banks::Lanes& vb) noexcept {
  const util::Lane4 zero{};
  auto section = [&zero](Banks& n, std::size_t s, std::size_t o, util::Lane4& x) {
    util::Lane4 c, p, q;
    std::memcpy(&c, &n.coefficient[s][o], sizeof c);
    std::memcpy(&p, &n.x1[s][o], sizeof p);
    std::memcpy(&q, &n.y1[s][o], sizeof q);
    util::Lane4 y = c * (x + q) - p;
    y = (y < 1e-30 && y > -1e-30) ? zero : y;  // NaN stays
    std::memcpy(&n.x1[s][o], &x, sizeof x);
    std::memcpy(&n.y1[s][o], &y, sizeof y);
    x = y;
  };
  util::Lane4 x0, x1, x2, x3;
  std::memcpy(&x0, &va[0], sizeof x0);
  std::memcpy(&x1, &va[4], sizeof x1);
  std::memcpy(&x2, &vb[0], sizeof x2);
  std::memcpy(&x3, &vb[4], sizeof x3);
  for (std::size_t s = 0; s < 8; ++s) {
    section(a, s, 0, x0);
    section(a, s, 4, x1);
    section(b, s, 0, x2);
    section(b, s, 4, x3);
  }
  std::memcpy(&va[0], &x0, sizeof x0);
  std::memcpy(&va[4], &x1, sizeof x1);
  std::memcpy(&vb[0], &x2, sizeof x2);
  std::memcpy(&vb[4], &x3, sizeof x3);
}

class Plate {
 public:
  // values: the kind's rows in table order (mix is not read).
  Plate(std::span<const double> values, const vorn_base::ProcessSpec& spec);
  Plate(const Plate&) = delete;
  Plate& operator=(const Plate&) = delete;
  Plate(Plate&&) noexcept = default;
  Plate& operator=(Plate&&) noexcept = default;

  // A row's smoother target; others ignored.
  void set(std::size_t param, double value) noexcept;
  void control() noexcept;
  void derive() noexcept;
  void process(float& left, float& right) noexcept;
  // A block of frames in place, the same as one call per frame. Stops after
  // the first frame whose output is not finite, so that the caller can reset
  // the block there; returns the frames done.
  std::size_t process(std::span<float> left, std::span<float> right) noexcept;
  // The resting frame: the control clock and the input filters' decay.
  void idle() noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;

  const std::array<std::size_t, 8>& lengths() const noexcept { return lengths_; }
  const Banks& diffusers() const noexcept { return diffusers_; }
  const Banks& tank() const noexcept { return tank_; }
  const biquad::Biquad& top_filter() const noexcept { return top_; }
  std::size_t predelay_now() const noexcept { return predelay_now_; }
  std::size_t predelay_next() const noexcept { return predelay_next_; }
  std::uint32_t fade() const noexcept { return fade_; }
  double gain() const noexcept { return gain_; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::plate;
  static constexpr std::size_t Decay = params::index(rows, "decay");
  static constexpr std::size_t Predelay = params::index(rows, "predelay");
  static constexpr std::size_t Damping = params::index(rows, "damping");
  static constexpr std::size_t DampingHz = params::index(rows, "damping_hz");
  static constexpr std::size_t LowCut = params::index(rows, "low_cut");
  static constexpr std::size_t Width = params::index(rows, "width");
  static constexpr std::size_t Count = rows.size();
  std::size_t predelay_samples() const noexcept;
  void tick() noexcept;
  void frame(float& left, float& right) noexcept;
  bool settled() const noexcept;
  bool staged(float* left, float* right, std::size_t frames) noexcept;

  util::DelayLine predelay_line_;
  std::array<util::DelayLine, 8> lines_;
  double rate_;
  std::array<util::Smooth, Count> smooth_{};
  biquad::Biquad low_cut_;
  biquad::Biquad top_;
  std::size_t predelay_now_ = 0;
  std::size_t predelay_next_ = 0;
  Banks diffusers_;
  alignas(32) std::array<double, 8> links_{};
  Banks tank_;
  std::array<std::size_t, 8> lengths_{};
  util::Sections shelves_;
  double gain_ = 0.0;
  std::uint32_t fade_ = 0;
  std::uint32_t countdown_ = 0;
  // Stages left that run the diffusers and the tank with their flushes:
  // hints for speed that never change a bit of the output.
  std::array<std::uint32_t, 2> flushing_{};
};

}  // namespace vorn_dsp::chain::plate
