/*
 * Files host callbacks under a time and an owner, runs them when they fall due, and withdraws them
 * by owner. The transport queue holds ids and times, while the host's map holds the callback for
 * each id, so the two must be kept in step. Running a callback may schedule another, as a drum hit
 * does for the end of its light, and scheduling in turn runs whatever is already due. Withdrawing
 * also stops voices that were built ahead of their note.
 */
#include "native-audio/src/control/scheduled.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/src/exported/helpers.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace {

// The top bit marks a drum light's number, which leaves the lower 31 bits for the count.
constexpr std::uint32_t drum_light_bit = 0x8000'0000u;

// velocity × 127, rounded half away from zero, within 1..127.
std::uint8_t velocity_byte(double velocity) noexcept {
  // A velocity of 0.5 gives 63.5 and becomes 64; 0.001 gives 0.127, rounds to 0 and is raised to
  // 1, since a note-on with velocity 0 means note-off in MIDI. The caller has already ruled out
  // values that are not finite.
  const double scaled = std::round(velocity * 127.0);
  return static_cast<std::uint8_t>(std::clamp(scaled, 1.0, 127.0));
}

}  // namespace

// Only presses, drum hits and chord note-ons can carry such a voice; releases and light ends yield
// nothing.
std::optional<std::uint32_t> prebuilt_voice(const Pending& pending) noexcept {
  if (const auto* p = std::get_if<pending::PressLater>(&pending)) return p->voice;
  if (const auto* p = std::get_if<pending::DrumHit>(&pending)) return p->voice;
  if (const auto* p = std::get_if<pending::ChordNoteOn>(&pending)) return p->voice;
  return std::nullopt;
}

Result<> Host::schedule_owned(std::optional<double> at, Pending pending, const vorn_core::transport::Owner& owner) {
  // At the highest id scheduling is refused instead of wrapping round, so an id is not given to
  // two callbacks.
  if (last_scheduled_ == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("Native transport IDs exhausted."));
  const std::uint32_t id = ++last_scheduled_;
  // The callback is stored before its id enters the queue, because the call to due below may pop
  // that id at once and must find it. A missing time is filed as 0.
  scheduled_.insert_or_assign(id, std::move(pending));
  transport_.add(id, owner, at.value_or(0.0));
  return due(now());
}

Result<> Host::due(double now) {
  while (const auto id = transport_.pop_due(now)) {
    const auto found = scheduled_.find(*id);
    if (found == scheduled_.end()) return std::unexpected(std::string("Missing transport callback."));
    // The callback is taken out of the map before it runs, since running it may schedule more and
    // come back into this function. An error ends the loop and leaves later callbacks queued.
    Pending pending = std::move(found->second);
    scheduled_.erase(found);
    if (auto r = run(std::move(pending)); !r) return r;
  }
  return {};
}

Result<> Host::run(Pending pending) {
  if (auto* hit = std::get_if<pending::DrumHit>(&pending)) {
    if (stopped()) return {};
    // The count wraps within the lower 31 bits: after 0x7FFFFFFF comes 0, which with the marker
    // bit gives light 0x80000000. The light is thus never 0.
    drums_.lights = (drums_.lights + 1) & ~drum_light_bit;
    const std::uint32_t light = drums_.lights | drum_light_bit;
    if (midi_out_ && hit->pitch < 128 && (midi_mutes_ & midi_output::drum_bit) == 0 && std::isfinite(hit->velocity) &&
        hit->velocity > 0) {
      // A negative pitch is no note.
      if (hit->pitch >= 0)
        queue_midi_out(midi_output::NoteOn{midi_output::drum_channel, static_cast<std::uint8_t>(hit->pitch),
                                           velocity_byte(hit->velocity), light});
    }
    const std::uint64_t frame = port_.shared()->position.load(std::memory_order_acquire);
    if (visuals_) {
      visuals_->publish(visual::Hit{hit->pad, hit->velocity, hit->lane, hit->step}, frame, control_seconds_);
      const VisualLight lit{vorn_core::note_bus::Owner::drums(), hit->pitch, hit->velocity, 0.5,
                            vorn_position_y(hit->pitch), false};
      // The light is recorded under its number so that the later callback can find and remove it.
      visuals_->lights().insert_or_assign(light, lit);
      visuals_->publish(visual::LightOn{light, lit.midi, lit.owner, lit.velocity, lit.x, lit.y, lit.positioned}, frame,
                        control_seconds_);
    }
    // The light and its MIDI note end 0.12 seconds after the hit runs. The end is filed under an
    // owner of its own, so withdrawing a different owner's callbacks does not leave the light on.
    return schedule_owned(now() + 0.12, pending::DrumLightOff{hit->pitch, light}, "drum-lights");
  }
  if (const auto* off = std::get_if<pending::DrumLightOff>(&pending)) {
    if (midi_out_ && off->pitch >= 0 && off->pitch < 128)
      queue_midi_out(midi_output::NoteOff{static_cast<std::uint8_t>(off->pitch), true, off->light});
    // The end is published only if the light was still recorded, so one already removed is not
    // ended twice.
    if (visuals_ && visuals_->lights().erase(off->light) > 0)
      visuals_->publish(visual::LightOff{off->light, off->pitch},
                        port_.shared()->position.load(std::memory_order_acquire), control_seconds_);
    return {};
  }
  if (const auto* press = std::get_if<pending::PressLater>(&pending))
    return bus_command(
        vorn_core::note_bus::PressNote{std::nullopt, std::nullopt, press->voice, press->owner, press->pitch, press->velocity});
  if (const auto* release = std::get_if<pending::ReleaseLater>(&pending))
    return bus_command(vorn_core::note_bus::ReleaseNote{release->at, release->owner, release->pitch});
  if (const auto* on = std::get_if<pending::ChordNoteOn>(&pending))
    return chord_note_on(on->step, on->pitch, on->voice, on->velocity, on->capture);
  // Only the chord note-off is left at this point. A new kind of callback needs its own branch
  // above, or this get throws.
  const auto& off = std::get<pending::ChordNoteOff>(pending);
  return chord_note_off(off.step, off.pitch, off.capture);
}

Result<> Host::stop_withdrawn(const Pending& pending) {
  // A voice built ahead of its time would sound though its note was withdrawn.
  // The drum voice table hears of a withdrawn hit once drum voices come.
  const auto voice = prebuilt_voice(pending);
  if (!voice) return {};
  return voice_command(*voice, vorn_audio_control::session::VoiceRequest::stop());
}

Result<> Host::cancel_source(const vorn_core::transport::Owner& owner, double now) {
  // Callbacks already due are run, not withdrawn, so only what lies after the given time is
  // cancelled.
  if (auto r = due(now); !r) return r;
  // The queue's cancellation must run to its end whatever a stop answers,
  // or the queue is left mid-cancel; the first error is reported after.
  Result<> first{};
  const std::uint32_t cancellation = transport_.begin_cancel(owner);
  while (const auto id = transport_.next_cancelled(cancellation)) {
    const auto found = scheduled_.find(*id);
    // An id without a stored callback is passed over here, whereas due reports it as an error,
    // because the cancellation has to reach its end.
    if (found == scheduled_.end()) continue;
    Pending pending = std::move(found->second);
    scheduled_.erase(found);
    if (auto r = stop_withdrawn(pending); !r && first) first = std::move(r);
  }
  return first;
}

}  // namespace vorn_native_audio::control
