// A saved sound installed as a new instrument of the user's library, for the
// layers above the session: blocking file work for a worker thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_native_window::view {

// A track's sound as the session answers it: the host's reading, converted
// once where the session meets the host.
struct SavedSound {
  std::string id;    // the track's instrument
  std::string name;  // its display name: the definition's "name", else the id
  vorn_base::json::Value definition;  // still with the source's "id" and "name"
  bool copy_recordings = false;  // a library instrument, whose WAV files go with it
};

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
