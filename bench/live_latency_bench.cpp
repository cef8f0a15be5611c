// Live latency, stage by stage, on a whole session: the session's control
// loop (its 2 ms park, woken by MIDI), the device session and its renderer on
// the virtual output device's own callback thread, the player's default
// instrument and the default mix.
//
// "latency/live/midi": a note-on sent on the in-process MIDI bus, stamped
// when sent, to the first non-zero sample the virtual device is handed.
// "latency/live/gesture": the page's positioned note-on, sent on the
// session's command channel, to the same.
// At 64, 128 and 256 frames a buffer, 48 kHz stereo f32; each round waits for
// silence, plays one note and releases it. Medians over the rounds, in
// frames of the audio clock unless named _ms:
//   stamp_to_tick     the stamp → the start of the control tick that took the note,
//                     the loop parked when it came (wall time, in frames)
//   tick_to_command   that tick's start → its end: the renderer command is in
//                     the ring by then (wall time, in frames)
//   command_to_start  the audio clock when the tick ran → the voice's
//                     requested start frame (the live lead)
//   start_to_write    the requested start → the first non-zero sample written;
//                     of it, 351 frames are the master's fixed alignment
//                     (the bus compressor's 288-frame look-ahead and the
//                     limiter's 63)
//   total             the audio clock at the stamp → the first non-zero sample
//   total_ms, beyond_alignment_ms (total less the 351 frames), goal_ms (two
//   buffers + 2 ms), max_total (the worst round).
//   mutes             the output guard's mutes during the rounds (see below)
// The machine is shared: a round that lands behind a busy neighbour shows in
// max_total, the median holds.
// The virtual device's callback thread is granted real-time scheduling
// without the system being asked, so it runs at ordinary priority: behind a
// busy neighbour it can lose the processor inside a callback for more than
// two buffers (2.7 ms at 64 frames), and the output guard then mutes the
// output and says why, as it must. A note played into that mute is never
// heard. As a player would, the bench turns sound on again and plays the
// round again; a mute after the round's first sound leaves its figures whole.
// Turning sound on clears the latch only until the next late callback, which
// on a loaded machine can come within the same tick: the bench turns it on
// again for each new mute (up to `rounds` times). A row that cannot finish
// its rounds keeps the figures of those it measured and says in its label
// why it stopped; one that measured none is an error, and the other rows
// stand either way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/session_ticks.h"
#include "native-audio/src/control/bus_host.h"
#include "native-window/src/session/control.h"
#include "platform/src/midi/bus.h"
#include "platform/src/clock.h"
#include "platform/src/wake.h"

namespace {

namespace session = vorn_native_window::session;
namespace control = vorn_native_audio::control;
using Phase = vorn_native_audio::lifecycle::Phase;

constexpr std::uint32_t device_rate = 48'000;
constexpr double alignment_frames = 351.0;
constexpr std::int64_t park_ns = 2'000'000;
constexpr int rounds = 9;

// What the device is handed, read on the stream's thread: the audio frame of
// the first non-zero sample since armed, and when the last non-zero one went.
struct Probe {
  std::atomic<const std::atomic<std::uint64_t>*> position{nullptr};
  std::atomic<bool> armed{false};
  std::atomic<std::int64_t> first_frame{-1};
  std::atomic<std::int64_t> last_sound_ns{0};
  std::atomic<std::uint64_t> buffers{0};
};

class ProbeSink final : public vorn_platform::audio::Sink {
 public:
  explicit ProbeSink(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  void write(std::span<const float> samples, std::uint16_t channels) noexcept override {
    probe_->buffers.fetch_add(1, std::memory_order_relaxed);
    const auto* position = probe_->position.load(std::memory_order_acquire);
    if (position == nullptr || channels == 0) return;
    const std::size_t n = samples.size() / channels;
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i] != 0.0f) {
        first = i / channels;
        break;
      }
    }
    if (!first) return;
    probe_->last_sound_ns.store(vorn_platform::monotonic_ns(), std::memory_order_relaxed);
    // The renderer moves its clock past a buffer once it is written.
    const std::uint64_t end = position->load(std::memory_order_acquire);
    if (probe_->armed.exchange(false, std::memory_order_acq_rel))
      probe_->first_frame.store(static_cast<std::int64_t>(end - n + *first), std::memory_order_release);
  }

 private:
  std::shared_ptr<Probe> probe_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

enum class Source { Midi, Gesture };

