/*
 * Does the file work of the songs folder and turns system errors into result texts. `regular`
 * looks at a path without following links, and most reads and moves start with it. `write_atomic`
 * and `keep_any_aside` create their folder first and put `now_ms` into the names they make. The
 * clock pointer behind `now_ms` is the only state shared between calls. `leftover_temporary` takes
 * apart the same name pattern that `write_atomic` builds, so the two must change together.
 */
#include "native-window/src/songs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"
#include "base/src/no_follow.h"
#include "base/src/os_error.h"

namespace vorn_native_window::songs {

namespace fs = std::filesystem;

namespace {

// The release store and acquire load pair up, so a thread that sees a new clock also sees whatever
// was set up before it was installed.
std::atomic<WallClock> wall_clock{nullptr};

std::uint64_t millis_since_1970(std::chrono::system_clock::duration since) {
  // Checked before the cast, because a negative count turned unsigned would become a huge time.
  if (since.count() < 0) return 0;
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(whole);
}

std::string not_regular(const fs::path& path) { return path.string() + " is not a regular file."; }

// An empty text is not a number, so a name with two dots in a row, such as ".a..5.tmp", is no
// temporary.
bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void set_wall_clock(WallClock clock) noexcept { wall_clock.store(clock, std::memory_order_release); }

std::uint64_t now_ms() {
  const WallClock clock = wall_clock.load(std::memory_order_acquire);
  const auto now = clock != nullptr ? clock() : std::chrono::system_clock::now();
  return millis_since_1970(now.time_since_epoch());
}

std::optional<std::uint64_t> ms(const std::optional<std::chrono::system_clock::time_point>& time) {
  // Unlike `now_ms`, a time before 1970 gives none here and not 0, so callers can tell it from a
  // real time.
  if (!time || time->time_since_epoch().count() < 0) return std::nullopt;
  return millis_since_1970(time->time_since_epoch());
}

std::optional<std::uint64_t> modified_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // Seconds times 1000 plus the whole milliseconds, saturating.
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  // 1700000000 seconds and 123456789 nanoseconds give 1700000000123.
  return seconds * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1000000);
}

Result<bool> regular(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself, so even a link to a regular file fails the test below. Only
  // ENOENT counts as absent; a parent that is not a folder, for example, is an error.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(vorn_base::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  return true;
}

Result<std::optional<Value>> read_json(const fs::path& path, std::uint64_t limit) {
  VORN_TRY(present, regular(path));
  if (!present) return std::optional<Value>{};
  auto bytes = vorn_base::read_bounded(path, limit, vorn_base::Links::refuse);
  if (!bytes) {
    const auto& failure = bytes.error();
    // A file removed between the look and the read counts as absent, just as if the look had not
    // found it.
    if (failure.missing()) return std::optional<Value>{};
    switch (failure.kind) {
      case vorn_base::ReadFailure::Kind::too_large: return std::unexpected(path.string() + " is too large.");
      case vorn_base::ReadFailure::Kind::not_regular: return std::unexpected(not_regular(path));
      case vorn_base::ReadFailure::Kind::system:
        // A link swapped in after the look fails as the look would have.
        if (failure.error == ELOOP) return std::unexpected(not_regular(path));
        return std::unexpected(vorn_base::os_error_text(failure.error));
    }
  }
  auto value = vorn_base::json::parse(*bytes);
  if (!value) return std::unexpected(path.string() + " could not be read: " + value.error());
  return std::optional<Value>(std::move(*value));
}

