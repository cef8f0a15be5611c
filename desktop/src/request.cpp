/*
 * Turns a decoded page message into a session command or a refusal text. `request` visits the
 * message's variant with Translate, whose overload for that kind checks sizes and ranges and then
 * moves the fields into the command. Tempo, click, loop and audition rules are left to
 * song_control, and instrument ids are resolved through the library catalog.
 * `require_live_input_ready` stands apart: it judges a lifecycle phase and a status snapshot, and
 * touches no message.
 */
#include "desktop/src/request.h"

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/song_control/rules.h"
#include "desktop/src/library/library.h"
#include "native-window/src/view/input_source.h"
#include "native-window/src/view/lifecycle.h"
#include "native-window/src/view/outputs.h"

namespace vorn_desktop {

namespace json = vorn_base::json;
namespace command = vorn_native_window::session::command;
using vorn_desktop_protocol::Message;
using vorn_native_window::session::Command;
using M = Message;
using Answer = vorn_base::Result<Command>;

namespace {

Answer invalid() { return std::unexpected(std::string(text::invalid_command)); }

// Both ends included; NaN fails.
bool within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }
bool unit(double v) { return within(v, 0, 1); }
bool magnitude(double v, double bound) { return within(v, -bound, bound); }

// Measures the dumped text in bytes, so spacing in what the page sent does not count. A value of
// exactly `limit` bytes passes.
bool compact_within(const json::Value& value, std::size_t limit) {
  return json::dump(value).size() <= limit;
}

// The match is exact and case-sensitive. An unknown key gives nullopt, which the Mixer overload
// answers with its own text.
std::optional<vorn_core::mixer::Key> mixer_key(std::string_view key) {
  using vorn_core::mixer::Key;
  if (key == "level") return Key::Level;
  if (key == "pan") return Key::Pan;
  if (key == "low") return Key::Low;
  if (key == "mid") return Key::Mid;
  if (key == "high") return Key::High;
  return std::nullopt;
}

// Mono inputs count from zero, so Mono2 becomes Mono{1}. Stereo leaves the switch and shares the
// final return, which also gives every path a value.
vorn_native_window::view::input::Source source_of(vorn_desktop_protocol::AudioSource s) {
  namespace input = vorn_native_window::view::input;
  switch (s) {
    case vorn_desktop_protocol::AudioSource::Mono1:
      return input::Mono{0};
    case vorn_desktop_protocol::AudioSource::Mono2:
      return input::Mono{1};
    case vorn_desktop_protocol::AudioSource::Stereo:
      break;
  }
  return input::Stereo{};
}

// The overloads take the message by mutable reference so that they can move strings and JSON out
// of it. The message is therefore spent once a command has been built.
struct Translate {
  const vorn_native_window::view::library::Catalog* library;

