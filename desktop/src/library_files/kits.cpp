/*
 * Moves drum kits between document files and the data folder, with the samples kept in a shared
 * store and the kit itself held by the session. An import unpacks on a blocking thread, asks the
 * session to adopt the result, and waits for a receipt that carries the final id. An export looks
 * the kit up by id, asks for a destination, then packs the kit with samples from the same store.
 * Both commands refuse a foreign bridge version before any panel opens, and answer a cancelled
 * panel with an empty optional.
 */
#include "desktop/src/library_files/kits.h"

#include <functional>
#include <string>
#include <utility>

#include "base/src/invariant.h"
#include "core/src/session/song_midi.h"
#include "desktop/src/instrument_file/instrument_file.h"
#include "desktop/src/library_files/library_files.h"
#include "desktop/src/song_file/save.h"
#include "desktop/src/version.h"
#include "native-window/src/view/drum_samples.h"
#include "native-window/src/view/user_kits.h"
#include "vorn-file/src/pack.h"
#include "desktop/src/waiters/waiters.h"

namespace vorn_desktop::library_files {

namespace fs = std::filesystem;
using vorn_desktop_protocol::song_file::LibraryFileImported;
using vorn_desktop_protocol::song_file::LibraryFileKind;
using vorn_platform::tasks::Job;

fs::path kits_dir(const fs::path& data) { return data / "drum-kits"; }

// Installs through the general document code with the kind fixed to kit, then moves the kit
// document out of the local result. The caller owns both the source, which is used up here, and
// the choice of store.
vorn_base::Result<vorn_file::kinds::kit::Kit> kit_samples(std::unique_ptr<vorn_file::container::io::Source> source,
                                                         vorn_file::store::Store& into) {
  auto installed = instrument_file::install_document(std::move(source), vorn_file::manifest::Kind::Kit, into);
  if (!installed) {
    // This failure gets its own wording because the person can act on it by updating; the other
    // failures use the shared sentences.
    if (std::holds_alternative<vorn_file::error::Newer>(installed.error().value)) {
      return std::unexpected(std::string("This kit was made with a newer VORN. Update VORN to import it."));
    }
    return std::unexpected(instrument_file::sentence(installed.error()));
  }
  // Opening as a kit always reads the kit document.
  VORN_INVARIANT(installed->file.kit.has_value(), "an opened kit file carries its kit");
  return std::move(*installed->file.kit);
}

vorn_base::Result<vorn_file::kinds::kit::Kit> import_kit_samples(const fs::path& file, const fs::path& data) {
  // A file that cannot be opened ends the import here, before the store is set up.
  VORN_TRY(source, instrument_file::open_document(file));
  auto into = instrument_file::store(data);
  return kit_samples(std::move(source), into);
}

Job<vorn_base::Result<LibraryFileImported>> import_kit(vorn_platform::tasks::Runtime& runtime, fs::path file,
                                                       std::shared_ptr<Desktop> desktop) {
  const fs::path data = desktop->data_dir;
  // The paths are captured by value, so the work on the other thread shares nothing with this
  // coroutine's frame.
  std::function<vorn_base::Result<vorn_file::kinds::kit::Kit>()> unpack = [file, data] {
    return import_kit_samples(file, data);
  };
  auto hop = runtime.blocking(std::move(unpack));
  auto kit = co_await hop;
  // Adoption is requested only once unpacking has succeeded, so the session is handed a kit whose
  // samples are already installed.
  if (!kit) co_return std::unexpected(std::move(kit).error());
  // Name and sound are copied, not moved, because the name is needed again as the fallback in the
  // reply.
  auto asked = desktop->handle.request_drum_sample(
      vorn_native_window::view::drum_samples::action::AdoptKit{.name = kit->name, .sound = kit->sound});
  // A failure here means the request was not taken; one that was taken can still fail later,
  // through its receipt.
  if (!asked) co_return std::unexpected(std::move(asked).error());
  auto waiting = waiters::await(runtime, std::move(*asked), waiters::kind::kit_adoption);
  auto receipt = co_await waiting;
  if (!receipt) co_return std::unexpected(std::move(receipt).error());
  std::string id = receipt->kit.value_or("");
  // Looked up under the session's id because the stored name can differ from the file's: if the
  // file says "Drums" and the session holds an equal kit called "Studio", the reply says "Studio".
  // When the lookup finds nothing, the file's own name is used. It must come before the reply,
  // which moves the id away.
  const auto stored = vorn_native_window::view::user_kit(kits_dir(data), id);
  co_return LibraryFileImported{.kind = LibraryFileKind::Kit, .id = std::move(id),
                                .name = stored ? stored->name : kit->name, .existing = receipt->existing};
}

namespace {
// Shared by the check before the panel and the one after it, so both give the same answer for a
// missing kit.
constexpr std::string_view not_yours = "That kit is no longer one of yours. Built-in kits ship with every VORN.";
}  // namespace

vorn_base::Result<std::uint64_t> export_kit(std::string_view id, const fs::path& data, const fs::path& destination,
                                            std::string_view app_version) {
  // Looked up again: the kit may have gone while the panel was open.
  const auto kit = vorn_native_window::view::user_kit(kits_dir(data), id);
  if (!kit) return std::unexpected(std::string(not_yours));
  auto from = instrument_file::store(data);
  // The document is rebuilt from the stored kit's name and sound alone; the id stays behind, as
  // the importing side receives one from its own session.
  const vorn_file::kinds::kit::Kit document{.name = kit->name, .sound = kit->sound};
  const vorn_file::pack::About about{.title = kit->name, .app_version = std::string(app_version)};
  // The callback packs straight into the sink it is given. It captures locals by reference, so it
  // has to run before this call returns.
  auto written = song_file::save::write_replacing(destination, [&](vorn_file::container::io::Sink& out) {
    return vorn_file::pack::pack_kit(kit->name, document, from, about, out);
  });
  // The replacing write words its failures for song files, so the sentence is changed to speak of
  // a kit file.
  if (!written) return std::unexpected(written_as(written.error(), "kit"));
  return *written;
}

Job<vorn_base::Result<std::optional<LibraryFileImported>>> desktop_kit_file_import(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::uint32_t version) {
  if (version != vorn_desktop_protocol::bridge_version) {
    co_return std::unexpected(std::string(vorn_desktop_protocol::unsupported_bridge));
  }
  auto asking = ask_open(runtime, shell,
                         OpenAsk{.title = "Import kit", .filter_name = "VORN drum kit", .extension = "vornkit",
                                 .automation_key = "KIT"});
  auto chosen = co_await asking;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  // The outer test was for failure, this inner one is for a cancelled panel, which counts as
  // success with nothing imported.
  if (!*chosen) co_return std::optional<LibraryFileImported>();
  auto importing = import_kit(runtime, **chosen, std::move(desktop));
  auto imported = co_await importing;
  if (!imported) co_return std::unexpected(std::move(imported).error());
  co_return std::optional<LibraryFileImported>(std::move(*imported));
}

Job<vorn_base::Result<std::optional<vorn_desktop_protocol::song_file::InstrumentFileSaved>>> desktop_kit_file_export(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::uint32_t version, std::string id) {
  using Saved = std::optional<vorn_desktop_protocol::song_file::InstrumentFileSaved>;
  if (version != vorn_desktop_protocol::bridge_version) {
    co_return std::unexpected(std::string(vorn_desktop_protocol::unsupported_bridge));
  }
  const fs::path data = desktop->data_dir;
  // Checked before the panel so that nobody picks a destination for a kit that is already gone.
  // The name found here serves the proposed file name; the export itself reads the kit afresh.
  const auto kit = vorn_native_window::view::user_kit(kits_dir(data), id);
  if (!kit) co_return std::unexpected(std::string(not_yours));
  auto asking = ask_save(runtime, shell,
                         SaveAsk{.title = "Export kit",
                                 .proposed_name = vorn_core::session::song_midi::file_stem(kit->name) + ".vornkit",
                                 .filter_name = "VORN drum kit", .extension = "vornkit"});
  auto chosen = co_await asking;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  if (!*chosen) co_return Saved();
  // The destination is copied into the work because the reply still needs it after the hop.
  std::function<vorn_base::Result<std::uint64_t>()> work = [id, data, destination = **chosen] {
    return export_kit(id, data, destination, app_version);
  };
  auto hop = runtime.blocking(std::move(work));
  auto bytes = co_await hop;
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  // Built from the chosen path, extension included, and the byte count that the write reported.
  co_return Saved(saved(**chosen, *bytes));
}

}  // namespace vorn_desktop::library_files
