// Reading a 256 KB SKILL.md whose quoted value never closes beside a
// well-formed file of the same size, interleaved in one run. "ratio" is the
// unclosed file's median time over the well-formed one's: the reader is linear
// when it stays near 1 (it was quadratic, seconds against milliseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/src/skills/catalogue.h"
#include "core/src/skills/document.h"

namespace {

namespace sk = vorn_core::skills;

// A heading of `opening` then words on indented lines up to the skill limit.
std::string document(std::string_view opening, std::string_view closing) {
  std::string text = "---\nname: long\ndescription: ";
  text += opening;
  text += "\n";
  const std::string line = "  words that go on and on in the value of the heading\n";
  while (text.size() + line.size() + closing.size() + 16 < sk::skill_file_limit) text += line;
  text += closing;
  text += "---\nbody\n";
  return text;
}

double median(std::vector<double>& times) {
  const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  return *middle;
}

void BM_SkillUnclosedQuoteVsWellFormed(benchmark::State& state) {
  const std::string unclosed = document("\"never closed", "");
  const std::string well_formed = document(">", "");
  std::vector<double> ours;
  std::vector<double> peer;
  auto time = [](const std::string& text) {
    const auto t0 = std::chrono::steady_clock::now();
    auto read = sk::heading(text);
    benchmark::DoNotOptimize(read);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    peer.push_back(time(well_formed));
    ours.push_back(time(unclosed));
  }
  const double unclosed_s = median(ours);
  const double well_formed_s = median(peer);
  state.counters["unclosed_ms"] = unclosed_s * 1e3;
  state.counters["well_formed_ms"] = well_formed_s * 1e3;
  state.counters["ratio"] = well_formed_s > 0.0 ? unclosed_s / well_formed_s : 0.0;
}
BENCHMARK(BM_SkillUnclosedQuoteVsWellFormed)->Name("skills/unclosed_quote_vs_well_formed/256KB")->Unit(benchmark::kMillisecond);

}  // namespace
