#include "mcp/src/scratch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "base/src/saturate.h"

namespace {

namespace fs = std::filesystem;

bool private_folder(const fs::path& path, std::uint32_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

bool make_private(const fs::path& path, std::uint32_t uid) {
  // An existing folder keeps its mode; the check below refuses a shared one.
  (void)::mkdir(path.c_str(), 0700);
  return private_folder(path, uid);
}

std::int64_t nanos_since_epoch(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}


// Whether `modified` lies more than `age` before now; a time in the future never does.
bool older_than(std::int64_t modified, std::int64_t now, vorn_mcp::config::Duration age) {
  if (modified > now) return false;
  std::uint64_t elapsed = static_cast<std::uint64_t>(now - modified);
  std::uint64_t limit = age.seconds > UINT64_MAX / 1'000'000'000
                            ? UINT64_MAX
                            : vorn_base::sat_add(age.seconds * 1'000'000'000, age.nanos);
  return elapsed > limit;
}

}  // namespace

namespace vorn_mcp::scratch {

std::int64_t now_nanos() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos_since_epoch(t);
}

std::expected<Scratch, std::string> open(const config::Config& config, std::uint32_t uid) {
  std::string refused = "the scratch folder " + config.scratch.string() +
                        " is not a private folder of this user; give --scratch";
  std::error_code ec;
  fs::path parent = config.scratch.parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (!make_private(config.scratch, uid)) return std::unexpected(refused);
  if (!make_private(config.scratch / "renders", uid) || !make_private(config.scratch / "work", uid)) {
    return std::unexpected(refused);
  }
  return Scratch{config.scratch, config.scratch_max_age, config.scratch_cap_bytes};
}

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
  std::int64_t now = now_nanos();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(Render{nanos_since_epoch(st.st_mtim), static_cast<std::uint64_t>(st.st_size), it->path()});
  }
  std::sort(files.begin(), files.end(), [](const Render& a, const Render& b) {
    return std::tie(a.modified, a.size, a.path) < std::tie(b.modified, b.size, b.path);
  });
  std::uint64_t total = 0;
  for (const Render& r : files) total = vorn_base::sat_add(total, r.size);
  std::size_t removed = 0;
  for (const Render& r : files) {
    if (r.modified >= since) continue;
    bool over = vorn_base::sat_add(total, incoming) > cap;
    if (!over && !older_than(r.modified, now, max_age)) continue;
    if (fs::remove(r.path, ec) && !ec) {
      total -= r.size;
      ++removed;
    }
  }
  return removed;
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
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(folder.string() + ": " + std::error_code(errno, std::generic_category()).message());
    }
    if (cancelled.load()) return std::unexpected(std::string());
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("timeout"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return held;
}

}  // namespace vorn_mcp::scratch

namespace vorn_mcp::util {

namespace {

// Removes the entry `name` of the open folder `parent`, and everything under
// it, through descriptors only: a link is removed itself and never followed,
// even one that replaces a folder while the removal runs.
void remove_tree_at(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* dir = ::fdopendir(fd)) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view n = entry->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const std::string& n : names) remove_tree_at(::dirfd(dir), n.c_str());
    ::closedir(dir);
  } else {
    ::close(fd);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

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
    const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return;
    remove_tree_at(parent, it->path().filename().c_str());
    ::close(parent);
  }
}

}  // namespace vorn_mcp::util
