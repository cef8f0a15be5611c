#include "desktop/src/drop/pick.h"

#include <filesystem>
#include <functional>
#include <utility>

#include "base/src/unicode.h"
#include "desktop-protocol/src/state/state_change.h"

namespace vorn_desktop::drop {

namespace fs = std::filesystem;
namespace shell = vorn_platform::shell;
namespace protocol = vorn_desktop_protocol;

vorn_platform::tasks::Job<vorn_base::Result<std::optional<std::string>>> desktop_pick_drum_sound(
    vorn_platform::tasks::Runtime& runtime, shell::Shell& shell, std::string window, std::uint32_t version) {
  using Picked = std::optional<std::string>;
  if (version != protocol::bridge_version) co_return std::unexpected(std::string(protocol::unsupported_bridge));
  shell::FilePanel panel;
  panel.title = "Load a sound";
  panel.filter = shell::FileFilter{"Sounds (WAV, AIFF, FLAC)", {"wav", "wave", "aif", "aiff", "aifc", "flac"}};
  if (shell.window(window)) panel.parent = window;
  // The panel's own refusal (a choice that is no local file) reads as none;
  // only a failed task is an error.
  std::function<vorn_base::Result<std::optional<fs::path>>()> show = [&shell, panel] {
    auto chosen = shell.open_panel(panel);
    if (!chosen || chosen->empty()) return vorn_base::Result<std::optional<fs::path>>(std::nullopt);
    return vorn_base::Result<std::optional<fs::path>>(chosen->front());
  };
  auto hop = runtime.blocking(std::move(show));
  auto chosen = co_await hop;
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  if (!*chosen) co_return Picked();
  co_return Picked(vorn_base::unicode::lossy_text((*chosen)->string()));
}

}  // namespace vorn_desktop::drop
