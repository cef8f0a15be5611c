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
#include "native-window/src/session/seams.h"
#include "platform/src/reply.h"

namespace vorn_native_window::loop_load {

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
  // The piano sample keys (key, velocity) the document needs.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> keys;
  std::optional<vorn_base::json::Value> mix;

  // On the asking thread: checks the tempo and the size and reads the
  // document as a six-track loop.
  static vorn_base::Result<Prepared> read(const vorn_base::json::Value& value, double tempo);
};

struct Request {
  std::uint64_t generation = 0;
  Prepared prepared;
  session::seam::LoopLoadGuard guard;
  vorn_platform::ReplySender<vorn_base::Result<session::seam::LoopLoadReceipt>> reply;
};

}  // namespace vorn_native_window::loop_load
