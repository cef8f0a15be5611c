// Errors are values: a fallible call returns its result or the error whose
// text is the user-facing sentence. Components with an error enumeration bind
// it once (`template <class T> using Result = vorn_base::Result<T, Error>;`).
#pragma once

#include <expected>
#include <string>

namespace vorn_base {

template <typename T = void, typename E = std::string>
using Result = std::expected<T, E>;

}  // namespace vorn_base
