// Saved chains: a rack stored under a name as a `vorn.chain/1` document, its
// reader and writer, the id rule and the id made from a name; the units made
// from a shipped character; and the nine chains that ship with the program.
//
// Everything works on values on the caller's thread, except `shipped_chains`:
// one list built on first use (concurrent first callers wait for the one
// build), then read by any thread without locks.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "instrument/src/rack/unit_record.h"

namespace vorn_instrument::rack {

inline constexpr std::string_view chain_format = "vorn.chain/1";

struct ChainDocument {
  std::string id;
  std::string name;         // trimmed, 1 to 48 characters
  std::string description;  // at most 280 characters; empty when none
  std::vector<Unit> units;
  bool builtin = false;

  // format, id, name, units, then description when there is one.
  Value json() const;

  friend bool operator==(const ChainDocument&, const ChainDocument&) = default;
};

Result<ChainDocument> compile_chain_document(const Value& document);

// 1 to 64 bytes of a-z, 0-9, "-" and "_", a letter first.
bool valid_id(std::string_view id) noexcept;
// "Warm Tube Studio!" gives "warm-tube-studio"; always a valid id.
std::string id_from_name(std::string_view name);

// A shipped character's chain as rack units, evaluated at its defaults.
Result<std::vector<Unit>> units_from_character(std::string_view character_id);

// The shipped chains, built once.
std::span<const ChainDocument> shipped_chains();

}  // namespace vorn_instrument::rack
