// Errors are values: a fallible call returns its result or the error whose
// text is the user-facing sentence. Components with an error enumeration bind
// it once (`template <class T> using Result = vorn_base::Result<T, Error>;`).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vorn_base {

template <typename T = void, typename E = std::string>
using Result = std::expected<T, E>;

// The outcome of a call whose answer the caller does not read.
template <typename T, typename E>
Result<void, E> without_value(Result<T, E> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

}  // namespace vorn_base

// The one early return: unwraps a Result into a new local `var`, or returns
// its error (converted to the enclosing function's error type) from the
// enclosing function.
#define VORN_TRY(var, ...)                                                     \
  auto&& var##_vorn_try_ = (__VA_ARGS__);                                      \
  if (!var##_vorn_try_) return std::unexpected(std::move(var##_vorn_try_).error()); \
  auto var = *std::move(var##_vorn_try_)
