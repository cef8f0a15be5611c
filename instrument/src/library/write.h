// Writing library files. The desktop app and the tool server share the
// library folder, often at the same moment:
// - `write_atomic` replaces a file in one step, so a reader sees the whole old
//   file or the whole new one. Two writers of one file each use their own
//   temporary file and the last rename wins.
// - `update_atomic` is for read-modify-write: it holds the folder's advisory
//   lock (`flock` on ".vorn.lock" in the file's folder) from the read to the
//   rename, so two programs editing one folder never lose each other's
//   changes. Only code that takes the lock is bound by it.
// Blocking file I/O; any thread, never real-time code.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/file_lock.h"

namespace vorn_instrument::library {

// "{process id}-{n}", n counting up from 0 for every call in the process:
// unique on the machine at that moment, across processes and threads.
std::string unique();

struct IoError {
  int error = 0;  // errno, 0 when the failure is not the system's
  std::string message;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// Writes through ".{name}.vorn-{unique}.tmp" beside the target (created with
// mode 0666 before the mask): data sync, rename over the target, then a sync
// of the folder. On failure the temporary is removed. A target without a
// UTF-8 final name fails with "a file name is needed" and creates nothing.
std::expected<void, IoError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The lock file of a folder, hidden from every walk.
inline constexpr std::string_view lock_file_name = ".vorn.lock";

// Holds the folder's lock for a change that spans several files.
std::expected<vorn_base::file_lock::Held, IoError> lock_folder(const std::filesystem::path& folder);

// Under the lock of the target's folder: reads the target (nothing when it
// does not exist), asks `change` for the new text, and writes it with
// `write_atomic`. When `change` gives nothing the file is left as it is.
// Gives whether it wrote.
using Change = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;
std::expected<bool, IoError> update_atomic(const std::filesystem::path& target, const Change& change);

}  // namespace vorn_instrument::library
