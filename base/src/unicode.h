// Unicode text helpers over ICU: UTF-8 scalar values, the character properties
// that text rules test, and full lower-casing. All functions are thread-safe and
// may allocate; none is for real-time code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_base::unicode {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequences.
bool is_valid_utf8(std::string_view text);

// Decodes the scalar value at `pos` and advances `pos` past it. Nothing at the
// end or on a malformed sequence, and then `pos` is unchanged.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `scalar`; a surrogate or a value above U+10FFFF
// becomes U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

bool is_white_space(char32_t c);   // the White_Space property
bool is_lowercase(char32_t c);     // the Lowercase property
bool is_alphabetic(char32_t c);    // the Alphabetic property
bool is_alphanumeric(char32_t c);  // Alphabetic, or a number (general category N)

// Full lower-casing in the root locale: one character may become several
// (İ gives i and a combining dot) and a final capital sigma becomes ς.
// Malformed bytes are copied unchanged.
std::string to_lower(std::string_view utf8);
// Full upper-casing in the root locale (ß gives SS).
std::string to_upper(std::string_view utf8);

// The text without White_Space characters at the ends. Trimming stops at a
// malformed sequence.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The number of scalar values; a malformed byte counts as one.
std::size_t scalar_count(std::string_view text);

// The number of UTF-16 code units the text takes (two for a scalar above
// U+FFFF); a malformed byte counts as one, as it would become U+FFFD.
std::size_t utf16_length(std::string_view text);
// UTF-16 forms, for the limits and ids that the page counts in code units.
// Malformed UTF-8 becomes U+FFFD; an unpaired surrogate becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);
std::string from_utf16(std::u16string_view utf16);

// File and chunk names shown as text: bytes that are not UTF-8 become U+FFFD,
// one replacement for each maximal ill-formed part, the way file names from
// other systems are usually shown.
std::string lossy_text(std::string_view bytes);

}  // namespace vorn_base::unicode
