// The command ring beside the ring it replaced, in the same run: 4096 slots
// of 96 bytes with a payload table, against 4096 slots that hold every
// packet whole (400 bytes). The two alternate, one round each per iteration;
// "ratio" is our median over the old ring's.
// - push_pop: a full ring of small packets (voice releases) queued and taken;
// - start_burst: 96 custom starts queued and read as the renderer reads
//   them, with one set of control values, and with 96 different ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "audio-render/src/rings/command_ring.h"
#include "audio-render/src/rings/rings.h"
#include "bench/paired.h"

namespace {

namespace ar = vorn_audio_render;

template <class Ours, class Peer>
void paired(benchmark::State& state, Ours&& ours_round, Peer&& peer_round) {
  vorn_bench::paired(state, "old_ring_us", ours_round, peer_round);
  state.counters["slot_bytes"] = static_cast<double>(sizeof(ar::queued::Packet));
  state.counters["old_slot_bytes"] = static_cast<double>(sizeof(ar::Packet));
}

// The ring as it was: every packet in its slot.
struct OldRing {
  ar::ring::Producer<ar::Packet> producer;
  ar::ring::Consumer<ar::Packet> consumer;
  OldRing() {
    auto ends = ar::ring::make<ar::Packet>(ar::command_capacity);
    producer = std::move(ends.producer);
    consumer = std::move(ends.consumer);
  }
};

ar::voice::Command release(std::uint32_t n) {
  ar::voice::Release r;
  r.voice = {1 + n % 96, n};
  r.seconds = 0.1;
  return r;
}

void push_pop(benchmark::State& state) {
  auto ours = ar::ring::make_command_ring(ar::command_capacity);
  OldRing old;
  const std::uint32_t count = ar::command_capacity;
  paired(
      state,
      [&] {
        for (std::uint32_t n = 0; n < count; ++n) ours.sender.push(ar::packet::Voice{release(n)});
        while (ar::queued::Packet* p = ours.receiver.front()) {
          benchmark::DoNotOptimize(ours.receiver.command(std::get<ar::queued::Voice>(*p).command));
          ours.receiver.drop_front();
        }
      },
      [&] {
        for (std::uint32_t n = 0; n < count; ++n)
          old.producer.emplace(std::in_place_type<ar::packet::Voice>, ar::packet::Voice{release(n)});
        while (ar::Packet* p = old.consumer.front()) {
          const ar::voice::Command command = std::get<ar::packet::Voice>(*p).command;
          benchmark::DoNotOptimize(command);
          old.consumer.drop_front();
        }
      });
  state.counters["packets"] = count;
}
BENCHMARK(push_pop)->Name("command_ring/push_pop/4096_releases_vs_400B_ring")->Unit(benchmark::kMicrosecond);

ar::voice::Command custom_start(std::uint32_t n, bool distinct) {
  ar::voice::StartCustom c;
  c.voice = {1 + n, 7};
  c.track = vorn_base::TrackIndex{1};
  c.plan_slot = 2;
  c.plan_id = 9;
  c.note = vorn_dsp::VoiceParams::with(36.0 + n % 48, 0.0, 0.8);
  for (std::size_t i = 0; i < c.controls.values.size(); ++i) c.controls.values[i] = 0.5 + 0.01 * static_cast<double>(i);
  if (distinct) c.controls.values[0] = static_cast<double>(n);
  return c;
}

void start_burst(benchmark::State& state) {
  const bool distinct = state.range(0) != 0;
  std::vector<ar::voice::Command> burst;
  for (std::uint32_t n = 0; n < 96; ++n) burst.push_back(custom_start(n, distinct));
  auto ours = ar::ring::make_command_ring(ar::command_capacity);
  OldRing old;
  paired(
      state,
      [&] {
        for (const auto& c : burst) ours.sender.push(ar::packet::Voice{c});
        while (ar::queued::Packet* p = ours.receiver.front()) {
          const ar::voice::Command command = ours.receiver.command(std::get<ar::queued::Voice>(*p).command);
          benchmark::DoNotOptimize(command);
          ours.receiver.drop_front();
        }
      },
      [&] {
        for (const auto& c : burst) old.producer.emplace(std::in_place_type<ar::packet::Voice>, ar::packet::Voice{c});
        while (ar::Packet* p = old.consumer.front()) {
          const ar::voice::Command command = std::get<ar::packet::Voice>(*p).command;
          benchmark::DoNotOptimize(command);
          old.consumer.drop_front();
        }
      });
}
BENCHMARK(start_burst)
    ->Name("command_ring/start_burst/96_custom_starts_vs_400B_ring")
    ->ArgName("distinct_controls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
