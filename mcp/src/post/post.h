// What the desktop puts after an instrument, on an offline render: the track's
// effects rack and channel strip, the master strip and rack, the output
// make-up and the output limiter, set by a JSON post description (every
// member optional; one of the wrong type counts as absent).
//
// One thread, nothing shared: every call builds its own stages and drops them.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "dsp/blocks/src/strip.h"
#include "dsp/chain/src/chain.h"

namespace vorn_mcp::post {

using vorn_base::json::Value;

// The mixer's three bands as the strip takes them.
std::array<vorn_dsp::strip::Band, 3> bands();

// An array of chain blocks as one prepared, warmed rack chain; none for
// another value or a rack without blocks. Errors say "post: {label} …".
std::expected<std::unique_ptr<vorn_dsp::chain::Chain>, std::string> rack(const Value& value, std::string_view label,
                                                                         double rate);
// {level, pan, eq} as a channel strip (pan read on a track strip only); none
// for a value that is not an object.
std::expected<std::optional<vorn_dsp::strip::Strip>, std::string> strip(const Value& value, bool track, double rate);

// The output limiter's character document at a ceiling (dB) and a release (s).
Value limiter_document(double ceiling_db, double release);

// The whole chain over the audio in place, latency taken back out: exactly
// as many frames come out as went in. On failure the audio is untouched.
std::expected<void, std::string> apply(vorn_audio_assets::wav::Audio& audio, const Value& description);

}  // namespace vorn_mcp::post
