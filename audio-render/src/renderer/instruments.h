// The process-wide built-in instruments: compiled once, on first use, from
// any thread; concurrent first callers wait for that one build. A failed
// build is not retried: every later call gives the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "dsp/blocks/src/error.h"
#include "dsp/engine/src/family.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/piano/piano.h"
#include "instrument/src/builtins/start_path.h"

namespace vorn_audio_render {

using Builtins = vorn_instrument::builtins::Builtins;

std::expected<std::reference_wrapper<const Builtins>, std::string> instruments();

// The built-ins' answers for a unit that need not compile the instruments
// behind them: each is the `Builtins` member of that name.
vorn_dsp::family::Kind builtin_family(const Builtins& builtins, std::size_t number);
std::uint32_t organ_speed(const Builtins& builtins, std::string_view text) noexcept;
std::uint32_t organ_chorus(const Builtins& builtins, std::string_view text) noexcept;
std::expected<vorn_dsp::piano::SampledProfile, vorn_dsp::Error> sample_plan(const Builtins& builtins,
                                                                             std::size_t number,
                                                                             const vorn_dsp::VoiceParams& note,
                                                                             double rate) noexcept;

}  // namespace vorn_audio_render
