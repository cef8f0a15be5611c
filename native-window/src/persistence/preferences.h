// Small services of persistence that the rest of the application uses too:
// the default data folder, reading a stored preferences document into music
// settings, and the public document of the open arrangement. Pure apart from
// reading the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/loop_format/record.h"
#include "core/src/looper/document.h"
#include "core/src/music_settings/music_settings.h"

namespace vorn_native_window::persistence {

using vorn_base::Result;
using Value = vorn_base::json::Value;
using vorn_core::music_settings::MusicSettings;

// data_home($HOME)/VORN; none without HOME.
std::optional<std::filesystem::path> default_directory();

// The accepted preset name of an instrument id: "piano" for "vorn-piano",
// "rhodes" for "vorn-electric-piano", and so on; none for any other id.
std::optional<std::string> preset_for(std::string_view instrument_id);
bool accepted_choice(std::string_view choice) noexcept;

struct Preferences {
  MusicSettings settings;
  std::optional<std::string> notice;  // names the members that fell back
};
Result<Preferences> read_preferences(const Value& stored, const MusicSettings& defaults);

Result<vorn_core::loop_format::LoopData> public_loop_document(const vorn_core::looper::Document& document);

}  // namespace vorn_native_window::persistence
