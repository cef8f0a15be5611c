/*
 * Builds the quoted form in one pass, byte by byte, so UTF-8 sequences pass through unchanged.
 */
#include "base/src/debug_text.h"

#include <cstdio>

namespace vorn_base {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20 as
    // controls.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace vorn_base
