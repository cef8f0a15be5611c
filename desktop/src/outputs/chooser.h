// The output chooser: a native popup over the main window listing "System
// default" and every output device, the one the session plays through
// checked. The page's command waits until the popup is dismissed; a chosen
// entry is handed to the handler registered on the main window for that
// opening, which asks the session to select it and traces the outcome. Each
// opening has its own generation, so an item of an older popup that arrives
// late is not in the current choices and is ignored.
//
// Threads: `show` runs on the task runtime (the device list on a blocking
// thread, the popup through the shell); the handler runs on the main thread
// and waits for the session's answer on a blocking thread. `MENU` is one
// atomic word advanced by compare-and-swap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/desktop.h"
#include "native-window/src/view/lifecycle.h"
#include "native-window/src/view/outputs.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::outputs {

// The generation the next opening takes; shared by the whole process.
inline std::atomic<std::uint64_t> MENU{0};

inline constexpr double farthest = 32768;
inline constexpr std::string_view invalid_position = "Invalid output chooser position.";
inline constexpr std::string_view window_closed = "The VORN window is closed.";
inline constexpr std::string_view closing = "VORN is closing. Keep it open before choosing an output.";
inline constexpr std::string_view exhausted = "Output menu identity exhausted.";

struct Entry {
  std::optional<std::string> device_id;  // none: "System default"
  std::string label;
};
std::vector<Entry> entries(const std::vector<vorn_native_window::view::OutputDevice>& devices);
std::string item_id(std::uint64_t generation, std::size_t index);
// Item id to the entry's device id, in text order of the ids.
using Choices = std::map<std::string, std::optional<std::string>>;

// The popup's check items of one opening and the choices its handler keeps:
// an entry is checked when its device is the current one (two absent ids
// count as the same).
struct Menu {
  std::vector<vorn_platform::shell::MenuEntry> items;
  Choices choices;
};
Menu menu(std::uint64_t generation, const std::vector<Entry>& entries, const std::optional<std::string>& current);

// The next generation, the counter advanced; nothing when it is spent.
std::optional<std::uint64_t> next_generation();

// What the chooser reaches of the application.
struct Chooser {
  vorn_platform::shell::Shell& shell;
  vorn_platform::tasks::Runtime& runtime;
  // Blocks: the system's output devices.
  std::function<vorn_base::Result<std::vector<vorn_native_window::view::OutputDevice>>()> list;
  std::function<vorn_native_window::view::lifecycle::Phase()> phase;
  // The device the session's output state names; none for the system default.
  std::function<std::optional<std::string>()> current;
  std::function<vorn_base::Result<vorn_native_window::view::OutputReply>(std::optional<std::string>)> select;
  // One step of the QA trace.
  std::function<void(std::string_view stage, vorn_base::json::Value value)> trace;
};

// The chooser of the running desktop: the devices of `layer`, the session's
// phase, output state and selection, and the automation trace.
std::shared_ptr<const Chooser> desktop_chooser(vorn_platform::shell::Shell& shell,
                                               vorn_platform::tasks::Runtime& runtime,
                                               std::shared_ptr<Desktop> desktop,
                                               std::shared_ptr<vorn_platform::audio::Backend> layer);

// Opens the chooser at a point of the main window's content, in logical
// pixels, and waits until it is dismissed.
vorn_platform::tasks::Job<vorn_base::Result<void>> show(std::shared_ptr<const Chooser> chooser, double x, double y);

// The handler of one opening: a chosen item id.
void choose(const std::shared_ptr<const Chooser>& chooser, const Choices& choices, std::string_view id);

}  // namespace vorn_desktop::outputs
