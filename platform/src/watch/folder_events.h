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

  // Without an inotify instance every wait times out as a plain sleep.
  bool available() const noexcept { return fd_ >= 0; }

 private:
  bool drain();

  int fd_ = -1;
  std::map<std::string, int> watches_;  // folder path -> watch descriptor
  bool missed_ = false;                 // a watch could not be added: report a change once
};

}  // namespace vorn_platform::watch
