// The one error of every definition, character, chain and piano-table
// compile: what kind of problem, where (a JSON path from "$") and a complete
// sentence. Readers return it as a value and never throw; the first problem
// met in reading order is the one reported.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace vorn_instrument::error {

enum class ErrorKind : std::uint8_t {
  Json,
  Format,
  Missing,
  UnknownField,
  Type,
  Range,
  Duplicate,
  Syntax,
  UnknownIdentifier,
  Arity,
  NonFinite,
  TooManyModes,
  TooManyControls,
  OverBudget,
  Unsupported,
  Inverse,
};

std::string_view kind_name(ErrorKind kind) noexcept;

struct DefinitionError {
  ErrorKind kind = ErrorKind::Json;
  std::string path;
  std::string message;

  static DefinitionError make(ErrorKind kind, std::string path, std::string message) {
    return DefinitionError{kind, std::move(path), std::move(message)};
  }

  // "{path}: {message}"
  std::string text() const;
  // DefinitionError { kind: Range, path: "$.a", message: "..." }
  std::string debug() const;

  friend bool operator==(const DefinitionError&, const DefinitionError&) = default;
};

std::ostream& operator<<(std::ostream& out, const DefinitionError& error);

template <typename T>
using Result = std::expected<T, DefinitionError>;

}  // namespace vorn_instrument::error
