// The song-facing step of the MIDI export: which song tracks become which
// MIDI tracks, the drum part inside the exported span, and the file-name stem
// of a song. Pure; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "core/src/drum_machine/model.h"
#include "core/src/looper/document.h"
#include "core/src/looper/records.h"
#include "core/src/session/arrangement.h"
#include "core/src/session/midi.h"

namespace vorn_core::session::song_midi {

// Made per song track by the caller.
struct TrackMidi {
  std::string instrument_id;  // a catalog id
  std::optional<std::string> display_name;  // of a custom instrument behind the id
};

using KitName = std::function<std::string(std::string_view)>;

vorn_base::Result<MidiOptions> song_midi_options(const looper::Publication& publication,
                                                 const looper::Document* document,
                                                 const std::vector<TrackMidi>& tracks, const KitName& kit_name,
                                                 double bpm, std::string name);

// The machine's hits in 0..span, those just outside it wrapped in.
arrangement::DrumPart drum_part(double span, const drum_machine::DrumMachine& machine, std::string kit_name);

std::string file_stem(std::string_view name);

}  // namespace vorn_core::session::song_midi
