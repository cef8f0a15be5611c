// A loop as the page receives it, of `notes` notes spread over the six
// tracks, for the benchmarks that write or compare the page's records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "desktop-protocol/src/state/music.h"

namespace vorn_bench {

inline vorn_desktop_protocol::LoopData page_loop(std::size_t notes) {
  vorn_desktop_protocol::LoopData l;
  l.revision = 7;
  l.notes.resize(notes);
  for (std::size_t i = 0; i < notes; ++i) {
    auto& n = l.notes[i];
    n.id = static_cast<double>(i);
    n.beat = static_cast<double>(i) * 0.25;
    n.duration = 0.2;
    n.midi = 36.0 + static_cast<double>(i % 48);
    n.velocity = 0.75;
    n.track = i % 6;
  }
  l.instruments = {std::string("keys"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return l;
}

}  // namespace vorn_bench
