// Building a renderer: everything it will use is allocated here, on the host.
#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <thread>

#include "audio-render/src/mixer/setup.h"
#include "audio-render/src/play/play.h"
#include "audio-render/src/renderer/renderer.h"
#include "dsp/blocks/src/error.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/builtins/builtins.h"

namespace vorn_audio_render {

namespace {

// A double holds every integer up to 2^53 exactly, so a frame count below this limit converts to
// one without rounding.
constexpr std::uint64_t exact_clock_limit = std::uint64_t{1} << 53;
constexpr std::uint64_t engine_routes = 7;

std::string text(vorn_dsp::Error e) { return std::string(vorn_dsp::message(e)); }

// Success becomes an empty optional, so a caller can write "if (auto error = refused(...)) return
// error" and go on to the next step otherwise.
std::optional<std::string> refused(std::uint8_t status) {
  if (status == vorn_dsp::status_success) return std::nullopt;
  return text(static_cast<vorn_dsp::Error>(status));
}

}  // namespace

// A xorshift generator with a fixed, nonzero seed: the same count gives the same values on each
// run, and a shorter request is a prefix of a longer one. Changing the seed or the shifts changes
// the noise of every offline render that uses it.
std::expected<std::vector<double>, std::string> offline_noise(std::size_t count) {
  std::vector<double> values(count);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (double& v : values) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Dropping 11 of 64 bits leaves 53, which a double holds exactly; scaled by 2^-53 the result
    // lies in [0, 1), at most 1 - 2^-53.
    v = static_cast<double>(state >> 11) * 0x1.0p-53;
  }
  return values;
}

std::expected<Prepared, std::string> Renderer::prepare(std::uint32_t sample_rate, std::uint64_t initial_frame,
                                                       bool pads, bool limiter,
                                                       const vorn_dsp::mixer::MixOptions& routing,
                                                       const NoiseSource& noise,
                                                       const vorn_instrument::compile::CompiledInstrument* only,
                                                       std::size_t capture_blocks) {
  if (initial_frame >= exact_clock_limit) return std::unexpected("Initial frame exceeds the exact host clock");
  // How every processor of this renderer is called.
  const vorn_base::ProcessSpec spec{static_cast<double>(sample_rate), vorn_base::ProcessSpec::engine_block};
  auto click = click::ClickRenderer::make(spec, initial_frame);
  if (!click) return std::unexpected(click.error());
  Rings rings = make_rings(capture_blocks);
  auto shared = std::make_shared<Shared>();
  shared->position.store(initial_frame, std::memory_order_relaxed);
  shared->alive.store(true, std::memory_order_release);

  const double rate = spec.rate;
  auto engine = vorn_dsp::InstrumentEngine::boxed(spec);
  if (!engine) return std::unexpected(text(engine.error()));
  auto builtins = instruments();
  if (!builtins) return std::unexpected(builtins.error());
  (*engine)->prepare_piano_samples();

  // The mixer and the engine share nothing while they are built, so the
  // mixer (the room's convolver above all) is built beside the engine. Errors
  // keep their order: the mixer's first.
  std::optional<vorn_base::Result<vorn_dsp::mixer::Mixer>> built;
  // Whichever thread runs this is the sole writer of `built`, which is read only after the join.
  // It captures locals by reference, so this function must not leave while the thread runs.
  const auto build_mixer = [&] {
    built.emplace(mixer::prepare(spec, initial_frame, builtins->get().bus_profiles(), pads, limiter, routing));
  };
  std::thread mixing;
  // When the system can't start a thread, the mixer is built right here: slower, with the same
  // outcome.
  try {
    mixing = std::thread(build_mixer);
  } catch (const std::system_error&) {
    build_mixer();
  }

  vorn_dsp::InstrumentEngine& e = **engine;
  // Failures come back as a value instead of leaving `prepare` directly, because the mixing thread
  // has to be joined before any return.
  const auto prepare_engine = [&]() -> std::optional<std::string> {
    // The length must be exactly `noise_frames(rate)`: `play::prepare` refuses any other.
    auto values = noise(static_cast<std::size_t>(builtins->get().noise_frames(rate)));
    if (!values) return values.error();
    if (auto r = play::prepare(e, builtins->get(), std::span<const double>(*values), only); !r)
      return text(r.error());
    if (auto error = refused(e.prepare_routing(engine_routes))) return error;
    using vorn_instrument::compile::Kind;
    // A modal instrument's own tables and pools; the other families' state is
    // the same for every instrument of the family, so its built-ins brought it.
    if (only != nullptr && only->family() == Kind::Modal) {
      if (auto r = play::prepare(e, *only, {}); !r) return text(r.error());
    }
    using Step = std::uint8_t (vorn_dsp::InstrumentEngine::*)();
    const std::array<std::pair<Step, Kind>, 4> pools{{
        {&vorn_dsp::InstrumentEngine::prepare_resonator_voices, Kind::ResonatorPiano},
        {&vorn_dsp::InstrumentEngine::prepare_percussion_voices, Kind::Percussion},
        {&vorn_dsp::InstrumentEngine::prepare_partial_voices, Kind::Modal},
        {&vorn_dsp::InstrumentEngine::prepare_bowed_voices, Kind::Modal},
    }};
    // Without `only` all four steps run. With a percussion instrument just the percussion step
    // runs; with a modal one none do, since its own preparation above made its pool.
    for (const auto& [step, kind] : pools) {
      // A modal instrument's own needs say whether it plays partials or bows.
      if (only != nullptr && (only->family() != kind || kind == Kind::Modal)) continue;
      if (auto error = refused((e.*step)())) return error;
    }
    return refused(e.anchor_initial_frame(initial_frame));
  };
  std::optional<std::string> engine_error;
  // Destroying a joinable `std::thread` ends the process, so an exception waits for the mixer
  // before it travels on.
  try {
    engine_error = prepare_engine();
  } catch (...) {
    if (mixing.joinable()) mixing.join();
    throw;
  }
  if (mixing.joinable()) mixing.join();

  // The mixer's error is tested before `engine_error`, so it is the one reported when both builds
  // fail.
  if (!*built) return std::unexpected(built->error());
  auto mix = std::make_unique<vorn_dsp::mixer::Mixer>(std::move(**built));
  shared->monitor_latency.store(mix->monitor_latency(), std::memory_order_relaxed);
  if (engine_error) return std::unexpected(*engine_error);

  Renderer renderer(RendererParts{std::move(*engine), std::move(mix), &builtins->get(), std::move(rings.render), shared});
  renderer.click_.emplace(std::move(click->first));
  // A twentieth of a second in frames: 48000 / 20 = 2400. The floor of 1 keeps the interval from
  // being zero at rates below 20.
  renderer.meter_interval_ = std::max<std::uint64_t>(1, sample_rate / 20);
  renderer.next_meter_frame_ = initial_frame;
  // The renderer already holds a copy of `shared`, so moving it here leaves the renderer and the
  // port as joint owners.
  return Prepared{std::move(renderer), Port(std::move(rings.host), std::move(shared)), std::move(click->second)};
}

}  // namespace vorn_audio_render
