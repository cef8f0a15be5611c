// The detune automation of a sample source: a value in cents that glides
// toward queued goals along exponential curves, read once per 128-frame block.
//
// At most two glides are held: the current one and a next one that has not
// begun yet. A glide is anchored to the first block that reads it. Owned by one
// source on one rendering thread; nothing here allocates.
#pragma once

#include <cstdint>
#include <optional>

#include "dsp/blocks/src/error.h"

namespace vorn_dsp::sample::target {

struct Segment {
  double at = 0.0;             // start, seconds on the engine clock
  double time_constant = 0.0;  // seconds, held rounded to single precision
  float goal = 0.0f;
  bool active = false;         // anchored to a rendered block
};

class Target {
 public:
  // Queues a glide toward `goal` starting at `clock` ÷ `rate` seconds.
  // Capacity when both places hold glides at other times and the next one
  // has not begun; nothing changes then.
  Result<> set(std::uint64_t clock, double goal, double time_constant, double rate) noexcept;

  // The value for the block starting at frame `block`; cached per block.
  float value(std::uint64_t block, double rate) noexcept;

  float current() const noexcept { return value_; }
  const std::optional<Segment>& first() const noexcept { return first_; }
  const std::optional<Segment>& second() const noexcept { return second_; }

 private:
  float value_ = 0.0f;
  std::optional<std::uint64_t> cached_block_;
  std::optional<Segment> first_;
  std::optional<Segment> second_;
};

}  // namespace vorn_dsp::sample::target