Result<bool> move_file(const fs::path& from, const fs::path& to) {
  VORN_TRY(present, regular(from));
  if (!present) return false;
  if (to.has_parent_path()) {
    std::error_code ec;
    // rename does not create folders, so the parent of `to` has to exist first. It also cannot
    // cross file systems; such a move comes back as an error and `from` stays where it is.
    fs::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(vorn_base::os_error_text(errno));
  return true;
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes) {
  // A bare file name has no parent, which would leave no folder to put the temporary in.
  if (!target.has_parent_path()) return std::unexpected(std::string("A song file has no folder."));
  const fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  std::string name = target.filename().string();
  if (name.empty()) name = "song";
  // For index.json, process 4242 and time 1700000000123 this is
  // ".index.json.4242.1700000000123.tmp". It sits beside the target because a rename works only
  // within one file system.
  const fs::path temp =
      folder / ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(now_ms()) + ".tmp");
  vorn_base::AtomicWriteOptions options;
  options.temp = temp;
  options.mode = 0600;
  options.exclusive = true;
  auto written = vorn_base::write_file_atomically(target, bytes, options);
  if (!written) return std::unexpected(vorn_base::os_error_text(written.error().error));
  return {};
}

Result<void> keep_aside(const fs::path& data, const fs::path& file, std::string_view label) {
  // This look is the whole difference from `keep_any_aside`: a link or folder ends in an error
  // here, while there it is moved.
  VORN_TRY(present, regular(file));
  if (!present) return {};
  return keep_any_aside(data, file, label);
}

Result<void> keep_any_aside(const fs::path& data, const fs::path& file, std::string_view label) {
  const fs::path cleared = data / "songs" / "cleared";
  std::error_code ec;
  fs::create_directories(cleared, ec);
  if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  const std::string stem = std::string(label) + "-" + std::to_string(now_ms());
  // The move itself reports a taken name, so no separate check can go stale before the move. The
  // stem is fixed before the loop, and only the number grows until a name is free.
  for (std::uint64_t n = 1;; ++n) {
    const fs::path target = cleared / (n == 1 ? stem + ".json" : stem + "-" + std::to_string(n) + ".json");
    auto moved = vorn_base::move_no_replace(file, target);
    if (moved) return {};
    if (vorn_base::already_exists(moved.error())) continue;
    // ENOENT can also mean that the target's folder has gone, so the source is looked at again.
    // The look does not follow links, so a link that points nowhere still counts as present and
    // the error is reported.
    if (moved.error().error == ENOENT && !fs::exists(fs::symlink_status(file))) return {};
    return std::unexpected(vorn_base::os_error_text(moved.error().error));
  }
}

bool leftover_temporary(std::string_view entry, std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  // The length test comes first because the subtraction below would wrap around for an entry as
  // short as ".tmp".
  if (entry.size() <= 1 + suffix.size() || entry.front() != '.' || !entry.ends_with(suffix)) return false;
  std::string_view rest = entry.substr(1, entry.size() - 1 - suffix.size());
  // Parsed from the right, since the name may hold dots itself: "index.json.4242.1700000000123"
  // loses its time, then its process id, and leaves "index.json".
  const std::size_t last = rest.rfind('.');
  if (last == std::string_view::npos || !digits(rest.substr(last + 1))) return false;
  rest = rest.substr(0, last);
  const std::size_t pid = rest.rfind('.');
  if (pid == std::string_view::npos || pid == 0 || !digits(rest.substr(pid + 1))) return false;
  return name.empty() || rest.substr(0, pid) == name;
}

std::size_t clear_leftover_temporaries(const fs::path& folder, std::string_view name) {
  const int fd = vorn_base::open_real_folder(folder);
  if (fd < 0) return 0;
  // On success the stream owns `fd` and closedir closes it, so only the failure branch closes it
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  // Names are collected first and removed after the scan, so the folder does not change under
  // readdir.
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir)) {
    if (!leftover_temporary(entry->d_name, name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      leftovers.emplace_back(entry->d_name);
    }
  }
  std::size_t removed = 0;
  for (const std::string& leftover : leftovers) {
    // Working relative to `fd` keeps the removal in the folder that was scanned, even if its path
    // now leads elsewhere. This has to happen before closedir, which closes `fd`.
    if (::unlinkat(fd, leftover.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace vorn_native_window::songs
