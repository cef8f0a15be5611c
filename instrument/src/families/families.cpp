/*
 * Builds a JSON description of the voice families by asking the compiler instead of keeping a
 * second list of its rules. voice_families compiles the bundled definitions, groups them by family
 * and hands the first of each group to probe, which compiles it with one change at a time. Each
 * refusal message goes through choices or rule, which cut the allowed names or the rule out of its
 * wording, so the result depends on how the compiler phrases its messages. Descriptions and field
 * names of the source types come from the instrument schema.
 */
#include "instrument/src/families/families.h"

#include <array>
#include <algorithm>
#include <utility>

#include "base/src/decimal_text.h"
#include "base/src/invariant.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/schema.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/family.h"
#include "instrument/src/compile/resonator.h"

namespace vorn_instrument::families {

namespace {

using vorn_base::json::Value;
namespace bj = vorn_base::json;

// Serves two purposes: choices compares a listed set with it, and voice_families writes one schema
// entry for each name.
constexpr std::array<std::string_view, 12> source_types = {
    "modal", "samples", "drawbars", "percussion", "fm", "string", "oscillator", "noise",
    "resonator_piano", "drum_kit", "partials", "bowed"};
constexpr std::array<std::string_view, 11> chain_block_types = {
    "lowpass", "tremolo", "pan", "low_shelf", "high_shelf", "shaper", "delay", "amp", "ladder", "highpass", "gain"};
constexpr std::size_t most_mode_attempts = 64;

// Compares as sets, whatever the order. Equal size and membership amount to equality only as long
// as items holds no name twice.
bool every_item_in(const std::vector<std::string>& items, std::span<const std::string_view> set) {
  if (items.size() != set.size()) return false;
  return std::ranges::all_of(items, [&](const std::string& item) { return std::ranges::find(set, item) != set.end(); });
}

// The rule list: first-met order, no repeats.
void add_rule(Value& rules, std::optional<std::string> text) {
  // An empty optional means the message gave no rule, so callers can pass on the result of rule()
  // unchecked.
  if (!text) return;
  for (const Value& known : rules) {
    if (bj::as_str(known) == std::optional<std::string_view>(*text)) return;
  }
  rules.push_back(std::move(*text));
}

// A member that must hold an array, made one when it does not.
Value& array_member(Value& object, const char* key) {
  // Anything that is not an object is replaced by an empty one, so a missing voice can be filled
  // in. The returned reference points into object and lasts only while that stays unchanged.
  if (!bj::is_object(object)) object = Value::object();
  Value& member = object[key];
  if (!bj::is_array(member)) member = Value::array();
  return member;
}

// Gives an empty array when the voice or the list is missing, so the callers can loop over it and
// take its size without a test.
Value copy_array(const Value& example, const char* key) {
  const Value* voice = bj::find_object(example, "voice");
  const Value* list = voice ? bj::find_array(*voice, key) : nullptr;
  return list ? *list : Value::array();
}

Value text_array(std::span<const std::string> texts) {
  Value out = Value::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

// Adds up the modes of every source in the voice, not just the one that grows, because the
// reported limit is a total.
std::size_t modes_in_all(const Value& trial) {
  std::size_t count = 0;
  const Value* voice = bj::find_object(trial, "voice");
  const Value* sources = voice ? bj::find_array(*voice, "sources") : nullptr;
  if (!sources) return 0;
  for (const Value& source : *sources) {
    const Value* modes = bj::is_object(source) ? bj::find_array(source, "modes") : nullptr;
    if (modes) count += modes->size();
  }
  return count;
}

// The largest total of modes the compiler accepted, with the message of the refusal one mode above
// it.
struct ModeSlots {
  std::size_t count;
  std::string message;
};

// Grows the first source's modes of `trial` in place.
std::optional<ModeSlots> mode_slots(Value& trial) {
  const Value* voice = bj::find_object(trial, "voice");
  const Value* sources = voice ? bj::find_array(*voice, "sources") : nullptr;
  if (!sources) return std::nullopt;
  // The first source with a list of modes, which need not be the first source.
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < sources->size() && !at; ++i) {
    if (bj::is_object((*sources)[i]) && bj::find_array((*sources)[i], "modes")) at = i;
  }
  if (!at) return std::nullopt;
  const Value& first_modes = (*sources)[*at]["modes"];
  // A copy, taken before the list grows, since growing may move its elements. An empty list is
  // grown with null instead, which can only end in an answer if the compiler objects to the number
  // first.
  const Value added = first_modes.empty() ? Value() : first_modes[0];
  // Adds one mode and compiles again until a refusal comes. If none comes within the limit, the
  // result is empty and the entry says null.
  for (std::size_t attempt = 0; attempt < most_mode_attempts; ++attempt) {
    Value& modes = trial["voice"]["sources"][*at]["modes"];
    if (!bj::is_array(modes)) return std::nullopt;
    modes.push_back(added);
    const auto refused = refusal(trial);
    if (!refused) continue;
    // Any other refusal says nothing about the number of modes, so no limit is reported.
    if (refused->kind != error::ErrorKind::TooManyModes) return std::nullopt;
    // The mode just added is the one that was too many: a refusal at 13 modes in total reports 12.
    return ModeSlots{modes_in_all(trial) - 1, refused->message};
  }
  return std::nullopt;
}

Value resonator_parameter(const compile::resonator::Parameter& row) {
  Value out = Value::object();
  out["in"] = row.block == "source" ? std::string("sources[0] (resonator_piano)")
                                    : "chain (" + std::string(row.block) + ")";
  out["name"] = row.name;
  // A row without a fixed range gets null for both ends and the text form in range, whose upper
  // end depends on the sample rate.
  out["min"] = row.range ? Value((*row.range)[0]) : Value();
  out["max"] = row.range ? Value((*row.range)[1]) : Value();
  out["range"] = row.range ? vorn_base::format_decimal((*row.range)[0]) + "..=" +
                                 vorn_base::format_decimal((*row.range)[1])
                           : std::string("0 Hz..=sr/2");
  out["default"] = row.default_value ? Value(*row.default_value) : Value();
  out["unit"] = row.unit;
  out["meaning"] = row.description;
  return out;
}

void add_resonator_keys(Value& entry) {
  entry["use"] =
      "the piano: the stock Piano's own voice (a grand synthesized from fitted tables: stiff strings with their own "
      "partials and decay, hammer, dampers, pedal, open strings ringing through the bridge, soundboard). Build every "
      "piano-like instrument (a grand, an upright, a felt or a radio-studio piano) on this family; modal, sampled or "
      "tine voices cannot make a piano";
  entry["start_from"] =
      "get_instrument vorn-piano, give the copy a new id and name, change what it should change (the source's "
      "parameters, the voice's lowpass and low_shelf, the envelope level, the macros, its own attitude and "
      "environment), validate_instrument, render_phrase, then put_instrument; it loads live like any library "
      "instrument";
  entry["tables"] = Value::array({"vorn-grand"});
  Value parameters = Value::array();
  // Taken from the compiler's own table, so a row added there shows up here without a change.
  for (const auto& row : compile::resonator::parameter_table()) parameters.push_back(resonator_parameter(row));
  entry["parameters"] = std::move(parameters);
  entry["fixed"] =
      "the strings themselves are the table set's, fitted from a recorded grand: their partials and inharmonicity, "
      "each partial's decay, the detuning between a key's strings, the soundboard's ring and the stretch tuning are "
      "not open; shape the piano with the parameters, its envelope level and its attitude and environment";
}

// Works with a missing schema part as well: the description and the required list become null and
// the fields an empty array.
Value source_entry(const Value* defs, std::string_view type) {
  const Value* def = defs ? bj::find_object(*defs, type) : nullptr;
  Value out = Value::object();
  const Value* description = def ? bj::find(*def, "description") : nullptr;
  out["description"] = description ? *description : Value();
  Value fields = Value::array();
  if (const Value* properties = def ? bj::find_object(*def, "properties") : nullptr) {
    for (const auto& [key, value] : properties->items()) {
      // The type is left out because it is already the key this entry is stored under.
      if (key != "type") fields.push_back(key);
    }
  }
  out["fields"] = std::move(fields);
  const Value* required = def ? bj::find(*def, "required") : nullptr;
  out["required"] = required ? *required : Value();
  return out;
}

Value description_at(const Value* object) {
  const Value* description = object ? bj::find(*object, "description") : nullptr;
  return description ? *description : Value();
}

}  // namespace

// Goes through the text form, so a changed document takes the same path as one read from a file.
// An empty result means it compiled.
std::optional<error::DefinitionError> refusal(const Value& document) {
  auto compiled = compile::compile(bj::dump(document));
  if (compiled) return std::nullopt;
  return std::move(compiled.error());
}

// Splits a message of the form "is not one of: a, b (remark)" into the items a and b and the
// remark. An empty result tells the caller to try rule() on the same message.
std::optional<Choices> choices(std::string_view message) {
  constexpr std::string_view marker = "is not one of: ";
  const std::size_t at = message.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + marker.size());
  std::string_view list = rest;
  std::string_view remark;
  // The first opening parenthesis after a space ends the list, so the names themselves must not
  // contain one.
  if (const std::size_t open = rest.find(" ("); open != std::string_view::npos) {
    list = rest.substr(0, open);
    remark = rest.substr(open + 2);
    while (!remark.empty() && remark.back() == ')') remark.remove_suffix(1);
  }
  Choices out;
  // Runs at least once, so a list without a comma gives one item.
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(", ", start);
    out.items.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 2;
  }
  out.remark = remark;
  // This remark says that the combination belongs to no family, so the list before it is no answer
  // for the family being probed.
  if (remark.find("no renderer family") != std::string_view::npos) return std::nullopt;
  // A list of every known type tells nothing about this family. Only its remark is worth keeping,
  // and without one there is nothing to return.
  if (every_item_in(out.items, source_types) || every_item_in(out.items, chain_block_types)) {
    if (remark.empty()) return std::nullopt;
    out.items.clear();
  }
  return out;
}

