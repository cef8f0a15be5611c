// A headless render of one note of a compiled instrument: a fresh engine at
// 48 kHz readied for the instrument's family, the note started with the given
// controls, the engine's frames through the instrument's bus chain (body,
// attitude, environment) at the same controls, scaled by the bus gain and
// trim. Sampled voices play synthesized keys installed in the engine's bank,
// so a listen needs no sample files. Shared by the shipped-instrument tests
// and the listening tool.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio-render/src/play/play.h"
#include "base/src/frame.h"
#include "base/src/pitch.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/piano_tables/tables.h"

namespace vorn_audio_render::audition {

namespace compile = vorn_instrument::compile;
namespace chain = vorn_instrument::chain;
namespace piano_tables = vorn_instrument::piano_tables;

using vorn_base::Frame;

// The engine, the noise length, the synthesized keys and the bus chain all take this one rate, so
// a tone built as frame over rate plays back at its intended pitch.
inline constexpr double render_rate = 48000.0;

// Only key and velocity vary; the other five values are fixed and matched by position, so they
// depend on the member order of VoiceParams.
inline vorn_dsp::VoiceParams render_note(double key, double velocity) {
  vorn_dsp::VoiceParams p;
  p = {key, velocity, 0.0, 0.7, 1.0, 1.0, 0.016};
  return p;
}

namespace detail {

// The engine may deliver several source frames for one output frame. This sink adds them all,
// whatever their source or voice, until flush closes the frame; a frame with no source comes out
// silent.
class Collect final : public vorn_dsp::FrameSink {
 public:
  explicit Collect(std::vector<Frame>& out) : out_(out) {}
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, Frame f) noexcept override {
    sum_.left += f.left;
    sum_.right += f.right;
  }
  // Call once after each engine frame: skipping a call would merge two frames into one, and an
  // extra call would insert a silent one.
  void flush() {
    out_.push_back(sum_);
    sum_ = {};
  }

 private:
  std::vector<Frame>& out_;
  Frame sum_{};
};

// A decaying, slightly inharmonic tone standing in for a recorded key.
inline std::vector<float> synthetic_key(std::uint8_t root, std::uint8_t layer, std::size_t frames) {
  std::vector<float> out(frames);
  const double hz = vorn_base::hz_of_note(root);
  // Layer 0 gives 0.1 and layer 4 gives 0.3, so louder layers stay distinguishable by ear. The six
  // partials sum to at most 2.45 times this level.
  const double level = 0.1 + 0.05 * layer;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / render_rate;
    double s = 0.0;
    for (int h = 1; h <= 6; ++h) {
      // Each partial is stretched slightly more than the one below: the sixth sits at 6 *
      // sqrt(1.0144), about 6.043 times the fundamental, at a sixth of its strength.
      s += std::sin(2 * std::numbers::pi * hz * h * std::sqrt(1 + 0.0004 * h * h) * t) / h;
    }
    out[i] = static_cast<float>(level * std::exp(-t * 1.5) * s);
  }
  return out;
}

inline std::string error_text(vorn_dsp::Error e) { return std::string(vorn_dsp::message(e)); }

}  // namespace detail

