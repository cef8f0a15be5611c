// What the folder check takes from the definition compiler and from the
// shipped instruments, in one place.
#pragma once

#include <string>
#include <string_view>

#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/error.h"

namespace vorn_instrument::library::check::links {

error::Result<compile::CompiledInstrument> compile(std::string_view definition);
// The definition text with the character merged into its attitude or environment.
error::Result<std::string> apply_character(std::string_view definition, std::string_view character);
const chain::CompiledChain* bus_chain(const compile::CompiledInstrument& instrument) noexcept;

bool builtin_id(std::string_view id) noexcept;
bool stock_id(std::string_view id) noexcept;
bool signature_instrument_id(std::string_view id) noexcept;
bool valid_id(std::string_view id) noexcept;
// Signature and stock ids, and the character ids derived from them.
bool reserved_character_id(std::string_view id) noexcept;

}  // namespace vorn_instrument::library::check::links
