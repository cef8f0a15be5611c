// The process-wide built-in instruments: compiled once, on first use, from
// any thread; concurrent first callers wait for that one build. A failed
// build is not retried: every later call gives the same text.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "instrument/src/builtins/builtins.h"

namespace vorn_audio_render {

using Builtins = vorn_instrument::builtins::Builtins;

std::expected<std::reference_wrapper<const Builtins>, std::string> instruments();

namespace detail {
// The once-only build behind `instruments`; tests make their own to count
// builds and to see a failure kept.
class OnceBuild {
 public:
  using Result = std::expected<Builtins, std::string>;
  std::expected<std::reference_wrapper<const Builtins>, std::string> get(Result (*build)());

 private:
  std::once_flag flag_;
  std::optional<Result> value_;
};
}  // namespace detail

}  // namespace vorn_audio_render
