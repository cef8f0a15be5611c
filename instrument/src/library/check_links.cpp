/*
 * Passes definitions on to the compiler, lends out a compiled instrument's chain and tests the
 * form of ids, so that callers depend on these functions alone.
 */
#include "instrument/src/library/check_links.h"

#include "instrument/src/compile/document.h"

namespace vorn_instrument::library::check::links {

namespace {

error::DefinitionError not_yet() {
  return error::DefinitionError::make(error::ErrorKind::Unsupported, "$", "definitions cannot be compiled in this build");
}

}  // namespace

error::Result<compile::CompiledInstrument> compile(std::string_view definition) { return compile::compile(definition); }

error::Result<std::string> apply_character(std::string_view, std::string_view) { return std::unexpected(not_yet()); }

// The pointer is borrowed from `instrument` and must not outlive it; null means the instrument has
// no chain.
const chain::CompiledChain* bus_chain(const compile::CompiledInstrument& instrument) noexcept {
  return instrument.chain ? &*instrument.chain : nullptr;
}

bool builtin_id(std::string_view) noexcept { return false; }
bool stock_id(std::string_view) noexcept { return false; }
bool signature_instrument_id(std::string_view) noexcept { return false; }

// Emptiness is tested first because `front()` on an empty view is undefined. "pad-7" passes;
// "7pad", "Pad" and a 65-byte id fail.
bool valid_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64 || id.front() < 'a' || id.front() > 'z') return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

bool reserved_character_id(std::string_view) noexcept { return false; }

}  // namespace vorn_instrument::library::check::links
