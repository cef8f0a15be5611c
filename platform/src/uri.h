// Paths in the URI forms the desktop's services read (file URIs, trash
// records): every byte but ASCII letters, digits and "-._~/" percent-encoded,
// so the text holds no quote, space or backslash. Pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn_platform::uri {

std::string percent_encoded(std::string_view bytes);
// "file://" and the encoded path.
inline std::string file_uri(const std::filesystem::path& path) { return "file://" + percent_encoded(path.string()); }

}  // namespace vorn_platform::uri
