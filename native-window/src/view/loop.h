// The looper as the layers above the session read it, in a record of its
// own: what the host last published of the loop, its lists and document
// shared and never changed in place, so a copy on another thread keeps
// reading the lists it was made with. Converted once where the session meets
// the host (`convert/loop.h`), sharing the lists rather than copying them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/looper/document.h"
#include "core/src/looper/records.h"

namespace vorn_native_window::session {
struct Status;
}

namespace vorn_native_window::view {

inline constexpr std::size_t loop_tracks = 6;

template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;
using TrackInstrumentIds = std::array<std::optional<std::string>, loop_tracks>;
using TrackTakes = std::array<std::vector<vorn_core::looper::TakeGroup>, loop_tracks>;

struct LoopSnapshot {
  vorn_core::looper::Publication publication;
  SharedList<vorn_core::looper::DrawnNote> notes;
  SharedList<vorn_core::looper::DrawnNote> pass_notes;
  SharedList<vorn_core::looper::Region> regions;
  std::shared_ptr<const std::optional<vorn_core::looper::Document>> document;
  std::shared_ptr<const TrackInstrumentIds> instrument_ids;
  std::shared_ptr<const TrackTakes> takes;
  double position = 0.0;
  double tempo = 0.0;
  std::uint64_t revision = 0;
  std::array<double, loop_tracks> quantize{};
  std::uint32_t answered = 0;
  bool can_undo = false;
  bool can_redo = false;
};

// None while the status carries no host view or the looper has not published.
std::optional<LoopSnapshot> loop_of(const session::Status& status);

}  // namespace vorn_native_window::view
