/*
 * Turns the session's result of one edit into the page's answer, moving the clip and the selection
 * out of the result.
 */
#include "native-window/src/view/note_action.h"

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
    // An unlisted code gives no reason rather than a wrong one: 1 becomes Pass, 3 becomes none.
    default:
      return std::nullopt;
  }
}

}  // namespace

NoteActionAnswer note_action_answer(session::NoteActionResult result) {
  NoteActionAnswer out{.revision = result.revision,
                       .accepted = result.accepted,
                       .refusal = refusal_of(result.refusal),
                       .region = std::nullopt,
                       .selection = std::nullopt,
                       .clip = std::move(result.clip)};
  // Both fields stay none without an outcome, so an edit that touched no region (inner none) can
  // be told from one that had no outcome.
  if (result.outcome) {
    out.region = result.outcome->region;
    out.selection = std::move(result.outcome->selection);
  }
  return out;
}

}  // namespace vorn_native_window::view
