// How each of the six tracks plays its instrument, and the player controls
// (pad and knobs) a track stores for a custom instrument. One installed
// custom instrument has one plan chain in the renderer, shared by every
// track that plays it: the track that leads it decides its controls, and
// the other tracks playing it run their own copy of its chain.
//
// Control thread only, as methods of the host (player_controls.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/src/looper/document.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/instrument_fwd.h"
#include "native-audio/src/control/custom_host.h"
#include "native-audio/src/control/instrument_host.h"

namespace vorn_native_audio::control::player_controls {

enum class PlayKind : std::uint8_t {
  Plain = 0,     // as it is: no own character, no rack units
  OwnSound = 1,  // an own character, or rack units on an instrument without a chain
  Separate = 2,  // its own copy of the instrument's chain
  Audio = 3,
};

struct TrackPlay {
  instrument_host::Choice choice;
  PlayKind play_kind = PlayKind::Plain;
  friend bool operator==(const TrackPlay&, const TrackPlay&) = default;
};

using TrackPlays = std::array<TrackPlay, 6>;

struct TrackDefinition {
  instrument_host::Choice choice;
  std::shared_ptr<const vorn_instrument::compile::CompiledInstrument> definition;  // a compiled custom's, or null
};

// The legacy built-in slot and its stored sound as they stood when the
// player was opened on the slot's successor, to put back afterwards.
struct SuiteOpening {
  std::size_t slot = 0;
  std::optional<SoundSettings> sound;
};

// The migration of a legacy id whose successor is installed.
std::optional<vorn_instrument::suite::Migration> installed_migration(std::string_view id,
                                                                     const custom_host::Instruments& customs);
// Moves every track of the document whose instrument has an installed
// successor onto it, with the successor's presets as the track's controls;
// true when a track changed.
bool migrate_document(vorn_core::looper::Document& document, const custom_host::Instruments& customs);

inline constexpr const char* no_controls = "This instrument has no pad or knobs.";
inline constexpr const char* live_queue_full = "Control queue full; the held notes keep their sound.";

}  // namespace vorn_native_audio::control::player_controls
