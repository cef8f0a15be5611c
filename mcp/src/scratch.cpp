/*
 * Sets up a private folder tree for render output and keeps it from growing without bound. `open`
 * creates and checks the folders; `prune` then deletes renders by age and total size, sparing
 * temporaries whose writer still runs. `lock` makes processes that share the folder take turns,
 * and `prune_at_start` shows the order: lock first, then prune. `prune` takes no lock itself, so
 * its caller must hold one. File ages use the wall clock, as file times do, while the wait for the
 * lock uses the steady clock.
 */
#include "mcp/src/scratch.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "base/src/no_follow.h"
#include "base/src/saturate.h"

namespace {

namespace fs = std::filesystem;

// `lstat` does not follow links, so a symbolic link to a folder is refused. Any group or other
// permission bit fails too: 0700 passes, and 0750 does not since 0750 & 077 is 050.
bool private_folder(const fs::path& path, std::uint32_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

std::int64_t nanos_since_epoch(const struct timespec& t) {
  // 2 s and 5 ns become 2000000005. A signed 64-bit count of nanoseconds reaches to the year 2262.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}


// Whether `modified` lies more than `age` before now; a time in the future never does.
bool older_than(std::int64_t modified, std::int64_t now, vorn_mcp::config::Duration age) {
  if (modified > now) return false;
  std::uint64_t elapsed = static_cast<std::uint64_t>(now - modified);
  // Above 18446744073 seconds the product would wrap to a small limit and make new files look old,
  // so it is held at the maximum instead. An age exactly at the limit is not yet older.
  std::uint64_t limit = age.seconds > UINT64_MAX / 1'000'000'000
                            ? UINT64_MAX
                            : vorn_base::sat_add(age.seconds * 1'000'000'000, age.nanos);
  return elapsed > limit;
}

// Whether the process that names a temporary still runs. One of another user
// does (kill refuses it); a reused id keeps the file only until the time-out.
bool writer_alive(long pid) {
  // For `kill`, zero and negative ids mean process groups, and an id too large for `pid_t` would
  // be narrowed to some other number. Signal 0 sends nothing and only tests whether the process
  // exists.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

namespace vorn_mcp::scratch {

std::int64_t now_nanos() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos_since_epoch(t);
}

std::expected<Scratch, std::string> open(const config::Config& config, std::uint32_t uid) {
  std::error_code ec;
  // Absolute, since render paths go back to a client that has its own
  // working folder.
  fs::path root = fs::absolute(config.scratch, ec);
  if (ec) root = config.scratch;
  const std::string refused =
      "the scratch folder " + root.string() + " is not a private folder of this user; give --scratch";
  fs::path parent = root.parent_path();
  // A failure here is not reported at once; if the parent is still missing, `mkdir` below fails
  // and gives the reason.
  if (!parent.empty()) fs::create_directories(parent, ec);
  // An existing folder keeps its mode; the check refuses a shared one.
  for (const fs::path& folder : {root, root / "renders", root / "work"}) {
    // The root comes first because the other two lie inside it. An existing entry is accepted at
    // this step, whatever it is; `private_folder` then decides whether it will do.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      const std::error_code why(errno, std::generic_category());
      return std::unexpected("cannot create the scratch folder " + folder.string() + ": " + why.message());
    }
    if (!private_folder(folder, uid)) return std::unexpected(refused);
  }
  Scratch opened{root, config.scratch_max_age, config.scratch_cap_bytes};
  // A temporary is given as long as a render may take before `prune` treats it as abandoned.
  opened.writer_timeout = config.render_timeout;
  return opened;
}

// Reads the process id from a name such as "take.wav.4711.tmp", which gives 4711. "take.tmp" has
// no id, and ".4711.tmp" has nothing before it; both give none and count as ordinary renders.
std::optional<long> temporary_writer(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  long pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole part must be a number, so "47x" is refused. A negative one gets through, and
  // `writer_alive` turns it down.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || digits.front() == '+')
    return std::nullopt;
  return pid;
}

// Makes room for `incoming` bytes and returns how many files went. The first pass measures the
// folder and clears dead temporaries, the second deletes renders from the oldest on. Renders
// modified at or after `since` stay, even when the cap is exceeded.
std::size_t Scratch::prune(std::uint64_t incoming, std::int64_t since) const {
  struct Render {
    std::int64_t modified;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Render> files;
  std::error_code ec;
  fs::directory_iterator it(renders(), ec);
  if (ec) return 0;
  const std::int64_t now = now_nanos();
  std::uint64_t total = 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // Folders, links and entries that vanished since the listing are neither counted nor deleted.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::int64_t modified = nanos_since_epoch(st.st_mtim);
    if (const auto writer = temporary_writer(it->path().filename().native())) {
      // A live writer's temporary is a render on its way: it counts and stays.
      if (writer_alive(*writer) && !older_than(modified, now, writer_timeout)) {
        // It adds to the total but not to `files`, so it can push older renders out without being
        // deleted itself.
        total = vorn_base::sat_add(total, size);
      } else if (fs::remove(it->path(), ec) && !ec) {
        ++removed;
      }
      continue;
    }
    total = vorn_base::sat_add(total, size);
    files.push_back(Render{modified, size, it->path()});
  }
  // Oldest first, so the cap costs the oldest renders. Size and path settle ties, which makes the
  // choice repeatable.
  std::sort(files.begin(), files.end(), [](const Render& a, const Render& b) {
    return std::tie(a.modified, a.size, a.path) < std::tie(b.modified, b.size, b.path);
  });
  for (const Render& r : files) {
    if (r.modified >= since) continue;
    // Worked out afresh for each file, as every deletion lowers the total. With a cap of 100, 30
    // incoming and files of 40, 40 and 20, the first goes (130 > 100) and the rest stay (90),
    // unless they are too old.
    bool over = vorn_base::sat_add(total, incoming) > cap;
    if (!over && !older_than(r.modified, now, max_age)) continue;
    if (fs::remove(r.path, ec) && !ec) {
      total -= r.size;
      ++removed;
    }
  }
  return removed;
}

std::size_t Scratch::prune_at_start() const {
  const std::atomic<bool> never{false};
  // Others hold the lock only to prune or rename, never across a render.
  auto held = lock(never, {10, 0});
  // Pruning at start is optional work: if the lock cannot be had, it is left out and the start
  // goes on.
  if (!held) return 0;
  // Renders younger than `fresh_render` are spared, whatever the total size.
  const auto fresh = static_cast<std::int64_t>(fresh_render.seconds) * 1'000'000'000 + fresh_render.nanos;
  return prune(0, now_nanos() - fresh);
}

std::expected<vorn_base::file_lock::Held, std::string> Scratch::lock(const std::atomic<bool>& cancelled,
                                                                      config::Duration timeout) const {
  // The folder itself is locked: a lock file inside `renders` would be
  // counted and pruned like a render.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(folder.string() + ": " + std::error_code(errno, std::generic_category()).message());
  vorn_base::file_lock::Held held(fd);
  // A year is longer than any render may take, and keeps the sum in range.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(timeout.seconds, 31'536'000)) +
                     std::chrono::nanoseconds(timeout.nanos);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The call is non-blocking and repeated, since a blocking wait could not watch `cancelled` or
  // the deadline. The lock is tried before either is looked at, so a zero timeout still gets a
  // free lock.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(folder.string() + ": " + std::error_code(errno, std::generic_category()).message());
    }
    // Callers can tell the outcomes apart by the text: empty for cancelled, "timeout" for the
    // deadline, and a message starting with the folder for a system error.
    if (cancelled.load()) return std::unexpected(std::string());
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("timeout"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return held;
}

}  // namespace vorn_mcp::scratch

namespace vorn_mcp::util {

// Deletes entries of any type, whole subfolders included, by the entry's own modification time.
// For a folder that time moves when something directly inside is added, removed or renamed, not
// when a file in it is rewritten.
void remove_stale(const std::filesystem::path& folder, config::Duration age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::int64_t now = scratch::now_nanos();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!older_than(nanos_since_epoch(st.st_mtim), now, age)) continue;
    // Removal goes by name relative to an open descriptor of the folder. If the folder is gone or
    // has become a link, the open fails and the sweep ends.
    const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return;
    vorn_base::remove_tree_at(parent, it->path().filename().c_str());
    ::close(parent);
  }
}

}  // namespace vorn_mcp::util
