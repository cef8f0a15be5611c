/*
 * Turns the packets of one MIDI connection into notes, chord keys, drum hits, bends and pedal
 * moves on the host. A packet is parsed into messages, and `interpret` routes each one:
 * drum-channel hits usually go straight to the host, the rest through `execute`. That runs one
 * command on `input_` with a fresh `PolicyHost`, which answers the input's effects by calling the
 * host and remembers the first failure. `prepare` comes first in `interpret`, `configure`, `panic`
 * and `forget`, so that keys remembered from before a release of the live player are cleared
 * before new input is handled.
 */
#include "native-audio/src/control/midi_host.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/drum_machine/kit.h"
#include "core/src/exported/helpers.h"
#include "core/src/midi_input/packet.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control::midi_host {

namespace mi = vorn_core::midi_input;
namespace ev = vorn_core::midi_input::event;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A value that is not a number becomes NaN, which callers can pass on without a separate error
// path: `key_range` rejects it and `byte` makes it 0.
double number(const FieldValue& v) {
  const double* d = v.as_number();
  return d ? *d : nan;
}

// A number as a byte: clamped to 0..255 and truncated; NaN is 0.
double byte(double x) noexcept { return std::isnan(x) ? 0.0 : std::trunc(std::clamp(x, 0.0, 255.0)); }

// NaN fails both comparisons, so a true result also means that the cast to `std::uint8_t` made by
// the callers is well defined.
bool key_range(double x) noexcept { return x >= 0 && x <= 127; }

// Whether `v` is the text `ascii`, compared in UTF-16 without converting it.
bool text_is(const FieldValue& v, std::u16string_view ascii) noexcept {
  const auto* t = v.as_text();
  return t != nullptr && *t == ascii;
}

// The policy functions' names as texts, made once: the input asks for one
// on every message.
constexpr std::size_t policy_functions = static_cast<std::size_t>(mi::PolicyFunction::Control) + 1;

// The static array is built on the first call, and later calls copy one entry. A function past
// `Control` has no entry and gets its text made on the spot.
FieldValue function_name(mi::PolicyFunction function) {
  static const auto names = [] {
    std::array<FieldValue, policy_functions> out;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = FieldValue::text(mi::name(static_cast<mi::PolicyFunction>(i)));
    return out;
  }();
  const auto i = static_cast<std::size_t>(function);
  return i < names.size() ? names[i] : FieldValue::text(mi::name(function));
}

}  // namespace

double control_seconds(const Host& host) noexcept { return host.control_seconds(); }

// Returns a copy, so the result outlives `value`. Something that is not an object gives the same
// undefined value as a missing member.
FieldValue property(const FieldValue& value, std::string_view name) {
  if (const auto* object = value.as_object())
    for (const auto& member : *object)
      if (member.key == name) return member.value;
  return FieldValue();
}

double value(const FieldValue& v, std::string_view name) { return number(property(v, name)); }

// Only the first message is kept in `failure_`, but each refusal is still thrown to the input with
// its own text. `execute` checks `failure_` before the run's outcome, so a host error is reported
// even if the run itself ends well.
mi::Answer PolicyHost::refuse(std::string message) {
  if (!failure_) failure_ = message;
  return mi::Thrown{FieldValue::text(message)};
}

mi::Answer PolicyHost::effect(mi::Effect effect) {
  if (auto* get = std::get_if<mi::Get>(&effect)) return mi::Value{property(get->target, get->key)};
  if (auto* policy = std::get_if<mi::Policy>(&effect)) return mi::Value{function_name(policy->function)};
  if (auto* invoke_effect = std::get_if<mi::Invoke>(&effect)) return invoke(*invoke_effect);
  if (auto* bend = std::get_if<mi::WheelBend>(&effect)) {
    vorn_core::note_bus::BendNotes notes;
    notes.bend = number(bend->semitones);
    for (const auto& note : bend->notes) notes.pitches.push_back(number(note));
    // The bus goes first: if it refuses the bend, no `Bend` event is sent. Once accepted, the bend
    // is shown once for each pitch it covers.
    if (auto r = host_.bus_command(notes); !r) return refuse(std::move(r.error()));
    for (const double pitch : notes.pitches) host_.midi_event(ev::Bend{pitch, notes.bend});
    return mi::Unit{};
  }
  if (auto* release = std::get_if<mi::NoteRelease>(&effect)) {
    if (auto r = release_key(number(release->value)); !r) return refuse(std::move(r.error()));
    return mi::Unit{};
  }
  // What the input tells while it handles and clears its tables needs nothing.
  return mi::Unit{};
}

