/*
 * Turns the song list's calls into requests on the session handle, each waited for up to its own
 * time-out. An answer has two layers: none within the wait gives a fixed text, while an answered
 * refusal passes its own error on. The mark from a capture goes back in with a later load, which
 * also refills the missing list behind the notice.
 */
#include "native-window/src/session/song_engine.h"

#include <atomic>

#include "native-audio/src/library/paths.h"
#include "native-window/src/view/library_source.h"
#include "native-window/src/loop_load/prepared.h"
#include "native-window/src/view/held_instruments.h"

namespace vorn_native_window::session {

namespace {
std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }
}  // namespace

SongEngine::SongEngine(Handle handle, const std::optional<std::filesystem::path>& library_data, Timeouts timeouts,
                       view::InstrumentSet instruments)
    : handle_(std::move(handle)),
      library_(library_data ? std::optional(view::library::folders(*library_data)) : std::nullopt),
      timeouts_(timeouts),
      instruments_(std::move(instruments)) {}

// The counter is shared by all engines in the process, so loads from different engines still get
// different names: first "song-open-1", then "song-open-2". Relaxed order is enough because only
// uniqueness matters.
std::string SongEngine::next_identity() {
  static std::atomic<std::uint64_t> counter{1};
  return "song-open-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

vorn_base::Result<songs::SongCapture> SongEngine::capture() {
  auto asked = handle_.request_loop_capture();
  if (!asked) return std::unexpected(std::move(asked).error());
  auto answer = asked->wait_for(timeouts_.capture);
  if (!answer) return failure(text::no_answer);
  if (!*answer) return std::unexpected(std::move(*answer).error());
  const auto& captured = **answer;
  // With revision 7 and settings revision 3 the mark is {7, 3}; `load` passes both numbers on in
  // this order.
  return songs::SongCapture{{captured.snapshot.revision, captured.settings_revision}, captured.snapshot.tempo};
}

vorn_base::Result<void> SongEngine::save() {
  auto asked = handle_.request_save();
  if (!asked) return std::unexpected(std::move(asked).error());
  auto answer = asked->wait_for(timeouts_.save);
  if (!answer) return failure(text::save_incomplete);
  return std::move(*answer);
}

vorn_base::Result<std::uint64_t> SongEngine::load(const std::optional<vorn_base::json::Value>& document,
                                                  std::array<std::uint64_t, 2> mark, double bpm) {
  const auto status = handle_.snapshot();
  if (!status.host) return failure(text::no_music);
  // Cleared before the library is looked at, so a load with no document or no library leaves no
  // names from the load before.
  missing_.clear();
  std::optional<vorn_base::json::Value> song = document;
  if (song && library_) missing_ = vorn_native_audio::library::fallback_missing(*song, view::library::paths(*library_));
  // From here on, each failing path cancels the reserved generation before it returns.
  auto generation = handle_.reserve_loop_load(next_identity());
  if (!generation) return std::unexpected(std::move(generation).error());
  loop_load::Prepared prepared;
  if (song) {
    auto read = loop_load::read_prepared(*song, status.host->player_choice, status.host->sample_rate, view::held(instruments_), bpm,
                                         status.host->suite_adopted);
    if (!read) {
      handle_.cancel_loop_load_generation(*generation);
      return std::unexpected(std::move(read).error());
    }
    prepared = std::move(*read);
    // Comes after the move above, which would overwrite it. A mix that is absent or not an object
    // leaves the one from the read.
    if (const auto mix = song->find("mix"); mix != song->end() && mix->is_object()) prepared.mix = *mix;
  }
  auto asked = handle_.request_loop_load(*generation, std::move(prepared), {mark[0], mark[1]});
  if (!asked) {
    handle_.cancel_loop_load_generation(*generation);
    return std::unexpected(std::move(asked).error());
  }
  auto answer = asked->wait_for(timeouts_.load);
  if (answer && *answer) return (*answer)->revision;
  if (answer) {
    handle_.cancel_loop_load_generation(*generation);
    return std::unexpected(std::move(*answer).error());
  }
  // Cancelled before the last look: looking first would leave a gap in which a receipt could land
  // unseen.
  handle_.cancel_loop_load_generation(*generation);
  // A receipt that came while cancelling still counts; a late refusal gives
  // way to the time-out's own text.
  if (auto late = asked->try_take(); late && *late) return (*late)->revision;
  return failure(text::load_late);
}

std::optional<std::string> SongEngine::notice() const {
  return vorn_native_audio::library::missing_notice(missing_);
}

}  // namespace vorn_native_window::session
