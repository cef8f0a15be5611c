// The page's records written as text by their one walk beside the two other
// ways to the same bytes: building the value and dumping it, and dumping a
// value built beforehand. "ratio" is ours over the peer's median.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/src/json.h"
#include "base/src/json_writer.h"
#include "bench/page_loop.h"
#include "bench/paired.h"
#include "desktop-protocol/src/events/events.h"
#include "desktop-protocol/src/state/music.h"

namespace {

namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
using vorn_bench::paired;

// Voice-off and light-on events alternate, so the text mixes two kinds of record. Each field is
// fixed or follows from i, so every run writes the same list: i = 3 gives sequence 4, frame 1440,
// audio time 0.03 s, control time 1.53 s and a voice-off.
std::vector<protocol::Event> events_of(std::size_t count) {
  std::vector<protocol::Event> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& e = out[i];
    e.sequence = i + 1;
    e.audio_frame = 480 * i;
    e.audio_time = static_cast<double>(e.audio_frame) / 48000.0;
    e.control_seconds = 1.5 + e.audio_time;
    if (i % 2) {
      // Only odd i come here, so the remainder takes just the odd numbers below 64: i = 63 gives
      // 63 and i = 65 gives 1 again.
      e.kind = protocol::Event::VoiceOff{60.0, "loop:2", static_cast<std::uint32_t>(i % 64)};
    } else {
      e.kind = protocol::Event::LightOn{static_cast<std::uint32_t>(i), 60.0, "player", 0.8, 0.25, 0.5, true};
    }
  }
  return out;
}

template <typename T>
std::string text_of(const T& record) {
  std::string s;
  json::TextWriter out(s);
  protocol::write::scalar(out, record);
  return s;
}

// Makes the same `scalar` call as `text_of` and changes only the writer, which collects a value
// here in place of text.
template <typename T>
json::Value value_of(const T& record) {
  json::ValueWriter out;
  protocol::write::scalar(out, record);
  return out.take();
}

// The peer builds its value inside the timed lambda, so each of its calls pays for the building
// and the dump.
template <typename T>
void vs_value_and_dump(benchmark::State& state, const T& record) {
  paired(
      state, "value_and_dump_us", [&] { benchmark::DoNotOptimize(text_of(record)); },
      [&] { benchmark::DoNotOptimize(json::dump(value_of(record))); });
}

template <typename T>
void vs_dump(benchmark::State& state, const T& record) {
  // Built once, ahead of `paired`, so the peer's time holds the dump alone while ours still walks
  // the record.
  const json::Value built = value_of(record);
  paired(
      state, "dump_us", [&] { benchmark::DoNotOptimize(text_of(record)); },
      [&] { benchmark::DoNotOptimize(json::dump(built)); });
}

// The loop is a temporary that lives until the whole call returns, so the lambdas may hold it by
// reference, and making its notes stays out of both timings.
void BM_loop_vs_value(benchmark::State& state) { vs_value_and_dump(state, vorn_bench::page_loop(10000)); }
BENCHMARK(BM_loop_vs_value)->Name("desktop_protocol/loop_text/10k_notes/vs_value_and_dump")->Iterations(40);
void BM_loop_vs_dump(benchmark::State& state) { vs_dump(state, vorn_bench::page_loop(10000)); }
BENCHMARK(BM_loop_vs_dump)->Name("desktop_protocol/loop_text/10k_notes/vs_dump")->Iterations(40);
void BM_events_vs_value(benchmark::State& state) { vs_value_and_dump(state, events_of(4096)); }
BENCHMARK(BM_events_vs_value)->Name("desktop_protocol/events_text/4096/vs_value_and_dump")->Iterations(60);
void BM_events_vs_dump(benchmark::State& state) { vs_dump(state, events_of(4096)); }
BENCHMARK(BM_events_vs_dump)->Name("desktop_protocol/events_text/4096/vs_dump")->Iterations(60);

}  // namespace
