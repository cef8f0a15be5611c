/*
 * Serves the page's polls and its menu and cancel requests. A state read takes one status
 * snapshot, uses it for the menu bar and then hands it to the delivery, so both show the same
 * moment. The events poll also carries a pending close request, and in automation runs it notices
 * the signal to end.
 */
#include "desktop/src/bridge.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/src/json_writer.h"
#include "desktop/src/menu/table.h"

namespace vorn_desktop {

namespace protocol = vorn_desktop_protocol;
namespace json = vorn_base::json;

menu::Shown shown(const vorn_native_window::session::Status& status, bool exporting) {
  // Without a host everything stays off or empty; with a host but no loop only the click entries
  // are filled.
  menu::Shown out{.files = false, .count_in = std::nullopt, .click = std::nullopt, .loop = std::nullopt};
  if (!status.host) return out;
  const auto& host = *status.host;
  out.count_in = host.click.count_in;
  out.click = host.click.enabled;
  if (!host.loop) return out;
  const auto& published = host.loop->publication;
  out.loop = published.loop;
  using Phase = vorn_core::looper::Phase;
  const bool idle = published.phase == Phase::Empty || published.phase == Phase::Paused ||
                    published.phase == Phase::Playing;
  // The file actions need a playable loop in one of the idle phases, and no export under way.
  out.files = published.playable && idle && !exporting;
  return out;
}

vorn_base::Result<protocol::StateDelta> desktop_state(vorn_platform::shell::Shell& shell, Desktop& desktop,
                                                      const songs::State& songs, std::uint64_t after_revision) {
  auto status = desktop.handle.snapshot();
  // A plain cast, so the two enumerations must keep the same numbering.
  const auto phase = static_cast<protocol::LifecyclePhase>(desktop.lifecycle().phase());
  if (desktop.menu) {
    menu::sync(shell, *desktop.menu, shown(status, songs.state().exporting));
  } else {
    menu::sync(shell, shown(status, songs.state().exporting));
  }
  // Held from gathering the extras until the delivery has read them, so another read of the
  // delivery cannot slip between. The snapshot is taken before it, outside this lock.
  std::lock_guard lock(desktop.delivery_mutex);
  json::ValueWriter written;
  protocol::put(written, songs.state());
  json::ValueWriter capture;
  protocol::put(capture, desktop.maker->state());
  delivery::Extras extras{.catalog = desktop.library(), .capture = capture.take(), .songs = written.take()};
  return desktop.delivery.read(phase, std::move(status), extras, after_revision);
}

protocol::Events desktop_events(vorn_platform::shell::Shell& shell, std::string_view window, Desktop& desktop) {
  if (desktop.qa_dir) {
    std::error_code error;
    // A file named "close" in the automation folder asks the application to end. The `error_code`
    // form does not throw, and a failed check counts as no file.
    if (std::filesystem::exists(*desktop.qa_dir / "close", error)) {
      desktop.handle.close();
      shell.exit(0);
    }
  }
  auto out = delivery::events(desktop.handle, desktop.fan_mutex, desktop.fan, window);
  out.close_request = desktop.lifecycle().close_request();
  return out;
}

vorn_base::Result<bool> desktop_cancel_loop_load(Desktop& desktop, std::uint32_t version,
                                                 std::string_view request_id) {
  // Ids of 1 to 64 bytes pass; an empty one or one of 65 is refused.
  if (version != protocol::bridge_version || request_id.empty() || request_id.size() > 64) {
    return std::unexpected(std::string(text::bad_cancellation));
  }
  return desktop.handle.cancel_loop_load(request_id);
}

vorn_base::Result<void> desktop_menu(vorn_platform::shell::Shell& shell, std::uint32_t version,
                                     std::string_view action) {
  if (version != protocol::bridge_version) return std::unexpected(std::string(text::bad_version));
  // The action becomes part of a script run in the page, so only names from the menu table get
  // that far.
  if (menu::row_by_action(action) == nullptr) return std::unexpected(std::string("Unknown menu action."));
  auto main = shell.window("main");
  // With no main window there is no page to act in, which counts as success.
  if (!main) return {};
  return main->eval(menu::page_call(action));
}

}  // namespace vorn_desktop
