// Moving older songs and the player's selection onto the stock suite, once
// all eleven suite instruments are installed: the built-ins and older preset
// ids have successors there, with preset controls that recreate their sound.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lf = vorn_core::loop_format;
namespace lp = vorn_core::looper;
namespace sel = vorn_core::instrument_selection;
namespace suite = vorn_instrument::suite;
using instrument_host::Choice;
using vorn_base::Result;

namespace player_controls {

// Yields a result only when the id has a successor and that successor's instrument is installed.
// Both misses give nullopt, so callers just leave the old instrument in place.
std::optional<suite::Migration> installed_migration(std::string_view id, const custom_host::Instruments& customs) {
  const auto migration = suite::migrate(id);
  if (!migration || !customs.has(migration->suite_id)) return std::nullopt;
  return migration;
}

// Rewrites the tracks in place and reports whether one moved, which lets adopt_suite drop its copy
// when there is nothing to load. Empty tracks and tracks without an installed successor keep their
// instrument and their controls.
bool migrate_document(lp::Document& document, const custom_host::Instruments& customs) {
  bool changed = false;
  for (std::size_t track = 0; track < document.instruments.size(); ++track) {
    auto& entry = document.instruments[track];
    if (!entry) continue;
    const auto migration = installed_migration(lp::instrument_text(*entry), customs);
    if (!migration) continue;
    entry = lp::instrument_id(migration->suite_id);
    if (!document.sound) document.sound = lp::Boxed<lf::SongSound>(lf::SongSound{});
    // The sound list may be shorter than the instrument list: with 2 sound entries and 5
    // instruments it grows to 5, which keeps the index below in range. A longer list is not cut.
    if (document.sound->tracks.size() < document.instruments.size())
      document.sound->tracks.resize(document.instruments.size());
    auto& controls = document.sound->tracks[track].controls;
    // Old controls are replaced, not merged, because they were set for the previous instrument.
    // The new set names the suite instrument it belongs to, the same field place_armed compares.
    if (migration->settings.empty()) {
      controls.reset();
    } else {
      lf::TrackControls presets;
      presets.instrument = std::string(migration->suite_id);
      for (const auto& [key, value] : migration->settings) presets.values[std::string(key)] = value;
      controls = std::move(presets);
    }
    changed = true;
  }
  if (!changed) return false;
  // A record made above can still be empty when the moved tracks had no settings. It is taken out
  // again, so such a song gains no blank sound block and keeps its version.
  if (document.sound->is_empty()) {
    (void)document.sound.take();
  } else if (document.version < 4) {
    // A song that now carries sound settings needs at least version 3: 1 becomes 3, 3 stays 3, and
    // 4 or higher never gets here.
    document.version = std::max<std::uint8_t>(document.version, 3);
  }
  return true;
}

}  // namespace player_controls

// One missing instrument is enough for false. adopt_suite then returns without marking itself
// done, so a later call looks again.
bool Host::suite_installed() const {
  return std::all_of(suite::ids.begin(), suite::ids.end(), [&](std::string_view id) { return custom_.instruments.has(id); });
}

// Answers only if a built-in is selected and its installed successor is the one asked about. The
// result is a snapshot of the built-in's stored sound, for opened_on_suite to put back after the
// switch.
std::optional<player_controls::SuiteOpening> Host::suite_opening(std::string_view successor, bool carry) {
  const auto* builtin = instruments_.player.builtin();
  if (!builtin) return std::nullopt;
  const auto migration = player_controls::installed_migration(vorn_dsp::instrument::id(*builtin), custom_.instruments);
  if (!migration || migration->suite_id != successor) return std::nullopt;
  // Filed under the successor's id before open_on_suite sends its Select, while sound_ is still
  // the built-in's.
  if (carry) instruments_.custom_sounds[std::string(successor)] = sound_;
  // The built-in's enum value doubles as its index into stored_sounds, so the two orders must stay
  // in step.
  const auto slot = static_cast<std::size_t>(*builtin);
  return player_controls::SuiteOpening{slot, instruments_.stored_sounds[slot]};
}

// The snapshot has to come first: once the command has run, the built-in may no longer be selected
// and its slot may hold something else.
Result<std::optional<player_controls::SuiteOpening>> Host::open_on_suite(std::string_view successor, bool carry) {
  auto opening = suite_opening(successor, carry);
  if (!opening) return std::nullopt;
  auto opened = instrument_command(sel::Select{std::string(successor)});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opening;
}

// Undoes whatever the switch wrote into the built-in's slot. settings_changed runs only when the
// slot really differs, so a switch that left it alone counts as no change; an empty opening is a
// success with nothing to do.
Result<> Host::opened_on_suite(const std::optional<player_controls::SuiteOpening>& opening) {
  if (!opening) return {};
  VORN_INVARIANT(opening->slot < instruments_.stored_sounds.size(), "a built-in sound slot is one of nine");
  auto& slot = instruments_.stored_sounds[opening->slot];
  if (slot == opening->sound) return {};
  slot = opening->sound;
  return settings_changed();
}

// Returns the migration it carried out, or nullopt when the selection is no built-in or has no
// installed successor. The order is fixed: snapshot and Select, then the player's own choice, then
// the restored slot, since either earlier step could alter it.
Result<std::optional<suite::Migration>> Host::switch_selection(bool carry) {
  const auto* builtin = instruments_.player.builtin();
  if (!builtin) return std::nullopt;
  const auto migration = player_controls::installed_migration(vorn_dsp::instrument::id(*builtin), custom_.instruments);
  if (!migration) return std::nullopt;
  VORN_TRY(opening, open_on_suite(migration->suite_id, carry));
  if (auto selected = select_instrument(Choice(instrument_host::Custom{std::string(migration->suite_id)})); !selected)
    return std::unexpected(std::move(selected.error()));
  if (auto put_back = opened_on_suite(opening); !put_back) return std::unexpected(std::move(put_back.error()));
  return migration;
}

