/*
 * Compares two song files and estimates when a song was begun, working from parsed documents and
 * file times. Read failures are not reported: they become false in `same_song` and are left out of
 * the estimate in `first_take_guess`.
 */
#include "native-window/src/songs/identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "core/src/loop_format/sanitize.h"
#include "native-window/src/songs/files.h"
#include "vorn-file/src/store/store.h"

namespace vorn_native_window::songs {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

namespace {

// Absent, unreadable, over the limit and not an object all end as none, so callers have a single
// failure case.
std::optional<Value> song_object(const fs::path& path) {
  auto value = read_json(path, song_limit);
  if (!value || !*value || !json::is_object(**value)) return std::nullopt;
  return std::move(**value);
}

std::optional<std::uint64_t> stamp_ms(const statx_timestamp& t) {
  if (t.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(t.tv_sec);
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t value = seconds * 1000 + t.tv_nsec / 1000000;
  // A stamp of exactly 0 is treated as no time, which lets `take_ms` go on from an empty birth
  // time to the modification time.
  if (value == 0) return std::nullopt;
  return value;
}

// A take's time: when it was made, else when it was last written.
std::optional<std::uint64_t> take_ms(const fs::path& take) {
  struct statx st {};
  if (::statx(AT_FDCWD, take.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return std::nullopt;
  // A file system may not supply every field asked for; `stx_mask` tells which ones were filled
  // in.
  if ((st.stx_mask & STATX_BTIME) != 0) {
    if (auto born = stamp_ms(st.stx_btime)) return born;
  }
  if ((st.stx_mask & STATX_MTIME) != 0) return stamp_ms(st.stx_mtime);
  return std::nullopt;
}

}  // namespace

bool same_song(const fs::path& a, const fs::path& b) {
  auto first = song_object(a);
  if (!first) return false;
  auto second = song_object(b);
  if (!second) return false;
  return vorn_file::store::same_song(*first, *second);
}

std::optional<std::uint64_t> first_take_guess(const fs::path& data, const fs::path& file) {
  std::optional<std::uint64_t> guess = modified_ms(file);
  // A 0 would win every comparison below and hide the takes' real times.
  if (guess && *guess == 0) guess.reset();
  auto document = read_json(file, song_limit);
  if (!document || !*document) return guess;
  const Value* layers = json::find_array(**document, "layers");
  if (layers == nullptr) return guess;
  for (const Value& layer : *layers) {
    const Value* audio = json::find_object(layer, "audio");
    if (audio == nullptr) continue;
    auto id = json::find_str(*audio, "id");
    if (!id || !vorn_core::loop_format::valid_audio_id(*id)) continue;
    auto time = take_ms(data / "audio" / (std::string(*id) + ".wav"));
    if (!time) continue;
    // A file time of 5000 with takes at 3000 and 4000 gives 3000. Without a usable file time, the
    // first readable take starts the estimate.
    guess = guess ? std::min(*guess, *time) : *time;
  }
  return guess;
}

}  // namespace vorn_native_window::songs
