/*
 * Shows files and folders in the desktop's file manager by running helper programs. `show` first
 * asks over the session D-Bus for the item itself, then falls back to opening its parent folder.
 * `reveal` creates a folder before handing it to `show`. The helper paths are shared state behind
 * a mutex.
 */
#include "desktop/src/settings/show.h"

#include <chrono>
#include <mutex>

#include "base/src/os_error.h"
#include "platform/src/process.h"
#include "platform/src/uri.h"

namespace vorn_desktop::settings {
namespace fs = std::filesystem;
namespace process = vorn_platform::process;

namespace {

// Applies to each helper run, so a `show` that falls back can wait for two such spans.
constexpr std::chrono::seconds helper_limit{20};

std::mutex programs_mutex;
fs::path gdbus_program = "/usr/bin/gdbus";  // guarded by programs_mutex
fs::path gio_program = "/usr/bin/gio";      // guarded by programs_mutex

vorn_base::Result<process::Finished> quiet(fs::path program, std::vector<std::string> args) {
  process::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.out = process::Stream::discard;
  command.err = process::Stream::discard;
  return process::run(command, helper_limit);
}

}  // namespace

std::string file_uri(const fs::path& path) { return vorn_platform::uri::file_uri(path); }

void set_file_manager_programs(fs::path gdbus, fs::path gio) {
  const std::lock_guard lock(programs_mutex);
  gdbus_program = std::move(gdbus);
  gio_program = std::move(gio);
}

vorn_base::Result<void> show(const fs::path& path, std::string_view failure) {
  // The paths are copied out so that the lock is not held while a helper runs.
  fs::path gdbus, gio;
  {
    const std::lock_guard lock(programs_mutex);
    gdbus = gdbus_program;
    gio = gio_program;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  // A file URI needs a full path; if none can be formed, the path is used as given.
  const fs::path item = ec ? path : absolute;
  // The URI holds no quote or backslash, so it stands in the GVariant text
  // as it is.
  auto asked = quiet(gdbus, {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                             "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                             "['" + file_uri(item) + "']", ""});
  if (asked && asked->ok) return {};
  auto opened = quiet(gio, {"open", file_uri(item.parent_path())});
  if (!opened) {
    // This sentence is for the case where neither helper could be run. If the first ran but
    // reported failure, the caller's `failure` text is returned instead.
    if (!asked) return std::unexpected("The file manager could not be asked: " + opened.error());
    return std::unexpected(std::string(failure));
  }
  if (!opened->ok) return std::unexpected(std::string(failure));
  return {};
}

vorn_base::Result<void> reveal(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is not an error here, so repeated calls are fine.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("VORN could not make that folder: " + vorn_base::os_error_text(ec.value()));
  return show(folder, "The file manager could not show that folder.");
}

}  // namespace vorn_desktop::settings
