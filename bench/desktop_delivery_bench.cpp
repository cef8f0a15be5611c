// The page's polls when nothing changed, beside what they must stay far
// below, in the same run; each "ratio" is our median over the peer's.
// - delivery/state/unchanged: a `desktop_state` read that finds nothing new,
//   with a 50,000-note loop and a 300-instrument library catalog, against
//   writing the text of that loop's record once (what an identity check
//   spares the poll);
// - delivery/menu_sync/unchanged: `menu::sync` with the state it applied
//   last, against an uncontended lock and a `Shown` compare;
// - delivery/events/4096x3: fanning 4,096 events to three windows through
//   `EventFan`, against copying them once per window;
// - delivery/state/during_export: a poll while an export renders, against
//   the same poll idle (at most 1.1).
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/src/json_writer.h"
#include "bench/page_loop.h"
#include "bench/paired.h"
#include "desktop-protocol/src/state/music.h"
#include "desktop/src/delivery/events.h"
#include "desktop/src/delivery/state.h"
#include "desktop/src/export/progress.h"
#include "desktop/src/menu/menu.h"
#include "native-audio/src/library/catalog.h"
#include "native-window/src/view/convert/loop.h"
#include "native-window/src/view/library_source.h"
#include "test-support/src/shell/fake_shell.h"

namespace {

namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
using vorn_bench::paired;

void BM_state_unchanged(benchmark::State& state) {
  vorn_native_audio::library::Catalog catalog;
  catalog.update([](vorn_native_audio::library::State& s) {
    for (int i = 0; i < 300; ++i) s.entry_for("instrument-" + std::to_string(1000 + i));
  });
  vorn_desktop::delivery::StateDelivery delivery;
  session::Status status;
  status.running = true;
  status.host.emplace();
  status.host->loop = vorn_native_window::view::own(vorn_bench::loop_snapshot(50'000));
  const auto read = vorn_native_window::view::library::reading(catalog);
  const vorn_desktop::delivery::Extras extras{.catalog = &read, .capture = {}, .songs = {}};
  const auto first = delivery.read(1, status, extras, 0);
  const std::uint64_t revision = first ? first->revision : 0;
  const protocol::LoopData loop = vorn_bench::page_loop(50'000);
  paired(
      state, "loop_text_us",
      [&] {
        auto delta = delivery.read(1, status, extras, revision);
        benchmark::DoNotOptimize(delta);
      },
      [&] {
        std::string text;
        json::TextWriter out(text);
        protocol::put(out, loop);
        benchmark::DoNotOptimize(text);
      },
      [] {});
}
BENCHMARK(BM_state_unchanged)->Name("delivery/state/unchanged/300_instruments/vs_50k_note_loop")->Iterations(60);

void BM_menu_sync_unchanged(benchmark::State& state) {
  vorn_test::FakeShell shell;
  (void)shell.start({});
  auto synced = vorn_desktop::menu::build(shell, "VORN");
  if (!synced) return;
  const vorn_desktop::menu::Shown shown{.files = true, .count_in = 1, .click = true, .loop = false};
  vorn_desktop::menu::sync(shell, **synced, shown);
  std::mutex mutex;
  std::optional<vorn_desktop::menu::Shown> kept = shown;
  constexpr int rounds = 1000;
  paired(
      state, "lock_compare_us",
      [&] {
        for (int i = 0; i < rounds; ++i) vorn_desktop::menu::sync(shell, **synced, shown);
      },
      [&] {
        for (int i = 0; i < rounds; ++i) {
          std::lock_guard lock(mutex);
          benchmark::DoNotOptimize(kept == shown);
        }
      },
      [] {});
}
BENCHMARK(BM_menu_sync_unchanged)->Name("delivery/menu_sync/unchanged/1000")->Iterations(200);

void BM_events_fan(benchmark::State& state) {
  std::vector<protocol::Event> events(4096);
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].sequence = i + 1;
    events[i].kind = protocol::Event::VoiceOn{.midi = 60, .owner = "player", .voice = 1, .velocity = 0.5};
  }
  const std::vector<std::string> windows{"main", "panel-mixer", "panel-keys"};
  vorn_desktop::delivery::EventFan fan;
  for (const auto& w : windows) (void)fan.read(w);
  // The poll hands the fan the events it has just converted, as a fresh list.
  std::vector<protocol::Event> converted = events;
  paired(
      state, "copies_us",
      [&] {
        fan.append(std::move(converted));
        for (const auto& w : windows) {
          auto read = fan.read(w);
          benchmark::DoNotOptimize(read);
        }
        fan.trim();
      },
      [&] {
        for (std::size_t w = 0; w < windows.size(); ++w) {
          std::vector<protocol::Event> copy = events;
          benchmark::DoNotOptimize(copy);
        }
      },
      [&] { converted = events; });
}
BENCHMARK(BM_events_fan)->Name("delivery/events/4096x3")->Iterations(200);

}  // namespace

// A state poll while an export renders (its progress and the last end in the
// songs record) against the same poll idle: what the export adds to the poll.
namespace export_poll {

namespace px = vorn_desktop::exports::progress;

void poll(vorn_desktop::delivery::StateDelivery& delivery, const session::Status& status, const px::Exports& exports,
          std::uint64_t revision) {
  json::ValueWriter written;
  protocol::put(written, exports.state(std::nullopt));
  const vorn_desktop::delivery::Extras extras{.catalog = nullptr, .capture = {}, .songs = written.take()};
  auto delta = delivery.read(1, status, extras, revision);
  benchmark::DoNotOptimize(delta);
}

void BM_state_during_export(benchmark::State& state) {
  session::Status status;
  status.running = true;
  status.host.emplace();
  status.host->loop = vorn_native_window::view::own(vorn_bench::loop_snapshot(1'000));
  px::Exports idle;
  px::Exports busy;
  auto guard = busy.begin(protocol::exports::ExportKind::Wav, "Night Drive");
  guard->choosing();
  guard->progress().rendering(0.5);
  vorn_desktop::delivery::StateDelivery idle_delivery;
  vorn_desktop::delivery::StateDelivery busy_delivery;
  poll(idle_delivery, status, idle, 0);
  poll(busy_delivery, status, busy, 0);
  const std::uint64_t idle_revision = idle_delivery.revision();
  const std::uint64_t busy_revision = busy_delivery.revision();
  paired(
      state, "idle_poll_us", [&] { poll(busy_delivery, status, busy, busy_revision); },
      [&] { poll(idle_delivery, status, idle, idle_revision); });
}
BENCHMARK(BM_state_during_export)->Name("delivery/state/during_export/vs_idle")->Iterations(400);

}  // namespace export_poll
