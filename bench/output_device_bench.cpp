// How late the virtual output device calls back, beside how late
// clock_nanosleep(TIMER_ABSTIME) itself wakes a thread for the same periods,
// in the same run: the device adds nothing of its own to the system's timer
// lateness (bound: p50 and p99 at most 1.2 times the peer's). Rounds of 64
// periods of 256 frames at 48 kHz alternate between the two, each thread
// asking for the same real-time scheduling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/src/audio/virtual_backend.h"
#include "platform/src/clock.h"
#include "platform/src/scheduling.h"

namespace {

namespace audio = vorn_platform::audio;

constexpr std::uint32_t frames = 256;
constexpr std::uint32_t rate = 48'000;
constexpr std::size_t periods = 64;
constexpr std::int64_t period_ns = std::int64_t{frames} * 1'000'000'000 / rate;

double percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0.0;
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return static_cast<double>(*at) / 1'000.0;
}

// Lateness of each callback after the first against the device's own
// deadlines, which it keeps as the first callback's instant plus whole periods.
class LatenessCallback final : public audio::DataCallback {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::int64_t> late;
    std::int64_t first = 0;
    std::size_t calls = 0;
  };
  explicit LatenessCallback(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void output(std::span<float>, std::uint16_t, const audio::Timing& t) noexcept override {
    std::lock_guard lock(s_->mutex);
    if (s_->calls == 0) s_->first = t.callback_ns;
    else if (s_->calls <= periods) s_->late.push_back(t.callback_ns - s_->first - static_cast<std::int64_t>(s_->calls) * period_ns);
    if (++s_->calls == periods + 1) s_->done.notify_all();
  }
  void output(std::span<std::int16_t>, std::uint16_t, const audio::Timing&) noexcept override {}
  void output(std::span<std::uint16_t>, std::uint16_t, const audio::Timing&) noexcept override {}

 private:
  std::shared_ptr<Shared> s_;
};

class NoErrors final : public audio::ErrorCallback {
 public:
  void error(const audio::StreamError&) noexcept override {}
};

void virtual_round(audio::Device& device, std::vector<std::int64_t>& into) {
  auto shared = std::make_shared<LatenessCallback::Shared>();
  auto stream = device.build_output_stream({2, rate, frames}, audio::SampleFormat::F32,
                                           std::make_unique<LatenessCallback>(shared), std::make_unique<NoErrors>(),
                                           std::chrono::seconds(5));
  if (!stream || !(*stream)->play()) return;
  {
    std::unique_lock lock(shared->mutex);
    shared->done.wait(lock, [&] { return shared->calls > periods; });
  }
  stream->reset();
  into.insert(into.end(), shared->late.begin(), shared->late.end());
}

// The peer: a thread of the same class sleeping to the same deadlines.
void nanosleep_round(std::vector<std::int64_t>& into) {
  std::vector<std::int64_t> late;
  late.reserve(periods);
  std::thread sleeper([&] {
    vorn_platform::prepare(true, rate);
    const std::int64_t start = vorn_platform::monotonic_ns();
    for (std::size_t k = 1; k <= periods; ++k) {
      const std::int64_t due = start + static_cast<std::int64_t>(k) * period_ns;
      const timespec until{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
      late.push_back(vorn_platform::monotonic_ns() - due);
    }
  });
  sleeper.join();
  into.insert(into.end(), late.begin(), late.end());
}

void BM_VirtualLateness(benchmark::State& state) {
  audio::VirtualBackend backend;
  auto device = backend.default_output();
  std::vector<std::int64_t> ours, peer;
  bool peer_first = true;
  for (auto _ : state) {
    if (peer_first) {
      nanosleep_round(peer);
      virtual_round(*device, ours);
    } else {
      virtual_round(*device, ours);
      nanosleep_round(peer);
    }
    peer_first = !peer_first;
  }
  const double o50 = percentile(ours, 0.5), o99 = percentile(ours, 0.99);
  const double p50 = percentile(peer, 0.5), p99 = percentile(peer, 0.99);
  state.counters["p50_us"] = o50;
  state.counters["p99_us"] = o99;
  state.counters["nanosleep_p50_us"] = p50;
  state.counters["nanosleep_p99_us"] = p99;
  state.counters["p50_ratio"] = p50 > 0 ? o50 / p50 : 0.0;
  state.counters["p99_ratio"] = p99 > 0 ? o99 / p99 : 0.0;
}
BENCHMARK(BM_VirtualLateness)->Name("output/virtual_lateness/256_at_48k")->Iterations(8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
