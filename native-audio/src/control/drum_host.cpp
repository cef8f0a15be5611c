/*
 * Plays drum pads, edits the looper's drum machine and keeps the installed kit in step with the
 * one wanted. A live hit is validated, recorded if the looper is recording, started as a one-shot
 * voice and then scheduled as an event. The voice comes from the kit version custom_note finds
 * playable, so a hit can be valid and still make no sound. `drums_` carries the state between
 * hits: the wanted and current kit, the last quantize and strength, and the voices held for
 * choking and admission. The kit must be synced before a voice can find it.
 */
#include "native-audio/src/control/drum_host.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "audio-control/src/voice.h"
#include "core/src/drum_machine/kit.h"
#include "core/src/song_control/rules.h"
#include "instrument/src/compile/instrument.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace dm = vorn_core::drum_machine;
namespace lp = vorn_core::looper;
namespace drums = vorn_sound_core::drums;
using vorn_audio_control::session::VoiceRequest;

namespace drum_host {

// The answer is the error text, so an empty one means success; `remove` answers the same way.
std::optional<std::string> Kits::put(std::string_view id, std::string_view definition) {
  auto put = host_.put_instrument(id, definition);
  if (!put) return std::move(put.error());
  return std::nullopt;
}

void Kits::failed(std::string_view id, std::string_view error) {
  host_.event(json::Value{{"kind", "drum-kit"}, {"kit", id}, {"error", error}});
}

// Takes the instrument set's mutex, so it must not be called while an Instruments::Lock is held.
bool Kits::installed(std::string_view id) { return host_.custom().instruments.has(id); }

std::optional<std::string> Kits::remove(std::string_view id) {
  auto removed = host_.remove_instrument(id);
  if (!removed) return std::move(removed.error());
  return std::nullopt;
}

}  // namespace drum_host

namespace {

bool records(const std::optional<lp::Publication>& publication) {
  return publication && (publication->phase == lp::Phase::Recording || publication->phase == lp::Phase::Overdubbing);
}

// A plan's identity among the kits the held hits came from.
std::uint64_t plan_source(const custom_host::PlayableCustom& p) {
  // The slot sits above bit 48 and the generation below it: slot 2, generation 5 gives
  // 562949953421317. Two plans differ as long as generations stay under 2^48.
  return (static_cast<std::uint64_t>(p.slot) << 48) ^ p.generation;
}

}  // namespace

// Compares the generation in the set with what the renderer last acknowledged for the slot. The
// set is read first and copied, then the slot record is examined without the mutex, as it belongs
// to the control thread.
custom_note::CustomNote Host::custom_note(std::optional<std::string_view> id) const {
  if (!id) return custom_note::NotCustom{};
  struct Found {
    std::optional<std::uint32_t> slot;
    std::uint64_t generation = 0;
    std::shared_ptr<const vorn_instrument::compile::CompiledInstrument> instrument;
  };
  const std::optional<Found> found = custom_.instruments.read([&](const vorn_instrument::set::InstrumentSet& set) {
    const vorn_instrument::set::Custom* c = set.custom(*id);
    // The instrument is copied into its own shared object, so the note can go on using it after
    // the set has changed.
    return c ? std::optional<Found>(Found{c->installed, c->sequence,
                                          std::make_shared<const vorn_instrument::compile::CompiledInstrument>(
                                              c->instrument)})
             : std::nullopt;
  });
  if (!found) return custom_note::Unknown{};
  // An instrument without a slot cannot play yet; the range test also protects the index into the
  // slot array.
  if (!found->slot || *found->slot >= custom_host::slot_count) return custom_note::NotReady{};
  const custom_host::Slot& slot = custom_.slots[*found->slot];
  if (!slot.ack_status) return custom_note::NotReady{};
  if (std::holds_alternative<vorn_audio_render::custom::Bound>(*slot.ack_status)) {
    // With generation 8 in the set, an acknowledgement of 8 plays; one of 7 means the new plan has
    // not been confirmed, and the note is not ready.
    if (slot.ack_generation == found->generation)
      return custom_note::Current{{found->instrument, std::string(*id), *found->slot, found->generation}};
    return custom_note::NotReady{};
  }
  const bool waiting = std::holds_alternative<vorn_audio_render::custom::Pending>(*slot.ack_status) ||
                       std::holds_alternative<vorn_audio_render::custom::Refused>(*slot.ack_status);
  // While generation 8 is pending or refused, a bound 7 of the same id still plays. A bound 8 does
  // not, since the renderer has not confirmed it, and the id test keeps out a slot last bound to
  // another instrument.
  if (waiting && slot.bound && slot.bound->id == *id && slot.bound->generation < found->generation)
    return custom_note::Previous{{slot.bound->instrument, std::string(*id), *found->slot, slot.bound->generation}};
  return custom_note::NotReady{};
}

