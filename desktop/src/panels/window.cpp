/*
 * Ties the panel table and the drop handling to the desktop's live state. The two entry points
 * build their hooks anew for every event, as closures over `desktop` and `songs`, and pass them on
 * to `window_event` or `drop::file_drag`, where the decisions are made. The paths meet in the
 * drums panel: its drags come in as panel window events and go back out through
 * `desktop_file_drag`. Both references must outlive any use of the hooks.
 */
#include "desktop/src/panels/window.h"

#include <memory>
#include <mutex>
#include <string>

#include "desktop/src/drop/drop.h"
#include "desktop/src/song_file/waiting.h"
#include "native-window/src/view/drum_samples.h"

namespace vorn_desktop::panels {

namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
namespace shell = vorn_platform::shell;

namespace {

drop::Hooks drop_hooks(Desktop& desktop, const songs::State& songs) {
  drop::Hooks hooks;
  hooks.openable = [](const std::filesystem::path& p) {
    return song_file::waiting::is_song_file(p) || song_file::waiting::is_library_file(p);
  };
  // The whole path list goes along with both queues, since one drop may mix the two kinds that
  // `openable` lets through.
  hooks.queue = [&songs](const drop::Paths& paths) {
    song_file::waiting::opened(songs.song_files(), songs.library_files(), paths);
  };
  hooks.pad_sample = [&desktop](const std::filesystem::path& path, std::uint8_t voice) -> vorn_base::Result<void> {
    // The pad's new sound reaches the page with the next state; only a
    // refusal is worth telling here.
    auto sent = desktop.handle.request_drum_sample(
        vorn_native_window::view::drum_samples::action::SetPadSample{voice, path});
    if (!sent) return std::unexpected(std::move(sent).error());
    return {};
  };
  return hooks;
}

}  // namespace

void desktop_file_drag(Desktop& desktop, const songs::State& songs, shell::Window& window,
                       const shell::WindowEvent& event, bool main) {
  drop::file_drag(window, desktop.drags, *desktop.maker, event, main, drop_hooks(desktop, songs));
}

bool desktop_window_event(shell::Shell& shell, Desktop& desktop, const songs::State& songs, shell::Window& window,
                          const shell::WindowEvent& event) {
  // The hook below captures this copy, so it holds its own share of the maker and does not depend
  // on `desktop.maker` staying the same.
  const std::shared_ptr<make::Maker> maker = desktop.maker;
  EventHooks hooks;
  // A refusal is dropped here because a window event has no reply that could carry it.
  hooks.drum_fill_off = [&desktop] { (void)desktop.handle.try_send(session::command::DrumFill{false}); };
  hooks.release_player = [&desktop] { desktop.handle.release_player(); };
  hooks.maker_window = [maker](bool open) { maker->window(open); };
  hooks.export_window = [&songs](bool open) { songs.exports().window(open); };
  // Both steps run under one lock, so no other holder of `fan_mutex` finds the reader gone and the
  // fan still untrimmed.
  hooks.forget_reader = [&desktop](std::string_view label) {
    std::lock_guard lock(desktop.fan_mutex);
    desktop.fan.forget(label);
    desktop.fan.trim();
  };
  hooks.drums_drag = [&desktop, &songs](shell::Window& w, const shell::WindowEvent& e) {
    desktop_file_drag(desktop, songs, w, e, false);
  };
  return window_event(shell, desktop.panels, window, event, hooks);
}

}  // namespace vorn_desktop::panels
