// The persistence figures: what an idle control tick pays for the two
// records (bound: 0.1 % of the 2 ms tick, 2 µs), a 1 MiB loop commit with its
// version history step beside a bare atomic write of the same bytes (bound:
// 3 ×), and the history step alone (checkpoint and prune) over 200 versions
// beside the same commit without history (bound: 2 ×).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/atomic_write.h"
#include "native-window/src/persistence/files.h"
#include "native-window/src/persistence/persistence.h"
#include "native-window/src/songs/history.h"
#include "native-window/src/songs/songs.h"
#include "paired.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace lp = vorn_native_window::persistence;
namespace history = vorn_native_window::songs::history;
using vorn_core::looper::Document;

using Folder = vorn_test::TempFolder;

// What the records read of an audio host that is not changing.
struct IdleHost {
  std::shared_ptr<const Document> document = std::make_shared<const Document>();
  vorn_core::music_settings::MusicSettings settings;
  bool interactive() const { return true; }
  std::uint64_t settings_revision() const { return 1; }
  std::uint64_t scene_revision() const { return 1; }
  std::uint64_t song_mix_revision() const { return 1; }
  std::uint64_t loop_revision() const { return 1; }
  double loop_tempo() const { return 120; }
  std::shared_ptr<const Document> loop_document() const { return document; }
  vorn_core::music_settings::MusicSettings music_settings() const { return settings; }
  vorn_core::song_mix::SongMix song_mix() const { return vorn_core::song_mix::SongMix::of(settings); }
  vorn_core::looper::Mode looper_mode() const { return vorn_core::looper::Mode::Playing; }
  vorn_core::looper::Phase looper_phase() const { return vorn_core::looper::Phase::Playing; }
  bool settings_restorable() const { return false; }
  vorn_base::Result<void> restore_music_settings(vorn_core::music_settings::MusicSettings) { return {}; }
  vorn_base::Result<void> set_song_scene(const vorn_base::json::Value&) { return {}; }
  vorn_base::Result<bool> load_loop(Document) { return true; }
  vorn_base::Result<void> set_loop_tempo(double) { return {}; }
  void allow_suite_adoption() {}
};

template <class H>
void pump_idle(benchmark::State& state, H& host) {
  Folder folder;
  std::vector<lp::Persistence> records;
  records.push_back(lp::Persistence::start_record(folder.path, host, true));
  records.push_back(lp::Persistence::start_record(folder.path, host, false));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lp::Persistence::combined_status(records).pending && std::chrono::steady_clock::now() < give_up) {
    lp::Persistence::pump_records(std::span(records), &host, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double now = 1;
  for (auto _ : state) {
    lp::Persistence::pump_records(std::span(records), &host, now);
    now += 0.002;
  }
  state.counters["bound_us"] = 2;
}

void idle_pump(benchmark::State& state) {
  IdleHost host;
  pump_idle(state, host);
}

// The same over the audio host the session runs, with a loop open.
void idle_pump_audio_host(benchmark::State& state) {
  auto rig = vorn_test::host::make();
  if (!rig) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  vorn_core::loop_format::LoopData loop;
  loop.version = 2;
  loop.length = 8;
  vorn_core::loop_format::Layer layer;
  layer.notes.push_back(vorn_core::loop_format::LoopNote{1, 0, 1, 60, 0.5, std::nullopt});
  loop.layers.push_back(layer);
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, vorn_core::loop_format::TrackKind::Midi);
  if (!rig->host->loop_command(vorn_core::looper::Command::Load{Document(std::move(loop)), {}})) {
    state.SkipWithError("load");
    return;
  }
  pump_idle(state, *rig->host);
}

// A loop document of about 1 MiB, as current-loop.json holds it.
std::string loop_bytes(std::size_t size, int variant) {
  std::string text = "{\"version\":2,\"length\":8,\"layers\":[],\"pad\":\"";
  text.append(size, static_cast<char>('a' + variant % 26));
  text += "\",\"bpm\":120.0,\"savedAt\":" + std::to_string(variant) + "}";
  return text;
}

void commit_with_history(benchmark::State& state) {
  Folder folder;
  { (void)vorn_native_window::songs::Songs::open(folder.path); }
  auto files = lp::Files::open_record(folder.path, false).value();
  Folder bare;
  vorn_base::AtomicWriteOptions options;
  options.temp = bare.path / ".current-loop.bench.tmp";
  options.mode = 0600;
  options.exclusive = true;
  int variant = 0;
  std::uint32_t ticket = 0;
  std::string bytes = loop_bytes(1 << 20, 0);
  vorn_bench::paired(
      state, "bare_write_us",
      [&] {
        if (!files.commit(std::string_view(bytes), ++ticket)) state.SkipWithError("commit");
      },
      [&] {
        if (!vorn_base::write_file_atomically(bare.path / "current-loop.json", bytes, options)) {
          state.SkipWithError("write");
        }
      },
      [&] { bytes = loop_bytes(1 << 20, ++variant); });
  state.counters["bound_ratio"] = 3;
}

void history_over_200(benchmark::State& state) {
  Folder folder;
  { (void)vorn_native_window::songs::Songs::open(folder.path); }
  Folder bare;
  auto plain = lp::Files::open_record(bare.path, false).value();  // no song list: no history step
  auto owner = history::owner(folder.path).value().value();
  auto dir = history::directory(folder.path, owner, true).value().value();
  const std::string last = loop_bytes(4096, 25);
  std::ofstream(folder.path / "current-loop.json") << last;
  // 200 small versions a minute apart, as a few hours of saving leave them,
  // the newest holding what current-loop.json holds, as after every commit;
  // remade untimed after every round, since the round prunes most of them.
  const auto fill = [&] {
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    for (int i = 0; i < 200; ++i) {
      std::ofstream(dir / ("v-" + std::to_string(60000u * static_cast<unsigned>(i) + 1) + ".json"))
          << (i == 199 ? last : "{\"v\":" + std::to_string(i) + "}");
    }
  };
  fill();
  int variant = 0;
  std::uint32_t ticket = 0;
  std::string bytes = loop_bytes(4096, 0);
  vorn_bench::paired(
      state, "commit_without_history_us",
      [&] {
        if (!history::checkpoint(folder.path, std::string_view(bytes))) state.SkipWithError("checkpoint");
      },
      [&] {
        if (!plain.commit(std::string_view(bytes), ++ticket)) state.SkipWithError("commit");
      },
      [&] {
        fill();
        bytes = loop_bytes(4096, ++variant);
      });
  state.counters["bound_ratio"] = 2;
}

BENCHMARK(idle_pump)->Name("persistence/idle_pump_records")->Unit(benchmark::kMicrosecond);
BENCHMARK(idle_pump_audio_host)->Name("persistence/idle_pump_records_audio_host")->Unit(benchmark::kMicrosecond);
BENCHMARK(commit_with_history)->Name("persistence/loop_commit_1MiB_with_history")->Iterations(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(history_over_200)->Name("persistence/checkpoint_prune_200_versions")->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace
