// Applying a staged update at close, after the session saved.
#include <cerrno>
#include <cstdio>

#include "base/src/atomic_write.h"
#include "base/src/json.h"
#include "base/src/os_error.h"
#include "desktop/src/update/backup/backup.h"
#include "desktop/src/update/feed/bundle.h"
#include "desktop/src/update/update.h"
#include "desktop/src/version.h"

namespace vorn_desktop::update::feed {

namespace fs = std::filesystem;
namespace process = vorn_platform::process;

vorn_base::Result<void> Prepared::apply(const fs::path& data, std::string_view key, const fs::path& temporary) const {
  const fs::path fresh = staged();
  // Both bundles are checked before the snapshot, so a refusal costs no copy of the Library.
  if (auto ok = verify_bundle(fresh, version, key, temporary); !ok) return ok;
  if (auto ok = check_architectures(package, fresh); !ok) return ok;
  if (auto ok = verify_bundle(app, app_version, key, temporary); !ok) return ok;
  VORN_TRY(snapshot, backup::snapshot(data, app_version));

  // The archive keeps a temporary name until unzip has tested it, so "Previous.app.zip" appears
  // only for an archive that passed.
  const fs::path partial = snapshot / ".Previous.partial";
  process::Command zip;
  zip.program = "/usr/bin/zip";
  // -y stores links as links instead of the files they point to, and -X leaves out extra file
  // attributes. Running in the parent folder makes the archive's names start with the bundle's own
  // folder name.
  zip.args = {"-q", "-r", "-y", "-X", partial.string(), app.filename().string()};
  zip.folder = app.parent_path();
  zip.out = process::Stream::discard;
  zip.err = process::Stream::discard;
  auto zipped = process::run(zip, std::chrono::minutes(30));
  if (!zipped) return std::unexpected(zipped.error());
  if (!zipped->ok) return std::unexpected(std::string(update::text::archive_failed));

  process::Command test;
  test.program = "/usr/bin/unzip";
  test.args = {"-tq", partial.string()};
  if (auto tested = require(std::move(test), update::text::archive_unverified, std::chrono::minutes(30)); !tested)
    return tested;
  if (::rename(partial.c_str(), (snapshot / "Previous.app.zip").c_str()) != 0)
    return std::unexpected(vorn_base::os_error_text(errno));

  std::string versions = "{\"from\":";
  vorn_base::json::append_quoted(versions, app_version);
  versions += ",\"to\":";
  vorn_base::json::append_quoted(versions, version);
  versions += "}";
  if (auto wrote = vorn_base::write_file_atomically(snapshot / "versions.json", versions); !wrote)
    return std::unexpected(wrote.error().description());
  // The exchange comes last: if an earlier step fails, a snapshot may remain in the backups
  // folder, but the installed bundle is still in its place.
  return exchange(fresh, app);
}

}  // namespace vorn_desktop::update::feed
