// Our round and the peer's alternate, one each per iteration and the first
// swapped every time, so drift in the machine falls on both alike; the
// counters give each median in microseconds and "ratio", ours over the peer's.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace vorn_bench {

inline double median(std::vector<double> v) {
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

// Each round's time in microseconds, ours and the peer's, for benches that
// read more than the medians. `between` runs untimed after each pair of rounds
// (consumers keeping up).
struct Rounds {
  std::vector<double> ours, peer;
};
template <class Ours, class Peer, class Between>
Rounds paired_rounds(benchmark::State& state, Ours&& ours_round, Peer&& peer_round, Between&& between) {
  Rounds r;
  bool peer_first = true;
  const auto timed = [](auto& round, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    round();
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  };
  for (auto _ : state) {
    if (peer_first) {
      timed(peer_round, r.peer);
      timed(ours_round, r.ours);
    } else {
      timed(ours_round, r.ours);
      timed(peer_round, r.peer);
    }
    peer_first = !peer_first;
    state.PauseTiming();
    between();
    state.ResumeTiming();
  }
  return r;
}

template <class Ours, class Peer, class Between>
void paired(benchmark::State& state, const char* peer_name, Ours&& ours_round, Peer&& peer_round,
            Between&& between) {
  const Rounds r = paired_rounds(state, ours_round, peer_round, between);
  if (r.ours.empty()) return;
  const double o = median(r.ours), p = median(r.peer);
  state.counters["ours_us"] = o;
  state.counters[peer_name] = p;
  state.counters["ratio"] = o / p;
}

template <class Ours, class Peer>
void paired(benchmark::State& state, const char* peer_name, Ours&& ours_round, Peer&& peer_round) {
  paired(state, peer_name, ours_round, peer_round, [] {});
}

}  // namespace vorn_bench
