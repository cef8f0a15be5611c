#include "audio-render/src/renderer/instruments.h"

#include "audio-render/src/renderer/once_build.h"

namespace vorn_audio_render {

std::expected<std::reference_wrapper<const Builtins>, std::string> detail::OnceBuild::get(Result (*build)()) {
  std::call_once(flag_, [&] { value_.emplace(build()); });
  if (!*value_) return std::unexpected(value_->error());
  return std::cref(**value_);
}

std::expected<std::reference_wrapper<const Builtins>, std::string> instruments() {
  static detail::OnceBuild process;
  return process.get([]() -> detail::OnceBuild::Result {
    auto built = Builtins::compile();
    if (!built) return std::unexpected(built.error().text());
    return std::move(*built);
  });
}

}  // namespace vorn_audio_render
