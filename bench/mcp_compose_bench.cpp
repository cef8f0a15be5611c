// The song copy's composition.
// "mcp/compose/65536_notes" composes a copy of 65,536 notes (one part
// copying a stored layer, with its read-back) beside one `sanitize_audio` of
// the composed result, paired in one run: "ratio" against its bound of 4.
#include <benchmark/benchmark.h>

#include "base/src/json.h"
#include "bench/paired.h"
#include "core/src/loop_format/sanitize.h"
#include "mcp/src/tools/sequence/compose.h"

namespace {

namespace json = vorn_base::json;
using json::Value;

Value song_with(std::size_t notes) {
  Value layer = Value::object();
  layer["track"] = 0;
  layer["span"] = Value::array({0.0, 64.0});
  Value list = Value::array();
  for (std::size_t i = 0; i < notes; ++i) {
    Value note = Value::object();
    note["id"] = i + 1;
    note["beat"] = 64.0 * static_cast<double>(i) / static_cast<double>(notes);
    note["duration"] = 0.0005;
    note["midi"] = 36 + static_cast<int>(i % 60);
    note["velocity"] = 0.7;
    list.push_back(std::move(note));
  }
  layer["notes"] = std::move(list);
  Value doc = Value::object();
  doc["version"] = 6;
  doc["length"] = 64.0;
  doc["tracks"] = 2;
  doc["instruments"] = Value::array({"glass", "organ"});
  doc["layers"] = Value::array({std::move(layer)});
  Value reply = Value::object();
  reply["document"] = std::move(doc);
  reply["song_mix"] = Value::object();
  reply["tempo"] = 120;
  return reply;
}

void compose_notes(benchmark::State& state) {
  const Value reply = song_with(65536);
  auto arguments = json::parse(R"({"bars": 16, "parts": [{"track": 1, "start_bar": 1, "bars": 16, "source_layer": 0}]})");
  const auto composed = vorn_mcp::tools::sequence::compose(reply, *arguments);
  if (!composed) {
    state.SkipWithError(composed.error().message.c_str());
    return;
  }
  vorn_bench::paired(
      state, "sanitize_us",
      [&] { benchmark::DoNotOptimize(vorn_mcp::tools::sequence::compose(reply, *arguments)); },
      [&] { benchmark::DoNotOptimize(vorn_core::loop_format::sanitize_audio(*composed, 6)); });
}

}  // namespace

BENCHMARK(compose_notes)->Name("mcp/compose/65536_notes")->Unit(benchmark::kMillisecond)->Iterations(10);
