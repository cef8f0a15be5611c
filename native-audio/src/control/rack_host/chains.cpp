// The user's saved chains: read from the library's chains folder, which the
// tool server and the user write too, and written there when a strip is saved.
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"
#include "base/src/json.h"
#include "base/src/unicode.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace rk = vorn_instrument::rack;

namespace {

bool shipped_id(std::string_view id) {
  const auto shipped = rk::shipped_chains();
  return std::any_of(shipped.begin(), shipped.end(), [&](const rk::ChainDocument& c) { return c.id == id; });
}

}  // namespace

// The list and the catalog are emptied first, so a missing or unreadable folder leaves no saved
// chains rather than stale ones. The revision is not raised here; that is left to the callers.
void rack_host::RackHost::read_folder() {
  catalog.reset();
  chains.clear();
  if (!folder) return;
  std::error_code error;
  fs::directory_iterator entries(*folder, error);
  if (error) return;
  std::vector<fs::path> paths;
  // Using the error code keeps a failing listing from throwing. The paths gathered up to then are
  // still read.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    if (path.extension() == ".json") paths.push_back(path);
  }
  // Directory order is unspecified. Sorting makes the same file win each time two share an id: of
  // a.json and b.json, a.json is kept.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    // A FIFO, a device or a file above the cap is skipped at once, unread.
    auto text = vorn_base::read_bounded(path, chain_file_cap);
    if (!text) continue;
    auto value = json::parse(*text);
    if (!value) continue;
    auto document = rk::compile_chain_document(*value);
    if (!document) continue;
    if (shipped_id(document->id)) continue;
    if (std::any_of(chains.begin(), chains.end(), [&](const rk::ChainDocument& c) { return c.id == document->id; }))
      continue;
    chains.push_back(std::move(*document));
  }
}

void Host::set_rack_folder(std::optional<fs::path> folder) {
  racks_.folder = std::move(folder);
  racks_.read_folder();
  racks_.raise_revision();
}

void Host::rack_files_changed() {
  racks_.read_folder();
  racks_.raise_revision();
}

Result<rack_host::ChainDocument> Host::save_chain(std::string_view name, const std::vector<rack_host::RackUnit>& units) {
  const std::string trimmed(vorn_base::unicode::trim(name));
  // Counts Unicode scalars after trimming, not bytes, so 48 accented letters fit and a name of
  // spaces alone is refused.
  const std::size_t length = vorn_base::unicode::scalar_count(trimmed);
  if (length < 1 || length > 48) return std::unexpected(std::string("A saved chain needs a name of at most 48 characters."));
  if (!racks_.folder) return std::unexpected(std::string("There is no library folder to save chains in."));
  const std::string base = rk::id_from_name(trimmed);
  std::string id = base;
  const auto& chains = racks_.chains;
  // Saving under a name already in the list reuses that chain's id, so its file is replaced
  // instead of a second one appearing.
  if (const auto same = std::find_if(chains.begin(), chains.end(), [&](const auto& c) { return c.name == trimmed; });
      same != chains.end())
    id = same->id;
  // A chain with this same name does not count as taken, which is what lets it be saved over.
  const auto taken = [&](const std::string& candidate) {
    if (shipped_id(candidate)) return true;
    return std::any_of(chains.begin(), chains.end(),
                       [&](const auto& c) { return c.id == candidate && c.name != trimmed; });
  };
  // If "warm" is a shipped id and "warm-2" belongs to another name, the chain becomes "warm-3".
  for (std::uint64_t n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);

  rk::ChainDocument document{id, trimmed, "", rack_host::from_format(units), false};
  // The same check read_folder applies, made before anything is written, so a document it would
  // reject never reaches the folder.
  auto checked = rk::compile_chain_document(document.json());
  if (!checked) return std::unexpected(std::move(checked.error()));

  std::error_code error;
  fs::create_directories(*racks_.folder, error);
  if (error) return std::unexpected("The chains folder: " + error.message());
  vorn_base::AtomicWriteOptions options;
  // The name ends in ".partial", so read_folder, which takes only the ".json" extension, does not
  // pick up a half-written file.
  options.temp = *racks_.folder / ("." + id + ".json.partial");
  if (auto written =
          vorn_base::write_file_atomically(*racks_.folder / (id + ".json"), json::dump_pretty(document.json()), options);
      !written)
    return std::unexpected("The chain was not saved: " + written.error().description());
  // Refreshes the list so that a following Load finds the chain. The view's revision is raised
  // later, by the rack action that called this.
  racks_.read_folder();
  return document;
}

}  // namespace vorn_native_audio::control
