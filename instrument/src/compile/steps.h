// Early returns for the planners' read and evaluate steps: each unwraps an
// expected value into `var`, or returns its error from the enclosing function.
// Only the planners' .cpp files include this.
#pragma once

#include <expected>
#include <utility>

#define READ(var, ...)                                                    \
  auto var##_read = (__VA_ARGS__);                                        \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

#define EVAL_INTO(var, expression)                             \
  const auto var##_eval = (expression);                        \
  if (!var##_eval) return std::unexpected(var##_eval.error()); \
  const auto& var = *var##_eval
