// The piano tables' first use (the bundled set's packed keys; and the JSON
// path, parse and table derivation apart) and the per-note evaluation of the
// resonator, sampled, percussion, tine and strings plans. Bounds: the bundled
// set's first use within 10 ms, each evaluation within 2 us.
#include <benchmark/benchmark.h>

#include <string>

#include "base/src/json.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/piano_tables/packed.h"
#include "instrument/src/piano_tables/tables.h"

namespace {

using namespace vorn_instrument;

// Views the bundled bytes as text without copying them, so the caller gets no ownership of the
// data.
std::string_view bundled_text() {
  const auto bytes = piano_tables::bundled();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void PianoTablesParse(benchmark::State& state) {
  // The parsed document is a temporary, so releasing it is timed together with the parse.
  for (auto _ : state) benchmark::DoNotOptimize(vorn_base::json::parse(bundled_text()));
}
BENCHMARK(PianoTablesParse)->Unit(benchmark::kMillisecond);

void PianoTablesDerive(benchmark::State& state) {
  // Parsed once ahead of the loop, so the loop times the derivation alone.
  const auto document = vorn_base::json::parse(bundled_text());
  for (auto _ : state) benchmark::DoNotOptimize(piano_tables::from_json(*document));
}
BENCHMARK(PianoTablesDerive)->Unit(benchmark::kMillisecond);

// The JSON path whole, as a document from VORN_GRAND_LAB_TABLES takes it.
void PianoTablesParseAndDerive(benchmark::State& state) {
  for (auto _ : state) {
    // The document is made and destroyed within each iteration, so this figure covers both steps
    // and the cleanup between them.
    const auto document = vorn_base::json::parse(bundled_text());
    benchmark::DoNotOptimize(piano_tables::from_json(*document));
  }
}
BENCHMARK(PianoTablesParseAndDerive)->Unit(benchmark::kMillisecond);

// What the first `prepare` of the bundled set does: its packed keys checked
// and derived.
void PianoTablesBundledFirstUse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(piano_tables::unpack(piano_tables::bundled_keys()));
}
BENCHMARK(PianoTablesBundledFirstUse)->Unit(benchmark::kMillisecond);

// Builds a compiled instrument directly from one voice's JSON, without a whole instrument document
// around it. The caller passes the planner, which decides the kind of plan that ends up in the
// result. Attack, release and plan all go through one compiler, so the parameters they register
// end up in one list. Results are unwrapped unchecked, so the JSON must be an object the planner
// accepts.
template <typename PlanFn>
compile::CompiledInstrument instrument(PlanFn plan_fn, std::string_view voice) {
  const auto v = *vorn_base::json::parse(voice);
  compile::Compiler c;
  // Both are strings, so they are compiled as expressions that simply name an input, each against
  // its own input set and range: 0 to 10 for attack and 0.001 to 60 for release.
  const json::Value attack = "attack", release = "release";
  const auto a = c.param(json::Node(attack, "$.a"), compile::attack_inputs, compile::Range::fixed(0, 10));
  const auto r = c.param(json::Node(release, "$.r"), compile::release_inputs, compile::Range::fixed(0.001, 60));
  auto plan = plan_fn(c, *json::Node(v, "$.voice").map());
  compile::CompiledInstrument ci;
  ci.plan = std::move(*plan);
  // Moved out only after the planner has run, because the planner works on the same compiler and
  // may still add parameters to it.
  ci.params = std::move(c.params);
  ci.attack_seconds = *a;
  ci.release_seconds = *r;
  return ci;
}

vorn_dsp::VoiceParams note(double key) {
  vorn_dsp::VoiceParams p;
  // The values are positional and follow the declaration order of the struct. Only the key varies
  // between calls, so the benchmarks differ from note to note in nothing else.
  p = {key, 0.7, 0.25, 0.3, 1.0, 1.0, 0.01};
  return p;
}

void ResonatorEvaluate(benchmark::State& state) {
  // Several fields are formulas rather than numbers, so each evaluation has expressions to work
  // out. The lowpass at 0.4 * sr, for one, comes to 19200 Hz at 48000.
  const auto ci = instrument(compile::resonator::plan, R"({"sources": [{"type": "resonator_piano", "tables": "vorn-grand",
      "hardness": "0.5 * v - 0.2", "damper": "0.1 + 0.2 * pitch_t", "sympathy": 0.4}],
      "chain": [{"type": "lowpass", "cutoff": "0.4 * sr"}, {"type": "low_shelf", "frequency": 120, "gain_db": 2}],
      "envelope": {"level": "0.5 + 0.3 * v"}, "ends": "resonator"})");
  // A reference into the instrument, which must therefore outlive the loop. Asking for a plan kind
  // other than the one the planner produced would throw.
  const auto& plan = std::get<compile::resonator::Plan>(ci.plan);
  // The controls are fetched once, so the loop times the evaluation and not the gathering of
  // defaults.
  const auto controls = ci.default_controls();
  double key = 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan.evaluate(ci, note(key), controls, false, 48000));
    // The test looks at the key just used: 90 still steps to 91, and 91 returns to 40, which makes
    // a cycle of 52 keys.
    key = key > 90 ? 40 : key + 1;
  }
}
// No unit is set, so the library reports nanoseconds, and the 2 us bound reads as 2000.
BENCHMARK(ResonatorEvaluate);

