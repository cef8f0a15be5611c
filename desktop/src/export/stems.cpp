/*
 * Exports a song's stems into a new folder. `export_stems` settles the parent folder, from the job
 * or from a picker, then runs `write` on a thread of its own and waits for the receipt. `write`
 * checks the song and the parent, gets an unused name from `free_folder` and passes it to the
 * stems writer, whose callback feeds the shared progress.
 */
#include "desktop/src/export/stems.h"

#include <memory>
#include <system_error>
#include <utility>

#include "desktop/src/export/leftovers.h"
#include "desktop/src/export/render.h"
#include "native-window/src/view/process.h"

namespace vorn_desktop::exports::stems {

namespace fs = std::filesystem;
namespace protocol = vorn_desktop_protocol;
namespace rd = vorn_native_window::exports::render;
using protocol::exports::ExportKind;
using protocol::exports::ExportPhase;

std::optional<fs::path> free_folder(const fs::path& parent, std::string_view base) {
  for (int n = 1; n <= candidates; ++n) {
    std::string name(base);
    // The first candidate is the bare base, so "Song" is followed by "Song 2", never "Song 1".
    if (n > 1) name += " " + std::to_string(n);
    fs::path candidate = parent / name;
    std::error_code error;
    // Does not follow links, so a dangling link counts as taken where `fs::status` would report
    // nothing there. With the error code, an unreadable entry is skipped and does not throw.
    const fs::file_status status = fs::symlink_status(candidate, error);
    // Only "nothing is there" frees a name; any other answer skips it.
    if (status.type() == fs::file_type::not_found) return candidate;
  }
  return std::nullopt;
}

vorn_base::Result<protocol::exports::ExportReceipt> write(const fs::path& parent, std::string_view name,
                                                          rd::Song song,
                                                          bool float_samples, const progress::Flag& stop,
                                                          const progress::Progress& progress) {
  if (!rd::has_parts(song)) return std::unexpected(std::string(text::no_parts));
  std::error_code error;
  // The folder can vanish between the choice and this check; an error while looking counts as gone
  // too.
  if (!fs::is_directory(parent, error)) return std::unexpected(std::string(text::gone));
  const auto folder = free_folder(parent, rd::stems_folder(name));
  if (!folder) return std::unexpected(std::string(text::too_many));
  auto written = rd::write_stems(std::move(song), float_samples, name, *folder, stop,
                                 [&progress](std::uint64_t done, std::uint64_t total) { progress.renders(done, total); });
  if (!written) return std::unexpected(std::move(written).error());
  return receipt(ExportKind::Stems, written->folder, written->seconds, written->missing_takes);
}

vorn_platform::tasks::Job<progress::Ending> export_stems(vorn_platform::tasks::Runtime& runtime,
                                                          vorn_platform::shell::Shell& shell, Job job,
                                                          const progress::Exporting& guard,
                                                          const progress::Exports& exports) {
  fs::path parent;
  if (job.parent) {
    parent = *job.parent;
  } else {
    vorn_platform::shell::FilePanel panel;
    panel.title = std::string(text::picker_title);
    if (job.window && shell.window(*job.window)) panel.parent = job.window;
    guard.choosing();
    // A named wait: g++ 12 destroys a temporary awaitable that owns values twice.
    auto picking = runtime.blocking([&shell, panel] { return shell.folder_panel(panel); });
    auto picked = co_await picking;
    if (!picked) co_return std::unexpected(std::move(picked).error());
    // A closed picker is a success without a receipt: nothing is rendered and the last path stays.
    if (!*picked) co_return std::optional<protocol::exports::ExportReceipt>();
    parent = std::move(**picked);
  }
  // Moves the page's view on from choosing, a state whose ending leaves no record, so failures
  // from here on can be shown.
  guard.progress().phase(ExportPhase::Preparing);
  // Reads `job.data`, so it has to come before the job is moved below.
  note_temporaries(job.data, parent);
  auto owned = std::make_shared<Job>(std::move(job));
  // Holds only copies and shared pointers, which keeps the callable copyable for `std::function`.
  // `owned` also keeps the name alive while `write` views it.
  auto body = [owned, parent, stop = guard.stop(), progress = guard.progress()]() {
    (void)vorn_native_window::view::enter_render_class();
    return write(parent, owned->name, std::move(owned->song), owned->float_samples, stop, progress);
  };
  auto waiting = on_thread<protocol::exports::ExportReceipt>(runtime, "vorn-export-stems", std::move(body));
  auto written = co_await waiting;
  if (!written) co_return std::unexpected(stop_text(std::move(written).error()));
  exports.exported(fs::path(written->path));
  co_return std::optional(std::move(*written));
}

}  // namespace vorn_desktop::exports::stems
