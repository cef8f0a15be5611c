/*
 * Times how long an instrument definition takes to go from JSON text to a compiled instrument,
 * once for a minimal voice and once for a large one. Both texts begin with the same `head`, and
 * each is built a single time, as the argument to `run`, so assembling the strings isn't part of
 * the loop. `run` compiles the same text on each iteration and stops with the compiler's own
 * message if it is refused.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "instrument/src/compile/document.h"

namespace {

using vorn_instrument::compile::compile;

// The text ends in a comma with its outer brace still open: whoever appends to it must add at
// least one more member and the closing brace.
constexpr const char* head = R"({
  "format": "vorn.instrument/1", "id": "bench", "name": "Bench", "gm_program": 0, "license": "CC0-1.0",
  "bus": [{"type": "lowpass", "cutoff": 12000}, {"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}},)";

// The smallest voice: one sine mode.
std::string small_definition() {
  return std::string(head) + R"(
  "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
            "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}}})";
}

// The largest probe: 8 macros and 16 variations (54 cases, each evaluated
// twice), 16 values, ten modes whose settings read them, and a bus chain.
std::string full_definition() {
  std::string d = std::string(head) + "\n  \"macros\": [";
  for (int i = 0; i < 8; ++i) d += (i ? ", " : "") + std::string(R"({"name": "m)") + std::to_string(i) + R"(", "default": 0.5})";
  d += "],\n  \"values\": {";
  for (int i = 0; i < 16; ++i) d += (i ? ", " : "") + std::string(R"("w)") + std::to_string(i) + R"(": 0.25)";
  d += "},\n  \"variations\": [";
  for (int i = 0; i < 16; ++i) {
    // Variation i turns one macro fully up and changes one value, the macros being shared by two
    // variations each: i = 11 gives "v11" with m3 at 1 and w11 at 0.75.
    d += (i ? ", " : "") + std::string(R"({"name": "v)") + std::to_string(i) + R"(", "macros": {"m)" +
         std::to_string(i % 8) + R"(": 1}, "values": {"w)" + std::to_string(i) + R"(": 0.75}})";
  }
  d += "],\n  \"voice\": {\"sources\": [{\"type\": \"modal\", \"modes\": [";
  for (int i = 0; i < 10; ++i) {
    // Level and decay read different macros. For i = 6 the mode has ratio 7, a level using m6 and
    // w6, and a decay using m1, since (6 + 3) % 8 = 1. The raw strings need the `j` delimiter
    // because the expressions contain `)"`, which would end a plain one.
    const std::string m = std::to_string(i % 8), w = std::to_string(i), n = std::to_string((i + 3) % 8);
    d += (i ? ", " : "") + std::string(R"j({"ratio": )j") + std::to_string(i + 1) + R"j(, "level": "0.1 * v * (0.5 + 0.5 * m)j" +
         m + ") * (1 - w" + w + R"j()", "decay": "lerp(0.2, 2, m)j" + n + R"j() / (1 + pitch_t)"})j";
  }
  d += R"j(]}], "chain": [{"type": "lowpass", "cutoff": "min(2000 + 8000 * m1 * b, sr * 0.45)"}],
            "envelope": {"level": "0.5 * (0.8 + 0.2 * m2)"}},
  "body": {"chain": [{"type": "gain", "gain_db": "6 * m3 - 3"}]},
  "environment": {"chain": [{"type": "reverb"}]}})j";
  return d;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto compiled = compile(text);
    if (!compiled) {
      state.SkipWithError(compiled.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(compiled);
  }
  // A constant shown beside the measured time for comparison; nothing here checks against it.
  state.counters["bound_ms"] = 20;
}

// Bound: 20 ms per definition, compile and probe together.
void BM_InstrumentCompileSmall(benchmark::State& state) { run(state, small_definition()); }
void BM_InstrumentCompileFullProbe(benchmark::State& state) { run(state, full_definition()); }

}  // namespace

BENCHMARK(BM_InstrumentCompileSmall)->Name("instrument/compile_and_probe/one_mode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstrumentCompileFullProbe)
    ->Name("instrument/compile_and_probe/54_cases_10_modes")
    ->Unit(benchmark::kMillisecond);
