/*
 * Converts an instrument choice between the view's record, a kind with an id, and the host's.
 * Parsing an id and printing debug text both go through the host's type, so the view keeps no
 * rules of its own for them.
 */
#include "native-window/src/view/convert/choice.h"

#include "base/src/invariant.h"
#include "dsp/voices/src/instrument.h"

namespace vorn_native_window::view {

namespace choice_host = vorn_native_audio::instrument_choice;

Choice own(const choice_host::Choice& choice) {
  if (const auto* custom = choice.custom()) return Choice(Choice::Kind::Custom, *custom);
  return Choice(Choice::Kind::Builtin, std::string(choice.id()));
}

choice_host::Choice host_of(const Choice& choice) {
  if (const auto* custom = choice.custom()) return choice_host::Custom{*custom};
  // The view keeps no enum, so it is looked up again from the id. A default Choice never went
  // through own, so its "glass" has to resolve here as well.
  const auto builtin = vorn_dsp::instrument::from_id(choice.id());
  VORN_INVARIANT(builtin.has_value(), "a built-in choice is made only from a built-in's id");
  return choice_host::Builtin{*builtin};
}

std::optional<Choice> Choice::from_id(std::string_view id) {
  const auto parsed = choice_host::Choice::from_id(id);
  if (!parsed) return std::nullopt;
  return own(*parsed);
}

std::string Choice::debug_text() const { return host_of(*this).debug_text(); }

}  // namespace vorn_native_window::view
