/*
 * Resolves an instrument id to a `Choice`, trying built-in engine instruments before the custom
 * set, and gives the id back. One process-wide atomic switch changes how three piano ids resolve.
 */
#include "native-audio/src/instrument_choice/choice.h"

#include <atomic>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/set/ids.h"

namespace vorn_native_audio::instrument_choice {

namespace {
std::atomic<bool> recorded_piano{true};
}  // namespace

bool recorded_piano_allowed() noexcept { return recorded_piano.load(std::memory_order_relaxed); }
void synthesized_pianos_only() noexcept { recorded_piano.store(false, std::memory_order_relaxed); }

std::optional<Choice> Choice::from_id(std::string_view id) {
  // With the switch off, these ids become the custom instrument `migrate` names; without a
  // migration they go on to the usual lookup.
  if (!recorded_piano_allowed() && (id == "piano" || id == "lofi" || id == "bedroom-felt")) {
    if (const auto migration = vorn_instrument::suite::migrate(id)) return Choice(Custom{std::string(migration->suite_id)});
  }
  if (const auto builtin = vorn_dsp::instrument::from_id(id)) return Choice(Builtin{*builtin});
  if (vorn_instrument::set::valid_id(id) && !vorn_instrument::set::is_builtin(id))
    return Choice(Custom{std::string(id)});
  return std::nullopt;
}

std::string_view Choice::id() const noexcept {
  if (const auto* b = builtin()) return vorn_dsp::instrument::id(*b);
  // The view points into this `Choice`'s own string, so it must not outlive it.
  return *custom();
}

std::string Choice::debug_text() const {
  if (const auto* b = builtin()) return "Builtin(" + std::string(vorn_dsp::instrument::debug_name(*b)) + ")";
  return "Custom(\"" + *custom() + "\")";
}

}  // namespace vorn_native_audio::instrument_choice
