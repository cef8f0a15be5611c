// Verified copies of the Library (the data folder): a snapshot is the copy
// and its inventory, every folder and file with its size and SHA-256, kept in
// "VORN Backups" beside the data folder. Taken and restored from the command
// line while VORN is not running, and by the updater before it swaps the
// app. Everything runs on the caller's thread; errors are sentences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/file_lock.h"
#include "base/src/result.h"
#include "desktop/src/update/folders.h"

namespace vorn_desktop::update::backup {

namespace text {
inline constexpr std::string_view no_parent = "Missing Library parent.";
inline constexpr std::string_view same_folders = "The Library and backups need separate folders.";
inline constexpr std::string_view separate_library =
    "VORN uses a separate instrument Library. Backup and restore require instruments and songs in the same Library "
    "folder.";
inline constexpr std::string_view not_a_folder = "Expected a Library folder.";
inline constexpr std::string_view running = "Quit VORN before changing its Library.";
inline constexpr std::string_view songs_not_folder = "Check the songs directory.";
inline constexpr std::string_view changed = "A Library file changed during backup.";
inline constexpr std::string_view incomplete = "The Library copy is incomplete.";
inline constexpr std::string_view mismatch =
    "A Library file is missing, changed or incomplete. The current Library is unchanged.";
inline constexpr std::string_view busy = "Another snapshot is being written.";
inline constexpr std::string_view bad_utf8 = "path contains invalid UTF-8 characters";
}  // namespace text

inline constexpr std::string_view backups_folder = "VORN Backups";
inline constexpr std::uint32_t schema = 2;

struct Directory {
  friend bool operator==(const Directory&, const Directory&) = default;
};
struct File {
  std::uint64_t bytes = 0;
  std::string sha256;  // lowercase hexadecimal
  friend bool operator==(const File&, const File&) = default;
};
using Entry = std::variant<Directory, File>;

// Paths in component order: "a", "a/b", then "a b".
struct PathOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Inventory = std::map<std::string, Entry, PathOrder>;

struct Manifest {
  std::uint32_t schema = backup::schema;
  std::uint64_t created_ms = 0;
  std::string reader;
  Inventory entries;
};

// "snapshot.json": compact, keys in the record's order.
vorn_base::Result<std::string> write_manifest(const Manifest& manifest);
// Any key order, unknown keys ignored, a key twice refused but for paths
// (the later wins), nothing after the object.
vorn_base::Result<Manifest> read_manifest(std::string_view text);

// "VORN Backups" beside the data folder, made when missing.
vorn_base::Result<std::filesystem::path> root(const std::filesystem::path& data);
// The instruments must live in the data folder itself.
vorn_base::Result<void> require_local_library(const std::filesystem::path& data, const std::filesystem::path& library);
// The library root a data folder resolves to (`VORN_LIBRARY_DIR` or itself).
std::filesystem::path library_root(const std::filesystem::path& data);

// The running app's own locks on a Library folder, held: proof that no VORN
// uses it while held.
using Guard = std::vector<vorn_base::file_lock::Held>;
vorn_base::Result<Guard> exclusive(const std::filesystem::path& folder);

// Removes what killed snapshots and restores of the Library `data` left:
// their ".snapshot-" scratch folders in "VORN Backups" and ".restore-" ones
// beside the Library, when the run that made them is gone. Finished
// snapshots are never touched. For a caller that holds the Library's locks.
void clear_killed_copies(const std::filesystem::path& data);

// Lists (and with a target copies) everything below `source` into
// `inventory`, under `relative`.
vorn_base::Result<void> walk(const std::filesystem::path& source, const std::string& relative,
                             const std::optional<std::filesystem::path>& target, Inventory& inventory);

// Copies and reads the copy back; with `expected`, the source must match it.
vorn_base::Result<Inventory> verified_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                           const std::optional<Inventory>& expected);

struct Clocks {
  NanoClock now = system_nanoseconds;
};
// The finished snapshot's folder "VORN Backups/Library-{ms}".
vorn_base::Result<std::filesystem::path> snapshot(const std::filesystem::path& data, std::string_view reader,
                                                  const Clocks& clocks = {});

// What the command line did.
struct NotACommand {};
struct Done {};
struct Failed {
  std::string message;
};
using Outcome = std::variant<NotACommand, Done, Failed>;

// `--snapshot-library`, or `--restore-library Library-N --keep-current`;
// `arguments` start with the program's path. Writes its one success line to
// `out`.
Outcome cli(const std::vector<std::string>& arguments, const std::map<std::string, std::string, std::less<>>& environment,
            std::string_view reader, std::ostream& out);

}  // namespace vorn_desktop::update::backup
