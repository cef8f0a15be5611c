// Noise stripping: an agent's capture adds no hiss, hum, rumble or crackle
// unless the person asks for it, so the fitted noise blocks come out and the
// report says so row by row.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/src/json.h"
#include "mcp/src/text.h"
#include "mcp/src/treatment/treatment.h"

namespace vorn_mcp::treatment {

namespace json = vorn_base::json;
namespace fit = vorn_instrument_lab::capture::fit;

namespace {

// Loudest hiss, hum or rumble that still counts as silent in a noise_floor block: -119.0 is
// silent, -118.5 is named in the report. Crackle is compared with 0 instead.
constexpr double floor_threshold_db = -119.0;
// Equal to the level quiet_chain writes into a tape block, so a second pass over the same chain
// finds nothing left to change.
constexpr double tape_threshold_db = -120.0;
constexpr std::string_view not_added = "no noise is added unless include_noise is true";

// A member counts as noise unless it is a number at or below the threshold;
// JSON null counts as absent.
bool sounds(const Value& block, std::string_view key, double threshold) {
  const Value* member = json::find(block, key);
  if (member == nullptr || member->is_null()) return false;
  const auto number = json::as_f64(*member);
  return !number || *number > threshold;
}

bool is_type(const Value& block, std::string_view type) { return json::find_str(block, "type") == type; }

}  // namespace

// Works in two passes: the first rebuilds the chain without its noise_floor blocks, the second
// lowers the hiss of the tape blocks that remain. The sentences therefore list floors before
// tapes, whatever their order in the chain.
std::vector<std::string> quiet_chain(Value& chain, std::string_view field) {
  std::vector<std::string> texts;
  if (!chain.is_array()) return texts;
  Value kept = Value::array();
  for (Value& block : chain) {
    if (!is_type(block, "noise_floor")) {
      kept.push_back(std::move(block));
      continue;
    }
    // Removal does not depend on the levels: a floor with no sounding source goes too, reported as
    // silent.
    std::vector<std::string> sources;
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> floor_sources = {
        {{"hiss_db", "hiss"}, {"hum_db", "hum"}, {"rumble_db", "rumble"}, {"crackle", "crackle"}}};
    for (const auto& [key, name] : floor_sources)
      if (sounds(block, key, key == "crackle" ? 0.0 : floor_threshold_db)) sources.emplace_back(name);
    texts.push_back("the " + std::string(field) + "'s noise floor (" +
                    (sources.empty() ? std::string("silent") : joined(sources, ", ")) + "): " +
                    std::string(not_added));
  }
  // The kept blocks were moved out of the old array, so they must be put back before the tape pass
  // reads the chain.
  chain = std::move(kept);
  for (Value& block : chain) {
    if (!is_type(block, "tape")) continue;
    const Value* hiss = json::find(block, "hiss_db");
    // Unlike in sounds(), a missing or null level is not taken as silence: the block gets an
    // explicit -120 and the sentence gives the old value as null.
    const bool absent = hiss == nullptr || hiss->is_null();
    const auto number = absent ? std::nullopt : json::as_f64(*hiss);
    if (!absent && number && *number <= tape_threshold_db) continue;
    const std::string old = absent ? "null" : json::dump(*hiss);
    texts.push_back("the " + std::string(field) + "'s tape hiss (" + old + "): set to -120 dB; " +
                    std::string(not_added));
    json::set(block, "hiss_db", Value(std::int64_t{-120}));
  }
  return texts;
}

std::vector<std::string> strip_noise(fit::CaptureResult& result) {
  std::vector<std::string> texts;
  // Returns a pointer into the character itself, so that quiet_chain edits it in place.
  auto chain_of = [](Value& character) -> Value* {
    return character.is_object() && character.contains("chain") ? &character["chain"] : nullptr;
  };
  for (auto [character, field] : {std::pair{&result.attitude, "attitude"}, {&result.environment, "environment"}}) {
    if (Value* chain = chain_of(*character)) {
      for (std::string& t : quiet_chain(*chain, field)) texts.push_back(std::move(t));
    }
  }
  if (result.definition && result.definition->is_object()) {
    for (const char* field : {"attitude", "environment"}) {
      Value* section = result.definition->contains(field) ? &(*result.definition)[field] : nullptr;
      Value* chain = section ? chain_of(*section) : nullptr;
      if (chain == nullptr || !chain->is_array()) continue;
      const auto found = quiet_chain(*chain, field);
      // A section whose chain was empty beforehand yields no findings and stays; one emptied by
      // the removal is dropped whole below.
      if (found.empty()) continue;
      if (chain->empty()) json::swap_remove(*result.definition, field);
      // The definition can repeat the blocks of the characters handled above; an identical
      // sentence is listed once.
      for (const std::string& t : found)
        if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    }
  }
  if (result.instrument && !result.instrument->zones.empty())
    texts.emplace_back("the samples themselves still carry whatever floor the recording had between and under its notes");
  for (fit::report::Entry& entry : result.fit.entries) {
    std::string lower = entry.quantity;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool noise = lower.find("hiss") != std::string::npos || lower.find("hum") != std::string::npos ||
                       lower.find("crackle") != std::string::npos || lower.find("noise") != std::string::npos;
    if (!noise) continue;
    // The numbers are cleared with the status, so a row marked not reproduced carries no fitted
    // value or error. This happens to each matching row, whether or not a block was removed above.
    entry.fitted.reset();
    entry.remeasured.reset();
    entry.error.reset();
    entry.status = fit::report::Status::not_reproduced;
    entry.note = "left out: " + std::string(not_added);
  }
  return texts;
}

}  // namespace vorn_mcp::treatment
