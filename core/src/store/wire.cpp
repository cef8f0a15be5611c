/*
 * Writes UTF-16 units as UTF-8 in one left-to-right pass, and compares field values with a special
 * case for two references.
 */
#include "core/src/store/wire.h"

#include "base/src/unicode.h"

namespace vorn_core::store {

std::string wire_text(std::u16string_view units) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u == 0xFDD0) {
      vorn_base::unicode::append_utf8(out, 0xFDD0);
      out += 'e';
    } else if (u < 0xD800 || u > 0xDFFF) {
      vorn_base::unicode::append_utf8(out, u);
    } else if (u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i below
      // skips the low half, which would otherwise be escaped as unpaired.
      const char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
      vorn_base::unicode::append_utf8(out, c);
      ++i;
    } else {
      vorn_base::unicode::append_utf8(out, 0xFDD0);
      out += 'u';
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    }
  }
  return out;
}

bool strict_equal(const take::FieldValue& a, const take::FieldValue& b) {
  const auto* ra = a.as_reference();
  const auto* rb = b.as_reference();
  // A reference against a non-reference falls through to plain equality.
  if (ra && rb) return ra->id == rb->id;
  return a == b;
}

}  // namespace vorn_core::store
