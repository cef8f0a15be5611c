/*
 * Installs a sound through the audio library's own install, after resolving the library's folders
 * from the data folder, and returns the id and name that the install settled on.
 */
#include "native-window/src/view/saved_instrument.h"

#include <utility>

#include "native-audio/src/library/paths.h"
#include "native-audio/src/saved_instrument/install.h"

namespace vorn_native_window::view {

vorn_base::Result<SavedInstrument> install_saved_instrument(const std::filesystem::path& data,
                                                            vorn_base::json::Value definition,
                                                            std::string_view wanted_name,
                                                            const std::optional<std::string>& recordings_of) {
  const auto paths = vorn_native_audio::library::Paths::resolve(data);
  std::optional<std::filesystem::path> recordings;
  // The id doubles as a folder name under the library's instruments; without one, no recordings
  // folder is passed on.
  if (recordings_of) recordings = paths.instruments / *recordings_of;
  auto saved = vorn_native_audio::saved_instrument::install(paths, std::move(definition), wanted_name, recordings);
  if (!saved) return std::unexpected(std::move(saved).error());
  return SavedInstrument{.id = std::move(saved->id), .name = std::move(saved->name)};
}

}  // namespace vorn_native_window::view
