// The recorded piano host's costs against their bounds, one run:
// - host_piano/worker_decode: the 52 warm-up keys of a bank of 2 s 44.1 kHz
//   files, decoded by the host's four workers and published, against one
//   thread decoding the same files; `scaling` is the speed-up over
//   min(4, cores), bound ≥ 0.7; the scheduler's times of both sides (on a
//   core, and runnable but waiting for one) say why a run falls short;
// - host_piano/idle_pass: an idle tick's residency pass and piano service
//   pass with twelve customs installed, as a share of 10 µs (bound ≤ 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/paired.h"
#include "instrument/tests/definition_text.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/piano_host.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/library/piano_bank.h"

namespace {

namespace piano_host = vorn_native_audio::control::piano_host;

const vorn_test::library::PianoBank& bank() {
  static const vorn_test::library::PianoBank made(88200, 44100, piano_host::warm_keys());
  return made;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The scheduler's account of a thread: seconds on a core and seconds runnable
// but waiting for one. Beside the wall times they tell a machine without
// free cores from workers that slow each other down.
struct Schedule {
  double on_cpu = 0;
  double waiting = 0;
};

Schedule schedule_of(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  double on_cpu_ns = 0, waiting_ns = 0;
  in >> on_cpu_ns >> waiting_ns;
  return {on_cpu_ns * 1e-9, waiting_ns * 1e-9};
}

// Summed over this process's threads whose names start with `prefix`.
Schedule schedule_of_threads(std::string_view prefix) {
  Schedule sum;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix)) continue;
    const Schedule one = schedule_of(task.path());
    sum.on_cpu += one.on_cpu;
    sum.waiting += one.waiting;
  }
  return sum;
}

void WorkerDecode(benchmark::State& state) {
  if (!bank().made) {
    state.SkipWithError("the flac tool made no bank");
    return;
  }
  std::vector<double> one, four, one_cpu, one_waiting, four_cpu, four_waiting;
  for (auto _ : state) {
    const Schedule before = schedule_of("/proc/thread-self");
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto key : piano_host::warm_keys()) {
      auto decoded = piano_host::decode_key(bank().path(), vorn_test::host::rate, key);
      benchmark::DoNotOptimize(decoded);
    }
    one.push_back(seconds_since(t0));
    const Schedule after = schedule_of("/proc/thread-self");
    one_cpu.push_back(after.on_cpu - before.on_cpu);
    one_waiting.push_back(after.waiting - before.waiting);

    auto rig = vorn_test::host::make();
    if (!rig) {
      state.SkipWithError(rig.error().c_str());
      return;
    }
    rig->host->replace_piano_for_test(
        std::make_unique<piano_host::PianoHost>(vorn_test::host::rate, bank().path(), nullptr));
    const auto t1 = std::chrono::steady_clock::now();
    if (!rig->host->warm_piano()) {
      state.SkipWithError("warm-up refused");
      return;
    }
    while (rig->host->piano()->published < 52) {
      rig->render();
      if (!rig->host->collect_piano()) {
        state.SkipWithError("service pass refused");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    four.push_back(seconds_since(t1));
    // The workers were made for this run, so their whole account is its.
    const Schedule workers = schedule_of_threads("VORN sample ");
    four_cpu.push_back(workers.on_cpu);
    four_waiting.push_back(workers.waiting);
  }
  const double cores = std::min(4.0, static_cast<double>(std::max(1u, std::thread::hardware_concurrency())));
  const double speedup = vorn_bench::median(one) / vorn_bench::median(four);
  state.counters["one_worker_ms"] = vorn_bench::median(one) * 1e3;
  state.counters["four_workers_ms"] = vorn_bench::median(four) * 1e3;
  state.counters["scaling"] = speedup / cores;
  state.counters["one_cpu_ms"] = vorn_bench::median(one_cpu) * 1e3;
  state.counters["one_runqueue_ms"] = vorn_bench::median(one_waiting) * 1e3;
  state.counters["workers_cpu_ms"] = vorn_bench::median(four_cpu) * 1e3;
  state.counters["workers_runqueue_ms"] = vorn_bench::median(four_waiting) * 1e3;
}
BENCHMARK(WorkerDecode)->Name("host_piano/worker_decode")->Unit(benchmark::kMillisecond)->Iterations(3);

void IdlePass(benchmark::State& state) {
  auto rig = vorn_test::host::make();
  if (!rig) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  auto& host = *rig->host;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "c" + std::to_string(i);
    if (!host.put_instrument(id, vorn_instrument::test::sine_definition(id))) {
      state.SkipWithError("a custom was refused");
      return;
    }
  }
  rig->render();
  rig->acknowledge_plans();
  std::vector<double> rounds;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      host.sync_residency();
      benchmark::DoNotOptimize(host.collect_piano());
    }
    rounds.push_back(seconds_since(t0) / 1000.0);
  }
  const double median = vorn_bench::median(rounds);
  state.counters["pass_us"] = median * 1e6;
  state.counters["bound_ratio"] = median / 10e-6;
}
BENCHMARK(IdlePass)->Name("host_piano/idle_pass")->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
