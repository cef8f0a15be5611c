/*
 * Turns the chord performer's answers into notes of the live player on the note bus. Each gesture,
 * tick or settings change takes a fresh clock from `chord_clock`, clears the reused output list,
 * lets the performer fill it, and runs the entries in order before publishing the face. A start
 * within the live lead goes to the bus at once, and a later one is scheduled under its step's
 * owner, with a voice built ahead where there is room. `chord_notes` records which pitches each
 * step holds and `holds` counts them per pitch across steps, so a pitch shared by two chords is
 * released with the last hold on it.
 */
#include "native-audio/src/control/chords_host.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/src/overloaded.h"
#include "native-audio/src/control/bus_host.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace bus = vorn_core::note_bus;
namespace chords = vorn_core::chords;

namespace chords_host {

vorn_core::transport::Owner owner(std::uint32_t step) { return vorn_core::transport::Owner("chord:" + std::to_string(step)); }

}  // namespace chords_host

namespace {

using vorn_base::Overloaded;

// A chord note's pitch byte; the counters index its low 7 bits.
std::uint8_t byte_of(double pitch) noexcept {
  // The conversion drops the fraction, so 60.7 gives 60. NaN and both infinities give 0, because
  // casting them to an integer would be undefined.
  return static_cast<std::uint8_t>(std::isfinite(pitch) ? std::clamp(pitch, 0.0, 255.0) : 0.0);
}
// Masking keeps the index inside the 128-entry arrays: byte 200 lands on 72, and so shares its
// counter with pitch 72.
std::size_t index_of(double pitch) noexcept { return byte_of(pitch) & 127u; }

// The counter before it went down; it never goes below 0.
std::uint16_t lower(std::uint16_t& holds) noexcept {
  // Callers test the returned value, not the new one: a return of 2 means another hold remains,
  // while 1 or 0 means nothing holds the pitch any more.
  const std::uint16_t before = holds;
  if (holds > 0) --holds;
  return before;
}

}  // namespace

Result<chords::ChordClock> Host::chord_clock() {
  chords::ChordClock clock;
  // Without a loop host no loop plays and no gesture carries a time.
  clock.now = now();
  clock.lead = live_lead();
  clock.tempo = 100.0;
  if (!loop_) return clock;
  // A failed beat query fails the whole clock, so the performer is never asked with half a clock.
  VORN_TRY(beat, loop_beat());
  clock.beat = beat;
  clock.tempo = loop_->tempo;
  // The gesture's own time, while the output clock can place it and it is
  // no more than a second old: a chord struck late still sounds from now,
  // but it is recorded where it was played.
  if (const auto at = loop_begin_time()) {
    clock.gesture_valid = true;
    clock.gesture = *at;
  }
  return clock;
}

