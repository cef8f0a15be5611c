#include "desktop/src/library_files/chains.h"

#include <functional>
#include <utility>

#include "desktop/src/instrument_file/trash.h"
#include "desktop/src/waiters/waiters.h"
#include "native-audio/src/library/paths.h"
#include "vorn-file/src/kinds/chain.h"

namespace vorn_desktop::library_files {

namespace fs = std::filesystem;
namespace protocol = vorn_desktop_protocol;
namespace chain = vorn_file::kinds::chain;
using vorn_platform::tasks::Job;
using protocol::song_file::LibraryFileKind;

fs::path chains_dir(const fs::path& data) { return vorn_native_audio::library::Paths::resolve(data).chains; }

vorn_base::Result<std::string> delete_chain(std::string_view id, const fs::path& data,
                                            const std::optional<fs::path>& qa_trash) {
  const fs::path folder = chains_dir(data);
  const auto found = chain::get(folder, id);
  if (!found) return std::unexpected(std::string("That chain is no longer one of yours. Shipped chains can't be deleted."));
  if (!instrument_file::trash(folder / (std::string(id) + ".json"), qa_trash)) {
    return std::unexpected(std::string("Linux couldn't move the chain to the Trash. Nothing was deleted."));
  }
  return found->name;
}

Job<void> reread_chains(vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop) {
  auto asked = desktop->handle.request_rack(vorn_core::rack::RackAction{vorn_core::rack::RackAction::ReadChains{}},
                                            std::nullopt);
  if (!asked) co_return;
  auto waiting = waiters::await(runtime, std::move(*asked), waiters::kind::rack);
  (void)co_await waiting;
}

Job<vorn_base::Result<LibraryFileImported>> desktop_chain_delete(vorn_platform::tasks::Runtime& runtime,
                                                                 std::shared_ptr<Desktop> desktop,
                                                                 std::uint32_t version, std::string id) {
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  std::function<vorn_base::Result<std::string>()> work = [id, data = desktop->data_dir] {
    return delete_chain(id, data, instrument_file::qa_trash());
  };
  auto hop = runtime.blocking(std::move(work));
  auto name = co_await hop;
  if (!name) co_return std::unexpected(std::move(name).error());
  auto reread = reread_chains(runtime, desktop);
  co_await reread;
  co_return LibraryFileImported{.kind = LibraryFileKind::Chain, .id = std::move(id), .name = std::move(*name),
                                .existing = false};
}

Job<vorn_base::Result<LibraryFileImported>> desktop_chain_rename(vorn_platform::tasks::Runtime& runtime,
                                                                 std::shared_ptr<Desktop> desktop,
                                                                 std::uint32_t version, std::string id,
                                                                 std::string name) {
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  const fs::path folder = chains_dir(desktop->data_dir);
  std::function<vorn_base::Result<chain::ChainDocument>()> work = [folder, id, name] {
    return chain::rename(folder, id, name);
  };
  auto hop = runtime.blocking(std::move(work));
  auto renamed = co_await hop;
  if (!renamed) co_return std::unexpected(std::move(renamed).error());
  auto reread = reread_chains(runtime, desktop);
  co_await reread;
  co_return LibraryFileImported{.kind = LibraryFileKind::Chain, .id = renamed->id, .name = renamed->name,
                                .existing = true};
}

}  // namespace vorn_desktop::library_files
