/*
 * Follows file drags over the windows and decides where a drop goes. `file_drag` stores the paths
 * under the window's label on entry, reports movement to the page, and on a drop ends the drag and
 * acts on what `route` picks. In between, the page names the pad under the pointer through
 * `desktop_drop_target`, so the voice used at the drop is the last one the page reported. `Drags`
 * guards this shared table with its mutex, while the maker, the hooks and the window are called
 * outside that lock.
 */
#include "desktop/src/drop/drop.h"

#include <cstdio>

#include "base/src/json.h"
#include "base/src/unicode.h"
#include "desktop-protocol/src/state/state_change.h"

namespace vorn_desktop::drop {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
using vorn_base::Result;

// A new entry replaces whatever the label still held, including its voice, so a pad from an
// earlier drag cannot receive this one.
void Drags::enter(std::string_view label, Paths paths) {
  std::lock_guard lock(mutex_);
  drags_.insert_or_assign(std::string(label), Drag{std::move(paths), std::nullopt});
}

Paths Drags::paths(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = drags_.find(label);
  return it == drags_.end() ? Paths{} : it->second.paths;
}

// Removes the drag and returns its last voice. None means either no drag or a drag that was over
// no pad.
std::optional<std::uint8_t> Drags::end(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = drags_.find(label);
  if (it == drags_.end()) return std::nullopt;
  const auto voice = it->second.voice;
  drags_.erase(it);
  return voice;
}

// Creates an entry when the label has none, so a voice reported without a stored drag is kept. The
// result tells whether the voice differs from before; reporting none on a fresh entry is no
// change.
bool Drags::target(std::string_view label, std::optional<std::uint8_t> voice) {
  std::lock_guard lock(mutex_);
  auto it = drags_.find(label);
  if (it == drags_.end()) it = drags_.emplace(std::string(label), Drag{}).first;
  const bool changed = it->second.voice != voice;
  it->second.voice = voice;
  return changed;
}

// Openable files take precedence over a pad. With three files of which one is openable, the main
// window queues that one and drops the other two, even over a pad; another window does nothing.
// Only when none is openable does a valid voice take the first path, with the full count beside
// it.
DropRoute route(std::optional<std::uint8_t> voice, const Paths& dropped, bool main, const Openable& openable) {
  if (dropped.empty()) return route_to::Nothing{};
  Paths kept;
  for (const auto& p : dropped) {
    if (openable && openable(p)) kept.push_back(p);
  }
  if (!kept.empty()) {
    if (main) return route_to::Queue{std::move(kept)};
    return route_to::Nothing{};
  }
  if (voice && *voice < pads) return route_to::DrumSound{dropped.front(), dropped.size(), *voice};
  if (main) return route_to::ToMaker{};
  return route_to::Nothing{};
}

// Gives at most `named` names, in path order. A path without a usable name yields an empty string
// rather than being skipped, so positions still match the paths.
std::vector<std::string> names(const Paths& paths) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < paths.size() && i < named; ++i) {
    // "dir/" names "dir" as the system's file views do; the root names nothing.
    std::filesystem::path p = paths[i];
    // "dir/" has an empty filename, so its parent "dir" is used. "/" has no relative part, is left
    // alone and gives an empty name.
    if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    const auto name = p.filename();
    out.push_back(name == ".." ? std::string() : vorn_base::unicode::lossy_text(name.native()));
  }
  return out;
}

// Builds a script that does nothing on a page that has not defined the handler. `count` is passed
// separately because the name list may be cut short: it is the real number of files.
std::string page_call(std::string_view phase, std::optional<Position> at, const Paths& paths, std::size_t count,
                      std::optional<std::uint8_t> voice) {
  json::Value record = json::Value::object();
  record["phase"] = phase;
  record["x"] = at ? json::Value(at->x) : json::Value(nullptr);
  record["y"] = at ? json::Value(at->y) : json::Value(nullptr);
  json::Value list = json::Value::array();
  for (auto& name : names(paths)) list.push_back(std::move(name));
  record["names"] = std::move(list);
  record["count"] = count;
  record["voice"] = voice ? json::Value(*voice) : json::Value(nullptr);
  return "window.VornDesktop&&window.VornDesktop.fileDrag&&window.VornDesktop.fileDrag(" + json::dump(record) + ");";
}