void SampledEvaluate(benchmark::State& state) {
  // Roots from 21 to 108 in steps of 3 make 30 roots, among them 39 and 42, so about two thirds of
  // the keys played fall between roots. Four velocity layers with a crossfade, the variation and
  // the mechanics add further work to each note.
  const auto ci = instrument(compile::sampled::plan, R"({"sources": [{"type": "samples", "set": "salamander-grand",
      "roots": {"lowest": 21, "highest": 108, "step": 3}, "layers": {"velocities": [3, 7, 11, 15], "out_of": 16, "crossfade": "equal_power"},
      "variation": {"cents": 5, "gain_db": 1, "offset": 0.002, "tone": 0.2, "alternate": 3},
      "mechanics": {"hammer": {"level": 0.1, "hz": 3000, "decay": 0.01}, "damper": 0.3, "width": 0.8}}],
      "chain": [{"type": "lowpass", "cutoff": "0.3 * sr"}], "envelope": {"level": 1}, "ends": "samples"})");
  const auto& plan = std::get<compile::sampled::Plan>(ci.plan);
  const auto controls = ci.default_controls();
  double key = 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan.evaluate(ci, note(key), controls, false, 48000));
    key = key > 90 ? 40 : key + 1;
  }
}
BENCHMARK(SampledEvaluate);

void PercussionEvaluate(benchmark::State& state) {
  // Each pad sets something different: a tuning formula on the kick, drive on the snare and a
  // highpass on the hat. Cycling through them averages the three.
  const auto ci = instrument(compile::percussion::plan, R"({"sources": [{"type": "drum_kit", "pads": [
      {"note": 36, "name": "kick", "recipe": "kick", "tune": "2 * v"},
      {"note": 38, "name": "snare", "recipe": "snare", "drive": 0.2},
      {"note": 42, "name": "hat", "recipe": "closed_hat", "highpass": 300}]}],
      "envelope": {"level": 1}, "ends": "percussion"})");
  const auto& plan = std::get<compile::percussion::Plan>(ci.plan);
  const auto controls = ci.default_controls();
  // These must be the notes of the pads declared above, since a drum kit is addressed by note.
  const double keys[] = {36, 38, 42};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan.evaluate(ci, note(keys[i]), controls, false, 48000, {}));
    // Wraps after the third pad: 0, 1, 2, then 0 again.
    i = (i + 1) % 3;
  }
}
BENCHMARK(PercussionEvaluate);

void TonewheelEvaluate(benchmark::State& state) {
  // Nine bars with their own ratios, plus a percussion and a noise source, make this a wide plan
  // to evaluate. Only the last bar's level depends on v; the other eight are constants.
  const auto ci = instrument(compile::tonewheel::plan, R"({"sources": [{"type": "drawbars", "leakage": 0.02,
      "limit": {"hz": "0.4 * sr", "rule": "fold_back"},
      "bars": [{"ratio": 0.5, "level": 0.8}, {"ratio": 1.5, "level": 0.8}, {"ratio": 1, "level": 0.8},
               {"ratio": 2, "level": 0.5}, {"ratio": 3, "level": 0.4}, {"ratio": 4, "level": 0.3},
               {"ratio": 5, "level": 0.2}, {"ratio": 6, "level": 0.2}, {"ratio": 8, "level": "0.2 * v"}],
      "contacts": {"vary": 0.3, "press": {"below": 0.5, "spread": 0.004, "ramp": 0.001}}},
      {"type": "percussion", "when": "shared", "ratio": 3, "level": 0.5, "decay": 0.6, "stop": 1.5},
      {"type": "noise", "level": 0.2, "burst": {"seconds": 0.004, "fade": {"power": 2}, "random": {"seed": 3}},
       "filter": {"type": "highpass", "cutoff": 2000}}],
      "chain": [{"type": "lowpass", "cutoff": "0.3 * sr"}], "envelope": {"level": 0.9}})");
  const auto& plan = std::get<compile::tonewheel::Plan>(ci.plan);
  const auto controls = ci.default_controls();
  // One profile is reused for all notes. The plan writes into it in place, so no new profile is
  // built per iteration.
  vorn_dsp::instrument::InstrumentProfile out;
  double key = 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan.evaluate_into(out, ci, note(key), controls, {false, 0.1}, false, 48000));
    // The result is written into this object and not only returned, so it has to be marked as used
    // as well, or the compiler could drop the writes.
    benchmark::DoNotOptimize(out);
    key = key > 90 ? 40 : key + 1;
  }
}
BENCHMARK(TonewheelEvaluate);
// One modulator, "motion", for the tine's pan and delay and the strings' detune.
compile::blocks::ScopePlan motion_scope() {
  compile::blocks::ScopePlan s;
  // Names and modulators are matched by position: "motion" at index 0 belongs to modulator 0. The
  // JSON refers to it by this name, so a changed name must change there too.
  s.names = {"motion"};
  s.modulators.count = 1;
  s.modulators.modulators[0].terms[0] = {0.5f, 0.002f};
  // The counts say how many array entries are in use, so each must agree with what is filled in:
  // one modulator with one term.
  s.modulators.modulators[0].term_count = 1;
  return s;
}

