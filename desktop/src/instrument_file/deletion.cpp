/*
 * The question and the delete both look the instrument up through `own_entry`, but they learn the
 * affected tracks differently: the question reads them from a status snapshot, while the delete
 * reports the list the session answers with once it has left the instrument. The delete runs in a
 * fixed order: refuse while recording, check the folder, have the session leave the instrument,
 * then move the folder. Since the move comes last, its failure finds tracks already changed, and
 * `trash_failed` words the answer for that state.
 */
#include "desktop/src/instrument_file/deletion.h"

#include <sys/stat.h>

#include <functional>
#include <utility>

#include "desktop/src/instrument_file/entry.h"
#include "desktop/src/instrument_file/trash.h"
#include "desktop/src/waiters/waiters.h"
#include "native-window/src/view/library.h"
#include "native-window/src/view/loop.h"

namespace vorn_desktop::instrument_file {

namespace protocol = vorn_desktop_protocol;
using protocol::song_file::InstrumentDeleted;
using protocol::song_file::InstrumentDeleteQuestion;
using vorn_platform::tasks::Job;

namespace {

// Keeps the order and the count; an index above 32 bits would lose its high part.
std::vector<std::uint32_t> low_bits(std::span<const std::size_t> tracks) {
  std::vector<std::uint32_t> out;
  out.reserve(tracks.size());
  for (const std::size_t t : tracks) out.push_back(static_cast<std::uint32_t>(t));
  return out;
}

}  // namespace

std::vector<std::size_t> tracks_playing(const vorn_native_window::session::Status& status, std::string_view id) {
  std::vector<std::size_t> tracks;
  const auto loop = vorn_native_window::view::loop_of(status);
  if (!loop || !loop->instrument_ids) return tracks;
  const auto& ids = *loop->instrument_ids;
  std::size_t counted = ids.size();
  // `tracks_in_use` narrows the search only when it fits the id list, which also keeps `ids[t]` in
  // bounds. With 8 ids and 3 in use, indices 0 to 2 are searched; with 9 in use, or no count, all
  // 8 are.
  if (const auto in_use = loop->publication.tracks_in_use; in_use && *in_use <= ids.size()) {
    counted = static_cast<std::size_t>(*in_use);
  }
  for (std::size_t t = 0; t < counted; ++t) {
    // A track without an instrument id matches nothing, not even an empty `id`.
    if (ids[t] && *ids[t] == id) tracks.push_back(t);
  }
  return tracks;
}

std::string track_words(std::span<const std::size_t> tracks) {
  if (tracks.empty()) return {};
  if (tracks.size() == 1) return "Track " + std::to_string(tracks[0] + 1);
  std::string words = "Tracks ";
  // Stops before the last track, which the return joins with "and". For {0, 2, 5} the loop writes
  // "1, 3" and the return adds " and 6". The empty case has left earlier, so `tracks.back()` has
  // an element to read.
  for (std::size_t i = 0; i + 1 < tracks.size(); ++i) {
    if (i > 0) words += ", ";
    words += std::to_string(tracks[i] + 1);
  }
  return words + " and " + std::to_string(tracks.back() + 1);
}

// One track and several need different verbs and pronouns, hence two sentences. With no tracks
// `sentence` stays empty and the detail starts at "It goes to the Trash".
InstrumentDeleteQuestion delete_question(std::string_view name, const std::vector<std::size_t>& tracks) {
  std::string sentence;
  if (tracks.size() == 1) {
    sentence = track_words(tracks) + " of this song plays it and will play the Piano instead, keeping its notes. ";
  } else if (!tracks.empty()) {
    sentence = track_words(tracks) + " of this song play it and will play the Piano instead, keeping their notes. ";
  }
  return InstrumentDeleteQuestion{
      .message = "Delete the instrument “" + std::string(name) + "”?",
      .detail = sentence + "It goes to the Trash, so you can still get it back from there.",
      .tracks = low_bits(tracks),
  };
}

// Without moved tracks the failure stands as it came. Otherwise a closing "Nothing was deleted."
// is cut to make room for what did change: "Disk full. Nothing was deleted." with {1} becomes
// "Disk full. The instrument is still in your library; Track 2 now plays the Piano."
std::string trash_failed(std::string failure, const std::vector<std::uint32_t>& tracks) {
  if (tracks.empty()) return failure;
  constexpr std::string_view nothing = " Nothing was deleted.";
  while (failure.ends_with(nothing)) failure.resize(failure.size() - nothing.size());
  const std::vector<std::size_t> indices(tracks.begin(), tracks.end());
  return failure + " The instrument is still in your library; " + track_words(indices) + " now " +
         (tracks.size() == 1 ? "plays" : "play") + " the Piano.";
}

vorn_base::Result<InstrumentDeleteQuestion> desktop_instrument_delete_question(const Desktop& desktop,
                                                                              std::uint32_t version,
                                                                              std::string_view id) {
  if (version != protocol::bridge_version) return std::unexpected(std::string(protocol::unsupported_bridge));
  VORN_TRY(entry, own_entry(desktop, id));
  return delete_question(entry.name, tracks_playing(desktop.handle.snapshot(), id));
}

// `desktop` and `id` come by value so that they live in the coroutine across its waits; `runtime`
// is a reference and must outlive the job.
Job<vorn_base::Result<InstrumentDeleted>> desktop_instrument_delete(vorn_platform::tasks::Runtime& runtime,
                                                                    std::shared_ptr<Desktop> desktop,
                                                                    std::uint32_t version, std::string id) {
  using Phase = vorn_core::looper::Phase;
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  const auto status = desktop->handle.snapshot();
  // Without a loop there is no phase to check, and the delete goes on.
  if (const auto loop = vorn_native_window::view::loop_of(status)) {
    const Phase phase = loop->publication.phase;
    if (phase == Phase::CountIn || phase == Phase::Waiting || phase == Phase::Recording || phase == Phase::Overdubbing) {
      co_return std::unexpected(std::string("Stop recording before deleting an instrument."));
    }
  }
  auto entry = own_entry(*desktop, id);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  // The id becomes part of a path only after `own_entry` has passed it through `valid_id`; keep
  // that order.
  const std::filesystem::path folder = vorn_native_window::view::library::folders(desktop->data_dir).instruments / id;
  struct stat st {};
  // `lstat` does not follow a link, so a link in the folder's place counts as present even when
  // its target is gone. Checking before the session is asked leaves the tracks alone when there is
  // no folder to move.
  if (::lstat(folder.c_str(), &st) != 0) {
    co_return std::unexpected("“" + entry->name + "” is no longer in your library folder.");
  }
  auto asked = desktop->handle.request_leave_instrument(id);
  if (!asked) co_return std::unexpected(std::move(asked).error());
  // The folder is touched only after the session has answered; a failed request or wait returns
  // with it still in place.
  auto moved = co_await waiters::await(runtime, std::move(*asked), waiters::kind::leave_instrument);
  if (!moved) co_return std::unexpected(std::move(moved).error());
  std::function<vorn_base::Result<void>()> move = [folder] { return trash(folder, qa_trash()); };
  auto hop = runtime.blocking(std::move(move));
  auto trashed = co_await hop;
  // `*moved` is still whole here, because only the successful answer below moves it away.
  if (!trashed) co_return std::unexpected(trash_failed(std::move(trashed).error(), *moved));
  co_return InstrumentDeleted{.id = id, .name = entry->name, .tracks = std::move(*moved)};
}

}  // namespace vorn_desktop::instrument_file
