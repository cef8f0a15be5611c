// The pieces the block mixer is built from: delay pads, the bus head, the bus
// fader, racks, drains, the monitor guard and the volume lanes.
//
// All of them live inside the mixer and run on the audio thread (the bus head
// and rack also inside a mix job, on the bus's own record). Pads allocate in
// `Pad::create` only; nothing else here allocates.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/src/frame.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/blocks/src/compressor.h"
#include "dsp/blocks/src/target.h"
#include "dsp/blocks/src/topology.h"
#include "dsp/chain/src/chain.h"
#include "dsp/mixer/src/batch.h"
#include "dsp/mixer/src/meter.h"

namespace vorn_dsp::mixer {

using vorn_base::Frame;
using ChainPtr = std::unique_ptr<chain::Chain>;

inline constexpr std::size_t bus_count = topology::buses;
inline constexpr std::size_t rack_count = 8;
inline constexpr std::size_t drain_count = 8;
inline constexpr std::size_t note_capacity = 32;

constexpr bool non_zero(Frame x) noexcept { return x[0] != 0.0f || x[1] != 0.0f; }
constexpr Frame add(Frame a, Frame b) noexcept { return {a[0] + b[0], a[1] + b[1]}; }
constexpr Frame scale(Frame a, float g) noexcept { return {a[0] * g, a[1] * g}; }
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Whole-span checks without an early exit, so that a block of frames is read
// in one vectorised pass: every sample finite; every sample 0 (either sign).
inline bool all_finite(std::span<const Frame> x) noexcept {
  constexpr std::uint32_t exponent = 0x7f800000u;
  std::uint32_t bad = 0;
  for (const Frame f : x)
    bad |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(f[0]) & exponent) == exponent) |
           static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(f[1]) & exponent) == exponent);
  return bad == 0;
}
inline bool all_zero(std::span<const Frame> x) noexcept {
  std::uint32_t bits = 0;
  for (const Frame f : x) bits |= (std::bit_cast<std::uint32_t>(f[0]) | std::bit_cast<std::uint32_t>(f[1])) << 1;
  return bits == 0;
}
inline vorn_base::Frame to_chain(Frame x) noexcept { return {x[0], x[1]}; }
inline Frame from_chain(vorn_base::Frame x) noexcept { return {x.left, x.right}; }

// A stereo delay line that crossfades between delays.
struct Pad {
  std::vector<Frame> buffer;
  std::size_t write = 0;
  std::uint64_t delay = 0;
  std::uint64_t previous = 0;
  std::uint32_t ramp_left = 0;
  std::optional<std::uint64_t> pending;
  bool fresh = true;
  std::size_t zeros = 0;  // the last writes that were +0, up to the capacity

  static Pad create(std::size_t capacity);
  std::size_t capacity() const noexcept { return buffer.size(); }
  Frame step(Frame x, std::uint32_t crossfade) noexcept {
    const std::size_t cap = buffer.size();
    // Without latency compensation the pads have no room: they are plain wires.
    if (cap == 0) return x;
    // Silence into a ring of silence with no crossfade gives silence: only
    // the write position moves.
    if (std::bit_cast<std::uint64_t>(x) == 0 && zeros == cap && ramp_left == 0) {
      write = write + 1 == cap ? 0 : write + 1;
      return {};
    }
    // A steady delay inside the ring: what `step_ring` does without a ramp,
    // here so that a sounding frame costs no call.
    if (ramp_left == 0 && delay < cap) {
      buffer[write] = x;
      zeros = std::bit_cast<std::uint64_t>(x) == 0 ? std::min(zeros + 1, cap) : 0;
      const auto back = static_cast<std::size_t>(delay);
      const Frame out = buffer[write >= back ? write - back : write + cap - back];
      write = write + 1 == cap ? 0 : write + 1;
      return out;
    }
    return step_ring(x, crossfade);
  }
  // Asks for a delay: at once when fresh, else crossfaded (or queued).
  void retarget(std::uint64_t target, std::uint32_t crossfade) noexcept;
  // Sets the delay at once.
  void snap(std::uint64_t target) noexcept;
  // Zeroed, no ramp, nothing pending, fresh.
  void clear() noexcept;
  // The longest delay still audible: during a crossfade, the largest of
  // previous, delay and pending.
  std::uint64_t span_delay() const noexcept;

