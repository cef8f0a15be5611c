// Memoryless transfer curves and the oversampled shapers that apply them.
//
// Curves and kernels are built at preparation (a Curve allocates its points
// once) and are read-only afterwards; share them by reference. A shaper is one
// channel's state and belongs to one processing thread; processing never
// allocates. The 2x kernel's wide table is built once, on the first
// Kernel2x::create, under a thread-safe one-time initialisation.
//
// Oversampling is a fixed linear-phase half-band design (128-tap
// Blackman-windowed sinc). Shaper2x delays its input by 128 frames, Shaper4x
// by 192.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "base/src/frame.h"

namespace vorn_dsp::waveshaper {

using vorn_base::Frame;

inline constexpr std::size_t taps = 128;
// Delay of the oversampled shapers, in base-rate frames.
inline constexpr std::uint64_t latency_2x = 128;
inline constexpr std::uint64_t latency_4x = 192;

// A transfer curve sampled uniformly over inputs -1 … +1.
class Curve {
 public:
  // The master output guard: identity up to 0.7, soft limit to below 0.89.
  static Curve output_guard();
  // Tape saturation, reaching ±1 at ±1.
  static Curve tape();
  // The asymmetric tine pickup curve.
  static Curve rhodes();

  // Linear interpolation between points; inputs beyond ±1 give the end points.
  // A non-finite input reads as 0. Inline: the shapers call it several times
  // a frame.
  float process(float x) const noexcept {
    // NaN would slip through the clamp below and become an index; infinities
    // lie beyond ±1 like any other input there and clamp to the end points.
    if (std::isnan(x)) x = 0.0f;
    const std::size_t m = count_;
    const float last = static_cast<float>(m - 1);
    float p = (x + 1.0f) * 0.5f * last;
    p = p < 0.0f ? 0.0f : (p > last ? last : p);
    // p lies in [0, last] here, so truncation is the floor.
    const std::size_t a = static_cast<std::uint32_t>(p);
    const std::size_t b = a + 1 < m ? a + 1 : m - 1;
    const float pa = points_[a];
    return pa + (points_[b] - pa) * (p - static_cast<float>(a));
  }

  std::span<const float> points() const noexcept { return {points_.data(), count_}; }

  // Points first … last lie exactly (bit for bit) on
  // static_cast<float>(j) * step + offset in float arithmetic, so a lookup
  // between two of them can compute its points instead of reading them.
  // Empty (first > last) where no such run was found.
  struct Line {
    std::int32_t first = 1;
    std::int32_t last = 0;
    float step = 0.0f;
    float offset = 0.0f;
  };
  const Line& line() const noexcept { return line_; }

  Curve(Curve&&) noexcept = default;
  Curve& operator=(Curve&&) noexcept = default;
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

 private:
  explicit Curve(std::vector<float> points);
  // The points and one more copy of the last, so that every point has a
  // neighbour after it in memory (vector lookups read both at once).
  std::vector<float> points_;
  std::size_t count_ = 0;
  Line line_;
};

// The last 128 samples of a signal, stored twice so that the window is always
// contiguous.
struct History {
  std::array<float, 2 * taps> values{};
  // The same samples widened (exactly) once here rather than once per tap.
  std::array<double, 2 * taps> wide{};
  std::uint32_t position = 0;  // 0 … 127: where the next sample goes

  void push(float v) noexcept {
    values[position] = v;
    values[position + taps] = v;
    wide[position] = static_cast<double>(v);
    wide[position + taps] = static_cast<double>(v);
    position = (position + 1) & static_cast<std::uint32_t>(taps - 1);
  }
  // window() widened.
  const double* wide_window() const noexcept { return wide.data() + position; }
  // The 128 samples, oldest first, newest last.
  std::span<const float, taps> window() const noexcept {
    return std::span<const float, taps>(values.data() + position, taps);
  }
  // The sample `age` positions before the newest (0 is the newest, at most 127).
  float back(std::size_t age) const noexcept { return values[position + taps - 1 - age]; }
  // Makes v (128 samples, oldest first) the window, as 128 pushes would.
  void assign(const float* v) noexcept {
    for (std::size_t i = 0; i < taps; ++i) {
      values[i] = values[i + taps] = v[i];
      wide[i] = wide[i + taps] = static_cast<double>(v[i]);
    }
    position = 0;
  }
  // The same from samples already widened (each exactly a float).
  void assign_wide(const double* v) noexcept {
    for (std::size_t i = 0; i < taps; ++i) {
      values[i] = values[i + taps] = static_cast<float>(v[i]);
      wide[i] = wide[i + taps] = v[i];
    }
    position = 0;
  }

