// Recall and the MIDI file paths against their bounds: `Memory::event` for
// every live note (bound 100 ns; its tests check it never allocates); opening
// a review of a full memory, frozen, cut, thinned and written as the view
// (bound 1 ms, half the 2 ms control tick); writing 100,000 notes and
// importing a file of 200,000 note messages (bound 50 ms each).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/src/midi_import/song.h"
#include "core/src/recall/memory.h"
#include "core/src/session/midi.h"

namespace {

namespace recall = vorn_core::recall;
namespace session = vorn_core::session;

void recall_memory_event(benchmark::State& state) {
  recall::Memory memory;
  constexpr int calls = 100000;
  double t = 0;
  for (auto _ : state) {
    for (int i = 0; i < calls; ++i) {
      t += 0.001;
      memory.event((i & 1) == 0, static_cast<std::uint8_t>((i >> 1) % 88 + 21), true, 0.7, t, t * 2);
    }
    benchmark::DoNotOptimize(memory.stored());
  }
  // Seconds per call; the bound is 100 ns.
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(state.iterations()) * calls,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bound_ns"] = 100;
}
BENCHMARK(recall_memory_event)->Name("recall/memory_event_x100000")->Unit(benchmark::kMillisecond);

struct Choice {
  std::string id;
};

void recall_review_open(benchmark::State& state) {
  recall::Memory memory;
  for (int i = 0; i < 8192; ++i) {
    const double t = i * 0.02;
    memory.event(true, static_cast<std::uint8_t>(i % 88 + 21), true, 0.6, t, t);
    memory.event(false, static_cast<std::uint8_t>(i % 88 + 21), false, 0, t + 0.05, 0);
  }
  std::uint32_t token = 0;
  for (auto _ : state) {
    auto review = recall::Review<Choice>::create(memory.freeze(170), {"piano"}, "Grand piano", ++token, 1, 120, 1);
    const std::string view = recall::write_view(review->view());
    benchmark::DoNotOptimize(view.data());
  }
  state.counters["bound_us"] = 1000;
}
BENCHMARK(recall_review_open)->Name("recall/review_open_8192")->Unit(benchmark::kMicrosecond);

session::MidiOptions many_notes(std::size_t count) {
  session::MidiOptions o;
  std::mt19937 rng(5);
  for (int t = 0; t < 4; ++t) {
    session::MidiTrack& track = o.tracks.emplace_back();
    track.name = "Track " + std::to_string(t + 1);
    track.channel = t;
    track.events.reserve(count / 4);
    for (std::size_t i = 0; i < count / 4; ++i) {
      const double start = static_cast<double>(i) * 2400 + static_cast<double>(rng() % 600);
      track.events.push_back({session::TrackEvent::Note{start, start + 1200 + static_cast<double>(rng() % 2400),
                                                        static_cast<double>(36 + rng() % 60), 100}});
    }
  }
  return o;
}

void midi_write_notes(benchmark::State& state) {
  const session::MidiOptions o = many_notes(100000);
  for (auto _ : state) {
    const session::Bytes bytes = session::midi(o);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bound_ms"] = 50;
}
BENCHMARK(midi_write_notes)->Name("midi/write_100000_notes")->Unit(benchmark::kMillisecond);

void midi_import_events(benchmark::State& state) {
  const session::MidiOptions o = many_notes(100000);  // about 2100 beats
  const session::Bytes bytes = session::midi(o);
  for (auto _ : state) {
    auto song = vorn_core::midi_import::song::to_song(bytes);
    benchmark::DoNotOptimize(song);
    if (!song) state.SkipWithError(vorn_core::midi_import::message(song.error()));
    // Freeing the song is its owner's later work, not the import's.
    state.PauseTiming();
    song = std::unexpected(vorn_core::midi_import::Error::Damaged);
    state.ResumeTiming();
  }
  state.counters["bound_ms"] = 50;
}
BENCHMARK(midi_import_events)->Name("midi/import_200000_note_events")->Unit(benchmark::kMillisecond);

}  // namespace
