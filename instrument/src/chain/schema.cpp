/*
 * Builds JSON Schema definitions for effect chains out of the kinds' own parameter tables, so
 * ranges and defaults are not written twice. `schema_defs` takes the sample kinds, makes one
 * definition per kind from its numeric rows plus hand-written extras, then lists for each field
 * the kinds it accepts. `character_schema` wraps those definitions in a document of its own and
 * borrows the `name` definition from the stored instrument schema. Definitions refer to each other
 * by text, so a definition and the references to it must be renamed together.
 */
#include "instrument/src/chain/schema.h"

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/src/decimal_text.h"
#include "base/src/invariant.h"
#include "instrument/src/builtins/embedded.h"
#include "instrument/src/chain/sample_kinds.h"

namespace vorn_instrument::chain {

namespace {

using vorn_base::json::Value;

// The elements of an initializer list are const, so the values are copied, nested ones again at
// each level. A key given twice keeps the later value.
Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

Value array(std::initializer_list<Value> items) {
  Value out = Value::array();
  for (const Value& item : items) out.push_back(item);
  return out;
}

// This only writes the pointer and does not look up the target. The document that embeds the
// result must hold the definition under its top-level `$defs`.
Value def_ref(std::string_view name) { return object({{"$ref", "#/$defs/" + std::string(name)}}); }

// Rounding to four places is for the description alone: a default of 0.70710678 is shown as
// 0.7071, while the minimum and maximum keywords carry the table's exact numbers.
Value numeric(const vorn_dsp::chain::ParamRef& row) {
  const double rounded = std::round(row.default_value * 10000.0) / 10000.0;
  std::string text = vorn_base::format_decimal(row.min) + ".." + vorn_base::format_decimal(row.max);
  if (!row.unit.empty()) text += " " + std::string(row.unit);
  text += ", default " + vorn_base::format_decimal(rounded) + ". A number or an expression.";
  // A bound that is not finite has no JSON Schema form: the keyword is left out.
  Value number = object({{"type", "number"}});
  if (std::isfinite(row.min)) number["minimum"] = row.min;
  if (std::isfinite(row.max)) number["maximum"] = row.max;
  // `oneOf` asks for exactly one match, which holds because a value is either a number or the
  // string that `chain_expression` describes.
  return object({{"description", text}, {"oneOf", array({number, def_ref("chain_expression")})}});
}

// Mirrors the reader `key` in fields.cpp: the same three words, and a track from 0 to 7. A change
// to either needs the other, or the schema and the reader will disagree about a chain.
Value key_property() {
  return object(
      {{"description",
        "Where the detector listens: \"self\", \"notes\" (this bus's note-ons), \"beat\" (the transport grid) or "
        "{\"track\": n} (track n's post-chain sound)."},
       {"oneOf",
        array({object({{"enum", array({"self", "notes", "beat"})}}),
               object({{"type", "object"},
                       {"additionalProperties", false},
                       {"required", array({"track"})},
                       {"properties", object({{"track", object({{"type", "integer"},
                                                                {"minimum", 0},
                                                                {"maximum", 7}})}})}})})}});
}

// The length limit is in samples per channel, so the time it allows depends on the rate: 768000
// samples are 16 seconds at 48000 Hz and 2 seconds at 384000 Hz.
Value impulse_property() {
  const Value samples =
      object({{"type", "array"}, {"minItems", 1}, {"maxItems", 768000}, {"items", object({{"type", "number"}})}});
  // The pattern takes up to three folders and a file name, so "a/b/c/d.wav" matches and a fifth
  // part does not. No part may begin with a dot, which excludes "../x.wav", and a leading slash or
  // a backslash fails as well. The extension may be in either case.
  const Value path = object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"required", array({"path"})},
       {"properties",
        object({{"path", object({{"type", "string"},
                                 {"maxLength", 200},
                                 {"pattern", "^([A-Za-z0-9_-][A-Za-z0-9._-]*/){0,3}[A-Za-z0-9_-][A-Za-z0-9._-]*\\.[wW][aA][vV]$"},
                                 {"description",
                                  "Relative path of the WAV file in the instrument's folder: plain names (not "
                                  "starting with '.') joined by '/', at most 4 parts."}})}})}});
  // `right` is left out of the required members, so a response may be mono. Both branches forbid
  // other members and require different ones, so an object with a path and samples together
  // matches neither.
  const Value inline_samples = object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"required", array({"rate", "left"})},
       {"properties", object({{"rate", object({{"type", "number"}, {"minimum", 8000}, {"maximum", 384000}})},
                              {"left", samples},
                              {"right", samples}})}});
  return object({{"description", "A relative .wav path the host resolves in the instrument's folder, or inline samples."},
                 {"oneOf", array({path, inline_samples})}});
}

