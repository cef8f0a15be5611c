// The MIDI ports and Link against the 2 ms control tick: a packet's way from
// the layer's callback into the channel (bound 200 ns; the tests check it
// allocates nothing); a pump of 256 note packets beside the same 256
// `packet_at` calls alone (bound 1.1 ×); the virtual output's pump of 1024
// events (bound 0.2 ms, 10 % of the tick); one poll's library calls on a Link
// instance that is not enabled (bound 20 µs, 1 %).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/control/host.h"
#include "native-window/src/link/sdk.h"
#include "native-window/src/midi/midi.h"
#include "native-window/src/midi_out/midi_out.h"
#include "paired.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/host/rig.h"

namespace {

namespace midi = vorn_native_window::midi;
namespace mo = vorn_native_audio::control::midi_output;
using vorn_native_audio::audio_input::clock::mono_ns;

// Times `deliver` alone with one fixed three-byte packet. Nothing reads the channel during the
// loop, so the loop itself has to empty it.
void callback_to_channel(benchmark::State& state) {
  midi::Inbox inbox;
  midi::WakeSlot wake;
  const std::array<std::uint8_t, 3> note{0x90, 60, 100};
  std::size_t queued = 0;
  for (auto _ : state) {
    midi::deliver(inbox, wake, 0, 1, note, 2);
    // `queued` mirrors the channel's fill. At `channel_capacity` the channel is emptied with the
    // timer stopped, so no timed delivery meets a full channel and the clearing stays out of the
    // figure.
    if (++queued == midi::channel_capacity) {
      state.PauseTiming();
      inbox.channel.discard(midi::channel_capacity);
      queued = 0;
      state.ResumeTiming();
    }
  }
  // Only reported beside the result; nothing here compares the two.
  state.counters["bound_ns"] = 200;
}
BENCHMARK(callback_to_channel)->Name("midi_ports/callback_to_channel");

// Packets come in on/off pairs on one pitch: i = 46 and 47 give pitch 71, and i = 48 starts again
// at 48. An even count such as 256 therefore leaves no note held.
std::vector<std::uint8_t> note(std::size_t i) {
  const auto pitch = static_cast<std::uint8_t>(48 + (i / 2) % 24);
  return i % 2 == 0 ? std::vector<std::uint8_t>{0x90, pitch, 100} : std::vector<std::uint8_t>{0x80, pitch, 0};
}

void pump_256(benchmark::State& state) {
  auto rig = std::move(*vorn_test::host::make());
  // Declared before `input`, so it is destroyed after it.
  vorn_platform::midi::Bus bus;
  midi::Midi input(bus);
  const auto keys = bus.plug("Keys");
  if (!input.connect(*rig.host, std::nullopt)) state.SkipWithError("connect");
  double now = 0.0;
  // Puts one batch of 256 packets in place and moves the host's clock on by 0.001, so that
  // successive host pumps get rising times.
  auto fill = [&] {
    for (std::size_t i = 0; i < 256; ++i) bus.send(keys, note(i));
    bus.flush();
    now += 0.001;
    (void)rig.host->pump(now);
  };
  // The first batch must be waiting before the first measured pump; the same closure is then
  // handed to `paired`.
  fill();
  vorn_bench::paired(
      state, "packet_at_us",
      [&] {
        if (!input.pump(*rig.host, false)) state.SkipWithError("pump");
      },
      [&] {
        // One time stamp serves the whole batch, so the clock is read once and not 256 times.
        const std::uint64_t at = mono_ns();
        for (std::size_t i = 0; i < 256; ++i) {
          const auto bytes = note(i);
          if (!input.player().packet_at(*rig.host, bytes, at)) state.SkipWithError("packet_at");
        }
      },
      fill);
  state.counters["bound_ratio"] = 1.1;
}
BENCHMARK(pump_256)->Name("midi_ports/pump_256_notes")->Iterations(400)->UseRealTime();

// A layer whose source only counts, so the output's own work is measured
// apart from the delivery behind it.
struct CountingLayer final : vorn_platform::midi::Layer {
  struct Sink final : vorn_platform::midi::Source {
    // Points at the layer's own counter, so the layer must stay in place and outlive its clients
    // and sinks.
    std::uint64_t* sent;
    explicit Sink(std::uint64_t* s) : sent(s) {}
    // Adds bytes, not messages: a three-byte note counts 3.
    vorn_base::Result<> send(std::span<const std::uint8_t> bytes) override {
      *sent += bytes.size();
      return {};
    }
  };
  struct Client final : vorn_platform::midi::Client {
    std::uint64_t* sent;
    explicit Client(std::uint64_t* s) : sent(s) {}
    std::vector<vorn_platform::midi::SourceInfo> sources() override { return {}; }
    std::optional<vorn_platform::midi::SourceInfo> find(std::uint32_t) override { return std::nullopt; }
    // Fails for any port, in keeping with the empty `sources` and `find`: this layer serves output
    // only.
    vorn_base::Result<std::unique_ptr<vorn_platform::midi::Connection>> connect_input(
        std::string_view, const vorn_platform::midi::SourceInfo&, vorn_platform::midi::InputCallback) override {
      return std::unexpected(std::string("invalid port"));
    }
    vorn_base::Result<std::unique_ptr<vorn_platform::midi::Source>> create_source(std::string_view) override {
      return std::make_unique<Sink>(sent);
    }
  };
  std::uint64_t sent = 0;
  vorn_base::Result<std::unique_ptr<vorn_platform::midi::Client>> create_client(std::string_view) override {
    return std::make_unique<Client>(&sent);
  }
};

// `Layer` is built before `out` and so outlives it. Queueing happens with the timer stopped,
// leaving `out.pump` as the timed work.
template <class Layer>
void midi_out_pump(benchmark::State& state) {
  auto rig = std::move(*vorn_test::host::make());
  Layer layer;
  vorn_native_window::midi_out::MidiOut out(layer);
  if (!out.set(*rig.host, true)) state.SkipWithError("set");
  for (auto _ : state) {
    state.PauseTiming();
    // Compiled in only for a layer that has `flush`; `CountingLayer` has none. It stands ahead of
    // the new events, outside the timing.
    if constexpr (requires { layer.flush(); }) layer.flush();
    // 512 on/off pairs, each sharing the number i / 2: i = 6 and 7 are both pitch 43, number 3.
    // Since a note-on has even i, i % 6 yields only 0, 2 and 4.
    for (std::uint32_t i = 0; i < 1024; ++i) {
      const auto pitch = static_cast<std::uint8_t>(40 + (i / 2) % 40);
      if (i % 2 == 0)
        rig.host->queue_midi_out(mo::NoteOn{static_cast<std::uint8_t>(i % 6), pitch, 90, i / 2});
      else
        rig.host->queue_midi_out(mo::NoteOff{pitch, false, i / 2});
    }
    state.ResumeTiming();
    out.pump(*rig.host);
  }
  state.counters["bound_us"] = 200;
}
BENCHMARK(midi_out_pump<CountingLayer>)->Name("midi_out/pump_1024_events")->UseRealTime();
// The same through the in-process bus, whose every send wakes its delivery thread.
BENCHMARK(midi_out_pump<vorn_platform::midi::Bus>)->Name("midi_out/pump_1024_events_bus")->UseRealTime();

void link_poll(benchmark::State& state) {
  auto backend = vorn_native_window::link::sdk::real_backend();
  const auto link = backend->create(120);
  const auto session = backend->create_session_state();
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend->clock_micros(link));
    benchmark::DoNotOptimize(backend->num_peers(link));
    // Refills the one session state made before the loop; the three reads below take their answers
    // from it, so the capture comes first.
    backend->capture_app_session_state(link, session);
    benchmark::DoNotOptimize(backend->is_playing(session));
    benchmark::DoNotOptimize(backend->time_for_is_playing(session));
    benchmark::DoNotOptimize(backend->tempo(session));
  }
  // Released in the reverse order of creation, once the timed loop is over.
  backend->destroy_session_state(session);
  backend->destroy(link);
  state.counters["bound_us"] = 20;
}
BENCHMARK(link_poll)->Name("link/poll_not_enabled");

}  // namespace
