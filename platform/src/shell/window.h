// Windows of the shell: how one is built, what the host may do with it, and
// what it reports. Sizes in a `WindowSpec` and in `Logical*` values are
// logical points; `Physical*` values are device pixels (points × scale).
//
// A `Window` is a handle the shell owns; its operations may be called from any
// thread (the shell carries them to the main thread) and fail with the shell's
// error text once the window is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/result.h"

namespace vorn_platform::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

enum class TitleBar {
  visible,
  // Transparent, the page running up to the window's top edge under it; the
  // window buttons stay and draw over the page.
  overlay,
};
enum class Theme { system, light, dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Every setting a window is built with; the defaults are an ordinary,
// decorated, resizable window the system places.
struct WindowSpec {
  std::string label;
  // A page of the application's own origin ("index.html?desktop=1").
  std::string url;
  std::string title;
  bool title_hidden = false;
  TitleBar title_bar = TitleBar::visible;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  // Nothing: the system places the window, unless `centred`.
  std::optional<LogicalPosition> position;
  bool centred = false;
  bool created_at_start = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool full_screen = false;
  bool maximised = false;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  std::optional<Rgba> background;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  // The first click on an inactive window only activates it.
  bool accept_first_click = false;
  // Files dragged over and dropped onto the window reach the host as events.
  bool file_drops = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool private_browsing = false;
  bool scripts = true;
  bool link_previews = true;
  Theme theme = Theme::system;
  // The label of the window this one is attached to as a child (dialogs).
  std::optional<std::string> parent;
  bool operator==(const WindowSpec&) const = default;
};

struct Display {
  // Nothing when the platform gives the display no name.
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale = 1;
  bool operator==(const Display&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // The address of the page the window shows now.
  virtual vorn_base::Result<std::string> url() const = 0;
  // Runs script in the page without waiting for it; a failure to deliver it is
  // the only error.
  virtual vorn_base::Result<void> eval(std::string_view script) = 0;
  virtual vorn_base::Result<PhysicalPosition> outer_position() const = 0;
  virtual vorn_base::Result<PhysicalSize> inner_size() const = 0;
  virtual vorn_base::Result<PhysicalSize> outer_size() const = 0;
  virtual vorn_base::Result<double> scale() const = 0;
  virtual vorn_base::Result<bool> focused() const = 0;
  virtual vorn_base::Result<bool> minimised() const = 0;
  virtual vorn_base::Result<void> unminimise() = 0;
  virtual vorn_base::Result<void> show() = 0;
  virtual vorn_base::Result<void> focus() = 0;
  // Asks the window to close, as its close button does: the host's window
  // event may hold it.
  virtual vorn_base::Result<void> close() = 0;
  // Ends the window at once, without a close request.
  virtual vorn_base::Result<void> destroy() = 0;
  virtual vorn_base::Result<void> ignore_pointer(bool ignore) = 0;
  // Puts the window behind every other window of the application.
  virtual vorn_base::Result<void> lower() = 0;
  // The display that holds most of the window.
  virtual vorn_base::Result<std::optional<Display>> display() const = 0;
  // The handler of the menu ids chosen while this window is in front; a new
  // one replaces the last.
  virtual void on_menu(std::function<void(Window&, std::string_view id)> handler) = 0;
};

// What a window reports to the host's window event hook.
namespace window_event {
// The user or the system asks the window to close; `hold` keeps it open.
struct CloseRequested {
  bool held = false;
  void hold() noexcept { held = true; }
};
struct Destroyed {};
struct Moved {
  PhysicalPosition position;
};
struct Resized {
  PhysicalSize size;
};
struct Focused {
  bool focused = false;
};
struct ScaleChanged {
  double scale = 1;
};
// File drags, with physical positions in the window's content.
struct DragEntered {
  std::vector<std::filesystem::path> paths;
  PhysicalPosition position;
};
struct DragOver {
  PhysicalPosition position;
};
struct DragDropped {
  std::vector<std::filesystem::path> paths;
  PhysicalPosition position;
};
struct DragLeft {};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::CloseRequested, window_event::Destroyed, window_event::Moved, window_event::Resized,
                 window_event::Focused, window_event::ScaleChanged, window_event::DragEntered, window_event::DragOver,
                 window_event::DragDropped, window_event::DragLeft>;

// A page load of a window, reported when it starts and when it has finished.
struct PageLoad {
  enum class Phase { started, finished };
  Phase phase = Phase::started;
  std::string url;
};

}  // namespace vorn_platform::shell
