// The algorithmic room reverb of effect chains: input cuts, predelay, eight
// early taps, four all-pass diffusers per side and an eight-line feedback
// delay network (four lines slowly modulated) with three-band decay filters
// and a Hadamard mix, then a mid/side stage that can fold the lows to mono.
// Size and predelay changes crossfade between old and new lengths over 0.03 s.
//
// Every ring is allocated in the constructor for the largest settings; set,
// process, idle, reset and the queries run on the thread that owns the chain
// and never allocate. The block outputs the wet signal only.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::reverb {

// The seventeen sample counts that follow size, predelay and the rate.
struct Lengths {
  std::array<std::size_t, 8> lines{};
  std::array<std::size_t, 8> taps{};  // predelay included
  std::size_t predelay = 0;

  static Lengths make(double size, double predelay, double rate) noexcept;
  friend bool operator==(const Lengths&, const Lengths&) = default;
};

// One series diffuser: a fixed delay in a power-of-two ring.
struct Allpass {
  std::vector<float> ring;
  std::size_t mask = 0;
  std::size_t position = 0;
  std::size_t delay = 0;
};

// The sample at delay n + offset of a network line read before this frame's
// write, by first-order all-pass interpolation whose state is `state`.
double late_read(const util::DelayLine& line, std::size_t n, double& state, double offset) noexcept;

// The compiled forms of the block path, each with the same bits: AVX-512's
// wide lanes, AVX2's and the baseline x86-64's.
enum class BlockPath : std::uint8_t { Wide, Avx2, Baseline };

// Whether this CPU runs `path`.
bool runs(BlockPath path) noexcept;
// The form a reverb takes unless told otherwise: the fastest this CPU runs,
// timed once, when the process makes its first reverb (a few milliseconds).
BlockPath chosen_block_path() noexcept;
std::string_view name(BlockPath path) noexcept;

class Reverb {
 public:
  // values: the kind's rows in table order (mix, if present, is not read).
  Reverb(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec);
  Reverb(const Reverb&) = delete;
  Reverb& operator=(const Reverb&) = delete;
  Reverb(Reverb&&) noexcept = default;
  Reverb& operator=(Reverb&&) noexcept = default;

  // A row's smoother target; others ignored.
  void set(std::size_t param, double value) noexcept;
  void control() noexcept;
  void derive() noexcept;
  void process(float& left, float& right) noexcept;
  // A block of frames in place, the same as one call per frame. Stops after
  // the first frame whose output is not finite, so that the caller can reset
  // the block there; returns the frames done.
  std::size_t process(std::span<float> left, std::span<float> right) noexcept;
  // The resting frame: clocks, modulation phases and the decay of the filters.
  void idle() noexcept;
  void idle(std::size_t frames) noexcept;
  void reset() noexcept;
  bool rests() const noexcept;
  std::uint64_t tail_frames() const noexcept;
  // Which form the block path takes, for comparing the forms; one this CPU
  // does not run is a broken invariant.
  void use(BlockPath path) noexcept;
  BlockPath block_path() const noexcept { return path_; }

  const Lengths& lengths() const noexcept { return current_; }
  const std::array<Allpass, 4>& diffusers(std::size_t channel) const noexcept { return diffusers_[channel]; }
  const std::array<util::DelayLine, 8>& lines() const noexcept { return lines_; }
  const std::array<double, 4>& phases() const noexcept { return phases_; }
  // sin(2 pi phase) as the modulated lines read it this frame.
  const std::array<double, 4>& sines() const noexcept { return sin_; }
  std::size_t stereo_offset() const noexcept { return offset_; }
  double late_gain() const noexcept { return late_gain_; }
  bool crossfading() const noexcept { return fade_ < 1.0; }

