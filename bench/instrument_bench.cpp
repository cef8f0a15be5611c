#include <benchmark/benchmark.h>

#include <string>

#include "base/src/json.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/modal.h"
#include "instrument/src/expr.h"

namespace {

using namespace vorn_instrument;

// Eleven expression-driven modes with a sweeping lowpass, a tremolo and a pan.
compile::CompiledInstrument eleven_modes() {
  std::string modes;
  for (int i = 1; i <= 11; ++i) {
    const std::string k = std::to_string(i);
    if (i > 1) modes += ", ";
    modes += "{\"ratio\": \"" + k + " * (1 + key_hash * 0.001)\", \"level\": \"lerp(0.2, 1, v) / " + k +
             "\", \"decay\": \"3 / " + k + "\", \"detune\": \"(rand - 0.5) * 4\"}";
  }
  const std::string text = "{\"sources\": [{\"type\": \"modal\", \"modes\": [" + modes + "]}]," +
                           R"~( "chain": [{"type": "lowpass", "cutoff": "min(hz * 8, sr / 2)", "sweep": {"duration": 0.4, "to": "cutoff * 0.5"}},
              {"type": "tremolo", "rate": 5, "base": 1, "depth": "0.2 * v"}, {"type": "pan", "position": "rand2 - 0.5"}],
    "envelope": {"level": "0.5 * v"}})~";
  const auto value = vorn_base::json::parse(text).value();
  compile::Compiler c;
  auto plan = compile::modal::plan(c, *vorn_instrument::json::Node(value, "$").map());
  compile::CompiledInstrument ci;
  ci.plan = std::move(plan.value());
  c.params.push_back(compile::Param{compile::Range::fixed(0, 10), "$.controls.attack.seconds",
                                    expr::Expr::parse("attack", expr::Scope{{}, compile::attack_inputs}).value()});
  c.params.push_back(compile::Param{compile::Range::fixed(0.001, 60), "$.controls.release.seconds",
                                    expr::Expr::parse("release", expr::Scope{{}, compile::release_inputs}).value()});
  ci.attack_seconds = c.params.size() - 2;
  ci.release_seconds = c.params.size() - 1;
  ci.params = std::move(c.params);
  return ci;
}

// One note's inputs, modal evaluation and engine profile. 96 starts in one
// 256-frame block at 48 kHz should take at most 2 % of the block's 5.33 ms,
// that is about 1.1 µs a note.
void BM_ModalNoteProfile(benchmark::State& state) {
  const auto ci = eleven_modes();
  const auto controls = ci.default_controls();
  vorn_dsp::VoiceParams note;
  note = {60.0, 0.8, 0.0, 0.3, 1.0, 1.0, 0.01};
  double key = 40.0;
  for (auto _ : state) {
    note.note = key;
    key = key < 90.0 ? key + 1.0 : 40.0;
    auto profile = ci.profile(note, controls, 48000.0);
    benchmark::DoNotOptimize(profile);
  }
  // Per note and as a share of one block (96 notes ÷ 5.33 ms); the bound is 0.02.
  state.counters["notes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["block_share_96_notes"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / (96.0 * 48000.0 / 256.0),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ModalNoteProfile)->Name("instrument/modal_note_profile/11_modes_sweep_tremolo_pan/48k");

// A program of 127 operations (the most a chain of two-operation steps fits
// under the limit of 128): inputs and constants under + - * /.
void BM_ExprEval128(benchmark::State& state) {
  std::string text = "v";
  std::size_t ops = 1;
  const char* steps[] = {" + key", " * 0.5", " - hz", " / 3"};
  for (std::size_t i = 0; ops + 2 <= 128; ++i, ops += 2) text += steps[i % 4];
  const auto e = expr::Expr::parse(text, expr::Scope{{}, 0x3fff}).value();
  expr::Inputs in{};
  in[0] = 0.3;
  in[1] = 60.0;
  in[2] = 261.6;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    auto value = e.eval(in);
    benchmark::DoNotOptimize(value);
  }
  state.counters["ops"] = static_cast<double>(e.ops().size());
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * e.ops().size()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExprEval128)->Name("expr/eval/128_ops");

}  // namespace
