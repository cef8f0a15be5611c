// The QA probe's page report, written once a second while a QA run plays:
// `desktop_diagnostic` of a 64 KiB report (its pretty-printing and the
// atomic replace of "frontend.json") against a bare atomic write of the same
// bytes with the same options. Paired alternating rounds; the counters give
// each p99 in microseconds and "p99_ratio", ours over the peer's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/src/atomic_write.h"
#include "base/src/json.h"
#include "bench/paired.h"
#include "desktop/src/desktop.h"
#include "desktop/src/qa/commands.h"
#include "native-audio/src/control/visuals.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_qa_diagnostic_64k(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "vorn-bench-qa-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path folder = pattern;
  auto [visual_tx, visual_rx] = vorn_native_audio::control::visuals::channel(64);
  auto [handle, inbox] = vorn_native_window::session::Handle::make(vorn_native_window::view::lifecycle::Lifecycle::make(),
                                                                   std::move(visual_rx));
  vorn_desktop::Desktop desktop(handle, folder);
  desktop.qa_dir = folder;
  // A report as the probe sends it, its page text grown to 64 KiB.
  json::Value report{{"href", "vorn://localhost/index.html?desktop=1"}, {"title", "VORN"}, {"frames", 1234},
                     {"errors", json::Value::array()}, {"text", std::string(64 * 1024 - 200, 'x')}};
  const std::string bytes = json::dump_pretty(report);
  vorn_base::AtomicWriteOptions options;
  options.flush = false;
  const fs::path peer_file = folder / "peer.json";
  const auto rounds = vorn_bench::paired_rounds(
      state, [&] { benchmark::DoNotOptimize(vorn_desktop::desktop_diagnostic(desktop, report)); },
      [&] { benchmark::DoNotOptimize(vorn_base::write_file_atomically(peer_file, bytes, options)); }, [] {});
  if (!rounds.ours.empty()) {
    const double o = p99(rounds.ours), p = p99(rounds.peer);
    state.counters["ours_p99_us"] = o;
    state.counters["write_atomically_p99_us"] = p;
    state.counters["p99_ratio"] = o / p;
    state.counters["ratio"] = vorn_bench::median(rounds.ours) / vorn_bench::median(rounds.peer);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_qa_diagnostic_64k)->Name("desktop/qa/diagnostic/64KiB")->Iterations(2000);

}  // namespace