 private:
  // Named rows of the kind's parameter table.
  static constexpr const auto& rows = params::reverb;
  static constexpr std::size_t Size = params::index(rows, "size");
  static constexpr std::size_t Decay = params::index(rows, "decay");
  static constexpr std::size_t Predelay = params::index(rows, "predelay");
  static constexpr std::size_t Damping = params::index(rows, "damping");
  static constexpr std::size_t DampingHz = params::index(rows, "damping_hz");
  static constexpr std::size_t Diffusion = params::index(rows, "diffusion");
  static constexpr std::size_t Modulation = params::index(rows, "modulation");
  static constexpr std::size_t Width = params::index(rows, "width");
  static constexpr std::size_t Early = params::index(rows, "early");
  static constexpr std::size_t LowCut = params::index(rows, "low_cut");
  static constexpr std::size_t HighCut = params::index(rows, "high_cut");
  static constexpr std::size_t MonoBelow = params::index(rows, "mono_below");
  static constexpr std::size_t BassRatio = params::index(rows, "bass_ratio");
  static constexpr std::size_t Count = rows.size();
  double v(std::size_t i) const noexcept { return smooth_[i].current; }
  void tick() noexcept;
  std::size_t blocks(std::span<float> left, std::span<float> right) noexcept;
  std::size_t blocks_avx2(std::span<float> left, std::span<float> right) noexcept;
  std::size_t blocks_wide(std::span<float> left, std::span<float> right) noexcept;
  // halves: the baseline's lane choices (see the source).
  template <bool wide, bool halves>
  std::size_t run(std::span<float> left, std::span<float> right) noexcept;
  void frame(float& left, float& right) noexcept;
  void body(float& left, float& right) noexcept;
  bool stageable(std::size_t frames) const noexcept;
  template <bool wide, bool halves>
  bool staged(float* left, float* right, std::size_t frames) noexcept;
  void refresh() noexcept;
  void anchor() noexcept;
  void turn() noexcept;
  const Lengths& wanted() noexcept;

  // What the current smoothed values switch on, kept from one control step
  // to the next.
  struct Active {
    bool low_cut = false;
    bool high_cut = false;
    bool early = false;
    bool diffusion = false;
    bool modulation = false;
    bool bass = false;
    bool mono = false;
  };

  std::array<util::DelayLine, 2> predelay_;
  std::array<std::array<Allpass, 4>, 2> diffusers_;
  std::array<util::DelayLine, 8> lines_;
  double rate_;
  std::array<util::Smooth, Count> smooth_{};
  // Low cut L/R, high cut L/R, side high-pass x2, side low-pass x2, mid
  // high-pass x2, mid low-pass x2.
  std::array<biquad::Biquad, 12> filters_{};
  double mid_energy_ = 0.0;
  double side_energy_ = 0.0;
  double follower_ = 0.0;
  Lengths current_;
  Lengths next_;
  double fade_ = 1.0;
  double fade_step_ = 1.0;
  std::array<double, 4> state_now_{};
  std::array<double, 4> state_next_{};
  util::Sections damping_;
  util::Sections bass_;
  Active active_;
  // The lengths last made from the size and predelay targets.
  Lengths wanted_;
  double wanted_size_ = std::numeric_limits<double>::quiet_NaN();
  double wanted_predelay_ = std::numeric_limits<double>::quiet_NaN();
  std::array<double, 4> phases_{};
  std::array<double, 4> phase_steps_{};  // cycles per frame
  // sin and cos of 2 pi phase for each modulated line, turned frame by frame
  // and taken afresh from the exact functions at every control step.
  alignas(32) std::array<double, 4> sin_{};
  alignas(32) std::array<double, 4> cos_{};
  alignas(32) std::array<double, 4> turn_sin_{};
  alignas(32) std::array<double, 4> turn_cos_{};
  double late_gain_ = 1.0;
  std::size_t offset_ = 1;
  std::uint32_t countdown_ = 0;
  BlockPath path_ = chosen_block_path();
};

}  // namespace vorn_dsp::chain::reverb