Result<> Host::drum_hit(std::uint8_t note, double velocity) {
  // The count and the last hit are updated before any check, so they include hits that are then
  // refused or arrive after the session has stopped.
  ++drums_.hits;
  drums_.last_hit = std::pair{note, velocity};
  // A keyboard has no quantize of its own: it plays as the page last did.
  const auto quantize = drums_.last_quantize == drum_host::no_quantize
                            ? dm::Quantize::Sixteenth
                            : static_cast<dm::Quantize>(drums_.last_quantize);
  return drum_hit(note, quantize, false, velocity, drums_.last_strength);
}

Result<> Host::drum_hit(std::uint8_t pad, dm::Quantize quantize, bool erase, double velocity, double strength) {
  // A hit after the end of the session is dropped without an error.
  if (stopped()) return {};
  const std::optional<std::size_t> lane = dm::voice_for_pad(pad);
  if (!lane) return std::unexpected(std::string(drum_host::not_a_pad));
  // Accepts 0 to 1 inclusive; the finite test is needed for NaN, which would pass both
  // comparisons.
  if (!std::isfinite(velocity) || velocity < 0.0 || velocity > 1.0)
    return std::unexpected(std::string(drum_host::invalid_velocity));
  // Remembered only after the checks above, for the hits that bring no quantize or strength of
  // their own.
  drums_.last_quantize = static_cast<std::uint8_t>(quantize);
  drums_.last_strength = strength;
  // The first hit asks for a kit even if no drum machine names one. The sync comes before the
  // voice is started, because start_drum_voice is silent while `drums_.kit` is empty.
  if (!drums_.wanted) {
    drums_.wanted = true;
    if (auto synced = sync_drum_kit(); !synced) return synced;
  }
  std::optional<std::uint8_t> step;
  if (loop_ && records(loop_->publication)) {
    dm::DrumEdit edit{dm::DrumEdit::RecordHit{pad, velocity, quantize,
                                              vorn_core::song_control::drum_hit_strength(strength), erase}};
    VORN_TRY(ran, loop_command(lp::Command::Drum{std::move(edit), drums_.pad_gestures.gesture()}));
    if (const auto* value = std::get_if<lp::Response::MaybeNumber>(&ran.response.kind); value && value->value) {
      // Converting NaN or an out-of-range double to a byte is undefined, so NaN becomes 0 and 300
      // becomes 255 first.
      const double at = std::isnan(*value->value) ? 0.0 : std::clamp(*value->value, 0.0, 255.0);
      step = static_cast<std::uint8_t>(at);
    }
  }
  // An erasing hit only changes a pattern being recorded; it makes no sound and schedules no
  // event.
  if (erase) return {};
  if (velocity > 0)
    if (auto prepared = prepare_live_audition(); !prepared) return prepared;
  const dm::PadSound sound = pad_sound(*lane);
  const double audio = now();
  // The voice starts live_lead() after the time read above, while the event is scheduled at that
  // time itself. The event is scheduled even if no voice came back.
  VORN_TRY(voice, start_drum_voice(pad, sound, velocity, audio + live_lead()));
  return schedule_drum("pads",
                       pending::DrumHit{static_cast<double>(pad), velocity, pad, static_cast<std::uint8_t>(*lane), step,
                                        voice},
                       audio);
}

