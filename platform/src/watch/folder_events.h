// Change events of a few folders, so that a watcher that polls listings can
// stop waiting as soon as something changed instead of at its next poll. The
// listings stay the truth: an event only ends a wait early, and a missed one
// costs one poll. Overflow of the kernel's queue and a watch that cannot be
// added both count as a change, which is the safe answer.
//
// One thread owns a `FolderEvents`; it is not shared.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorn_platform::watch {

class FolderEvents {
 public:
  virtual ~FolderEvents() = default;
  // Watches exactly these folders (not their subfolders) from now on.
  virtual void watch(const std::vector<std::filesystem::path>& folders) = 0;
  // Waits at most `timeout` for a change in a watched folder; true when one
  // came (all queued events are taken).
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // The watched folders (as named to `watch`) that changed since the last
  // call, newly watched ones among them, since what happened in them before
  // the watch went unseen. Nothing when a change may have gone unseen
  // anywhere: the caller must then look at every folder.
  virtual std::optional<std::set<std::string>> take_changed() { return std::nullopt; }
};

// inotify behind the interface.
class InotifyFolderEvents final : public FolderEvents {
 public:
  InotifyFolderEvents();
  ~InotifyFolderEvents() override;
  InotifyFolderEvents(const InotifyFolderEvents&) = delete;
  InotifyFolderEvents& operator=(const InotifyFolderEvents&) = delete;

  void watch(const std::vector<std::filesystem::path>& folders) override;
  bool wait(std::chrono::milliseconds timeout) override;
  std::optional<std::set<std::string>> take_changed() override;

  // Without an inotify instance every wait times out as a plain sleep.
  bool available() const noexcept { return fd_ >= 0; }

 private:
  bool drain();
  void forget(const std::string& folder, int wd);

  int fd_ = -1;
  std::map<std::string, int> watches_;  // folder path -> watch descriptor
  std::multimap<int, std::string> folders_;  // watch descriptor -> folder paths
  bool missed_ = false;                 // a watch could not be added: report a change once
  std::set<std::string> changed_;       // since the last `take_changed`
  bool unsure_ = true;                  // something may have gone unseen since then
  bool incomplete_ = false;             // a folder named to `watch` has no watch
};

}  // namespace vorn_platform::watch
