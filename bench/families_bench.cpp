// The agents' reference catalogs. "catalog/list_blocks_with_families": the
// list_blocks answer as the tool gives it (the listing and the voice family
// catalog, a few dozen compiles), warm; the bound is one second. And
// "catalog/voice_families_vs_direct": the catalog against the same compiles
// made directly from prepared texts, paired in each iteration (bound 1.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "instrument-lab/src/list_blocks.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/family.h"
#include "instrument/src/families/families.h"

namespace {

using vorn_base::json::Value;
namespace bj = vorn_base::json;
using namespace vorn_instrument;

void list_blocks_with_families(benchmark::State& state) {
  // This untimed call does whatever work the catalog does only on its first use, so the iterations
  // measure repeat calls.
  benchmark::DoNotOptimize(families::voice_families());
  for (auto _ : state) {
    Value answer = vorn_instrument_lab::list_blocks();
    answer["voice_families"] = families::voice_families();
    benchmark::DoNotOptimize(answer);
  }
}

// The texts the catalog compiles: the shipped definitions, then each
// family's probe variants and its mode search, as the probe makes them.
std::vector<std::string> catalog_texts() {
  // A text is recorded before it is compiled, so one that fails still counts among the direct
  // compiles, but it gives no example.
  std::vector<std::string> texts;
  std::vector<std::pair<std::string_view, Value>> examples;
  const auto take = [&](std::string_view text) {
    texts.emplace_back(text);
    const auto compiled = compile::compile(text);
    if (!compiled) return;
    const std::string_view family = compile::family_name(compiled->family());
    // Only the first definition met in a family becomes its example. The shipped listing is taken
    // before the suite, so it wins where both have the family. The key is a view that must outlive
    // `compiled`.
    if (std::ranges::none_of(examples, [&](const auto& e) { return e.first == family; })) {
      examples.emplace_back(family, *bj::parse(text));
    }
  };
  for (const std::string_view id : builtins::listing) take(*bundled(id));
  for (const std::string_view id : suite::ids) take(*suite::suite(id));
  Value probe = Value::object();
  probe["type"] = families::probe_value;
  for (auto& [family, example] : examples) {
    example["id"] = "probe";
    const Value sources = example["voice"]["sources"];
    // A voice without a chain is treated as having an empty one, so the variants below need no
    // separate case.
    const Value chain = bj::find_array(example["voice"], "chain") ? example["voice"]["chain"] : Value::array();
    // Copies the example and replaces one list, so each variant differs from it in that list
    // alone.
    const auto with = [&](const char* key, Value list) {
      Value variant = example;
      variant["voice"][key] = std::move(list);
      texts.push_back(bj::dump(variant));
    };
    Value more = sources;
    more.push_back(probe);
    with("sources", more);
    // The loop reads `sources` while `twice` grows, since a list must not be extended while it is
    // iterated: [a, b] becomes [a, b, a, b].
    Value twice = sources;
    for (const Value& s : sources) twice.push_back(s);
    with("sources", twice);
    Value headed = Value::array({probe});
    for (const Value& b : chain) headed.push_back(b);
    with("chain", headed);
    // With fewer than two blocks the reversed chain would equal the original and add nothing.
    if (chain.size() >= 2) {
      Value reversed = Value::array();
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) reversed.push_back(*it);
      with("chain", reversed);
    }
    if (!chain.empty()) {
      Value doubled = chain;
      for (const Value& b : chain) doubled.push_back(b);
      with("chain", doubled);
    }
    // The mode search applies only where the first source has a `modes` array; the empty test must
    // come first, as it guards `sources[0]`.
    if (sources.empty() || !bj::find_array(sources[0], "modes")) continue;
    Value trial = example;
    // `trial` keeps growing by one copy of its first mode until a compile fails, and the failing
    // text stays in the list. From 4 modes with a limit of 6, the texts added have 5, 6 and 7
    // modes.
    for (int attempt = 0; attempt < 64; ++attempt) {
      Value& modes = trial["voice"]["sources"][0]["modes"];
      modes.push_back(modes[0]);
      texts.push_back(bj::dump(trial));
      if (!compile::compile(texts.back())) break;
    }
  }
  return texts;
}

void voice_families_vs_direct(benchmark::State& state) {
  const std::vector<std::string> texts = catalog_texts();
  benchmark::DoNotOptimize(families::voice_families());
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(families::voice_families());
    const auto t1 = std::chrono::steady_clock::now();
    for (const std::string& text : texts) benchmark::DoNotOptimize(compile::compile(text));
    const auto t2 = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() / std::chrono::duration<double>(t2 - t1).count());
  }
  // Puts the median at index size / 2; with an even count that is the upper middle one, so of 4
  // ratios the third smallest.
  std::ranges::nth_element(ratios, ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2));
  state.counters["compiles"] = static_cast<double>(texts.size());
  state.counters["vs_direct"] = ratios[ratios.size() / 2];
}

}  // namespace

BENCHMARK(list_blocks_with_families)->Name("catalog/list_blocks_with_families")->Unit(benchmark::kMillisecond);
BENCHMARK(voice_families_vs_direct)->Name("catalog/voice_families_vs_direct")->Unit(benchmark::kMillisecond);
