/*
 * Finds shipped definition texts by id and holds the fixed id lists that give them their order. A
 * lookup first checks the id against its own list and then searches the embedded entries of the
 * matching group, so an id known to one group is not found through another's lookup. The same
 * lists drive the reserved ids and the character documents cut out of the signature definitions. A
 * separate constant table maps old ids to suite instruments with macro settings.
 */
#include "instrument/src/builtins/shipped.h"

#include <algorithm>
#include <string>

#include "base/src/invariant.h"
#include "instrument/src/builtins/embedded.h"

namespace vorn_instrument {

namespace {

// A linear scan that needs both group and id to match; the first match wins. The returned view
// points at the embedded text, so nothing is copied.
std::optional<std::string_view> text_of(std::string_view group, std::string_view id) noexcept {
  for (const auto& entry : shipped::data::instruments()) {
    if (entry.group == group && entry.id == id) return entry.text;
  }
  return std::nullopt;
}

// Gives the zero-based index of the first match. N is deduced, so lists of different lengths share
// this one search.
template <std::size_t N>
std::optional<std::size_t> position_in(const std::array<std::string_view, N>& list, std::string_view id) noexcept {
  const auto it = std::find(list.begin(), list.end(), id);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

// Character ids are built from at most this much of the instrument id, so
// that "{id}-environment" stays within the 64 bytes of an id.
constexpr std::size_t character_stem = 52;

// The longest suffix, "-environment", has 12 bytes, and 52 + 12 = 64. The ids listed here are all
// shorter than the cut, so "vorn-clav" simply becomes "vorn-clav-attitude".
std::string character_id(std::string_view instrument, std::string_view field) {
  std::string out(instrument.substr(0, character_stem));
  out += '-';
  out += field;
  return out;
}

}  // namespace

const std::array<std::string_view, 4> signature_ids = {"funk-clav", "soul-suitcase", "bedroom-felt", "dream-glass"};

std::optional<std::string_view> bundled(std::string_view id) noexcept {
  // An embedded entry whose id is not in the list stays unreachable, so a new definition needs
  // both the file and the list entry.
  if (!position_in(builtins::ids, id)) return std::nullopt;
  return text_of("builtin", id);
}

std::optional<std::string_view> signature(std::string_view id) noexcept {
  if (!position_in(signature_ids, id)) return std::nullopt;
  return text_of("signature", id);
}

// Derived ids are built from each owner and compared whole, so "vorn-bass-environment" is reserved
// whether or not that instrument has the section, while an unrelated id ending in "-attitude"
// stays free. Built-in and kit ids are not covered.
bool is_signature_id(std::string_view id) {
  if (signature(id) || suite::suite(id)) return true;
  const auto derived = [id](std::string_view owner) {
    return id == character_id(owner, "attitude") || id == character_id(owner, "environment");
  };
  return std::any_of(signature_ids.begin(), signature_ids.end(), derived) ||
         std::any_of(suite::ids.begin(), suite::ids.end(), derived);
}

std::vector<vorn_base::json::Value> signature_characters() {
  using vorn_base::json::Value;
  std::vector<Value> out;
  for (const std::string_view id : signature_ids) {
    const auto text = signature(id);
    // The texts are part of the program, so a missing or malformed one breaks an invariant instead
    // of being reported to the caller.
    VORN_INVARIANT(text.has_value(), "signature definition JSON");
    auto parsed = vorn_base::json::parse(*text);
    VORN_INVARIANT(parsed.has_value() && vorn_base::json::is_object(*parsed), "signature definition JSON");
    for (const std::string_view field : {std::string_view("attitude"), std::string_view("environment")}) {
      const Value* section = vorn_base::json::find(*parsed, field);
      // A section may be absent, so four instruments give at most eight documents.
      if (!section) continue;
      // A missing member is written as null, so these keys are present in every document. Axes,
      // below, are left out entirely when the section has none.
      const auto copied = [section](std::string_view key) {
        const Value* member = vorn_base::json::find(*section, key);
        return member ? *member : Value(nullptr);
      };
      Value doc = Value::object();
      doc["format"] = "vorn.character/1";
      doc["field"] = std::string(field);
      doc["id"] = character_id(id, field);
      doc["name"] = copied("name");
      doc["description"] = copied("description");
      doc["words"] = copied("words");
      doc["chain"] = copied("chain");
      doc["author"] = "VORN";
      doc["license"] = "VORN signature instrument";
      if (const Value* axes = vorn_base::json::find(*section, "axes")) {
        doc["axes"] = *axes;
      }
      out.push_back(std::move(doc));
    }
  }
  return out;
}

}  // namespace vorn_instrument

namespace vorn_instrument::builtins {

// The position is the built-in number used to index the compiled instruments, so reordering
// renumbers them: "organ" is 6 and "piano" is 7.
const std::array<std::string_view, count> ids = {"glass", "wurlitzer", "vibraphone", "waves", "ice",
                                                  "rhodes", "organ", "piano", "lofi"};
// The same nine ids in another order. A change to one list must be made in the other as well.
const std::array<std::string_view, count> listing = {"glass", "waves", "wurlitzer", "vibraphone", "piano",
                                                      "lofi", "organ", "rhodes", "ice"};

}  // namespace vorn_instrument::builtins

namespace vorn_instrument::suite {

// The position is what suite_position returns, so "vorn-clav" is 4.
const std::array<std::string_view, count> ids = {
    "vorn-piano", "vorn-phase-77", "vorn-electric-piano", "vorn-organ",   "vorn-clav",    "vorn-bells",
    "vorn-waves", "vorn-bass",     "vorn-synth",          "vorn-strings", "vorn-star-saw"};

namespace {

using Setting = std::pair<std::string_view, double>;
// These arrays have static storage, so the spans in the table below stay valid for the whole run.
constexpr Setting lofi[] = {{"pad_x", 0.15}, {"pad_y", 0.55}, {"k1", 0.5}, {"k2", 0.3}, {"k3", 0.1}};
constexpr Setting bedroom_felt[] = {{"pad_x", 0.14}, {"pad_y", 0.3}, {"k1", 0.5}, {"k2", 0.35}, {"k3", 0.6}};
// Only the pad position is given here; a list names just the macros that the migration sets.
constexpr Setting rhodes[] = {{"pad_x", 0.3}, {"pad_y", 0.69}};
constexpr Setting soul_suitcase[] = {{"pad_x", 0.45}, {"pad_y", 0.88}};
constexpr Setting wurlitzer[] = {{"pad_x", 0.85}, {"pad_y", 0.2}};
constexpr Setting organ[] = {{"pad_x", 0.3}, {"pad_y", 0.1}, {"k1", 0.2}, {"k2", 0.15}};
constexpr Setting funk_clav[] = {{"pad_x", 0.72}, {"pad_y", 0.3}, {"k1", 0.75}, {"k2", 0.0}, {"k3", 0.3}};
constexpr Setting vibraphone[] = {{"pad_x", 0.0}, {"pad_y", 0.35}, {"k1", 0.45}, {"k2", 0.45}, {"k3", 0.3}};
constexpr Setting glass[] = {{"pad_x", 0.36}, {"pad_y", 0.2}, {"k1", 0.6}, {"k2", 0.4}, {"k3", 0.35}};
constexpr Setting ice[] = {{"pad_x", 0.9}, {"pad_y", 0.15}, {"k1", 0.2}, {"k2", 0.7}, {"k3", 0.5}};
constexpr Setting dream_glass[] = {{"pad_x", 0.85}, {"pad_y", 0.75}, {"k1", 0.45}, {"k2", 0.75}, {"k3", 0.8}};
constexpr Setting waves[] = {{"pad_x", 0.35}, {"pad_y", 0.0}, {"k1", 0.0}, {"k2", 0.0}, {"k3", 0.25}};

// Several old ids may share one suite instrument and differ only in settings, as the four mapped
// to "vorn-bells" do. Old ids must be unique, since the search stops at the first match. "piano"
// has an empty list and so carries over no settings.
const Migration table[] = {
    {"lofi", "vorn-piano", lofi},
    {"bedroom-felt", "vorn-piano", bedroom_felt},
    {"piano", "vorn-piano", {}},
    {"rhodes", "vorn-electric-piano", rhodes},
    {"soul-suitcase", "vorn-electric-piano", soul_suitcase},
    {"wurlitzer", "vorn-electric-piano", wurlitzer},
    {"organ", "vorn-organ", organ},
    {"funk-clav", "vorn-clav", funk_clav},
    {"vibraphone", "vorn-bells", vibraphone},
    {"glass", "vorn-bells", glass},
    {"ice", "vorn-bells", ice},
    {"dream-glass", "vorn-bells", dream_glass},
    {"waves", "vorn-waves", waves},
};

}  // namespace

std::optional<std::string_view> suite(std::string_view id) noexcept {
  // This tests whether a position exists, not its value, so "vorn-piano" at position 0 passes.
  if (!suite_position(id)) return std::nullopt;
  return text_of("suite", id);
}

std::optional<std::size_t> suite_position(std::string_view id) noexcept { return position_in(ids, id); }

// Only old ids match: a suite id such as "vorn-organ" gives nothing, so a caller must treat an
// empty result as no migration. The record is returned by value, but its settings still refer to
// the constant arrays.
std::optional<Migration> migrate(std::string_view id) noexcept {
  for (const Migration& m : table) {
    if (m.old_id == id) return m;
  }
  return std::nullopt;
}

std::span<const Migration> migrations() noexcept { return table; }

}  // namespace vorn_instrument::suite

namespace vorn_instrument::kits {

const std::array<std::string_view, count> ids = {"vorn-kit-basement", "vorn-kit-boom", "vorn-kit-tight",
                                                 "vorn-kit-dust"};

// Kits have their own list and group, so bundled, signature and suite lookups do not find them.
std::optional<std::string_view> kit(std::string_view id) noexcept {
  if (!position_in(ids, id)) return std::nullopt;
  return text_of("kit", id);
}

}  // namespace vorn_instrument::kits
