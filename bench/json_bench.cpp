// The JSON reader and writers beside nlohmann's own on the same text. Each
// nlohmann figure runs first; ours then carries "vs_nlohmann", our median time
// per run over its median (below 1 is faster). Freeing what a run built is
// left out of its time.
//
// Wide objects are read by nlohmann into its std::map value: its ordered
// value (the one we build) searches every earlier key on each insert, which is
// quadratic and takes seconds at these sizes. "over_half" on the 100,000-key
// read is its time over the 50,000-key read's: 2 is linear.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/src/json.h"

namespace {

namespace json = vorn_base::json;

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> m;
  return m;
}

// The median time of one run, steadier than the mean on a shared machine. What
// a run makes is freed after its time is taken.
template <typename F>
double time_runs(benchmark::State& state, F&& run) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto made = run();
    benchmark::DoNotOptimize(made);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if (times.empty()) return 0.0;
  const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  return *middle;
}

// {"key000000":0,"key000001":-1.5,"key000002":"text 2",...}
std::string wide_object(std::size_t keys) {
  std::string s = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) s += ',';
    std::string n = std::to_string(i);
    s += "\"key" + std::string(6 - n.size(), '0') + n + "\":";
    switch (i % 3) {
      case 0: s += n; break;
      case 1: s += "-" + n + ".5"; break;
      default: s += "\"text " + n + "\"";
    }
  }
  return s + "}";
}

// {"level":[{"level":[ ... ]}]}, json::max_depth levels.
std::string deep_document() {
  std::string s;
  for (std::size_t i = 0; i < json::max_depth / 2; ++i) s += "{\"level\":[";
  s += "0.25";
  for (std::size_t i = 0; i < json::max_depth / 2; ++i) s += "]}";
  return s;
}

// An array of small records like the system's documents: names, numbers,
// lists and a nested object each.
std::string records(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    const std::string k = std::to_string(i);
    s += "{\"id\":\"voice_" + k + "\",\"key\":" + k + ",\"level\":0." + k +
         ",\"on\":true,\"partials\":[1.0,2.76,5.4,8.93],\"band\":{\"shape\":\"peak\",\"gain\":-3.5,"
         "\"label\":\"caf\\u00e9 \\\"" + k + "\\\"\"}}";
  }
  return s + "]";
}

const std::string& text_of(const std::string& name) {
  static std::map<std::string, std::string> texts;
  auto it = texts.find(name);
  if (it != texts.end()) return it->second;
  std::string t;
  if (name == "keys:50000") t = wide_object(50000);
  if (name == "keys:100000") t = wide_object(100000);
  if (name == "depth:512") t = deep_document();
  if (name == "records:2000") t = records(2000);
  return texts.emplace(name, std::move(t)).first->second;
}

void report(benchmark::State& state, const std::string& name, double ours) {
  const auto peer = seconds().find(name + "/nlohmann");
  if (peer != seconds().end() && peer->second > 0.0) state.counters["vs_nlohmann"] = ours / peer->second;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_of(name.substr(name.find('/') + 1)).size()));
}

template <typename Peer>
void parse_nlohmann(benchmark::State& state, const std::string& doc) {
  const std::string& text = text_of(doc);
  seconds()["parse/" + doc + "/nlohmann"] = time_runs(state, [&] {
    return Peer::parse(text);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_ours(benchmark::State& state, const std::string& doc) {
  const std::string& text = text_of(doc);
  const double ours = time_runs(state, [&] {
    auto v = json::parse(text);
    if (!v) state.SkipWithError(v.error().c_str());
    return v;
  });
  seconds()["parse/" + doc + "/ours"] = ours;
  report(state, "parse/" + doc, ours);
  if (doc == "keys:100000") {
    const auto half = seconds().find("parse/keys:50000/ours");
    if (half != seconds().end() && half->second > 0.0) state.counters["over_half"] = ours / half->second;
  }
}

template <bool Pretty>
void dump_nlohmann(benchmark::State& state, const std::string& doc) {
  const auto value = nlohmann::ordered_json::parse(text_of(doc));
  const char* what = Pretty ? "dump_pretty/" : "dump/";
  seconds()[what + doc + "/nlohmann"] = time_runs(state, [&] {
    return value.dump(Pretty ? 2 : -1);
  });
}

template <bool Pretty>
void dump_ours(benchmark::State& state, const std::string& doc) {
  const auto value = *json::parse(text_of(doc));
  const std::string what = Pretty ? "dump_pretty/" : "dump/";
  const double ours = time_runs(state, [&] {
    return Pretty ? json::dump_pretty(value) : json::dump(value);
  });
  report(state, what + doc, ours);
}

void register_all() {
  for (const std::string doc : {"keys:50000", "keys:100000"}) {
    benchmark::RegisterBenchmark(("json/parse/" + doc + "/nlohmann").c_str(), parse_nlohmann<nlohmann::json>, doc);
    benchmark::RegisterBenchmark(("json/parse/" + doc + "/ours").c_str(), parse_ours, doc);
  }
  for (const std::string doc : {"depth:512", "records:2000"}) {
    benchmark::RegisterBenchmark(("json/parse/" + doc + "/nlohmann").c_str(), parse_nlohmann<nlohmann::ordered_json>,
                                 doc);
    benchmark::RegisterBenchmark(("json/parse/" + doc + "/ours").c_str(), parse_ours, doc);
    benchmark::RegisterBenchmark(("json/dump/" + doc + "/nlohmann").c_str(), dump_nlohmann<false>, doc);
    benchmark::RegisterBenchmark(("json/dump/" + doc + "/ours").c_str(), dump_ours<false>, doc);
    benchmark::RegisterBenchmark(("json/dump_pretty/" + doc + "/nlohmann").c_str(), dump_nlohmann<true>, doc);
    benchmark::RegisterBenchmark(("json/dump_pretty/" + doc + "/ours").c_str(), dump_ours<true>, doc);
  }
}

const bool registered = (register_all(), true);

}  // namespace
