// The looper's hot paths beside their bounds, on a 4096-beat loop at the
// note limit (16 layers of 4096 notes):
// - `State::rebuild` within 1.5 x `std::stable_sort` of the events it makes
//   (the two alternate, one call each per round; "ratio" is our median over
//   the sort's);
// - one `Tick` command, its host answered in place, within 0.25 ms mean (1 %
//   of the 25 ms timer);
// - the undo list at its limits (100 steps, 200000 notes) within 1.5 x the
//   bytes of the notes it holds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/looper_fixture.h"
#include "core/src/looper/looper.h"

namespace {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
using vorn_bench::looper::Host;
using vorn_bench::looper::median;

std::vector<lf::Layer> big_layers() { return vorn_bench::looper::layers_of(16); }



// The events as the rebuild appends them, before its sort.
std::vector<lp::Event> appended(const std::vector<lf::Layer>& layers) {
  std::vector<lp::Event> out;
  for (const lf::Layer& l : layers)
    for (const lf::LoopNote& n : l.notes) {
      const double voice = l.track * 128 + n.midi;
      const vorn_base::TrackIndex t = lp::track_index(l.track);
      out.push_back(lp::Event{n.beat, n.midi, n.velocity, t, voice, true});
      out.push_back(lp::Event{n.beat + n.duration, n.midi, 0, t, voice, false});
    }
  return out;
}

void rebuild(benchmark::State& state) {
  lp::State s(lp::Settings{});
  s.layers = big_layers();
  s.length = 4096;
  const std::vector<lp::Event> unsorted = appended(s.layers);
  std::vector<double> ours, peer;
  bool peer_first = true;
  for (auto _ : state) {
    const auto run_peer = [&] {
      std::vector<lp::Event> copy = unsorted;
      const auto t0 = std::chrono::steady_clock::now();
      std::stable_sort(copy.begin(), copy.end(), [](const lp::Event& a, const lp::Event& b) {
        if (a.beat < b.beat) return true;
        if (b.beat < a.beat) return false;
        return !a.on && b.on;
      });
      peer.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(copy.data());
    };
    const auto run_ours = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      s.rebuild();
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(s.events->data());
    };
    if (peer_first) {
      run_peer();
      run_ours();
    } else {
      run_ours();
      run_peer();
    }
    peer_first = !peer_first;
  }
  if (ours.empty()) return;
  const double o = median(ours), p = median(peer);
  state.counters["ours_ms"] = o * 1e3;
  state.counters["peer_ms"] = p * 1e3;
  state.counters["ratio"] = o / p;
  state.counters["bound_ratio"] = 1.5;
  state.counters["events"] = static_cast<double>(s.events->size());
}
BENCHMARK(rebuild)->Name("looper/rebuild/65536_notes_vs_stable_sort")->Unit(benchmark::kMillisecond)->MinTime(2.0);


void tick(benchmark::State& state) {
  Host host;
  const lp::Looper looper = vorn_bench::looper::loaded(host, vorn_bench::looper::loop_of(big_layers()));
  host.run(looper.begin_at(lp::Command::Play{}));
  double total = 0;
  std::size_t ticks = 0;
  for (auto _ : state) {
    host.now += 0.025;
    const auto t0 = std::chrono::steady_clock::now();
    host.run(looper.begin_at(lp::Command::Tick{}));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++ticks;
  }
  if (ticks == 0) return;
  state.counters["mean_ms"] = total / static_cast<double>(ticks) * 1e3;
  state.counters["bound_ms"] = 0.25;
  state.counters["layers"] = static_cast<double>(looper.state().use()->layers.size());
}
BENCHMARK(tick)->Name("looper/tick/65536_notes")->Unit(benchmark::kMicrosecond)->Iterations(4000);

// What one undo step holds beyond its notes: the step, its layers, its
// per-track lists and strips.
std::size_t bytes_of(const lp::History& h) {
  std::size_t b = sizeof(lp::History) + h.label.capacity();
  const lp::Saved& s = h.saved;
  b += s.layers.capacity() * sizeof(lf::Layer);
  for (const lf::Layer& l : s.layers) b += l.notes.capacity() * sizeof(lf::LoopNote);
  b += s.quantize.capacity() * sizeof(double) + s.kinds.capacity() * sizeof(lf::TrackKind);
  b += s.strips.capacity() * sizeof(lp::Strip) + s.names.capacity() * sizeof(std::optional<std::string>);
  b += s.epochs.capacity() * sizeof(std::uint64_t) + s.racks.tracks.capacity() * sizeof(std::optional<lf::Rack>);
  return b;
}

void undo_limits(benchmark::State& state) {
  lp::State s(lp::Settings{});
  s.length = 4096;
  lf::Layer layer;
  for (std::size_t n = 0; n < 2000; ++n)
    layer.notes.push_back(lf::LoopNote{static_cast<double>(n + 1), static_cast<double>(n), 0.5, 60, 0.7, std::nullopt});
  s.layers = {layer};
  double ratio = 0;
  std::size_t notes = 0;
  for (auto _ : state) {
    s.undo.clear();
    for (int i = 0; i < 120; ++i) s.remember("edit");
    std::size_t bytes = 0;
    notes = 0;
    for (const lp::History& h : s.undo) {
      bytes += bytes_of(h);
      notes += h.notes;
    }
    ratio = static_cast<double>(bytes) / static_cast<double>(notes * sizeof(lf::LoopNote));
  }
  state.counters["steps"] = static_cast<double>(s.undo.size());
  state.counters["notes"] = static_cast<double>(notes);
  state.counters["ratio"] = ratio;
  state.counters["bound_ratio"] = 1.5;
}
BENCHMARK(undo_limits)->Name("looper/undo/100_steps_200000_notes_bytes")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
