// `vorn-desktop --snapshot-library` and `--restore-library Library-N
// --keep-current`: the Library kept and put back while VORN is not running.
// The running app's locks keep both away from a Library in use.
#include <cerrno>
#include <ostream>

#include "base/src/bounded_read.h"
#include "base/src/os_error.h"
#include "base/src/unicode.h"
#include "desktop/src/main/run.h"
#include "desktop/src/update/backup/backup.h"

namespace vorn_desktop::update::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view unavailable = "Library location unavailable.";
constexpr std::string_view restore_usage = "Quit VORN and supply a snapshot folder name followed by --keep-current.";
constexpr std::string_view bad_name = "Invalid snapshot name.";
constexpr std::string_view name_form = "Specify the Library-\u2026 folder name from VORN Backups.";
constexpr std::string_view not_backup = "Invalid Library backup.";
constexpr std::string_view no_inventory = "Expected a Library backup inventory.";
constexpr std::string_view unreadable_inventory =
    "This backup has no valid file inventory. Choose a verified Library backup.";
constexpr std::string_view wrong_inventory = "Invalid Library backup inventory.";

Failed fail(std::string_view text) { return Failed{std::string(text)}; }

// Digits alone may follow the prefix, so the name holds no separator and stays a direct child of
// the backups folder. "Library-12" passes; "Library-" and "Library-1/x" do not.
bool snapshot_name(std::string_view name) {
  constexpr std::string_view prefix = "Library-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (const char c : name.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

// Works in an order that keeps the current Library in place until the last step: check the
// snapshot, lock, build a verified copy, save the current Library, then exchange the two folders.
// An error before the exchange ends the restore with the current Library still at its path.
Outcome restore(const fs::path& data, const std::vector<std::string>& arguments, std::string_view reader,
                std::ostream& out) {
  // Four arguments exactly: program, command, snapshot name and flag, in that order.
  if (arguments.size() != 4 || arguments[3] != "--keep-current") return fail(restore_usage);
  const std::string& name = arguments[2];
  if (!vorn_base::unicode::is_valid_utf8(name)) return fail(bad_name);
  if (auto local = require_local_library(data, library_root(data)); !local) return fail(local.error());
  if (!snapshot_name(name)) return fail(name_form);
  auto backups = root(data);
  if (!backups) return fail(backups.error());
  const fs::path source = *backups / name;
  std::error_code ec;
  // Does not follow links, so a link to a folder is refused as not a backup.
  const auto kind = fs::symlink_status(source, ec);
  // A missing file may be reported without an error code; ENOENT then supplies the system's
  // sentence.
  if (ec || kind.type() == fs::file_type::not_found)
    return fail(vorn_base::os_error_text(ec ? ec.value() : ENOENT));
  if (kind.type() != fs::file_type::directory) return fail(not_backup);
  const fs::path inventory_file = source / "snapshot.json";
  const auto inventory_kind = fs::symlink_status(inventory_file, ec);
  if (ec || inventory_kind.type() == fs::file_type::not_found)
    return fail(vorn_base::os_error_text(ec ? ec.value() : ENOENT));
  if (inventory_kind.type() != fs::file_type::regular) return fail(no_inventory);
  // The inventory is read up to 1 GiB (1 << 30 bytes).
  auto text = vorn_base::read_bounded(inventory_file, 1u << 30);
  if (!text) return fail(text.error().cause());
  auto manifest = read_manifest(*text);
  if (!manifest) return fail(unreadable_inventory);
  // The folder name must repeat the recorded time exactly: 1700 matches "Library-1700", but not a
  // renamed folder or "Library-01700".
  if (manifest->schema != schema || "Library-" + std::to_string(manifest->created_ms) != name)
    return fail(wrong_inventory);
  if (auto made = private_dir(data); !made) return fail(made.error());
  // Must come before `clear_killed_copies`, which expects its caller to hold the Library's locks.
  auto outer = exclusive(data);
  if (!outer) return fail(outer.error());
  clear_killed_copies(data);
  // Staged beside the Library, where the cleanup above finds what a killed restore left.
  auto work = scratch(data.parent_path(), ".restore");
  if (!work) return fail(work.error());
  const fs::path staged = work->path() / "Library";
  // Passing the recorded entries makes a snapshot that no longer matches its inventory fail here,
  // before the exchange.
  if (auto copied = verified_copy(source / "Library", staged, manifest->entries); !copied) return fail(copied.error());
  // The staged folder is about to become the Library, so it is locked before it reaches that path;
  // `outer` covers the folder being replaced.
  auto inner = exclusive(staged);
  if (!inner) return fail(inner.error());
  // Must precede the exchange and succeed, since this is the copy of the current Library that the
  // success line names.
  auto kept = snapshot(data, reader);
  if (!kept) return fail(kept.error());
  if (auto swapped = exchange(staged, data); !swapped) return fail(swapped.error());
  inner->clear();
  // `work` now holds the Library that was replaced, which the new snapshot keeps.
  { Scratch done = std::move(*work); }
  // These locks were taken on the replaced folder, so they are held until `work` has been given
  // up.
  outer->clear();
  out << "Saved the current Library in " << kept->string() << "\n" << std::flush;
  return Done{};
}

}  // namespace

// Looks for the command only in first place; anything else returns `NotACommand` before the
// environment or disk is consulted.
Outcome cli(const std::vector<std::string>& arguments, const main::Environment& environment, std::string_view reader,
            std::ostream& out) {
  if (arguments.size() < 2 || !vorn_base::unicode::is_valid_utf8(arguments[1])) return NotACommand{};
  const std::string& command = arguments[1];
  if (command != "--snapshot-library" && command != "--restore-library") return NotACommand{};

  std::optional<fs::path> qa_dir;
  if (const auto qa = environment.find("VORN_DESKTOP_QA_DIR"); qa != environment.end()) qa_dir = fs::path(qa->second);
  // The start-up's own rule, so both name the same Library.
  auto data = main::data_folder(environment, qa_dir);
  if (!data) return fail(unavailable);
  if (auto local = require_local_library(*data, library_root(*data)); !local) return fail(local.error());
  // Branches off before the existence test below, so a missing Library folder does not end a
  // restore early.
  if (command == "--restore-library") return restore(*data, arguments, reader, out);

  std::error_code ec;
  const bool exists = fs::exists(*data, ec);
  if (ec) return fail(vorn_base::os_error_text(ec.value()));
  // With no Library there is nothing to save: this counts as success and writes nothing to `out`.
  if (!exists) return Done{};
  // Held across both the cleanup and the copy, so no running VORN changes files while they are
  // read.
  auto guard = exclusive(*data);
  if (!guard) return fail(guard.error());
  clear_killed_copies(*data);
  auto kept = snapshot(*data, reader);
  if (!kept) return fail(kept.error());
  guard->clear();
  out << "Saved the current Library in " << kept->string() << "\n" << std::flush;
  return Done{};
}

}  // namespace vorn_desktop::update::backup
