/*
 * Builds the JSON records that describe instruments and characters, and turns a folder rejection
 * into a tool error. An instrument arrives compiled and its chain is looked up through seam(),
 * while a character arrives as text and is compiled here, so text that fails to compile yields a
 * record with status "invalid" instead of an error. Small helpers write null where a value is
 * absent or cannot be expressed in JSON.
 */
#include "mcp/src/library/info.h"

#include <algorithm>
#include <cmath>

#include "base/src/unicode.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/compile/instrument.h"

namespace vorn_mcp::library {
namespace {

using vorn_base::json::Value;
namespace chain = vorn_instrument::chain;
namespace compile = vorn_instrument::compile;

// JSON has no form for NaN or infinity, so those become null.
Value number(double value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value text_list(const std::vector<std::string>& texts) {
  Value list = Value::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

Value axes(const chain::FieldInfo& part) {
  Value out = Value::object();
  out["x"] = number(part.x);
  out["y"] = number(part.y);
  return out;
}

}  // namespace

Value info(const compile::CompiledInstrument& instrument, bool builtin) {
  const chain::CompiledChain* own = seam().chain_of(instrument);
  // Stands in when the instrument has no chain. It must be a named local, because parts is a
  // reference and would otherwise have nothing lasting to bind to.
  const std::vector<chain::FieldInfo> none;
  const std::vector<chain::FieldInfo>& parts = own != nullptr ? own->fields : none;

  std::vector<std::string> words;
  // Keeps the first occurrence of each lower-cased word, so "Warm" and "warm" make one entry, and
  // stops at info_words. Field words are added before the tags, so when the list fills up it is
  // the tags that are left out.
  const auto add = [&](std::string_view word) {
    if (words.size() >= info_words) return;
    std::string lower = vorn_base::unicode::to_lower(word);
    if (std::find(words.begin(), words.end(), lower) == words.end()) words.push_back(std::move(lower));
  };
  for (const auto& part : parts) {
    for (const auto& word : part.words) add(word);
  }
  for (const auto& tag : instrument.metadata.tags) add(tag);

  Value fields = Value::array();
  for (const auto& part : parts) {
    Value record = Value::object();
    // Two-way choice: whatever is not Environment is reported as attitude.
    record["field"] = part.field == chain::Field::Environment ? "environment" : "attitude";
    record["name"] = optional_text(part.name);
    record["character"] = optional_text(part.character);
    record["description"] = part.description;
    record["words"] = text_list(part.words);
    record["axes"] = axes(part);
    fields.push_back(std::move(record));
  }
  Value macros = Value::array();
  for (const auto& macro : instrument.macros) macros.push_back(macro.describe());
  Value variations = Value::array();
  for (const auto& variation : instrument.variations) {
    Value record = Value::object();
    record["name"] = variation.name;
    record["label"] = variation.label;
    variations.push_back(std::move(record));
  }
  Value cost = Value::object();
  cost["voice_units"] = instrument.cost;
  cost["voice_budget"] = voice_budget_units;
  // Null means that there is no chain, which a reader can tell apart from a chain that costs 0.
  cost["chain_units"] = own != nullptr ? Value(own->cost) : Value(nullptr);
  cost["chain_budget"] = chain_budget_units;

  Value out = Value::object();
  out["id"] = instrument.metadata.id;
  out["name"] = instrument.metadata.name;
  out["builtin"] = builtin;
  out["family"] = compile::family_name(instrument.family());
  out["description"] = instrument.metadata.description;
  out["words"] = text_list(words);
  out["fields"] = std::move(fields);
  out["own_environment"] = own != nullptr && own->has_environment();
  out["macros"] = std::move(macros);
  out["variations"] = std::move(variations);
  out["cost"] = std::move(cost);
  return out;
}

// The two outcomes have different shapes: an invalid record holds only origin, status and problem,
// without an id, so a caller must look at status before reading the rest.
Value character_info(std::string_view text, std::string_view origin) {
  auto compiled = chain::compile_character(text);
  Value out = Value::object();
  if (!compiled) {
    out["origin"] = origin;
    out["status"] = "invalid";
    const Value rendered = error::ToolError::definition("character", compiled.error()).to_json();
    // Unwraps the "error" object so that problem holds the message and path directly. The pointer
    // refers into rendered, which has to stay alive until the value is copied out.
    const Value* problem = vorn_base::json::find(rendered, "error");
    out["problem"] = problem != nullptr ? *problem : Value(nullptr);
    return out;
  }
  out["id"] = compiled->id;
  out["origin"] = origin;
  out["status"] = "valid";
  out["field"] = compiled->field == chain::Field::Environment ? "environment" : "attitude";
  // Calling front() on an empty list is undefined, hence the null pointer. Without a part, name is
  // null, description and words are empty, and the axes sit at 0.5.
  const chain::FieldInfo* part = compiled->chain.fields.empty() ? nullptr : &compiled->chain.fields.front();
  out["name"] = part != nullptr ? optional_text(part->name) : Value(nullptr);
  out["description"] = part != nullptr ? part->description : std::string();
  out["words"] = part != nullptr ? text_list(part->words) : Value::array();
  out["axes"] = part != nullptr ? axes(*part) : Value{{"x", 0.5}, {"y", 0.5}};
  out["cost"] = compiled->chain.cost;
  Value impulses = Value::array();
  for (const auto path : compiled->chain.impulse_paths()) impulses.push_back(std::string(path));
  out["impulse_files"] = std::move(impulses);
  return out;
}

// Every issue goes into details, while the error's own message, path and file come from the first
// one. With three issues the caller sees the first as the sentence and all three in the list.
error::ToolError refusal(const Rejection& rejection) {
  Value issues = Value::array();
  for (const auto& issue : rejection.issues) {
    Value record = Value::object();
    record["in"] = issue.file;
    record["path"] = optional_text(issue.path);
    record["message"] = issue.message;
    issues.push_back(std::move(record));
  }
  Value details = Value::object();
  details["app_refuses"] = true;
  details["issues"] = std::move(issues);
  // Handled before front() is used below, with a fixed sentence because there is no issue to
  // quote; details still carries the empty list.
  if (rejection.issues.empty()) {
    return error::ToolError::make("the library check refused the folder").with(std::move(details));
  }
  const Issue& first = rejection.issues.front();
  error::ToolError failure = error::ToolError::make(first.message);
  failure.path = first.path;
  failure.in = first.file;
  // with() can be called only on an rvalue, so the named error has to be moved.
  return std::move(failure).with(std::move(details));
}

}  // namespace vorn_mcp::library
