/*
 * Cleans first and trims second: `title` takes the result of `clean` and walks white space off
 * both ends. Both step by whole UTF-8 sequences through `decode`, which checks nothing itself and
 * relies on `lossy_text` having replaced bad bytes.
 */
#include "desktop/src/titles.h"

#include "base/src/unicode.h"

namespace vorn_desktop::titles {

namespace {

// The code point of the UTF-8 sequence at `i`, and its length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // For 0xE3, `n` is 3 and the mask 0x0F, leaving 3; two bytes of 0x80 then give U+3000.
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// Tabs and line feeds are not listed because `clean` has already dropped them.
bool is_space(char32_t c) { return c == U' ' || c == U'\u00A0' || c == U'\u3000' || (c >= U'\u2000' && c <= U'\u200A'); }

}  // namespace

std::string clean(std::string_view text, std::size_t limit) {
  const std::string valid = vorn_base::unicode::lossy_text(text);
  std::string out;
  std::size_t kept = 0;
  // Dropped characters use none of the limit: "a", line feed, "b" with limit 2 gives "ab".
  for (std::size_t i = 0; i < valid.size() && kept < limit;) {
    const auto [c, n] = decode(valid, i);
    if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      out.append(valid, i, n);
      ++kept;
    }
    i += n;
  }
  return out;
}

std::string title(std::string_view text, std::size_t limit) {
  const std::string cleaned = clean(text, limit);
  std::size_t begin = 0, end = cleaned.size();
  while (begin < end) {
    const auto [c, n] = decode(cleaned, begin);
    if (!is_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(cleaned[start]) & 0xC0) == 0x80) --start;
    const auto [c, n] = decode(cleaned, start);
    if (!is_space(c)) break;
    end = start;
  }
  if (begin == end) return "VORN";
  return cleaned.substr(begin, end - begin);
}

}  // namespace vorn_desktop::titles
