// The one door of looper commands: the host-side work around the looper's
// run (recall, MIDI-out releases, settings that follow moved tracks) and the
// refresh of the loop view after it.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
namespace mixer = vorn_core::mixer;
using C = lp::Command;

namespace {

// True when the command's kind is one of the listed alternatives; the fold tries them in turn and
// stops at the first match.
template <class... K>
bool is(const lp::Command& command) {
  return (std::holds_alternative<K>(command.kind) || ...);
}

// The looper declined: its one-flag answer came back clear.
bool answered_no(const lp::Response& response) {
  // A response that carries no flag, such as Done, is neither a no nor a yes, so this is not the
  // opposite of answered_yes. Use this one where only a refusal should hold work back, and
  // answered_yes where the change must be confirmed.
  const auto* flag = std::get_if<lp::Response::Flag>(&response.kind);
  return flag && !flag->value;
}

bool answered_yes(const lp::Response& response) {
  const auto* flag = std::get_if<lp::Response::Flag>(&response.kind);
  return flag && flag->value;
}

// What a track without settings of its own takes: a neutral strip and the
// input at its defaults.
const loop_host::PlaceSettings neutral{mixer::Strip{0.0, 0.0, 0.0, 0.0, 0.0}, audio_tracks::TrackAudio{}};

}  // namespace

// One bit per muted channel, as pack_mutes lays them out; 0 without a looper, so its absence reads
// as nothing muted.
std::uint16_t Host::loop_mute_mask() const {
  if (!loop_) return 0;
  return midi_output::pack_mutes(loop_->looper.mixer_mutes());
}

// Replaces gone library ids in place with the piano, then validates the document as it will be
// loaded.
Result<> Host::repair_loaded_loop(lp::Document& document) {
  // Old instrument and suite ids are brought up to date once documents migrate.
  const std::size_t entries = document.instruments.size();
  // Entries past the tracks in use are repaired but not reported: with 3 tracks and 8 entries, 0
  // to 2 can add to the missing list and 3 to 7 change silently. Without a track count every entry
  // counts as in use.
  const std::size_t limit = document.tracks ? std::min(*document.tracks, entries) : entries;
  for (std::size_t i = 0; i < entries; ++i) {
    auto& entry = document.instruments[i];
    // An empty entry has nothing to replace, and text that is not valid UTF-16 is left for the
    // validation below rather than converted.
    if (!entry || !loop_host::valid_utf16(*entry)) continue;
    std::string id = lp::instrument_text(*entry);
    if (!library_instrument_gone(id)) continue;
    // The old id was copied to `id` first, so it can still be reported after the entry is
    // overwritten.
    entry = lp::instrument_id("vorn-piano");
    // Only tracks in use are the player's loss to be told about.
    if (i < limit && std::find(library_.missing.begin(), library_.missing.end(), id) == library_.missing.end())
      library_.missing.push_back(std::move(id));
  }
  return validate_loop_document(document);
}

