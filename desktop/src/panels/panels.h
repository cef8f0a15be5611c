// Panel windows and the four fixed dialogs the page opens through
// `desktop_panel`: their labels, page addresses and titles, the table of open
// panels with the bounds each was last seen at and how each ended, and the
// window events of panel windows that feed that table.
//
// Threads: `desktop_panel` runs on the task runtime, the window events on the
// main thread; they share one `Shared` table, whose lock is held for one table
// operation and never across a window operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop::panels {

// The smallest content a panel window is built with; smaller bounds are never kept.
inline constexpr double min_width = 360;
inline constexpr double min_height = 400;
inline constexpr double default_width = 720;
inline constexpr double default_height = 760;

inline constexpr std::string_view only_main = "Only the main window manages panel windows.";
inline constexpr std::string_view unknown_panel = "Unknown panel.";
inline constexpr std::string_view unknown_dialog = "Unknown dialog.";
inline constexpr std::string_view no_window = "That panel has no window.";

// Where a panel window is, in logical points: the outer frame's top left and
// the content's size.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // The bounds when every value is finite and the content at least the
  // minimum size; nothing otherwise.
  std::optional<Bounds> valid() const;
  bool operator==(const Bounds&) const = default;
};
vorn_base::json::Value to_json(const Bounds& bounds);
// All four keys required, any number; other keys ignored.
vorn_base::Result<Bounds> read_bounds(const vorn_base::json::Value& value);

enum class Kind { panel, dialog };

namespace request {
struct Open {
  std::string panel;
  std::string title;
  std::optional<Bounds> bounds;
  Kind kind = Kind::panel;
};
struct Focus {
  std::string panel;
};
struct Close {
  std::string panel;
  bool dock = false;
};
struct Status {};
}  // namespace request
using Request = std::variant<request::Open, request::Focus, request::Close, request::Status>;
// The page's `request`, with the JSON decoder's refusal.
vorn_base::Result<Request> read_request(const vorn_base::json::Value& value);

struct Ended {
  std::string panel;
  bool dock = false;  // "dock", else "close"
  std::optional<Bounds> bounds;
  bool operator==(const Ended&) const = default;
};
vorn_base::json::Value to_json(const Ended& ended);

struct Status {
  std::vector<std::string> open;
  std::vector<Ended> ended;
  std::map<std::string, Bounds> bounds;
};
vorn_base::json::Value to_json(const Status& status);

// The open panels with their remembered bounds (always valid or none), the
// dock flags of those the page asked to close, and the endings not yet read.
class Panels {
 public:
  void opened(std::string name, std::optional<Bounds> bounds);
  void closing(std::string_view name, bool dock);
  std::optional<Ended> destroyed(std::string_view name);
  // Takes the endings: each is read once.
  Status status();
  // The panel window moved or was resized: kept when open and valid.
  void seen_at(std::string_view name, const Bounds& bounds);
  bool is_open(std::string_view name) const;

 private:
  std::map<std::string, std::optional<Bounds>, std::less<>> open_;
  std::map<std::string, bool, std::less<>> closing_;
  std::vector<Ended> ended_;
};

// The table as `Desktop` holds it.
struct Shared {
  std::mutex mutex;
  Panels panels;
};

// "panel-" and the name, for a name of 1 to 32 bytes of a-z, 0-9 and "-"
// that starts with a letter; nothing for any other.
std::optional<std::string> label(std::string_view name);
// The name a panel label carries; nothing for other labels.
std::optional<std::string_view> name_of(std::string_view label);
std::string url(std::string_view name, bool pro);
// `VORN_PRO` is exactly "1".
bool pro_from_environment();
// User text made fit for a window title: control characters dropped, the
// first `limit` characters kept. The callers trim.
std::string clean_title(std::string_view text, std::size_t limit);
std::string title(std::string_view text);
std::string dialog_title(std::string_view text);

struct Dialog {
  std::string_view name;
  double width = 0;
  double height = 0;
  bool attached = true;  // a child window of the one that asked
};
// Nothing for a name not in the table.
const Dialog* dialog(std::string_view name);

// What the panel command tells others: the maker's and the export table's
// windows opening.
struct Hooks {
  std::function<void(bool)> maker_window;
  std::function<void(bool)> export_window;
};

// `desktop_panel` from the window labelled `caller`: null, or the status
// object; or the sentence that refuses the call.
vorn_base::Result<vorn_base::json::Value> desktop_panel(vorn_platform::shell::Shell& shell, Shared& shared,
                                                        std::string_view caller, std::uint32_t version,
                                                        const Request& request, const Hooks& hooks, bool pro);

// What the window events of panel windows tell others.
struct EventHooks {
  std::function<void()> drum_fill_off;
  std::function<void()> release_player;
  std::function<void(bool)> maker_window;
  std::function<void(bool)> export_window;
  // Removes the window's event read position and trims the fan, under the
  // event-delivery lock.
  std::function<void(std::string_view label)> forget_reader;
  // File drags over the drums panel.
  std::function<void(vorn_platform::shell::Window&, const vorn_platform::shell::WindowEvent&)> drums_drag;
};
// Handles an event of a panel window; false for a window that is not one.
// A destruction reported after a new window took the label (a panel closed
// and opened again at once) leaves the new window's records alone.
bool window_event(vorn_platform::shell::Shell& shell, Shared& shared, vorn_platform::shell::Window& window,
                  const vorn_platform::shell::WindowEvent& event, const EventHooks& hooks);

}  // namespace vorn_desktop::panels

namespace vorn_desktop {
// Outer position and inner size in logical points; nothing when a query fails.
std::optional<panels::Bounds> window_bounds(const vorn_platform::shell::Window& window);
// Outer position and outer size in logical points.
std::optional<panels::Bounds> webview_bounds(const vorn_platform::shell::Window& window);
}  // namespace vorn_desktop
