#include "platform/src/watch/folder_events.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <thread>
#include <utility>

namespace vorn_platform::watch {
namespace {

constexpr std::uint32_t folder_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

void InotifyFolderEvents::forget(const std::string& folder, int wd) {
  const auto [first, last] = folders_.equal_range(wd);
  for (auto it = first; it != last; ++it) {
    if (it->second == folder) {
      folders_.erase(it);
      return;
    }
  }
}

InotifyFolderEvents::InotifyFolderEvents() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

InotifyFolderEvents::~InotifyFolderEvents() {
  if (fd_ >= 0) ::close(fd_);
}

void InotifyFolderEvents::watch(const std::vector<std::filesystem::path>& folders) {
  if (fd_ < 0) return;
  std::set<std::string> wanted;
  for (const auto& folder : folders) wanted.insert(folder.string());
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    forget(it->first, it->second);
    // A folder can be watched under two names (a link and its target): the
    // watch ends with the last of them.
    if (!folders_.contains(it->second)) ::inotify_rm_watch(fd_, it->second);
    it = watches_.erase(it);
  }
  incomplete_ = false;
  for (const std::string& folder : wanted) {
    if (watches_.contains(folder)) continue;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), folder_mask);
    if (wd >= 0) {
      watches_.emplace(folder, wd);
      folders_.emplace(wd, folder);
      changed_.insert(folder);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // The watch limit or memory: this folder goes unwatched, so the next
      // wait must not trust silence.
      missed_ = true;
      incomplete_ = true;
    }
  }
}

bool InotifyFolderEvents::drain() {
  alignas(inotify_event) std::array<char, 8192> buffer;
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      const auto [first, last] = folders_.equal_range(event->wd);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        any = true;
        unsure_ = true;
      } else if ((event->mask & IN_IGNORED) == 0) {
        any = true;
        for (auto it = first; it != last; ++it) changed_.insert(it->second);
      } else if (first != last) {
        // Our own `watch` dropping a folder ends its watch too; only a
        // folder that went away (its watch still listed) is a change. Its
        // watch is forgotten, so a later `watch` adds it again when it is back.
        for (auto it = first; it != last; ++it) {
          changed_.insert(it->second);
          watches_.erase(it->second);
        }
        folders_.erase(first, last);
        any = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return any;
}

std::optional<std::set<std::string>> InotifyFolderEvents::take_changed() {
  if (fd_ < 0) return std::nullopt;
  drain();
  std::set<std::string> changed = std::exchange(changed_, {});
  if (std::exchange(unsure_, false) || incomplete_) return std::nullopt;
  return changed;
}

bool InotifyFolderEvents::wait(std::chrono::milliseconds timeout) {
  if (missed_) {
    missed_ = false;
    return true;
  }
  if (fd_ < 0) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  if (drain()) return true;
  pollfd one{fd_, POLLIN, 0};
  const int ready = ::poll(&one, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  return drain();
}

}  // namespace vorn_platform::watch
