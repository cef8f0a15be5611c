/*
 * Opens, focuses, closes and reports the panel and dialog windows on behalf of pages. A request
 * arrives as JSON, read_request checks it into a variant, and desktop_panel acts on it through the
 * shell. Panels are recorded in the table inside Shared, under its mutex; dialogs are built from a
 * fixed size list and not recorded. Window events come back through window_event, which updates
 * the table and calls hooks. A closing passes through both paths: the request notes whether to
 * dock, the Destroyed event turns that note into an ended entry, and the next status request
 * collects it.
 */
#include "desktop/src/panels/panels.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/src/unicode.h"
#include "core/src/strict/strict.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/titles.h"

namespace vorn_desktop::panels {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
namespace strict = vorn_core::strict;
using vorn_base::Result;

// Finiteness is tested apart because a NaN or an infinite width would pass the minimum
// comparisons. x and y have no range, so a position left of or above the origin is kept.
std::optional<Bounds> Bounds::valid() const {
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
  if (!finite || width < min_width || height < min_height) return std::nullopt;
  return *this;
}

json::Value to_json(const Bounds& b) {
  json::Value out = json::Value::object();
  out["x"] = b.x;
  out["y"] = b.y;
  out["width"] = b.width;
  out["height"] = b.height;
  return out;
}

// Checks shape and types only; size limits are left to Bounds::valid. The numbers passed to
// required index the names array, so the two must stay in the same order.
Result<Bounds> read_bounds(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> names{"x", "y", "width", "height"};
  if (!json::is_object(value)) return std::unexpected(strict::invalid_type(value, "struct Bounds"));
  strict::Fields f(value, names, "struct Bounds");
  Bounds out;
  out.x = f.required<double>(0, strict::f64);
  out.y = f.required<double>(1, strict::f64);
  out.width = f.required<double>(2, strict::f64);
  out.height = f.required<double>(3, strict::f64);
  // The four reads above are not checked one by one; a failure among them is picked up here,
  // before out can be returned.
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return out;
}

namespace {

Result<std::string> text_member(const json::Value& record, std::string_view key) {
  const json::Value* v = json::find(record, key);
  if (v == nullptr) return std::unexpected(strict::missing_field(key));
  return strict::string(*v);
}

Result<void> no_stray(const json::Value& record, std::span<const std::string_view> fields) {
  if (auto stray = strict::unknown_key(record, fields, false)) return std::unexpected(std::move(*stray));
  return {};
}

}  // namespace

// The action is read first because it decides which other members are allowed; stray members are
// refused before the expected ones are read. For example,
// {"action":"close","panel":"mixer","dock":true} gives a Close for "mixer" with dock set.
Result<Request> read_request(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> actions{"open", "focus", "close", "status"};
  if (!json::is_object(value)) return std::unexpected(strict::invalid_type(value, "internally tagged enum Request"));
  const json::Value* tag = json::find(value, "action");
  if (tag == nullptr) return std::unexpected(strict::missing_field("action"));
  VORN_TRY(action, strict::unit_variant(*tag, actions));
  // action is the position in the actions array, so the case numbers must follow that order.
  switch (action) {
    case 0: {
      static constexpr std::array<std::string_view, 5> fields{"action", "panel", "title", "bounds", "kind"};
      if (auto stray = no_stray(value, fields); !stray) return std::unexpected(std::move(stray).error());
      request::Open out;
      VORN_TRY(panel, text_member(value, "panel"));
      VORN_TRY(title_text, text_member(value, "title"));
      out.panel = std::move(panel);
      out.title = std::move(title_text);
      // Absent and null both mean that no bounds were given.
      if (const json::Value* b = json::find(value, "bounds"); b != nullptr && !json::is_null(*b)) {
        VORN_TRY(bounds, read_bounds(*b));
        out.bounds = bounds;
      }
      // Absent leaves the default kind. Unlike bounds, a null is not skipped here but handed to
      // the variant check.
      if (const json::Value* k = json::find(value, "kind")) {
        static constexpr std::array<std::string_view, 2> kinds{"panel", "dialog"};
        VORN_TRY(kind, strict::unit_variant(*k, kinds));
        out.kind = kind == 0 ? Kind::panel : Kind::dialog;
      }
      return out;
    }
    case 1: {
      static constexpr std::array<std::string_view, 2> fields{"action", "panel"};
      if (auto stray = no_stray(value, fields); !stray) return std::unexpected(std::move(stray).error());
      VORN_TRY(panel, text_member(value, "panel"));
      return request::Focus{std::move(panel)};
    }
    case 2: {
      static constexpr std::array<std::string_view, 3> fields{"action", "panel", "dock"};
      if (auto stray = no_stray(value, fields); !stray) return std::unexpected(std::move(stray).error());
      VORN_TRY(panel, text_member(value, "panel"));
      const json::Value* d = json::find(value, "dock");
      if (d == nullptr) return std::unexpected(strict::missing_field("dock"));
      VORN_TRY(dock, strict::boolean(*d));
      return request::Close{std::move(panel), dock};
    }
    default:
      // Position 3, "status", carries no data, so no further members are read.
      return request::Status{};
  }
}

json::Value to_json(const Ended& e) {
  json::Value out = json::Value::object();
  out["panel"] = e.panel;
  out["outcome"] = e.dock ? "dock" : "close";
  out["bounds"] = e.bounds ? to_json(*e.bounds) : json::Value(nullptr);
  return out;
}

// A panel without known bounds appears in "open" but has no key in "bounds".
json::Value to_json(const Status& s) {
  json::Value out = json::Value::object();
  json::Value open = json::Value::array();
  for (const auto& name : s.open) open.push_back(name);
  json::Value ended = json::Value::array();
  for (const auto& e : s.ended) ended.push_back(to_json(e));
  json::Value bounds = json::Value::object();
  for (const auto& [name, b] : s.bounds) bounds[name] = to_json(b);
  out["open"] = std::move(open);
  out["ended"] = std::move(ended);
  out["bounds"] = std::move(bounds);
  return out;
}

// Unusable bounds are dropped, yet the panel still counts as open. A leftover closing note or
// ended entry of the same name is removed, so a reopened panel is not reported as ended and does
// not inherit an old dock choice. The name is moved last because the lines before it still use it.
void Panels::opened(std::string name, std::optional<Bounds> bounds) {
  std::optional<Bounds> kept = bounds ? bounds->valid() : std::nullopt;
  closing_.erase(name);
  std::erase_if(ended_, [&](const Ended& e) { return e.panel == name; });
  open_.insert_or_assign(std::move(name), kept);
}

// Only notes how the panel should end; it stays open until destroyed is called. A name that is not
// open, such as that of a dialog, leaves no note.
void Panels::closing(std::string_view name, bool dock) {
  if (!open_.contains(name)) return;
  closing_.insert_or_assign(std::string(name), dock);
}

std::optional<Ended> Panels::destroyed(std::string_view name) {
  const auto it = open_.find(name);
  if (it == open_.end()) return std::nullopt;
  // Copies name and bounds out before the erase invalidates the iterator. dock starts false, so a
  // window closed without a Close request is reported as "close".
  Ended ended{it->first, false, it->second};
  open_.erase(it);
  if (const auto flag = closing_.find(name); flag != closing_.end()) {
    ended.dock = flag->second;
    closing_.erase(flag);
  }
  ended_.push_back(ended);
  return ended;
}

// Reading the status also empties the ended list, so each ending is reported once: a second call
// straight after returns the open panels but no endings.
Status Panels::status() {
  Status out;
  for (const auto& [name, bounds] : open_) {
    out.open.push_back(name);
    if (bounds) out.bounds.emplace(name, *bounds);
  }
  out.ended = std::exchange(ended_, {});
  return out;
}

void Panels::seen_at(std::string_view name, const Bounds& bounds) {
  const auto it = open_.find(name);
  if (it == open_.end()) return;
  // Bounds that fail the check leave the last good ones in place.
  if (auto kept = bounds.valid()) it->second = kept;
}

bool Panels::is_open(std::string_view name) const { return open_.contains(name); }

// Accepts 1 to 32 characters, the first a lower-case ASCII letter and the rest lower-case letters,
// digits or hyphens: "skill-add" becomes "panel-skill-add", while "2d" and "Mixer" are refused.
std::optional<std::string> label(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() < 'a' || name.front() > 'z') return std::nullopt;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return std::nullopt;
  }
  return "panel-" + std::string(name);
}

