#include "desktop/src/export/leftovers.h"

#include <iostream>

#include "native-window/src/export/leftovers.h"

namespace vorn_desktop::exports {

void note_temporaries(const std::filesystem::path& data, const std::filesystem::path& folder) {
  auto noted = vorn_native_window::exports::leftovers::note(data, folder);
  if (!noted) std::cerr << "VORN export record: " << noted.error() << std::endl;
}

}  // namespace vorn_desktop::exports
