// How every export file reaches its destination whole or not at all. The
// file is written under a hidden temporary name beside the destination
// (".vorn-export-<pid>-<n>.tmp"), flushed to the device, renamed over the
// destination in one step, and the folder is flushed so the rename survives
// a power cut too. On any failure the temporary is removed and the
// destination stays as it was.
//
// - `publish_at`: the job creates and writes the temporary itself (M4A, films).
// - `publish`: the job writes into the temporary opened for it (WAV, AIFF,
//   FLAC, MP3).
// - `publish_bytes`: a byte buffer becomes the whole file (MIDI files).
// - `publish_new`: a finished staging file is moved to a free name, never
//   replacing anything (DAWproject, the tool server's exports).
//
// Runs on the caller's thread; blocking I/O, never real-time code. The only
// shared state is the process-wide sequence counter, an atomic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "base/src/no_follow.h"
#include "base/src/result.h"
#include "native-audio/src/bounce/file.h"

namespace vorn_native_audio::bounce::publish {

inline constexpr const char* not_regular_text = "Choose a regular file as the destination.";
inline constexpr const char* replaced_text = "The export was replaced while saving.";
inline constexpr const char* incomplete_text = "Incomplete export";

// How the temporaries are named, for a sweep of what a killed process left.
inline constexpr vorn_base::TemporaryPattern temporaries{"-export-", ".tmp", "vorn"};

// The folder a destination's temporary lies in: its parent, or "." for a
// bare name.
std::filesystem::path folder_of(const std::filesystem::path& destination);

// The next temporary path in `folder`: each call takes the next value of the
// process's counter (1 first). A value whose name is taken (a leftover of a
// killed run whose pid came back, looked at without following links) is
// skipped, a bounded number of times.
std::filesystem::path next_temporary(const std::filesystem::path& folder);

// Step 1 of every replacing publish: nothing there, or a regular file (not
// a link to one). The error is the sentence to show.
vorn_base::Result<void> check_destination(const std::filesystem::path& destination);

// Renames the finished temporary over the destination and flushes the
// folder; on failure removes the temporary.
vorn_base::Result<void> replace_with(const std::filesystem::path& temporary, const std::filesystem::path& destination);

// Removes a temporary whatever is left of it; failures are ignored.
void discard(const std::filesystem::path& temporary) noexcept;

// The job receives the temporary path and must leave a complete, flushed and
// closed file there. Gives the job's result, or a message.
template <typename Job>
std::invoke_result_t<Job, const std::filesystem::path&> publish_at(const std::filesystem::path& destination, Job&& job) {
  if (auto checked = check_destination(destination); !checked) return std::unexpected(std::move(checked).error());
  const std::filesystem::path temporary = next_temporary(folder_of(destination));
  auto result = std::forward<Job>(job)(temporary);
  if (!result) {
    discard(temporary);
    return result;
  }
  if (auto moved = replace_with(temporary, destination); !moved) return std::unexpected(std::move(moved).error());
  return result;
}

// Creates the temporary exclusively (0666 before the mask), taking the next
// name when one is taken meanwhile. "The file could not be written: " and
// the system's description on failure. Gives the file and its path.
vorn_base::Result<std::pair<File, std::filesystem::path>> create_temporary(const std::filesystem::path& folder);

// Flushes the finished temporary's data to the device and closes it.
vorn_base::Result<void> seal(File file);

// The job receives the open temporary (`File`) and returns its result with
// the file (`std::pair<T, File>`), or a message. Gives the job's result.
template <typename Job>
using PublishedValue = typename std::invoke_result_t<Job, File>::value_type::first_type;

template <typename Job>
vorn_base::Result<PublishedValue<Job>> publish(const std::filesystem::path& destination, Job&& job) {
  if (auto checked = check_destination(destination); !checked) return std::unexpected(std::move(checked).error());
  auto created = create_temporary(folder_of(destination));
  if (!created) return std::unexpected(std::move(created).error());
  auto [file, temporary] = std::move(*created);
  auto result = std::forward<Job>(job)(std::move(file));
  if (!result) {
    discard(temporary);
    return std::unexpected(std::move(result).error());
  }
  if (auto sealed = seal(std::move(result->second)); !sealed) {
    discard(temporary);
    return std::unexpected(std::move(sealed).error());
  }
  if (auto moved = replace_with(temporary, destination); !moved) return std::unexpected(std::move(moved).error());
  return std::move(result->first);
}

// The bytes become the whole destination file.
vorn_base::Result<void> publish_bytes(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes);

// The error of `publish_new`: the system's errno where the system failed (0
// for this module's own sentences) and the message to show.
struct NewFileError {
  int error = 0;
  std::string message;
};

// Consulted once on the copy path, after the copy is flushed: a message
// stops the publish (an export stopped by its user).
using Check = std::function<vorn_base::Result<void>()>;

// Moves the finished `staging` file to `destination`, which must be free:
// an exclusive rename (then the folder is flushed). Where the volume has no
// exclusive rename nor hard links, the file is copied into a destination
// created exclusively, flushed, `check` consulted, and the copy verified to
// still be at the destination. The staging file is never removed.
std::expected<void, NewFileError> publish_new(const std::filesystem::path& staging,
                                              const std::filesystem::path& destination, const Check& check);

// A test's seam: replaces the exclusive rename (0 or the errno). Null, the
// default, is `vorn_base::move_no_replace`.
using ExclusiveMove = int (*)(const std::filesystem::path& from, const std::filesystem::path& to);
void set_exclusive_move(ExclusiveMove move) noexcept;

}  // namespace vorn_native_audio::bounce::publish
