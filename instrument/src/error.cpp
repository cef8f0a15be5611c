/*
 * Gives names to error kinds and renders a definition error as text, either short for messages or
 * with all its fields for debugging and streams.
 */
#include "instrument/src/error.h"

#include <array>

namespace vorn_instrument::error {

std::string_view kind_name(ErrorKind kind) noexcept {
  // Indexed by the enum's value, so the order must match ErrorKind: Range is 5 and names[5] is
  // "Range".
  static constexpr std::array<std::string_view, 16> names = {
      "Json",      "Format",           "Missing", "UnknownField", "Type",          "Range",
      "Duplicate", "Syntax",           "UnknownIdentifier",       "Arity",         "NonFinite",
      "TooManyModes", "TooManyControls", "OverBudget", "Unsupported", "Inverse"};
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the enum yields "?" instead of reading past the array.
  return index < names.size() ? names[index] : std::string_view("?");
}

std::string DefinitionError::text() const { return path + ": " + message; }

std::string DefinitionError::debug() const {
  std::string out = "DefinitionError { kind: ";
  out += kind_name(kind);
  out += ", path: \"" + path + "\", message: \"" + message + "\" }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const DefinitionError& error) { return out << error.debug(); }

}  // namespace vorn_instrument::error
