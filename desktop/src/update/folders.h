// The file-system steps the updater and the Library backup share: a private
// folder, a scratch folder that removes itself, the install lock, and the
// one-step swap of two folders that replaces a bundle or a Library. No state
// of their own; errors are sentences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/result.h"

namespace vorn_desktop::update {

// Makes the one folder `path` (its parent must exist) with mode 0700. An
// existing folder, looked at without following links, is taken as it is;
// anything else there is the system's "already exists".
vorn_base::Result<void> private_dir(const std::filesystem::path& path);

// A folder removed with everything in it when dropped.
class Scratch {
 public:
  explicit Scratch(std::filesystem::path path) : path_(std::move(path)) {}
  Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Nanoseconds since 1970; a clock set earlier is an error.
using NanoClock = std::function<vorn_base::Result<std::uint64_t>()>;
vorn_base::Result<std::uint64_t> system_nanoseconds();

// "{label}-{pid}-{nanoseconds}" in `parent`, mode 0700, never reused: a name
// that exists fails.
vorn_base::Result<Scratch> scratch(const std::filesystem::path& parent, std::string_view label,
                                   const NanoClock& clock = system_nanoseconds);

// Removes the scratch folders made from `label` in `parent` whose run is no
// longer alive: what a run killed before it could remove its own left.
// Another live run's folder and every other name are left alone.
void clear_killed_scratch(const std::filesystem::path& parent, std::string_view label);

inline constexpr std::string_view install_lock_name = ".VORN.install-lock";
inline constexpr std::string_view install_busy = "Another installation is in progress, or the app folder is read-only.";

// ".VORN.install-lock" in a folder, held by this process; dropping it removes
// the file and lets the lock go. A second acquire, from this process or
// another, is refused while one is held.
class InstallLock {
 public:
  static vorn_base::Result<InstallLock> acquire(const std::filesystem::path& folder);
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  InstallLock(const InstallLock&) = delete;
  ~InstallLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  InstallLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Swaps two existing paths on one file system in one step: each name then
// names what the other did. A path and itself is refused, so a swap that
// would change nothing never reports success.
vorn_base::Result<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vorn_desktop::update
