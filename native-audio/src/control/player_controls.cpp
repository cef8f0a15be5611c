/*
 * Sorts the six tracks by how they play their instrument and carries stored pad and knob values
 * from the song to the renderer. The sorting is worked out anew on each call from the loop's
 * assignments, its publication, the custom instrument set and the song's track sounds, so nothing
 * here has to be invalidated when one of them changes. A control change is checked, stored and
 * marked for saving, and only then sent on: to the plan chains, to the track sound macros and last
 * to the live queue.
 */
#include "native-audio/src/control/player_controls.h"

#include <memory>
#include <string>
#include <utility>

#include "base/src/invariant.h"
#include "instrument/src/compile/instrument.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "sound-core/src/controls.h"

namespace vorn_native_audio::control {

namespace lf = vorn_core::loop_format;
using player_controls::PlayKind;
using player_controls::TrackPlays;
using vorn_instrument::set::InstrumentSet;

// Falls back to the player's own instrument when there is no loop, the track has no id or lies
// past the list, or the id does not parse, so a caller always gets a usable choice.
instrument_host::Choice Host::track_choice(vorn_base::TrackIndex track) const {
  if (loop_ && loop_->instrument_ids && track.value < loop_->instrument_ids->size())
    if (const auto& id = (*loop_->instrument_ids)[track.value])
      if (auto choice = instrument_host::Choice::from_id(*id)) return *choice;
  return instruments_.player;
}

Result<TrackPlays> Host::track_plays() {
  TrackPlays plays;
  const bool open = loop_open();
  // Null both without an open loop and before anything is published; the tests below then see no
  // audio track, no rack units and zero notes.
  const vorn_core::looper::Publication* publication = open && loop_->publication ? &*loop_->publication : nullptr;
  for (std::size_t t = 0; t < plays.size(); ++t) {
    if (!open) {
      plays[t].choice = instruments_.player;
      continue;
    }
    // The selection does not ask the looper for a track's instrument yet;
    // the loop's own assignment is what the track plays.
    plays[t].choice = track_choice(vorn_base::TrackIndex{t});
  }
  // Which tracks play a custom instrument that carries a chain of its own.
  std::array<bool, 6> own_chain{};
  bool any_custom = false;
  for (const auto& play : plays) any_custom = any_custom || play.choice.custom() != nullptr;
  if (any_custom) {
    custom_.instruments.read([&](const InstrumentSet& set) {
      for (std::size_t t = 0; t < plays.size(); ++t) {
        const std::string* id = plays[t].choice.custom();
        if (id == nullptr) continue;
        // An id the set does not know leaves the flag false, so its track is treated like one
        // whose instrument has no chain.
        const auto* custom = set.custom(*id);
        own_chain[t] = custom != nullptr && custom->instrument.chain.has_value();
      }
    });
  }
  for (std::size_t t = 0; t < plays.size(); ++t) {
    const bool audio = publication != nullptr && t < publication->tracks.size() &&
                       publication->tracks[t].kind == lf::TrackKind::Audio;
    const bool units = publication != nullptr && publication->racks && t < publication->racks->tracks.size() &&
                       publication->racks->tracks[t] && !publication->racks->tracks[t]->units.empty();
    const bool shaped = t < sound_host_.song.tracks.size() && sound_host_.song.tracks[t].shapes_sound();
    // The order decides: an audio track stays Audio even if it also has a shaped sound, and a
    // shaped sound wins over rack units.
    if (audio) {
      plays[t].play_kind = PlayKind::Audio;
    } else if (shaped) {
      plays[t].play_kind = PlayKind::OwnSound;
    } else if (!units) {
      plays[t].play_kind = PlayKind::Plain;
    } else {
      // Rack units on an instrument with its own chain need a separate copy, since the shared
      // chain also serves other tracks.
      plays[t].play_kind = own_chain[t] ? PlayKind::Separate : PlayKind::OwnSound;
    }
  }
  if (!open) return plays;
  // One plan chain per instrument: the lowest plain track with notes leads
  // it, else the lowest plain track; the others play their own copy.
  const auto notes = [&](std::size_t t) -> std::uint64_t {
    return publication != nullptr && t < publication->tracks.size() ? publication->tracks[t].notes : 0;
  };
  std::array<std::optional<std::size_t>, 6> leaders{};
  for (std::size_t t = 0; t < plays.size(); ++t) {
    // Tracks without an own chain get no leader, so any number of them may stay Plain on the same
    // instrument.
    if (plays[t].play_kind != PlayKind::Plain || !own_chain[t]) continue;
    std::optional<std::size_t> with_notes;
    std::optional<std::size_t> first;
    for (std::size_t u = 0; u < plays.size(); ++u) {
      if (plays[u].play_kind != PlayKind::Plain || !(plays[u].choice == plays[t].choice)) continue;
      if (!first) first = u;
      if (!with_notes && notes(u) != 0) with_notes = u;
    }
    // If tracks 0, 2 and 5 are plain on one instrument and only 2 and 5 have notes, first is 0 and
    // with_notes is 2, so 2 leads and 0 and 5 become Separate. With no notes anywhere, 0 leads.
    leaders[t] = with_notes ? with_notes : first;
  }
  for (std::size_t t = 0; t < plays.size(); ++t)
    if (leaders[t] && *leaders[t] != t) plays[t].play_kind = PlayKind::Separate;
  return plays;
}

Result<> Host::sync_plan_chains() {
  // Only slots that hold the set's current version of their instrument.
  std::array<bool, custom_host::slot_count> ready{};
  bool any = false;
  custom_.instruments.read([&](const InstrumentSet& set) {
    for (std::size_t s = 0; s < custom_host::slot_count; ++s) {
      const auto& bound = custom_.slots[s].bound;
      if (!bound) continue;
      const auto* custom = set.custom(bound->id);
      // Both the slot number and the version must match: a slot bound at generation 4 is passed
      // over once the set holds sequence 5, so controls are not computed against an outdated
      // definition.
      ready[s] = custom != nullptr && custom->installed && *custom->installed == s &&
                 custom->sequence == bound->generation;
      any = any || ready[s];
    }
  });
  if (!any) return {};
  VORN_TRY(plays, track_plays());
  const vorn_base::ProcessSpec process = process_spec();
  for (std::size_t s = 0; s < custom_host::slot_count; ++s) {
    if (!ready[s]) continue;
    custom_host::Slot& slot = custom_.slots[s];
    const custom_host::BoundVersion& bound = *slot.bound;
    // The defaults stand when no plain track plays this instrument.
    vorn_instrument::compile::ControlValues controls = bound.instrument->default_controls();
    for (std::size_t t = 0; t < plays.size(); ++t) {
      const std::string* id = plays[t].choice.custom();
      if (plays[t].play_kind != PlayKind::Plain || id == nullptr || *id != bound.id) continue;
      controls = vorn_sound_core::controls::controls_on_track(bound.id, *bound.instrument,
                                                              sound_host_.song.tracks[t].controls);
      // With an open loop at most one plain track is left per instrument with a chain, its leader.
      // Without one no leader is chosen, and the lowest plain track decides.
      break;
    }
    // The buffer is shared by all slots, and everything in it is sent below under this slot's
    // number and generation, so it starts empty for each.
    plan_batches_.clear();
    slot.chain.sync(*bound.instrument, bound.generation, controls, plan_batches_, process);
    for (const auto& batch : plan_batches_) {
      if (auto sent = send_mixer(vorn_audio_render::mixing::PlanChainParams{s, bound.generation, batch}); !sent)
        return sent;
    }
  }
  return {};
}

Result<player_controls::TrackDefinition> Host::track_definition(vorn_base::TrackIndex track) {
  player_controls::TrackDefinition out;
  if (!loop_open()) {
    out.choice = instruments_.player;
  } else {
    out.choice = track_choice(track);
  }
  if (const std::string* id = out.choice.custom()) {
    out.definition = custom_.instruments.read(
        [&](const InstrumentSet& set) -> std::shared_ptr<const vorn_instrument::compile::CompiledInstrument> {
          const auto* custom = set.custom(*id);
          if (custom == nullptr) return nullptr;
          // The definition is copied inside the read, so the caller's pointer stays valid after
          // the read ends, whatever then happens to the set.
          return std::make_shared<const vorn_instrument::compile::CompiledInstrument>(custom->instrument);
        });
  }
  return out;
}

Result<> Host::set_track_controls(vorn_base::TrackIndex track, const std::vector<std::pair<std::string, double>>& values) {
  // Must come first, because the track number indexes the song's tracks directly further down.
  if (track.value >= sound::track_count) return std::unexpected(std::string("There is no such track."));
  VORN_TRY(found, track_definition(track));
  if (!found.definition) return std::unexpected(std::string(player_controls::no_controls));
  const std::string id(found.choice.id());
  // Works from the stored controls and the requested values; on an error the stored ones are left
  // as they were.
  auto moved = vorn_sound_core::controls::moved_controls(id, *found.definition,
                                                         sound_host_.song.tracks[track.value].controls, values);
  if (!moved) return std::unexpected(std::move(moved.error()));
  sound_host_.set_track_controls(track.value, std::move(*moved));
  // The save is due whatever follows: the new controls stay stored.
  sound_host_.schedule_document(now());
  // An error from here on reports that the sound was not fully updated, not that the change was
  // rejected.
  if (auto r = sync_plan_chains(); !r) return r;
  if (auto r = sync_track_sound_macros(); !r) return r;
  return send_live_controls(track, id, *found.definition);
}

Result<> Host::send_live_controls(vorn_base::TrackIndex track, std::string_view id,
                                  const vorn_instrument::compile::CompiledInstrument& definition) {
  // Without a status there is no slot to address, which counts as success: the values are already
  // stored.
  const auto status = custom_status(id);
  if (!status) return {};
  const auto values =
      vorn_sound_core::controls::controls_on_track(id, definition, sound_host_.song.tracks[track.value].controls);
  if (!port_.commands().live(status->slot, track, values))
    return std::unexpected(std::string(player_controls::live_queue_full));
  // Counts only commands the queue accepted.
  ++commands_sent_;
  return {};
}

}  // namespace vorn_native_audio::control