  // Σ taps[j]·x[t − j] with x[t] the newest sample, in double precision.
  float convolve(std::span<const float, taps> kernel) const noexcept;
  // The same sum from a wide table run (64 pairs in the shared table's order);
  // gives the same bits as convolve on the taps the run was made from.
  float convolve_wide(const std::array<std::array<double, 2>, taps / 2>& run) const noexcept;
};

using WideRun = std::array<std::array<double, 2>, taps / 2>;

// out[i] = the sum convolve_wide gives on `run` for the window of 128 values
// starting at w + i (oldest first), for i < n: a run of one signal's windows,
// their sums side by side.
void convolve_wide_run(const double* w, const WideRun& run, float* out, std::size_t n) noexcept;

// Two or four independent convolve_wide sums in one pass, each giving exactly
// the bits of convolve_wide on its own; running them side by side hides the
// latency of each sum's fixed-order additions.
std::array<float, 2> convolve_wide(const History& h0, const WideRun& r0, const History& h1,
                                   const WideRun& r1) noexcept;
std::array<float, 4> convolve_wide(const History& h0, const WideRun& r0, const History& h1, const WideRun& r1,
                                   const History& h2, const WideRun& r2, const History& h3,
                                   const WideRun& r3) noexcept;

// The shared double-precision copy of both tap runs, each block of eight taps
// stored reversed so that a forward walk of the table meets a backward walk of
// the window in whole vectors of four or eight lanes.
struct alignas(64) WideTable {
  std::array<std::array<double, 2>, taps / 2> interpolation;
  std::array<std::array<double, 2>, taps / 2> decimation;
};

struct Kernel2x {
  const WideTable* wide = nullptr;
  std::array<float, taps> interpolation{};  // interpolates half a sample after 64 back
  std::array<float, taps> decimation{};     // interpolation / 2

  static Kernel2x create();
};

class Shaper2x {
 public:
  float process(const Kernel2x& kernel, const Curve& curve, float x) noexcept {
    return process_with(kernel, [&curve](float v) noexcept { return curve.process(v); }, x);
  }

  // The same with any shaping function (float → float) in place of a curve;
  // a Curve passed here is looked up as in process.
  float process_with(const Kernel2x& kernel, const Curve& curve, float x) noexcept {
    return process(kernel, curve, x);
  }
  template <typename Shape>
    requires std::is_invocable_r_v<float, Shape&, float>
  float process_with(const Kernel2x& kernel, Shape&& shape, float x) noexcept {
    begin(x);
    const auto [l, o] = convolve_wide(input_, kernel.wide->interpolation, odd_, kernel.wide->decimation);
    return finish(shape, l, o);
  }

  static Frame process_pair(std::array<Shaper2x, 2>& pair, const Kernel2x& kernel, const Curve& curve,
                            Frame frame) noexcept {
    return process_pair_with(pair, kernel, [&curve](float v) noexcept { return curve.process(v); }, frame);
  }

  // Both channels' sums run side by side; the shaping calls come in the same
  // order as two process_with calls.
  static Frame process_pair_with(std::array<Shaper2x, 2>& pair, const Kernel2x& kernel, const Curve& curve,
                                 Frame frame) noexcept {
    return process_pair(pair, kernel, curve, frame);
  }
  template <typename Shape>
    requires std::is_invocable_r_v<float, Shape&, float>
  static Frame process_pair_with(std::array<Shaper2x, 2>& pair, const Kernel2x& kernel, Shape&& shape,
                                 Frame frame) noexcept {
    const auto& interp = kernel.wide->interpolation;
    const auto& decim = kernel.wide->decimation;
    pair[0].begin(frame[0]);
    pair[1].begin(frame[1]);
    const auto s = convolve_wide(pair[0].input_, interp, pair[0].odd_, decim, pair[1].input_, interp,
                                 pair[1].odd_, decim);
    const float out0 = pair[0].finish(shape, s[0], s[1]);
    return {out0, pair[1].finish(shape, s[2], s[3])};
  }

  // A shaping function over arrays: out[i] = shape(in[i]) for i < n, each
  // value the bits the frame form's shaping function gives it. It must be
  // pure: the block form calls it on the block's values in another order.
  struct ShapeBlock {
    void (*run)(const void* context, const float* in, float* out, std::size_t n) noexcept;
    const void* context;
  };

