// The saturation block: a static waveshaper (tape, tube or transformer curve)
// with bias, optional 2x or 4x oversampling (2x moves by itself to 4x while the
// drive is high), a one-pole tone filter, a DC blocker and automatic level
// compensation.
//
// Construction builds the curve table, the kernel and the shapers and primes
// them; `process`, `idle`, `set`, `control`, `reset` and `rests` never allocate
// and run on the thread that owns the chain.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/src/process_spec.h"
#include "base/src/frame.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"
#include "dsp/blocks/src/waveshaper.h"

namespace vorn_dsp::chain::saturation {

inline constexpr std::uint32_t curve_tape = 0;
inline constexpr std::uint32_t curve_tube = 1;
inline constexpr std::uint32_t curve_transformer = 2;

inline constexpr std::size_t table_size = 8193;
using Table = std::vector<float>;

// The exact curve and its operating-point offset.
double shape(std::uint32_t curve, double x) noexcept;
double offset(std::uint32_t curve) noexcept;
// The curve sampled over -8 … +8 in steps of 1/512.
Table table(std::uint32_t curve);
// Linear interpolation in table units (x / 8), ends held.
float lookup(const Table& t, float v) noexcept;
// out[i] = lookup(t, in[i]) for i < n.
void lookup_block(const Table& t, const float* in, float* out, std::size_t n) noexcept;

// A 4x shaper (two cascaded half-band stages) that reads its curve from a
// table; the same arithmetic as the waveshaper module's 4x shaper.
class TableShaper4x {
 public:
  float process(const Table& table, const waveshaper::Kernel2x& kernel, float x) noexcept;
  bool same_state(const TableShaper4x& other) const noexcept;

 private:
  waveshaper::History input_, up_, down_even_, down_odd_, even4_, odd4_;
  float pending_down_odd_ = 0.0f;
  float pending_odd4_ = 0.0f;
};

class Saturation {
 public:
  // values: the kind's rows in table order (at least four).
  // oversampling is 1, 2 or 4 (checked by the chain).
  Saturation(std::span<const double> values, std::uint32_t oversampling, std::uint32_t curve, const vorn_base::ProcessSpec& spec);

  void set(std::size_t index, double value) noexcept;

  void control() noexcept;
  void derive() noexcept;
  void prime() noexcept;
  void process(float& left, float& right) noexcept;
  // The same over a block, each frame the bits of a frame call. Returns the
  // frames done: all of them, or up to and including the first whose output
  // is not finite. The chain resets the block there; the state that a reset
  // keeps (glides, control clock, tone filter) is then the frame path's.
  std::size_t process(std::span<float> left, std::span<float> right) noexcept;
  void idle() noexcept;
  void idle(std::size_t frames) noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept { return oversampling_ == 1 ? 0 : 576; }
  std::uint32_t latency() const noexcept { return oversampling_ == 1 ? 0 : 192; }

  double makeup() const noexcept { return makeup_; }
  // Adaptive oversampling: 1 while the 4x path is in use; the switch counter.
  std::uint8_t mode() const noexcept { return mode_; }
  std::uint32_t switch_counter() const noexcept { return switch_counter_; }
  bool fast_blocker() const noexcept { return blockers_[0].coefficient == blockers_[0].fast; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::saturation;
  static constexpr std::size_t drive_db = params::index(rows, "drive_db");
  static constexpr std::size_t bias = params::index(rows, "bias");
  static constexpr std::size_t tone = params::index(rows, "tone");
  static constexpr std::size_t output_db = params::index(rows, "output_db");

  struct Blocker {
    double coefficient = 0.0;
    double slow = 0.0;
    double fast = 0.0;
    double previous_in = 0.0;
    double previous_out = 0.0;
  };

  double operating_point() const noexcept { return bias_.current + offset(curve_); }
  double slope(double b0) const noexcept;
  // What the shaper gives for one more silent frame in the path it runs, and
  // whether that frame would leave it (and the alignment rings) as they are.
  struct Silence {
    vorn_base::Frame out{};
    bool settled = true;
  };
  Silence silence() const noexcept;
  void start_blockers() noexcept;
  void clear_shapers() noexcept;
  struct Chunk;
  struct Controls;
  // One frame after its control step.
  void frame(float& left, float& right) noexcept;
  // Up to chunk_frames frames of the block form; the frames done and whether
  // the last one's output is not finite.
  std::pair<std::size_t, bool> run_chunk(float* left, float* right, std::size_t m) noexcept;
  bool switch_due() const noexcept;
  // One frame of both channels through the shaper variant.
  vorn_base::Frame shape_frame(float ul, float ur) noexcept;
  vorn_base::Frame run_2x(float ul, float ur) noexcept;
  vorn_base::Frame run_4x(float ul, float ur) noexcept;
  // The input's power, delayed to line up with the shaped output, and the
  // count of quiet frames brought up to date with it.
  double meter(float xl, float xr) noexcept;
  void level_compensation(double input, double left, double right) noexcept;

  std::uint32_t oversampling_;
  std::array<waveshaper::Shaper2x, 2> shaper2x_{};
  std::array<TableShaper4x, 2> shaper4x_{};
  std::array<std::array<float, 64>, 2> align_{};
  std::uint32_t align_pos_ = 0;
  std::uint32_t switch_counter_ = 0;
  std::uint8_t mode_ = 0;
  Table table_;
  waveshaper::Kernel2x kernel_;
  std::vector<std::array<double, 2>> power_ring_;
  double rate_;
  util::Smooth drive_db_, bias_, tone_, output_db_;
  double dc_ = 0.0;
  double norm_ = 1.0;
  double tone_pole_ = 0.0;
  std::array<double, 2> tone_state_{};
  std::array<biquad::Biquad, 2> pre_shelf_{};
  std::array<biquad::Biquad, 2> post_shelf_{};
  std::array<Blocker, 2> blockers_{};
  double input_power_ = 0.0;
  double output_power_ = 0.0;
  double makeup_ = 1.0;
  double makeup_initial_ = 1.0;
  double power_coefficient_;
  std::size_t ring_position_ = 0;
  double drive_key_ = -1e300;
  double drive_gain_ = 1.0;
  double output_key_ = -1e300;
  double output_gain_ = 1.0;
  std::uint32_t quiet_frames_ = 0;
  std::uint32_t quiet_limit_;
  std::uint32_t countdown_ = 0;
  std::uint32_t curve_;
};

}  // namespace vorn_dsp::chain::saturation
