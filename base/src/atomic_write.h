// Files are written atomically: the bytes go to a temporary name beside the
// target, are flushed to disk, and the temporary is renamed over the target, so
// a reader sees the old file or the new one, never a part. The folder is then
// flushed too, so the rename itself survives a power cut.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_base {

struct AtomicWriteOptions {
  std::filesystem::path temp;  // the temporary file; empty means the target + ".partial"
  bool make_folders = false;   // create the target's missing folders (0777 before the mask)
  mode_t mode = 0644;          // permission bits of the file, before the mask
  // Exactly these permission bits, whatever the mask (the temporary is given
  // them once created): a rewrite that keeps the bits of the file it replaces.
  std::optional<mode_t> exact_mode;
  bool data_sync = false;      // flush the data only (fdatasync), not the file's other metadata
  bool exclusive = false;      // refuse a temporary that is already there instead of truncating it
  // Never replace the target: the last step is `move_no_replace`, and a
  // taken name fails with EEXIST at the step "move" (see `already_exists`).
  bool no_replace = false;
  // Skip both flushes (file and folder): a reader still sees the old file or
  // the new one, but the write may not survive a power cut. For files that
  // are rewritten often and are only a report of live state.
  bool flush = true;
};

// Why a write failed: the step, the file it touched and the system's error.
struct WriteFailure {
  int error = 0;                // errno
  std::string step;             // "create", "write", "flush", "replace", ...
  std::filesystem::path path;

  std::string description() const;  // the system's description of `error`
  std::string sentence() const;     // "could not <step> <path>: <description>"
};

// On failure the temporary is removed and the old target is untouched.
std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options = {});

// The same with the bytes handed over a piece at a time: `produce` calls
// `put` for each piece in order, so a large file is never held whole. After
// a failed write `put` takes nothing more.
using PutBytes = std::function<void(std::string_view)>;
std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                        const std::function<void(const PutBytes& put)>& produce,
                                                        const AtomicWriteOptions& options = {});

// The same, where `produce` may give up by returning false: the temporary is
// then removed, the old target stays, and the failure is ECANCELED at the
// step "write" (the producer knows its own reason).
using ProduceOrAbandon = std::function<bool(const PutBytes& put)>;
std::expected<void, WriteFailure> write_file_atomically_or_abandon(const std::filesystem::path& target,
                                                                   const ProduceOrAbandon& produce,
                                                                   const AtomicWriteOptions& options = {});

// Moves `from` (a file or a folder) to `to` in one step unless something,
// even a dangling link, is already at `to`; then flushes `to`'s folder, so
// an answer of success survives a power cut. A caller that moves many files
// may pass `flush` false and call `flush_folder` once per folder before it
// answers. A taken name is EEXIST at the step "move", whatever the system
// said (EEXIST or ENOTEMPTY).
std::expected<void, WriteFailure> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                                  bool flush = true);
// Flushes a folder's list of entries (a no-op where the file system cannot).
std::expected<void, WriteFailure> flush_folder(const std::filesystem::path& folder);
// The failure says the target's name was taken.
bool already_exists(const WriteFailure& failure) noexcept;

// Creates `path`, which must not exist yet (a link there is refused too),
// hands `produce` its bytes' sink, then flushes the file. A producer that
// gives up (false) leaves the part written; the caller removes it.
std::expected<void, WriteFailure> create_new_file(const std::filesystem::path& path,
                                                  const ProduceOrAbandon& produce, mode_t mode = 0666);

// A test's seam: called with the target just before every no-replace move,
// so a test can make the target appear at the worst moment. Null by default.
using BeforeMove = void (*)(const std::filesystem::path& target);
void set_before_move(BeforeMove hook) noexcept;

// Writes `bytes` to `target` through `target` + `temp_suffix`. The error is a
// sentence naming the file and the cause.
std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  std::string_view temp_suffix = ".partial");

}  // namespace vorn_base