void live_latency(benchmark::State& state, Source source) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  auto probe = std::make_shared<Probe>();
  vorn_platform::midi::Bus bus;
  const std::uint32_t keys = bus.plug("Latency keys");
  auto device = vorn_bench::virtual_device(
      [probe](std::uint32_t, std::uint16_t) { return std::make_unique<ProbeSink>(probe); });
  // The app offers 128 frames and up; 64 is a device that runs at its own
  // 64-frame buffer, taken when the asked-for 256 is refused.
  if (frames < 128) {
    vorn_platform::audio::VirtualDevice small;
    small.default_buffer = frames;
    device->set_devices({small});
    device->refuse_builds("Only the device's own buffer.", 256);
  }
  vorn_bench::SessionTicks opened(bus, device);
  if (!opened.opened()) {
    state.SkipWithError("the session did not open");
    return;
  }
  session::detail::Control& c = opened.control();
  session::Handle& handle = opened.handle();
  auto shared = c.host().port().shared();
  probe->position.store(&shared->position, std::memory_order_release);

  const auto park = [&] { (void)c.inbox.park().wake->wait_until(vorn_platform::monotonic_ns() + park_ns); };
  bool alive = true;
  const auto tick = [&] {
    alive = alive && session::detail::tick(c) && !c.session_error;
    return alive;
  };
  // Ticks until `ready` holds or `seconds` pass.
  const auto run_until = [&](auto ready, double seconds) {
    const std::int64_t until = vorn_platform::monotonic_ns() + static_cast<std::int64_t>(seconds * 1e9);
    while (!ready()) {
      if (!tick() || vorn_platform::monotonic_ns() > until) return false;
      park();
    }
    return true;
  };

  // The window connects the keyboard as the player asks for it.
  if (!handle.try_send(session::command::MidiConnect{})) {
    state.SkipWithError("the command channel refused the connection");
    return;
  }
  const auto live = [&] {
    return c.lifecycle().phase() == Phase::Ready && c.device->available() && !c.loading() &&
           c.midi->connection().as<vorn_native_window::midi::Link::Open>() != nullptr;
  };
  if (!run_until(live, 20.0)) {
    state.SkipWithError("the session did not become live with the keyboard connected");
    return;
  }
  auto answers = std::make_shared<vorn_platform::Channel<vorn_native_audio::device::output_worker::Answer>>();
  if (frames >= 128) {
    if (auto set = c.device->set_buffer(frames, answers); !set) {
      state.SkipWithError(set.error().c_str());
      return;
    }
  }
  if (!run_until([&] { return shared->device_frames.load() == frames && live(); }, 20.0)) {
    state.SkipWithError("the device did not take the buffer size");
    return;
  }

  std::vector<double> stamp_to_tick, tick_to_command, command_to_start, start_to_write, total;
  const double lead = std::ceil(control::bus_host::live_lead(frames, device_rate) * device_rate - 1e-9);
  const double ns_to_frames = static_cast<double>(device_rate) / 1e9;
  const auto muted = [&] { return c.device->output_mutes().latched.has_value(); };
  const std::uint64_t mutes_before = c.device->output_mutes().count;
  int replays = 0;
  // Why the rounds stopped before all were measured, if they did.
  std::optional<std::string> stopped;
  const auto stop = [&](std::string why) { stopped = std::move(why); };
  // Sound on again after a mute, turned on again for each new one.
  const auto sound_on = [&]() -> bool {
    const std::int64_t until = vorn_platform::monotonic_ns() + 10'000'000'000;
    while (muted()) {
      if (++replays > rounds) {
        stop("the output kept muting after long audio delays");
        return false;
      }
      const std::uint64_t mutes_then = c.device->output_mutes().count;
      if (!handle.try_send(session::command::SetMonitor{true})) {
        stop("the command channel refused turning sound on");
        return false;
      }
      const bool cleared = run_until(
          [&] { return !muted() || c.device->output_mutes().count != mutes_then; },
          static_cast<double>(until - vorn_platform::monotonic_ns()) / 1e9);
      if (!cleared) {
        stop(std::string("sound did not come back on after a mute (the output ") +
             (c.device->available() ? "was available" : "was unavailable") + ")");
        return false;
      }
    }
    return true;
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds && !stopped;) {
      if (!sound_on()) break;
      // Silence for 100 ms first: the opening's sound and the last note's tail are gone.
      const bool quiet = run_until(
          [&] {
            return vorn_platform::monotonic_ns() - probe->last_sound_ns.load(std::memory_order_relaxed) > 100'000'000;
          },
          10.0);
      if (!quiet) {
        stop("the output did not fall silent");
        break;
      }
      if (muted()) continue;
      // A random phase against the device's buffer and the control tick.
      std::this_thread::sleep_for(std::chrono::microseconds(137 * (round + 1) % 2'000));
      const std::uint64_t played = c.midi->packets_played();
      const std::uint64_t sent = c.host().commands_sent();
      probe->first_frame.store(-1);
      probe->armed.store(true);
      const std::uint64_t stamp_frame = shared->position.load(std::memory_order_acquire);
      const std::int64_t stamp_ns = vorn_platform::monotonic_ns();
      if (source == Source::Midi) {
        if (!bus.send(keys, {0x90, 60, 100})) {
          stop("the bus refused the note");
          break;
        }
      } else if (!handle.try_send(session::command::PositionedOn{60, 100.0 / 127.0, 0.5, 0.5})) {
        stop("the command channel refused the gesture");
        break;
      }
      // The ticks until one takes the note. The loop is parked when the note
      // comes, as it mostly is: the send's wake ends the park.
      std::optional<double> took;
      double to_tick = 0.0, in_tick = 0.0;
      for (int n = 0; n < 500 && !took; ++n) {
        park();
        const std::int64_t begin_ns = vorn_platform::monotonic_ns();
        const std::uint64_t begin_frame = shared->position.load(std::memory_order_acquire);
        if (!tick()) break;
        const std::int64_t end_ns = vorn_platform::monotonic_ns();
        const bool taken = source == Source::Midi ? c.midi->packets_played() != played : c.host().commands_sent() != sent;
        if (taken) {
          took = static_cast<double>(begin_frame);
          to_tick = static_cast<double>(begin_ns - stamp_ns) * ns_to_frames;
          in_tick = static_cast<double>(end_ns - begin_ns) * ns_to_frames;
        }
      }
      if (!took) {
        stop(alive ? "no tick took the note" : "the session stopped");
        break;
      }
      const bool heard =
          run_until([&] { return probe->first_frame.load(std::memory_order_acquire) >= 0 || muted(); }, 5.0) &&
          probe->first_frame.load(std::memory_order_acquire) >= 0;
      if (source == Source::Midi) {
        (void)bus.send(keys, {0x80, 60, 0});
      } else {
        (void)handle.try_send(session::command::Off{60});
      }
      if (!heard) {
        // Played into a mute: the round again, once sound is on.
        if (muted()) continue;
        stop(alive ? "no sound within 5 s" : "the session stopped");
        break;
      }
      const auto first = static_cast<double>(probe->first_frame.load());
      const double requested = *took + lead;
      stamp_to_tick.push_back(to_tick);
      tick_to_command.push_back(in_tick);
      command_to_start.push_back(lead);
      start_to_write.push_back(first - requested);
      total.push_back(first - static_cast<double>(stamp_frame));
      ++round;
    }
  }
  if (total.empty()) {
    state.SkipWithError(stopped ? stopped->c_str() : "no round was measured");
    return;
  }
  if (stopped) {
    state.SetLabel("measured " + std::to_string(total.size()) + " of " + std::to_string(rounds) +
                   " rounds: " + *stopped);
  }
  state.counters["rounds"] = static_cast<double>(total.size());
  state.counters["mutes"] = static_cast<double>(c.device->output_mutes().count - mutes_before);
  const double t = median(total);
  state.counters["stamp_to_tick"] = median(stamp_to_tick);
  state.counters["tick_to_command"] = median(tick_to_command);
  state.counters["command_to_start"] = median(command_to_start);
  state.counters["start_to_write"] = median(start_to_write);
  state.counters["total"] = t;
  state.counters["max_total"] = total.empty() ? 0.0 : *std::ranges::max_element(total);
  state.counters["total_ms"] = t * 1000.0 / device_rate;
  state.counters["beyond_alignment_ms"] = (t - alignment_frames) * 1000.0 / device_rate;
  state.counters["goal_ms"] = 2.0 * frames * 1000.0 / device_rate + 2.0;
}

void midi_note(benchmark::State& state) { live_latency(state, Source::Midi); }
void page_gesture(benchmark::State& state) { live_latency(state, Source::Gesture); }

BENCHMARK(midi_note)->Name("latency/live/midi")->Arg(64)->Arg(128)->Arg(256)->ArgName("frames")->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(page_gesture)->Name("latency/live/gesture")->Arg(64)->Arg(128)->Arg(256)->ArgName("frames")
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
