/*
 * Turns an instrument's macros into the controls a player can move, and the player's moves into
 * values saved with the track. `player_controls` decides which names exist, `moved_controls`
 * checks moves against that list and `controls_on_track` lays the saved values over the
 * instrument's defaults. Saved values count only while their instrument id equals the id passed
 * in.
 */
#include "sound-core/src/controls.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "instrument/src/compile/instrument.h"

namespace vorn_sound_core::controls {

namespace {

constexpr std::array<std::string_view, 5> names{"pad_x", "pad_y", "k1", "k2", "k3"};

// Two absent readouts are equal; an absent and a present one are not.
bool same_readout(const std::optional<vorn_instrument::compile::MacroReadout>& a,
                  const std::optional<vorn_instrument::compile::MacroReadout>& b) {
  if (!a || !b) return !a && !b;
  return a->from == b->from && a->to == b->to && a->exponential == b->exponential && a->unit == b->unit;
}

}  // namespace

bool operator==(const PlayerControl& a, const PlayerControl& b) {
  return a.value == b.value && a.default_value == b.default_value && a.name == b.name && a.label == b.label &&
         a.poles == b.poles && same_readout(a.readout, b.readout);
}

std::vector<PlayerControl> player_controls(const CompiledInstrument& instrument) {
  std::vector<PlayerControl> out;
  for (const std::string_view name : names) {
    auto m = std::find_if(instrument.macros.begin(), instrument.macros.end(),
                          [&](const auto& spec) { return spec.name == name; });
    if (m == instrument.macros.end()) continue;
    // Both values start at the macro's default, as the track's saved values are not known here.
    out.push_back(PlayerControl{m->name, m->label, m->poles, m->readout, m->default_value, m->default_value});
  }
  return out;
}

std::expected<vorn_core::loop_format::TrackControls, std::string> moved_controls(
    std::string_view id, const CompiledInstrument& instrument,
    const std::optional<vorn_core::loop_format::TrackControls>& saved,
    const std::vector<std::pair<std::string, double>>& moves) {
  const auto offered = player_controls(instrument);
  const std::string& who = instrument.metadata.name;
  if (offered.empty()) return std::unexpected(who + " has no pad or knobs.");
  vorn_core::loop_format::TrackControls out;
  if (saved && saved->instrument == id)
    out = *saved;
  else
    out.instrument = std::string(id);
  // Moves are applied in order to a local copy, so an error at the third discards the first two,
  // and the last of two moves of one name wins.
  for (const auto& [name, value] : moves) {
    const bool known = std::any_of(offered.begin(), offered.end(), [&](const auto& c) { return c.name == name; });
    if (!known) return std::unexpected(who + " has no control called " + name + ".");
    // Checked before the clamp, which would let NaN through. Infinities are refused too, while 1.3
    // becomes 1.0.
    if (!std::isfinite(value)) return std::unexpected(name + " is not a number.");
    out.values[name] = std::clamp(value, 0.0, 1.0);
  }
  return out;
}

ControlValues controls_on_track(std::string_view id, const CompiledInstrument& instrument,
                                const std::optional<vorn_core::loop_format::TrackControls>& saved) {
  // Starting from the defaults gives a value to macros the track has not saved.
  ControlValues set = instrument.default_controls();
  if (saved && saved->instrument == id)
    for (const auto& [name, value] : saved->values) (void)instrument.set_macro(set, name, value);
  return set;
}

}  // namespace vorn_sound_core::controls
