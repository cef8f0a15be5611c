// An arrangement load as it travels to `vorn-control`: the song document
// read and prepared on the asking thread, the load's generation, the guard
// that says which arrangement it may replace, and the one-slot answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/looper/document.h"
#include "dsp/blocks/src/piano/key.h"
#include "native-audio/src/control/custom_host.h"
#include "native-audio/src/control/instrument_host.h"
#include "native-audio/src/control/loop_host/host.h"
#include "native-window/src/view/instrument_set.h"
#include "platform/src/reply.h"

namespace vorn_native_window::loop_load {

using vorn_native_audio::control::loop_host::LoopLoadGuard;
using vorn_native_audio::control::loop_host::LoopLoadReceipt;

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
  std::vector<vorn_dsp::piano::Key> keys;
  std::optional<vorn_base::json::Value> mix;

  // On the asking thread: checks the tempo and the size, reads the document
  // as a six-track loop and names the piano samples it needs, its tracks
  // without an instrument of their own playing `choice`. Once the suite has
  // taken over (`suite_adopted`), the keys are those of the song as the
  // load will move it onto the suite.
  static vorn_base::Result<Prepared> read(const vorn_base::json::Value& value,
                                          const vorn_native_audio::control::instrument_host::Choice& choice,
                                          std::uint32_t sample_rate,
                                          const vorn_native_audio::control::custom_host::Instruments& instruments,
                                          double tempo, bool suite_adopted = false);
  static vorn_base::Result<Prepared> read(const vorn_base::json::Value& value,
                                          const vorn_native_audio::control::instrument_host::Choice& choice,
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
