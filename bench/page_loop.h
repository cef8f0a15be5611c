// A loop as the page receives it, of `notes` notes spread over the six
// tracks, for the benchmarks that write or compare the page's records, and
// the same notes as the session's shared loop snapshot.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-protocol/src/state/music.h"
#include "native-audio/src/control/loop_host/host.h"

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

inline vorn_native_audio::control::loop_host::LoopSnapshot loop_snapshot(std::size_t notes) {
  namespace loop_host = vorn_native_audio::control::loop_host;
  loop_host::LoopSnapshot l;
  l.revision = 7;
  l.notes = std::make_shared<const std::vector<vorn_core::looper::DrawnNote>>(page_loop(notes).notes);
  l.pass_notes = std::make_shared<const std::vector<vorn_core::looper::DrawnNote>>();
  l.regions = std::make_shared<const std::vector<vorn_core::looper::Region>>();
  l.takes = std::make_shared<const loop_host::TrackTakes>();
  l.document = std::make_shared<const std::optional<vorn_core::looper::Document>>();
  l.instrument_ids = std::make_shared<const loop_host::TrackInstrumentIds>();
  return l;
}

}  // namespace vorn_bench
