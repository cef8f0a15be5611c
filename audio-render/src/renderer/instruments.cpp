/*
 * Holds one process-wide set of built-ins, compiled on demand, and hands out a const reference to
 * it or the text of the compile error. The remaining functions forward to a set the caller already
 * has, so they never start a build themselves.
 */
#include "audio-render/src/renderer/instruments.h"

#include "audio-render/src/renderer/once_build.h"
#include "base/src/invariant.h"

namespace vorn_audio_render {

std::expected<std::reference_wrapper<const Builtins>, std::string> detail::OnceBuild::get(Result (*build)()) {
  std::call_once(flag_, [&] { value_.emplace(build()); });
  // Once `call_once` returns, `value_` is filled, so the outer optional needs no check; this tests
  // the inner result, which holds either the built-ins or the error text.
  if (!*value_) return std::unexpected(value_->error());
  return std::cref(**value_);
}

std::expected<std::reference_wrapper<const Builtins>, std::string> instruments() {
  // The references handed out point into this static, so they outlive any renderer that keeps one.
  static detail::OnceBuild process;
  return process.get([]() -> detail::OnceBuild::Result {
    auto built = Builtins::compile();
    if (!built) return std::unexpected(built.error().text());
    return std::move(*built);
  });
}

vorn_dsp::family::Kind builtin_family(const Builtins& builtins, std::size_t number) {
  VORN_INVARIANT(number < builtins.instruments.size(), "a built-in number names one of the built-ins");
  return builtins.instruments[number].family();
}

std::uint32_t organ_speed(const Builtins& builtins, std::string_view text) noexcept {
  return builtins.organ_speed(text);
}

std::uint32_t organ_chorus(const Builtins& builtins, std::string_view text) noexcept {
  return builtins.organ_chorus(text);
}

std::expected<vorn_dsp::piano::SampledProfile, vorn_dsp::Error> sample_plan(const Builtins& builtins,
                                                                             std::size_t number,
                                                                             const vorn_dsp::VoiceParams& note,
                                                                             double rate) noexcept {
  return builtins.sample_plan(number, note, rate);
}

}  // namespace vorn_audio_render
