/*
 * Answers two song tools for an agent: one reads an arrangement snapshot out as JSON, the other
 * changes the song. An edit goes by its kind either to the volume path or to the timeline path.
 * Both paths check the request against the same snapshot, send it through the handle with that
 * snapshot's revision, and wait up to five seconds on the clock they are given. Refusals and
 * timeouts come back as error text, not as JSON.
 */
#include "desktop/src/agent_arrangement/arrangement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "base/src/json_writer.h"
#include "core/src/looper/document.h"
#include "core/src/looper/publication.h"
#include "core/src/rack/action.h"
#include "core/src/timeline_notes/wire.h"
#include "desktop-protocol/src/events/events.h"
#include "desktop/src/agent_song/frame.h"
#include "desktop/src/edits/edits.h"
#include "native-window/src/view/volume_edit.h"

namespace vorn_desktop::agent_arrangement {

namespace json = vorn_base::json;
namespace looper = vorn_core::looper;
namespace wire = vorn_core::timeline_notes::wire;
namespace view = vorn_native_window::view;
using vorn_base::Result;
using vorn_native_window::view::Arrangement;

using agent_song::number_or_null;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The published count wins when there is one, and it need not equal the size of the track list.
// Code that indexes the list with a track below this count therefore checks the list's own size
// too.
std::size_t track_count(const looper::Publication& publication) {
  return publication.tracks_in_use ? static_cast<std::size_t>(*publication.tracks_in_use) : publication.tracks.size();
}

// A whole JSON number from 0 up; anything else counts as absent.
std::optional<std::uint64_t> count_of(const json::Value& arguments, std::string_view key) {
  const json::Value* v = json::find(arguments, key);
  if (v == nullptr || !json::is_integer(*v)) return std::nullopt;
  return json::as_u64(*v);
}

// Null both when the snapshot has no document pointer and when the pointer holds an empty
// optional. The result points into the snapshot's document and is not owned by the caller.
const looper::Document* document_of(const Arrangement& snapshot) {
  return snapshot.document && snapshot.document->has_value() ? &**snapshot.document : nullptr;
}

const view::VolumeLanes* lanes_of(const Arrangement& snapshot) {
  const auto* document = document_of(snapshot);
  return document && document->racks ? &document->racks->volume : nullptr;
}

// Each point becomes a two-element array, so points (0, 1) and (4, 0.5) give [[0, 1], [4, 0.5]].
json::Value lane_value(const vorn_core::loop_format::VolumeLane& lane) {
  json::Value out = json::Value::array();
  for (const auto& [beat, gain] : lane) out.push_back(json::Value::array({number_or_null(beat), number_or_null(gain)}));
  return out;
}

// Writes one window of the list while counting every item that passes the track filter, so the
// caller learns the total from any page. With five matches, offset 2 and limit 2, the third and
// fourth are written and count ends at 5. A null list gives an empty array and 0.
template <class T>
json::Value page(const std::vector<T>* list, std::optional<std::uint64_t> track, std::uint64_t offset,
                 std::uint64_t limit, std::uint64_t& count) {
  json::Value out = json::Value::array();
  count = 0;
  if (list == nullptr) return out;
  for (const T& item : *list) {
    if (track && item.track != *track) continue;
    // The first test keeps the unsigned subtraction from wrapping. Comparing the difference,
    // instead of offset + limit, keeps a huge offset from overflowing.
    if (count >= offset && count - offset < limit) out.push_back(looper::to_value(item));
    ++count;
  }
  return out;
}

Result<json::Value> read(const json::Value& arguments, const Arrangement& snapshot) {
  const auto& publication = snapshot.publication;
  const std::size_t tracks = track_count(publication);
  const auto track = count_of(arguments, "track");
  const std::uint64_t offset = count_of(arguments, "offset").value_or(0);
  // A limit of 0 is raised to 1, and one above most_limit is lowered to it.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(count_of(arguments, "limit").value_or(default_limit), 1, most_limit);
  // Indexes start at 0, so a track equal to the count is already out of range.
  if (track && *track >= tracks) return fail(text::no_track);

  json::Value out = json::Value::object();
  json::Value lanes = json::Value::object();
  if (const auto* volume = lanes_of(snapshot)) {
    for (const auto& [key, lane] : *volume) lanes[key] = lane_value(lane);
  }
  out["automation"] = std::move(lanes);
  out["bpm"] = number_or_null(snapshot.tempo);
  out["beats"] = number_or_null(publication.beats);
  out["cycle"] = looper::to_value(publication.cycle);
  out["transport"] = looper::mode_text(publication.state);
  json::Value entries = json::Value::array();
  for (std::size_t i = 0; i < tracks && i < publication.tracks.size(); ++i) {
    json::Value entry = json::Value::object();
    entry["index"] = i;
    const auto* ids = snapshot.instrument_ids.get();
    // Null when there is no id list, when it is shorter than the tracks, or when this track's
    // entry is empty.
    entry["instrument"] = ids && i < ids->size() && (*ids)[i] ? json::Value(*(*ids)[i]) : json::Value();
    entry["info"] = looper::to_value(publication.tracks[i]);
    entries.push_back(std::move(entry));
  }
  out["tracks"] = std::move(entries);
  // Notes and regions are paged separately with the same offset and limit. The totals are filled
  // in by the page calls, so they can only be stored after them. The track filter narrows these
  // two lists, not the automation or the track entries above.
  std::uint64_t notes = 0;
  std::uint64_t regions = 0;
  json::Value note_page = page(snapshot.notes.get(), track, offset, limit, notes);
  json::Value region_page = page(snapshot.regions.get(), track, offset, limit, regions);
  out["note_count"] = notes;
  out["region_count"] = regions;
  out["notes"] = std::move(note_page);
  out["regions"] = std::move(region_page);
  return out;
}

// A missing lane counts as an empty one, so clearing a lane that does not exist is no change.
// Points must match in order and exactly, with no tolerance.
bool same(const vorn_core::loop_format::VolumeLane& a, const vorn_core::loop_format::VolumeLane* b) {
  const std::size_t n = b ? b->size() : 0;
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(a[i].first == (*b)[i].first) || !(a[i].second == (*b)[i].second)) return false;
  }
  return true;
}

