#include "instrument/src/library/check_links.h"

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/apply_character.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/set/set.h"

namespace vorn_instrument::library::check::links {

error::Result<compile::CompiledInstrument> compile(std::string_view definition) { return compile::compile(definition); }

error::Result<std::string> apply_character(std::string_view definition, std::string_view character) {
  // The folder's character file is the section: it replaces what the definition wrote.
  return chain::apply_character(definition, character, false);
}

const chain::CompiledChain* bus_chain(const compile::CompiledInstrument& instrument) noexcept {
  return instrument.chain ? &*instrument.chain : nullptr;
}

bool builtin_id(std::string_view id) noexcept { return bundled(id).has_value(); }
bool stock_id(std::string_view id) noexcept { return suite::suite(id).has_value(); }
bool signature_instrument_id(std::string_view id) noexcept { return signature(id).has_value(); }
bool valid_id(std::string_view id) noexcept { return set::InstrumentSet::valid_id(id); }
bool reserved_character_id(std::string_view id) noexcept { return is_signature_id(id); }

}  // namespace vorn_instrument::library::check::links
