/*
 * Import goes from `import_from` through `open_document` and `install_instrument` to
 * `install_document`, which does the store work, and then reads the installed definition back for
 * the name to show. Export asks for a destination first, then packs the instrument on a blocking
 * thread through `export_to`. Document failures stay typed inside `install_document` and become
 * page text in `sentence`; export failures arrive as text already, and `export_to` rewords them
 * for instruments.
 */
#include "desktop/src/instrument_file/instrument_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "base/src/os_error.h"
#include "base/src/bounded_read.h"
#include "core/src/session/song_midi.h"
#include "desktop/src/instrument_file/entry.h"
#include "desktop/src/library_files/library_files.h"
#include "desktop/src/song_file/save.h"
#include "desktop/src/song_file/song_file.h"
#include "desktop/src/version.h"
#include "native-window/src/view/library.h"
#include "vorn-file/src/pack.h"
#include "vorn-file/src/import/plan.h"

namespace vorn_desktop::instrument_file {

namespace fs = std::filesystem;
namespace io = vorn_file::container::io;
using vorn_desktop_protocol::song_file::InstrumentFileImported;
using vorn_desktop_protocol::song_file::InstrumentFileSaved;

std::string sentence(const vorn_file::Error& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // A refusal names the entry at fault unless that is the archive itself, where "it" stands
        // for the whole file. Entry "instrument.json" with reason "names no instrument" reads
        // "This file can't be imported: instrument.json names no instrument."
        if constexpr (std::is_same_v<E, vorn_file::error::Refused>) {
          if (e.entry == "archive") return "This file can't be imported: it " + e.reason + ".";
          return "This file can't be imported: " + e.entry + " " + e.reason + ".";
        } else if constexpr (std::is_same_v<E, vorn_file::error::Newer>) {
          return "This instrument was made with a newer VORN. Update VORN to import it.";
        } else {
          // Takes every remaining kind of error, so a kind added to the variant must have `path`
          // and `message` or this stops compiling.
          return "This file couldn't be read (" + e.path + ": " + e.message + ").";
        }
      },
      error.value);
}

vorn_file::store::data_dir::DataDir store(const fs::path& data) { return song_file::store(data); }

vorn_file::Result<Installed> install_document(std::unique_ptr<io::Source> source, vorn_file::manifest::Kind kind,
                                              vorn_file::store::Store& into) {
  auto file = vorn_file::open::open_kind(std::move(source), kind);
  if (!file) return std::unexpected(std::move(file).error());
  // Verifying and planning both come before `apply_import`, so a document that fails either one
  // returns before its plan is applied.
  if (auto verified = file->verify(); !verified) return std::unexpected(std::move(verified).error());
  auto plan = vorn_file::import::plan::plan_import(*file, into);
  if (!plan) return std::unexpected(std::move(plan).error());
  // Read now because the plan is moved into `apply_import` on the next line.
  const bool nothing_new = plan->installs.empty();
  auto imported = vorn_file::import::apply::apply_import(*file, std::move(*plan), into);
  if (!imported) return std::unexpected(std::move(imported).error());
  return Installed{.file = std::move(*file), .imported = std::move(*imported), .nothing_new = nothing_new};
}

std::optional<std::string> installed_name(const fs::path& data, const std::string& id) {
  const fs::path definition = vorn_native_window::view::library::folders(data).instruments / id / "definition.json";
  // The read is bounded by the import plan's own limit for a definition. An unreadable file,
  // invalid JSON and a missing name all give none, which leaves the fallback to the caller.
  auto bytes = vorn_base::read_bounded(definition, vorn_file::import::plan::character_bytes);
  if (!bytes) return std::nullopt;
  auto parsed = vorn_base::json::parse(*bytes);
  if (!parsed) return std::nullopt;
  const auto name = vorn_base::json::find_str(*parsed, "name");
  if (!name) return std::nullopt;
  return std::string(*name);
}

vorn_base::Result<std::unique_ptr<io::Source>> open_document(const fs::path& file) {
  // Without blocking: a FIFO placed where the file was answers at once.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected("This file couldn't be opened: " + vorn_base::os_error_text(errno) + ".");
  return std::make_unique<io::FdSource>(fd);
}

