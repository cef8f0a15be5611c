// File and chunk names shown as text: bytes that are not UTF-8 become U+FFFD,
// one replacement for each maximal ill-formed part, the way file names from
// other systems are usually shown.
#pragma once

#include <string>
#include <string_view>

namespace vorn_instrument::library {

std::string lossy_text(std::string_view bytes);

}  // namespace vorn_instrument::library
