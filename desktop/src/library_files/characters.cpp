/*
 * Imports a character file into the person's library and exports one from it. Each command checks
 * the bridge version, asks for a path, and runs the matching plain function on a blocking thread;
 * an empty optional means that no path was chosen. An import stores what the file holds and
 * reports the stored id and name. An export checks the stored file and writes its bytes out
 * unchanged. Unlike the chain commands, neither asks the session to read a folder again.
 */
#include "desktop/src/library_files/characters.h"

#include <functional>
#include <utility>

#include "core/src/loop_format/sound.h"
#include "core/src/session/song_midi.h"
#include "desktop/src/library_files/library_files.h"
#include "desktop/src/song_file/save.h"
#include "native-window/src/view/library.h"
#include "vorn-file/src/kinds/character.h"

namespace vorn_desktop::library_files {

namespace fs = std::filesystem;
namespace protocol = vorn_desktop_protocol;
namespace character = vorn_file::kinds::character;
using protocol::song_file::InstrumentFileSaved;
using protocol::song_file::LibraryFileImported;
using protocol::song_file::LibraryFileKind;
using vorn_platform::tasks::Job;

namespace {
fs::path characters_dir(const fs::path& data) { return vorn_native_window::view::library::folders(data).characters; }
}  // namespace

// Either step can end the import with its own error. When an equal character was already there,
// the answer carries that in existing.
vorn_base::Result<LibraryFileImported> import_character(const fs::path& file, const fs::path& data) {
  VORN_TRY(bytes, read_small(file));
  VORN_TRY(imported, character::import(bytes, characters_dir(data)));
  return LibraryFileImported{.kind = LibraryFileKind::Character, .id = std::move(imported.id),
                             .name = std::move(imported.name), .existing = imported.existing};
}

vorn_base::Result<std::uint64_t> export_character(std::string_view id, const fs::path& data,
                                                  const fs::path& destination) {
  // The id becomes a file name below, so it has to pass as a character id before it is joined to
  // the folder.
  if (!vorn_core::loop_format::valid_character_id(id)) {
    return std::unexpected(std::string("That is not a character in your library."));
  }
  // One byte over the cap, so that the reader judges the length.
  auto bytes = read_up_to(characters_dir(data) / (std::string(id) + ".json"), character::max_bytes + 1);
  // Any failed read ends here, whatever its cause, with the text for a character that isn't in the
  // library.
  if (!bytes) {
    return std::unexpected(std::string("That character is not in your library (shipped ones come with every VORN)."));
  }
  // The parsed character is thrown away; only the verdict counts. A file over the cap arrives one
  // byte too long, not cut to a length that fits, so it can be refused here and is not exported in
  // part.
  if (auto usable = character::read(*bytes); !usable) return std::unexpected(std::move(usable).error());
  // Writes the very bytes that were checked, with no second read in between, so a change to the
  // stored file during the export can't reach the destination.
  auto written = song_file::save::write_replacing(
      destination, [&bytes](vorn_file::container::io::Sink& out) { return out.write(*bytes); });
  if (!written) return std::unexpected(written_as(written.error(), "character"));
  return *written;
}

Job<vorn_base::Result<std::optional<LibraryFileImported>>> desktop_character_file_import(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::uint32_t version) {
  // An unsupported page is turned away before the panel opens.
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  auto asking = ask_open(runtime, shell,
                         OpenAsk{.title = "Import character", .filter_name = "VORN character",
                                 .extension = "vorncharacter", .automation_key = "CHARACTER"});
  auto chosen = co_await asking;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  // No file chosen is a success with nothing in it, kept apart from the error above so the page
  // need not show a message.
  if (!*chosen) co_return std::optional<LibraryFileImported>();
  // Holds its own copies of the path and data folder, because it runs on a blocking thread and not
  // in this coroutine.
  std::function<vorn_base::Result<LibraryFileImported>()> work = [file = **chosen, data = desktop->data_dir] {
    return import_character(file, data);
  };
  auto hop = runtime.blocking(std::move(work));
  auto imported = co_await hop;
  if (!imported) co_return std::unexpected(std::move(imported).error());
  co_return std::optional<LibraryFileImported>(std::move(*imported));
}

Job<vorn_base::Result<std::optional<InstrumentFileSaved>>> desktop_character_file_export(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::uint32_t version, std::string id) {
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  // The proposed name is built from the id, as the character's file has not been read yet. An id
  // that isn't in the library is therefore told only after a place has been chosen, when
  // export_character looks for it.
  auto asking = ask_save(runtime, shell,
                         SaveAsk{.title = "Export character",
                                 .proposed_name = vorn_core::session::song_midi::file_stem(id) + ".vorncharacter",
                                 .filter_name = "VORN character", .extension = "vorncharacter"});
  auto chosen = co_await asking;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  if (!*chosen) co_return std::optional<InstrumentFileSaved>();
  // Copies the destination, since the answer below reports the same path together with the bytes
  // written.
  std::function<vorn_base::Result<std::uint64_t>()> work = [id, data = desktop->data_dir, destination = **chosen] {
    return export_character(id, data, destination);
  };
  auto hop = runtime.blocking(std::move(work));
  auto bytes = co_await hop;
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  co_return std::optional<InstrumentFileSaved>(saved(**chosen, *bytes));
}

}  // namespace vorn_desktop::library_files