// Works in three stages: checks that may still refuse the command, the looper's run, then the
// follow-ups that bring mixer, audio tracks, view and click into line. An error means the looper
// did not complete the command; later trouble travels as the notice.
Result<loop_host::Ran> Host::loop_command(lp::Command command) {
  // The document is changed inside the command itself, before the command is moved into the
  // looper. Migration goes before the repair, so the repair judges the ids that migration leaves.
  if (auto* load = std::get_if<C::Load>(&command.kind)) {
    // Once the suite is adopted, every song loads onto it.
    if (instruments_.suite_adopted) (void)player_controls::migrate_document(load->document, custom_.instruments);
    if (auto repaired = repair_loaded_loop(load->document); !repaired) return std::unexpected(std::move(repaired.error()));
  }
  // A SetInstrument without an instrument has nothing to check and goes through.
  if (const auto* set = std::get_if<C::SetInstrument>(&command.kind); set && set->instrument)
    if (auto checked = loop_host::validate_loop_instrument(*set->instrument); !checked) return std::unexpected(std::move(checked.error()));
  if (const auto* keep = std::get_if<C::KeepPhrase>(&command.kind))
    if (auto checked = loop_host::validate_loop_instrument(keep->instrument); !checked) return std::unexpected(std::move(checked.error()));
  // Marked before the run, so the flag stands even when the looper then declines or fails.
  if (is<C::Undo, C::Redo, C::Clear, C::Load, C::AddTrack, C::RemoveTrack, C::RemoveTrackAt, C::SetInstrument,
         C::KeepPhrase>(command)) {
    if (!loop_) return std::unexpected(std::string("No native looper."));
    loop_->instruments_changed = true;
  }
  // A disallowed audio recording ends here as a plain Done without a notice: the looper never sees
  // it, and the caller gets no error.
  if (!audio_record_allowed(command)) return loop_host::Ran{lp::Response{lp::Response::Done{}}, std::nullopt};  // audio tracks
  // A recording or a new loop ends the review of recent playing.
  if (is<C::Record, C::Stop, C::Clear, C::Load>(command)) if (auto checked = stop_recall(); !checked) return std::unexpected(std::move(checked.error()));
  if (is<C::Locate>(command) && midi_out_) queue_midi_out(midi_output::Mutes{midi_output::drum_bit});

  // Whatever the follow-ups need to know about the command is read here, because the run takes the
  // command by move. The track count must also be the one from before the run.
  const bool stop_like = is<C::Stop, C::Clear, C::Load>(command);
  const bool clears = is<C::Clear, C::Load>(command);
  const bool adds_track = is<C::AddTrack>(command);
  const std::uint64_t in_use = loop_ && loop_->publication ? loop_->publication->tracks_in_use.value_or(0) : 0;
  const auto* at = std::get_if<C::RemoveTrackAt>(&command.kind);
  // With 4 tracks in use, RemoveTrackAt 3 drops the last one. The test for more than 0 keeps the
  // unsigned subtraction from wrapping.
  const bool drops_last = is<C::RemoveTrack>(command) || (at && in_use > 0 && at->track == static_cast<double>(in_use - 1));
  const bool syncs_lanes = is<C::Mute, C::Solo, C::Clear, C::Load, C::Undo, C::Redo>(command);
  auto ran = run_loop(std::move(command));

  // Releases all 16 mask bits unless the looper declined; an answer without a flag counts as
  // carried out.
  if (ran && stop_like && !answered_no(*ran) && midi_out_) queue_midi_out(midi_output::Mutes{0xFFFF});
  if (midi_out_) {
    const std::uint16_t mask = loop_mute_mask();
    // Only channels muted since the last pass are released: mask 0b0110 after 0b0010 sends 0b0100.
    // Storing the whole mask afterwards drops unmuted bits, so muting such a channel again sends
    // its release again. This happens before the run's error is returned, so a failed run is
    // followed too.
    const std::uint16_t newly = static_cast<std::uint16_t>(mask & ~released_mutes_);
    if (newly != 0) queue_midi_out(midi_output::Mutes{newly});
    released_mutes_ = mask;
    midi_mutes_ = mask;
  }
  if (!ran) return std::unexpected(std::move(ran.error()));

  // From here the looper's change stands: a failing follow-up is the
  // answer's notice, never the command's failure, or the page would retry
  // a command that happened.
  std::optional<std::string> notice;
  // Keeps the first failure only; the steps after it still run.
  const auto note = [&](Result<> r) {
    if (!r && !notice) notice = std::move(r.error());
  };
  if (clears && !answered_no(*ran)) {
    restart_volume_clock();
    note(stop_recall());
    recall_memory_.clear();
  }
  // A confirmed new track is the last one in use, so with 3 tracks now in use the piano goes to
  // index 2. The test for a count other than 0 guards both the subtraction and the dereference.
  if (adds_track && answered_yes(*ran) && custom_.instruments.has("vorn-piano") && loop_ && loop_->publication &&
      loop_->publication->tracks_in_use.value_or(0) != 0) {
    const double track = static_cast<double>(*loop_->publication->tracks_in_use - 1);
    // Goes straight to run_loop, not back through loop_command, so the follow-ups below run once
    // for both changes.
    auto set = run_loop(C::SetInstrument{track, lp::instrument_id("vorn-piano")});
    if (!set) note(std::unexpected(std::move(set.error())));
  }
  // The publication already holds the count after the removal, which equals the dropped track's
  // index: from 4 tracks to 3, track 3 is forgotten.
  if (drops_last && answered_yes(*ran) && audio_tracks_ && loop_ && loop_->publication && loop_->publication->tracks_in_use)
    audio_tracks_->forget_track(static_cast<std::size_t>(*loop_->publication->tracks_in_use));  // audio tracks
  note(follow_track_moves());
  note(follow_audio_take());  // audio tracks

  // Taken on both sides of the refresh so that settings_changed runs only when the loop flag
  // flipped. Without a looper or snapshot, looping counts as on.
  const bool looping_before = !loop_ || !loop_->snapshot || loop_->snapshot->publication.loop;
  note(refresh_loop());
  if (syncs_lanes) note(sync_volume_lanes());
  note(sync_drum_kit());
  note(sync_drum_samples());
  const bool looping_after = !loop_ || !loop_->snapshot || loop_->snapshot->publication.loop;
  if (looping_before != looping_after) note(settings_changed());
  note(refresh_click());
  return loop_host::Ran{std::move(*ran), std::move(notice)};
}

