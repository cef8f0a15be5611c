// The song an offline render plays, and what the session lends it.
//
// A `Song` owns everything it holds (document, settings, instrument, tempo,
// range): nothing in it refers back to the live session, so the live looper,
// mixer and instruments go on while it renders. A bounce consumes its song;
// exporters that run several bounces clone it once per bounce.
//
// Pure values; any thread. `Setup` is borrowed by the render and only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/looper/document.h"
#include "core/src/music_settings/music_settings.h"
#include "native-audio/src/control/custom_host.h"
#include "native-audio/src/control/instrument_host.h"
#include "native-audio/src/control/loop_host/host.h"
#include "native-audio/src/library/paths.h"

namespace vorn_native_audio::bounce::song {

inline constexpr const char* invalid_file_text = "This song's file is invalid or unsupported.";
inline constexpr const char* empty_saved_text = "This song is empty: record something first.";
inline constexpr const char* recording_text = "Stop recording before exporting.";
inline constexpr const char* empty_session_text = "Record something before exporting.";
inline constexpr const char* outside_range_text = "Choose a range inside the current song.";

// The loop format's track count every song reader uses.
inline constexpr std::size_t track_count = 6;
// Beats per bar of every end a song asks its document for.
inline constexpr double bar_beats = 4.0;

using Choice = control::instrument_host::Choice;

struct Song {
  vorn_core::looper::Document document;
  std::optional<std::pair<double, double>> range;
  vorn_core::music_settings::MusicSettings settings;
  Choice instrument;
  double bpm = 120.0;

  static vorn_base::Result<Song> from_saved(const vorn_base::json::Value& saved,
                                           const control::loop_host::LoopSnapshot& live,
                                           vorn_core::music_settings::MusicSettings settings, Choice instrument);
  static vorn_base::Result<Song> from_session(const control::loop_host::LoopSnapshot& live,
                                             vorn_core::music_settings::MusicSettings settings, Choice instrument);
  // At least one beat, from beat 0 or later, ending inside the document;
  // otherwise the song is left as it was.
  vorn_base::Result<void> select_range(std::pair<double, double> range);
  // The settings with a saved song mix applied; null or no mix changes nothing.
  Song with_saved_mix(const vorn_base::json::Value& mix) &&;
  double midi_beats() const { return document.midi_end(bar_beats); }
  double music_beats() const { return document.music_end(bar_beats, true); }
};

struct Setup {
  std::optional<std::uint64_t> clip_budget;
  std::optional<library::Paths> library;
  std::optional<std::filesystem::path> audio;
  control::custom_host::Instruments instruments = control::custom_host::Instruments::create();
  std::uint32_t sample_rate = 48000;
};

// The ids a render must install from the custom or library tables: the
// suite and custom instruments the note layers' tracks name, once each, in
// the order first seen, spelt as the document spells them.
std::vector<std::string> custom_ids(const vorn_core::looper::Document& document);

// What a render of the tool server needs of the host, without building one:
// the settings a song without stored preferences is read over, the library
// folder's paths, and the switch that keeps every piano of the process on the
// synthesized engines.
vorn_core::music_settings::MusicSettings default_settings();
library::Paths library_under(std::filesystem::path root);
void synthesized_pianos_only() noexcept;

}  // namespace vorn_native_audio::bounce::song
