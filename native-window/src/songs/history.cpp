/*
 * Keeps a song's earlier contents as files whose names carry their time. `scan` rebuilds the list
 * from the folder, newest first, and `append`, `prune` and `checkpoint` depend on that order.
 * `checkpoint` finds the owning song, stores the content about to be replaced, stores the new
 * content as pending and then prunes. `interrupted` later compares a pending version at the front
 * with current-loop.json to tell whether that save was completed.
 */
#include "native-window/src/songs/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/src/bounded_read.h"
#include "base/src/os_error.h"
#include "core/src/drum_machine/kit.h"
#include "core/src/loop_format/sanitize.h"
#include "native-window/src/persistence/loop_file_lock.h"
#include "native-window/src/songs/files.h"
#include "native-window/src/songs/index.h"

namespace vorn_native_window::songs::history {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

namespace {

constexpr std::string_view not_a_folder = "The version history folder is not a regular folder.";

// The text without a final `,"savedAt":<digits>}`: two saves of the same
// song differ in nothing else.
std::string_view without_saved_at(std::string_view text) {
  // The text `{"a":1,"savedAt":5}` is cut to `{"a":1`. A text that does not end in exactly this
  // form, for instance with a space after the colon, is compared whole.
  constexpr std::string_view member = ",\"savedAt\":";
  if (!text.ends_with('}')) return text;
  std::size_t end = text.size() - 1;
  std::size_t start = end;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  // No digits before the brace means there is no such member. The length test must precede the
  // substr, whose start would otherwise wrap below zero.
  if (start == end || start < member.size() || text.substr(start - member.size(), member.size()) != member) {
    return text;
  }
  return text.substr(0, start - member.size());
}

// A failed read gives none, which `matches` reports as different, so an unreadable version never
// stands in for content that still has to be saved.
std::optional<std::string> read_version(const fs::path& path) {
  auto bytes = vorn_base::read_bounded(path, song_limit, vorn_base::Links::refuse);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The representatives of the `groups` most recent groups of `span` among
// the versions not yet staying; each group's oldest member stands for it.
void keep_groups(const std::vector<Version>& versions, std::vector<bool>& stays, std::uint64_t span,
                 std::size_t groups) {
  // Ordered with the greatest group number first, so the walk below meets the most recent groups
  // first.
  std::map<std::uint64_t, std::size_t, std::greater<>> oldest;  // group → index of its oldest member
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // Versions that already stay neither form a group nor use up one of the `groups` places.
    if (stays[i]) continue;
    // With a span of 60000, the times 119999 and 125000 fall into groups 1 and 2.
    const std::uint64_t group = versions[i].at / span;
    auto [at, fresh] = oldest.try_emplace(group, i);
    if (!fresh && versions[i].at < versions[at->second].at) at->second = i;
  }
  std::size_t taken = 0;
  for (const auto& [group, index] : oldest) {
    if (taken++ == groups) break;
    stays[index] = true;
  }
}

}  // namespace

bool Version::matches(std::string_view content) const {
  // The size known from the scan spares reading a file that is over the limit anyway.
  if (size > song_limit) return false;
  auto bytes = read_version(path);
  if (!bytes) return false;
  return without_saved_at(*bytes) == without_saved_at(content);
}

Value Version::value() const {
  Value out = Value::object();
  out["id"] = std::to_string(at);
  out["savedAt"] = at;
  out["recovered"] = pending;
  return out;
}

std::optional<std::pair<std::uint64_t, bool>> version_name(std::string_view name) {
  bool pending = false;
  if (name.ends_with(".pending")) {
    pending = true;
    name.remove_suffix(8);
  } else if (name.ends_with(".json")) {
    name.remove_suffix(5);
  } else {
    return std::nullopt;
  }
  if (!name.starts_with("v-")) return std::nullopt;
  name.remove_prefix(2);
  // Sixteen digits are enough for `newest_time` and too few to overflow the sum below. Refusing a
  // leading zero gives each time one spelling: "v-5.json" is a version, "v-05.json" is not, and
  // "v-0.json" still is.
  if (name.empty() || name.size() > 16 || (name.size() > 1 && name.front() == '0')) return std::nullopt;
  std::uint64_t time = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    time = time * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (time > newest_time) return std::nullopt;
  return std::pair{time, pending};
}

Result<std::optional<fs::path>> directory(const fs::path& data, std::string_view id, bool create) {
  // The id becomes a folder name below, so it is checked before any path is built from it.
  if (!valid_song_id(id)) return std::unexpected(std::string("Invalid song id."));
  fs::path folder = data;
  // Each level is looked at in turn without following links, so a link in place of songs, history
  // or the song's own folder is refused. `data` itself is not checked.
  for (const fs::path& part : {fs::path("songs"), fs::path("history"), fs::path(id)}) {
    folder /= part;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(vorn_base::os_error_text(errno));
      if (!create) return std::optional<fs::path>{};
      // EEXIST means something appeared there since the look. The second lstat then shows what it
      // is, and the folder test below applies to it as well.
      if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(vorn_base::os_error_text(errno));
      }
      if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(vorn_base::os_error_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(not_a_folder));
  }
  return std::optional<fs::path>(folder);
}