std::optional<std::string_view> name_of(std::string_view window_label) {
  constexpr std::string_view prefix = "panel-";
  if (!window_label.starts_with(prefix)) return std::nullopt;
  const std::string_view name = window_label.substr(prefix.size());
  // Runs the remainder through label, so both directions accept the same names. The result is a
  // view into window_label and lasts no longer than that text.
  if (!label(name)) return std::nullopt;
  return name;
}

// The name is inserted without escaping. Callers pass it through label first, which leaves no
// character with a meaning in a URL query.
std::string url(std::string_view name, bool pro) {
  std::string out = "panel.html?desktop=1&panel=" + std::string(name);
  if (pro) out += "&pro=1";
  return out;
}

bool pro_from_environment() {
  const char* v = std::getenv("VORN_PRO");
  return v != nullptr && std::string_view(v) == "1";
}

std::string clean_title(std::string_view text, std::size_t limit) { return titles::clean(text, limit); }

// The 48 limits the text before the suffix is added, so the full title can be longer. A cleaned
// text of "Mixer" gives "Mixer · VORN"; a blank one gives plain "VORN" with no separator.
std::string title(std::string_view text) {
  const std::string cleaned = clean_title(text, 48);
  const std::string_view trimmed = vorn_base::unicode::trim(cleaned);
  if (trimmed.empty()) return "VORN";
  return std::string(trimmed) + " \u00B7 VORN";
}