// Keeps what follows " here: ", the part that holds for the family and not just for this document.
// A message without it is kept whole, unless it names the probe value, which would mean nothing to
// a reader.
std::optional<std::string> rule(std::string_view message) {
  constexpr std::string_view here = " here: ";
  const std::size_t at = message.find(here);
  if (at != std::string_view::npos) return std::string(message.substr(at + here.size()));
  if (message.find(probe_value) != std::string_view::npos) return std::nullopt;
  return std::string(message);
}

// Compiles the example with an unknown source type, doubled sources, an unknown chain block, a
// reversed chain and a doubled chain, then with more and more modes. Each variant starts from the
// unchanged example, so a refusal can be put down to that one change.
Value probe(std::string_view family, std::span<const std::string> examples, const Value& example) {
  Value prepared = example;
  if (!bj::is_object(prepared)) prepared = Value::object();
  prepared["id"] = "probe";
  const Value sources = copy_array(prepared, "sources");
  const Value chain = copy_array(prepared, "chain");
  Value probe_object = Value::object();
  probe_object["type"] = probe_value;

  Value rules = Value::array();
  std::optional<std::vector<std::string>> source_choices, block_choices;
  // A list goes to into, a remark or a plain message to the rules. When the list was dropped as
  // saying nothing, into stays unset and the entry shows null.
  const auto with_choices = [&](const Value& variant, std::optional<std::vector<std::string>>& into) {
    const auto refused = refusal(variant);
    if (!refused) return;
    if (auto listed = choices(refused->message)) {
      if (!listed->items.empty()) into = std::move(listed->items);
      if (!listed->remark.empty()) add_rule(rules, std::move(listed->remark));
    } else {
      add_rule(rules, rule(refused->message));
    }
  };
  // For variants that use only known types, where no list of choices is expected.
  const auto rule_only = [&](const Value& variant) {
    if (const auto refused = refusal(variant)) add_rule(rules, rule(refused->message));
  };
  // Each variant is made in place and undone after its compile: copying the
  // whole example for every variant costs as much as a compile's parse.
  const auto with_voice = [&](const char* key, Value list, const auto& judge) {
    if (const Value* voice = bj::find_object(prepared, "voice"); voice && bj::find(*voice, key)) {
      Value& member = prepared["voice"][key];
      std::swap(member, list);
      judge(std::as_const(prepared));
      std::swap(member, list);
      return;
    }
    // Without the key there is nothing to swap back to, so this case works on a copy and leaves
    // prepared without the new member.
    Value variant = prepared;
    array_member(variant["voice"], key) = std::move(list);
    judge(variant);
  };
  const auto judge_sources = [&](const Value& variant) { with_choices(variant, source_choices); };
  const auto judge_blocks = [&](const Value& variant) { with_choices(variant, block_choices); };

  {
    const Value* voice = bj::find_object(prepared, "voice");
    if (voice && bj::find_array(*voice, "sources")) {
      Value& list = prepared["voice"]["sources"];
      // Appended, not put first: the first source picks the family, so it has to stay in place for
      // the answer to concern this family.
      list.push_back(probe_object);
      judge_sources(prepared);
      // Restores the example before the next variant.
      list.erase(list.size() - 1);
    } else {
      // With no list of sources to extend, the example is compiled as it is, with a voice member
      // present, and its refusal is read in the same way.
      Value variant = prepared;
      (void)variant["voice"];
      judge_sources(variant);
    }
  }
  {
    Value twice = sources;
    // Loops over the separate copy, since appending to the list being read could move its
    // elements.
    for (const Value& source : sources) twice.push_back(source);
    with_voice("sources", std::move(twice), rule_only);
  }
  {
    // The unknown block goes to the head, so the rest of the chain keeps its order behind it.
    Value headed = Value::array({probe_object});
    for (const Value& block : chain) headed.push_back(block);
    with_voice("chain", std::move(headed), judge_blocks);
  }
  // A chain of fewer than two blocks reads the same backwards and would only repeat the example.
  if (chain.size() >= 2) {
    Value reversed = Value::array();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) reversed.push_back(*it);
    with_voice("chain", std::move(reversed), rule_only);
  }
  // An empty chain doubled is still empty, so there is nothing to ask.
  if (chain.size() >= 1) {
    Value twice = chain;
    for (const Value& block : chain) twice.push_back(block);
    with_voice("chain", std::move(twice), rule_only);
  }
  // The last use of the prepared copy: the mode search grows it.
  const std::optional<ModeSlots> slots = mode_slots(prepared);

  Value entry = Value::object();
  entry["family"] = family;
  entry["examples"] = text_array(examples);
  // Null means the compiler gave no list specific to this family, which is not the same as an
  // empty list.
  entry["sources"] = source_choices ? text_array(*source_choices) : Value();
  entry["source_slots"] = slots ? Value(slots->count) : Value();
  entry["source_slots_rule"] = slots ? Value(slots->message) : Value();
  entry["chain_blocks"] = block_choices ? text_array(*block_choices) : Value();
  entry["rules"] = std::move(rules);
  if (family == compile::family_name(compile::Kind::ResonatorPiano)) add_resonator_keys(entry);
  return entry;
}

