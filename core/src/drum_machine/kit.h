// Kits, kit voices and pad samples: name cleaning, the sample-hash check, the
// pad map from General MIDI drum notes, and the per-pad sound the drum host
// starts a voice with. Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/drum_machine/model.h"

namespace vorn_core::drum_machine {

// Gaps (controls and the space) collapse to single spaces, the ends are
// trimmed and the text cut to 24 (pattern and kit names) or 64 (sample names)
// scalar values; nothing left is no name.
std::optional<std::string> sanitize_name(std::string_view text);
std::optional<std::string> sample_name(std::string_view text);

// 64 bytes, each 0-9 or a-f.
bool valid_sample_hash(std::string_view text) noexcept;
// 1 to 64 bytes of a-z, 0-9, '_' and '-', the first a letter.
bool valid_kit_id(std::string_view text) noexcept;
// 1 to 128 bytes.
bool valid_saved_kit_id(std::string_view text) noexcept;

// The pad a General MIDI drum note plays, if any.
std::optional<std::size_t> voice_for_pad(std::uint8_t note) noexcept;

// The sound of one pad: the machine's voice, or the default voice without one.
PadSound pad_sound(const DrumMachine* machine, std::size_t index);

// The kit hash's number form: finite doubles as the shortest round-trip text,
// with a sign on every exponent ("1e+16").
void append_hash_number(std::string& out, double value);

}  // namespace vorn_core::drum_machine
