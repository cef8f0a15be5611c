// Band-limited wave tables and the oscillator that reads them.
//
// A WaveTable holds one single-cycle waveform at many levels, each level
// band-limited for a third of an octave of fundamentals; a read blends the two
// levels that fit the played frequency, so nothing is produced above half the
// sample rate. Tables are built (and allocate) at preparation, once per sample
// rate, and are immutable afterwards: share them read-only by reference across
// threads. Reads and Oscillator steps never allocate and run per frame on the
// audio thread; an Oscillator belongs to one voice on one thread.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "base/src/saturate.h"
#include "dsp/blocks/src/error.h"

namespace vorn_dsp::waveform {

enum class Waveform : std::uint8_t { Sine = 0, Square = 1, Saw = 2, Triangle = 3 };

class WaveTable {
 public:
  // Fails with InvalidSampleRate unless the rate is finite, positive and
  // usable in single precision.
  static Result<WaveTable> create(Waveform waveform, const vorn_base::ProcessSpec& spec);
  // The sine table with every sounding level replaced by the stored sine.
  static Result<WaveTable> canonical_sine(const vorn_base::ProcessSpec& spec);

  // The table read for a frequency in Hz (sign ignored) at a phase in table
  // samples. Positions are masked into the table.
  float sample(double phase, float frequency) const noexcept;
  // Interpolated by two, three or five points depending on the increment;
  // the phase belongs in [0, size).
  float sample_precise(double phase, float frequency) const noexcept;

  // What a read at one frequency needs besides the phase: the two levels
  // blended and how. It depends on the frequency alone, so an oscillator
  // whose frequency holds plans once and reads the same bits as `sample`.
  // A plain read takes level 0 alone and carries no levels: a modulated
  // oscillator plans every frame, and the levels' logarithm would be wasted.
  struct Position {
    std::uint32_t a;
    std::uint32_t b;
    float t;
  };
  enum class Kind : std::uint8_t { Precise, Plain, Blend };
  struct Read {
    float frequency;
    Position position;
    Kind kind;
  };
  Read plan(float frequency) const noexcept;
  // `plan(frequency)` given `level_log == std::log2(table_ratio(frequency))`,
  // for callers that take the logarithms of many frequencies at once.
  Read plan(float frequency, float level_log) const noexcept;
  // The frequency against the table's fundamental, whose logarithm places a
  // read between levels.
  float table_ratio(float frequency) const noexcept { return std::fabs(frequency) / rate_over_size_; }
  // Whether `plan` gives this table and `other` the same read at every
  // frequency: the plan reads nothing else of a table.
  bool plans_as(const WaveTable& other) const noexcept {
    return std::bit_cast<std::uint32_t>(rate_over_size_) == std::bit_cast<std::uint32_t>(other.rate_over_size_) &&
           std::bit_cast<std::uint32_t>(size_over_rate_) == std::bit_cast<std::uint32_t>(other.size_over_rate_) &&
           std::bit_cast<std::uint32_t>(plain_below_) == std::bit_cast<std::uint32_t>(other.plain_below_) &&
           levels_ == other.levels_;
  }
  // `sample(phase, read.frequency)` and `sample_precise(phase,
  // read.frequency)`, given `read == plan(read.frequency)`.
  float sample(double phase, const Read& read) const noexcept;
  float sample_precise(double phase, const Read& read) const noexcept {
    if (read.kind == Kind::Plain) return sample_precise(phase, read.frequency);
    return sample_precise(phase, read.frequency, read.position);
  }

  std::span<const float> samples() const noexcept { return samples_; }
  std::span<const float> level(std::uint32_t j) const noexcept {
    return std::span<const float>(samples_).subspan(static_cast<std::size_t>(j) * size_, size_);
  }
  std::uint32_t size() const noexcept { return size_; }
  std::uint32_t levels() const noexcept { return levels_; }
  float rate_over_size() const noexcept { return rate_over_size_; }
  float size_over_rate() const noexcept { return size_over_rate_; }
  float plain_below() const noexcept { return plain_below_; }

  WaveTable(WaveTable&&) noexcept = default;
  WaveTable& operator=(WaveTable&&) noexcept = default;
  WaveTable(const WaveTable&) = delete;
  WaveTable& operator=(const WaveTable&) = delete;

 private:
  // What `create` hands out copies of: the tables depend on the waveform and
  // the rate alone and take most of an instrument's preparation to build.
  static Result<WaveTable> build(Waveform waveform, const vorn_base::ProcessSpec& spec);
  // Copies are made only from the kept tables, never by accident.
  WaveTable copy() const {
    WaveTable t;
    t.samples_ = samples_;
    t.size_ = size_;
    t.levels_ = levels_;
    t.rate_over_size_ = rate_over_size_;
    t.size_over_rate_ = size_over_rate_;
    t.plain_below_ = plain_below_;
    return t;
  }

  WaveTable() = default;

  Position position(float frequency) const noexcept;
  Position position_at(float level_log) const noexcept;
  float sample_precise(double phase, float frequency, const Position& pos) const noexcept;
  float linear(std::uint32_t level, std::uint64_t i0, std::uint64_t i1, float frac) const noexcept;

