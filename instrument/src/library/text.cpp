/*
 * Passes well-formed UTF-8 through unchanged and puts U+FFFD in place of what is broken.
 * lossy_text asks ill_formed_length how far to skip only after next_scalar has refused a position.
 */
#include "instrument/src/library/text.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/src/unicode.h"

namespace vorn_instrument::library {
namespace {

// How many bytes from `pos` form the longest start of a well-formed sequence
// that is cut short or broken (at least 1).
std::size_t ill_formed_length(std::string_view bytes, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = at(pos);
  std::size_t length = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte is narrowed for four leads: E0 and F0 to shut out overlong forms, ED the
    // surrogates, F4 values above U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // E2 82 41 gives 2: one replacement, then "A" is read normally. ED A0 80 gives 1 at each byte,
  // so three replacements.
  std::size_t taken = 1;
  if (pos + 1 < bytes.size() && at(pos + 1) >= lo && at(pos + 1) <= hi) {
    taken = 2;
    while (taken < length && pos + taken < bytes.size() && at(pos + taken) >= 0x80 && at(pos + taken) <= 0xBF) {
      ++taken;
    }
  }
  return taken;
}

}  // namespace

std::string lossy_text(std::string_view bytes) {
  if (vorn_base::unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A copy goes to next_scalar, so a refusal leaves `pos` at the start of the broken part.
    std::size_t next = pos;
    if (vorn_base::unicode::next_scalar(bytes, next)) {
      text.append(bytes.substr(pos, next - pos));
      pos = next;
    } else {
      vorn_base::unicode::append_utf8(text, U'\uFFFD');
      pos += ill_formed_length(bytes, pos);
    }
  }
  return text;
}

}  // namespace vorn_instrument::library
