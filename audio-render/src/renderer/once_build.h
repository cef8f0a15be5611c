// The once-only build behind `instruments`; tests make their own to count
// builds and to see a failure kept.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "audio-render/src/renderer/instruments.h"
#include "base/src/result.h"
#include "instrument/src/builtins/builtins.h"

namespace vorn_audio_render::detail {

class OnceBuild {
 public:
  using Result = vorn_base::Result<Builtins, std::string>;
  std::expected<std::reference_wrapper<const Builtins>, std::string> get(Result (*build)());

 private:
  std::once_flag flag_;
  std::optional<Result> value_;
};

}  // namespace vorn_audio_render::detail