  // Both channels over a block: y[c][i] gets the bits of the i-th of n
  // process_pair_with calls with the same shaping, and the pair ends in the
  // same state. The filters are feed-forward, so the sums of a run of frames
  // are independent and run side by side, and the shaping of a run is one
  // call. x and y may be the same arrays.
  static void process_pair_block(std::array<Shaper2x, 2>& pair, const Kernel2x& kernel, ShapeBlock shape,
                                 const float* const* x, float* const* y, std::size_t n) noexcept;
  // The same as machines without AVX-512 or AVX2 run it, frame by frame, on
  // any machine.
  static void process_pair_block_portable(std::array<Shaper2x, 2>& pair, const Kernel2x& kernel, ShapeBlock shape,
                                          const float* const* x, float* const* y, std::size_t n) noexcept;

  // The most frames process_run takes at once.
  static constexpr std::size_t max_run = 128;
  // n (at most max_run) frames of process_with: y[i] gets the bits of the
  // i-th of n process_with calls with the same shaping, and the shaper ends
  // in the same state. The filters are feed-forward, so the run's sums are
  // independent of one another and run side by side. The shaping must be
  // pure: it is called on the run's values in another order. x and y may be
  // the same array.
  template <typename Shape>
    requires std::is_invocable_r_v<float, Shape&, float>
  void process_run(const Kernel2x& kernel, Shape&& shape, const float* x, float* y, std::size_t n) noexcept {
    if (n == 0) return;
    if (n > max_run) n = max_run;
    // Each history's window, oldest first, then the run's new values: the
    // window after the run's frame i starts at i + 1.
    alignas(64) std::array<double, taps + max_run> in;
    alignas(64) std::array<double, taps + max_run> odd;
    std::array<float, taps + max_run> even;
    const double* in_window = input_.wide_window();
    const double* odd_window = odd_.wide_window();
    const std::span<const float, taps> even_window = even_.window();
    for (std::size_t j = 0; j < taps; ++j) {
      in[j] = in_window[j];
      odd[j] = odd_window[j];
      even[j] = even_window[j];
    }
    for (std::size_t i = 0; i < n; ++i) in[taps + i] = static_cast<double>(x[i]);
    std::array<float, max_run> l;
    convolve_wide_run(in.data() + 1, kernel.wide->interpolation, l.data(), n);
    // Frame i pushes the odd value frame i - 1 left pending.
    odd[taps] = static_cast<double>(pending_odd_);
    for (std::size_t i = 1; i < n; ++i) odd[taps + i] = static_cast<double>(shape(l[i - 1]));
    pending_odd_ = shape(l[n - 1]);
    std::array<float, max_run> o;
    convolve_wide_run(odd.data() + 1, kernel.wide->decimation, o.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      even[taps + i] = shape(static_cast<float>(in[i + 64]));
      y[i] = 0.5f * even[i + 64] + o[i];
    }
    input_.assign_wide(in.data() + n);
    odd_.assign_wide(odd.data() + n);
    even_.assign(even.data() + n);
  }

  // Bitwise equal windows (in age order) and pending value.
  bool same_state(const Shaper2x& other) const noexcept;

 private:
  void begin(float x) noexcept {
    input_.push(x);
    odd_.push(pending_odd_);
  }
  // l: the interpolated odd-phase sample; o: the decimated odd history.
  template <typename Shape>
  float finish(Shape& shape, float l, float o) noexcept {
    const float e = shape(input_.back(64));
    pending_odd_ = shape(l);
    even_.push(e);
    return 0.5f * even_.back(64) + o;
  }

  friend struct Shaper2xBlock;

  History input_;
  History even_;
  History odd_;
  float pending_odd_ = 0.0f;
};

// One signal's recent samples for Shaper4x, in one line of memory: the
// window (the last 128, oldest first) starts at `start`, and new samples go
// after it until the room runs out, when the window moves back to the
// front. A block writes its new samples in place and sums straight from
// here, so nothing is copied in or out a block.
template <typename T, std::size_t Room>
struct Stream {
  // Past the room: groups of eight read and write a little beyond a block's
  // last sample.
  static constexpr std::size_t pad = 32;
  alignas(64) std::array<T, taps + Room + pad> v{};
  std::uint32_t start = 0;

