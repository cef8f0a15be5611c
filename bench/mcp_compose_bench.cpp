// The song copy's composition.
// "mcp/compose/65536_notes" composes a copy of 65,536 notes (one part
// copying a stored layer, with its read-back) beside one `sanitize_audio` of
// the composed result, paired in one run: "ratio" against its bound of 4.
#include <benchmark/benchmark.h>

#include "base/src/json.h"
#include "bench/paired.h"
#include "bench/song_reply.h"
#include "core/src/loop_format/sanitize.h"
#include "mcp/src/tools/sequence/compose.h"

namespace {

namespace json = vorn_base::json;
using json::Value;

void compose_notes(benchmark::State& state) {
  const Value reply = vorn_bench::song_reply(65536, 0.0005);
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