// Groups keep the order in which their families first appear, and the same order reaches the
// output.
Value voice_families() {
  // The example is the first definition met for the family; later ones add only their id.
  struct Group {
    std::string_view family;
    std::vector<std::string> ids;
    Value example;
  };
  std::vector<Group> groups;
  const auto take = [&](std::string_view id, std::string_view text) {
    const auto compiled = compile::compile(text);
    // A definition that does not compile has no family to file it under and is passed over.
    if (!compiled) return;
    const std::string_view family = compile::family_name(compiled->family());
    for (Group& group : groups) {
      if (group.family == family) {
        group.ids.emplace_back(id);
        return;
      }
    }
    auto example = bj::parse(text);
    // The compiler has just accepted this text, so a parse failure here is a broken assumption,
    // not an input error.
    VORN_INVARIANT(example.has_value(), "bundled definition");
    groups.push_back(Group{family, {std::string(id)}, std::move(*example)});
  };
  // These come before the suite, so where both have a definition of a family the one from this
  // listing becomes the example. Both loops dereference the lookup, so each listed id must have
  // its text.
  for (const std::string_view id : builtins::listing) take(id, *bundled(id));
  for (const std::string_view id : suite::ids) take(id, *suite::suite(id));

  Value out = Value::object();
  Value entries = Value::array();
  // The slow step: every family costs several compiles, and the search for the mode limit may add
  // up to most_mode_attempts more.
  for (const Group& group : groups) entries.push_back(probe(group.family, group.ids, group.example));
  out["families"] = std::move(entries);

  const Value* defs = bj::find_object(chain::instrument_schema(), "$defs");
  Value sources = Value::object();
  for (const std::string_view type : source_types) sources[std::string(type)] = source_entry(defs, type);
  out["sources"] = std::move(sources);

  const Value* voice = defs ? bj::find_object(*defs, "voice") : nullptr;
  const Value* voice_properties = voice ? bj::find_object(*voice, "properties") : nullptr;
  Value layout = Value::object();
  // The two texts lie at different depths of the schema: the source is a definition of its own,
  // while the chain is a property of the voice definition. A missing step on either path gives
  // null.
  layout["sources"] = description_at(defs ? bj::find_object(*defs, "source") : nullptr);
  layout["chain"] = description_at(voice_properties ? bj::find_object(*voice_properties, "chain") : nullptr);
  out["layout"] = std::move(layout);
  out["note"] =
      "read from the engine: each family's worked example compiled with one fault at a time, the compiler's refusal "
      "giving its rule; a voice's first source picks its family";
  return out;
}

}  // namespace vorn_instrument::families
