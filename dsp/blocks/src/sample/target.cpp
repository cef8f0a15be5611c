/*
 * Moves a value toward queued goals along exponentials, one step per 128-frame block. set() only
 * fills the two segment slots; value() does the movement and empties them when the last goal is
 * reached. Each step starts from the previous result, so blocks must be read in order and without
 * gaps, or the glide lags.
 */
#include "dsp/blocks/src/sample/target.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace vorn_dsp::sample::target {

namespace {

constexpr float closeness = 4.539993e-5f;  // e^-10 in single precision

bool close_to(float v, float goal) noexcept {
  // The relative test below could never hold for a goal of 0, hence an absolute limit.
  if (goal == 0.0f) return std::fabs(v) < closeness;
  return std::fabs(v) * closeness > std::fabs(goal - v);
}

// One block of a glide from v toward the segment's goal. The block right after
// the start is computed exactly from the start time; later blocks take one
// 128-frame step.
float glide(float v, const Segment& s, std::uint64_t block, double e, double rate) noexcept {
  const double a = static_cast<double>(block);
  const double tau = s.time_constant;
  const float goal = s.goal;
  const double begin = rate * s.at;
  float out;
  if (begin <= a && a < begin + 1.0) {
    const float diff = v - goal;
    out = static_cast<float>(static_cast<double>(goal) +
                             static_cast<double>(diff) * std::exp(-(e - s.at) / tau));
  } else {
    // At 48000 with a time constant of 0.01, k is 1 − exp(−128/480), about 0.234: from 0 toward
    // 100 the value goes to 23.4, then 41.3.
    const float k = static_cast<float>(1.0 - std::exp(-128.0 / (rate * tau)));
    out = v + (goal - v) * k;
  }
  if (e > s.at + 10.0 * tau || close_to(out, goal)) out = goal;
  return out;
}

}  // namespace

Result<> Target::set(std::uint64_t clock, double goal, double time_constant, double rate) noexcept {
  const double now = static_cast<double>(clock) / rate;
  const Segment fresh{now, static_cast<double>(static_cast<float>(time_constant)),
                      static_cast<float>(goal), false};
  const double c = static_cast<double>(clock);
  // A second glide already begun replaces the first, freeing a slot for the new one.
  if (second_ && c > rate * second_->at) {
    first_ = second_;
    second_.reset();
  }
  if (!second_) {
    if (!first_ || first_->at == now) {
      first_ = fresh;
    } else {
      second_ = fresh;
    }
    return {};
  }
  if (!first_) {
    if (second_->at == now) {
      second_ = fresh;
    } else {
      first_ = fresh;
    }
    return {};
  }
  if (first_->at == now) {
    first_ = fresh;
  } else if (second_->at == now) {
    second_ = fresh;
  } else {
    return std::unexpected(Error::Capacity);
  }
  return {};
}

float Target::value(std::uint64_t block, double rate) noexcept {
  if (cached_block_ && *cached_block_ == block) return value_;
  cached_block_ = block;
  const double a = static_cast<double>(block);
  if (!first_ || first_->at >= (a + 1.0) / rate) return value_;

  const double e = a / rate;
  // A start that has passed moves up to this block, so the glide begins from value_ without a
  // jump; a later start keeps its time.
  for (auto* s : {&first_, &second_}) {
    if (*s && !(*s)->active) {
      (*s)->at = std::max((*s)->at, e);
      (*s)->active = true;
    }
  }

  const Segment& last = second_ ? *second_ : *first_;
  if (e > last.at + 192.0 / rate) {
    if (e > last.at + 10.0 * last.time_constant || close_to(value_, last.goal)) {
      value_ = last.goal;
      first_.reset();
      second_.reset();
      return value_;
    }
  }

  if (second_ && a > rate * second_->at) {
    value_ = glide(value_, *second_, block, e, rate);
    first_ = second_;
    second_.reset();
    return value_;
  }

  float v = glide(value_, *first_, block, e, rate);
  // A second glide starting exactly here continues from the first one's result.
  if (second_ && a >= std::ceil(rate * second_->at)) v = glide(v, *second_, block, e, rate);
  value_ = v;
  return value_;
}

}  // namespace vorn_dsp::sample::target
