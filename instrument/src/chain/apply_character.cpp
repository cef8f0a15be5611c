#include "instrument/src/chain/apply_character.h"

#include <algorithm>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/json.h"
#include "instrument/src/chain/builder.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/compile/document.h"

namespace vorn_instrument::chain {
namespace {

using json::DefinitionError;
using json::ErrorKind;
using Value = vorn_base::json::Value;
namespace base = vorn_base::json;

// A section holds at most this many words once a character's are merged in.
constexpr std::size_t max_merged_words = 8;

struct Taken {
  std::vector<std::string> names;
  bool operator()(std::string_view name) const {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

// The name the chain builder gives a block at this point of its section: its
// id, else its type numbered past the names taken before it. Blocks whose id
// or type is not a text take no name.
void take_name(Taken& taken, const Value& block) {
  if (const Value* id = base::find(block, "id")) {
    if (const auto text = base::as_str(*id)) taken.names.emplace_back(*text);
    return;
  }
  if (const auto type = base::find_str(block, "type")) taken.names.push_back(automatic_id(*type, taken));
}

// A member a compiled character is known to hold.
const Value& held(const Value& character, std::string_view key) {
  const Value* member = base::find(character, key);
  VORN_INVARIANT(member != nullptr, "a compiled character lacks a member it needs");
  return *member;
}

Value new_section(const Value& character, const Value& chain) {
  Value section = Value::object();
  section["name"] = held(character, "name");
  section["description"] = held(character, "description");
  section["words"] = held(character, "words");
  section["character"] = held(character, "id");
  if (const Value* axes = base::find(character, "axes")) section["axes"] = *axes;
  section["chain"] = chain;
  return section;
}

json::Result<Value> appended_section(const Value& existing, std::string_view key, const Value& character,
                                     const Value& chain) {
  const std::string path = "$." + std::string(key);
  if (!base::is_object(existing)) {
    return std::unexpected(DefinitionError::make(ErrorKind::Type, path, "expected an object"));
  }
  if (!base::find_array(existing, "chain")) {
    return std::unexpected(DefinitionError::make(ErrorKind::Missing, path + ".chain",
                                                 "required field 'chain' is missing"));
  }
  Value section = existing;
  Value& blocks = section["chain"];

  // The names the builder will give the section's blocks, in its own order,
  // so that a character block never takes a name an unnamed block holds.
  Taken taken;
  for (const Value& block : blocks) take_name(taken, block);
  for (Value block : chain) {
    if (const auto id = base::find_str(block, "id")) {
      std::string name = automatic_id(*id, taken);
      block["id"] = name;
      taken.names.push_back(std::move(name));
    } else {
      take_name(taken, block);
    }
    blocks.push_back(std::move(block));
  }

  Value words = Value::array();
  if (const Value* own = base::find_array(existing, "words")) words = *own;
  for (const Value& word : held(character, "words")) {
    if (std::find(words.begin(), words.end(), word) != words.end()) continue;
    if (words.size() >= max_merged_words) continue;
    words.push_back(word);
  }
  section["words"] = std::move(words);
  return section;
}

}  // namespace

error::Result<std::string> apply_character(std::string_view definition_text, std::string_view character_text,
                                           bool append) {
  auto definition = vorn_base::json::parse(definition_text);
  if (!definition) {
    return std::unexpected(
        DefinitionError::make(ErrorKind::Json, "$", "definition is not valid JSON: " + definition.error()));
  }
  const auto character = vorn_base::json::parse(character_text);
  if (!character) {
    return std::unexpected(
        DefinitionError::make(ErrorKind::Json, "$", "character is not valid JSON: " + character.error()));
  }
  const auto compiled = compile_character_value(*character);
  if (!compiled) return std::unexpected(compiled.error());
  if (!base::is_object(*definition)) {
    return std::unexpected(DefinitionError::make(ErrorKind::Type, "$", "a definition is an object"));
  }

  const std::string key(field_name(compiled->field));
  const Value& chain = held(*character, "chain");
  Value section;
  if (const Value* existing = base::find(*definition, key); append && existing) {
    auto merged = appended_section(*existing, key, *character, chain);
    if (!merged) return std::unexpected(std::move(merged.error()));
    section = std::move(*merged);
  } else {
    section = new_section(*character, chain);
  }
  // An existing member keeps its place; a new one goes last.
  (*definition)[key] = std::move(section);

  if (auto proved = compile::compile_with_budget(*definition, compile::voice_budget); !proved) {
    return std::unexpected(std::move(proved.error()));
  }
  return vorn_base::json::dump_pretty(*definition);
}

}  // namespace vorn_instrument::chain