  void push(T x) noexcept {
    if (start == Room) rewind();
    v[start + taps] = x;
    ++start;
  }
  const T* window() const noexcept { return v.data() + start; }
  // The sample `age` positions before the newest (0 is the newest, at most 127).
  T back(std::size_t age) const noexcept { return v[start + taps - 1 - age]; }
  // The window, aligned, with room after it for n new samples (n ≤ Room) and
  // the pad, cleared.
  T* open(std::size_t n) noexcept {
    if (start % 8 != 0 || start + n > Room) rewind();
    T* w = v.data() + start;
    for (std::size_t i = 0; i < pad; ++i) w[taps + n + i] = T{};
    return w;
  }
  // As open, the pad left as it was: for blocks that write every value
  // their sums read.
  T* open_bare(std::size_t n) noexcept {
    if (start % 8 != 0 || start + n > Room) rewind();
    return v.data() + start;
  }
  void advance(std::size_t n) noexcept { start += static_cast<std::uint32_t>(n); }
  // Makes x (128 samples, oldest first) the window.
  void assign(const T* x) noexcept {
    for (std::size_t i = 0; i < taps; ++i) v[i] = x[i];
    start = 0;
  }
  void rewind() noexcept {
    for (std::size_t i = 0; i < taps; ++i) v[i] = v[start + i];
    start = 0;
  }
};

class Shaper4x {
 public:
  float process(const Curve& curve, const Kernel2x& kernel, float x) noexcept;

  // Both channels' sums run side by side; each channel gives the bits of process.
  static Frame process_pair(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                            Frame frame) noexcept;

  // The same over a block: out[i] gets the bits that the i-th of
  // in.size() process_pair calls would give, and the pair ends in the same
  // state. The filters are feed-forward, so each stage's sums for a run of
  // frames are independent of one another and run side by side. in and out
  // have one size and may be the same frames.
  static void process_pair(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                           std::span<const Frame> in, std::span<Frame> out) noexcept;
  // The block form as machines without AVX-512 or AVX2 run it, on any
  // machine; for tests holding every path to the frame form.
  static void process_pair_portable(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                                    std::span<const Frame> in, std::span<Frame> out) noexcept;
  // The block form as AVX2 machines run it; only where the CPU has AVX2 and
  // FMA, on x86-64 builds without ThreadSanitizer (elsewhere the portable
  // form).
  static void process_pair_avx2(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                                std::span<const Frame> in, std::span<Frame> out) noexcept;

  bool same_state(const Shaper4x& other) const noexcept;

  // Base frames of one unchanged input after which every history holds only
  // values made from it: from then on each frame pushes what it pops and
  // gives the same output, so process_pair hands that output back without
  // running the filters (silence costs nothing, the bits stay).
  static constexpr std::uint32_t settle_frames = 1024;

 private:
  // Counts the frames `x` has repeated bit for bit; true once settled.
  bool settled(float x) noexcept;
  // Leaves the counters as settled on each of x[0 … n) would (n > 0).
  void count_repeats(const float* x, std::size_t n) noexcept;
  void begin(float x) noexcept;
  // a, b: the frame's second 2x sample and the first 4x odd sample; leaves the
  // 2x history ready for the second 4x odd sample. Returns W.
  float middle(const Curve& curve, float a, float b) noexcept;
  // c, d, e, g as named in process; w0 from middle.
  float finish(const Curve& curve, float w0, float c, float d, float e, float g) noexcept;
  friend struct Shaper4xBlock;
  // How a chunk's sums run: lane-major in eight-lane vectors (AVX-512) or
  // four-lane ones (AVX2 with FMA), or the frame form's, eight windows a call.
  enum class Sums { wide, quad, frames };
  template <Sums S>
  static void run_block(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                        std::span<const Frame> in, std::span<Frame> out) noexcept;
  template <Sums S>
  static void run_chunk_with(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                             const float* const* x, float* const* y, std::size_t m) noexcept;
  // Runs up to block_chunk filtered frames of both channels stage by stage.
  static void run_chunk(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                        const float* const* x, float* const* y, std::size_t m) noexcept;
  static constexpr std::size_t block_chunk = 64;
  // The four-lane sums' chunks: longer runs of windows split into wider
  // passes, and the stages' fixed costs come half as often.
  static constexpr std::size_t quad_chunk = 2 * block_chunk;

  // Room for four chunks of block_chunk frames between moves of a window.
  static constexpr std::size_t room = 4 * block_chunk;
  // The streams the sums read are kept in double precision (each value
  // exactly a float), the others as floats.
  Stream<double, room> input_;         // base rate
  Stream<double, 2 * room> up_;        // the 2x signal
  Stream<float, room> down_even_;      // 2x decimated even phase
  Stream<double, room> down_odd_;      // 2x decimated odd phase
  Stream<float, 2 * room> even4_;      // shaped 4x even phase
  Stream<double, 2 * room> odd4_;      // shaped 4x odd phase
  float pending_down_odd_ = 0.0f;
  float pending_odd4_ = 0.0f;
  std::uint32_t held_bits_ = 0;  // a fresh shaper has seen zeros
  std::uint32_t repeats_ = 0;
  float rest_output_ = 0.0f;
};

}  // namespace vorn_dsp::waveshaper
