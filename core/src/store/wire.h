// How the store writes field values: their UTF-16 texts as UTF-8 without
// loss, and the store's strict equality. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/src/take/field_value.h"

namespace vorn_core::store {

// U+FDD0 marks an escape: the unit 0xFDD0 itself is written U+FDD0 "e", and an
// unpaired surrogate U+FDD0 "u" and four lowercase hex digits, so the result is
// always valid UTF-8 and distinct unit sequences stay distinct.
std::string wire_text(std::u16string_view units);

// Structural equality, except that references compare by id alone.
bool strict_equal(const take::FieldValue& a, const take::FieldValue& b);

}  // namespace vorn_core::store
