// Live playing against the 2 ms control tick: a note-bus press that steals at
// 32 held lights and its release (bound 1 µs, 0.05 % of the tick);
// 1024 queued MIDI packets parsed and handled by the MIDI input (bound 5 µs per
// message, so the queue clears within three ticks); a mono key-up over 96
// voices (bound 100 ns).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "core/src/exported/helpers.h"
#include "core/src/midi_input/input.h"
#include "core/src/midi_input/packet.h"
#include "core/src/note_bus/note_bus.h"
#include "sound-core/src/mono.h"

namespace {

namespace nb = vorn_core::note_bus;
namespace mi = vorn_core::midi_input;
using vorn_core::take::FieldValue;

struct BusHost {
  std::uint32_t next_voice = 1;
  nb::BusReply reply(const nb::BusEffect& e) {
    if (std::holds_alternative<nb::AskAdmission>(e)) return nb::Admission{true};
    if (std::holds_alternative<nb::StartVoice>(e)) return nb::VoiceId{next_voice++};
    if (const auto* a = std::get_if<nb::AskPlace>(&e)) return nb::Place{0.5, vorn_position_y(a->pitch)};
    return nb::Nothing{};
  }
  void run(nb::NoteBus& bus, nb::Operation& op, const nb::BusCommand& c) {
    bus.begin_in(op, c);
    nb::BusReply r = nb::Nothing{};
    for (;;) {
      nb::BusEffect e = bus.advance(op, r);
      if (std::holds_alternative<nb::Done>(e)) return;
      r = reply(e);
    }
  }
};

nb::BusCommand press(double pitch) {
  nb::PressNote p;
  p.pitch = pitch;
  p.velocity = 0.8;
  return p;
}

void bus_press_release_stealing_at_32(benchmark::State& state) {
  nb::NoteBus bus(32);
  bus.subscribe(1);
  BusHost host;
  nb::Operation op;
  std::vector<nb::BusCommand> presses, releases;
  for (int p = 0; p < 96; ++p) {
    presses.push_back(press(p));
    releases.push_back(nb::ReleaseNote{std::nullopt, nb::Owner::player(), static_cast<double>(p)});
  }
  int next = 0;
  for (; next < 32; ++next) host.run(bus, op, presses[next]);
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    // 32 lit: this press steals the oldest and its release leaves 31; the
    // refill press that brings the bus back to 32 is not timed.
    const auto start = Clock::now();
    host.run(bus, op, presses[next % 96]);
    host.run(bus, op, releases[next % 96]);
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    host.run(bus, op, presses[(next + 1) % 96]);
    next += 2;
  }
  state.counters["held_lights"] = static_cast<double>(bus.held().size());
  state.counters["bound_us"] = 1;
}
BENCHMARK(bus_press_release_stealing_at_32)->Name("live/note_bus/press_steal_release_at_32")
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

FieldValue member(const FieldValue& target, const std::string& name) {
  if (const auto* o = target.as_object())
    for (const auto& m : *o)
      if (m.key == name) return m.value;
  return FieldValue();
}

// Answers as the audio host's policy does, without logging.
struct PolicyHost {
  std::uint32_t mask = 0b101010110101;  // C major
  mi::Answer effect(mi::Effect e) {
    if (auto* g = std::get_if<mi::Get>(&e)) return mi::Value{member(g->target, g->key)};
    if (auto* p = std::get_if<mi::Policy>(&e)) return mi::Value{FieldValue(static_cast<double>(p->function))};
    if (auto* i = std::get_if<mi::Invoke>(&e)) {
      if (*i->function.as_number() == static_cast<double>(mi::PolicyFunction::Normalize)) {
        const FieldValue& event = i->arguments[0];
        const double note = *member(event, "note").as_number();
        const double velocity = *member(event, "velocity").as_number();
        return mi::Value{mi::object({{"midi", FieldValue(vorn_quantize(mask, 1, note, 0))},
                                     {"velocity", FieldValue(vorn_velocity(2, velocity))}})};
      }
      return mi::Value{FieldValue()};
    }
    return mi::Unit{};
  }
};

void midi_parse_and_handle_1024_packets(benchmark::State& state) {
  std::vector<std::vector<double>> packets;
  for (int i = 0; i < 1024; ++i) {
    const double key = 36 + (i / 2) % 48;
    packets.push_back(i % 2 == 0 ? std::vector<double>{144, key, 100} : std::vector<double>{128, key, 0});
  }
  mi::MidiInput input;
  PolicyHost host;
  double running = 0;
  for (auto _ : state) {
    for (const auto& p : packets) {
      auto parsed = mi::parse_packet(p, running);
      running = parsed.running;
      for (const auto& m : parsed.messages) {
        benchmark::DoNotOptimize(mi::run(input, mi::Handle{m.status, m.data1, m.data2}, host));
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
  // Time per message: the invert of items per second.
  state.counters["per_message"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1024,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bound_per_message_us"] = 5;
}
BENCHMARK(midi_parse_and_handle_1024_packets)->Name("live/midi/parse_and_handle_1024_packets")
    ->Unit(benchmark::kMillisecond);

// 96 mono voices, each holding 60 under 64.
vorn_sound_core::mono::MonoVoices ninety_six() {
  vorn_sound_core::mono::MonoVoices voices;
  for (std::uint32_t v = 1; v <= 96; ++v) {
    voices.started("waves", vorn_core::note_bus::Owner::player(), vorn_base::TrackIndex{v}, v, 60);
    voices.key_down("waves", vorn_base::TrackIndex{v}, 64);
  }
  return voices;
}

void mono_key_up_over_96(benchmark::State& state) {
  auto voices = ninety_six();
  // The last voice and a key it does not hold: the whole lookup, no change.
  for (auto _ : state) benchmark::DoNotOptimize(voices.key_up(96, true, 61));
  state.counters["bound_ns"] = 100;
}
BENCHMARK(mono_key_up_over_96)->Name("live/mono/key_up_over_96")->Unit(benchmark::kNanosecond);

void mono_return_and_legato_over_96(benchmark::State& state) {
  auto voices = ninety_six();
  // The sounding key comes up (a return to 60), and the key-down takes 64 again.
  for (auto _ : state) {
    benchmark::DoNotOptimize(voices.key_up(96, true, 64));
    benchmark::DoNotOptimize(voices.key_down("waves", vorn_base::TrackIndex{96}, 64));
  }
}
BENCHMARK(mono_return_and_legato_over_96)->Name("live/mono/return_and_legato_over_96")->Unit(benchmark::kNanosecond);

}  // namespace
