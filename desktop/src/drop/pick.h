// The drum pad's sound pick: the open panel for one audio file, attached to
// the window that asked, answering the chosen path as text. It sends the
// session nothing; the page sets the pad with the path itself. There is no
// automation bypass. The panel runs on a blocking thread of the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/result.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::drop {

// The path, or none when the panel was cancelled or its choice is no file
// on this computer.
vorn_platform::tasks::Job<vorn_base::Result<std::optional<std::string>>> desktop_pick_drum_sound(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::string window,
    std::uint32_t version);

}  // namespace vorn_desktop::drop