// False means the performer took no part in the press, either because chords are off or because it
// answered with nothing. True is returned only once its whole answer has been carried out.
Result<bool> Host::chord_press(std::int8_t key, double velocity) {
  const auto& settings = chords_->performer.settings();
  if (!settings.shown && !settings.key_mode) return false;
  VORN_TRY(clock, chord_clock());
  auto& outs = chords_->outs;
  outs.clear();
  (void)chords_->performer.press(static_cast<std::uint8_t>(key), clock, velocity, outs);
  if (outs.empty()) return false;
  if (visuals_)
    visuals_->publish(visual::VoiceRefused{static_cast<double>(key), bus::Owner::player()},
                      port_.shared()->position.load(std::memory_order_acquire), control_seconds_);
  // The copy keeps the list being walked apart from `chords_->outs`, which each entry point clears
  // before asking the performer again.
  const chords::Outs taken = outs;
  if (auto r = run_chords(taken); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Result<> Host::chord_low(std::uint8_t key, bool down) {
  VORN_TRY(clock, chord_clock());
  auto& outs = chords_->outs;
  outs.clear();
  chords_->performer.low(key, down, clock, outs);
  const chords::Outs taken = outs;
  return run_chords(taken);
}

Result<> Host::chord_plate(std::uint8_t button, bool down, bool tap) {
  VORN_TRY(clock, chord_clock());
  auto& outs = chords_->outs;
  outs.clear();
  chords_->performer.plate(button, down, tap, clock, outs);
  const chords::Outs taken = outs;
  return run_chords(taken);
}

Result<> Host::chords_tick() {
  if (stopped() || !chords_->performer.cycling()) return {};
  VORN_TRY(clock, chord_clock());
  auto& outs = chords_->outs;
  outs.clear();
  chords_->performer.tick(clock, outs);
  // A cycling step's few notes are run from the reused list in place.
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // The entry is copied and the size read again each round, so a change to the shared list while
    // a note runs leaves no dangling reference.
    const chords::Out out = outs[i];
    if (auto r = run_chord(out); !r) return r;
  }
  return publish_face();
}

Result<> Host::configure_chords(const chords::Settings& settings) {
  VORN_TRY(clock, chord_clock());
  auto& outs = chords_->outs;
  outs.clear();
  chords_->performer.configure(settings, clock, outs);
  const chords::Outs taken = outs;
  return run_chords(taken);
}

// The first failure ends the run: later entries are dropped and the face is not published.
Result<> Host::run_chords(const chords::Outs& outs) {
  for (const chords::Out& out : outs)
    if (auto r = run_chord(out); !r) return r;
  return publish_face();
}

Result<> Host::run_chord(const chords::Out& out) {
  return std::visit(
      Overloaded{
          [&](const chords::On& on) -> Result<> {
            const double audio = now();
            const double horizon = audio + live_lead() + 0.000001;
            const double pitch = static_cast<double>(on.note);
            // The performer's velocities lie in 0…1; anything else is held to
            // that range here, so no voice is asked for with a value it refuses.
            const double velocity = std::isnan(on.velocity) ? 0.0 : std::clamp(on.velocity, 0.0, 1.0);
            // A start that is not a number has no later time to wait for.
            if (!(on.at > horizon)) return chord_note_on(on.id, pitch, std::nullopt, velocity, on.played);
            // Stays empty when the start is too near, endless, or finds no free capacity; the note
            // is then scheduled without a voice and the bus gets none with the press.
            std::optional<std::uint32_t> voice;
            // An endless start builds nothing ahead: the schedule refuses its time.
            if (std::isfinite(on.at) && on.at > audio + 0.002 && voice_capacity_available()) {
              const std::uint64_t frames = port_.shared()->device_frames.load(std::memory_order_relaxed);
              const double spare = static_cast<double>(frames > 256 ? frames - 256 : 0);
              // The earliest moment a prepared voice may start: whatever the device buffer holds
              // beyond 256 frames, plus 12 ms. With 512 frames at 48000 Hz that is 256 / 48000 +
              // 0.012, about 17.3 ms from now; at 256 frames or fewer it is 12 ms. The rate is
              // held to at least 1 to avoid dividing by zero.
              const double earliest =
                  audio + spare / static_cast<double>(std::max<std::uint32_t>(sample_rate_, 1)) + 0.012;
              const double start = std::isnan(earliest) ? on.at : std::max(on.at, earliest);
              VORN_TRY(id, build_voice_with(instruments_.player, bus::Owner::player(), pitch, velocity, start, 1.0));
              voice = id;
            }
            // The note keeps its own time `on.at` even if the voice was given a later start. The
            // step's owner lets `End` cancel it before it is due.
            return schedule_owned(on.at, pending::ChordNoteOn{on.id, pitch, velocity, on.played, voice},
                                  chords_host::owner(on.id));
          },
          [&](const chords::Off& off) -> Result<> {
            return schedule_owned(off.at, pending::ChordNoteOff{off.id, static_cast<double>(off.note), off.played},
                                  chords_host::owner(off.id));
          },
          [&](const chords::End& end) -> Result<> {
            // Cancelling comes first, so that a start still waiting in the schedule cannot add a
            // hold after the step's notes are let go.
            if (auto r = cancel_source(chords_host::owner(end.id), now()); !r) return r;
            const auto found = chords_->chord_notes.find(end.id);
            if (found == chords_->chord_notes.end()) return {};
            // The list is taken out and its entry erased before any bus command runs, so the step
            // no longer counts as holding notes even if a release fails partway.
            const std::vector<std::uint8_t> pitches = std::move(found->second);
            chords_->chord_notes.erase(found);
            for (const std::uint8_t pitch : pitches) {
              if (lower(chords_->holds[pitch & 127]) <= 1)
                if (auto r = bus_command(bus::ReleaseNote{std::nullopt, bus::Owner::player(), static_cast<double>(pitch)});
                    !r)
                  return r;
            }
            return {};
          },
          [&](const chords::Release& release) -> Result<> {
            // A pitch that some step still holds is left sounding; its release comes when the last
            // hold goes.
            if (chords_->holds[release.note & 127] != 0) return {};
            return bus_command(bus::ReleaseNote{std::nullopt, bus::Owner::player(), static_cast<double>(release.note)});
          },
      },
      out);
}

Result<> Host::publish_face() {
  chords::Face face = chords_->performer.face();
  // An unchanged face is not sent again, so ticking costs the page nothing between changes.
  if (chords_->face && *chords_->face == face) return {};
  chords_->face = face;
  if (visuals_)
    visuals_->publish(visual::Chord{std::move(face)}, port_.shared()->position.load(std::memory_order_acquire),
                      control_seconds_);
  return {};
}

Result<> Host::chord_note_on(std::uint32_t step, double pitch, std::optional<std::uint32_t> voice, double velocity,
                             double capture) {
  // Runs before the hold is counted, so a failure here leaves the chord's records as they were.
  if (velocity > 0)
    if (auto r = wake_volume_lanes(velocity); !r) return r;
  const std::size_t at = index_of(pitch);
  // The counter stops at 65535 instead of wrapping to 0, which would make a held pitch look free.
  if (chords_->holds[at] != std::numeric_limits<std::uint16_t>::max()) ++chords_->holds[at];
  chords_->chord_notes[step].push_back(byte_of(pitch));
  chords_->capture_at = capture;
  auto pressed = bus_command(bus::PressNote{std::nullopt, std::nullopt, voice, bus::Owner::player(), pitch, velocity});
  // Reset before the result is looked at, so a failed press cannot leave its time behind for a
  // later note.
  chords_->capture_at.reset();
  if (!pressed) return pressed;
  const auto sounding = bus_.note_bus->voice_at(bus::Owner::player(), pitch);
  const chords_host::Sounding before = chords_->voices[at];
  chords_->voices[at] = chords_host::Sounding{sounding.has_value(), sounding.value_or(0)};
  // When the pitch was already sounding and the bus now has another voice there, or none, the
  // earlier voice would ring on with nobody to release it. It is stopped here, but only if the
  // session still knows it as held.
  if (before.found && (!sounding || *sounding != before.voice)) {
    bool playing = false;
    if (const auto view = session_->get(before.voice)) playing = (*view)->held();
    if (playing) return voice_command(before.voice, vorn_audio_control::session::VoiceRequest::stop());
  }
  return {};
}

Result<> Host::chord_note_off(std::uint32_t step, double pitch, double capture) {
  const auto found = chords_->chord_notes.find(step);
  if (found == chords_->chord_notes.end()) return {};
  auto& pitches = found->second;
  // Takes out one entry only: a step that struck the same pitch twice needs two note-offs. A pitch
  // the step does not hold changes no counter.
  const auto held = std::find(pitches.begin(), pitches.end(), byte_of(pitch));
  if (held == pitches.end()) return {};
  const std::uint8_t byte = *held;
  *held = pitches.back();
  // The last entry has filled the gap, so order is not kept; that is why the byte was copied out
  // before being overwritten.
  pitches.pop_back();
  if (lower(chords_->holds[byte & 127]) > 1) return {};
  chords_->capture_at = capture;
  auto released = bus_command(bus::ReleaseNote{std::nullopt, bus::Owner::player(), pitch});
  chords_->capture_at.reset();
  return released;
}

}  // namespace vorn_native_audio::control