// `frames` frames of the note, or the text of the first refusal.
inline std::expected<std::vector<Frame>, std::string> render(const compile::CompiledInstrument& ci,
                                                             const compile::ControlValues& controls,
                                                             const vorn_dsp::VoiceParams& note, std::size_t frames) {
  const vorn_base::ProcessSpec spec{render_rate, vorn_base::ProcessSpec::engine_block};
  auto engine_made = vorn_dsp::InstrumentEngine::boxed(spec);
  if (!engine_made) return std::unexpected(detail::error_text(engine_made.error()));
  auto& engine = **engine_made;
  // Host noise: the renderer's offline xorshift source.
  std::vector<double> noise(static_cast<std::size_t>(ci.noise_frames(render_rate)));
  // Xorshift never leaves zero, so the seed must be nonzero; being fixed, it gives every render
  // the same noise.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (double& v : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The shift keeps 53 bits, which a double holds exactly, so the result lies in [0, 1) and
    // never reaches 1.
    v = static_cast<double>(state >> 11) * 0x1.0p-53;
  }
  if (ci.family() == compile::Kind::ResonatorPiano) {
    if (const auto tables = piano_tables::prepare("vorn-grand"); !tables) return std::unexpected(tables.error());
  }
  if (auto prepared = play::prepare(engine, ci, noise); !prepared) return std::unexpected(detail::error_text(prepared.error()));
  std::array<std::optional<vorn_dsp::piano::resources::SampleToken>, 2> tokens{};
  if (ci.family() == compile::Kind::Piano) {
    engine.prepare_piano_samples();
    // Evaluated with the same note and controls as the start below, so the keys installed are the
    // ones that note asks for. The plan must hold the sampled alternative, or std::get throws.
    const auto profile = std::get<compile::sampled::Plan>(ci.plan).evaluate(ci, note, controls, false, render_rate);
    if (!profile) return std::unexpected("the sampled plan refused the note");
    for (std::size_t i = 0; i < profile->layer_count; ++i) {
      const std::uint8_t layer = profile->layers[i].layer;
      auto pcm = vorn_dsp::sample::Pcm::create(render_rate, detail::synthetic_key(profile->root, layer, frames));
      if (!pcm) return std::unexpected(detail::error_text(pcm.error()));
      const vorn_dsp::piano::resources::SampleToken token{static_cast<std::uint32_t>(i + 1),
                                                         static_cast<std::uint16_t>(i + 1)};
      if (!engine.piano_bank()->install({std::move(*pcm), token, vorn_dsp::piano::Key{profile->root, layer}})) {
        return std::unexpected("the bank refused a synthesized key");
      }
      // An entry left empty means the note has no such layer; the array relies on a profile naming
      // at most two.
      tokens[i] = token;
    }
  }
  constexpr std::uint32_t id = 1;
  if (auto started = play::start(engine, ci, id, note, controls, vorn_base::TrackIndex{}, 0); !started) {
    return std::unexpected(detail::error_text(started.error()));
  }
  if (ci.family() == compile::Kind::Piano) {
    // Sources are attached by voice id, so the voice has to be started first.
    if (auto attached = engine.attach_piano_sources(id, tokens); !attached) {
      return std::unexpected(detail::error_text(attached.error()));
    }
  }
  std::vector<Frame> out;
  out.reserve(frames);
  detail::Collect sink(out);
  for (std::size_t i = 0; i < frames; ++i) {
    if (auto rendered = engine.render_routed_voices(sink); !rendered) {
      return std::unexpected(detail::error_text(rendered.error()));
    }
    sink.flush();
  }
  // Applied after the chain, which therefore hears the unscaled voice; level-dependent blocks
  // would respond differently if the order were swapped.
  const double scale = ci.bus.gain * ci.bus.trim;
  if (ci.chain) {
    chain::ControlPosition position = ci.chain->default_position();
    // Only the macros follow the note's controls; the rest of the position keeps the chain's
    // defaults.
    position.macros = controls.macros;
    chain::NoFiles files;
    auto prepared = chain::prepare(*ci.chain, position, files, spec);
    if (!prepared) return std::unexpected(prepared.error().text());
    // No other track plays in this render, so the key inputs are silent.
    const std::array<Frame, 8> tracks{};
    const vorn_dsp::chain::dynamics::KeyInputs keys{tracks, 0.0f, 0.0f};
    // Processed in place and in time order, because the chain carries state between frames. No
    // frames are added, so a tail longer than the render is cut.
    for (Frame& f : out) f = (*prepared)->process(f, keys);
  }
  for (Frame& f : out) {
    f.left = static_cast<float>(f.left * scale);
    f.right = static_cast<float>(f.right * scale);
  }
  return out;
}

}  // namespace vorn_audio_render::audition
