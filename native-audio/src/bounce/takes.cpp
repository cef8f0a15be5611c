/*
 * Gives a bounce a private folder of symbolic links to its song's take files, and works out which
 * takes play and which are missing. `Links::make` fills the folder and the `Links` destructor
 * empties it again, so the object has to outlive every reader of that folder. `clear_stale_links`
 * handles folders whose process ended without running the destructor, recognising them by the name
 * `make` gives.
 */
#include "native-audio/src/bounce/takes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/src/no_follow.h"
#include "core/src/loop_format/sanitize.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"
#include "platform/src/folders.h"

namespace vorn_native_audio::bounce::takes {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> Links::NEXT{1};

namespace {

// `std::unique` drops only neighbouring duplicates, so the sort has to come first.
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

vorn_base::Result<Links> Links::make(const fs::path& given, const std::vector<vorn_core::loop_format::Layer>& layers) {
  // A link holding a relative path would resolve against the links folder,
  // not the folder the caller named.
  std::error_code whole;
  const fs::path absolute = fs::absolute(given, whole);
  const fs::path& audio = whole ? given : absolute;
  std::vector<std::string> ids;
  // Inactive layers are linked too, unlike in `take_ids`, which keeps only those that play.
  for (const auto& layer : layers)
    if (layer.audio) ids.push_back(layer.audio->id);
  // Two layers may share a take. A repeated id would make the second `symlink` fail on the
  // existing name, and the whole call with it.
  ids = sorted_unique(std::move(ids));

  const std::uint64_t n = NEXT.fetch_add(1);
  auto folder = vorn_platform::private_folder("vorn-bounce-takes-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(n) + "-");
  if (!folder) return std::unexpected("Bounce take folder: " + folder.error());
  // From here the destructor removes what was made, on every way out.
  Links links(std::move(*folder));
  for (const std::string& id : ids) {
    // An id that is no plain name could point a link outside the audio
    // folder; the take is then missing, as the loop reader would have it.
    if (!vorn_core::loop_format::valid_audio_id(id)) continue;
    const fs::path wav = audio / (id + ".wav");
    struct stat st{};
    // A take without a regular WAV file is skipped, not an error. `stat` follows links, so a WAV
    // that is itself a link to a file counts.
    if (::stat(wav.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    for (const fs::path& target : {wav, audio / (id + ".json")}) {
      // The WAV was just found, so this mostly concerns the JSON file, which a take may lack.
      if (::stat(target.c_str(), &st) != 0) continue;
      const std::string name = target.filename().string();
      if (name.empty()) return std::unexpected(std::string("Invalid take file."));
      const fs::path link = links.dir_ / name;
      if (::symlink(target.c_str(), link.c_str()) != 0)
        return std::unexpected("Bounce take " + id + ": " + std::strerror(errno));
      // Noted only once the link exists, so the destructor never unlinks a name this object did
      // not make.
      links.made_.push_back(name);
    }
  }
  return links;
}

Links::~Links() {
  if (dir_.empty()) return;
  // `unlink` removes the link and leaves the take file it points to. `rmdir` then succeeds only on
  // an empty folder, so anything else put there stays.
  for (const std::string& name : made_) (void)::unlink((dir_ / name).c_str());
  (void)::rmdir(dir_.c_str());
}

std::vector<std::string> take_ids(const std::vector<vorn_core::loop_format::Layer>& layers) {
  std::vector<std::string> ids;
  for (const auto& layer : layers)
    if (layer.audio && layer.active.value_or(true)) ids.push_back(layer.audio->id);
  return ids;
}

std::vector<std::string> playing_takes(const vorn_core::looper::Document* loop) {
  if (loop == nullptr) return {};
  return sorted_unique(take_ids(loop->layers));
}

// A take counts as missing only when the snapshot lists it in that state; an id the snapshot does
// not hold is not reported.
std::vector<std::string> missing_takes(const vorn_core::looper::Document* loop,
                                       const control::audio_tracks::AudioTracksSnapshot* tracks) {
  if (tracks == nullptr) return {};
  std::vector<std::string> missing;
  for (const std::string& id : playing_takes(loop)) {
    const bool gone = std::any_of(tracks->takes.begin(), tracks->takes.end(), [&](const auto& view) {
      return view.id == id && view.state == control::audio_tracks::Take::State::Missing;
    });
    if (gone) missing.push_back(id);
  }
  return missing;
}

namespace {

// Must match the name `Links::make` builds, or the sweep would no longer recognise its folders.
constexpr std::string_view links_prefix = "vorn-bounce-takes-";

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 18 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process of a link folder's name, "vorn-bounce-takes-<pid>-<n>-" and
// mkdtemp's six characters; 0 for any other name.
pid_t links_writer(std::string_view name) {
  if (!name.starts_with(links_prefix)) return 0;
  std::string_view rest = name.substr(links_prefix.size());
  const std::size_t pid_end = rest.find('-');
  if (pid_end == std::string_view::npos) return 0;
  const pid_t writer = vorn_base::process_id_of(rest.substr(0, pid_end));
  rest = rest.substr(pid_end + 1);
  const std::size_t n_end = rest.find('-');
  // For "vorn-bounce-takes-4120-7-aB3xYz" the rest is now "7-aB3xYz": the dash is at 1, "7" is all
  // digits, and 8 - 1 - 1 leaves the 6 characters required.
  if (n_end == std::string_view::npos || !all_digits(rest.substr(0, n_end)) || rest.size() - n_end - 1 != 6) return 0;
  return writer;
}

}  // namespace

std::size_t clear_stale_links() { return vorn_base::clear_stale_folders(vorn_platform::private_base(), links_writer); }

}  // namespace vorn_native_audio::bounce::takes
