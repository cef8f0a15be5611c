/*
 * Copies fields of a capture's snapshot into an Arrangement; the shared pointers are copied, not
 * the lists behind them.
 */
#include "native-window/src/view/arrangement.h"

#include <type_traits>

#include "native-window/src/session/captures.h"

namespace vorn_native_window::view {

// Arrangement spells this type out with a literal 6, so a change on the looper's side stops the
// build here.
static_assert(std::is_same_v<decltype(Arrangement::instrument_ids),
                             decltype(LoopSnapshot::instrument_ids)>);

Arrangement arrangement(const session::CapturedLoop& captured) {
  const auto& s = captured.snapshot;
  return {.publication = s.publication,
          .notes = s.notes,
          .regions = s.regions,
          .document = s.document,
          .instrument_ids = s.instrument_ids,
          .tempo = s.tempo,
          .revision = s.revision};
}

}  // namespace vorn_native_window::view
