// Playing compiled instruments on the engine: readying an engine for an
// instrument's family, starting a note, following the controls of a held
// note. The compiled instrument holds only what a render needs; these are the
// operations that put it on an engine, so only the renderer's layer sees one.
//
// `prepare` runs on a host thread before rendering starts and may allocate.
// `start` and `follow` run on the audio thread too: they evaluate fixed-size
// records and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/track_index.h"
#include "dsp/blocks/src/error.h"
#include "instrument/src/builtins/builtins.h"
#include "instrument/src/compile/instrument.h"

namespace vorn_dsp {
class InstrumentEngine;
}

namespace vorn_audio_render::play {

using vorn_instrument::builtins::Builtins;
using vorn_instrument::compile::CompiledInstrument;
using vorn_instrument::compile::ControlValues;

vorn_dsp::Result<> prepare(vorn_dsp::InstrumentEngine& engine, const CompiledInstrument& ci,
                           std::span<const double> host_noise);
vorn_dsp::Result<> start(vorn_dsp::InstrumentEngine& engine, const CompiledInstrument& ci, std::uint32_t id,
                         const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                         vorn_base::TrackIndex track, std::uint64_t bus) noexcept;
// Sets the note's live values (at the engine's rate) on the held voice `id`;
// success without a command when the voice has no live fields.
vorn_dsp::Result<> follow(vorn_dsp::InstrumentEngine& engine, const CompiledInstrument& ci, std::uint32_t id,
                          const vorn_dsp::VoiceParams& params, const ControlValues& controls) noexcept;

// Readies every built-in on the engine, or with `only` the built-ins of its
// family (none for a modal one, whose needs are its own); `burst` must hold
// exactly `builtins.noise_frames(engine.rate())` values either way, so each
// built-in reads the same part of it.
vorn_dsp::Result<> prepare(vorn_dsp::InstrumentEngine& engine, const Builtins& builtins,
                           std::span<const double> burst, const CompiledInstrument* only = nullptr);
// Starts a voice of built-in `number` on its own bus (the built-in's number)
// along `path`; only the organ starts with a registration.
vorn_dsp::Result<> start(vorn_dsp::InstrumentEngine& engine, const Builtins& builtins, std::uint32_t id,
                         std::size_t number, const vorn_dsp::VoiceParams& note,
                         const vorn_instrument::builtins::StartPath& path, vorn_base::TrackIndex track) noexcept;

}  // namespace vorn_audio_render::play