mi::Answer PolicyHost::invoke(const mi::Invoke& invoke) {
  // Only the first argument is read. With none, the undefined value stands in, and each number
  // looked up in it is NaN.
  const FieldValue argument = invoke.arguments.empty() ? FieldValue() : invoke.arguments[0];
  const FieldValue::Text* name = invoke.function.as_text();
  if (!name) return refuse(unexpected_invocation);
  // The names are ASCII, so UTF-16 equality is the UTF-8 text's.
  const std::u16string_view method = *name;
  auto& performer = host_.chords().performer;
  if (method == u"ensure") return mi::Value{FieldValue()};
  if (method == u"on") {
    const double midi = value(argument, "midi");
    const double velocity = value(argument, "velocity");
    // The range test must stay ahead of the cast, since converting a double that doesn't fit a
    // byte is undefined. A low key goes to the chords and sends no `Press` from here.
    if (key_range(midi) && performer.low_key(static_cast<std::uint8_t>(midi))) {
      if (auto r = host_.chord_low(static_cast<std::uint8_t>(midi), true); !r) return refuse(std::move(r.error()));
    } else {
      // The event carries the number as it came, while the player gets a whole byte: 60.7 is shown
      // as 60.7 and played as 60. The event also goes out before the player can refuse the note.
      host_.midi_event(ev::Press{midi, velocity});
      if (auto r = host_.player_on_normalized(byte(midi), velocity); !r) return refuse(std::move(r.error()));
    }
    // Reached only when the chord key or the note was accepted; `execute` returns this flag as its
    // result.
    played_ = true;
    return mi::Value{FieldValue()};
  }
  if (method == u"keyUp") {
    const double midi = value(argument, "midi");
    // Asks whether the key is held as a low key, not whether it would count as one now, so the
    // release matches the press. For other keys this only reports the key going up; the note
    // itself is ended by `release_key`, when the input sends a `NoteRelease`.
    if (key_range(midi) && performer.low_held(static_cast<std::uint8_t>(midi))) {
      if (auto r = host_.chord_low(static_cast<std::uint8_t>(midi), false); !r) return refuse(std::move(r.error()));
    } else {
      host_.midi_event(ev::KeyUp{midi});
    }
    return mi::Value{FieldValue()};
  }
  if (method == u"pedal") {
    const double pedal = value(argument, "value");
    host_.midi_event(ev::Pedal{pedal});
    // 63 lifts the pedal and 64 presses it. A missing value is NaN, which fails the comparison and
    // so lifts it.
    if (auto r = host_.set_sustain(pedal >= 64); !r) return refuse(std::move(r.error()));
    return mi::Value{FieldValue()};
  }
  if (method == u"control") {
    const bool program = text_is(property(argument, "type"), u"program");
    host_.midi_event(
        ev::Control{program, value(argument, "number"), value(argument, "value"), value(argument, "channel")});
    return mi::Value{FieldValue()};
  }
  if (method == u"normalize") return normalize(argument);
  return refuse(unexpected_invocation);
}

// Answers with the pitch and velocity to play. A low chord key keeps its own number, because
// moving it into the scale could turn it into a different chord key; other notes go through
// `vorn_quantize`.
mi::Answer PolicyHost::normalize(const FieldValue& event) const {
  const double note = value(event, "note");
  const double velocity = value(event, "velocity");
  double midi = note;
  if (!(std::isfinite(note) && key_range(note) && host_.chords().performer.low_key(static_cast<std::uint8_t>(note)))) {
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < vorn_scale_len(configuration_.scale); ++i) {
      const double pc = vorn_scale_pc(configuration_.scale, i, configuration_.root);
      const double clamped = std::isnan(pc) ? 0.0 : std::clamp(pc, 0.0, 4294967295.0);
      // Sets one bit for each pitch class of the scale: classes 0, 4 and 7 give 1 + 16 + 128 =
      // 145. The clamp keeps the cast defined, and the remainder keeps the shift below the mask's
      // 32 bits.
      mask |= 1u << (static_cast<std::uint32_t>(clamped) % 32);
    }
    midi = vorn_quantize(mask, configuration_.in_key ? 1 : 0, note, configuration_.root);
  }
  return mi::Value{mi::object({{"midi", FieldValue(midi)}, {"velocity", FieldValue(vorn_velocity(2, velocity))}})};
}

