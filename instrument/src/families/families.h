// The voice family catalog agents read before they write a definition: which
// families the compiler renders, the shipped instruments of each, what each
// source type holds and each family's rules. The rules are not kept here:
// each family's worked example is compiled with one fault at a time and the
// compiler's refusals are read back, so the catalog always agrees with the
// compiler of the same build. Pure; allocates; every call compiles afresh.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/error.h"

namespace vorn_instrument::families {

// The made-up type the probes add.
inline constexpr std::string_view probe_value = "zzz-probe";

// The compiler's refusal of `document` written as compact JSON, or nothing
// when it compiles.
std::optional<error::DefinitionError> refusal(const vorn_base::json::Value& document);

// A refusal's list of allowed values, and the remark in parentheses after it.
struct Choices {
  std::vector<std::string> items;
  std::string remark;
};
// Nothing when the message lists no choices, when the remark says no family
// renders the value, or when the list is the whole source or chain block set
// without a remark (that says nothing of one family).
std::optional<Choices> choices(std::string_view message);
// The rule a refusal states, or nothing when it only refuses the probe value.
std::optional<std::string> rule(std::string_view message);

// The family entry of `family` (its lower-case name), from its shipped ids and
// its worked example.
vorn_base::json::Value probe(std::string_view family, std::span<const std::string> examples,
                             const vorn_base::json::Value& example);

// The whole catalog: "families", "sources", "layout", "note".
vorn_base::json::Value voice_families();

}  // namespace vorn_instrument::families