  Answer operator()(M::Initialize& m) const {
    // The type test comes first, so a value that is not an object is refused without being
    // serialised.
    if (!json::is_object(m.settings) || !compact_within(m.settings, settings_limit)) return invalid();
    return command::InitializePreferences{std::move(m.settings)};
  }
  Answer operator()(M::Ensure&) const { return command::OpenDevice{}; }
  Answer operator()(M::MidiConnect& m) const {
    // A missing choice is valid and passed on as missing; only a given one is held to 512 bytes
    // for its id and its name.
    if (m.chosen && (m.chosen->id.size() > 512 || m.chosen->name.size() > 512)) return invalid();
    return command::MidiConnect{std::move(m.chosen)};
  }
  Answer operator()(M::MidiDisconnect&) const { return command::MidiDisconnect{}; }
  Answer operator()(M::MidiRefresh&) const { return command::MidiRefresh{}; }
  Answer operator()(M::MidiSelect& m) const {
    if (m.id.size() > 512) return invalid();
    return command::MidiSelect{std::move(m.id)};
  }
  Answer operator()(M::MidiConfigure& m) const {
    const auto& c = m.configuration;
    // The highest values let through are root 11, scale 4 and channel 15. An absent channel skips
    // its test and stays absent.
    if (c.root > 11 || c.scale > 4 || (c.channel && *c.channel > 15)) return invalid();
    return command::MidiConfigure{c};
  }
  Answer operator()(M::MidiPanic&) const { return command::MidiPanic{}; }
  Answer operator()(M::MidiReset&) const { return command::MidiReset{}; }
  Answer operator()(M::On& m) const {
    if (m.midi > 127 || !unit(m.velocity)) return invalid();
    // The position is optional per axis: x may come without y, and each is held to 0 to 1 only
    // when given.
    if ((m.x && !unit(*m.x)) || (m.y && !unit(*m.y))) return invalid();
    return command::PositionedOn{.midi = m.midi, .velocity = m.velocity, .x = m.x, .y = m.y};
  }
  Answer operator()(M::Off& m) const {
    if (m.midi > 127) return invalid();
    return command::Off{m.midi};
  }
  Answer operator()(M::Release&) const { return command::ReleasePlayer{}; }
  Answer operator()(M::Chords& m) const { return command::Chords{std::move(m.settings)}; }
  Answer operator()(M::ChordPlate& m) const {
    return command::ChordPlate{.button = m.button, .down = m.down, .tap = m.tap.value_or(false)};
  }
  Answer operator()(M::AuditionOn& m) const {
    if (!vorn_core::song_control::admits_audition(m.track, m.midi, m.velocity)) return invalid();
    return command::AuditionOn{.track = m.track, .midi = m.midi, .velocity = m.velocity};
  }
  Answer operator()(M::AuditionOff&) const { return command::AuditionOff{}; }
  Answer operator()(M::Drag& m) const {
    // Unlike in On, x and y need only be finite here, so a drag may run past the 0 to 1 range. The
    // bend may reach 48 either way, both ends included.
    if (m.midi > 127 || !std::isfinite(m.x) || !std::isfinite(m.y) || !magnitude(m.bend, 48)) return invalid();
    return command::Drag{.midi = m.midi, .x = m.x, .y = m.y, .bend = m.bend, .voice = m.voice};
  }
  Answer operator()(M::Bend& m) const {
    if (!magnitude(m.semitones, 48)) return invalid();
    return command::Bend{m.semitones};
  }
  Answer operator()(M::Monitor& m) const { return command::SetMonitor{m.enabled}; }
  Answer operator()(M::Instrument& m) const {
    if (m.id.size() > 64) return invalid();
    auto chosen = library::choice(library, m.id);
    // The lookup's own error text goes to the page, while an overlong id gets the general refusal
    // before any lookup.
    if (!chosen) return std::unexpected(std::move(chosen).error());
    return command::SelectInstrument{std::move(*chosen)};
  }
  Answer operator()(M::TrackInstrument& m) const {
    if (m.track > 5 || m.id.size() > 64) return invalid();
    auto chosen = library::choice(library, m.id);
    if (!chosen) return std::unexpected(std::move(chosen).error());
    return command::TrackInstrument{.track = m.track, .instrument = std::move(*chosen)};
  }
  Answer operator()(M::Organ& m) const {
    vorn_core::music_settings::Organ organ{
        .registration = std::move(m.registration), .chorus = std::move(m.chorus), .rotary = std::move(m.rotary)};
    // The registration, chorus and rotary settings are judged together by the finished object, and
    // a failure has its own text.
    if (!organ.valid()) return std::unexpected(std::string(text::invalid_organ));
    return command::SetOrgan{std::move(organ)};
  }
  Answer operator()(M::Scene& m) const {
    // Unbounded, one scene would be written into every later save.
    if (!compact_within(m.scene, settings_limit)) return invalid();
    return command::SongScene{.scene = std::move(m.scene), .chosen = m.chosen};
  }
  Answer operator()(M::Sound& m) const {
    // Both ends of each range count: an attack of 0.002 passes and 0.001 is refused. NaN and
    // infinity fail as well, because `within` asks for a finite number.
    if (!within(m.attack, 0.002, 5) || !within(m.release, 0.05, 15) || !within(m.brightness, 0, 4) ||
        !unit(m.volume) || !unit(m.reverb)) {
      return invalid();
    }
    return command::SetSound{vorn_core::music_settings::Sound{
        .attack = m.attack, .release = m.release, .brightness = m.brightness, .volume = m.volume, .reverb = m.reverb}};
  }
  Answer operator()(M::Tempo& m) const {
    if (!vorn_core::song_control::admits_tempo(m.bpm)) return invalid();
    return command::Tempo{m.bpm};
  }
  Answer operator()(M::CountIn& m) const {
    if (m.bars > 2) return invalid();
    return command::CountIn{m.bars};
  }
  Answer operator()(M::Click& m) const {
    std::optional<std::string_view> action;
    // The view borrows the text held in the message, which stays alive through the call below.
    if (m.action) action = *m.action;
    auto built = vorn_core::song_control::click_command(action, m.enabled);
    if (!built) return std::unexpected(std::move(built).error());
    return command::ClickAction{std::move(*built)};
  }
  Answer operator()(M::Metering& m) const { return command::SetMetering{m.enabled}; }
  Answer operator()(M::Spectrum& m) const {
    // A strip of 7 or more is not refused: it gives the same command as no strip at all. Strip 6
    // is the last one passed on.
    if (m.strip && *m.strip < 7) return command::SetSpectrum{static_cast<std::size_t>(*m.strip)};
    return command::SetSpectrum{std::nullopt};
  }
  Answer operator()(M::Loop& m) const {
    auto built = vorn_core::song_control::loop_command(m.action, m.track, m.value);
    if (!built) return std::unexpected(std::move(built).error());
    // A ticket makes this a LoopRequest that carries the ticket as its request; without one the
    // same built command goes out as a plain Loop.
    if (m.ticket) return command::LoopRequest{.command = std::move(*built), .request = *m.ticket};
    return command::Loop{std::move(*built)};
  }
  Answer operator()(M::RenameTrack& m) const {
    std::optional<std::string_view> name;
    if (m.name) name = *m.name;
    auto built = vorn_core::song_control::rename_track(m.track, name);
    // The reason from the core is dropped for the general text, whereas the Loop overload above
    // passes its error on.
    if (!built) return invalid();
    return command::Loop{std::move(*built)};
  }
  Answer operator()(M::Mixer& m) const {
    // Strips run to 6, one further than the track numbers, which stop at 5. The value is only
    // checked for being finite here, whatever the key.
    if (m.strip > 6 || !std::isfinite(m.value)) return invalid();
    const auto key = mixer_key(m.key);
    if (!key) return std::unexpected(std::string(text::unknown_mixer_key));
    return command::SetMixer{.strip = static_cast<std::size_t>(m.strip), .key = *key, .value = m.value};
  }
  Answer operator()(M::TrackKind& m) const {
    if (m.track > 5) return invalid();
    return command::TrackKind{.track = m.track, .kind = m.kind};
  }
  Answer operator()(M::AudioInput& m) const {
    if (m.track > 5 || (m.first_channel && *m.first_channel > 63)) return invalid();
    command::AudioInput out{.track = m.track,
                            .source = std::nullopt,
                            .monitor = m.monitor,
                            .first_channel = m.first_channel,
                            .gain_db = m.gain_db};
    // An absent source stays nullopt, which keeps "not given" distinct from a request for stereo.
    if (m.source) out.source = source_of(*m.source);
    return out;
  }
  Answer operator()(M::AudioClearClip& m) const {
    if (m.track && *m.track > 5) return invalid();
    std::optional<std::size_t> track;
    // A missing track is a valid request and reaches the session as nullopt; only a given one is
    // checked against 5.
    if (m.track) track = *m.track;
    return command::AudioClearClip{track};
  }
  Answer operator()(M::AudioArm& m) const { return command::AudioArm{m.enabled}; }
  Answer operator()(M::AudioDevice& m) const {
    // A missing id is allowed but an empty string is not, so the two cannot be confused further
    // on.
    if (m.device_id && (m.device_id->empty() || m.device_id->size() > 1024)) return invalid();
    return command::AudioDevice{std::move(m.device_id)};
  }
  Answer operator()(M::AudioRefresh&) const { return command::AudioRefresh{}; }
  Answer operator()(M::AudioOffset& m) const {
    if (!magnitude(m.ms, 250)) return invalid();
    return command::AudioOffset{m.ms};
  }
  Answer operator()(M::DrumFill& m) const { return command::DrumFill{m.on}; }
  Answer operator()(M::DrumHit& m) const {
    // The check sees the optional strength as the page sent it; the defaults, sixteenth quantize,
    // strength 1.0 and no erase, are filled in afterwards.
    if (!vorn_core::song_control::admits_drum_hit(m.pad, m.velocity, m.strength)) return invalid();
    return command::DrumHit{.pad = m.pad,
                            .velocity = m.velocity,
                            .quantize = m.quantize.value_or(vorn_core::drum_machine::Quantize::Sixteenth),
                            .strength = m.strength.value_or(1.0),
                            .erase = m.erase.value_or(false)};
  }