 private:
  Frame step_ring(Frame x, std::uint32_t crossfade) noexcept;
};

struct BeatGrid {
  double frames_per_beat = 0.0;
  double offset = 0.0;
  static std::optional<BeatGrid> create(double rate, double bpm, double offset) noexcept;

  // The grid's first tick after frame `now`, counted on from `tick` a beat at
  // a time as the ticks fall. A grid whose beat is not a positive finite
  // length never ticks again (+inf), and a tick left far behind jumps ahead
  // instead of stepping there beat by beat.
  double next_tick_after(double tick, double now) const noexcept;
};

// The bus settings a compiled instrument carries.
struct BusProfile {
  std::optional<double> lowpass;  // cutoff, Hz
  double gain = 1.0;
  double trim = 1.0;
  compressor::Settings compressor{0.0f, 0.0f, 1.0f, 0.003f, 0.25f};
};

struct Note {
  std::uint64_t frame = 0;
  float velocity = 0.0f;
};

struct Notes {
  std::array<Note, note_capacity> hints{};
  std::size_t count = 0;
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  void reset() noexcept {
    count = 0;
    earliest = std::numeric_limits<std::uint64_t>::max();
  }
  void record(std::uint64_t frame, float velocity) noexcept;
  // The loudest velocity of the hints due at `clock` (removed), else 0.
  float collect(std::uint64_t clock) noexcept;
};

struct HeadPair {
  Frame compressed_path{};  // h0
  Frame other{};            // h1
};

struct Bus {
  BusProfile profile;
  bool lowpass_on = false;
  biquad::Coefficients lowpass{};
  std::array<std::array<double, 4>, 2> filter_state{};  // x1, x2, y1, y2 per channel
  // The low-pass rests on silence once two frames running left its state as
  // it was; it then gives `filter_rest` without running. Whatever sets its
  // coefficients or state calls `wake_filter`.
  std::uint8_t filter_still = 0;
  bool filter_resting = false;
  Frame filter_rest{};
  std::optional<compressor::Compressor> compressor;
  std::vector<std::uint32_t> sources;  // capacity tracks + 1, reserved up front
  Frame direct{};
  ChainPtr chain;
  bool active = false;
  bool has_switches = false;
  bool compressor_neutral = false;
  Notes notes;
  std::uint64_t idle_frames = 0;

  // Gain, low-pass, compressor, trim: (h0, h1). Inline, so that a resting
  // head costs no call.
  HeadPair render_head(Frame o, bool align) noexcept {
    Frame x = scale(o, static_cast<float>(profile.gain));
    if (lowpass_on) x = filter_resting && std::bit_cast<std::uint64_t>(x) == 0 ? filter_rest : run_lowpass(x);
    const Frame c = compressor->process(x);
    const float trim = static_cast<float>(profile.trim);
    const Frame compressed = scale(c, trim);
    const Frame uncompressed = scale(x, trim);
    if (!align) return {compressed, compressed};
    if (compressor_neutral) return {uncompressed, compressed};
    return {compressed, uncompressed};
  }
  // `o` through the head, as that many calls of `render_head` give; at most
  // an engine block, and `out` at least as long.
  void render_head_block(std::span<const Frame> o, std::span<HeadPair> out, bool align) noexcept;
  // The low-pass for one frame, and whether it now rests.
  Frame run_lowpass(Frame x) noexcept;
  // The low-pass over a block in place, as that many frames of `render_head`
  // run it (resting included).
  void lowpass_block(std::span<Frame> x) noexcept;
  void wake_filter() noexcept {
    filter_still = 0;
    filter_resting = false;
  }
  std::uint64_t own_latency() const noexcept { return compressor_neutral ? 0 : compressor->lookahead(); }
};

struct BusFader {
  Target level = Target::at_rest(1.0f);
  Target pan = Target::at_rest(0.0f);
  meter::Meter meter;
  Frame process(Frame x, std::uint64_t clock, double rate) noexcept;
};

