// Base64 for audio in tool results and files sent inline.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vorn_mcp::util {

std::string base64_encode(std::string_view bytes);
// Standard and URL-safe alphabets alike; white space is skipped anywhere.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace vorn_mcp::util