Value bands_property(std::string_view name, const std::vector<vorn_dsp::chain::ParamRef>& rows) {
  Value properties = Value::object();
  for (const auto& row : rows) {
    // Band 0 stands for all bands, as the sample kinds hold just one. A row without a band
    // compares unequal to an optional holding 0, so block-level rows are left out here.
    if (row.band == std::optional<std::size_t>(0)) properties[std::string(row.name)] = numeric(row);
  }
  // The other branch serves the dynamic equaliser, the only other kind that `add_extras` sends
  // here. The shape is the one member a band must give.
  if (name == "eq") {
    properties["shape"] = object({{"enum", array({"highpass", "lowpass", "low_shelf", "high_shelf", "peak", "bandpass"})}});
    properties["slope"] = object({{"enum", array({12, 24})}, {"description", "dB per octave; high- and low-pass only."}});
  } else {
    properties["shape"] = object({{"enum", array({"peak", "low_shelf", "high_shelf"})}});
    properties["mode"] = object({{"enum", array({"compress", "expand"})}});
  }
  return object({{"type", "array"},
                 {"minItems", 1},
                 {"maxItems", 8},
                 {"items", object({{"type", "object"},
                                   {"additionalProperties", false},
                                   {"required", array({"shape"})},
                                   {"properties", properties}})}});
}

// The members a kind adds after its block-level numbers.
void add_extras(Value& properties, std::string_view name, const std::vector<vorn_dsp::chain::ParamRef>& rows) {
  const auto choice = [](std::initializer_list<Value> choices, const char* description) {
    return object({{"enum", array(choices)}, {"description", description}});
  };
  // The names are those of `sample_kinds`. A kind without a branch, such as "tape", is fully
  // described by its numbers; a misspelt name would drop the extras silently, with no error.
  if (name == "eq") {
    properties["bands"] = bands_property(name, rows);
  } else if (name == "dynamic_eq") {
    properties["bands"] = bands_property(name, rows);
    properties["key"] = key_property();
  } else if (name == "compressor") {
    properties["key"] = key_property();
    properties["detector"] = object({{"enum", array({"peak", "rms"})}});
  } else if (name == "saturation") {
    properties["curve"] = object({{"enum", array({"tape", "tube", "transformer"})}});
    properties["oversampling"] = object({{"enum", array({1, 2, 4})}});
  } else if (name == "reverb") {
    // The network reverb and the impulse reverb share the type "reverb", and this constant keeps
    // them apart. It is optional here but required for the impulse kind, so a plain {"type":
    // "reverb"} matches this definition alone.
    properties["algorithm"] = object({{"const", "fdn"}});
  } else if (name == "impulse") {
    properties["algorithm"] = object({{"const", "impulse"}});
    properties["impulse"] = impulse_property();
  } else if (name == "envelope_filter") {
    properties["shape"] = choice({"lowpass", "bandpass"},
                                 "lowpass (default): the resonant peak rises q times above the passband; bandpass: "
                                 "unity gain at the centre.");
  } else if (name == "string_resonance") {
    // The schema bounds each key on its own; that highest is not below lowest, and the limit of 48
    // strings, are stated in the descriptions only. The defaults reach that limit exactly: 75 - 28
    // + 1 = 48 strings at step 1.
    properties["lowest"] = object({{"type", "integer"},
                                   {"minimum", 21},
                                   {"maximum", 108},
                                   {"description",
                                    "The lowest string's MIDI key (default 28, E1); fixed when the chain is prepared."}});
    properties["highest"] = object(
        {{"type", "integer"},
         {"minimum", 21},
         {"maximum", 108},
         {"description",
          "The highest string's MIDI key (default 75, D#5), at least lowest; fixed when the chain is prepared."}});
    properties["step"] = choice({1, 2}, "A string every 1 (default) or 2 keys (half the cost); at most 48 strings.");
  } else if (name == "phaser") {
    properties["stages"] =
        choice({4, 6, 8}, "All-pass stages (default 4): stages/2 notches; fixed when the chain is prepared.");
  } else if (name == "flanger") {
    properties["through_zero"] = object(
        {{"type", "boolean"},
         {"description",
          "false (default): the swept deck summed with the dry sound. true: the dry sound runs delay behind on a "
          "reference deck and the swept deck, in opposite polarity, passes through it: a full null where their "
          "times meet. Fixed when the chain is prepared."}});
  } else if (name == "spring") {
    properties["springs"] = choice({2, 3},
                                   "Springs in the tank (default 2: left and right; 3 adds a longer one shared "
                                   "between them); fixed when the chain is prepared.");
  } else if (name == "amp") {
    properties["cabinet"] = choice({"combo", "suitcase", "bass", "none"},
                                   "The speaker and box: combo (default; a 1x12 open-back combo), suitcase (a 2x12 "
                                   "closed electric-piano cabinet), bass (a sealed bass cabinet) or none (the line "
                                   "out); fixed when the chain is prepared.");
  } else if (name == "crush") {
    properties["filter"] = choice({"none", "sampler"},
                                  "none (default): the music goes to the converter as it is, and everything above "
                                  "half the rate folds back. sampler: a 24 dB/octave input low-pass at 0.45 of the "
                                  "rate, as a 12-bit sampler had (the images stay); fixed when the chain is "
                                  "prepared.");
  }
}

