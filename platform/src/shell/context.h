// What the shell is built from: who the application is, the windows it opens
// at start, what a page may call of the shell's own commands, the scripts
// every page gets and where pages come from. Built once by the application,
// then moved into the shell's `run`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "platform/src/shell/asset_provider.h"
#include "platform/src/shell/window.h"

namespace vorn_platform::shell {

// The scheme and host of the application's own origin; a page is local when
// its address starts with `app_origin`.
inline constexpr std::string_view app_scheme = "vorn";
inline constexpr std::string_view app_host = "app";
inline constexpr std::string_view app_origin = "vorn://app/";
bool is_local(std::string_view url);

// The shell's own commands a page may reach through `window.vornShell`, each
// "group.name". The application's commands never hold a dot.
namespace commands {
inline constexpr std::string_view move_window = "window.start_dragging";
inline constexpr std::string_view toggle_zoom = "window.toggle_maximize";
inline constexpr std::string_view in_full_screen = "window.is_fullscreen";
inline constexpr std::string_view dialog_message = "dialog.message";
inline constexpr std::string_view dialog_ask = "dialog.ask";
inline constexpr std::string_view dialog_open = "dialog.open";
inline constexpr std::string_view dialog_save = "dialog.save";
}  // namespace commands
bool is_shell_command(std::string_view name);

struct Identity {
  std::string product_name;
  std::string identifier;
  std::string package_name;
  std::string version;
  std::string authors;
  std::string description;
  std::string executable;
};

// A named set of the shell's commands granted to pages of some windows.
struct Capability {
  std::string identifier;
  std::string description;
  bool local_only = true;
  std::vector<std::string> windows;  // label patterns, "*" any run of characters
  std::vector<std::string> permissions;
};

// One row of the resolved table: a shell command and who may call it.
struct Permission {
  std::string command;
  std::vector<std::string> windows;
  bool local_only = true;
};

struct Security {
  // Sent with every page the application's origin serves.
  std::string content_security_policy;
  std::vector<Capability> capabilities;
  std::vector<Permission> allowed;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // four bytes a pixel, rows from the top
};

struct Context {
  Identity identity;
  // Entry 0 is the main window.
  std::vector<WindowSpec> windows;
  Security security;
  std::unique_ptr<AssetProvider> assets;
  // Run in every frame of every page before the page's own scripts.
  std::vector<std::string> page_scripts;
  Icon icon;
};

// Whether a label matches a window pattern ("main", "panel-*").
bool label_matches(std::string_view pattern, std::string_view label);

// Whether a page of window `label` showing `url` may call command `name`:
// every command needs a local page; a shell command also needs a row of
// `allowed` naming it whose window patterns match the label. Gives the text
// the page's call is refused with.
vorn_base::Result<void> check_call(const std::vector<Permission>& allowed, std::string_view name,
                                   std::string_view label, std::string_view url);

}  // namespace vorn_platform::shell
