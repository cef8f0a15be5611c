// The drum machine document: the JSON object under "drums" in loop and song
// documents and the "machine" of the drum state the page receives.
//
// Written with keys in a fixed order, optional and neutral values left out,
// floats in their shortest round-trip form (whole values keep ".0", non-finite
// ones are null). The text writer and the value writer share one walk, so they
// always agree. Read tolerantly by the `read` functions of the records
// (model.h); the readers here for conditions, modes and quantize texts are
// strict, for edit commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "core/src/drum_machine/model.h"
#include "core/src/strict/strict.h"

namespace vorn_core::drum_machine {

std::string_view mode_text(Mode mode) noexcept;
std::string_view quantize_text(Quantize quantize) noexcept;
strict::Read<Mode> read_mode(const vorn_base::json::Value& value);
strict::Read<Quantize> read_quantize(const vorn_base::json::Value& value);

// Strict: an object tagged by "kind" or an array [kind, a, b]. Does not check
// the ranges of a and b.
strict::Read<Condition> read_condition(const vorn_base::json::Value& value);
// "Always", "Ratio(1, 2)", …
std::string debug_text(const Condition& condition);

// The steps of "setLaneSteps": tolerant per element, sorted, first of a
// position wins; an error only when the value is not an array.
strict::Read<std::vector<Step>> read_steps(const vorn_base::json::Value& value);
// The pattern of "paste": an object without "slot" reads as slot 0.
strict::Read<Pattern> parse_pattern(const vorn_base::json::Value& value);
// A stored pad sample object; none when it does not make a valid sample.
std::optional<PadSample> read_pad_sample(const vorn_base::json::Value& value);
std::optional<KitSource> read_kit_source(const vorn_base::json::Value& value);

// The machine's document, null when there is none.
void write_text(std::string& out, const DrumMachine* machine);
// The same as a map entry: "key":document.
void write_entry(std::string& out, std::string_view key, const DrumMachine* machine);
vorn_base::json::Value write_value(const DrumMachine* machine);

// The records alone, in the same forms.
std::string to_text(const Pattern& pattern);
std::string to_text(const Condition& condition);
std::string to_text(const Voice& voice);
std::string to_text(const PadSample& sample);
std::string to_text(const KitSource& source);
std::string to_text(const KitVoice& voice);
std::string to_text(const KitSound& sound);
vorn_base::json::Value to_value(const Pattern& pattern);
vorn_base::json::Value to_value(const Condition& condition);
vorn_base::json::Value to_value(const Voice& voice);
vorn_base::json::Value to_value(const PadSample& sample);
vorn_base::json::Value to_value(const KitSource& source);
vorn_base::json::Value to_value(const KitVoice& voice);
vorn_base::json::Value to_value(const KitSound& sound);

}  // namespace vorn_core::drum_machine
