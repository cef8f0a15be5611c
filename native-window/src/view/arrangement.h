// A captured song's arrangement as the agent's tools read it, in a record of
// its own: the looper's publication, its notes, regions and document, the
// tracks' instruments, the tempo and the revision an edit is sent against.
// The lists are the capture's own, shared and never changed in place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/looper/document.h"
#include "core/src/looper/publication.h"
#include "core/src/looper/records.h"

namespace vorn_native_window::session {
struct CapturedLoop;
}

namespace vorn_native_window::view {

struct Arrangement {
  vorn_core::looper::Publication publication;
  std::shared_ptr<const std::vector<vorn_core::looper::DrawnNote>> notes;
  std::shared_ptr<const std::vector<vorn_core::looper::Region>> regions;
  std::shared_ptr<const std::optional<vorn_core::looper::Document>> document;
  // By track; none for a track that plays the player's instrument.
  std::shared_ptr<const std::array<std::optional<std::string>, 6>> instrument_ids;
  double tempo = 0.0;
  std::uint64_t revision = 0;
};

Arrangement arrangement(const session::CapturedLoop& captured);

}  // namespace vorn_native_window::view