// Puts a definition together in order: the type, the id, the block-level numbers, then the extras.
// Other members are forbidden at the end, so whatever a chain may write has to be added to
// `properties` first.
Value block_definition(std::string_view name, const vorn_dsp::chain::Kind& kind) {
  Value properties = Value::object();
  // One kind answers to two type names here and in the next branch, so one definition lists both.
  // "ensemble" and "trim" therefore have no sample entry of their own.
  if (name == "chorus") {
    properties["type"] = object({{"enum", array({"chorus", "ensemble"})}});
  } else if (name == "gain") {
    properties["type"] = object({{"enum", array({"gain", "trim"})}});
  } else {
    properties["type"] = object({{"const", name == "impulse" ? std::string_view("reverb") : name}});
  }
  // The `name` definition is not among those `schema_defs` returns, so the surrounding document
  // has to supply it. Draft 2020-12 lets the description stand beside the reference.
  properties["id"] = object({{"$ref", "#/$defs/name"},
                             {"description",
                              "Stable block id within its field (default: the type, then type_2 ...); parameter ids "
                              "are field.id.name."}});
  const std::vector<vorn_dsp::chain::ParamRef> rows = kind.params();
  for (const auto& row : rows) {
    // Rows that belong to a band are held back for `bands_property`; at this level they would
    // wrongly be offered as members of the block.
    if (!row.band) properties[std::string(row.name)] = numeric(row);
  }
  add_extras(properties, name, rows);
  // Numeric members are never required, since each has a default. Only members without which the
  // block has no content are added: the bands of an equaliser and the response of a convolution.
  Value required = array({"type"});
  if (name == "eq" || name == "dynamic_eq") required.push_back("bands");
  // Requiring `algorithm` is what stops a block from matching this definition and the network
  // reverb's at once.
  if (name == "impulse") {
    required.push_back("algorithm");
    required.push_back("impulse");
  }
  return object({{"type", "object"}, {"additionalProperties", false}, {"required", required}, {"properties", properties}});
}

// The wording that differs between the two fields. `field` also becomes the prefix of the
// definition names, so it is more than display text.
struct FieldText {
  const char* field;
  const char* x;
  const char* y;
  const char* section;
};

}  // namespace

// A name on neither list belongs to the attitude field only, and that goes for an unknown name
// too. A new kind meant for the environment must be added to one of the lists.
SampleFields sample_fields(std::string_view name) noexcept {
  for (const char* both : {"limiter", "delay", "width", "gain", "soundboard", "string_resonance", "spring"}) {
    if (name == both) return {true, true};
  }
  for (const char* environment : {"reverb", "impulse", "plate"}) {
    if (name == environment) return {false, true};
  }
  return {true, false};
}

