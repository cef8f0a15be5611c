// What a QA run evaluates in the main window's page each time it finishes
// loading: the probe, the suite source and the suite, then, in an autorun,
// one workflow with its globals, and last the focus workflow. Nothing outside
// a QA run. The scenario switches are read again on every load; the rest of
// the QA settings were fixed at start-up.
//
// Threads: the main thread, in the page-load handler; it reads two small
// files of the QA folder and keeps nothing between loads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "desktop/src/desktop.h"
#include "platform/src/shell/window.h"

namespace vorn_desktop::qa {

// "expected.json" beyond this is not the runner's and counts as malformed.
inline constexpr std::uint64_t expected_cap = 16u << 20;
inline constexpr std::string_view expected_file = "expected.json";

// The scripts in evaluation order.
std::vector<std::string> injection(const Desktop& desktop, const Switches& switches);
// Evaluates them in `window`; a failed evaluation does not stop the next.
void inject(vorn_platform::shell::Window& window, const Desktop& desktop);

// The runner's expected value: null when missing, unreadable, too large or
// not JSON.
vorn_base::json::Value read_expected(const std::filesystem::path& qa_dir);

// The embedded script of that name ("probe", "suite", "default", ...);
// empty for a name that is not one.
std::string_view script(std::string_view name);

}  // namespace vorn_desktop::qa
