/*
 * Carries out for the host what the note bus decides. bus_command() steps a command through the
 * bus, answers its questions about admission, voices and places, and hands its events to notice(),
 * which passes them to the visuals, loop capture, MIDI output, expression and the event log. A
 * built-in voice is reserved, prepared, queued and then committed, in that order, and a failure
 * before it is queued gives the reservation back. voice_command() runs requests on existing voices
 * and limits how many released ones ring on.
 */
#include "native-audio/src/control/bus_host.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "audio-render/src/renderer/instruments.h"
#include "base/src/overloaded.h"
#include "core/src/exported/helpers.h"
#include "dsp/blocks/src/error.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/voice_effects.h"

namespace vorn_native_audio::control {

namespace ar = vorn_audio_render;
namespace bus = vorn_core::note_bus;
namespace json = vorn_base::json;
using vorn_audio_control::session::VoiceRequest;

namespace bus_host {

// How far ahead of now a live note is placed, in seconds; the smaller of two estimates wins. At
// 48000, 512 frames give min(0.0173, 0.018) = 0.0173, and 128 frames give min(0.012, 0.0047) =
// 0.0047. A buffer size of 0 leaves the plain 0.012.
double live_lead(std::uint64_t frames, std::uint32_t rate) noexcept {
  const double r = static_cast<double>(std::max<std::uint32_t>(rate, 1));
  const double b = static_cast<double>(frames);
  const double c = static_cast<double>(frames > 256 ? frames - 256 : 0);
  double lead = c / r + 0.012;
  if (frames != 0) {
    const double second = (c + b) / r + 0.002;
    if (!std::isnan(second)) lead = std::min(lead, second);
  }
  return lead;
}

}  // namespace bus_host

namespace {

using vorn_base::Overloaded;

// The counter stays at its maximum instead of wrapping to 0, so a reported count never falls.
void saturating_add(std::uint64_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// The owner's instrument: a loop track's own, everyone else the player's.
std::optional<vorn_base::TrackIndex> instrument_track(const bus::Owner& owner) noexcept {
  if (owner.kind == bus::Owner::Kind::Loop) return owner.track;
  return std::nullopt;
}

// The view points into the choice's own string, so the choice must outlive it.
std::optional<std::string_view> custom_id(const instrument_host::Choice& choice) noexcept {
  if (const std::string* id = choice.custom()) return *id;
  return std::nullopt;
}

// A note's request for the voice engine.
vorn_dsp::VoiceParams note_params(const SoundSettings& sound, double pitch, double velocity, double start,
                                  double gain) noexcept {
  vorn_dsp::VoiceParams note;
  note.note = pitch;
  note.velocity = velocity;
  note.onset = start;
  note.release = sound.release;
  note.brightness = sound.brightness;
  note.level = gain;
  note.attack = sound.attack;
  return note;
}

}  // namespace

double Host::live_lead() const noexcept {
  return bus_host::live_lead(port_.shared()->device_frames.load(std::memory_order_relaxed), sample_rate_);
}

bool Host::voice_capacity_available() const noexcept { return session_->held_leases() < session_voices; }

vorn_base::TrackIndex Host::voice_destination(const bus::Owner& owner) const noexcept {
  using vorn_base::TrackIndex;
  switch (owner.kind) {
    case bus::Owner::Kind::Drums:
    // 6 lies past the loop tracks 0 to 5, which keeps drums and demo notes apart from them.
    case bus::Owner::Kind::Demo: return TrackIndex{6};
    case bus::Owner::Kind::Loop:
      if (owner.track && owner.track->value <= 5) return *owner.track;
      return TrackIndex{0};  // the loop host's armed track, once it exists
    case bus::Owner::Kind::Player: return TrackIndex{0};
  }
  // Reached only by a value outside the cases above, since each of them returns.
  return TrackIndex{0};
}

// The bus and the host take turns: advance() yields one effect, the host carries it out, and the
// reply goes into the next advance(). This repeats until the bus says it is done.
Result<> Host::bus_command(const bus::BusCommand& command) {
  const bool attached = visuals_.has_value();
  // The fault state is noted first so that only the command during which the visuals fail reports
  // it. Later commands go on without repeating the error.
  const bool faulted = attached && visuals_->fault().has_value();
  const auto* press = std::get_if<bus::PressNote>(&command);
  const auto* release = std::get_if<bus::ReleaseNote>(&command);
  bus::Operation op = bus_.note_bus->begin(command);
  bus::BusReply reply = bus::Nothing{};
  while (true) {
    const bus::BusEffect effect = bus_.note_bus->advance(op, reply);
    if (std::holds_alternative<bus::Done>(effect)) break;
    // Reset before each step, so an answer reaches only the advance() that follows its question
    // and is never taken for a later one.
    reply = bus::Nothing{};
    Result<> step = std::visit(
        Overloaded{
            [&](const bus::Deliver& d) -> Result<> { return notice(d.event); },
            [&](const bus::AskAdmission&) -> Result<> {
              VORN_TRY(admitted, admit(press));
              reply = bus::Admission{admitted};
              return {};
            },
            [&](const bus::StartVoice& s) -> Result<> {
              VORN_TRY(choice, instrument_for(instrument_track(s.press.owner)));
              // Demo notes follow the accompaniment volume. admit() works out the same gain, so a
              // custom instrument is asked about the loudness it will be given.
              const double gain = s.press.owner.kind == bus::Owner::Kind::Demo ? accompaniment_volume_ : 1.0;
              VORN_TRY(voice, build_voice_with(choice, s.press.owner, s.press.pitch, s.press.velocity,
                                               now() + live_lead(), gain));
              reply = bus::VoiceId{voice};
              return {};
            },
            [&](const bus::EndVoice& e) -> Result<> { return mono_key_up(e.voice, release); },
            [&](const bus::VoiceJoined&) -> Result<> { return {}; },
            [&](const bus::VoiceLeft&) -> Result<> { return {}; },
            [&](const bus::ShowLight& l) -> Result<> {
              // The light starts with the player as a placeholder owner and no position flag. The
              // LightLit event fills in both, and it needs the entry to exist already.
              if (visuals_)
                visuals_->lights().insert_or_assign(
                    l.light, VisualLight{bus::Owner::player(), l.pitch, l.velocity, l.x, l.y, false});
              // Kept without duplicates, so the single erase in HideLight is enough. The list is
              // maintained even when no visuals are attached.
              if (std::find(bus_.lit_pitches.begin(), bus_.lit_pitches.end(), l.pitch) == bus_.lit_pitches.end())
                bus_.lit_pitches.push_back(l.pitch);
              return {};
            },
            [&](const bus::HideLight& h) -> Result<> {
              std::erase(bus_.lit_pitches, h.pitch);
              return {};
            },
            [&](const bus::AskPlace& a) -> Result<> {
              reply = bus::Place{0.5, vorn_position_y(a.pitch)};
              return {};
            },
            [&](const bus::MoveLight& m) -> Result<> {
              // Lights are matched by pitch and not by id, so all lights on this pitch move
              // together.
              if (visuals_)
                for (auto& [id, light] : visuals_->lights())
                  if (light.midi == m.pitch) {
                    light.x = m.x;
                    light.y = m.y;
                  }
              return {};
            },
            [&](const bus::BendVoice& b) -> Result<> { return voice_command(b.voice, VoiceRequest::value(b.bend)); },
            [&](const bus::Done&) -> Result<> { return std::unexpected(std::string(bus_host::unexpected_effect)); },
        },
        effect);
    // The first failing step ends the command; effects the bus had yet to yield are not carried
    // out.
    if (!step) return step;
  }
  if (attached && !faulted && visuals_->fault()) return std::unexpected(std::string(*visuals_->fault()));
  return {};
}

// Delivers one event without going through the bus, with the same rule that only a newly raised
// visual fault is reported.
Result<> Host::deliver_for_test(const bus::BusEvent& event) {
  const bool faulted = visuals_ && visuals_->fault().has_value();
  if (auto r = notice(event); !r) return r;
  if (visuals_ && !faulted && visuals_->fault()) return std::unexpected(std::string(*visuals_->fault()));
  return {};
}

Result<bool> Host::admit(const bus::PressNote* press) {
  // Only a live press is checked: a voice built ahead already holds its slot.
  if (press == nullptr || press->voice) return true;
  // A full house is an answer and not an error: the refusal is counted, logged and shown, and
  // false goes back to the bus.
  if (!voice_capacity_available()) {
    saturating_add(bus_.refused_voice_starts);
    events_.append_with(interactive_, [&] {
      return json::Value{{"kind", "voice-capacity"}, {"audioTime", now()}, {"refused", bus_.refused_voice_starts}};
    });
    if (visuals_)
      visuals_->publish(visual::VoiceRefused{press->pitch, press->owner},
                        port_.shared()->position.load(std::memory_order_acquire), control_seconds_);
    return false;
  }
  VORN_TRY(choice, instrument_for(instrument_track(press->owner)));
  std::optional<std::string> reason;
  const custom_note::CustomNote found = custom_note(custom_id(choice));
  // A playable custom instrument is asked in advance whether it would refuse this note. One that
  // is not ready refuses outright; any other result leaves no reason and admits the press.
  if (const auto* playable = custom_note::playable(found)) {
    const double gain = press->owner.kind == bus::Owner::Kind::Demo ? accompaniment_volume_ : 1.0;
    reason = custom_refusal(*playable, note_params(sound_for_choice(choice), press->pitch, press->velocity, now(), gain),
                            press->owner);
  } else if (std::holds_alternative<custom_note::NotReady>(found)) {
    reason = "its new version is still being installed";
  }
  if (!reason) return true;
  saturating_add(bus_.refused_voice_starts);
  events_.append_with(interactive_, [&] {
    return json::Value{{"kind", "custom-note-refused"},
                       {"midi", press->pitch},
                       {"reason", *reason},
                       {"audioTime", now()},
                       {"refused", bus_.refused_voice_starts}};
  });
  if (visuals_)
    visuals_->publish(visual::VoiceRefused{press->pitch, press->owner},
                      port_.shared()->position.load(std::memory_order_acquire), control_seconds_);
  return false;
}

Result<> Host::notice(const bus::BusEvent& notice) {
  // Read once, so whatever the visuals publish for this event carries the same frame.
  const std::uint64_t frame = port_.shared()->position.load(std::memory_order_acquire);
  if (visuals_) {
    std::visit(Overloaded{
                   [&](const bus::VoiceStarted& v) {
                     visuals_->publish(visual::VoiceOn{v.pitch, v.owner, v.voice, v.velocity}, frame,
                                       control_seconds_);
                   },
                   [&](const bus::VoiceEnded& v) {
                     visuals_->publish(visual::VoiceOff{v.pitch, v.owner, v.voice, v.end}, frame, control_seconds_);
                   },
                   [&](const bus::LightLit& l) {
                     const auto found = visuals_->lights().find(l.light);
                     // A light that was never shown has no pitch or place to publish, so this
                     // marks the visuals as faulted and bus_command() turns that into its error.
                     if (found == visuals_->lights().end()) {
                       visuals_->fail(bus_host::unresolved_light);
                       return;
                     }
                     found->second.owner = l.owner;
                     found->second.positioned = l.positioned;
                     const VisualLight& lit = found->second;
                     visuals_->publish(
                         visual::LightOn{l.light, lit.midi, lit.owner, lit.velocity, lit.x, lit.y, lit.positioned},
                         frame, control_seconds_);
                   },
                   [&](const bus::LightOut& l) {
                     visuals_->lights().erase(l.light);
                     visuals_->publish(visual::LightOff{l.light, l.pitch}, frame, control_seconds_);
                   },
                   [&](const bus::LightMoved& m) {
                     visuals_->publish(visual::Move{m.pitch, m.x, m.y}, frame, control_seconds_);
                   },
                   [](const auto&) {},
               },
               notice);
  }
  return std::visit(
      Overloaded{
          [&](const bus::NotePressed& p) -> Result<> {
            // Only the player's own notes are captured. Notes played by a loop or the demo would
            // otherwise be recorded into the loop again.
            if (p.press.owner.kind != bus::Owner::Kind::Player) return {};
            return capture_loop(true, p.press.pitch, p.press.velocity);
          },
          [&](const bus::NoteReleased& r) -> Result<> {
            if (r.owner.kind != bus::Owner::Kind::Player) return {};
            return capture_loop(false, r.pitch, 0.0);
          },
          [&](const bus::VoiceStarted& v) -> Result<> {
            if (midi_out_) mirror(v);
            expression_.press(static_cast<double>(v.voice), v.velocity);
            events_.append_with(interactive_, [&] {
              return json::Value{{"kind", "voice-on"},
                                 {"midi", v.pitch},
                                 {"velocity", v.velocity},
                                 {"voice", v.voice},
                                 {"audioTime", now()}};
            });
            return {};
          },
          [&](const bus::VoiceEnded& v) -> Result<> {
            if (midi_out_) {
              // Converting NaN or an out-of-range double to a byte is undefined, so NaN becomes 0
              // and the rest is held to 0 through 255 first.
              const double clamped = std::isnan(v.pitch) ? 0.0 : std::clamp(v.pitch, 0.0, 255.0);
              queue_midi_out(midi_output::NoteOff{static_cast<std::uint8_t>(clamped), false, v.voice});
            }
            expression_.release(static_cast<double>(v.voice));
            events_.append_with(interactive_, [&] {
              return json::Value{{"kind", "voice-off"}, {"midi", v.pitch}, {"voice", v.voice}, {"audioTime", now()}};
            });
            return {};
          },
          [](const auto&) -> Result<> { return {}; },
      },
      notice);
}

// Sends a started voice to MIDI output when it belongs to the player or a loop track. Drums and
// demo notes have no track here and stop at the check below.
void Host::mirror(const bus::VoiceStarted& started) {
  std::optional<vorn_base::TrackIndex> track;
  switch (started.owner.kind) {
    case bus::Owner::Kind::Loop: track = started.owner.track; break;
    case bus::Owner::Kind::Player: track = vorn_base::TrackIndex{0}; break;  // the armed track, once a loop host exists
    default: break;
  }
  if (!track || track->value > 5) return;
  // Tracks 0 to 5 send on MIDI channels 0 to 5.
  const auto channel = static_cast<std::uint8_t>(track->value);
  // The muted channels are the looper's.
  midi_mutes_ = loop_mute_mask();
  // The negated comparisons also catch NaN. A fractional pitch is cut down, 60.7 going out as 60.
  if (!(started.pitch < 128) || !(started.pitch >= 0)) return;
  // One bit per channel: a mask of 4 silences channel 2 only.
  if ((midi_mutes_ >> channel) & 1u) return;
  // In MIDI a note-on with velocity 0 means note-off, so a silent note is not sent at all.
  if (!std::isfinite(started.velocity) || !(started.velocity > 0)) return;
  queue_midi_out(midi_output::NoteOn{channel, static_cast<std::uint8_t>(started.pitch),
                                     velocity_byte(started.velocity), started.voice});
}

// Builds a voice for a loop track at a start time the caller picks, at full gain and without the
// live lead.
Result<std::uint32_t> Host::build_voice_for(vorn_base::TrackIndex track, double pitch, double velocity, double start) {
  const bus::Owner owner = bus::Owner::loop(track);
  VORN_TRY(choice, instrument_for(owner.track));
  return build_voice_with(choice, owner, pitch, velocity, start, 1.0);
}

Result<std::uint32_t> Host::build_voice_with(const instrument_host::Choice& choice, const bus::Owner& owner,
                                             double pitch, double velocity, double start, double gain) {
  const SoundSettings sound = sound_for_choice(choice);
  {
    // Only a playable custom version starts a custom voice; every other
    // choice that is not a built-in plays the table's first entry.
    const custom_note::CustomNote found = custom_note(custom_id(choice));
    // Custom voices leave here, before anything is reserved, so the undo steps below concern
    // built-in ones only.
    if (const auto* playable = custom_note::playable(found))
      return build_custom_voice(*playable, note_params(sound, pitch, velocity, start, gain), owner);
  }
  const auto reserved = session_->reserve();
  if (!reserved) return std::unexpected(std::string(vorn_audio_control::session::text(reserved.error())));
  const auto reservation = *reserved;
  const vorn_base::TrackIndex destination = voice_destination(owner);
  bool key_held = false;
  // Undoes the reservation and, if one was taken, the organ key. Each failure up to and including
  // a full command queue must call it, or the slot stays taken by a voice that never started.
  const auto give_back = [&] {
    (void)session_->abort_unsubmitted(reservation);
    if (key_held) organ_keys_.entry(reservation.slot) = {};
  };
  const auto tables = ar::instruments();
  if (!tables) {
    give_back();
    return std::unexpected(tables.error());
  }
  // A choice that is not a built-in becomes number 0, the table's first entry.
  const std::uint32_t number = choice.builtin() ? static_cast<std::uint32_t>(*choice.builtin()) : 0;
  const auto family = ar::builtin_family(tables->get(), number);
  std::uint8_t registration = 0;
  bool first_key = true;
  if (family == vorn_dsp::family::Kind::Organ) {
    // The pitch is rounded and held to the 32-bit range so that the cast below is defined; NaN and
    // infinity become key 0.
    const double key = std::isfinite(pitch) ? std::clamp(std::round(pitch), -2147483648.0, 2147483647.0) : 0.0;
    const auto inserted =
        organ_keys_.insert(reservation.slot, reservation.generation, static_cast<std::int32_t>(key), start, now());
    if (!inserted) {
      give_back();
      return std::unexpected("Organ key reservation failed: " +
                             std::string(vorn_dsp::organ_keys::debug_name(inserted.error())));
    }
    // Set only after the insert succeeded, so that give_back() clears the entry only when this
    // voice owns it.
    key_held = true;
    first_key = *inserted;
    registration = vorn_instrument::builtins::organ_registration(organ_.registration);
  }
  const vorn_dsp::VoiceParams note = note_params(sound, pitch, velocity, start, gain);
  auto prepared = vorn_audio_control::Voice::prepare(process_spec(), reservation.slot, reservation.generation, number,
                                                     note, destination, registration, first_key);
  if (!prepared) {
    give_back();
    return std::unexpected(std::string(vorn_dsp::message(prepared.error())));
  }
  // An error here arises only after the start command was queued, so the reservation is not given
  // back. A plain false means the queue was full and nothing was sent, and then it is.
  VORN_TRY(started, start_prepared_voice(reservation, std::move(*prepared)));
  if (!started) {
    give_back();
    return std::unexpected(std::string(queue_full));
  }
  // The request names the voice by its id, so it waits until the voice has been committed and
  // started.
  if (family == vorn_dsp::family::Kind::Piano)
    if (auto requested = request_piano(reservation.voice_id, note, number); !requested)
      return std::unexpected(std::move(requested.error()));
  return reservation.voice_id;
}

// Returns false, with nothing changed, when the command queue is full. An error means the start
// was already queued but the commit or the start request failed.
Result<bool> Host::start_prepared_voice(const vorn_audio_control::session::Reservation& reservation,
                                        vorn_audio_control::PreparedVoice prepared) {
  if (!port_.commands().push(prepared.start)) return false;
  ++commands_sent_;
  sent(prepared.start);
  // The voice is moved into the session here, after the last use of the start command. It must
  // come before the start request, which finds the voice by its id.
  if (auto committed = session_->commit(reservation, std::move(prepared.voice)); !committed)
    return std::unexpected(std::string(vorn_audio_control::session::text(committed.error())));
  if (auto begun = voice_command(reservation.voice_id, VoiceRequest::start()); !begun)
    return std::unexpected(std::move(begun.error()));
  return true;
}

// Runs one request on a voice. When a release really lets go of a held voice, the voice joins the
// list of ringing tails, and the oldest tail is stopped if there are too many.
Result<> Host::voice_command(std::uint32_t voice, const VoiceRequest& request) {
  const bool release = request.kind == VoiceRequest::Kind::Release;
  // Read before the request runs, because the request may change it. A second release of the same
  // voice finds it no longer held and adds no second entry.
  bool was_held = false;
  if (release)
    if (const auto view = session_->get(voice)) was_held = (*view)->held();
  VoiceEffects effects(*this);
  auto outcome = session_->run(voice, request, effects);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!release || !*outcome || !was_held) return {};
  {
    const auto view = session_->get(voice);
    // A voice that has already gone, or is still held after the release, has no tail to count.
    if (!view || (*view)->held()) return {};
  }
  bus_.released_voices.push_back(voice);
  // The front of the list is the voice released longest ago. It is taken off before it is stopped,
  // so a failing stop cannot meet the same entry again.
  while (bus_.released_voices.size() > bus_host::ringing_tails) {
    const std::uint32_t oldest = bus_.released_voices.front();
    bus_.released_voices.erase(bus_.released_voices.begin());
    saturating_add(bus_.stopped_release_tails);
    // This calls the same function again, but a stop is not a release and returns before the list
    // is touched, so it goes one level deep.
    if (auto stopped = voice_command(oldest, VoiceRequest::stop()); !stopped) return stopped;
  }
  return {};
}

}  // namespace vorn_native_audio::control
