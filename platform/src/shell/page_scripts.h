// The two scripts every page of the application gets before its own: the
// shell's global `window.vornShell` (`invoke(name, args)` giving a promise of
// the answer, `invokeRaw(name, bytes)` posting a raw body, and the three
// window commands `moveWindow()`, `toggleZoom()`, `inFullScreen()`), and the
// dialog functions attached to it as `window.vornShell.dialog`. Calls travel
// through the web view's script message handler "vornShell" as
// `{name, args}` with `args` the arguments' JSON text; the host answers with
// the JSON text of the command's value or rejects with its error text (the
// web view's own transport of objects keeps no member order).
#pragma once

#include <string_view>

namespace vorn_platform::shell {

// The name of the web view's script message handler the scripts post to.
inline constexpr std::string_view message_handler = "vornShell";
// The path under the application's origin a raw body is posted to, followed
// by the command's name.
inline constexpr std::string_view raw_invoke_path = "/__invoke/";

std::string_view global_script();
std::string_view dialog_script();

}  // namespace vorn_platform::shell
