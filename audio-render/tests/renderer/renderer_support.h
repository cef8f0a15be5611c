// A renderer built from its parts for command tests: a 48 kHz engine with a
// piano bank, a six-track mixer and the five rings, with the host's ends kept
// by the test. `before` runs on the renderer's own ring ends before they are
// handed over, so a test can start with a ring partly or wholly full.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "audio-render/src/renderer/renderer.h"
#include "audio-render/src/workers/workers.h"
#include "dsp/blocks/src/convolver.h"
#include "dsp/chain/src/chain.h"
#include "dsp/engine/src/engine.h"

namespace vorn_audio_render::testing {

inline vorn_dsp::mixer::ChainPtr gain_chain(double rate = 48000.0) {
  using namespace vorn_dsp;
  std::vector<chain::BlockSpec> blocks;
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Gain{}}, chain::Field::Attitude));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 1}, {rate});
  VORN_INVARIANT(c.has_value(), "test chain");
  return std::make_unique<chain::Chain>(std::move(*c));
}

inline std::unique_ptr<vorn_dsp::mixer::Mixer> six_track_mixer(double rate = 48000.0) {
  using namespace vorn_dsp;
  auto impulse = convolver::Impulse::room(true, rate);
  auto prepared = convolver::Prepared::create(std::move(*impulse));
  vorn_audio_render::Workers workers;
  auto room = convolver::Convolver::create(std::move(*prepared), &workers);
  mixer::Mix mix;
  mix.spec.rate = rate;
  mix.strips.assign(6, strip::Parameters{1.0, 0.0, 0.0, 0.0, 0.0});
  std::array<mixer::BusProfile, 9> profiles{};
  auto m = mixer::Mixer::with_mix(mix, std::move(*room), profiles, true, true, {});
  VORN_INVARIANT(m.has_value(), "test mixer");
  return std::make_unique<mixer::Mixer>(std::move(*m));
}

struct Rig {
  std::optional<Renderer> renderer;
  HostEnds host;
  std::shared_ptr<Shared> shared;

  Renderer& r() { return *renderer; }
  // Every acknowledgement queued so far.
  std::vector<Ack> acks() {
    std::vector<Ack> out;
    while (auto a = host.acks.pop()) out.push_back(std::move(*a));
    return out;
  }
  std::size_t retired_count() {
    std::size_t n = 0;
    while (host.retired.pop()) ++n;
    return n;
  }
};

inline Rig make_rig(const std::function<void(RenderEnds&)>& before = {}, const Builtins* builtins = nullptr,
                    double mixer_rate = 48000.0) {
  Rings rings = make_rings();
  if (before) before(rings.render);
  auto engine = vorn_dsp::InstrumentEngine::boxed({48000.0});
  VORN_INVARIANT(engine.has_value(), "test engine");
  (*engine)->prepare_piano_samples();
  VORN_INVARIANT((*engine)->prepare_routing(7) == vorn_dsp::status_success, "test routes");
  auto shared = std::make_shared<Shared>();
  RendererParts parts{std::move(*engine), six_track_mixer(mixer_rate), builtins, std::move(rings.render), shared};
  Rig rig;
  rig.renderer.emplace(std::move(parts));
  rig.host = std::move(rings.host);
  rig.shared = shared;
  return rig;
}

// The acknowledgements of one kind, in order.
template <class A>
inline std::vector<A> only(const std::vector<Ack>& acks) {
  std::vector<A> out;
  for (const Ack& a : acks)
    if (const A* x = std::get_if<A>(&a)) out.push_back(*x);
  return out;
}

inline std::size_t fill(auto& producer, std::size_t leave_free, auto make) {
  std::size_t n = 0;
  while (producer.available() > leave_free) {
    auto item = make();
    producer.push(item);
    ++n;
  }
  return n;
}

}  // namespace vorn_audio_render::testing
