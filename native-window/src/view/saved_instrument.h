// A saved sound installed as a new instrument of the user's library, for the
// layers above the session: blocking file work for a worker thread. The sound
// the session answers with is the host's plain record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "native-audio/src/control/sound/save_sound.h"

namespace vorn_native_window::view {

using vorn_native_audio::control::sound::save_sound::SavedSound;

struct SavedInstrument {
  std::string id;    // also the folder's name
  std::string name;  // the display name written into the definition
};

// Installs `definition` under a name and id that collide with nothing in the
// library of the data folder `data`; with `recordings_of`, the WAV
// recordings of that library instrument go with it.
vorn_base::Result<SavedInstrument> install_saved_instrument(const std::filesystem::path& data,
                                                            vorn_base::json::Value definition,
                                                            std::string_view wanted_name,
                                                            const std::optional<std::string>& recordings_of);

}  // namespace vorn_native_window::view
