// The checks a VORN.app passes before it is installed or swapped in: its
// identity in Info.plist, its signed inventory of files, its release marker,
// and programs built for this processor. Also the staged update that holds
// a checked bundle until the swap and the relaunch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "desktop/src/update/feed/feed.h"
#include "desktop/src/update/folders.h"

namespace vorn_desktop::update::feed {

namespace text {
inline constexpr std::string_view release_changed = "The release changed. Check for updates again.";
inline constexpr std::string_view move_first = "Move this copy of VORN into its install folder before updating.";
inline constexpr std::string_view no_folder = "Missing application folder.";
inline constexpr std::string_view not_writable =
    "VORN needs write access to its application folder. Move it to an install folder you can write to and try again.";
inline constexpr std::string_view mismatched =
    "The downloaded app didn’t match the signed release. Nothing was installed.";
inline constexpr std::string_view unpack_failed = "Couldn’t unpack VORN. Check free disk space.";
inline constexpr std::string_view unexpected_files = "Unexpected files in the VORN release.";
inline constexpr std::string_view not_started = "The new version didn’t start. Your current version is unchanged.";
inline constexpr std::string_view missing_app = "The update is missing VORN.app.";
inline constexpr std::string_view not_vorn = "This is not the expected VORN application.";
inline constexpr std::string_view unsigned_app = "The app failed its signature check. No changes were made.";
inline constexpr std::string_view bad_marker = "Unexpected release marker.";
inline constexpr std::string_view bad_component = "Unexpected component in the VORN update.";
inline constexpr std::string_view wrong_processor = "The update lacks a valid program for this computer's processor.";
inline constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";
}  // namespace text

inline constexpr std::string_view inventory_name = "bundle-files.json";
inline constexpr std::string_view inventory_signature_name = "bundle-files.json.sig";
inline constexpr std::string_view protocol_prefix = "VORN-DESKTOP-PROTOCOL:";
inline constexpr std::chrono::milliseconds probe_limit = std::chrono::seconds(30);

// The text of the `<string>` that follows `<key>key</key>` in the plist's
// top dictionary; none when the key is absent or holds another kind.
std::optional<std::string> plist_string(std::string_view plist, std::string_view key);

// The processor (`e_machine`) of a 64-bit little-endian ELF file's header;
// none for anything else.
std::optional<std::uint16_t> elf_machine(std::string_view header);

// Checks the bundle at `path` as the release `version`, its inventory
// signed with `key` (written to a scratch folder in `temporary`).
vorn_base::Result<void> verify_bundle(const std::filesystem::path& path, std::string_view version,
                                      std::string_view key, const std::filesystem::path& temporary);

// The three programs of the bundle are regular files built for the kind's
// processor.
vorn_base::Result<void> check_architectures(Package package, const std::filesystem::path& bundle);

// A downloaded, unpacked and checked release beside the installed bundle.
// Dropping it removes the staging folder (before the swap the new bundle,
// after it the previous one) and the install lock.
struct Prepared {
  InstallLock lock;
  std::filesystem::path app;
  Scratch scratch;
  std::string version;
  Package package = Package::universal;

  // The other bundle: the new one before the swap, the previous one after.
  std::filesystem::path staged() const { return scratch.path() / "new" / "VORN.app"; }

  // Checks both bundles again, snapshots the Library in `data`, keeps an
  // archive of the installed bundle and the version step beside that
  // snapshot, and swaps the bundles. Before the swap nothing installed
  // changes.
  vorn_base::Result<void> apply(const std::filesystem::path& data, std::string_view key,
                                const std::filesystem::path& temporary) const;
};

}  // namespace vorn_desktop::update::feed