// Offers the note to the chord performer first and ends it on the live player only if `low_end`
// declines it. `Release` is sent after the player has accepted, and not at all for a chord key.
vorn_base::Result<> PolicyHost::release_key(double note) {
  if (key_range(note)) {
    VORN_TRY(clock, host_.chord_clock());
    auto& outs = host_.chords().outs;
    outs.clear();
    if (host_.chords().performer.low_end(static_cast<std::uint8_t>(note), clock, outs)) {
      // `outs` refers to the buffer shared through the host's chords, so `run_chords` is given a
      // copy that doesn't change if that buffer is used again.
      const vorn_core::chords::Outs taken = outs;
      return host_.run_chords(taken);
    }
  }
  if (auto r = host_.player_off(byte(note)); !r) return r;
  host_.midi_event(ev::Release{note});
  return {};
}

// The player.

vorn_base::Result<> MidiPlayer::prepare(Host& host) {
  // A release of the live player since the last packet forgets what was held.
  if (release_revision_ != host.player_release_revision()) {
    // The revision is stored only after `Clear` succeeds, so a failed clear is tried again on the
    // next call.
    if (auto r = execute(host, mi::Clear{}); !r) return std::unexpected(std::move(r.error()));
    release_revision_ = host.player_release_revision();
  }
  return {};
}

// A new `PolicyHost` for each command keeps `failure` and `played` from carrying over to the next.
// A host failure is reported ahead of an error from the run.
vorn_base::Result<bool> MidiPlayer::execute(Host& host, mi::Command command) {
  PolicyHost policy(host, configuration_);
  const mi::Done done = mi::run(input_, std::move(command), policy);
  if (policy.failure()) return std::unexpected(*policy.failure());
  if (!done) return std::unexpected("Native MIDI policy: " + mi::text_form(done.error()));
  return policy.played();
}

vorn_base::Result<> MidiPlayer::synchronize(Host& host) { return prepare(host); }

// The order matters: a bad configuration is refused before anything changes, and `panic` lets go
// of held notes while the old configuration is still in force. If it fails, the old one stays.
vorn_base::Result<> MidiPlayer::configure(Host& host, const mi::NativeConfiguration& next) {
  if (!next.check()) return std::unexpected(std::string(invalid_configuration));
  if (auto r = prepare(host); !r) return r;
  if (next.channel != configuration_.channel)
    if (auto r = panic(host); !r) return r;
  configuration_ = next;
  return {};
}

std::vector<mi::Message> MidiPlayer::parse(std::span<const std::uint8_t> packet) {
  // The widened bytes reuse one buffer from packet to packet.
  bytes_.assign(packet.begin(), packet.end());
  // `parser_` carries the parser's running value from packet to packet, so packets must be parsed
  // in the order they arrive. `interpret` and `observe` share it.
  mi::Parsed parsed = mi::parse_packet(bytes_, parser_);
  parser_ = parsed.running;
  return std::move(parsed.messages);
}

bool MidiPlayer::passes(double status) const noexcept {
  if (!configuration_.channel) return true;
  // The low four bits of a status are its channel: 0x93 is channel 3.
  const auto channel = static_cast<std::uint32_t>(std::clamp(status, 0.0, 255.0)) & 0xF;
  return channel == *configuration_.channel;
}

void MidiPlayer::count() noexcept {
  // Stops at the maximum instead of wrapping to 0.
  if (messages_ != std::numeric_limits<std::uint64_t>::max()) ++messages_;
}

