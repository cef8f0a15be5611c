// Songs with effect racks for the rack host's tests and benchmarks: a loaded
// one-note loop (so the host has a song document), racks made of Add-menu
// units, and a rack put straight into the song through the looper.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/loop_format/record.h"
#include "core/src/looper/looper.h"
#include "instrument/src/rack/unit.h"
#include "native-audio/src/control/host.h"

namespace vorn_test::host {

inline vorn_core::loop_format::LoopData one_note_loop(double length = 4) {
  namespace lf = vorn_core::loop_format;
  lf::LoopData loop;
  loop.version = 2;
  loop.length = length;
  lf::Layer layer;
  layer.notes.push_back(lf::LoopNote{1, 0, 1, 60, 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

inline vorn_base::Result<> load_song(vorn_native_audio::control::Host& host,
                                     vorn_core::loop_format::LoopData loop = one_note_loop()) {
  namespace lp = vorn_core::looper;
  auto loaded = host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}});
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->notice) return std::unexpected(*loaded->notice);
  return {};
}

// Add-menu units at their defaults, named apart as the menu names them.
inline vorn_core::loop_format::Rack rack_of(std::initializer_list<const char*> types) {
  std::vector<vorn_instrument::rack::Unit> units;
  for (const char* type : types) {
    std::vector<std::string> ids;
    for (const auto& u : units) ids.push_back(u.id);
    auto unit = vorn_instrument::rack::new_unit(type, ids);
    VORN_INVARIANT(unit.has_value(), "a menu type makes a unit");
    units.push_back(std::move(*unit));
  }
  vorn_core::loop_format::Rack rack;
  rack.units = vorn_native_audio::control::rack_host::from_format(units);
  return rack;
}

// Three amps, two springs, a reverb, a delay and a width: a strip's 160.
inline vorn_core::loop_format::Rack full_rack() {
  return rack_of({"amp", "amp", "amp", "spring", "spring", "reverb", "delay", "width"});
}

// Into the song as an edit of its own; the looper's answer.
inline vorn_base::Result<bool> put_rack(vorn_native_audio::control::Host& host,
                                        vorn_core::loop_format::RackStrip strip,
                                        std::optional<vorn_core::loop_format::Rack> rack) {
  namespace lp = vorn_core::looper;
  auto ran = host.loop_command(lp::Command::Rack{strip, std::move(rack), std::nullopt});
  if (!ran) return std::unexpected(ran.error());
  const auto* flag = std::get_if<lp::Response::Flag>(&ran->response.kind);
  return flag != nullptr && flag->value;
}

}  // namespace vorn_test::host