bool recording(looper::Phase phase) {
  return phase == looper::Phase::CountIn || phase == looper::Phase::Waiting || phase == looper::Phase::Recording ||
         phase == looper::Phase::Overdubbing;
}

Result<json::Value> edit_volume(const json::Value& action, const Inputs& in) {
  const auto& snapshot = in.snapshot;
  const auto* lanes = lanes_of(snapshot);
  // The edit is prepared before the song is asked whether it can take one,
  // but a malformed record is still refused first.
  auto prepared = view::volume_edit(action, lanes, track_count(snapshot.publication), snapshot.publication.beats);
  // Only errors marked as_read return here. Other preparation errors are held until the document
  // and phase checks have passed, so a song that cannot take the edit is reported first.
  if (!prepared && prepared.error().as_read) {
    return std::unexpected(std::string(text::invalid_volume) + prepared.error().text);
  }
  if (document_of(snapshot) == nullptr || recording(snapshot.publication.phase)) {
    return fail(text::volume_needs_content);
  }
  if (!prepared) return std::unexpected(std::move(prepared.error().text));
  const std::string key = prepared->strip.volume_key();
  const vorn_core::loop_format::VolumeLane* current = nullptr;
  if (lanes) {
    if (auto found = lanes->find(key); found != lanes->end()) current = &found->second;
  }
  json::Value out = json::Value::object();
  // Points equal to the present lane are answered without a request, and the revision stays as it
  // was.
  if (same(prepared->points, current)) {
    out["revision"] = snapshot.revision;
    out["accepted"] = true;
    out["changed"] = false;
    out["strip"] = key;
    out["points"] = lane_value(prepared->points);
    return out;
  }
  // Taken before the points are moved into the rack action below, since the answer still needs
  // them.
  json::Value points = lane_value(prepared->points);
  vorn_core::rack::RackAction rack{vorn_core::rack::RackAction::Volume{
      .strip = prepared->strip, .points = std::move(prepared->points), .revision = snapshot.revision}};
  auto asked = in.handle.request_rack(std::move(rack), std::nullopt);
  if (!asked) return std::unexpected(std::move(asked).error());
  // The wait takes a point in time, not a length, hence now plus five seconds in nanoseconds. An
  // empty answer is a timeout; an answer holding an error is a refusal.
  auto answer = asked->wait_on(in.clock, in.clock.now_ns() + std::chrono::nanoseconds(std::chrono::seconds(5)).count());
  if (!answer) return fail(text::volume_unacknowledged);
  if (!*answer) return std::unexpected(std::move(*answer).error());
  // Counted on from the snapshot, not read from the answer: an edit made against revision 7
  // reports 8.
  out["revision"] = snapshot.revision + 1;
  out["accepted"] = true;
  out["changed"] = true;
  out["strip"] = key;
  out["points"] = std::move(points);
  return out;
}

