// A played note from the page to the session's channel, against the session's
// 2 ms control tick: the "on" path of `desktop_command` (its arguments read,
// the frame's gates, the live check, `request` and `try_send_played`) into a
// real session that plays on the virtual device and drains its channel as it
// ticks, with 1 and with 8 callers at once. Each caller plays a note every
// 500 µs, far faster than hands, and between them sends a note straight
// through the handle ("send_"), the step the path ends in. The bound is the
// p99 at 5 % of the tick (100 µs); "ratio" is the p99 over it, and "refused"
// counts the notes the session did not take (a full channel skips them).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/desktop.h"
#include "desktop/src/main/table.h"
#include "desktop/src/songs/songs.h"
#include "native-window/src/session/worker.h"
#include "platform/src/audio/virtual_backend.h"
#include "platform/src/midi/bus.h"
#include "platform/src/tasks/runtime.h"
#include "test-support/src/shell/fake_shell.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
namespace shell = vorn_platform::shell;
namespace tasks = vorn_platform::tasks;
using Clock = std::chrono::steady_clock;

constexpr double bound_us = 100.0;
constexpr int calls_per_caller = 4000;
constexpr auto pace = std::chrono::microseconds(250);

const vorn_platform::SchedulingCalls& granting() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

// Runs a job on the calling thread; the "on" path never waits, so it has
// ended when `resume` returns.
tasks::Job<void> into(tasks::Job<shell::Answer> job, std::optional<shell::Answer>& out) {
  auto answer = co_await job;
  out.emplace(std::move(answer));
}

// The page's arguments of one note, as the page's JSON text reads.
json::Value on_args(int midi) {
  return *json::parse(R"({"version":47,"message":{"type":"on","midi":)" + std::to_string(midi) +
                      R"(,"velocity":0.8}})");
}

// The desktop as start-up builds it around a session that plays.
struct Playing {
  Playing() {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-command-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    session::Start start;
    start.device.layer = std::make_shared<vorn_platform::audio::VirtualBackend>(vorn_platform::audio::SinkOpener{},
                                                                                granting());
    start.midi = &bus;
    start.score.tempo = 120.0;
    start.data_dir = folder;
    songs = vorn_desktop::songs::State::start(folder);
    shell.states().manage(songs);
    auto spawned = session::Worker::spawn_owned(std::move(start));
    if (!spawned) return;
    worker.emplace(std::move(*spawned));
    desktop = std::make_shared<vorn_desktop::Desktop>(worker->handle(), folder);
    shell.states().manage(desktop);
    (void)worker->handle().try_send(session::command::OpenDevice{});
  }
  ~Playing() {
    if (worker) {
      worker->handle().close();
      (void)worker->join();
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::optional<shell::Answer> call(vorn_desktop::main::Owned owned) {
    std::optional<shell::Answer> out;
    into(row->task(std::move(owned), *runtime), out).release({}).resume();
    return out;
  }
  // Until the session takes a note: its device is open and its song loaded.
  bool ready() {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      auto answer = call(vorn_desktop::main::Owned{&shell, "main", on_args(60), "desktop_command"});
      if (answer && *answer) return true;
      last = !answer ? std::string("no answer") : answer->error();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  fs::path folder;
  std::string last;
  vorn_platform::midi::Bus bus;
  vorn_test::FakeShell shell;
  std::shared_ptr<vorn_desktop::songs::State> songs;
  std::optional<session::Worker> worker;
  std::shared_ptr<vorn_desktop::Desktop> desktop;
  std::shared_ptr<tasks::Runtime> runtime = std::make_shared<tasks::Runtime>(1);
  const vorn_desktop::main::Row* row = vorn_desktop::main::find("desktop_command");
};

void on_path(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  Playing p;
  if (!p.desktop || p.row == nullptr || !p.ready()) {
    state.SkipWithError(("the session did not start playing: " + p.last).c_str());
    return;
  }
  // Each caller alternates the page's path with the handle's own send of the
  // same note, so the share of the frame shows beside the send it ends in.
  std::vector<std::vector<double>> took(static_cast<std::size_t>(callers));
  std::vector<std::vector<double>> sent(static_cast<std::size_t>(callers));
  std::atomic<int> refused{0};
  const auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = took[static_cast<std::size_t>(c)];
        auto& bare = sent[static_cast<std::size_t>(c)];
        mine.reserve(calls_per_caller);
        bare.reserve(calls_per_caller);
        for (int i = 0; i < calls_per_caller; ++i) {
          const int midi = 48 + (c * 5 + i) % 36;
          vorn_desktop::main::Owned owned{&p.shell, "main", on_args(midi), "desktop_command"};
          const auto t0 = Clock::now();
          const auto answer = p.call(std::move(owned));
          mine.push_back(micros(Clock::now() - t0));
          if (!answer || !*answer) refused.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::sleep_for(pace);
          const auto t1 = Clock::now();
          const auto queued =
              p.desktop->handle.try_send_played(session::command::On{static_cast<std::uint8_t>(midi)}, {});
          bare.push_back(micros(Clock::now() - t1));
          benchmark::DoNotOptimize(queued);
          std::this_thread::sleep_for(pace);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  const auto percentile = [](const std::vector<std::vector<double>>& runs, std::size_t permille) {
    std::vector<double> all;
    for (const auto& r : runs) all.insert(all.end(), r.begin(), r.end());
    const auto nth = all.begin() + static_cast<std::ptrdiff_t>(all.size() * permille / 1000);
    std::nth_element(all.begin(), nth, all.end());
    return *nth;
  };
  const double p99 = percentile(took, 990);
  state.counters["p50_us"] = percentile(took, 500);
  state.counters["p99_us"] = p99;
  state.counters["send_p50_us"] = percentile(sent, 500);
  state.counters["send_p99_us"] = percentile(sent, 990);
  state.counters["bound_us"] = bound_us;
  state.counters["ratio"] = p99 / bound_us;
  state.counters["refused"] = refused.load();
}
BENCHMARK(on_path)->Name("desktop_command/on_p99")->ArgName("callers")->Arg(1)->Arg(8)->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