// Answers an error, the id of the started voice, or empty when the hit is meant to stay silent: no
// level, a sample still loading, no playable kit, or no room for another voice.
Result<std::optional<std::uint32_t>> Host::start_drum_voice(std::uint8_t pad, const dm::PadSound& sound,
                                                            double velocity, double start) {
  using None = std::optional<std::uint32_t>;
  // Written as a negation so that a NaN level is silent too.
  if (!(sound.level > 0)) return None{};
  const std::optional<std::size_t> lane = dm::voice_for_pad(pad);
  if (!lane) return None{};
  // A sampled pad plays its published sample; one still loading stays
  // silent, and one that failed plays the kit's synthesized sound.
  std::optional<drum_samples::SampleToken> sample;
  if (sound.sample) {
    const auto slot = drum_pad_sample(*sound.sample);
    if (!slot) return None{};
    sample = *slot;
  }
  if (!drums_.kit) return None{};
  const custom_note::CustomNote note = custom_note(*drums_.kit);
  const custom_host::PlayableCustom* kit = custom_note::playable(note);
  if (!kit) return None{};

  const double audio = now();
  // The callback confirms that a remembered voice still has the same slot and generation, so a
  // slot since reused by another voice is not taken for it.
  drums_.voices.mark_choked(
      [&](std::uint32_t voice, std::uint32_t slot, std::uint32_t generation) {
        const auto view = session_->get(voice);
        return view && (*view)->slot == slot && (*view)->generation == generation;
      },
      audio);
  // The marks are drained before admission is asked for; one without a voice needs no command.
  while (const auto mark = drums_.voices.take_mark())
    if (mark->voice)
      if (auto choked = voice_command(*mark->voice, VoiceRequest::stop()); !choked)
        return std::unexpected(std::move(choked.error()));

  // `admit` runs only when the session has capacity. A refusal is counted and reported as an
  // event, not returned as an error, so the hit itself still succeeds.
  if (!voice_capacity_available() || !drums_.voices.admit(audio)) {
    if (drums_.refusals != std::numeric_limits<std::uint64_t>::max()) ++drums_.refusals;
    event(json::Value{{"kind", "drum-refused"}, {"pad", pad}, {"audioTime", audio}, {"refused", drums_.refusals}});
    return None{};
  }

  const vorn_dsp::VoiceParams params = drums::hit_params(pad, velocity, start);
  const vorn_instrument::compile::ControlValues controls = kit->instrument->default_controls();
  vorn_instrument::compile::percussion::HitAdjustments adjust;
  adjust.tune = sound.tune;
  // Decay and tone are centred on 0.5, so 0.5 leaves the kit's sound as it is and 0.7 gives +0.2.
  adjust.decay = sound.decay - 0.5;
  adjust.tone = sound.tone - 0.5;
  adjust.drive = sound.drive;
  // A level of 0.8 is 0 dB and 0.4 is about -6 dB. The floor keeps the logarithm finite, at about
  // -98 dB.
  adjust.gain_db = 20.0 * std::log10(std::max(sound.level, 0.00001) / 0.8);
  adjust.pan = sound.pan;
  // Zero means the pad sets no choke of its own, so the adjustment is left unset.
  if (sound.choke != 0) adjust.choke = sound.choke;
  adjust.sample = sample;

  const auto reserved = session_->reserve();
  if (!reserved) return std::unexpected(std::string(vorn_audio_control::session::text(reserved.error())));
  const auto reservation = *reserved;
  const vorn_base::TrackIndex destination = voice_destination(vorn_core::note_bus::Owner::drums());
  auto prepared = vorn_audio_control::Voice::prepare_pad(process_spec(), reservation.slot, reservation.generation,
                                                         *kit->instrument, params, adjust,
                                                         static_cast<std::uint8_t>(*lane),
                                                         kit->slot, kit->generation, controls, destination);
  if (!prepared) {
    (void)session_->abort_unsubmitted(reservation);
    return std::unexpected(std::string(vorn_dsp::message(prepared.error())));
  }
  // The start is queued before the session commits the voice, so a full queue can still give the
  // reservation back.
  if (!port_.commands().push(prepared->start)) {
    (void)session_->abort_unsubmitted(reservation);
    return std::unexpected(std::string(queue_full));
  }
  ++commands_sent_;
  sent(prepared->start);
  if (auto committed = session_->commit(reservation, std::move(prepared->voice)); !committed)
    return std::unexpected(std::string(vorn_audio_control::session::text(committed.error())));
  // Remembered with its choke value and plan identity, so that later hits can choke it or weigh it
  // when asking for admission.
  drums_.voices.hold(drums::Held{reservation.voice_id, reservation.slot, reservation.generation, plan_source(*kit),
                                 start, static_cast<std::uint8_t>(*lane), sound.choke});
  // A drum voice is one-shot: it is released at its own start.
  if (auto begun = voice_command(reservation.voice_id, VoiceRequest::start()); !begun)
    return std::unexpected(std::move(begun.error()));
  if (auto released = voice_command(reservation.voice_id, VoiceRequest::release(start)); !released)
    return std::unexpected(std::move(released.error()));
  // The release just sent is part of starting the drum, so the voice must not remain listed among
  // the released ones.
  std::erase(bus_.released_voices, reservation.voice_id);
  return None{reservation.voice_id};
}

