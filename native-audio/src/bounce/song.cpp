/*
 * Builds a self-contained `Song` from either a saved JSON value or the live session, and lists the
 * custom instruments a document needs. The saved route sanitizes the loop, validates its
 * instruments, settles loop ends, refuses an empty result and lays the saved mix over the
 * settings; the session route copies the live document. Either result can then be narrowed with
 * `select_range`. Failures come back as sentences to show.
 */
#include "native-audio/src/bounce/song.h"

#include <algorithm>

#include "core/src/loop_format/sanitize.h"
#include "core/src/song_mix/song_mix.h"
#include "native-audio/src/control/music_settings.h"

namespace vorn_native_audio::bounce::song {

namespace lp = vorn_core::looper;
namespace json = vorn_base::json;

namespace {

// Both are required: a document with a length but nothing playable is as empty as one of length 0.
bool has_something(const lp::Document& document) { return document.length > 0 && document.playable(); }

}  // namespace

vorn_base::Result<Song> Song::from_saved(const json::Value& saved, const control::loop_host::LoopSnapshot& live,
                                         vorn_core::music_settings::MusicSettings settings, Choice instrument) {
  auto loop = vorn_core::loop_format::sanitize_audio(saved, track_count);
  if (!loop) return std::unexpected(std::string(invalid_file_text));
  lp::Document document(std::move(*loop));
  for (const auto& entry : document.instruments) {
    if (!entry) continue;
    if (auto checked = control::loop_host::validate_loop_instrument(*entry); !checked)
      return std::unexpected(std::move(checked).error());
  }
  document.settle_loop_ends(bar_beats);
  double bpm = live.tempo;
  // An out-of-range tempo is ignored, not clamped: a saved 240 leaves the live tempo in force,
  // while 40 and 220 themselves are accepted.
  if (const std::optional<double> n = json::find_f64(saved, "bpm"); n && *n >= 40.0 && *n <= 220.0) bpm = *n;
  if (!has_something(document)) return std::unexpected(std::string(empty_saved_text));
  Song song{std::move(document), std::nullopt, std::move(settings), std::move(instrument), bpm};
  const json::Value* mix = json::find(saved, "mix");
  return std::move(song).with_saved_mix(mix != nullptr ? *mix : json::Value());
}

vorn_base::Result<Song> Song::from_session(const control::loop_host::LoopSnapshot& live,
                                           vorn_core::music_settings::MusicSettings settings, Choice instrument) {
  const lp::Mode mode = live.publication.state;
  // Tested before the document, so a session being recorded gets this message even when it is
  // still empty.
  if (mode == lp::Mode::Overdubbing || mode == lp::Mode::Recording)
    return std::unexpected(std::string(recording_text));
  if (!live.document || !*live.document || !has_something(**live.document))
    return std::unexpected(std::string(empty_session_text));
  // The document is copied, so later edits in the session do not reach this song.
  return Song{**live.document, std::nullopt, std::move(settings), std::move(instrument), live.tempo};
}

vorn_base::Result<void> Song::select_range(std::pair<double, double> r) {
  // With a length of 16 beats, 4 to 8 passes, while 4 to 4.5 (under one beat) and 12 to 17 fail.
  // `range` is assigned only after the test, so a refused call keeps the previous one.
  const auto [start, end] = r;
  // Written so that a NaN anywhere fails every comparison.
  if (!(start >= 0.0 && end - start >= 1.0 && end <= document.length))
    return std::unexpected(std::string(outside_range_text));
  range = r;
  return {};
}

Song Song::with_saved_mix(const json::Value& value) && {
  std::vector<std::string> tracks;
  for (const auto& entry : document.instruments)
    if (entry) tracks.push_back(lp::instrument_text(*entry));
  // Null unless the song's own choice is a custom instrument. That id is accepted in the mix along
  // with those stored on the tracks.
  const std::string* chosen = instrument.custom();
  const auto accepts = [&](std::string_view id) {
    if (chosen != nullptr && *chosen == id) return true;
    return std::find(tracks.begin(), tracks.end(), id) != tracks.end();
  };
  // A mix that cannot be read leaves the settings as they were; it is not an error.
  if (auto mix = vorn_core::song_mix::SongMix::read_for(value, settings, accepts)) settings = mix->apply(settings);
  return std::move(*this);
}

std::vector<std::string> custom_ids(const lp::Document& document) {
  std::vector<std::string> ids;
  for (const auto& layer : document.layers) {
    if (layer.audio) continue;
    // Clamped before narrowing, so that where `size_t` is 32 bits a huge index stays out of range
    // and does not wrap to a real track.
    const std::size_t track = static_cast<std::size_t>(std::min<std::uint64_t>(lp::track_index(layer.track).value, SIZE_MAX));
    if (track >= document.instruments.size() || !document.instruments[track]) continue;
    const auto& stored = *document.instruments[track];
    // Ids that are not valid UTF-16 are skipped before being converted to text.
    if (!control::loop_host::valid_utf16(stored)) continue;
    std::string id = lp::instrument_text(stored);
    const auto choice = Choice::from_id(id);
    if (!choice || choice->builtin() != nullptr) continue;
    // Keeps first-use order without repeats: layers using A, B, A give A, B.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

vorn_core::music_settings::MusicSettings default_settings() { return control::music_settings::defaults(); }

library::Paths library_under(std::filesystem::path root) { return library::Paths::under(std::move(root)); }

void synthesized_pianos_only() noexcept { control::instrument_host::synthesized_pianos_only(); }

}  // namespace vorn_native_audio::bounce::song
