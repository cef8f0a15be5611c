// The page's regular contact with the session, run synchronously on the main
// thread: the revisioned state read (which also brings the menu bar up to
// date), the events poll, and the cancellation of a loop load. Each takes
// only short locks: the session's status lock inside its snapshot, then the
// delivery's or the event fan's mutex, never two at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop-protocol/src/events/events.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/desktop.h"
#include "desktop/src/menu/menu.h"
#include "desktop/src/songs/songs.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop {

namespace text {
inline constexpr std::string_view bad_version = vorn_desktop_protocol::unsupported_bridge;
inline constexpr std::string_view bad_cancellation = "Invalid native load cancellation.";
}  // namespace text

// The menu's mirrored state for a status snapshot while the song list is
// (or is not) exporting.
menu::Shown shown(const vorn_native_window::session::Status& status, bool exporting);

vorn_base::Result<vorn_desktop_protocol::StateDelta> desktop_state(vorn_platform::shell::Shell& shell,
                                                                   Desktop& desktop, const songs::State& songs,
                                                                   std::uint64_t after_revision);

vorn_desktop_protocol::Events desktop_events(vorn_platform::shell::Shell& shell, std::string_view window,
                                             Desktop& desktop);

vorn_base::Result<bool> desktop_cancel_loop_load(Desktop& desktop, std::uint32_t version, std::string_view request_id);

// `desktop_menu`: the action performed in the main window's page.
vorn_base::Result<void> desktop_menu(vorn_platform::shell::Shell& shell, std::uint32_t version,
                                     std::string_view action);

}  // namespace vorn_desktop