Result<void> desktop_drop_target(Drags& drags, make::Maker& maker, std::string_view caller, std::uint32_t version,
                                 std::optional<std::uint8_t> voice) {
  if (version != vorn_desktop_protocol::bridge_version) {
    return std::unexpected(std::string(vorn_desktop_protocol::unsupported_bridge));
  }
  // Both checks come before the table is touched, so a refused call leaves the drag as it was.
  if (voice && *voice >= pads) return std::unexpected(std::string(not_a_pad));
  const bool changed = drags.target(caller, voice);
  // Only a change in the main window reaches the maker, so repeated reports of the same pad do not
  // call it again.
  if (caller == "main" && changed) {
    // Files over a pad are not offered to the maker; off the pads they are again.
    if (voice) {
      maker.left();
    } else {
      maker.hovering(drags.paths(caller));
    }
  }
  return {};
}

namespace {

// Divides physical pixels by the window's scale: x = 300 at scale 2 becomes 150. An unreadable,
// zero or negative scale counts as 1, which avoids a division by zero.
Position logical(const shell::Window& window, shell::PhysicalPosition at) {
  const auto scale = window.scale();
  const double s = scale && *scale > 0 ? *scale : 1.0;
  return Position{at.x / s, at.y / s};
}

void tell(shell::Window& window, const std::string& script) { (void)window.eval(script); }

void leave(shell::Window& window) { tell(window, page_call("leave", std::nullopt, {}, 0, std::nullopt)); }

}  // namespace

void file_drag(shell::Window& window, Drags& drags, make::Maker& maker, const shell::WindowEvent& event, bool main,
               const Hooks& hooks) {
  const std::string label = window.label();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, shell::window_event::DragEntered>) {
          drags.enter(label, e.paths);
          bool openable = false;
          for (const auto& p : e.paths) openable = openable || (hooks.openable && hooks.openable(p));
          if (main && !openable) maker.hovering(e.paths);
          tell(window, page_call("enter", logical(window, e.position), e.paths, e.paths.size(), std::nullopt));
        } else if constexpr (std::is_same_v<E, shell::window_event::DragOver>) {
          // The paths come from the table, where the entry event put them.
          const Paths held = drags.paths(label);
          tell(window, page_call("over", logical(window, e.position), held, held.size(), std::nullopt));
        } else if constexpr (std::is_same_v<E, shell::window_event::DragDropped>) {
          // The drag ends before routing, so each outcome below leaves the table without this
          // label.
          const auto voice = drags.end(label);
          const DropRoute where = route(voice, e.paths, main, hooks.openable);
          if (const auto* q = std::get_if<route_to::Queue>(&where)) {
            maker.left();
            leave(window);
            if (hooks.queue) hooks.queue(q->paths);
          } else if (std::holds_alternative<route_to::ToMaker>(where)) {
            // `left` is not called here, unlike in the other main-window outcomes that take files:
            // the maker itself receives them.
            leave(window);
            maker.dropped(e.paths);
          } else if (const auto* pad = std::get_if<route_to::DrumSound>(&where)) {
            // Other windows can also have pads, but only the main window's drags are offered to
            // the maker.
            if (main) maker.left();
            if (hooks.pad_sample) {
              if (auto sent = hooks.pad_sample(pad->path, pad->voice); !sent) {
                std::fprintf(stderr, "VORN: a sound dropped on a pad was not taken: %s\n", sent.error().c_str());
              }
            }
            tell(window, page_call("drop", logical(window, e.position), e.paths, e.paths.size(), pad->voice));
          } else {
            leave(window);
          }
        } else if constexpr (std::is_same_v<E, shell::window_event::DragLeft>) {
          (void)drags.end(label);
          if (main) maker.left();
          leave(window);
        }
      },
      event);
}

}  // namespace vorn_desktop::drop
