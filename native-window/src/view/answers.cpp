/*
 * Turns two host results into view records, taking each by value so that what they hold can be
 * moved out instead of copied. A note action keeps its accepted flag beside the mapped refusal,
 * and a recall becomes whichever kind of answer the host's variant holds.
 */
#include "native-window/src/view/answers.h"

#include <utility>

namespace vorn_native_window::view {

namespace {

std::optional<NoteRefusal> refusal_of(std::uint8_t code) {
  switch (code) {
    case 0:
      return NoteRefusal::Revision;
    case 1:
      return NoteRefusal::Pass;
    case 2:
      return NoteRefusal::Engine;
    default:
      return std::nullopt;
  }
}

}  // namespace

NoteActionAnswer note_action_answer(vorn_native_audio::control::loop_host::NoteActionResult result) {
  NoteActionAnswer out{.revision = result.revision,
                       .accepted = result.accepted,
                       .refusal = refusal_of(result.refusal),
                       .region = std::nullopt,
                       .selection = std::nullopt,
                       .clip = std::move(result.clip)};
  // Region and selection stay nullopt when the host sent no outcome.
  if (result.outcome) {
    out.region = result.outcome->region;
    out.selection = std::move(result.outcome->selection);
  }
  return out;
}

RecallAnswer recall_answer(vorn_native_audio::control::recall_host::RecallResult result) {
  namespace host = vorn_native_audio::control::recall_host;
  if (auto* review = std::get_if<vorn_core::recall::RecallView>(&result)) return std::move(*review);
  if (auto* midi = std::get_if<host::Midi>(&result)) {
    return RecalledMidi{std::move(midi->instrument), std::move(midi->phrase), midi->tempo};
  }
  // Every other alternative ends here as the empty answer, so one added to the host's result would
  // still compile and read as nothing recalled.
  return std::monostate{};
}

}  // namespace vorn_native_window::view
