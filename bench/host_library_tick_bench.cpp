// The library's control tick and a library note, as shares of the 2 ms tick:
// - host_library/pump_idle: one `Library::pump` with the suite installed and
//   nothing new in the folder (bound 10 µs, 0.5 %);
// - host/voices/sampled_library_note: one note of a sampled library
//   instrument through `build_voice_with`, its zone recordings attached
//   (bound 20 µs, 1 %, the bound of a glass press).
// "bound_ratio" is the measured mean over the bound: at most 1 passes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/host_tick_share.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/library/library.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace bus = vorn_core::note_bus;
namespace lib = vorn_native_audio::library;
using vorn_native_audio::control::instrument_host::Choice;
using vorn_native_audio::control::instrument_host::Custom;
using vorn_audio_control::session::VoiceRequest;

using vorn_bench::host_rig;
using vorn_bench::report_tick_share;

// The timed loop measures `pump` on a settled library, so everything before it is preparation.
// `spent` adds up each call's own wall time, which keeps the benchmark loop's overhead out of the
// mean.
void pump_idle(benchmark::State& state) {
  vorn_test::TempFolder root;
  const lib::Paths paths = lib::Paths::under(root.path);
  std::filesystem::create_directories(paths.instruments);
  std::filesystem::create_directories(paths.characters);
  auto r = host_rig();
  auto started = lib::Library::start(paths, lib::desktop_instrument_budget, lib::desktop_library_budget);
  if (!started) std::abort();
  lib::Library library = std::move(*started);
  library.attach(vorn_test::host::rate);
  // Settle: the suite installed, its outcomes followed, the status written.
  for (int i = 0; i < 400 && !(library.suite().empty() && library.versions().empty() &&
                               library.last_written() == library.catalog().revision());
       ++i) {
    // Each pass lets the renderer run and its plans be acknowledged before the library is pumped
    // again. The cap of 400 passes, with the 2 ms sleep in each, means at least 0.8 s of waiting
    // before the loop gives up.
    r.render();
    r.acknowledge_plans();
    library.pump(*r.host);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double spent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    library.pump(*r.host);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // The bound is in seconds: a mean of 4 µs against these 10 µs gives a tick share of 0.2 % and a
  // bound ratio of 0.4.
  report_tick_share(state, spent, 10e-6);
}
BENCHMARK(pump_idle)->Name("host_library/pump_idle");

void sampled_library_note(benchmark::State& state) {
  auto r = host_rig();
  lib::load::Prepared prepared;
  prepared.id = "harp";
  std::string zones;
  for (int i = 0; i < 12; ++i) {
    const std::string key = std::to_string(40 + i);
    // Each zone covers a single key, so neighbouring notes use different recordings: i = 3 gives
    // "z3.wav" with root, lowest and highest key all 43. The twelve zones together span keys 40 to
    // 51.
    zones += (i ? ", " : "") + std::string(R"({"file": "z)") + std::to_string(i) + R"(.wav", "root_key": )" + key +
             R"(, "keys": {"lowest": )" + key + R"(, "highest": )" + key + "}}";
    // 4800 frames at 48 kHz make 0.1 s of a constant 0.25.
    auto pcm = lib::load::Pcm::create(48000.0, std::vector<float>(4800, 0.25f));
    if (!pcm) std::abort();
    // The name built here has to stay the same as the "file" of zone i in the definition text.
    prepared.zones.push_back(
        lib::load::PreparedZone{"z" + std::to_string(i) + ".wav", 1000, static_cast<std::uint64_t>(i), std::move(*pcm)});
  }
  prepared.definition = R"({"format": "vorn.instrument/1", "id": "harp", "name": "Harp", "gm_program": 46,
    "license": "CC0-1.0", "voice": {"sources": [{"type": "samples", "zones": [)" + zones +
                        R"(]}], "chain": [], "envelope": {"level": 0.5}, "ends": "samples"},
    "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
    "controls": {"attack": {"seconds": "0.005 + attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";
  prepared.rate = vorn_test::host::rate;
  if (auto put = r.host->put_library(std::move(prepared)); !put) {
    state.SkipWithError(put.error().text().c_str());
    return;
  }
  r.render();
  r.acknowledge_plans();
  const Choice harp(Custom{"harp"});
  double spent = 0;
  int key = 0;
  for (auto _ : state) {
    // The start lies 10 ms ahead of the host's clock and is read before `t0`, so reading the clock
    // isn't counted.
    const double start = r.host->now() + 0.01;
    const auto t0 = std::chrono::steady_clock::now();
    // `key` runs from 0 to 11 and wraps, so the note stays within 40 to 51 and always falls in a
    // zone.
    const auto voice = r.host->build_voice_with(harp, bus::Owner::player(), 40 + key, 0.7, start, 1.0);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!voice) {
      state.SkipWithError(voice.error().c_str());
      break;
    }
    key = (key + 1) % 12;
    state.PauseTiming();
    (void)r.host->voice_command(*voice, VoiceRequest::stop());
    // Rendering and pumping go on until no lease is held, for at most 400 blocks, so that voices
    // don't pile up from one iteration to the next.
    for (int b = 0; b < 400 && r.host->session().held_leases() > 0; ++b) {
      r.render();
      (void)r.host->pump(r.host->now());
    }
    state.ResumeTiming();
  }
  report_tick_share(state, spent, 20e-6);
}
BENCHMARK(sampled_library_note)->Name("host/voices/sampled_library_note");

}  // namespace
