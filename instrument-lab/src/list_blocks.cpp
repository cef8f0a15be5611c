/*
 * Puts constants written here beside schemas, a catalog and compiled results obtained from the
 * instrument library. The two entry helpers each take a shipped id, compile it and pick out a few
 * facts, so the costs listed are the compiler's own. A shipped item that doesn't compile breaks an
 * invariant and isn't reported to the caller as an error.
 */
#include "instrument-lab/src/list_blocks.h"

#include <string>

#include "base/src/invariant.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/catalog.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/chain/fields.h"
#include "instrument/src/chain/schema.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/family.h"

namespace vorn_instrument_lab {

namespace {

using vorn_base::json::Value;
namespace ic = vorn_instrument::chain;

// Kept by hand and not derived from block_catalog(), which is written under its own key; a new
// block's name has to be added here to appear in chain_blocks.
constexpr const char* chain_block_names[] = {
    "eq",        "dynamic_eq", "compressor", "limiter", "saturation", "tape",       "noise_floor",
    "reverb",    "delay",      "chorus",     "ensemble", "width",     "gain",       "trim",
    "envelope_filter", "rotary", "motion",   "drawbars", "motor",     "soundboard", "string_resonance",
    "tremolo",   "transient",  "scanner",    "plate",   "phaser",     "flanger",    "spring",
    "amp",       "crush"};

// The id must be one that ic::character knows, because the lookup is dereferenced directly;
// list_blocks passes ids taken from character_ids().
Value character_entry(std::string_view id) {
  const auto compiled = ic::compile_character(*ic::character(id));
  VORN_INVARIANT(compiled.has_value(), "shipped character");
  // Guards the front() call below, which is undefined on an empty list.
  VORN_INVARIANT(!compiled->chain.fields.empty(), "shipped character");
  const ic::FieldInfo& part = compiled->chain.fields.front();
  Value entry = Value::object();
  entry["id"] = id;
  entry["field"] = ic::field_name(compiled->field);
  // The key is written even for a nameless character, so all entries have the same shape.
  entry["name"] = part.name ? Value(*part.name) : Value();
  entry["description"] = part.description;
  Value words = Value::array();
  for (const std::string& word : part.words) words.push_back(word);
  entry["words"] = std::move(words);
  entry["cost"] = compiled->chain.cost;
  return entry;
}

Value builtin_entry(std::string_view id) {
  const auto compiled = vorn_instrument::compile::compile(*vorn_instrument::bundled(id));
  VORN_INVARIANT(compiled.has_value(), "bundled definition");
  Value entry = Value::object();
  entry["id"] = id;
  entry["name"] = compiled->metadata.name;
  entry["family"] = vorn_instrument::compile::family_name(compiled->family());
  entry["cost"] = compiled->cost;
  return entry;
}

}  // namespace

Value list_blocks() {
  Value out = Value::object();
  out["format"] = "vorn.instrument/1";
  out["schema"] = ic::instrument_schema();
  // Together with the next value this gives the time allowed: 48 units at 6.25 ns each are 300 ns.
  out["budget_units"] = 48;
  out["ns_per_unit"] = 6.25;
  out["character_format"] = "vorn.character/1";
  out["character_schema"] = ic::character_schema();
  Value names = Value::array();
  for (const char* name : chain_block_names) names.push_back(name);
  out["chain_blocks"] = std::move(names);
  out["chain_block_catalog"] = ic::block_catalog();
  out["bus_budget_units"] = 160;
  Value fields = Value::object();
  fields["instrument"] = "what it is: voice, instrument scope, bus head";
  fields["attitude"] = "how it is treated: x clean-worn, y gentle-pushed";
  fields["environment"] = "where it lives: x close-far, y small-vast";
  out["fields"] = std::move(fields);
  Value characters = Value::array();
  // Entries follow the order of the id list, as do the built-ins below.
  for (const std::string_view id : ic::character_ids()) characters.push_back(character_entry(id));
  out["characters"] = std::move(characters);
  Value builtins = Value::array();
  for (const std::string_view id : vorn_instrument::builtins::listing) builtins.push_back(builtin_entry(id));
  out["builtins"] = std::move(builtins);
  return out;
}

}  // namespace vorn_instrument_lab