  std::vector<float> samples_;
  std::uint32_t size_ = 0;
  std::uint32_t levels_ = 0;
  float rate_over_size_ = 0.0f;
  float size_over_rate_ = 0.0f;
  float plain_below_ = 0.0f;
};

// The table size and level count chosen for a sample rate.
struct Layout {
  std::uint32_t size;
  std::uint32_t levels;
};
Layout layout_for(double rate) noexcept;

// Harmonics carried by level j of a table of `size` points (before the cap at
// size / 2 − 1).
std::uint32_t harmonic_count(std::uint32_t size, std::uint32_t j) noexcept;

// The amplitude of harmonic h in a table of waveform w: single precision with
// pi as a single-precision constant, the fundamental rounded once.
float harmonic_amplitude(Waveform w, std::uint32_t h) noexcept;

// Entry n of the stored canonical sine of `size` points (2048, 4096 or 16384).
float canonical_sine_value(std::uint32_t size, std::uint32_t n) noexcept;

// A phase accumulator reading a WaveTable; a plain value, one per voice source.
// Steady increments of at least 0.3 are served from a 4-lane block aligned to
// the 128-frame grid.
struct Oscillator {
  bool lanes_active = false;
  std::array<float, 4> lanes{};     // phases of the next four frames of the block
  std::uint64_t block_start = 0;
  double block_phase = 0.0;         // phase at block_start
  std::uint64_t block_length = 0;   // 128 − block_start mod 128
  std::uint64_t lane_frames = 0;    // block_length rounded down to a multiple of 4
  float block_increment = 0.0f;
  double phase = 0.0;               // read position in table samples, in [0, size)
  // The last frequency's read plan and the table it was made for.
  const WaveTable* read_table = nullptr;
  WaveTable::Read read{};

  // The plan for reading `table` at `frequency`, made again only when either
  // changes; taken from `sibling` (another oscillator, read just before)
  // when it holds the plan for that frequency on a table that plans alike.
  const WaveTable::Read& read_for(const WaveTable& table, float frequency,
                                  const Oscillator* sibling = nullptr) noexcept;

  // The frequency a modulated read of `table` plans for, from its increment.
  static float modulated_frequency(const WaveTable& table, float increment) noexcept {
    return (1.0f / table.size_over_rate()) * increment;
  }

