// The page commands that exist only for automated QA runs: a workflow's
// result, a restart fault, the probe's page report and a drop of files on
// the maker. Each checks the run's QA settings first, so that an ordinary
// run refuses them (or, for the page report, does nothing).
//
// Threads: all four run on the main thread, as synchronous page commands,
// and never wait for the session.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/desktop.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop {

namespace qa_text {
inline constexpr std::string_view fault_disabled = "Fault injection is disabled";
inline constexpr std::string_view no_qa_dir = "QA directory missing";
inline constexpr std::string_view fault_again = "Restart fault already injected";
inline constexpr std::string_view autorun_off = "Automated QA is disabled";
inline constexpr std::string_view fault_marker = "native fault admitted";
}  // namespace qa_text

// The result files in the QA folder.
inline constexpr std::string_view results_file = "results.json";
inline constexpr std::string_view frontend_file = "frontend.json";
// Its existence tells the relaunched process it runs after the fault.
inline constexpr std::string_view restart_marker = "restart-requested";

// Writes the restart marker and asks the session for its device fault.
vorn_base::Result<void> desktop_qa_fault(Desktop& desktop);
// Writes the workflow's result and ends the run: at once without a close
// mode, through the close flow with one.
vorn_base::Result<void> desktop_qa_finish(vorn_platform::shell::Shell& shell, Desktop& desktop,
                                          const vorn_base::json::Value& value);
// Replaces the page report of a QA run; nothing outside one.
vorn_base::Result<void> desktop_diagnostic(const Desktop& desktop, const vorn_base::json::Value& value);
// Hands the files to the maker as a drop on the main window would.
vorn_base::Result<void> desktop_qa_drop(Desktop& desktop, const std::vector<std::filesystem::path>& paths);

// `value` pretty-printed, replacing `name` in the QA folder whole, so that a
// runner reading it meanwhile sees the old file or the new one.
vorn_base::Result<void> write_result(const std::filesystem::path& qa_dir, std::string_view name,
                                     const vorn_base::json::Value& value);

// The default workflow cannot see what the session refused: once the session
// has ended, the workflow's result in `qa` takes each note the session's
// report says it refused and the report's error, with "ok" false, so a run
// whose notes did not all sound never reads as success. Other workflows'
// results are left as they are.
vorn_base::Result<void> tell_refusals(const std::filesystem::path& qa, const vorn_base::json::Value& report);

}  // namespace vorn_desktop
