// The export's side of the start's sweep of killed exports' temporaries:
// before an export writes, its destination's folder goes into the data
// folder's record (native-window/src/export/leftovers.h).
//
// Blocking file work (one small atomic write), on the caller's thread.
#pragma once

#include <filesystem>

namespace vorn_desktop::exports {

// Records `folder` in `data`'s record. A record that cannot be written does
// not stop the export: a line on standard error says why.
void note_temporaries(const std::filesystem::path& data, const std::filesystem::path& folder);

}  // namespace vorn_desktop::exports
