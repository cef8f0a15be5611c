/*
 * Builds the JSON Schema pieces that describe tool arguments, each as a plain JSON value with no
 * state kept between calls. Small helpers make one bounded string, number or map, and the larger
 * builders nest those values under property names. Two shapes come out: complete schemas, and in
 * source_properties a bare map of properties in the form object() takes as its first argument. The
 * limits written here only describe what an argument may be; no argument is checked in this code.
 * The last function is apart from the schemas and rounds numbers for output.
 */
#include "mcp/src/tools/builders.h"

#include <cmath>

namespace vorn_mcp::tools {

namespace {

// Shared by text, file_path and instrument_id. JSON Schema counts both lengths in characters, not
// bytes.
Value text_schema(std::int64_t min_length, std::int64_t max_length, std::string_view description) {
  Value v = Value::object();
  v["type"] = "string";
  v["minLength"] = min_length;
  v["maxLength"] = max_length;
  v["description"] = std::string(description);
  return v;
}

// Only the lower bound is fixed, at 0; the upper one is the caller's, so unit_number(30) describes
// 0 to 30, not 0 to 1.
Value unit_number(std::int64_t maximum) {
  Value v = Value::object();
  v["type"] = "number";
  v["minimum"] = 0;
  v["maximum"] = maximum;
  return v;
}

// The keys are open and only the values are typed, so an unknown name passes this schema and has
// to be caught where the map is used.
Value number_map(std::string_view description) {
  Value v = Value::object();
  v["type"] = "object";
  v["additionalProperties"] = Value{{"type", "number"}};
  v["description"] = std::string(description);
  return v;
}

}  // namespace

// additionalProperties is false, so a misspelt argument fails validation instead of being dropped
// silently. The required names are not compared with the keys of `properties`; the caller keeps
// the two in step.
Value object(Value properties, std::initializer_list<std::string_view> required) {
  Value v = Value::object();
  v["type"] = "object";
  v["additionalProperties"] = false;
  v["properties"] = std::move(properties);
  Value names = Value::array();
  for (std::string_view name : required) names.push_back(std::string(name));
  v["required"] = std::move(names);
  return v;
}

Value integer(std::int64_t minimum, std::int64_t maximum) {
  Value v = Value::object();
  v["type"] = "integer";
  v["minimum"] = minimum;
  v["maximum"] = maximum;
  return v;
}

Value number_range(Value minimum, Value maximum) {
  Value v = Value::object();
  v["type"] = "number";
  v["minimum"] = std::move(minimum);
  v["maximum"] = std::move(maximum);
  return v;
}

Value text(std::int64_t min_length, std::int64_t max_length, std::string_view description) {
  return text_schema(min_length, max_length, description);
}

// minItems is fixed at 1, so an empty list does not validate. An argument that may be empty is
// built by hand, as `characters` is in source_properties.
Value list_of(Value items, std::int64_t max_items) {
  Value v = Value::object();
  v["type"] = "array";
  v["minItems"] = 1;
  v["maxItems"] = max_items;
  v["items"] = std::move(items);
  return v;
}

Value file_path(std::string_view description) { return text_schema(1, 4096, description); }

Value instrument_id(std::string_view description) { return text_schema(1, 64, description); }

Value definition_schema() {
  Value v = Value::object();
  v["type"] = Value::array({"object", "string"});
  v["description"] =
      "A vorn.instrument/1 definition, as a JSON object or JSON text (see list_blocks for the schema and "
      "the built-ins for worked examples).";
  return v;
}

Value character_ref() {
  Value v = Value::object();
  v["type"] = Value::array({"string", "object"});
  v["description"] =
      "A character: the id of a shipped or library character (list_characters), or a vorn.character/1 "
      "document inline.";
  return v;
}

// Neither axis is required: {"x": 0.7} alone is valid and says nothing about y.
Value axes(std::string_view description) {
  Value v = Value::object();
  v["type"] = "object";
  v["additionalProperties"] = false;
  v["description"] = std::string(description);
  Value props = Value::object();
  props["x"] = unit_number(1);
  props["y"] = unit_number(1);
  v["properties"] = std::move(props);
  return v;
}

Value controls_schema() {
  Value props = Value::object();
  props["attitude"] = axes("The attitude's 2D control: x clean (0) to worn (1), y gentle (0) to pushed (1).");
  props["environment"] = axes("The environment's 2D control: x close (0) to far (1), y small (0) to vast (1).");
  props["macros"] = number_map("Macro values by name (describe_parameters lists them).");
  props["parameters"] =
      number_map("Chain parameters set directly by id (attitude.deck.wow ...); each overrides its axis mapping.");
  // Written out here because it has no minLength: an empty name passes, which the strings from
  // text_schema with a minimum of 1 would refuse.
  Value variation = Value::object();
  variation["type"] = "string";
  variation["maxLength"] = 64;
  variation["description"] = "A named variation of the definition.";
  props["variation"] = std::move(variation);
  props["attack"] = unit_number(10);
  props["release"] = unit_number(30);
  props["brightness"] = unit_number(4);
  Value reverb = unit_number(1);
  reverb["description"] =
      "The song room's send (0 by default); instruments with their own environment skip the song room.";
  props["reverb"] = std::move(reverb);

  Value v = Value::object();
  v["type"] = "object";
  v["additionalProperties"] = false;
  v["description"] = "The sound's controls. They override the phrase's own controls.";
  v["properties"] = std::move(props);
  return v;
}

// The choice between `instrument` and `definition` is told only in the descriptions. This map
// carries no required list, so a call with both or neither has to be handled by the code that
// reads the arguments.
Value source_properties() {
  Value props = Value::object();
  props["instrument"] =
      instrument_id("A built-in or library instrument id (list_instruments). Give this or definition.");
  props["definition"] = definition_schema();
  props["files_from"] = instrument_id(
      "With an inline definition: the library instrument whose folder its sample and impulse files resolve in.");

  Value mode = Value::object();
  mode["enum"] = Value::array({"replace", "append"});
  mode["description"] = "replace (default) makes the character the field; append adds its blocks after the field's own.";
  Value item_props = Value::object();
  item_props["character"] = character_ref();
  item_props["mode"] = std::move(mode);
  Value item = Value::object();
  item["type"] = "object";
  item["additionalProperties"] = false;
  item["required"] = Value::array({"character"});
  item["properties"] = std::move(item_props);

  Value characters = Value::object();
  characters["type"] = "array";
  characters["maxItems"] = 4;
  characters["description"] = "Characters to try on for this call only, applied in order (nothing is written).";
  characters["items"] = std::move(item);
  props["characters"] = std::move(characters);
  return props;
}

// For example round(0.125, 2) scales to 12.5, rounds to 13 and gives 0.13; -0.125 gives -0.13.
Value round(double value, int digits) {
  // Tested first because JSON has no way to write NaN or infinity.
  if (!std::isfinite(value)) return Value();
  double m = std::pow(10.0, digits);
  return Value(std::round(value * m) / m);
}

}  // namespace vorn_mcp::tools
