/*
 * Decodes, checks, converts and trims UTF-8 text, with ICU supplying decoding, character
 * properties and case mapping. The walks over UTF-8 rest on next_scalar, which moves the caller's
 * position past one scalar or leaves it alone on ill-formed bytes; each loop then decides whether
 * to stop, step over a byte or put U+FFFD in its place. append_utf8 is the writing side, used by
 * from_utf16 and lossy_text.
 */
#include "base/src/unicode.h"

#include "base/src/echoed.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/src/invariant.h"

namespace vorn_base::unicode {
namespace {

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// A UCaseMap is not safe to share between threads while it is used, so each
// thread keeps its own.
UCaseMap* root_case_map() {
  // Opened on a thread's first use and closed by the deleter when that thread ends, so the pointer
  // must not be handed to another thread.
  thread_local std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapClose> opened(ucasemap_open("", 0, &error));
    VORN_INVARIANT(!U_FAILURE(error) && opened, "ICU opens the root case map");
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
  // A negative value marks an ill-formed or cut-off sequence. `pos` stays where it was, so a
  // caller that goes on must advance it or loop forever.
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
  // Surrogates and values past U+10FFFF have no UTF-8 form and the unsafe macro does not check for
  // them; replacing them also keeps the result within four bytes.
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

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (is_alphabetic(c)) return true;
  // Letter numbers and other numbers count beside decimal digits, so ½ (U+00BD) is alphanumeric.
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view utf8, CaseFunction function) {
  if (utf8.empty()) return {};
  VORN_INVARIANT(utf8.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()),
                 "text for case mapping fits ICU's 32-bit length");
  // Case mapping can grow the text (İ from two bytes to three, ß to SS); start
  // with the input's size and retry once with the size ICU asks for.
  std::string out(utf8.size(), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, since ICU functions return at once when handed a failure code.
    UErrorCode error = U_ZERO_ERROR;
    const int32_t n = function(root_case_map(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                               static_cast<int32_t>(utf8.size()), &error);
    // Lowercasing İ alone starts with two bytes; ICU reports overflow with n = 3, and the second
    // pass fits.
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // Output that exactly fills the buffer brings only a missing-terminator warning, which
    // U_FAILURE does not count.
    VORN_INVARIANT(!U_FAILURE(error), "ICU maps the case of well-sized text");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  VORN_UNREACHABLE("ICU asks for a larger buffer only once");
}

// The scalar that ends at `end`, found by stepping back over continuation bytes.
std::optional<char32_t> scalar_before(std::string_view text, std::size_t end, std::size_t& start) {
  std::size_t begin = end;
  for (int back = 0; back < 4 && begin > 0; ++back) {
    --begin;
    // Bytes of the form 10xxxxxx are continuation bytes; the first other byte should start the
    // scalar.
    if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) break;
  }
  std::size_t pos = begin;
  const auto c = next_scalar(text.substr(0, end), pos);
  // The decoded scalar must end exactly at `end`. For "a" followed by a stray 0x80, the step back
  // reaches "a" and decoding stops one byte short, so there is none.
  if (!c || pos != end) return std::nullopt;
  start = begin;
  return c;
}

}  // namespace

std::string to_lower(std::string_view utf8) { return map_case(utf8, ucasemap_utf8ToLower); }
std::string to_upper(std::string_view utf8) { return map_case(utf8, ucasemap_utf8ToUpper); }

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = next_scalar(text, next);
    // Ill-formed bytes are not white space: they end the trimming and stay in the text.
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = 0;
    const auto c = scalar_before(text, end, start);
    if (!c || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    // An ill-formed byte counts as one scalar, as in scalar_count, so the cut never exceeds the
    // text.
    if (!next_scalar(text, pos)) ++pos;
  }
  return text.substr(0, pos);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_scalar(text, pos)) ++pos;
    ++count;
  }
  return count;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_scalar(text, pos);
    if (!c) ++pos;
    // Matches the size of to_utf16's result: a surrogate pair above U+FFFF, otherwise one unit,
    // also for each ill-formed byte.
    count += c && *c > 0xFFFF ? 2 : 1;
  }
  return count;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: one to three bytes give one unit, four bytes give two.
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto c = next_scalar(utf8, pos);
    if (!c) {
      ++pos;
      out += u'\uFFFD';
    } else if (*c > 0xFFFF) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give 0xD83D and its low ten bits 0x200
      // give 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((*c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((*c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(*c);
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char32_t u = utf16[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      // The low half was consumed with the high one.
      ++i;
    } else {
      append_utf8(out, u);  // a lone surrogate becomes U+FFFD there
    }
  }
  return out;
}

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
    // The second byte's range narrows for four leads: E0 and F0 exclude overlong forms, ED
    // excludes surrogates and F4 excludes values past U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // E2 82 41 takes two bytes and leaves "A" to be read next; ED A0 80 takes one, because A0 is
  // above the limit 9F.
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
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t next = pos;
    if (next_scalar(bytes, next)) {
      text.append(bytes.substr(pos, next - pos));
      pos = next;
    } else {
      append_utf8(text, U'\uFFFD');
      // One U+FFFD covers the whole broken start, whereas to_utf16 writes one per byte: a cut-off
      // E2 82 gives one here and two there.
      pos += ill_formed_length(bytes, pos);
    }
  }
  return text;
}

}  // namespace vorn_base::unicode