Result<std::optional<std::string>> owner(const fs::path& data) {
  VORN_TRY(value, read_json(data / "songs" / "index.json", index_limit));
  if (!value) return std::optional<std::string>{};
  VORN_TRY(index, Index::read(*value));
  // While a switch is recorded, only the phase `loaded` names an owner, the song switched to. In
  // any other phase `checkpoint` gets none and leaves the history untouched.
  if (!index.opening) return std::optional<std::string>(index.current);
  if (index.opening->phase == OpeningStep::loaded) return std::optional<std::string>(index.opening->to);
  return std::optional<std::string>{};
}

Result<std::vector<Version>> scan(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(vorn_base::os_error_text(errno));
  std::vector<Version> versions;
  const int fd = ::dirfd(dir);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        // Saved first, because closedir may change errno.
        const int error = errno;
        ::closedir(dir);
        return std::unexpected(vorn_base::os_error_text(error));
      }
      break;
    }
    auto named = version_name(entry->d_name);
    if (!named) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      ::closedir(dir);
      return std::unexpected(vorn_base::os_error_text(error));
    }
    // A link or folder that merely bears a version's name is passed over, so it is neither listed
    // nor pruned.
    if (!S_ISREG(st.st_mode)) continue;
    versions.push_back(Version{folder / entry->d_name, named->first, static_cast<std::uint64_t>(st.st_size),
                               named->second});
  }
  ::closedir(dir);
  std::sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) { return a.at > b.at; });
  return versions;
}

Result<void> append(std::vector<Version>& versions, const fs::path& folder, std::string_view content,
                    std::uint64_t time, bool pending) {
  // Keeps times strictly rising even when the clock has gone back: with the newest at 1000, a time
  // of 990 becomes 1001. Inserting at the front then keeps the list sorted.
  if (!versions.empty() && time <= versions.front().at) time = versions.front().at + 1;
  const std::string stem = "v-" + std::to_string(time);
  const fs::path path = folder / (stem + (pending ? ".pending" : ".json"));
  // A pending version is to take the ".json" name later, so that name must be free too, not only
  // the one written now.
  for (const fs::path& taken : {path, folder / (stem + ".json")}) {
    VORN_TRY(exists, regular(taken));
    if (exists) return std::unexpected(std::string("A saved version already exists at that time."));
  }
  if (auto written = write_atomic(path, content); !written) return std::unexpected(std::move(written.error()));
  // The list changes only after the write has succeeded, so a failed `append` leaves it as it was.
  versions.insert(versions.begin(), Version{path, time, content.size(), pending});
  return {};
}

// Decides first and deletes last. The six newest stay, then each pass picks from what the earlier
// ones left, so at most 6 + 8 + 6 + 4 = 24 versions remain. The list itself is not changed and may
// name deleted files afterwards.
Result<void> prune(const std::vector<Version>& versions) {
  std::vector<bool> stays(versions.size(), false);
  for (std::size_t i = 0; i < versions.size() && i < 6; ++i) stays[i] = true;
  keep_groups(versions, stays, 60000, 8);
  keep_groups(versions, stays, 3600000, 6);
  keep_groups(versions, stays, 86400000, 4);
  // Spent from the newest to the oldest. A version that does not fit is dropped, but a smaller,
  // older one can still stay: with 10 bytes left, one of 12 goes and a later one of 8 is kept.
  std::uint64_t budget = kept_bytes;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (!stays[i]) continue;
    if (versions[i].size <= budget) {
      budget -= versions[i].size;
    } else {
      stays[i] = false;
    }
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (stays[i]) continue;
    // A file that is already gone counts as removed.
    if (::unlink(versions[i].path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(vorn_base::os_error_text(errno));
    }
  }
  return {};
}

