// Helpers of the output device chooser: where its popup may open in a
// window, and the automation trace of its steps.
//
// `anchor` is pure. `trace` may run on the main thread or a blocking task: it
// takes no lock, each call opening, appending to and closing the file itself.
#pragma once

#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/desktop.h"
#include "platform/src/shell/window.h"

namespace vorn_desktop::outputs {

inline constexpr std::string_view bad_position = "Invalid output chooser position.";
inline constexpr std::string_view trace_file = "output-menu-events.jsonl";

// The requested point, kept inside a window of that size.
vorn_base::Result<vorn_platform::shell::LogicalPosition> anchor(double x, double y, double width, double height);

// One line `{"stage":…,"value":…}` in the automation folder's trace, when
// there is one; a line that cannot be written is left out.
void trace(const Desktop& desktop, std::string_view stage, vorn_base::json::Value value);

}  // namespace vorn_desktop::outputs
