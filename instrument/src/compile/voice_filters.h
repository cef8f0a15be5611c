// What the sampled, resonator and percussion planners share: the voice's
// optional lowpass and low shelf, the checks every note passes before its
// parameters are evaluated, and the price text. The chain reader runs at
// compile time and allocates; the note check allocates nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/pitch.h"
#include "dsp/voices/src/instrument_profile.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile {

// At most one lowpass (cutoff, q) and at most one low shelf (frequency, q,
// gain_db), the lowpass first.
struct FilterChain {
  std::optional<std::array<std::size_t, 2>> lowpass;
  std::optional<std::array<std::size_t, 3>> low_shelf;
};

// How a family words its chain refusals.
struct FilterChainWords {
  json::Words kinds;            // the block types the choice accepts
  std::string_view choice_why;  // appended to a failed choice
  std::string_view no_sweep;    // a lowpass with `sweep`
  std::string_view other_kind;  // a listed kind that is neither filter
};

Result<FilterChain> filter_chain(Compiler& compiler, const Obj& voice, const FilterChainWords& words);

// The only element of a single-source voice's `sources`; `refusal` at the
// second element, or at the list itself when it is empty.
Result<json::Owned> only_source(const Obj& voice, std::string_view refusal);

// The note's frequency, or the engine error that refuses the note: a rate
// that is not finite and positive, a value that is not finite (the one the
// engine carries in single precision also as a float), an overflowing
// frequency, then a rate outside 8 to 384 kHz.
inline std::expected<double, EvalError> family_note_hz(const vorn_dsp::VoiceParams& params, double rate) noexcept {
  if (!(std::isfinite(rate) && rate > 0.0)) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidSampleRate));
  for (const double v : params.values()) {
    if (!std::isfinite(v)) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  }
  if (!(std::fabs(params.attack) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  }
  const double hz = vorn_base::hz_of_note(params.note);
  if (!std::isfinite(hz)) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  if (rate < 8000.0 || rate > 384000.0) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidSampleRate));
  return hz;
}

// "32.70": hundredths as units, a point and two digits.
inline std::string price(std::uint32_t hundredths) {
  std::string cents = std::to_string(hundredths % 100);
  if (cents.size() < 2) cents.insert(cents.begin(), '0');
  return std::to_string(hundredths / 100) + "." + cents;
}

}  // namespace vorn_instrument::compile
