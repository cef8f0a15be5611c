// Staging a release beside the installed bundle. Every failure drops what
// was made so far: the staging folder and the install lock go with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/src/os_error.h"
#include "desktop/src/update/feed/failure.h"
#include "base/src/unicode.h"
#include "desktop/src/update/feed/bundle.h"
#include "desktop/src/update/feed/feed.h"
#include "desktop/src/version.h"

namespace vorn_desktop::update::feed {

namespace fs = std::filesystem;
namespace process = vorn_platform::process;

// Checks the feed afresh, verifies the installed bundle, then downloads, unpacks and tries the new
// one. The order matters: the archive's size and digest are settled before unzip sees it, and the
// new bundle is verified before its program runs.
vorn_base::Result<Prepared> Source::stage(std::string_view version, std::string_view requested_digest,
                                          std::chrono::milliseconds probe) const {
  VORN_TRY(check, inspect());
  // The page's values may be old. If the release was replaced since, its version or digest differs
  // and the user is told, rather than getting something other than what was shown.
  if (!check.available || check.latest != version || check.digest != requested_digest)
    return failure::said(text::release_changed);

  std::error_code ec;
  const fs::path resolved = fs::canonical(app, ec);
  if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  bool translocated = false;
  // Compares whole path components, so a folder named "AppTranslocation2" doesn't match. `app`
  // must also be its own resolved path: one that goes through a symbolic link is refused.
  for (const auto& component : resolved) translocated = translocated || component == "AppTranslocation";
  if (resolved != app || translocated) return failure::said(text::move_first);

  if (auto ok = verify_bundle(app, app_version, publisher.key, temporary); !ok) return std::unexpected(ok.error());

  const fs::path folder = app.parent_path();
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure::said(text::no_folder);
  VORN_TRY(lock, InstallLock::acquire(folder));
  auto made = scratch(folder, ".vorn-update");
  if (!made) return failure::said(text::not_writable);
  // `prepared` now owns the lock and the staging folder. `made` has been moved from, so the path
  // is read through `prepared`.
  Prepared prepared{std::move(lock), app, std::move(*made), std::string(version), check.package};
  const fs::path staging = prepared.scratch.path();

  const std::string archive_file(archive_name(check.package));
  const fs::path archive = staging / archive_file;
  if (auto got = fetch(fixture, publisher.base, "download/" + archive_file, archive, check.bytes); !got)
    return std::unexpected(got.error());
  // `fetch` accepts from 1 byte up to the limit; here the size must be exact, so a file one byte
  // short fails without being hashed.
  if (::lstat(archive.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != check.bytes)
    return failure::said(text::mismatched);
  VORN_TRY(got_digest, digest(archive));
  if (got_digest != requested_digest) return failure::said(text::mismatched);

  const fs::path fresh = staging / "new";
  if (auto ok = private_dir(fresh); !ok) return std::unexpected(ok.error());
  process::Command unzip;
  unzip.program = "/usr/bin/unzip";
  unzip.args = {"-q", archive.string(), "-d", fresh.string()};
  if (auto ok = require(std::move(unzip), text::unpack_failed, std::chrono::minutes(20)); !ok) return std::unexpected(ok.error());
  if (::unlink(archive.c_str()) != 0) return std::unexpected(vorn_base::os_error_text(errno));

  std::size_t entries = 0;
  // With an error_code a failed step ends the loop instead of throwing, so `ec` has to be read
  // before `entries` means anything.
  for (auto it = fs::directory_iterator(fresh, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++entries;
  if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  if (entries != 1) return failure::said(text::unexpected_files);

  const fs::path bundle = prepared.staged();
  // Checked against the requested version, where the earlier call used the running one.
  if (auto ok = verify_bundle(bundle, version, publisher.key, temporary); !ok) return std::unexpected(ok.error());
  if (auto ok = check_architectures(check.package, bundle); !ok) return std::unexpected(ok.error());

  // The new program answers once; one that hangs is killed and reaped at
  // the limit rather than holding the install for ever.
  process::Command start;
  start.program = bundle / "Contents" / "MacOS" / "vorn-desktop";
  start.args = {"--bridge-version"};
  start.err = process::Stream::discard;
  auto ran = process::run(start, probe);
  if (!ran) {
    if (ran.error() == process::timed_out_text) return failure::said(text::not_started);
    return std::unexpected(ran.error());
  }
  if (!vorn_base::unicode::is_valid_utf8(ran->out)) return failure::said(text::not_utf8);
  // Only the start of the answer is compared. A non-zero exit fails even if the prefix is right.
  if (!ran->ok || !ran->out.starts_with(protocol_prefix)) return failure::said(text::not_started);
  return prepared;
}

}  // namespace vorn_desktop::update::feed
