/*
 * Checks the id's form before the catalog is consulted; a missing catalog and a missing entry then
 * share one sentence, and a stock instrument is refused by name.
 */
#include "desktop/src/instrument_file/entry.h"

#include <string>

#include "instrument/src/set/ids.h"

namespace vorn_desktop::instrument_file {

vorn_base::Result<vorn_native_window::view::library::Entry> own_entry(const Desktop& desktop, std::string_view id) {
  if (!vorn_instrument::set::valid_id(id)) {
    return std::unexpected(std::string("That is not an instrument in your library."));
  }
  const auto* catalog = desktop.library();
  if (catalog == nullptr) return std::unexpected(std::string("That instrument is no longer in your library."));
  const auto state = catalog->snapshot();
  const auto* entry = state.entry(id);
  if (entry == nullptr) return std::unexpected(std::string("That instrument is no longer in your library."));
  if (entry->stock) return std::unexpected(entry->name + " ships with VORN and can't be changed here.");
  // Returned by value, so the caller's entry does not depend on the local snapshot.
  return *entry;
}

}  // namespace vorn_desktop::instrument_file
