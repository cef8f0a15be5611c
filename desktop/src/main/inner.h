// The shell's context for `vorn-desktop`: who the application is, the main
// window it opens at start, what a page may call of the shell's own commands,
// the scripts every page gets, and the window icon. Every value is fixed when
// the application is built; nothing is read at run time.
//
// `inner` is pure and may run on any thread. Start-up runs it once, then puts
// the packaged front end in place of the built-in asset set and may edit the
// main window's entry (index 0) before handing the context to the shell.
#pragma once

#include <memory>
#include <string_view>

#include "platform/src/shell/context.h"

namespace vorn_desktop::main {

// Every page the application's origin serves carries this policy: scripts and
// styles from the application only, no plugins, frames or form posts, and
// connections only back to the application.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// The one-page asset set the context is built with: "/index.html", a line
// saying VORN is opening.
std::unique_ptr<vorn_platform::shell::AssetProvider> placeholder();

vorn_platform::shell::Context inner(std::unique_ptr<vorn_platform::shell::AssetProvider> assets);

// The window icon: 512 by 512 opaque RGBA pixels.
vorn_platform::shell::Icon icon();

}  // namespace vorn_desktop::main