Result<std::optional<suite::Migration>> Host::migrate_selection(bool carry) {
  VORN_TRY(migration, switch_selection(carry));
  if (migration) place_armed(*migration, carry);
  return migration;
}

// Gives the armed track the preset controls that go with the new instrument. It returns nothing: a
// refusal is reported as an event and does not fail the switch that has already happened.
void Host::place_armed(const suite::Migration& migration, bool carry) {
  // The armed number is capped at 5, so 7 would become 5; without a loop or a publication track 0
  // is used.
  const std::size_t track =
      loop_ && loop_->publication ? static_cast<std::size_t>(std::min<std::uint64_t>(loop_->publication->armed, 5)) : 0;
  if (!carry || migration.settings.empty()) return;
  // Controls that already name this suite instrument win over the presets, so running this again
  // does not overwrite them.
  if (const auto stored = live_track_controls(vorn_base::TrackIndex{track});
      stored && stored->instrument == migration.suite_id)
    return;
  std::vector<std::pair<std::string, double>> values;
  for (const auto& [key, value] : migration.settings) values.emplace_back(std::string(key), value);
  if (auto placed = set_track_controls(vorn_base::TrackIndex{track}, values); !placed) {
    vorn_base::json::Value intent = vorn_base::json::Value::object();
    intent["kind"] = "suite-controls";
    intent["track"] = static_cast<std::uint64_t>(track);
    vorn_base::json::Value record = vorn_base::json::Value::object();
    record["intent"] = std::move(intent);
    record["status"] = placed.error();
    event(std::move(record));
  }
}

// Safe to call on each pump: it leaves at once when stopped, not admitted, already adopted or
// short of an instrument. An error on the way returns before the flag is set.
Result<> Host::adopt_suite() {
  if (stopped() || !instruments_.suite_adoption_admitted || instruments_.suite_adopted) return {};
  if (!suite_installed()) return {};
  const auto busy = [&] {
    // Relies on the order of the Phase values: CountIn and those after it count as busy. The song
    // is then not reloaded, and only tracks past those in use can still move, in the last step.
    return loop_ && loop_->publication && loop_->publication->phase >= lp::Phase::CountIn;
  };
  // The song's document: migrated on a copy, kept when something moved.
  std::optional<lp::Document> migrated;
  if (loop_ && loop_->document && *loop_->document && !busy()) {
    // Working on a copy leaves the song untouched if switching the selection fails before the
    // Load.
    lp::Document copy = **loop_->document;
    if (player_controls::migrate_document(copy, custom_.instruments)) migrated = std::move(copy);
  }
  // A fresh session on the default rhodes starts on the piano instead.
  bool carry = instruments_.carry_sound_to_suite;
  const auto* builtin = instruments_.player.builtin();
  // Fresh means no settings revision since the baseline, nothing playable in the loop and no voice
  // held. With the player set to the piano, switch_selection looks up the piano's successor, and
  // clearing carry keeps the Rhodes sound and the preset controls off it.
  if (carry && settings_baseline_ && *settings_baseline_ == settings_revision_ && builtin &&
      *builtin == vorn_dsp::instrument::Instrument::Rhodes && loop_ && loop_->document && loop_->publication &&
      !loop_->publication->playable && !busy() && bus_.note_bus->held_voices() == 0) {
    instruments_.last_builtin = vorn_dsp::instrument::Instrument::Piano;
    instruments_.player = Choice(instrument_host::Builtin{vorn_dsp::instrument::Instrument::Piano});
    carry = false;
  }
  VORN_TRY(migration, switch_selection(carry));
  if (migrated) {
    auto loaded = loop_command(lp::Command::Load{std::move(*migrated), {}});
    if (!loaded) return std::unexpected(std::move(loaded.error()));
  }
  // Comes after the Load, so the check for existing controls is made once the migrated song has
  // gone in.
  if (migration) place_armed(*migration, carry);
  if (loop_ && loop_->document && loop_->publication) {
    const auto in_use = loop_->publication->tracks_in_use;
    // The moves are gathered first because SetInstrument may change the document this loop is
    // reading.
    std::vector<std::pair<std::size_t, std::string_view>> moves;
    if (const auto& document = *loop_->document; document && in_use) {
      // The count serves as the first unused index: with 2 tracks in use, the walk starts at track
      // 2. Without a count no track moves here.
      for (std::size_t track = *in_use; track < document->instruments.size(); ++track) {
        const auto& entry = document->instruments[track];
        if (!entry) continue;
        if (const auto m = player_controls::installed_migration(lp::instrument_text(*entry), custom_.instruments))
          moves.emplace_back(track, m->suite_id);
      }
    }
    for (const auto& [track, successor] : moves) {
      auto set = loop_command(lp::Command::SetInstrument{static_cast<double>(track), lp::instrument_id(successor)});
      if (!set) return std::unexpected(std::move(set.error()));
    }
  }
  // Only once everything above went through: a transient refusal is tried
  // again on the next pump, and every step is idempotent.
  instruments_.suite_adopted = true;
  return {};
}

}  // namespace vorn_native_audio::control