Result<std::optional<Version>> checkpoint(const fs::path& data, const std::optional<std::string_view>& content) {
  VORN_TRY(song, owner(data));
  if (!song) return std::optional<Version>{};
  const fs::path loop = data / "current-loop.json";
  VORN_TRY(loop_present, regular(loop));
  // The content about to be replaced: current-loop.json when it exists, else the song's own file.
  std::optional<fs::path> last;
  if (loop_present) {
    last = loop;
  } else {
    const fs::path own = data / "songs" / (*song + ".json");
    VORN_TRY(own_present, regular(own));
    if (own_present) last = own;
  }
  // Returns before `directory` is called, so a song with nothing to keep gets no empty history
  // folder.
  if (!content && !last) return std::optional<Version>{};
  VORN_TRY(folder, directory(data, *song, true));
  // Only the loop writer, holding current-loop.lock, writes here.
  clear_leftover_temporaries(*folder);
  VORN_TRY(versions, scan(*folder));
  const std::uint64_t now = now_ms();
  if (last) {
    struct stat st {};
    if (::lstat(last->c_str(), &st) != 0) return std::unexpected(vorn_base::os_error_text(errno));
    if (static_cast<std::uint64_t>(st.st_size) > song_limit) {
      return std::unexpected(std::string("The last version is too large."));
    }
    auto bytes = vorn_base::read_bounded(*last, song_limit, vorn_base::Links::refuse);
    if (!bytes) {
      if (bytes.error().kind == vorn_base::ReadFailure::Kind::too_large) {
        return std::unexpected(std::string("The last version is too large."));
      }
      return std::unexpected(vorn_base::os_error_text(bytes.error().error));
    }
    // Pending versions are skipped here, so the replaced content gets a ".json" version of its own
    // unless the newest such version already holds it.
    auto kept = std::find_if(versions.begin(), versions.end(), [](const Version& v) { return !v.pending; });
    if (kept == versions.end() || !kept->matches(*bytes)) {
      // The old content keeps the time its file was written, but never one later than now. If both
      // are 5000, it is stored at 5000 and `append` moves the new content to 5001.
      const std::uint64_t time = std::min(now, modified_ms(*last).value_or(now));
      if (auto added = append(versions, *folder, *bytes, time, false); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
  }
  // The front may be the version just added above, so saving unchanged content adds no pending
  // version.
  if (content && (versions.empty() || !versions.front().matches(*content))) {
    if (auto added = append(versions, *folder, *content, now, true); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  if (auto pruned = prune(versions); !pruned) return std::unexpected(std::move(pruned.error()));
  // The front can also be a pending version from an earlier save that already held this content;
  // it is handed back in the same way.
  if (content && !versions.empty() && versions.front().pending) return std::optional<Version>(versions.front());
  return std::optional<Version>{};
}

bool interrupted(const fs::path& data) {
  // Held to the end, so a save in progress under the same lock is not mistaken for an interrupted
  // one.
  const auto guard = persistence::loop_file_lock();
  auto song = owner(data);
  if (!song || !*song) return false;
  auto folder = directory(data, **song, false);
  if (!folder || !*folder) return false;
  auto versions = scan(**folder);
  // Up to here a failure or a missing piece answers false, as no pending version has been found.
  // From here on, a current-loop.json that is absent or unreadable answers true.
  if (!versions || versions->empty() || !versions->front().pending) return false;
  const fs::path loop = data / "current-loop.json";
  auto present = regular(loop);
  if (!present || !*present) return true;
  auto bytes = vorn_base::read_bounded(loop, song_limit, vorn_base::Links::refuse);
  if (!bytes) return true;
  // Equal content means the new file did get into place and only the version's rename is
  // outstanding.
  return !versions->front().matches(*bytes);
}

std::size_t missing_audio(const fs::path& data, const Value& document) {
  // A set, so a file named by several layers or samples counts once: three layers sharing one lost
  // take give 1.
  std::set<fs::path> missing;
  auto check = [&missing](const fs::path& file) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts as present here, unlike in `regular`.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) missing.insert(file);
  };
  if (const Value* layers = json::find_array(document, "layers")) {
    for (const Value& layer : *layers) {
      const Value* audio = json::find_object(layer, "audio");
      if (audio == nullptr) continue;
      auto id = json::find_str(*audio, "id");
      // An id that is not valid is passed over, neither turned into a path nor counted as missing.
      if (id && vorn_core::loop_format::valid_audio_id(*id)) check(data / "audio" / (std::string(*id) + ".wav"));
    }
  }
  if (const Value* drums = json::find_object(document, "drums")) {
    if (const Value* samples = json::find_array(*drums, "samples")) {
      for (const Value& sample : *samples) {
        auto hash = json::find_str(sample, "hash");
        // Pad samples live where the document store keeps them.
        if (hash && vorn_core::drum_machine::valid_sample_hash(*hash)) {
          check(data / "audio" / "samples" / (std::string(*hash) + ".wav"));
        }
      }
    }
  }
  return missing.size();
}

}  // namespace vorn_native_window::songs::history