Result<> Host::schedule_drum(const vorn_core::transport::Owner& owner, const pending::DrumHit& hit, double at) {
  return schedule_owned(at, hit, owner);
}

dm::PadSound Host::pad_sound(std::size_t lane) const {
  if (loop_) {
    const auto state = loop_->looper.state().use();
    // The sound is worked out while the looper's state is in use; without a looper or a drum
    // machine, null is passed instead.
    if (state->drums) return dm::pad_sound(&*state->drums, lane);
  }
  return dm::pad_sound(nullptr, lane);
}

Result<drum_host::EditAnswer> Host::drum_edit(dm::DrumEdit edit, std::optional<std::uint64_t> gesture) {
  // Recording a hit belongs to drum_hit, which also sounds the pad; letting it through here would
  // record in silence.
  if (std::holds_alternative<dm::DrumEdit::RecordHit>(edit.command))
    return std::unexpected(std::string("A live pad is a drum hit, not an edit."));
  // The name is checked before the command is sent, so an unknown kit never reaches the looper.
  if (const auto* kit = std::get_if<dm::DrumEdit::SetKit>(&edit.command); kit && !drums::is_kit(kit->kit))
    return std::unexpected("There is no drum kit called " + kit->kit + ".");
  VORN_TRY(ran, loop_command(lp::Command::Drum{std::move(edit), gesture}));
  const auto* value = std::get_if<lp::Response::MaybeNumber>(&ran.response.kind);
  if (!value) return std::unexpected(std::string("The looper did not answer the drum edit."));
  return drum_host::EditAnswer{value->value, loop_ ? loop_->revision : 0, std::move(ran.notice)};
}

Result<std::optional<std::string>> Host::drum_fill(bool on) {
  VORN_TRY(ran, loop_command(lp::Command::DrumFill{on}));
  return std::move(ran.notice);
}

// The drum machine's kit takes precedence; the default kit is wanted only when there is no machine
// but a pad has been hit. With neither, `wanted` stays empty.
Result<> Host::sync_drum_kit() {
  if (stopped()) return {};
  std::optional<std::string> machine_kit;
  bool has_machine = false;
  if (loop_) {
    const auto state = loop_->looper.state().use();
    if (state->drums) {
      has_machine = true;
      // Copied out because `wanted` is only a view and the looper's state is let go at the end of
      // this block.
      machine_kit = state->drums->kit;
    }
  }
  std::optional<std::string_view> wanted;
  if (has_machine)
    wanted = drums::kit_for(*machine_kit);
  else if (drums_.wanted)
    wanted = drums::default_kit;
  drum_host::Kits kits(*this);
  return drums::sync_kit(kits, drums_.kit, drums_.kit_failure, wanted);
}

}  // namespace vorn_native_audio::control