vorn_base::Result<InstalledInstrument> install_instrument(std::unique_ptr<io::Source> source,
                                                          vorn_file::store::Store& into) {
  auto installed = install_document(std::move(source), vorn_file::manifest::Kind::Instrument, into);
  if (!installed) return std::unexpected(sentence(installed.error()));
  auto id = vorn_file::open::instrument_id(installed->imported.song);
  // Built as a refusal so that it reaches the page in the same form as the other document
  // failures.
  if (!id) return std::unexpected(sentence(vorn_file::Error::refused("instrument.json", "names no instrument")));
  return InstalledInstrument{.id = std::move(*id), .title = installed->file.manifest.title,
                             .existing = installed->nothing_new};
}

vorn_base::Result<InstrumentFileImported> import_from(const fs::path& file, const fs::path& data) {
  VORN_TRY(source, open_document(file));
  auto into = store(data);
  VORN_TRY(installed, install_instrument(std::move(source), into));
  // The installed definition's name wins; the manifest's title serves only when none can be read.
  // This must come before the next line, which moves both the id and the name away.
  auto name = installed_name(data, installed.id).value_or(installed.title);
  return InstrumentFileImported{.id = std::move(installed.id), .name = std::move(name), .existing = installed.existing};
}

namespace {

// Strips ASCII white space at both ends and keeps it inside: "  Bass \n" has its first kept
// character at 2 and its last at 5, so 4 characters remain. Text of white space alone returns
// early, before `npos` could enter the arithmetic.
std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: it would match at every position and the loop would
  // not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

vorn_base::Result<std::uint64_t> export_to(std::string_view id, std::string_view name, const fs::path& data,
                                           const fs::path& destination, std::string_view app_version) {
  auto from = store(data);
  const vorn_file::pack::About about{.title = trimmed(name), .app_version = std::string(app_version)};
  // `write_replacing` supplies the sink and the packer fills it; the lambda borrows this
  // function's locals, so it must not be kept beyond the call.
  auto written = song_file::save::write_replacing(destination, [&](vorn_file::container::io::Sink& out) {
    return vorn_file::pack::pack_instrument(id, from, about, out);
  });
  if (written) return *written;
  std::string failure = std::move(written).error();
  // Failures arrive as plain text, so this case is told apart by its wording. The phrase must stay
  // the same as the one in the failure, or the person gets the general message instead of the
  // pointer to the instrument's row.
  if (failure.find("does not pass the library's check") != std::string::npos) {
    return std::unexpected("“" + std::string(name) +
                           "” can't be saved as a file: it doesn't play now (see its row). Fix it, then try again.");
  }
  // The writer is shared with song files and its sentence names one, so the subject is changed for
  // this export.
  replace_all(failure, "The song file could not be written", "The instrument file could not be written");
  return std::unexpected(std::move(failure));
}

vorn_platform::tasks::Job<vorn_base::Result<std::optional<InstrumentFileSaved>>> desktop_instrument_file_export(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::uint32_t version, std::string id) {
  using Saved = std::optional<InstrumentFileSaved>;
  if (version != vorn_desktop_protocol::bridge_version) {
    co_return std::unexpected(std::string(vorn_desktop_protocol::unsupported_bridge));
  }
  // Looked up before the dialog opens, so a refused instrument never asks for a destination.
  auto entry = own_entry(*desktop, id);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  auto asking = library_files::ask_save(
      runtime, shell,
      library_files::SaveAsk{.title = "Export instrument as file",
                             .proposed_name = vorn_core::session::song_midi::file_stem(entry->name) + ".vorninstrument",
                             .filter_name = "VORN instrument", .extension = "vorninstrument"});
  auto chosen = co_await asking;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  // An empty choice is not a failure: the page gets a successful answer with nothing saved in it.
  if (!*chosen) co_return Saved();
  // The work runs on another thread and captures copies of the id, name, folder and destination.
  // `**chosen` therefore remains available for the receipt at the end.
  std::function<vorn_base::Result<std::uint64_t>()> work = [id, name = entry->name, data = desktop->data_dir,
                                                            destination = **chosen] {
    return export_to(id, name, data, destination, app_version);
  };
  auto hop = runtime.blocking(std::move(work));
  auto bytes = co_await hop;
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  co_return Saved(library_files::saved(**chosen, *bytes));
}

}  // namespace vorn_desktop::instrument_file
