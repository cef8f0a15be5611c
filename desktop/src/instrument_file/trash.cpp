#include "desktop/src/instrument_file/trash.h"

#include <sys/stat.h>

#include <string>

#include "base/src/atomic_write.h"
#include "base/src/os_error.h"
#include "base/src/unicode.h"
#include "desktop/src/library_files/library_files.h"
#include "platform/src/trash/trash.h"

namespace vorn_desktop::instrument_file {
namespace fs = std::filesystem;

namespace {

// Looks at the entry itself, so a link whose target is gone still counts as here.
bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

vorn_base::Result<void> trash(const fs::path& item, const std::optional<fs::path>& qa_folder) {
  if (!exists_here(item)) return std::unexpected(std::string("That instrument's folder is already gone."));
  if (!qa_folder) {
    // c_str() ends at a NUL, so the check above may have looked at a shorter path than the one
    // held here.
    if (item.native().find('\0') != std::string::npos) return std::unexpected(std::string("That folder's name can't be read."));
    if (!vorn_platform::trash::move_to_trash(item)) {
      return std::unexpected(std::string("Linux couldn't move the instrument to the Trash. Nothing was deleted."));
    }
    return {};
  }
  std::error_code ec;
  fs::create_directories(*qa_folder, ec);
  if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  const fs::path name = item.filename();
  if (name.empty()) return std::unexpected(std::string("That folder has no name."));
  // Two moves of one name at once must not replace each other, so a taken
  // name is learnt from the move itself, not from a look before it.
  const std::string text = vorn_base::unicode::lossy_text(name.string());
  fs::path target = *qa_folder / name;
  // The number goes after the whole file name: warm.json, then warm.json 2, then warm.json 3. An
  // error other than a taken name ends the loop.
  for (int n = 2;; ++n) {
    if (!exists_here(target)) {
      auto moved = vorn_base::move_no_replace(item, target);
      if (moved) return {};
      if (!vorn_base::already_exists(moved.error())) {
        return std::unexpected("The instrument couldn't be moved to the Trash: " +
                               vorn_base::os_error_text(moved.error().error) + ".");
      }
    }
    target = *qa_folder / (text + " " + std::to_string(n));
  }
}

std::optional<fs::path> qa_trash() { return library_files::qa_path("VORN_DESKTOP_QA_TRASH"); }

}  // namespace vorn_desktop::instrument_file
