// `desktop_command`: the one page command every musical and session gesture
// comes through. Each call passes the same frame (the bridge version, the
// close gate, the session's failure), then the admission check its kind
// needs, and is then forwarded to the session with the gesture's age, or
// takes its kind's own route.
//
// Threads: a task of the runtime, never the main thread. It keeps nothing
// between calls and holds no lock across a wait; the phase is read
// lock-free and the status is copied out under the session's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop-protocol/src/message/message.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop {

struct Desktop;
namespace songs {
class State;
}
namespace outputs {
struct Chooser;
}

namespace text {
inline constexpr std::string_view saving_before_closing =
    "VORN is saving before closing. Keep the window open to continue editing.";
}  // namespace text

// The kinds that still pass while the closing save runs.
bool passes_while_saving(std::string_view kind) noexcept;

// The reply: null for a forwarded message, or the record of a route.
// `chooser` is the output chooser "chooseOutput" opens; without one that kind
// is declined; without `shell` so is saving a recalled phrase as MIDI.
vorn_platform::tasks::Job<vorn_base::Result<vorn_base::json::Value>> desktop_command(
    vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop, std::shared_ptr<songs::State> songs,
    std::uint32_t version, vorn_desktop_protocol::Message message,
    std::shared_ptr<const outputs::Chooser> chooser = {}, vorn_platform::shell::Shell* shell = nullptr);

}  // namespace vorn_desktop
