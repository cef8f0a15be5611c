#include "native-audio/src/control/player.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>
#include <string>

#include "core/src/exported/helpers.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace bus = vorn_core::note_bus;

namespace {

bool strength(double value) noexcept { return std::isfinite(value) && value >= 0 && value <= 1; }
// Within a signed byte's keys, as the chord buttons read them: a pitch far
// below would sound at no frequency at all.
bool pitch_ok(double pitch) noexcept { return pitch >= -128 && pitch < 128; }
// The key a chord button sees: the pitch truncated into a signed byte.
std::int8_t key_of(double pitch) noexcept {
  return static_cast<std::int8_t>(std::isnan(pitch) ? 0.0 : std::clamp(std::trunc(pitch), -128.0, 127.0));
}

}  // namespace

Result<> Host::wake_volume_lanes(double velocity) {
  // Once, before the first audible live note over a standing loop, so the
  // mutes and automation already hold when it sounds.
  if (!(velocity > 0) || racks_.lanes_woken || !loop_ || !loop_->publication) return {};
  const vorn_core::looper::Mode state = loop_->publication->state;
  if (state != vorn_core::looper::Mode::Empty && state != vorn_core::looper::Mode::Paused) return {};
  racks_.lanes_woken = true;
  return sync_volume_lanes();
}

Result<> Host::prepare_live_audition() { return wake_volume_lanes(1.0); }

Result<> Host::player_on(double pitch, double velocity) {
  if (stopped()) return {};
  if (!pitch_ok(pitch) || !strength(velocity)) return std::unexpected(std::string(player::invalid_note));
  return player_on_normalized(pitch, vorn_velocity(1, velocity));
}

Result<> Host::player_on_normalized(double pitch, double velocity) {
  if (visuals_ && visuals_->fault()) return std::unexpected(std::string(*visuals_->fault()));
  if (stopped()) return {};
  if (!pitch_ok(pitch) || !strength(velocity)) return std::unexpected(std::string(player::invalid_note));
  if (velocity > 0)
    if (auto r = wake_volume_lanes(velocity); !r) return r;
  VORN_TRY(taken, chord_press(key_of(pitch), velocity));
  if (taken) return {};
  return bus_command(bus::PressNote{std::nullopt, std::nullopt, std::nullopt, bus::Owner::player(), pitch, velocity});
}

Result<> Host::positioned_on(double pitch, std::optional<double> x, std::optional<double> y, double velocity) {
  if (!pitch_ok(pitch) || !strength(velocity) || (x && !std::isfinite(*x)) || (y && !std::isfinite(*y)))
    return std::unexpected(std::string(player::invalid_desktop_note));
  if (stopped()) return {};
  if (velocity > 0)
    if (auto r = wake_volume_lanes(velocity); !r) return r;
  VORN_TRY(taken, chord_press(key_of(pitch), velocity));
  if (taken) return {};
  return bus_command(bus::PressNote{x, y, std::nullopt, bus::Owner::player(), pitch, velocity});
}

Result<> Host::player_off(double pitch) {
  VORN_TRY(clock, chord_clock());
  if (std::isfinite(pitch) && pitch >= 0 && pitch <= 255) {
    auto& outs = chords_->outs;
    outs.clear();
    if (chords_->performer.release(static_cast<std::uint8_t>(pitch), clock, outs) && !outs.empty()) {
      const vorn_core::chords::Outs taken = outs;
      return run_chords(taken);
    }
  }
  return bus_command(bus::ReleaseNote{std::nullopt, bus::Owner::player(), pitch});
}

Result<> Host::player_bend(double semitones) {
  if (!std::isfinite(semitones) || std::abs(semitones) > 48) return std::unexpected(std::string(player::invalid_bend));
  bus::BendNotes bend;
  bend.bend = semitones;
  for (int pitch = 0; pitch < 128; ++pitch)
    if (bus_.note_bus->voice_at(bus::Owner::player(), pitch)) bend.pitches.push_back(pitch);
  return bus_command(bend);
}

Result<> Host::player_drag(double pitch, std::uint32_t voice, double x, double y, double bend) {
  if (!pitch_ok(pitch) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(bend))
    return std::unexpected(std::string(player::invalid_drag));
  // A drag of a voice that has gone belongs to nobody.
  if (bus_.note_bus->voice_at(bus::Owner::player(), pitch) != voice) return {};
  return bus_command(bus::DragNote{voice, pitch, x, y, bend});
}

Result<> Host::release_player() {
  if (player_release_revision_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string(player::revision_exhausted));
  ++player_release_revision_;
  // Every step runs whatever an earlier one answered, so no note is left
  // sounding and no stale hold blocks a later chord; the first error is told.
  Result<> first{};
  const auto keep = [&](Result<> r) {
    if (!r && first) first = std::move(r);
  };
  if (const auto heard = std::exchange(audition_, std::nullopt))
    keep(bus_command(bus::ReleaseNote{std::nullopt, bus::Owner::loop(heard->track),
                                      static_cast<double>(heard->pitch)}));
  // The recall playback stops here once its host comes.
  {
    auto& outs = chords_->outs;
    outs.clear();
    chords_->performer.release_all(outs);
    const vorn_core::chords::Outs taken = outs;
    keep(run_chords(taken));
  }
  keep(bus_command(bus::ReleaseAll{true}));
  chords_->holds.fill(0);
  chords_->chord_notes.clear();
  keep(sound_document_now());
  return first;
}

Result<> Host::audition_on(vorn_base::TrackIndex track, double pitch, double strength_value) {
  if (track.value >= 6 || !pitch_ok(pitch) || !(pitch >= 0) || !strength(strength_value))
    return std::unexpected(std::string(player::invalid_audition));
  if (auto r = audition_off(); !r) return r;
  if (stopped()) return {};
  // A looper counting in, waiting or recording keeps the audition silent,
  // once a loop host exists.
  if (auto r = wake_volume_lanes(strength_value); !r) return r;
  audition_ = player::Audition{track, static_cast<std::uint8_t>(pitch)};
  return bus_command(bus::PressNote{std::nullopt, std::nullopt, std::nullopt,
                                    bus::Owner::loop(audition_->track), static_cast<double>(
                                        static_cast<std::uint8_t>(pitch)),
                                    vorn_velocity(7, strength_value)});
}

Result<> Host::audition_off() {
  const auto heard = std::exchange(audition_, std::nullopt);
  if (!heard) return {};
  return bus_command(bus::ReleaseNote{std::nullopt, bus::Owner::loop(heard->track),
                                      static_cast<double>(heard->pitch)});
}

Result<> Host::set_sustain(bool on) {
  if (sustain_sent_ == on) return {};
  if (!port_.commands().sustain(on)) return std::unexpected(std::string(player::sustain_full));
  sustain_sent_ = on;
  return {};
}

void Host::midi_event(const vorn_core::midi_input::NativeEvent& event) {
  if (visuals_)
    visuals_->publish(visual::Midi{event}, port_.shared()->position.load(std::memory_order_acquire),
                      control_seconds_);
}

}  // namespace vorn_native_audio::control
