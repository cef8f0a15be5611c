// The control tick's own work, without its park, on a session opened on the
// virtual output device: a tick that drains 128 commands that do nothing
// (`OpenDevice` once the device is open), each counted and traced, beside an
// idle tick of the same session. Bound: 5 % of the 2 ms tick (0.1 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <utility>

#include "bench/session_ticks.h"
#include "native-window/src/session/control.h"
#include "platform/src/midi/bus.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace session = vorn_native_window::session;
namespace control = vorn_native_audio::control;

constexpr double tick_seconds = 0.002;
constexpr std::size_t no_ops = 128;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void tick_128_no_ops(benchmark::State& state) {
  vorn_platform::midi::Bus bus;
  vorn_bench::SessionTicks opened(bus);
  if (!opened.opened()) {
    state.SkipWithError("the session did not open");
    return;
  }
  session::detail::Control& c = opened.control();
  session::Handle& handle = opened.handle();
  double busy_total = 0.0;
  double idle_total = 0.0;
  for (auto _ : state) {
    // Every timed tick traces its commands, as the first ticks of a session do.
    c.input_trace = vorn_base::json::Value::array();
    for (std::size_t i = 0; i < no_ops; ++i) {
      if (!handle.try_send(session::command::OpenDevice{})) state.SkipWithError("the command channel was full");
    }
    const auto t0 = Clock::now();
    const bool busy_on = session::detail::tick(c);
    const auto t1 = Clock::now();
    const bool idle_on = session::detail::tick(c);
    const auto t2 = Clock::now();
    if (!busy_on || !idle_on || c.session_error) state.SkipWithError("the session ended");
    if (c.input_trace.size() != no_ops) state.SkipWithError("the tick did not drain every command");
    busy_total += seconds(t1 - t0);
    idle_total += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tick_us"] = busy_total / n * 1e6;
  state.counters["idle_tick_us"] = idle_total / n * 1e6;
  state.counters["ratio"] = busy_total / n / tick_seconds;
  state.counters["bound_ratio"] = 0.05;
}
BENCHMARK(tick_128_no_ops)->Name("native_session/tick/128_no_ops")->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
