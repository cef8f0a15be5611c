// User text made fit for a window or dialog title: control characters
// dropped, the length held to a number of characters, white space trimmed,
// and "VORN" for a title left empty. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_desktop::titles {

// Every character below U+0020 or from U+007F to U+009F dropped (line feeds
// too), then at most `limit` characters kept. Bytes that are not UTF-8 count
// as U+FFFD.
std::string clean(std::string_view text, std::size_t limit);

// `clean` with its limit, trimmed; "VORN" when nothing is left.
std::string title(std::string_view text, std::size_t limit = 48);

}  // namespace vorn_desktop::titles
