// The player's pad (an x and a y) and three knobs: the five macros named
// "pad_x", "pad_y", "k1", "k2" and "k3" that an instrument may offer, moved
// per track and stored with the song as the track's saved control values.
// Control thread only; everything here allocates.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/loop_format/record.h"
#include "instrument/src/compile/control_values.h"
#include "instrument/src/compile/instrument_fwd.h"
#include "instrument/src/compile/macro.h"

namespace vorn_sound_core::controls {

using vorn_instrument::compile::CompiledInstrument;
using vorn_instrument::compile::ControlValues;

struct PlayerControl {
  std::string name;
  std::string label;
  std::optional<std::pair<std::string, std::string>> poles;
  std::optional<vorn_instrument::compile::MacroReadout> readout;
  double value = 0;
  double default_value = 0;

  friend bool operator==(const PlayerControl& a, const PlayerControl& b);
};

// The player controls the instrument has macros for, in pad-then-knob order.
std::vector<PlayerControl> player_controls(const CompiledInstrument& instrument);

// The saved values with the moves applied (each clamped to 0..1); values saved
// for another instrument are dropped. A refused move changes nothing.
std::expected<vorn_core::loop_format::TrackControls, std::string> moved_controls(
    std::string_view id, const CompiledInstrument& instrument,
    const std::optional<vorn_core::loop_format::TrackControls>& saved,
    const std::vector<std::pair<std::string, double>>& moves);

// The instrument's control set with the track's saved values for it applied;
// names or values the instrument refuses are skipped.
ControlValues controls_on_track(std::string_view id, const CompiledInstrument& instrument,
                                const std::optional<vorn_core::loop_format::TrackControls>& saved);

}  // namespace vorn_sound_core::controls
