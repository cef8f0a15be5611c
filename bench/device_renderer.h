// The device renderer with the default mix and a fixed noise seed, as the
// device benchmarks render through it; a refusal skips the benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "native-audio/src/render/entropy.h"
#include "native-audio/src/render/renderer.h"

namespace vorn_bench {

inline std::optional<vorn_native_audio::render::Renderer> seeded_device(benchmark::State& state, std::uint32_t rate) {
  namespace render = vorn_native_audio::render;
  const render::SeedScope seed(3);
  auto made = render::Renderer::with_mix(rate, {});
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return std::nullopt;
  }
  return std::move(*made);
}

}  // namespace vorn_bench
