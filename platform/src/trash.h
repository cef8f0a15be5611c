// Moving a file or a folder to the person's Trash, the freedesktop.org way
// that file managers and `trash-list` read: the item goes into the Trash's
// "files" folder under a free name, with a ".trashinfo" record of where it
// came from and when. An item on the home folder's file system goes to the
// home Trash (XDG_DATA_HOME/Trash); one on another file system to that file
// system's own ".Trash-<uid>" at its top, so nothing is ever copied.
//
// Blocking file work; any thread. XDG_DATA_HOME and HOME are read at each
// call.
#pragma once

#include <filesystem>
#include <string>

#include "base/src/result.h"

namespace vorn_platform::trash {

// The error is the system's text for the step that failed.
vorn_base::Result<void> move_to_trash(const std::filesystem::path& item);

// The Trash an item on the home file system goes to.
std::filesystem::path home_trash();

}  // namespace vorn_platform::trash
