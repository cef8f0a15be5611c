/*
 * Handles the person's own effect chains on disk: import, export, delete and rename. The commands
 * check the bridge version first, let the person pick a path where one is needed, and hand the
 * work to a blocking thread through a copyable function. The plain functions above them do that
 * work and know nothing of the session. After a successful import, delete or rename the command
 * awaits reread_chains before it answers, so the session has been asked to read the folder by the
 * time the page hears of the change; export changes nothing there and skips this.
 */
#include "desktop/src/library_files/chains.h"

#include <functional>
#include <utility>

#include "core/src/session/song_midi.h"
#include "desktop/src/instrument_file/trash.h"
#include "desktop/src/library_files/library_files.h"
#include "desktop/src/song_file/save.h"
#include "desktop/src/waiters/waiters.h"
#include "native-window/src/view/library.h"
#include "vorn-file/src/kinds/chain.h"

namespace vorn_desktop::library_files {

namespace fs = std::filesystem;
namespace protocol = vorn_desktop_protocol;
namespace chain = vorn_file::kinds::chain;
using vorn_platform::tasks::Job;
using protocol::song_file::LibraryFileKind;

fs::path chains_dir(const fs::path& data) { return vorn_native_window::view::library::folders(data).chains; }

vorn_base::Result<std::string> delete_chain(std::string_view id, const fs::path& data,
                                            const std::optional<fs::path>& qa_trash) {
  const fs::path folder = chains_dir(data);
  // The lookup must come before the move: it shows that the id is one of the person's chains, and
  // it gives the name to return, which can't be read once the file is gone.
  const auto found = chain::get(folder, id);
  if (!found) return std::unexpected(std::string("That chain is no longer one of yours. Shipped chains can't be deleted."));
  // The reason trash gives is replaced by a text about chains, as its own speaks of instruments.
  if (!instrument_file::trash(folder / (std::string(id) + ".json"), qa_trash)) {
    return std::unexpected(std::string("Linux couldn't move the chain to the Trash. Nothing was deleted."));
  }
  return found->name;
}

// Returns nothing on purpose: the file change is already done when this runs, so a session that
// refuses the request or stays silent must not turn the command into a failure.
Job<void> reread_chains(vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop) {
  auto asked = desktop->handle.request_rack(vorn_core::rack::RackAction{vorn_core::rack::RackAction::ReadChains{}},
                                            std::nullopt);
  if (!asked) co_return;
  auto waiting = waiters::await(runtime, std::move(*asked), waiters::kind::rack);
  (void)co_await waiting;
}

namespace {
constexpr std::string_view not_yours_to_export =
    "That chain is no longer one of yours. Shipped chains come with every VORN.";
}  // namespace

// Reads the chosen file through read_small, then stores its contents in the chains folder. The id
// and name in the answer are those of the stored chain, not taken from the file's path.
vorn_base::Result<LibraryFileImported> import_chain(const fs::path& file, const fs::path& data) {
  VORN_TRY(bytes, read_small(file));
  VORN_TRY(imported, chain::import(bytes, chains_dir(data)));
  return LibraryFileImported{.kind = LibraryFileKind::Chain, .id = std::move(imported.id),
                             .name = std::move(imported.name), .existing = imported.existing};
}

vorn_base::Result<std::uint64_t> export_chain(std::string_view id, const fs::path& data, const fs::path& destination) {
  // Looked up again: the file may have changed while the panel was open.
  const auto found = chain::get(chains_dir(data), id);
  if (!found) return std::unexpected(std::string(not_yours_to_export));
  // The bytes are made from the chain just read, so the export is a fresh rendering and not a copy
  // of the stored file.
  const std::string bytes = chain::file_bytes(*found);
  auto written = song_file::save::write_replacing(
      destination, [&bytes](vorn_file::container::io::Sink& out) { return out.write(bytes); });
  if (!written) return std::unexpected(written_as(written.error(), "chain"));
  return *written;
}

Job<vorn_base::Result<std::optional<LibraryFileImported>>> desktop_chain_file_import(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::uint32_t version) {
  // Checked before anything else, so a page of another version gets its answer without a panel
  // opening or a file being touched.
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  auto asking = ask_open(runtime, shell,
                         OpenAsk{.title = "Import chain", .filter_name = "VORN effects chain", .extension = "vornchain",
                                 .automation_key = "CHAIN"});
  auto chosen = co_await asking;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  // The answer has three forms: an error, an empty optional when no file was chosen, and the
  // imported chain. The empty one counts as success and leaves the folder alone, so no reread
  // follows.
  if (!*chosen) co_return std::optional<LibraryFileImported>();
  // The path and data folder are copied into the function, as it runs on another thread. The two
  // stars open first the result and then the optional, both checked above.
  std::function<vorn_base::Result<LibraryFileImported>()> work = [file = **chosen, data = desktop->data_dir] {
    return import_chain(file, data);
  };
  auto hop = runtime.blocking(std::move(work));
  auto imported = co_await hop;
  if (!imported) co_return std::unexpected(std::move(imported).error());
  auto reread = reread_chains(runtime, desktop);
  co_await reread;
  co_return std::optional<LibraryFileImported>(std::move(*imported));
}

Job<vorn_base::Result<std::optional<protocol::song_file::InstrumentFileSaved>>> desktop_chain_file_export(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::uint32_t version, std::string id) {
  using Saved = std::optional<protocol::song_file::InstrumentFileSaved>;
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  const fs::path data = desktop->data_dir;
  // Looked up before the panel opens, for two reasons: an id that is not the person's fails
  // without asking for a place, and the proposed file name comes from the chain's name, not its
  // id.
  const auto found = chain::get(chains_dir(data), id);
  if (!found) co_return std::unexpected(std::string(not_yours_to_export));
  auto asking = ask_save(runtime, shell,
                         SaveAsk{.title = "Export chain",
                                 .proposed_name = vorn_core::session::song_midi::file_stem(found->name) + ".vornchain",
                                 .filter_name = "VORN effects chain", .extension = "vornchain"});
  auto chosen = co_await asking;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  if (!*chosen) co_return Saved();
  // The chosen path is copied, not moved, because the answer below still needs it. Only the id
  // goes along, and export_chain looks the chain up again with it.
  std::function<vorn_base::Result<std::uint64_t>()> work = [id, data, destination = **chosen] {
    return export_chain(id, data, destination);
  };
  auto hop = runtime.blocking(std::move(work));
  auto bytes = co_await hop;
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  co_return Saved(saved(**chosen, *bytes));
}

Job<vorn_base::Result<LibraryFileImported>> desktop_chain_delete(vorn_platform::tasks::Runtime& runtime,
                                                                 std::shared_ptr<Desktop> desktop,
                                                                 std::uint32_t version, std::string id) {
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  // The id is copied in, since the answer at the end moves the original away.
  std::function<vorn_base::Result<std::string>()> work = [id, data = desktop->data_dir] {
    return delete_chain(id, data, instrument_file::qa_trash());
  };
  auto hop = runtime.blocking(std::move(work));
  auto name = co_await hop;
  if (!name) co_return std::unexpected(std::move(name).error());
  auto reread = reread_chains(runtime, desktop);
  co_await reread;
  // The name is the one read before the file was moved. The record is shared with import, so here
  // it says which chain went, not one that was added.
  co_return LibraryFileImported{.kind = LibraryFileKind::Chain, .id = std::move(id), .name = std::move(*name),
                                .existing = false};
}

Job<vorn_base::Result<LibraryFileImported>> desktop_chain_rename(vorn_platform::tasks::Runtime& runtime,
                                                                 std::shared_ptr<Desktop> desktop,
                                                                 std::uint32_t version, std::string id,
                                                                 std::string name) {
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  const fs::path folder = chains_dir(desktop->data_dir);
  // folder, id and name are all copied, so the work depends on nothing held by this coroutine.
  std::function<vorn_base::Result<chain::ChainDocument>()> work = [folder, id, name] {
    return chain::rename(folder, id, name);
  };
  auto hop = runtime.blocking(std::move(work));
  auto renamed = co_await hop;
  if (!renamed) co_return std::unexpected(std::move(renamed).error());
  auto reread = reread_chains(runtime, desktop);
  co_await reread;
  // Id and name come from the document that rename returned, not from the request, so the page
  // shows what was stored.
  co_return LibraryFileImported{.kind = LibraryFileKind::Chain, .id = renamed->id, .name = renamed->name,
                                .existing = true};
}

}  // namespace vorn_desktop::library_files
