/*
 * Picks the answer by the type the host's result holds and moves its contents out.
 */
#include "native-window/src/view/recall.h"

#include <utility>

namespace vorn_native_window::view {

RecallAnswer recall_answer(session::RecallResult result) {
  namespace host = vorn_native_audio::control::recall_host;
  if (auto* review = std::get_if<vorn_core::recall::RecallView>(&result)) return std::move(*review);
  if (auto* midi = std::get_if<host::Midi>(&result)) {
    return RecalledMidi{std::move(midi->instrument), std::move(midi->phrase), midi->tempo};
  }
  // A result of any other type lands here, including one added to the variant later.
  return std::monostate{};
}

}  // namespace vorn_native_window::view