// Evaluates the plan for keys 40 to 90 in turn.
template <typename Plan>
void evaluate_over_keys(benchmark::State& state, const compile::CompiledInstrument& ci) {
  const auto& plan = std::get<Plan>(ci.plan);
  const auto controls = ci.default_controls();
  double key = 40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan.evaluate(ci, note(key), controls, false, 48000));
    // Here 90 itself returns to 40, so the cycle is 51 keys long.
    key = key >= 90 ? 40 : key + 1;
  }
}

void TineEvaluate(benchmark::State& state) {
  const auto scope = motion_scope();
  // This planner needs a scope as its third argument, while the helper calls it with two, so the
  // lambda supplies the scope. Capturing by reference is enough because the planner runs before
  // the helper returns.
  const auto ci = instrument([&](compile::Compiler& c, const json::Obj& o) { return compile::tine::plan(c, o, scope); },
                             R"({"sources": [
      {"type": "fm", "level": {"from": 1, "stages": [{"to": 0.3, "end": 2}]},
       "modulator": {"ratio": 1, "index": {"from": 800, "to": 40, "end": [0.14, "v * 0.2"]}}},
      {"type": "oscillator", "level": {"from": 0.5, "stages": [{"to": 0.1, "end": 3}]}},
      {"type": "oscillator", "ratio": 14, "level": {"from": 0.2, "stages": [{"to": 0.0001, "end": 0.3}]}},
      {"type": "noise", "burst": {"seconds": 0.01, "fade": {"power": 2}, "random": "host"},
       "filter": {"type": "bandpass", "frequency": "1500 + 800 * v", "q": 1}, "level": 0.2}],
      "chain": [{"type": "shaper", "curve": "rhodes", "drive": "1 + 0.4 * v"}, {"type": "highpass", "cutoff": 40},
       {"type": "gain", "value": 1}, {"type": "low_shelf", "frequency": 200, "gain_db": 2},
       {"type": "high_shelf", "frequency": 4000, "gain_db": -3}, {"type": "lowpass", "cutoff": 12000},
       {"type": "delay", "time": {"base": 0.01, "mod": "motion"}, "mix": 0.3},
       {"type": "pan", "position": {"base": "0.2 * pitch_t", "mod": "motion"}}],
      "envelope": {"curve": "exponential", "level": 0.8, "release_scale": "2 - pitch_t"}})");
  // The plan type cannot be deduced from the arguments. It is named here and must match the
  // planner used above.
  evaluate_over_keys<compile::tine::Plan>(state, ci);
}
BENCHMARK(TineEvaluate);

void StringsEvaluate(benchmark::State& state) {
  const auto scope = motion_scope();
  // The three strings sit at detunes of -7, 0 and 7, and these, the triangle and the upper
  // oscillator all refer to the one modulator. Each note therefore resolves the same modulator for
  // five sources, beside the formulas for level, cutoff and sweep.
  const auto ci = instrument([&](compile::Compiler& c, const json::Obj& o) { return compile::strings::plan(c, o, scope); },
                             R"({"sources": [
      {"type": "string", "detune": {"base": -7, "mod": "motion"}, "level": 0.5, "saw": 0.3},
      {"type": "string", "detune": {"base": 0, "mod": "motion"}, "level": "0.4 + 0.2 * v", "saw": 0.3},
      {"type": "string", "detune": {"base": 7, "mod": "motion"}, "level": 0.5, "saw": 0.3},
      {"type": "oscillator", "waveform": "triangle", "ratio": 0.5, "detune": {"base": 0, "mod": "motion"}, "level": 0.2},
      {"type": "oscillator", "ratio": 2, "detune": {"base": 3, "mod": "motion"},
       "level": {"from": 0.2, "stages": [{"to": 0.05, "end": 1}]}},
      {"type": "noise", "burst": {"seconds": 0.02, "fade": {"decay": 0.005}, "random": {"seed": 7}},
       "filter": {"type": "lowpass", "cutoff": 1200}, "level": 0.1}],
      "chain": [{"type": "lowpass", "cutoff": "3000 + 4000 * v", "sweep": {"from": "cutoff * 0.5", "duration": 0.8}},
       {"type": "amp", "from": 1, "stages": [{"to": 0.7, "end": 2}]}, {"type": "shaper", "curve": "tape", "drive": 1.1},
       {"type": "gain", "value": 0.9}, {"type": "high_shelf", "frequency": 5000, "gain_db": -2},
       {"type": "highpass", "cutoff": 60}], "envelope": {"level": 0.7}, "parameter_start": "admission"})");
  evaluate_over_keys<compile::strings::Plan>(state, ci);
}
BENCHMARK(StringsEvaluate);

}  // namespace
