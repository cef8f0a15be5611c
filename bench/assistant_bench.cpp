// The settings screen's file work beside the least it could do, in paired
// alternating rounds of one run (each round times ours, then the peer, on the
// same files), medians compared:
// - "assistant/codex_connect/1MiB": connecting in a 1 MiB config.toml against
//   one read and parse of that file plus a bare atomic write of its bytes;
//   "ratio" is ours over that (the aim: at most 2);
// - "skills/list/200": the skills page's list of 200 skills against the
//   store's own list and run map; "ratio" likewise (the aim: at most 1.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/src/atomic_write.h"
#include "core/src/skills/catalogue.h"
#include "core/src/skills/runs.h"
#include "bench/paired.h"
#include "desktop/src/assistant/codex/codex.h"
#include "desktop/src/skills/skills.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vorn_bench::median;

template <typename F>
double seconds_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Many servers with comments, arguments and environments, to 1 MiB.
std::string large_config() {
  std::string text = "# Codex settings\nmodel = \"o3\"\n\n";
  for (int i = 0; text.size() < (1u << 20); ++i) {
    text += "# server " + std::to_string(i) + "\n[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"/usr/bin/s" +
            std::to_string(i) + "\"\nargs = [\"--port\", \"" + std::to_string(8000 + i) + "\"]\n\n[mcp_servers.s" +
            std::to_string(i) + ".env]\nTOKEN = 'abc'\n\n";
  }
  return text;
}

void codex_connect(benchmark::State& state) {
  vorn_test::TempFolder dir;
  const fs::path folder = dir / ".codex";
  const fs::path config = folder / "config.toml";
  const fs::path server = "/opt/VORN.app/Contents/MacOS/vorn-mcp";
  const std::string text = large_config();
  vorn_test::write_file(config, text);
  std::vector<double> ours, peer;
  for (auto _ : state) {
    ours.push_back(seconds_of([&] { benchmark::DoNotOptimize(vorn_desktop::assistant::codex::change(folder, server)); }));
    vorn_test::write_file(config, text);
    peer.push_back(seconds_of([&] {
      auto read = vorn_desktop::assistant::codex::read(config);
      benchmark::DoNotOptimize(read);
      benchmark::DoNotOptimize(vorn_base::write_file_atomically(config, read->old.value_or("")));
    }));
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["peer_ms"] = median(peer) * 1e3;
  state.counters["ratio"] = median(ours) / median(peer);
}
BENCHMARK(codex_connect)->Name("assistant/codex_connect/1MiB")->Iterations(30)->Unit(benchmark::kMillisecond);

void skills_list(benchmark::State& state) {
  vorn_test::TempFolder dir;
  const fs::path data = dir / "data";
  for (int i = 0; i < 200; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    vorn_test::write_file(data / "Skills" / name / "SKILL.md",
                          "---\nname: " + name + "\ndescription: Skill number " + std::to_string(i) +
                              ". It does things.\nmetadata:\n  title: Skill " + std::to_string(i) +
                              "\n---\nIntro.\n\n1. One\n2. Two\n");
  }
  (void)vorn_core::skills::locked(data, [&] { return vorn_core::skills::set_run(data, "skill-7", 99); });
  std::vector<double> ours, peer;
  for (auto _ : state) {
    ours.push_back(seconds_of([&] { benchmark::DoNotOptimize(vorn_desktop::skills::list(data)); }));
    peer.push_back(seconds_of([&] {
      benchmark::DoNotOptimize(vorn_core::skills::runs(data));
      benchmark::DoNotOptimize(vorn_core::skills::list(data));
    }));
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["peer_ms"] = median(peer) * 1e3;
  state.counters["ratio"] = median(ours) / median(peer);
}
BENCHMARK(skills_list)->Name("skills/list/200")->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
