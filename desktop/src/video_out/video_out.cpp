/*
 * Reads a JSON request for the video window, checks who sent it and carries it out. `read_request`
 * builds the variant, `desktop_video` takes it to a blocking thread, and `handle` does the work
 * there. `handle` first drops a recorded output whose window or display has gone, and only then
 * lets `start`, `change` or `status` run, so these work on a fresh record. The record in `Output`
 * and the real window are two separate things: code that ends one must also end the other, which
 * is what `stop` does.
 */
#include "desktop/src/video_out/video_out.h"

#include <algorithm>
#include <array>
#include <functional>
#include <type_traits>

#include "core/src/strict/strict.h"
#include "desktop/src/panels/panels.h"
#include "desktop/src/video_out/displays.h"

namespace vorn_desktop::video_out {

namespace json = vorn_base::json;
namespace shell = vorn_platform::shell;
namespace strict = vorn_core::strict;
using vorn_base::Result;

// The number given to each read is the key's position in `names`, so the list and the reads must
// change together.
Result<Options> read_options(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> names{"fill", "high", "black"};
  if (!json::is_object(value) && !json::is_array(value)) {
    return std::unexpected(strict::invalid_type(value, "struct Options"));
  }
  strict::Fields f(value, names, "struct Options");
  Options out;
  out.fill = f.required<bool>(0, strict::boolean);
  out.high = f.required<bool>(1, strict::boolean);
  out.black = f.required<bool>(2, strict::boolean);
  // Asked once after the three reads, so `out` leaves here only when none of them reported an
  // error.
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return out;
}

json::Value to_json(const Options& o) {
  json::Value out = json::Value::object();
  out["fill"] = o.fill;
  out["high"] = o.high;
  out["black"] = o.black;
  return out;
}

// The result is script source with the JSON placed in it as an object literal. Only three booleans
// go in, so no text needs escaping for the script.
std::string page_event(const Options& options) {
  return "window.dispatchEvent(new CustomEvent('vorn-video',{detail:" + json::dump(to_json(options)) + "}))";
}

Result<Request> read_request(const json::Value& value) {
  if (!json::is_object(value)) return std::unexpected(strict::invalid_type(value, "internally tagged enum Request"));
  const json::Value* tag = json::find(value, "action");
  if (tag == nullptr) return std::unexpected(strict::missing_field("action"));
  static constexpr std::array<std::string_view, 4> actions{"status", "start", "change", "stop"};
  auto which = strict::unit_variant(*tag, actions);
  if (!which) return std::unexpected(std::move(which).error());
  // The cases are positions in `actions`: "start" is 1, "stop" is 3, and "change", at 2, is taken
  // by the default branch. A new action needs its own case, or it would be read as a change.
  switch (*which) {
    case 0:
      return Request(request::Status{});
    case 3:
      return Request(request::Stop{});
    case 1: {
      static constexpr std::array<std::string_view, 2> names{"target", "options"};
      strict::Fields f(value, names, "struct variant Request::Start");
      request::Start start;
      start.target = f.required<std::string>(0, strict::string);
      start.options = f.required<Options>(1, read_options);
      if (auto e = f.error()) return std::unexpected(std::move(*e));
      return Request(std::move(start));
    }
    default: {
      static constexpr std::array<std::string_view, 1> names{"options"};
      strict::Fields f(value, names, "struct variant Request::Change");
      request::Change change;
      change.options = f.required<Options>(0, read_options);
      if (auto e = f.error()) return std::unexpected(std::move(*e));
      return Request(change);
    }
  }
}

json::Value to_json(const Status& status) {
  json::Value displays = json::Value::array();
  for (const auto& [id, label] : status.displays) displays.push_back(json::Value::array({id, label}));
  json::Value out = json::Value::object();
  out["displays"] = std::move(displays);
  // The key is written in both cases; without an output it holds an empty value.
  out["active"] = status.active ? json::Value(*status.active) : json::Value();
  out["options"] = to_json(status.options);
  return out;
}

// Gives a copy made under the lock, so the caller can go on to slow window work while another
// thread replaces the record.
std::optional<Output::Active> Output::get() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void Output::set(Active active) {
  std::lock_guard lock(mutex_);
  active_ = std::move(active);
}

void Output::clear() {
  std::lock_guard lock(mutex_);
  active_.reset();
}

void Output::clear_if(const Active& seen) {
  std::lock_guard lock(mutex_);
  // Target and switches must both match. Comparing and resetting under one lock leaves no gap in
  // which a `set` could slip in and be lost.
  if (active_ == seen) active_.reset();
}

namespace {

bool allowed(std::string_view caller, const Request& request) {
  if (const auto name = panels::name_of(caller); name && *name == "settings" && panels::label(*name)) return true;
  // The variant's type decides here, so a request kind added later is refused to the output window
  // until it is named in this test.
  return caller == window_label &&
         (std::holds_alternative<request::Status>(request) || std::holds_alternative<request::Stop>(request));
}

// Ends the window without a close request, then forgets the output.
Result<void> stop(shell::Shell& s, Output& output) {
  // A missing window is no error: the record is still cleared, so stopping twice succeeds. If the
  // window cannot be destroyed, the record stays, because the window may still be there.
  if (const auto window = s.window(window_label)) {
    if (auto destroyed = window->destroy(); !destroyed) return std::unexpected(std::move(destroyed).error());
  }
  output.clear();
  return {};
}

json::Value status(const std::vector<std::pair<std::string, std::string>>& displays, const Output& output) {
  Status out{.displays = displays, .active = std::nullopt, .options = {}};
  // One `get` supplies both target and switches, so they belong to the same output. Without one,
  // the switches are reported as all false.
  if (const auto active = output.get()) {
    out.active = active->target;
    out.options = active->options;
  }
  return to_json(out);
}

shell::WindowSpec window_spec(const std::optional<Frame>& display) {
  shell::WindowSpec spec;
  spec.label = std::string(window_label);
  spec.url = "video-out.html";
  spec.title = "VORN Visuals";
  // Built hidden and without focus; `place` shows it once its checks have passed.
  spec.visible = false;
  spec.focused = false;
  spec.background = shell::Rgba{0, 0, 0, 255};
  spec.file_drops = false;
  // No frame means the preview: an ordinary window of 800 by 450 that can shrink to 320 by 180,
  // both 16:9.
  if (!display) {
    spec.inner_size = {800, 450};
    spec.min_inner_size = shell::LogicalSize{320, 180};
    return spec;
  }
  spec.decorations = false;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.resizable = false;
  spec.focusable = false;
  // The window takes exactly the display's logical frame: one at (1920, 0) of 1280 by 720 gives a
  // window with that corner and size.
  spec.position = shell::LogicalPosition{static_cast<double>(display->x), static_cast<double>(display->y)};
  spec.inner_size = {static_cast<double>(display->width), static_cast<double>(display->height)};
  return spec;
}

// Shows the new window; on a display only once the system put it there,
// and letting every click through to what lies behind it.
Result<void> place(shell::Window& window, std::string_view target) {
  if (target != preview) {
    VORN_TRY(held, window.display());
    if (!held || id(*held) != target) return std::unexpected(std::string(text::misplaced));
    // Set while the window is still hidden, so it is never on screen catching clicks. A failure
    // here leaves it hidden for `start` to remove.
    if (auto ignored = window.ignore_pointer(true); !ignored) return ignored;
  }
  return window.show();
}

Result<json::Value> start(shell::Shell& s, Output& output, const request::Start& start,
                          const std::vector<shell::Display>& listed,
                          const std::vector<std::pair<std::string, std::string>>& choices) {
  // Looks for the window itself, not the record, since a second window would need the same label.
  if (s.window(window_label)) return std::unexpected(std::string(text::busy));
  std::optional<Frame> frame;
  if (start.target != preview) {
    for (const shell::Display& d : listed) {
      if (id(d) == start.target) {
        frame = logical(d);
        break;
      }
    }
    // `listed` leaves out the main window's display, so choosing that one ends here too.
    if (!frame) return std::unexpected(std::string(text::gone));
  }
  VORN_TRY(window, s.build_window(window_spec(frame)));
  // Recorded before the window is shown, so a status request that comes during placing already
  // finds the target and switches.
  output.set({.target = start.target, .options = start.options});
  if (auto placed = place(*window, start.target); !placed) {
    // Undoes both the window and the record. If that fails as well, its error is the one returned.
    if (auto stopped = stop(s, output); !stopped) return std::unexpected(std::move(stopped).error());
    return std::unexpected(std::move(placed).error());
  }
  return status(choices, output);
}

Result<json::Value> change(shell::Shell& s, Output& output, const request::Change& change,
                           const std::vector<std::pair<std::string, std::string>>& choices) {
  const auto active = output.get();
  if (!active) return std::unexpected(std::string(text::stopped));
  const auto window = s.window(window_label);
  if (!window) return std::unexpected(std::string(text::stopped));
  // The target is kept and only the switches change. Storing them before the script runs means a
  // page that asks for the status on the event reads the new ones.
  output.set({.target = active->target, .options = change.options});
  if (auto told = window->eval(page_event(change.options)); !told) return std::unexpected(std::move(told).error());
  return status(choices, output);
}

}  // namespace

Result<json::Value> handle(shell::Shell& s, std::string_view caller, Output& output, const Request& request) {
  if (!allowed(caller, request)) return std::unexpected(std::string(text::not_allowed));
  // Comes before the main window is looked up, so the output can be ended even when that window is
  // closed; the reply is then still the `main_closed` sentence.
  if (std::holds_alternative<request::Stop>(request)) {
    if (auto stopped = stop(s, output); !stopped) return std::unexpected(std::move(stopped).error());
  }
  const auto main_window = s.window("main");
  if (!main_window) return std::unexpected(std::string(text::main_closed));
  VORN_TRY(main_display, main_window->display());
  VORN_TRY(all, s.displays());

  // The displays that can take the output: every one but the main window's.
  std::vector<shell::Display> listed;
  // When the main window's display is unknown, the list stays empty: no display can be started,
  // and an output on a display is stopped below.
  if (main_display) {
    const Frame shown = logical(*main_display);
    for (const shell::Display& d : all) {
      // Compares frames and not ids, so a second display with the same frame as the main one, as
      // when mirrored, is left out too.
      if (logical(d) != shown) listed.push_back(d);
    }
  }
  const auto choices = video_out::choices(all, main_display);

  if (const auto active = output.get()) {
    if (!s.window(window_label)) {
      output.clear_if(*active);
    } else {
      // The preview does not depend on a display, so it survives any change in the list.
      const bool still = active->target == preview ||
                         std::ranges::any_of(listed, [&](const shell::Display& d) { return id(d) == active->target; });
      if (!still) {
        if (auto stopped = stop(s, output); !stopped) return std::unexpected(std::move(stopped).error());
      }
    }
  }

  return std::visit(
      [&](const auto& r) -> Result<json::Value> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Start>) {
          return start(s, output, r, listed, choices);
        } else if constexpr (std::is_same_v<R, request::Change>) {
          return change(s, output, r, choices);
        } else {
          // Serves both a status request and a stop, whose work is already done above.
          return status(choices, output);
        }
      },
      request);
}

vorn_platform::tasks::Job<Result<json::Value>> desktop_video(vorn_platform::tasks::Runtime& runtime, shell::Shell& s,
                                                            std::string caller, std::shared_ptr<Output> output,
                                                            Request request) {
  // The shell is held by reference and must outlive the job; the shared pointer keeps the output
  // alive until the work ends.
  std::function<Result<json::Value>()> work = [&s, caller = std::move(caller), output = std::move(output),
                                               request = std::move(request)] {
    return handle(s, caller, *output, request);
  };
  auto hop = runtime.blocking(std::move(work));
  co_return co_await hop;
}

}  // namespace vorn_desktop::video_out
