// Moving a file or a folder to the person's Trash, the freedesktop.org way
// that file managers and `trash-list` read, through GIO: an item on the home
// folder's file system goes to the home Trash ($XDG_DATA_HOME/Trash, with a
// ".trashinfo" record of where it came from and when), one on another mount
// to that mount's own ".Trash-<uid>". Where neither serves (GLib also refuses
// system-internal mounts such as a tmpfs) the move is refused: nothing is
// ever deleted in its place.
//
// Blocking file work; any thread. GLib reads HOME and XDG_DATA_HOME once per
// process, at the first call.
#pragma once

#include <filesystem>
#include <string>

#include "base/src/result.h"

namespace vorn_platform::trash {

// The error is GLib's text for the refusal.
vorn_base::Result<void> move_to_trash(const std::filesystem::path& item);

}  // namespace vorn_platform::trash