std::string dialog_title(std::string_view text) {
  const std::string cleaned = clean_title(text, 48);
  const std::string_view trimmed = vorn_base::unicode::trim(cleaned);
  if (trimmed.empty()) return "VORN";
  return std::string(trimmed);
}

// The pointer refers to a static table and stays valid. Null means that the name has no dialog,
// even if label accepts it.
const Dialog* dialog(std::string_view name) {
  static constexpr std::array<Dialog, 4> table{{
      {"skill", 560, 640, false},
      {"skill-add", 520, 280, true},
      {"export", 460, 264, true},
      {"instrument", 460, 264, true},
  }};
  for (const auto& d : table) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

namespace {

// A failure to unminimise is ignored, but a failure to focus is returned. Dialogs pass false,
// since they are built without a minimise button.
Result<json::Value> focused(shell::Window& window, bool unminimise) {
  if (unminimise) (void)window.unminimise();
  if (auto f = window.focus(); !f) return std::unexpected(std::move(f).error());
  return json::Value(nullptr);
}

// Halves go away from zero, so -2.5 becomes -3; coordinates can be negative.
double round_half_away(double v) { return std::round(v); }

Result<json::Value> open_panel(shell::Shell& shell, Shared& shared, std::string_view caller,
                               const request::Open& open, bool pro) {
  if (caller != "main") return std::unexpected(std::string(only_main));
  const auto window_label = label(open.panel);
  if (!window_label) return std::unexpected(std::string(unknown_panel));
  // Opening a panel that already has a window brings it forward and ignores the title and bounds
  // of the request.
  if (auto existing = shell.window(*window_label)) return focused(*existing, true);
  const std::optional<Bounds> bounds = open.bounds ? open.bounds->valid() : std::nullopt;
  shell::WindowSpec spec;
  spec.label = *window_label;
  spec.url = url(open.panel, pro);
  spec.title = title(open.title);
  spec.min_inner_size = shell::LogicalSize{min_width, min_height};
  if (bounds) {
    spec.inner_size = {bounds->width, bounds->height};
    spec.position = shell::LogicalPosition{bounds->x, bounds->y};
  } else {
    spec.inner_size = {default_width, default_height};
    spec.centred = true;
  }
  // The panel is recorded only after its window exists, so a failed build leaves no entry that no
  // Destroyed event would ever remove.
  auto built = shell.build_window(spec);
  if (!built) return std::unexpected(std::move(built).error());
  {
    // The lock covers just the table update and is not held during calls to the shell.
    std::lock_guard lock(shared.mutex);
    shared.panels.opened(open.panel, bounds);
  }
  (void)(*built)->focus();
  return json::Value(nullptr);
}

// Any window may ask for a dialog, while open_panel answers the main one alone. The name must be
// in the dialog table, which fixes the size; bounds in the request are not used.
Result<json::Value> open_dialog(shell::Shell& shell, std::string_view caller, const request::Open& open,
                                const Hooks& hooks, bool pro) {
  const auto window_label = label(open.panel);
  if (!window_label) return std::unexpected(std::string(unknown_panel));
  const Dialog* d = dialog(open.panel);
  if (d == nullptr) return std::unexpected(std::string(unknown_dialog));
  if (auto existing = shell.window(*window_label)) return focused(*existing, false);
  shell::WindowSpec spec;
  spec.label = *window_label;
  spec.url = url(open.panel, pro);
  spec.title = dialog_title(open.title);
  spec.inner_size = {d->width, d->height};
  spec.resizable = false;
  spec.minimizable = false;
  spec.maximizable = false;
  spec.focused = true;
  std::shared_ptr<shell::Window> parent = shell.window(caller);
  // Falls back to the main window when the caller's window is gone. With neither, the dialog is
  // centred by the shell.
  if (!parent) parent = shell.window("main");
  const std::optional<Bounds> over = parent ? webview_bounds(*parent) : std::nullopt;
  if (over) {
    // Centres the dialog over the parent: a parent at x 100 and 1200 wide puts a 460 wide dialog
    // at 100 + 370 = 470.
    spec.position = shell::LogicalPosition{round_half_away(over->x + (over->width - d->width) * 0.5),
                                           round_half_away(over->y + (over->height - d->height) * 0.5)};
  } else {
    spec.centred = true;
  }
  if (parent && d->attached) spec.parent = parent->label();
  auto built = shell.build_window(spec);
  if (!built) return std::unexpected(std::move(built).error());
  // These hooks run after a successful build; window_event calls them again with false when the
  // window is destroyed.
  if (d->name == "instrument" && hooks.maker_window) hooks.maker_window(true);
  if (d->name == "export" && hooks.export_window) hooks.export_window(true);
  (void)(*built)->focus();
  return json::Value(nullptr);
}

}  // namespace

Result<json::Value> desktop_panel(shell::Shell& shell, Shared& shared, std::string_view caller,
                                  std::uint32_t version, const Request& request, const Hooks& hooks, bool pro) {
  // The version is checked before anything else, so a page with another bridge version cannot
  // change any window.
  if (version != vorn_desktop_protocol::bridge_version) {
    return std::unexpected(std::string(vorn_desktop_protocol::unsupported_bridge));
  }
  const bool from_main = caller == "main";
  return std::visit(
      [&](const auto& r) -> Result<json::Value> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Open>) {
          if (r.kind == Kind::dialog) return open_dialog(shell, caller, r, hooks, pro);
          return open_panel(shell, shared, caller, r, pro);
        } else if constexpr (std::is_same_v<R, request::Focus>) {
          if (!from_main) return std::unexpected(std::string(only_main));
          const auto window_label = label(r.panel);
          if (!window_label) return std::unexpected(std::string(unknown_panel));
          auto window = shell.window(*window_label);
          if (!window) return std::unexpected(std::string(no_window));
          return focused(*window, true);
        } else if constexpr (std::is_same_v<R, request::Close>) {
          const auto window_label = label(r.panel);
          // A window other than main may close itself and nothing else: "panel-drums" can close
          // "drums" but is refused for "mixer". This test precedes the name check, so such a
          // caller gets the same refusal for a malformed name.
          if (!from_main && (!window_label || *window_label != caller)) {
            return std::unexpected(std::string(only_main));
          }
          if (!window_label) return std::unexpected(std::string(unknown_panel));
          auto window = shell.window(*window_label);
          // Closing a window that is already gone counts as done.
          if (!window) return json::Value(nullptr);
          {
            // The note must be in place before close, because the Destroyed event reads it. The
            // lock is released first, since the handler of that event takes the same one.
            std::lock_guard lock(shared.mutex);
            shared.panels.closing(r.panel, r.dock);
          }
          if (auto closed = window->close(); !closed) return std::unexpected(std::move(closed).error());
          return json::Value(nullptr);
        } else {
          if (!from_main) return std::unexpected(std::string(only_main));
          Status status;
          {
            // status empties the ended list, so it needs the lock although it looks like a read.
            std::lock_guard lock(shared.mutex);
            status = shared.panels.status();
          }
          return to_json(status);
        }
      },
      request);
}

