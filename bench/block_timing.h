// Wall-clock timing of render blocks: the mean, the worst and how many ran
// past their own period.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

namespace vorn_bench {

struct BlockTiming {
  double period = std::numeric_limits<double>::infinity();  // seconds one block may take
  double total = 0.0;
  double worst = 0.0;
  std::size_t blocks = 0;
  std::size_t missed = 0;

  void add(double seconds) {
    total += seconds;
    worst = std::max(worst, seconds);
    missed += seconds > period ? 1 : 0;
    ++blocks;
  }
  double mean() const { return blocks ? total / static_cast<double>(blocks) : 0.0; }
};

// Seconds `run` takes on the steady clock.
template <class F>
double timed(F&& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace vorn_bench
