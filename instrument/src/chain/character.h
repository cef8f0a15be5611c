// Characters: `vorn.character/1` documents, each one field's chain (its
// attitude or its environment) with a name, a description, words and a
// starting pair of axes; the 25 characters shipped inside the program; the
// section form definitions and track sounds carry; and the compilation of a
// track sound (an attitude and an environment section) into one chain.
// Compile-time code on the control thread or the tool server: allocates.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/chain/builder.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/instrument_fwd.h"

namespace vorn_instrument::chain {

struct CompiledCharacter {
  std::string id;
  CompiledChain chain;
  Field field = Field::Attitude;

  // At the chain's default position with this character's field at (x, y).
  PrepareResult<std::unique_ptr<vorn_dsp::chain::Chain>> prepare(double x, double y, ImpulseResolver& resolver,
                                                                 const vorn_base::ProcessSpec& process) const;
};

json::Result<CompiledCharacter> compile_character(std::string_view text);
json::Result<CompiledCharacter> compile_character_value(const json::Value& document);

// The shipped document of that id, or nothing.
std::optional<std::string_view> character(std::string_view id) noexcept;
// The shipped ids in the order the application lists them.
std::span<const std::string_view> character_ids() noexcept;

// The section form of a character document; nothing without an `id`.
std::optional<json::Value> character_section(const json::Value& document);

json::Result<std::optional<CompiledChain>> compile_track_sound(const json::Value& document);
json::Result<std::optional<CompiledChain>> compile_track_sound_for(const json::Value& document,
                                                                   const compile::CompiledInstrument* instrument);

}  // namespace vorn_instrument::chain
