/*
 * Reads a stored preferences value into music settings, replacing an instrument outside the
 * accepted names with the default one and reporting that in the notice. The same accepted names
 * limit which preset an instrument id can map to.
 */
#include "native-window/src/persistence/preferences.h"

#include <algorithm>
#include <array>

#include "core/src/song_control/public_document.h"
#include "platform/src/folders.h"

namespace vorn_native_window::persistence {

namespace {

struct Preset {
  std::string_view name;
  std::string_view instrument;
};

// Row order matters: preset_for reads the plain piano at index 2, and for other ids the first
// accepted row wins, so "vorn-bells" gives "vibraphone" and not "glass".
constexpr std::array<Preset, 13> presets = {{
    {"lofi", "vorn-piano"},
    {"bedroom-felt", "vorn-piano"},
    {"piano", "vorn-piano"},
    {"rhodes", "vorn-electric-piano"},
    {"soul-suitcase", "vorn-electric-piano"},
    {"wurlitzer", "vorn-electric-piano"},
    {"organ", "vorn-organ"},
    {"funk-clav", "vorn-clav"},
    {"vibraphone", "vorn-bells"},
    {"glass", "vorn-bells"},
    {"ice", "vorn-bells"},
    {"dream-glass", "vorn-bells"},
    {"waves", "vorn-waves"},
}};

// A preset missing here is skipped by preset_for; "funk-clav" is the one row for "vorn-clav", so
// that id yields none.
constexpr std::array<std::string_view, 9> choices = {"ice",   "lofi",  "glass",  "waves",     "organ",
                                                     "piano", "rhodes", "wurlitzer", "vibraphone"};

}  // namespace

std::optional<std::filesystem::path> default_directory() {
  auto home = vorn_platform::home_folder();
  if (!home) return std::nullopt;
  return vorn_platform::data_home(*home) / "VORN";
}

bool accepted_choice(std::string_view choice) noexcept {
  return std::find(choices.begin(), choices.end(), choice) != choices.end();
}

std::optional<std::string> preset_for(std::string_view instrument_id) {
  // "piano" first, so the piano id reads as the plain piano preset.
  if (instrument_id == presets[2].instrument) return std::string(presets[2].name);
  for (const Preset& preset : presets) {
    if (preset.instrument == instrument_id && accepted_choice(preset.name)) return std::string(preset.name);
  }
  return std::nullopt;
}

Result<Preferences> read_preferences(const Value& stored, const MusicSettings& defaults) {
  auto read = MusicSettings::read_with(stored, defaults, [](std::string_view id) { return preset_for(id); });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!accepted_choice(read->settings.instrument)) {
    // The default is taken as given, without its own check against the accepted names.
    read->settings.instrument = defaults.instrument;
    // The reader may have listed the instrument already; this keeps it from being listed twice.
    if (std::find(read->problems.begin(), read->problems.end(), "instrument") == read->problems.end()) {
      read->problems.emplace_back("instrument");
    }
  }
  // Built after the instrument check, so a fallback made there is included.
  auto notice = read->notice();
  return Preferences{std::move(read->settings), std::move(notice)};
}

Result<vorn_core::loop_format::LoopData> public_loop_document(const vorn_core::looper::Document& document) {
  return vorn_core::song_control::public_document(document);
}

}  // namespace vorn_native_window::persistence