Value schema_defs() {
  const SampleKinds kinds = sample_kinds();
  Value out = Value::object();
  out["chain_expression"] = object(
      {{"type", "string"},
       {"maxLength", 512},
       {"description",
        "A chain parameter formula (same operators and functions as voice expressions). Inputs: x and y (this "
        "field's 2D control, 0..1: attitude clean-worn and gentle-pushed, environment close-far and small-vast), the "
        "instrument's macro names, and sr. Probed over the axes, macros and 44.1-192 kHz; every result must be in "
        "the parameter's range."}});
  // The key must be spelt as the references below spell it: "eq" is stored as "chain_eq" and
  // referred to as "#/$defs/chain_eq".
  for (const auto& [name, kind] : kinds) out["chain_" + std::string(name)] = block_definition(name, kind);

  const FieldText fields[] = {
      {"attitude", "clean \u2194 worn", "gentle \u2194 pushed",
       "How the instrument is treated: dynamics, colour, wear, noise, EQ. Runs after the bus head."},
      {"environment", "close \u2194 far", "small \u2194 vast",
       "Where the instrument lives. When present it replaces the shared song environment for this instrument."},
  };
  for (const FieldText& f : fields) {
    const std::string field = f.field;
    Value one_of = Value::array();
    for (const auto& [name, kind] : kinds) {
      const SampleFields where = sample_fields(name);
      // Of the 29 sample kinds, 7 go to both fields, 3 to the environment only and 19 to the
      // attitude only, so the attitude list has 26 references and the environment list 10.
      if (field == "attitude" ? where.attitude : where.environment) one_of.push_back(def_ref("chain_" + std::string(name)));
    }
    // The limit equals `max_chain_blocks` in records.h but is written out here, so the two must be
    // changed together. The same goes for the 48 and 280 characters below, which `human` in
    // fields.cpp enforces.
    out[field + "_chain"] = object({{"type", "array"},
                                    {"maxItems", 24},
                                    {"description", "The " + field + " blocks, in signal order."},
                                    {"items", object({{"oneOf", one_of}})}});
    const Value unit_number = object({{"type", "number"}, {"minimum", 0}, {"maximum", 1}});
    out[field + "_section"] = object(
        {{"type", "object"},
         {"additionalProperties", false},
         {"required", array({"chain"})},
         {"description", f.section},
         {"properties",
          object({{"name", object({{"type", "string"}, {"maxLength", 48}})},
                  {"description", object({{"type", "string"}, {"maxLength", 280}})},
                  {"words", def_ref("chain_words")},
                  {"character", object({{"type", "string"},
                                        {"maxLength", 64},
                                        {"description", "The character document this field came from."}})},
                  {"axes", object({{"type", "object"},
                                   {"additionalProperties", false},
                                   {"description", "The 2D control's position: x " + std::string(f.x) + ", y " +
                                                       std::string(f.y) + "."},
                                   {"properties", object({{"x", unit_number}, {"y", unit_number}})}})},
                  {"chain", object({{"$ref", "#/$defs/" + field + "_chain"}})}})}});
  }
  // The reader is narrower than this: `human` also demands lowercase and measures the 24 in bytes,
  // so a word may satisfy the schema and still be refused.
  out["chain_words"] = object({{"type", "array"},
                               {"maxItems", 8},
                               {"uniqueItems", true},
                               {"description", "A few words a person or a model reads and writes for this field."},
                               {"items", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 24}})}});
  return out;
}

// Exactly one entry may be stored, since the first one is taken as the whole schema.
std::string_view instrument_schema_text() noexcept {
  const auto entries = shipped::data::schema();
  VORN_INVARIANT(entries.size() == 1, "one stored instrument schema");
  return entries.front().text;
}

// Parsed on the first call and kept until the program ends, so the reference stays valid. C++
// makes the initialisation of a local static run once even when several threads arrive together.
const Value& instrument_schema() {
  static const Value parsed = [] {
    auto stored = vorn_base::json::parse(instrument_schema_text());
    VORN_INVARIANT(stored.has_value(), "schema");
    return std::move(*stored);
  }();
  return parsed;
}

Value character_schema() {
  Value defs = schema_defs();
  // A missing `$defs` leaves `name` null as well, so the one check below covers both lookups.
  const Value* stored_defs = vorn_base::json::find_object(instrument_schema(), "$defs");
  const Value* name = stored_defs ? vorn_base::json::find_object(*stored_defs, "name") : nullptr;
  VORN_INVARIANT(name != nullptr, "schema");
  // Each block's id refers to "#/$defs/name", and without this copy those references would point
  // at nothing in the character document.
  defs["name"] = *name;

  // The constant `field` lets a document match at most one of the two branches. The axes reference
  // reaches inside the section definition by a JSON pointer, so moving `axes` within the section
  // breaks it. The id pattern allows 1 + 63 = 64 characters, the same as `character_id`. Name and
  // description must not be empty here, unlike in a section, where both are optional.
  const auto branch = [](const std::string& field) {
    return object(
        {{"type", "object"},
         {"additionalProperties", false},
         {"required", array({"format", "field", "id", "name", "description", "words", "chain"})},
         {"properties",
          object({{"format", object({{"const", "vorn.character/1"}})},
                  {"field", object({{"const", field}})},
                  {"id", object({{"type", "string"}, {"pattern", "^[a-z][a-z0-9_-]{0,63}$"}})},
                  {"name", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 48}})},
                  {"description", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 280}})},
                  {"words", def_ref("chain_words")},
                  {"axes", def_ref(field + "_section/properties/axes")},
                  {"chain", def_ref(field + "_chain")},
                  {"author", object({{"type", "string"}, {"maxLength", 120}})},
                  {"license", object({{"type", "string"}, {"maxLength", 120}})}})}});
  };
  return object({{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                 {"$id", "https://vorn.invalid/schema/vorn.character-1.schema.json"},
                 {"title", "VORN character (attitude or environment)"},
                 {"description",
                  "A named, reusable field of a sound: an attitude (how it is treated) or an environment (where it "
                  "lives), applied to any instrument (apply_character) and later to audio tracks."},
                 {"oneOf", array({branch("attitude"), branch("environment")})},
                 {"$defs", std::move(defs)}});
}

}  // namespace vorn_instrument::chain
