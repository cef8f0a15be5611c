#include "base/src/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace vorn_base::unicode {
namespace {

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// A UCaseMap is not safe to share between threads while it is used, so each
// thread keeps its own.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapClose> opened(ucasemap_open("", 0, &error));
    if (U_FAILURE(error) || !opened) std::abort();
    return opened;
  }();
  return map.get();
}

}  // namespace

std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  // ICU indexes with int32_t; a scalar is at most four bytes, so a window from
  // `pos` is enough however long the text is.
  const std::size_t window = std::min<std::size_t>(text.size() - pos, 4);
  int32_t i = 0;
  UChar32 c = 0;
// ICU's macros narrow int to uint8_t inside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
  U8_NEXT(text.data() + pos, i, static_cast<int32_t>(window), c);
#pragma GCC diagnostic pop
  if (c < 0) return std::nullopt;
  pos += static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_scalar(text, pos)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t scalar) {
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = 0xFFFD;
  char bytes[4];
  int32_t n = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
  U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(scalar));
#pragma GCC diagnostic pop
  out.append(bytes, static_cast<std::size_t>(n));
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_lowercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0;
}

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) != 0 || u_charType(u) == U_DECIMAL_DIGIT_NUMBER;
}

std::string to_lower(std::string_view utf8) {
  if (utf8.empty()) return {};
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) std::abort();
  // Lower-casing grows UTF-8 by at most a factor of three (U+0130 is two bytes
  // and becomes three); start with the input's size and retry once if short.
  std::string out(utf8.size(), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode error = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                                           utf8.data(), static_cast<int32_t>(utf8.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(error)) std::abort();
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  std::abort();
}

}  // namespace vorn_base::unicode