// Returns false for a window whose label is not a panel's, leaving the event to the caller. For
// panel and dialog windows it returns true, even when the event needs no action.
bool window_event(shell::Shell& shell, Shared& shared, shell::Window& window, const shell::WindowEvent& event,
                  const EventHooks& hooks) {
  const auto name = name_of(window.label());
  if (!name) return false;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, shell::window_event::Moved> || std::is_same_v<E, shell::window_event::Resized>) {
          // The window is queried before the lock is taken; if its geometry cannot be read, the
          // event is dropped and the stored bounds stay.
          const auto bounds = window_bounds(window);
          if (!bounds) return;
          std::lock_guard lock(shared.mutex);
          shared.panels.seen_at(*name, *bounds);
        } else if constexpr (std::is_same_v<E, shell::window_event::Destroyed>) {
          if (*name == "drums" && hooks.drum_fill_off) hooks.drum_fill_off();
          {
            // Looked up under the table's lock: a panel opened again on
            // another thread records itself only after its window exists,
            // so it is either seen here or records itself after this erase.
            std::lock_guard lock(shared.mutex);
            const auto now = shell.window(window.label());
            // Another window under the same label means the panel has been opened again. The entry
            // now belongs to that window, so it is kept and the hooks below are skipped.
            if (now && now.get() != &window) return;
            (void)shared.panels.destroyed(*name);
          }
          if (*name == "instrument" && hooks.maker_window) hooks.maker_window(false);
          if (*name == "export" && hooks.export_window) hooks.export_window(false);
          if (hooks.forget_reader) hooks.forget_reader(window.label());
        } else if constexpr (std::is_same_v<E, shell::window_event::Focused>) {
          if (!e.focused && hooks.release_player) hooks.release_player();
        } else if constexpr (std::is_same_v<E, shell::window_event::DragEntered> ||
                             std::is_same_v<E, shell::window_event::DragOver> ||
                             std::is_same_v<E, shell::window_event::DragDropped> ||
                             std::is_same_v<E, shell::window_event::DragLeft>) {
          // Passes the whole event, not e, so one hook can tell the four drag kinds apart.
          if (*name == "drums" && hooks.drums_drag) hooks.drums_drag(window, event);
        }
      },
      event);
  return true;
}

}  // namespace vorn_desktop::panels

namespace vorn_desktop {

namespace {
template <class Size>
std::optional<panels::Bounds> bounds_with(const vorn_platform::shell::Window& window, Size size) {
  const auto position = window.outer_position();
  const auto scale = window.scale();
  // Any failed reading yields no bounds at all. Writing the scale test as !(> 0) also refuses NaN,
  // and it keeps the divisions below from dividing by zero.
  if (!position || !size || !scale || !(*scale > 0)) return std::nullopt;
  return panels::Bounds{position->x / *scale, position->y / *scale, size->width / *scale, size->height / *scale};
}
}  // namespace

// Pairs the outer position with the inner size. open_panel later gives stored bounds back as
// position and inner_size, so the two uses match.
std::optional<panels::Bounds> window_bounds(const vorn_platform::shell::Window& window) {
  return bounds_with(window, window.inner_size());
}

// Takes the outer size, so open_dialog centres over the whole window, frame included.
std::optional<panels::Bounds> webview_bounds(const vorn_platform::shell::Window& window) {
  return bounds_with(window, window.outer_size());
}

}  // namespace vorn_desktop
