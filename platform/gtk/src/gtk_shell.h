// The shell on GTK 3 and WebKitGTK: each window a `GtkApplicationWindow`
// holding a `WebKitWebView`, the application's origin served from its asset
// provider under the scheme "vorn", page calls carried by the web view's
// script message handler, menus as `GMenu` with `GSimpleAction`s, dialogs and
// file choosers of GTK, displays from GDK.
//
// Only `vorn-desktop` links this; its threads follow `Shell`'s contract. Every
// GTK call is made on the main thread (the thread that calls `run`).
#pragma once

#include <memory>

#include "platform/src/shell/shell.h"

namespace vorn_platform::gtk {

// A new shell. `argv` is what the process was started with: files named on it
// are reported as opened, and a restart starts the program again with it.
std::unique_ptr<shell::Shell> make_shell(int argc, char** argv);

}  // namespace vorn_platform::gtk
