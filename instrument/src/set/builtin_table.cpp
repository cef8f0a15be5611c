/*
 * Finds an id by linear search through the listing array, so an id missing from that array gives
 * nullopt.
 */
#include "instrument/src/set/builtin_table.h"

#include <algorithm>

namespace vorn_instrument::set {

std::optional<std::string_view> builtin_definition(std::string_view id) noexcept {
  if (std::find(builtin_listing.begin(), builtin_listing.end(), id) == builtin_listing.end()) return std::nullopt;
  return std::string_view{};
}

}  // namespace vorn_instrument::set
