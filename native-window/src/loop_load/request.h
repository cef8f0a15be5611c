// An arrangement load as it travels to `vorn-control`: the song document
// read and prepared on the asking thread, the load's generation, the guard
// that says which arrangement it may replace, and the one-slot answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/looper/document.h"
#include "native-window/src/view/choice.h"
#include "native-window/src/view/instrument_set.h"
#include "platform/src/reply.h"

namespace vorn_native_window::loop_load {

// Which arrangement a load may replace: the loop's revision and the music
// settings' revision its caller read.
struct LoopLoadGuard {
  std::uint64_t revision = 0;
  std::uint64_t settings_revision = 0;
  friend bool operator==(const LoopLoadGuard&, const LoopLoadGuard&) = default;
};

// The answer of a finished swap: the pair that guards the loader's next step,
// the loop's tempo, and what failed after the swap had happened (the swap
// stands; the session shows the text).
struct LoopLoadReceipt {
  std::uint64_t revision = 0;
  std::uint64_t settings_revision = 0;
  double tempo = 0.0;
  std::optional<std::string> notice;
  friend bool operator==(const LoopLoadReceipt&, const LoopLoadReceipt&) = default;
};

// One piano sample a document plays: its root key (0: none) and velocity layer.
struct PianoKey {
  std::uint8_t root = 0;
  std::uint8_t layer = 0;
  friend bool operator==(const PianoKey&, const PianoKey&) = default;
};

inline constexpr double lowest_tempo = 40.0;
inline constexpr double highest_tempo = 220.0;
inline constexpr std::size_t largest_document = 16'777'216;
inline constexpr std::string_view invalid_tempo = "Invalid arrangement tempo.";
inline constexpr std::string_view too_large = "This arrangement exceeds the native file size limit.";
inline constexpr std::string_view invalid_document = "This arrangement is invalid or unsupported.";

// A song document read for loading; empty (no document, tempo 0) clears
// the arrangement.
struct Prepared {
  std::optional<vorn_core::looper::Document> document;
  double tempo = 0.0;
  // The piano samples the document needs.
  std::vector<PianoKey> keys;
  std::optional<vorn_base::json::Value> mix;

  // On the asking thread: checks the tempo and the size, reads the document
  // as a six-track loop and names the piano samples it needs, its tracks
  // without an instrument of their own playing `choice`. Once the suite has
  // taken over (`suite_adopted`), the keys are those of the song as the
  // load will move it onto the suite.
  static vorn_base::Result<Prepared> read(const vorn_base::json::Value& value, const view::Choice& choice,
                                          std::uint32_t sample_rate, const view::InstrumentSet& instruments,
                                          double tempo, bool suite_adopted = false);
};

struct Request {
  std::uint64_t generation = 0;
  Prepared prepared;
  LoopLoadGuard guard;
  vorn_platform::ReplySender<vorn_base::Result<LoopLoadReceipt>> reply;
};

}  // namespace vorn_native_window::loop_load