vorn_base::Result<bool> MidiPlayer::interpret(Host& host, std::span<const std::uint8_t> packet) {
  if (auto r = prepare(host); !r) return std::unexpected(std::move(r.error()));
  const std::vector<mi::Message> messages = parse(packet);
  bool played = false;
  for (const mi::Message& message : messages) {
    const auto status = static_cast<std::uint32_t>(std::isnan(message.status) ? 0.0 : std::clamp(message.status, 0.0, 255.0));
    const std::uint32_t channel = status & 0xF;
    // The status splits into kind and channel: 0x99 is kind 0x90, a note-on, on channel 9.
    const std::uint32_t kind = status & 0xF0;
    if (configuration_.channel == std::uint8_t{9}) {
      // Listening to the drum channel alone: its notes are played as notes.
      if (channel != 9) continue;
      count();
      VORN_TRY(sounded, execute(host, mi::Handle{message.status, message.data1, message.data2}));
      played = played || sounded;
      continue;
    }
    // A drum note-off is counted and goes no further. Both drum cases stand before the channel
    // filter below, so pads sound even when another channel is selected.
    if (channel == 9 && kind == 0x80) {
      count();
      continue;
    }
    if (channel == 9 && kind == 0x90) {
      count();
      // In MIDI a note-on with velocity 0 means note-off, so it must not strike the drum.
      if (!(message.data2 > 0)) continue;
      const auto note = static_cast<std::uint8_t>(byte(message.data1));
      // The drum channel never plays melodic notes.
      if (!vorn_core::drum_machine::voice_for_pad(note)) continue;
      // Velocity is scaled to 0..1: 127 gives 1.0 and 64 about 0.5.
      if (auto r = host.drum_hit(note, std::min(1.0, message.data2 / 127.0)); !r) return std::unexpected(std::move(r.error()));
      played = true;
      continue;
    }
    if (configuration_.channel && channel != *configuration_.channel) continue;
    count();
    VORN_TRY(sounded, execute(host, mi::Handle{message.status, message.data1, message.data2}));
    played = played || sounded;
  }
  return played && !host.stopped();
}

vorn_base::Result<bool> MidiPlayer::packet_at(Host& host, std::span<const std::uint8_t> packet, std::uint64_t at) {
  return host.struck(at, [&] { return interpret(host, packet); });
}

// Unlike `interpret`, this neither counts messages nor calls `prepare`, and it has no separate
// path for drums.
vorn_base::Result<> MidiPlayer::observe(Host& host, std::span<const std::uint8_t> packet) {
  for (const mi::Message& message : parse(packet)) {
    if (!passes(message.status)) continue;
    if (auto r = execute(host, mi::Observe{message.status, message.data1, message.data2}); !r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

vorn_base::Result<> MidiPlayer::panic(Host& host) {
  if (auto r = prepare(host); !r) return r;
  if (auto r = execute(host, mi::Panic{true}); !r) return std::unexpected(std::move(r.error()));
  const bool pedal = input_.sustain();
  // The pedal is sent only if the host's last state differs from what the input holds after the
  // panic.
  if (host.sustain_sent() != pedal) {
    if (auto r = host.set_sustain(pedal); !r) return r;
  }
  return {};
}

vorn_base::Result<> MidiPlayer::reset(Host& host) {
  // Clears directly instead of through `prepare`, and takes over the current revision so that the
  // next `prepare` doesn't clear again.
  if (auto r = execute(host, mi::Clear{}); !r) return std::unexpected(std::move(r.error()));
  release_revision_ = host.player_release_revision();
  return {};
}

vorn_base::Result<> MidiPlayer::forget(Host& host, bool release_all) {
  if (auto r = prepare(host); !r) return r;
  parser_ = 0.0;
  if (!release_all) {
    if (auto r = execute(host, mi::Panic{false}); !r) return std::unexpected(std::move(r.error()));
    return {};
  }
  // The panic has to run before `input_` is replaced, because the old input is the one that knows
  // which notes are held.
  if (auto r = execute(host, mi::Panic{true}); !r) return std::unexpected(std::move(r.error()));
  input_ = mi::MidiInput::create();
  if (host.sustain_sent() != false) return host.set_sustain(false);
  return {};
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> MidiPlayer::held() const {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  for (const auto& [note, v] : input_.held())
    out.emplace_back(static_cast<std::uint8_t>(byte(number(note))), static_cast<std::uint8_t>(byte(number(v))));
  return out;
}

std::vector<std::uint8_t> MidiPlayer::pedalled() const {
  std::vector<std::uint8_t> out;
  for (const auto& note : input_.pedalled()) out.push_back(static_cast<std::uint8_t>(byte(number(note))));
  return out;
}

}  // namespace vorn_native_audio::control::midi_host