// The kinds an agent may not send: they reach outside the song or need the
// page's own clipboard and selection.
bool refused(const wire::TimelineAction::Kind& kind) {
  // Kinds not named here pass, so a new kind that agents must not send has to be added to this
  // list.
  return std::holds_alternative<wire::TimelineAction::Locate>(kind) ||
         std::holds_alternative<wire::TimelineAction::DeleteTake>(kind) ||
         std::holds_alternative<wire::TimelineAction::RegionCopy>(kind) ||
         std::holds_alternative<wire::TimelineAction::RegionDuplicateAt>(kind) ||
         std::holds_alternative<wire::TimelineAction::RegionDelete>(kind) ||
         std::holds_alternative<wire::TimelineAction::RegionPaste>(kind) ||
         std::holds_alternative<wire::TimelineAction::ClearTrack>(kind);
}

// The result goes inside the brackets of the declined message, as in "declined (Some(Revision))".
std::string refusal_text(const std::optional<vorn_desktop_protocol::EditRefusal>& refusal) {
  if (!refusal) return "None";
  switch (*refusal) {
    case vorn_desktop_protocol::EditRefusal::Revision:
      return "Some(Revision)";
    case vorn_desktop_protocol::EditRefusal::Pass:
      return "Some(Pass)";
    case vorn_desktop_protocol::EditRefusal::Engine:
      return "Some(Engine)";
  }
  return "None";
}

Result<json::Value> edit_timeline(const json::Value& given, const Inputs& in) {
  auto action = wire::TimelineAction::read(given);
  if (!action) return std::unexpected(std::string(text::invalid_timeline) + action.error());
  if (refused(action->kind)) return fail(text::unsupported);
  const auto& publication = in.snapshot.publication;
  if (auto* place = std::get_if<wire::TimelineAction::Place>(&action->kind)) {
    // Both bounds are tested before the track is indexed; a track outside either is refused like
    // one that is not MIDI.
    const bool midi = place->track < track_count(publication) && place->track < publication.tracks.size() &&
                      publication.tracks[place->track].kind == vorn_core::loop_format::TrackKind::Midi;
    if (!midi) return fail(text::choose_midi_track);
    // Into an empty arrangement the phrase sets the loop's length, whole bars.
    if (publication.state == looper::Mode::Empty && !place->initialize_length) {
      // Finds where the last note ends. A phrase placed at 4 with a note at beat 3 lasting 1.5
      // reaches 8.5. A length already given in the action is kept, as this block is then skipped.
      double end = 0.0;
      for (const auto& note : place->notes) {
        const double reach = note.beat + place->at + note.duration;
        // A reach that is not a number is passed over, so it cannot set the length.
        if (!std::isnan(reach)) end = std::max(end, reach);
      }
      place->initialize_length = looper::round_up(end, in.bar);
    }
  }
  // The action is moved from here on, so the place pointer into it must not be used below.
  auto note_action = wire::note_action(std::move(*action));
  if (!note_action) return std::unexpected(std::move(note_action).error());
  auto asked = in.handle.request_note_action(in.snapshot.revision, std::move(*note_action));
  if (!asked) return std::unexpected(std::move(asked).error());
  auto answer = asked->wait_on(in.clock, in.clock.now_ns() + std::chrono::nanoseconds(std::chrono::seconds(5)).count());
  if (!answer) return fail(text::timeline_unacknowledged);
  if (!*answer) return std::unexpected(std::move(*answer).error());
  auto receipt = edits::receipt(std::move(**answer));
  if (!receipt) return std::unexpected(std::move(receipt).error());
  // A request can be answered and still be declined; that becomes an error, so the agent is told
  // to read again before retrying.
  if (!receipt->accepted) {
    return std::unexpected("Timeline edit declined (" + refusal_text(receipt->refusal) +
                           "). Read the arrangement again.");
  }
  json::ValueWriter out;
  vorn_desktop_protocol::put(out, *receipt);
  return out.take();
}

// A missing kind gives false, which leaves the record to the timeline reader.
bool volume_kind(const json::Value& action) {
  const auto kind = json::find_str(action, "kind");
  if (!kind) return false;
  return view::volume_edit_kind(*kind);
}

}  // namespace

Result<json::Value> dispatch(std::string_view tool, const json::Value& arguments, const Inputs& inputs) {
  if (tool == "get_song_arrangement") return read(arguments, inputs.snapshot);
  if (tool != "edit_song_arrangement") return std::unexpected("Unknown song tool '" + std::string(tool) + "'.");
  const json::Value* given = json::find(arguments, "action");
  // An absent action becomes JSON null and takes the timeline path.
  const json::Value action = given ? *given : json::Value();
  if (volume_kind(action)) return edit_volume(action, inputs);
  return edit_timeline(action, inputs);
}

}  // namespace vorn_desktop::agent_arrangement
