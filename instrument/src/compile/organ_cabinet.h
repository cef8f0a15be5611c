// The organ cabinet a tonewheel definition puts at the head of its bus: a
// scanner chorus and a rotary cabinet, read into the voice engine's cabinet
// profile. Compile-time code: allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "dsp/voices/src/organ/organ_cabinet.h"
#include "instrument/src/compile/param.h"

namespace vorn_instrument::compile::tonewheel {

// Speed codes 0 slow, 1 fast, 2 still.
std::optional<std::uint32_t> rotary_speed(std::string_view name) noexcept;
// Chorus codes 0 off, 1 warm, 2 wide; another name fails the choice check.
Result<std::uint32_t> chorus_setting_named(Node node);

Result<vorn_dsp::organ_cabinet::Profile> cabinet(Node scanner_chorus, Node rotary_cabinet);

// The refusal of these blocks beside a voice of another family.
DefinitionError refuse_cabinet(std::string_view path);

}  // namespace vorn_instrument::compile::tonewheel
