// Installing a library version on the live host, against its bound, one run:
// - host_library/install_version: `put_library` of an instrument with 60
//   fresh zones (stage, noise, plan, 60 recordings published, the plan queued,
//   commit, the catalog entry), over staging, planning and committing the same
//   definition on a bare instrument set (bound 1.3). The host also draws the
//   plan's noise from the system, which the peer is given ready-made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/paired.h"
#include "instrument/src/set/set.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/library/load/load.h"
#include "native-audio/src/render/entropy.h"
#include "test-support/src/host/rig.h"

namespace {

namespace lib = vorn_native_audio::library;

constexpr int zone_count = 60;

std::string definition() {
  std::string zones;
  for (int i = 0; i < zone_count; ++i) {
    const std::string key = std::to_string(30 + i);
    zones += (i ? ", " : "") + std::string(R"({"file": "z)") + std::to_string(i) + R"(.wav", "root_key": )" + key +
             R"(, "keys": {"lowest": )" + key + R"(, "highest": )" + key + "}}";
  }
  return R"({"format": "vorn.instrument/1", "id": "harp", "name": "Harp", "gm_program": 46,
    "license": "CC0-1.0", "voice": {"sources": [{"type": "samples", "zones": [)" +
         zones + R"(]}], "chain": [], "envelope": {"level": 0.5}, "ends": "samples"},
    "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
    "controls": {"attack": {"seconds": "0.005 + attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";
}

// Zone hashes from `first`: a later version with other hashes has every zone fresh.
lib::load::Prepared prepared(std::uint64_t first) {
  lib::load::Prepared p;
  p.id = "harp";
  p.definition = definition();
  p.rate = vorn_test::host::rate;
  for (int i = 0; i < zone_count; ++i) {
    auto pcm = lib::load::Pcm::create(48000.0, std::vector<float>(48000, 0.25f));
    if (!pcm) std::abort();
    p.zones.push_back(
        lib::load::PreparedZone{"z" + std::to_string(i) + ".wav", 1000, first + static_cast<std::uint64_t>(i), std::move(*pcm)});
  }
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void InstallVersion(benchmark::State& state) {
  const std::string text = definition();
  const double rate = static_cast<double>(vorn_test::host::rate);
  std::vector<double> ours, bare;
  for (auto _ : state) {
    state.PauseTiming();
    // Both sides replace a version they already hold, on warm state.
    auto rig = vorn_test::host::make();
    if (!rig) {
      state.SkipWithError(rig.error().c_str());
      return;
    }
    if (auto first = rig->host->put_library(prepared(0)); !first) {
      state.SkipWithError(first.error().text().c_str());
      return;
    }
    rig->render();
    rig->acknowledge_plans();
    lib::load::Prepared load = prepared(1000);
    vorn_instrument::set::InstrumentSet set;
    {
      auto staged = set.stage("harp", text);
      if (!staged || !set.commit(std::move(*staged))) std::abort();
    }
    auto staged_for_noise = set.stage("harp", text);
    if (!staged_for_noise) std::abort();
    auto noise = vorn_native_audio::render::host_entropy(
        static_cast<std::size_t>(staged_for_noise->custom.instrument.noise_frames(rate)));
    if (!noise) std::abort();
    lib::load::PreparedImpulses resolver(std::make_shared<const lib::load::Impulses>());
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    auto put = rig->host->put_library(std::move(load));
    ours.push_back(seconds_since(t0));
    if (!put) {
      state.SkipWithError(put.error().text().c_str());
      return;
    }

    const auto t1 = std::chrono::steady_clock::now();
    auto staged = set.stage("harp", text);
    auto plan = staged->plan_with(*noise, vorn_base::ProcessSpec{rate}, resolver);
    auto done = set.commit(std::move(*staged));
    bare.push_back(seconds_since(t1));
    if (!plan || !done) std::abort();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["install_us"] = vorn_bench::median(ours) * 1e6;
  state.counters["bare_us"] = vorn_bench::median(bare) * 1e6;
  state.counters["ratio"] = vorn_bench::median(ours) / vorn_bench::median(bare);
  state.counters["bound_ratio"] = state.counters["ratio"] / 1.3;
}
BENCHMARK(InstallVersion)->Name("host_library/install_version")->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
