/*
 * Lets an automated run with a close mode drive the app's closing and make its loop storage fail.
 * `desktop_qa_close` passes an action to the closing flow and answers with the resulting state, so
 * the page can poll it with "status". `desktop_qa_storage_fault` swaps the loop file for a folder
 * of the same name and later swaps it back. That fault is remembered on disk alone: the preserved
 * file marks it as active.
 */
#include "desktop/src/qa/qa_close.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/src/atomic_write.h"
#include "desktop/src/closing/closing.h"
#include "desktop/src/qa/commands.h"

namespace vorn_desktop::qa_close {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace life = vorn_native_window::view::lifecycle;

namespace {

bool allowed(const Desktop& desktop) { return desktop.autorun && desktop.qa_close.has_value(); }

// Links and ".." are resolved and the path must exist, so that `inside` compares real locations
// and a link cannot make an outer folder look like an inner one.
vorn_base::Result<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::canonical(path, error);
  if (error) return std::unexpected("Cannot resolve " + path.string() + ": " + error.message());
  return real;
}

// Whole components only: "/qa-other" does not lie inside "/qa".
bool inside(const fs::path& folder, const fs::path& path) {
  // The paths are compared component by component: for "/qa" and "/qa/data" the folder runs out
  // first, so the path is inside, as is "/qa" itself.
  auto [stop, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return stop == folder.end();
}

// The link itself is examined, so a link to a regular file does not count; neither does a path
// whose status cannot be read.
bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// A dangling link counts as something. So does a status that fails for a reason other than
// absence, which makes the caller refuse when in doubt.
bool anything_at(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

std::string move_text(const fs::path& from, const fs::path& to, int error) {
  return "Cannot move " + from.string() + " to " + to.string() + ": " + std::strerror(error);
}

}  // namespace

vorn_base::Result<json::Value> desktop_qa_close(vorn_platform::shell::Shell& shell, Desktop& desktop,
                                                std::string_view action) {
  if (!allowed(desktop)) return std::unexpected(std::string(text::disabled));
  if (action == "quit") {
    closing::request(shell, life::Intent::Quit);
  } else if (action == "close") {
    auto main = shell.window("main");
    if (!main) return std::unexpected(std::string(text::no_window));
    if (auto asked = main->close(); !asked) return std::unexpected(std::move(asked).error());
  } else if (action != "status") {
    // Any other word is taken as a decision for the closing flow, whose refusal is handed back.
    if (auto decided = closing::decide(shell, action); !decided) return std::unexpected(std::move(decided).error());
  }
  json::Value answer = json::Value::object();
  // Read after the action, so the answer shows the phase at this moment, which need not be the
  // final one.
  answer["phase"] = life::name(desktop.lifecycle().phase());
  const auto error = desktop.handle.snapshot().error;
  answer["nativeError"] = error ? json::Value(*error) : json::Value();
  return answer;
}

vorn_base::Result<void> desktop_qa_storage_fault(Desktop& desktop, bool blocked) {
  if (!allowed(desktop)) return std::unexpected(std::string(text::disabled));
  if (!desktop.qa_dir) return std::unexpected(std::string(qa_text::no_qa_dir));
  VORN_TRY(qa, resolved(*desktop.qa_dir));
  VORN_TRY(data, resolved(desktop.data_dir));
  if (!inside(qa, data)) return std::unexpected(std::string(text::outside));
  const fs::path target = data / loop_file;
  const fs::path backup = data / preserved_file;
  if (blocked) {
    // A preserved file already there means the fault is active or was left behind; going on would
    // put the saved loop at risk.
    if (anything_at(backup) || !regular_file(target)) return std::unexpected(std::string(text::need_loop));
    // The move itself refuses an existing backup, which covers one that appears after the check
    // above.
    if (auto moved = vorn_base::move_no_replace(target, backup); !moved) {
      return std::unexpected(move_text(target, backup, moved.error().error));
    }
    // A folder under the loop file's name makes saving fail, since a file can neither be opened
    // for writing there nor be renamed over a folder.
    if (::mkdir(target.c_str(), 0777) != 0) {
      // Kept at once, because the rename that puts the loop file back may change `errno`.
      const int error = errno;
      std::error_code ignored;
      fs::rename(backup, target, ignored);
      return std::unexpected("Cannot create " + target.string() + ": " + std::strerror(error));
    }
    return {};
  }
  // Without the preserved file there is nothing to restore, so the target is left alone.
  if (!regular_file(backup)) return std::unexpected(std::string(text::not_active));
  // Only the empty folder of the fault goes; a file there is not ours.
  if (::rmdir(target.c_str()) != 0) {
    return std::unexpected("Cannot remove " + target.string() + ": " + std::strerror(errno));
  }
  std::error_code error;
  // This has to follow the removal, because a file cannot be renamed onto a folder.
  fs::rename(backup, target, error);
  if (error) return std::unexpected(move_text(backup, target, error.value()));
  return {};
}

}  // namespace vorn_desktop::qa_close
