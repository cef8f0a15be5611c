// What a recall request answers, in records of its own: the review the page
// shows, or a phrase to save as a MIDI file (answers.h reads it).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "core/src/recall/memory.h"
#include "core/src/recall/records.h"

namespace vorn_native_window::view {

struct RecalledMidi {
  std::string instrument;  // the name the file gives its track
  std::shared_ptr<const vorn_core::recall::Phrase> phrase;
  double tempo = 0.0;
};

// Nothing to show (a kept or auditioned phrase), the review, or a phrase to save.
using RecallAnswer = std::variant<std::monostate, vorn_core::recall::RecallView, RecalledMidi>;

}  // namespace vorn_native_window::view