  // The output at engine frame `frame`, then advances the phase by
  // `increment` table samples. `modulated` frames are read on their own, with
  // the frequency derived from the increment.
  // A `sibling` is only a source of plans (see read_for).
  float next_with_increment(const WaveTable& table, std::uint64_t frame, bool modulated, float frequency,
                            float increment, const Oscillator* sibling = nullptr) noexcept;
  // next_with_increment, unmodulated, at frames first, first + 1, … into
  // `out`, `frequency` and `increment` held: the same outputs and the same
  // oscillator after, with the lane block's frames read all at once.
  void run(const WaveTable& table, std::uint64_t first, std::span<float> out, float frequency,
           float increment) noexcept;
};

// Reads run per mode per frame: inline, so that an oscillator's step holds them.

inline float WaveTable::linear(std::uint32_t level, std::uint64_t i0, std::uint64_t i1, float frac) const noexcept {
  const float* s = samples_.data() + static_cast<std::size_t>(level) * size_;
  return s[i0] + frac * (s[i1] - s[i0]);
}

inline float WaveTable::sample(double phase, const Read& read) const noexcept {
  if (read.kind == Kind::Precise) return sample_precise(phase, read.frequency, read.position);
  const std::uint64_t mask = size_ - 1;
  const std::uint64_t i = vorn_base::to_u64(phase);
  const float frac = static_cast<float>(phase) - static_cast<float>(i);
  const std::uint64_t i0 = i & mask;
  const std::uint64_t i1 = (i + 1) & mask;
  if (read.kind == Kind::Plain) return linear(0, i0, i1, frac);
  const Position& pos = read.position;
  const float va = linear(pos.a, i0, i1, frac);
  const float vb = linear(pos.b, i0, i1, frac);
  return va + (vb - va) * pos.t;
}

// Planned per read: inline, so that the plan stays in registers rather than
// going through memory on its way to the oscillator.

inline WaveTable::Position WaveTable::position(float frequency) const noexcept {
  return position_at(std::log2(table_ratio(frequency)));
}

inline WaveTable::Position WaveTable::position_at(float level_log) const noexcept {
  float p = level_log * 1200.0f / 400.0f + 1.0f;
  const float top = static_cast<float>(levels_ - 1);
  if (!(p > 0.0f)) p = 0.0f;  // also a zero or NaN frequency
  if (p > top) p = top;
  // p is in [0, top] here, where the floor is the truncation a conversion
  // makes, and every integer up to top converts exactly.
  const auto a = static_cast<std::uint32_t>(p);
  const std::uint32_t b = std::min(a + 1, levels_ - 1);
  return {a, b, p - static_cast<float>(a)};
}

inline WaveTable::Read WaveTable::plan(float frequency) const noexcept {
  if (std::fabs(frequency * size_over_rate_) < 0.3f) return {frequency, position(frequency), Kind::Precise};
  if (plain_below_ > std::fabs(frequency)) return {frequency, {0, 0, 0.0f}, Kind::Plain};
  return {frequency, position(frequency), Kind::Blend};
}

inline WaveTable::Read WaveTable::plan(float frequency, float level_log) const noexcept {
  if (std::fabs(frequency * size_over_rate_) < 0.3f) return {frequency, position_at(level_log), Kind::Precise};
  if (plain_below_ > std::fabs(frequency)) return {frequency, {0, 0, 0.0f}, Kind::Plain};
  return {frequency, position_at(level_log), Kind::Blend};
}

inline const WaveTable::Read& Oscillator::read_for(const WaveTable& table, float frequency,
                                                   const Oscillator* sibling) noexcept {
  // Bitwise, so that NaN and a signed zero plan once too.
  const auto bits = std::bit_cast<std::uint32_t>(frequency);
  if (read_table == &table && bits == std::bit_cast<std::uint32_t>(read.frequency)) return read;
  if (sibling != nullptr && sibling->read_table != nullptr &&
      bits == std::bit_cast<std::uint32_t>(sibling->read.frequency) && sibling->read_table->plans_as(table)) {
    read = sibling->read;
  } else {
    read = table.plan(frequency);
  }
  read_table = &table;
  return read;
}

namespace detail {

// v wrapped into [0, n).
inline double wrap(double v, double n) noexcept {
  if (v >= 0.0 && v < n) return v;
  if (v >= n && v < 2.0 * n) return v - n;
  if (v > -n && v < 0.0) return v + n;
  double r = std::fmod(v, n);
  if (r < 0.0) r += n;
  return r;
}

inline float wrap(float v, float n) noexcept {
  if (v >= 0.0f && v < n) return v;
  if (v >= n && v < 2.0f * n) return v - n;
  if (v > -n && v < 0.0f) return v + n;
  float r = std::fmod(v, n);
  if (r < 0.0f) r += n;
  return r;
}

}  // namespace detail

// Steps run per mode per frame, and a block of them in a row for a steady
// mode: inline, so that the loop holds what does not change.
inline float Oscillator::next_with_increment(const WaveTable& table, std::uint64_t frame, bool modulated, float frequency,
                                             float increment, const Oscillator* sibling) noexcept {
  const double n = static_cast<double>(table.size());
  const float nf = static_cast<float>(table.size());
  const double inc = static_cast<double>(increment);

  if (modulated) {
    lanes_active = false;
    const float out = table.sample(phase, read_for(table, modulated_frequency(table, increment), sibling));
    phase = detail::wrap(phase + inc, n);
    return out;
  }
  if (increment < 0.3f) {
    lanes_active = false;
    const float out = table.sample_precise(phase, read_for(table, frequency, sibling));
    phase = detail::wrap(phase + inc, n);
    return out;
  }

  // The bit-exact comparison of the increment is intended: any change, and
  // NaN, restarts the block.
  std::uint64_t index = 0;
  if (!lanes_active || frame < block_start || frame - block_start >= block_length || !(increment == block_increment)) {
    const float p0 = static_cast<float>(phase);
    for (std::size_t k = 0; k < 4; ++k) lanes[k] = detail::wrap(p0 + static_cast<float>(k) * increment, nf);
    lanes_active = true;
    block_start = frame;
    block_phase = phase;
    block_length = 128 - (frame % 128);
    lane_frames = block_length & ~std::uint64_t{3};
    block_increment = increment;
  } else {
    index = frame - block_start;
  }

  double pos = 0.0;
  if (index < lane_frames) {
    pos = static_cast<double>(lanes[index % 4]);
    if (index % 4 == 3) {
      const float step = 4.0f * increment;
      for (float& lane : lanes) lane = detail::wrap(lane + step, nf);
    }
  } else {
    pos = detail::wrap(static_cast<double>(static_cast<float>(lane_frames) * increment) + block_phase +
                   static_cast<double>(index - lane_frames) * inc,
               n);
  }
  const float out = table.sample(pos, read_for(table, frequency, sibling));
  if (index + 1 == block_length) {
    // End the block on the phase computed from its start, so lane rounding
    // never accumulates across blocks.
    phase = detail::wrap(block_phase + static_cast<double>(increment * static_cast<float>(block_length)), n);
  } else {
    phase = detail::wrap(pos + inc, n);
  }
  // Hundreds of oscillators each move to new table lines every frame: fetch
  // the next frame's lines now rather than wait for them then.
  const WaveTable::Read& r = read;
  const float* next = table.samples().data() + static_cast<std::size_t>(vorn_base::to_u64(phase));
  __builtin_prefetch(next + static_cast<std::size_t>(r.position.a) * table.size());
  __builtin_prefetch(next + static_cast<std::size_t>(r.position.b) * table.size());
  return out;
}

}  // namespace vorn_dsp::waveform