struct Rack {
  ChainPtr chain;
  std::uint64_t silent = 0;
};

enum class DrainKind : std::uint8_t { Bus, Environment, Rack };

struct DrainPlace {
  DrainKind kind = DrainKind::Bus;
  std::uint32_t index = 0;
  friend bool operator==(const DrainPlace&, const DrainPlace&) = default;
  // The place's bit in the drain mask.
  std::uint64_t bit() const noexcept {
    switch (kind) {
      case DrainKind::Bus: return std::uint64_t{1} << index;
      case DrainKind::Environment: return std::uint64_t{1} << 63;
      case DrainKind::Rack: return std::uint64_t{1} << (27 + index);
    }
    return 0;
  }
};

// A drain slot's life: free, draining a removed chain's tail, then finished
// (its chain waits to be taken off the audio thread).
enum class DrainState : std::uint8_t { Free = 0, Draining = 1, Finished = 2 };

struct Drain {
  DrainPlace place;
  ChainPtr chain;
  std::uint64_t after = 0;
  std::uint64_t serial = 0;
  float level = 0.0f;
  std::uint32_t input_left = 0;
  std::uint32_t output_left = 0;
  bool bypass = false;
  bool uncompressed = false;
  DrainState state = DrainState::Free;
};

struct DrainOutput {
  Frame a{};
  Frame b{};
  std::uint64_t remaining = 0;
  float weight = 1.0f;
  bool finished = false;
};

DrainOutput run_drains(std::span<Drain> slots, std::span<Pad> pads, DrainPlace place, Frame compressed,
                       Frame uncompressed, const chain::dynamics::KeyInputs& context, std::uint32_t crossfade,
                       std::uint32_t release, std::uint64_t tail_cap) noexcept;

struct RackOutput {
  Frame frame{};
  std::uint64_t remaining = 0;
  bool finished = false;
};

RackOutput run_rack(Rack& rack, std::span<Drain> slots, std::uint64_t drain_mask, std::uint32_t r, Frame x,
                    std::uint32_t crossfade, std::uint32_t release, std::uint64_t tail_cap,
                    std::uint64_t idle_limit) noexcept;

struct MonitorGuard {
  double scale = 1.0;
  double recovery = 0.0;
  Frame process(Frame a, Frame b, Frame c, float g) noexcept {
    if (!non_zero(c) && scale == 1.0) return {(0.5f * c[0] + a[0] + b[0]) * g, (0.5f * c[1] + a[1] + b[1]) * g};
    return turn_down(a, b, c, g);
  }

 private:
  Frame turn_down(Frame a, Frame b, Frame c, float g) noexcept;
};

struct Point {
  double time = 0.0;
  double value = 0.0;
};

struct VolumeProgram {
  std::array<std::vector<Point>, lane_count> lanes;
  std::int64_t origin = 0;
  double scale = 1.0;
  double start = 0.0;
  double loop_length = 0.0;
  double fade = 0.0;
};

struct Lane {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float start_value = 1.0f;
  float target = 1.0f;
  float at(std::uint64_t n) const noexcept {
    if (n >= end) return target;
    return gliding(n);
  }

 private:
  float gliding(std::uint64_t n) const noexcept;
};

struct StripVolumes {
  std::array<Lane, lane_count> lanes{};
  std::array<float, lane_count> held{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  std::unique_ptr<VolumeProgram> program;
  std::uint64_t fade_start = 0;
  std::uint64_t fade_end = 0;
  std::array<float, 2> weights{0.0f, 1.0f};

  float automation(std::size_t lane, std::uint64_t frame) const noexcept {
    if (!program || program->lanes[lane].empty()) return 1.0f;
    return programmed(lane, frame);
  }
  float factor(std::size_t lane, std::uint64_t frame) const noexcept {
    return lanes[lane].at(frame) * automation(lane, frame);
  }

 private:
  float programmed(std::size_t lane, std::uint64_t frame) const noexcept;
};

}  // namespace vorn_dsp::mixer
