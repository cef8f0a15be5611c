/*
 * Opens, reads, replaces and sets aside one locked record in the data folder, and builds the bytes
 * to store in it. `open_record` must succeed first, as it alone hands out a `Files` holding the
 * lock. A save runs from `prepare` or `prepare_preferences` to `commit`, where absent bytes mean
 * removal. Removal moves the old record into songs/cleared instead of deleting it. Loop commits
 * also take a version history step, whose failure becomes a warning and not a failed save.
 */
#include "native-window/src/persistence/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"
#include "base/src/os_error.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/write.h"
#include "native-window/src/persistence/loop_file_lock.h"
#include "native-window/src/persistence/preferences.h"
#include "native-window/src/songs/files.h"
#include "native-window/src/songs/history.h"

namespace vorn_native_window::persistence {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

namespace {

constexpr const char* loop_name = "current-loop.json";

// EWOULDBLOCK means that another holder has the lock; other errors share one general text.
std::string lock_reason(int error) {
  return error == EWOULDBLOCK ? "lock acquisition failed because the operation would block"
                              : "lock acquisition failed due to I/O error";
}

Result<void> failed(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

Files::Files(fs::path directory, bool preferences, vorn_base::file_lock::Held lock)
    : directory_(std::move(directory)),
      file_name_(preferences ? "settings.json" : loop_name),
      stem_(preferences ? "settings" : "current-loop"),
      lock_(std::move(lock)) {}

// Creates the folder if needed, takes the record's lock file and only then clears old temporaries.
// The lock moves into the returned object, so it is held as long as that object keeps it.
Result<Files> Files::open_record(fs::path directory, bool preferences) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  const std::string stem = preferences ? "settings" : "current-loop";
  const fs::path lock_path = directory / (stem + ".lock");
  constexpr const char* link = "Loop storage lock is a symbolic link.";
  struct stat st {};
  // `lstat` looks at the link itself and not at its target. A missing lock file is fine here, and
  // ELOOP from the acquire below gets the same text.
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(std::string(link));
  auto held = vorn_base::file_lock::try_acquire(lock_path, true);
  if (!held) {
    if (!held.error().opened) {
      if (held.error().error == ELOOP) return std::unexpected(std::string(link));
      return std::unexpected(vorn_base::os_error_text(held.error().error));
    }
    return std::unexpected("Loop storage is already open or unavailable: " + lock_reason(held.error().error));
  }
  // Holding the record's lock, every temporary of it is one a killed writer
  // left; a later run with the same process id would otherwise trip on it.
  songs::clear_leftover_temporaries(directory, stem);
  return Files(std::move(directory), preferences, std::move(*held));
}

// Process 4120 with ticket 7 gives ".settings.4120.7.tmp". It lies in the record's own folder, so
// the final rename stays within one file system.
fs::path Files::temporary(std::uint32_t ticket) const {
  return directory_ / ("." + stem_ + "." + std::to_string(::getpid()) + "." + std::to_string(ticket) + ".tmp");
}

// A missing record passes, since a first save has none to replace. A symbolic link fails, because
// `lstat` does not follow it.
Result<void> Files::check_target() const {
  struct stat st {};
  if (::lstat(path().c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failed(vorn_base::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return failed("The saved " + file_name_ + " path is not a regular file.");
  return {};
}

// An empty optional means that there is no record, which is not an error. The file can change
// between the check and the read, so the read refuses links and reports missing or irregular files
// itself.
Result<std::optional<Value>> Files::read_value() const {
  if (auto checked = check_target(); !checked) return std::unexpected(std::move(checked.error()));
  auto bytes = vorn_base::read_bounded(path(), record_limit, vorn_base::Links::refuse);
  if (!bytes) {
    const auto& failure = bytes.error();
    if (failure.missing()) return std::optional<Value>{};
    if (failure.kind == vorn_base::ReadFailure::Kind::too_large) {
      return std::unexpected("The saved " + file_name_ + " exceeds the native file size limit.");
    }
    if (failure.kind == vorn_base::ReadFailure::Kind::not_regular || failure.error == ELOOP) {
      return std::unexpected("The saved " + file_name_ + " path is not a regular file.");
    }
    return std::unexpected(vorn_base::os_error_text(failure.error));
  }
  auto value = json::parse(*bytes);
  if (!value) return std::unexpected("The saved " + file_name_ + " could not be read: " + value.error());
  return std::optional<Value>(std::move(*value));
}

Result<std::optional<StoredLoop>> Files::read(const DocumentCheck& check) const {
  VORN_TRY(value, read_value());
  if (!value) return std::optional<StoredLoop>{};
  auto loop = vorn_core::loop_format::sanitize_audio(*value, 6);
  if (!loop) return std::unexpected(std::string("The saved loop has an invalid format."));
  StoredLoop stored{vorn_core::looper::Document(std::move(*loop)), std::nullopt, std::nullopt};
  // An empty `check` accepts every document that passed the sanitizer.
  if (check) {
    if (auto playable = check(stored.document); !playable) return std::unexpected(std::move(playable.error()));
  }
  // Tempo and mix come from the parsed value, not from the sanitized loop. A tempo outside 40 to
  // 220, such as 30, is dropped and the loop still loads without one.
  if (auto bpm = json::find_f64(*value, "bpm"); bpm && std::isfinite(*bpm) && *bpm >= 40 && *bpm <= 220) {
    stored.bpm = *bpm;
  }
  if (const Value* mix = json::find_object(*value, "mix")) stored.mix = *mix;
  return std::optional<StoredLoop>(std::move(stored));
}

Result<std::optional<std::string>> Files::commit(const std::optional<std::string_view>& bytes,
                                                 std::uint32_t ticket) {
  // Only the loop file is shared with the song list and history code, so settings skip the
  // process-wide lock.
  if (file_name_ != loop_name) return commit_locked(bytes, ticket);
  const auto guard = loop_file_lock();
  return commit_locked(bytes, ticket);
}

// For the loop, the caller must already hold the loop file lock. The order matters: the checkpoint
// runs while the previous record is still in place, and the new version is renamed only after the
// commit has succeeded.
Result<std::optional<std::string>> Files::commit_locked(const std::optional<std::string_view>& bytes,
                                                        std::uint32_t ticket) {
  if (auto checked = check_target(); !checked) return std::unexpected(std::move(checked.error()));
  // Three outcomes are kept apart: an error, success with no version, and a version to finish
  // below.
  Result<std::optional<songs::history::Version>> history = std::optional<songs::history::Version>{};
  if (file_name_ == loop_name) history = songs::history::checkpoint(directory_, bytes);
  if (bytes) {
    vorn_base::AtomicWriteOptions options;
    // The temporary must not exist yet, and it is readable and writable by its owner only.
    options.temp = temporary(ticket);
    options.mode = 0600;
    options.exclusive = true;
    // Writes, flushes and renames the temporary, then flushes the folder.
    auto written = vorn_base::write_file_atomically(path(), *bytes, options);
    if (!written) return std::unexpected(vorn_base::os_error_text(written.error().error));
  } else {
    // No bytes means removal, with the ticket number as the label in the kept file's name.
    if (auto aside = move_aside(std::to_string(ticket)); !aside) return std::unexpected(std::move(aside.error()));
  }
  std::optional<std::string> message;
  if (!history) {
    message = std::move(history.error());
  } else if (*history) {
    // The version takes its ".json" extension only here. When the commit fails, the early returns
    // above leave it under the name the checkpoint gave it.
    fs::path kept = (*history)->path;
    kept.replace_extension(".json");
    if (::rename((*history)->path.c_str(), kept.c_str()) != 0) message = vorn_base::os_error_text(errno);
  }
  if (message) return std::optional<std::string>("Song saved. Version history could not be updated. " + *message);
  return std::optional<std::string>{};
}

// With no record to move there is nothing to do, and that counts as success. Callers moving the
// loop record hold the loop file lock.
Result<void> Files::move_aside(std::string_view label) {
  struct stat st {};
  if (::lstat(path().c_str(), &st) != 0) return {};
  const fs::path cleared = directory_ / "songs" / "cleared";
  std::error_code ec;
  fs::create_directories(cleared, ec);
  if (ec) return failed(vorn_base::os_error_text(ec.value()));
  // A name looks like "current-loop-1700000000000-unrestored.json"; if that is taken, the next try
  // ends in "-unrestored-2.json".
  const std::string name = stem_ + "-" + std::to_string(songs::now_ms()) + "-" + std::string(label);
  // Two set-asides in one millisecond would share a name: the later one
  // takes the next free number rather than replacing the earlier.
  for (std::uint64_t n = 1;; ++n) {
    const fs::path target = cleared / (n == 1 ? name + ".json" : name + "-" + std::to_string(n) + ".json");
    auto moved = vorn_base::move_no_replace(path(), target);
    if (moved) return {};
    if (vorn_base::already_exists(moved.error())) continue;
    // ENOENT alone could also concern the target folder, so the record is looked up again. Only if
    // it is really gone does the move count as done.
    if (moved.error().error == ENOENT && ::lstat(path().c_str(), &st) != 0) return {};
    return failed(vorn_base::os_error_text(moved.error().error));
  }
}

Result<void> Files::set_aside(std::string_view label) {
  // The check and the move share one function so that, for the loop, both run under a single hold
  // of the lock.
  auto aside = [this, label]() -> Result<void> {
    if (auto checked = check_target(); !checked) return std::unexpected(std::move(checked.error()));
    return move_aside(label);
  };
  if (file_name_ != loop_name) return aside();
  const auto guard = loop_file_lock();
  return aside();
}

// Skips `check_target` on purpose, since a record that is not a regular file must be movable too.
Result<void> Files::set_aside_unreadable() {
  if (file_name_ != loop_name) return move_aside("unreadable");
  const auto guard = loop_file_lock();
  return move_aside("unreadable");
}

Result<std::optional<std::string>> prepare(const Capture& capture) {
  // A capture without a document is a removal; `commit` reads the empty result that way.
  if (!capture.document) return std::optional<std::string>{};
  auto loop = public_loop_document(*capture.document);
  if (!loop) return std::unexpected(std::move(loop.error()));
  // Applied twice below, because each `to_value` builds a new value from the loop alone, without
  // tempo, mix or save time.
  auto stamp = [&capture](Value& value) {
    json::set(value, "bpm", Value(capture.tempo));
    if (capture.mix) json::set(value, "mix", *capture.mix);
    json::set(value, "savedAt", Value(capture.saved_at));
  };
  Value value = vorn_core::loop_format::to_value(*loop);
  stamp(value);
  // The same sanitizer call as in `read`, so a document that would be refused on loading is
  // refused before it replaces a good one.
  auto repaired = vorn_core::loop_format::sanitize_audio(value, 6);
  if (!repaired) {
    return std::unexpected(std::string(
        "Your latest change could not be saved. Your song is safe as it was last saved, and VORN tries again with "
        "your next change."));
  }
  // What the check repaired is what is stored.
  Value stored = vorn_core::loop_format::to_value(*repaired);
  stamp(stored);
  std::string bytes = json::dump(stored);
  // `read_value` uses the same limit, so a larger record could be written but not loaded again.
  if (bytes.size() > record_limit) {
    return std::unexpected(std::string(
        "Your song is too big to save. It is safe as it was last saved; remove some parts or takes and VORN saves it "
        "again."));
  }
  return std::optional<std::string>(std::move(bytes));
}

// Merges the settings with the stored value and holds the result to the size limit that reading
// applies.
Result<std::string> prepare_preferences(const MusicSettings& settings, const Value& stored) {
  auto merged = settings.merge(stored);
  if (!merged) return std::unexpected(std::move(merged.error()));
  std::string bytes = json::dump(*merged);
  if (bytes.size() > record_limit) return std::unexpected(std::string("Preferences exceed the native file size limit."));
  return bytes;
}

}  // namespace vorn_native_window::persistence