// Gathers the strip and input at each place, lets track_places work out from the track ids what
// moved, and writes the result back. Settling comes last, so a refused mixer change returns before
// the new order is settled.
Result<> Host::follow_track_moves() {
  if (!loop_ || !loop_->publication) return {};
  const std::vector<std::uint64_t> ids = loop_->publication->track_ids;
  if (ids.empty()) return {};
  const std::vector<mixer::Strip>& strips = mixer_.strips();
  // Only the tracks' strips move with them; the drums' and the master's stay.
  const std::size_t track_strips = std::min(strips.size(), loop_host::tracks);
  std::vector<loop_host::PlaceSettings> settings;
  settings.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    loop_host::PlaceSettings place{i < track_strips ? strips[i] : neutral.strip, std::nullopt};
    if (audio_tracks_ && i < audio_tracks::tracks) place.input = audio_tracks_->inputs()[i];
    settings.push_back(std::move(place));
  }
  const auto moved = loop_->track_places.follow(ids, settings, neutral);
  if (!moved) return {};
  // Edited as a copy and installed whole, so a strip that is refused halfway leaves the live mixer
  // untouched.
  mixer::MixerState copy = mixer_;
  for (std::size_t i = 0; i < moved->size() && i < track_strips; ++i) {
    auto set = copy.set(copy.shape().name(static_cast<std::uint32_t>(i)), mixer::values_of((*moved)[i].strip));
    if (!set) return std::unexpected("Mixer: " + mixer::debug_text(set.error()));
  }
  if (copy.strips() != mixer_.strips()) if (auto checked = restore_mixer(copy); !checked) return std::unexpected(std::move(checked.error()));
  if (audio_tracks_)
    for (std::size_t i = 0; i < moved->size() && i < audio_tracks::tracks; ++i)
      if (const auto& input = (*moved)[i].input) audio_tracks_->follow_moved_input(i, *input);
  loop_->track_places.settle(ids);
  return {};
}

// Edits are taken only against the snapshot they were made on: edits for revision 7 are declined
// once the snapshot is at 8, or when the loop is neither playing nor paused. Declining is an
// ordinary answer, not an error.
Result<loop_host::Accepted> Host::edit_loop(std::uint64_t revision, std::vector<lp::NoteEdit> edits) {
  std::optional<std::uint64_t> current;
  if (loop_ && !loop_->disposed && loop_->snapshot &&
      (loop_->snapshot->publication.state == lp::Mode::Playing || loop_->snapshot->publication.state == lp::Mode::Paused))
    current = loop_->snapshot->revision;
  const bool accepted = current && *current == revision && !edits.empty();
  // Written whatever the bound: the page matches every edit with its answer.
  events_.rows.push_back(json::Value{{"kind", "loop-edit"},
                                     {"revision", revision},
                                     {"currentRevision", current ? json::Value(*current) : json::Value(nullptr)},
                                     {"notes", edits.size()},
                                     {"accepted", accepted}});
  if (!accepted) return loop_host::Accepted{false, std::nullopt};
  VORN_TRY(ran, loop_command(C::EditNotes{std::move(edits)}));
  return loop_host::Accepted{true, std::move(ran.notice)};
}

// True only for a set flag; an answer of another kind counts as not loaded.
Result<bool> Host::load_loop(lp::Document document) {
  VORN_TRY(ran, loop_command(lp::Command::Load{std::move(document), {}}));
  const auto* flag = std::get_if<lp::Response::Flag>(&ran.response.kind);
  return flag != nullptr && flag->value;
}

}  // namespace vorn_native_audio::control