  // Carried out by the desktop command itself, through requests that answer.
  template <typename Other>
  Answer operator()(Other&) const {
    // Overload resolution prefers the exact non-template overloads above, so this body serves just
    // the kinds that have none. A new message kind therefore compiles at once and is refused until
    // it gets an overload.
    return invalid();
  }
};

}  // namespace

Answer request(Message message, const vorn_native_window::view::library::Catalog* library) {
  // `message` is this function's own value and is visited as an lvalue, which gives the overloads
  // something they may move from.
  return std::visit(Translate{library}, message.kind);
}

// The order of the tests decides which text the page sees. A session error wins over everything:
// with an error set, phase 3 reports that error and not the closing text.
vorn_base::Result<void> require_live_input_ready(std::uint8_t phase, const vorn_native_window::session::Status& s) {
  if (s.error) return std::unexpected(*s.error);
  // Phases 2 to 7 all count as closing and 8 as stopped. Only phase 1 can be settled below, so
  // phase 0 or one above 8 ends as still loading.
  if (phase >= 2 && phase <= 7) return std::unexpected(std::string(text::closing));
  if (phase == 8) return std::unexpected(std::string(text::audio_stopped));
  // The readiness the health record calls "ready" or "degraded".
  const bool settled = phase == 1 && s.running && !s.done && !s.storage.loading && s.host.has_value();
  if (!settled) return std::unexpected(std::string(text::still_loading));
  // Only an output that is known and unavailable refuses. When no output state can be given, the
  // test passes.
  if (auto output = vorn_native_window::view::output_state(s); output && !output->available) {
    return std::unexpected(std::string(text::output_unavailable));
  }
  return {};
}

}  // namespace vorn_desktop
