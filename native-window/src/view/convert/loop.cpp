/*
 * Moves the looper's published record into the view's own; the plain numbers and flags are simply
 * copied.
 */
#include "native-window/src/view/convert/loop.h"

#include <utility>

namespace vorn_native_window::view {

// Per-track data is handed over whole, so both sides must count the same tracks.
static_assert(loop_tracks == vorn_native_audio::control::loop_host::tracks);

// The tracks' instruments stay with the host: the layers above read the
// tracks' instrument ids.
LoopSnapshot own(vorn_native_audio::control::loop_host::LoopSnapshot snapshot) {
  // The designated names must follow the order in which LoopSnapshot declares them. A member left
  // out here would compile and quietly keep its default.
  return {.publication = std::move(snapshot.publication),
          .notes = std::move(snapshot.notes),
          .pass_notes = std::move(snapshot.pass_notes),
          .regions = std::move(snapshot.regions),
          .document = std::move(snapshot.document),
          .instrument_ids = std::move(snapshot.instrument_ids),
          .takes = std::move(snapshot.takes),
          .position = snapshot.position,
          .tempo = snapshot.tempo,
          .revision = snapshot.revision,
          .quantize = snapshot.quantize,
          .answered = snapshot.answered,
          .can_undo = snapshot.can_undo,
          .can_redo = snapshot.can_redo};
}

}  // namespace vorn_native_window::view
