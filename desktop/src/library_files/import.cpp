/*
 * Sends a file to the import of its kind, testing it as a kit first, then as a chain, and treating
 * the rest as instruments. The two commands check the bridge version, take a path from the waiting
 * queue or an open panel, and await that routing. Failures travel up as the error side of a
 * Result, while an empty optional means there was no file to import. The desktop pointer is passed
 * on by move, so the data folder is read from it beforehand.
 */
#include "desktop/src/library_files/import.h"

#include <functional>
#include <string>
#include <utility>

#include "desktop/src/instrument_file/instrument_file.h"
#include "desktop/src/library_files/chains.h"
#include "desktop/src/library_files/kits.h"
#include "desktop/src/library_files/library_files.h"
#include "desktop/src/song_file/waiting.h"

namespace vorn_desktop::library_files {

namespace fs = std::filesystem;
namespace protocol = vorn_desktop_protocol;
using protocol::song_file::InstrumentFileImported;
using protocol::song_file::LibraryFileKind;
using protocol::song_file::SongFileSource;
using vorn_platform::tasks::Job;

namespace {

Job<vorn_base::Result<InstrumentFileImported>> instrument_import(vorn_platform::tasks::Runtime& runtime, fs::path file,
                                                                 fs::path data) {
  std::function<vorn_base::Result<InstrumentFileImported>()> work = [file, data] {
    return instrument_file::import_from(file, data);
  };
  auto hop = runtime.blocking(std::move(work));
  co_return co_await hop;
}

}  // namespace

Job<vorn_base::Result<LibraryFileImported>> import_any(vorn_platform::tasks::Runtime& runtime, fs::path file,
                                                       std::shared_ptr<Desktop> desktop) {
  // The kit import makes its own hop to a blocking thread, so it is awaited directly instead of
  // being wrapped in one like the chain import below.
  if (song_file::waiting::is_kit_file(file)) {
    auto importing = import_kit(runtime, std::move(file), std::move(desktop));
    co_return co_await importing;
  }
  // Copied out before the chain branch gives the desktop pointer away to the re-read.
  const fs::path data = desktop->data_dir;
  if (song_file::waiting::is_chain_file(file)) {
    std::function<vorn_base::Result<LibraryFileImported>()> work = [file, data] { return import_chain(file, data); };
    auto hop = runtime.blocking(std::move(work));
    auto imported = co_await hop;
    // A failed import leaves here, so the re-read runs only after a chain was really brought in.
    if (!imported) co_return std::unexpected(std::move(imported).error());
    auto reread = reread_chains(runtime, std::move(desktop));
    // The reply is held back until this finishes, so the caller learns the chain's id after the
    // re-read, not during it.
    co_await reread;
    co_return std::move(*imported);
  }
  // There is no third test: a file that is neither kit nor chain gets its answer, good or bad,
  // from the instrument import.
  auto importing = instrument_import(runtime, std::move(file), data);
  auto imported = co_await importing;
  if (!imported) co_return std::unexpected(std::move(imported).error());
  co_return LibraryFileImported{.kind = LibraryFileKind::Instrument, .id = std::move(imported->id),
                                .name = std::move(imported->name), .existing = imported->existing};
}

Job<vorn_base::Result<std::optional<LibraryFileImported>>> desktop_library_file_import(
    vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop, std::shared_ptr<songs::State> songs,
    std::uint32_t version, SongFileSource source) {
  // This check and the next stand before the queue is touched, so a refused call leaves the
  // waiting file for a later one.
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  if (source == SongFileSource::Choose) {
    co_return std::unexpected(std::string("Choose what to import from the File menu."));
  }
  auto file = songs->library_files().next();
  if (!file) co_return std::optional<LibraryFileImported>();
  auto importing = import_any(runtime, std::move(*file), std::move(desktop));
  auto imported = co_await importing;
  if (!imported) co_return std::unexpected(std::move(imported).error());
  co_return std::optional<LibraryFileImported>(std::move(*imported));
}

Job<vorn_base::Result<std::optional<InstrumentFileImported>>> desktop_instrument_file_import(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::shared_ptr<songs::State> songs, std::uint32_t version, SongFileSource source) {
  using Imported = std::optional<InstrumentFileImported>;
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  std::optional<fs::path> file;
  if (source == SongFileSource::Waiting) {
    file = songs->library_files().next();
  } else {
    // The automation bypass reads VORN_DESKTOP_QA_IMPORT_INSTRUMENT.
    auto asking = ask_open(runtime, shell,
                           OpenAsk{.title = "Import instrument file", .filter_name = "VORN instrument",
                                   .extension = "vorninstrument", .automation_key = "INSTRUMENT"});
    auto chosen = co_await asking;
    // Two layers come back: an error means the asking failed, while a success holding nothing
    // means cancelled and falls through to the empty reply below.
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    file = std::move(*chosen);
  }
  if (!file) co_return Imported();
  if (song_file::waiting::is_instrument_file(*file)) {
    auto importing = instrument_import(runtime, std::move(*file), desktop->data_dir);
    auto imported = co_await importing;
    if (!imported) co_return std::unexpected(std::move(imported).error());
    co_return Imported(std::move(*imported));
  }
  // A waiting entry may be a kit or a chain, so it takes the general route. The reply type has no
  // kind: a kit stored as "user-3" is answered with that id, its name and the existing flag alone.
  auto importing = import_any(runtime, std::move(*file), std::move(desktop));
  auto imported = co_await importing;
  if (!imported) co_return std::unexpected(std::move(imported).error());
  co_return Imported(InstrumentFileImported{.id = std::move(imported->id), .name = std::move(imported->name),
                                            .existing = imported->existing});
}

}  // namespace vorn_desktop::library_files
