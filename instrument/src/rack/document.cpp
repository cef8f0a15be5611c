/*
 * Converts between stored chain documents and rack units, and turns shipped characters into units.
 * Reading checks the object from the outside in: format, member names, id, name, description, then
 * each unit, and last the rack as a whole. The first fault ends the read with one error text. A
 * character takes another path: it is compiled to get its parameter values, which are written back
 * into its blocks before these become units.
 */
#include "instrument/src/rack/document.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/src/number_text.h"
#include "base/src/unicode.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/rack/unit.h"

namespace vorn_instrument::rack {

namespace bj = vorn_base::json;

namespace {

// `author` and `license` are accepted here but not read into ChainDocument, so `json` does not
// write them.
constexpr std::string_view allowed_members[] = {"format", "id", "name", "author", "license", "description", "units"};
constexpr std::size_t max_name = 48;
constexpr std::size_t max_description = 280;
constexpr std::size_t max_id = 64;

bool is_lower_letter(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

Value ChainDocument::json() const {
  Value out = Value::object();
  out["format"] = chain_format;
  out["id"] = id;
  out["name"] = name;
  Value list = Value::array();
  for (const Unit& unit : units) list.push_back(unit.document());
  out["units"] = std::move(list);
  if (!description.empty()) out["description"] = description;
  return out;
}

Result<ChainDocument> compile_chain_document(const Value& document) {
  if (!bj::is_object(document)) return std::unexpected("A saved chain is a JSON object.");
  // A missing format gives an empty optional, which compares unequal and ends in the same error as
  // a wrong one.
  if (bj::find_str(document, "format") != std::optional<std::string_view>(chain_format)) {
    return std::unexpected("A saved chain's format is \"" + std::string(chain_format) + "\".");
  }
  for (const auto& [key, value] : document.items()) {
    if (std::find(std::begin(allowed_members), std::end(allowed_members), key) == std::end(allowed_members)) {
      return std::unexpected("A saved chain has no field \"" + key + "\".");
    }
  }
  ChainDocument out;
  const auto id = bj::find_str(document, "id");
  if (!id || !valid_id(*id)) {
    return std::unexpected("A saved chain's id is 1\u201364 of a-z, 0-9, - and _, starting with a letter.");
  }
  out.id = std::string(*id);
  const auto name = bj::find_str(document, "name");
  // Trimmed before counting, so surrounding spaces neither use up the limit nor are stored; a name
  // of spaces only has length 0 and is refused.
  const std::string_view trimmed = name ? vorn_base::unicode::trim(*name) : std::string_view{};
  const std::size_t name_length = vorn_base::unicode::scalar_count(trimmed);
  if (!name || name_length < 1 || name_length > max_name) {
    return std::unexpected("A saved chain needs a name of at most 48 characters.");
  }
  out.name = std::string(trimmed);
  if (const Value* description = bj::find(document, "description")) {
    const auto text = bj::as_str(*description);
    // Counts characters, not bytes, and does not trim. An empty description passes and is later
    // left out by `json`.
    if (!text || vorn_base::unicode::scalar_count(*text) > max_description) {
      return std::unexpected("A saved chain's description is at most 280 characters.");
    }
    out.description = std::string(*text);
  }
  const Value* units = bj::find_array(document, "units");
  if (!units) return std::unexpected("A saved chain needs its units.");
  // Refused before any block is converted: each conversion is a chain compile.
  if (units->size() > max_units) {
    return std::unexpected("A strip holds " + vorn_base::format_u64(max_units) +
                           " effects. Remove one to add another.");
  }
  for (std::size_t i = 0; i < units->size(); ++i) {
    const Value& element = (*units)[i];
    // Made against the units read so far, so the order of the list matters.
    const std::string default_id = fresh_id(bj::find_str(element, "type").value_or(""), out.units);
    auto unit = Unit::from_block(element, default_id);
    // Positions in messages count from 1: a fault in element 0 reads "Unit 1: ...".
    if (!unit) return std::unexpected("Unit " + vorn_base::format_u64(i + 1) + ": " + unit.error());
    out.units.push_back(std::move(*unit));
  }
  // Units that pass one by one can still fail together, so the whole list is compiled once more;
  // only the verdict is used.
  if (auto rack = compile_rack(out.units); !rack) return std::unexpected(std::move(rack.error()));
  return out;
}

bool valid_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > max_id || !is_lower_letter(id.front())) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return is_lower_letter(c) || is_digit(c) || c == '-' || c == '_'; });
}

std::string id_from_name(std::string_view name) {
  const std::string lower = vorn_base::unicode::to_lower(name);
  std::string out;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const char c = lower[pos];
    // `c` is the first byte of the character. For a multi-byte character it is never a-z or 0-9,
    // so the whole character becomes one separator: "Café Nord" gives "caf-nord".
    if (vorn_base::unicode::next_scalar(lower, pos)) {
      // pos has moved past the character.
    } else {
      ++pos;  // a malformed byte is one character
    }
    if (is_lower_letter(c) || is_digit(c)) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // "808 Kit" becomes "chain-808-kit". A name with no usable character becomes "chain-", and the
  // trim below leaves "chain".
  if (out.empty() || !is_lower_letter(out.front())) out = "chain-" + out;
  // The cut can land just after a "-", so the trailing dashes are removed again afterwards.
  if (out.size() > max_id) out.resize(max_id);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

Result<std::vector<Unit>> units_from_character(std::string_view character_id) {
  const auto text = chain::character(character_id);
  if (!text) return std::unexpected("There is no character called " + std::string(character_id) + ".");
  VORN_TRY(document, bj::parse(*text));
  auto compiled = chain::compile_character_value(document);
  if (!compiled) return std::unexpected(compiled.error().text());
  const chain::CompiledChain& chain = compiled->chain;
  std::vector<double> values = chain.values(chain.default_position(), 48000.0);
  // Six decimals drop floating-point residue: 0.30000000000000004 becomes 0.3.
  for (double& v : values) v = std::round(v * 1000000.0) / 1000000.0;

  std::vector<Unit> units;
  const Value* list = bj::find_array(document, "chain");
  const std::size_t blocks = list ? list->size() : 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    // A copy, so the edits below leave the parsed document alone.
    Value block = (*list)[b];
    if (bj::is_object(block)) {
      for (const chain::ChainParameter& p : chain.parameters) {
        // `b` is the position in the character's own list. It must keep counting past skipped
        // blocks, or values would land in the wrong block.
        if (p.block != b) continue;
        if (p.band) {
          block["bands"][*p.band][p.name] = values[p.index];
        } else {
          block[p.name] = values[p.index];
        }
      }
    }
    const auto type = bj::find_str(block, "type");
    // Blocks with no unit type are left out without an error.
    if (!type || !is_unit_type(*type)) continue;
    const std::string unit_type(*type);
    block.erase("key");
    // Must follow the parameter loop, which could otherwise write the character's own noise levels
    // back over these.
    if (unit_type == "noise_floor") {
      block["hiss_db"] = -120.0;
      block["hum_db"] = -120.0;
      block["rumble_db"] = -120.0;
      block["crackle"] = 0.0;
    } else if (unit_type == "tape") {
      block["hiss_db"] = -120.0;
    }
    const std::string default_id = fresh_id(unit_type, units);
    VORN_TRY(unit, Unit::from_block(block, default_id));
    // The first unit keeps a shared id; the later one takes the default.
    if (std::any_of(units.begin(), units.end(), [&](const Unit& u) { return u.id == unit.id; })) {
      unit.id = default_id;
    }
    units.push_back(std::move(unit));
  }
  return units;
}

}  // namespace vorn_instrument::rack
