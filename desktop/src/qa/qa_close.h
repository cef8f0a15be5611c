// The QA commands that steer the close flow: close requests and decisions as
// the user would give them, and a storage fault that makes the closing save
// fail until it is lifted. Only in an autorun QA run with a close mode.
//
// Threads: the main thread, as synchronous page commands; neither waits for
// the session or for the close flow, whose steps run on their own.
#pragma once

#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/desktop.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop::qa_close {

namespace text {
inline constexpr std::string_view disabled = "Close QA is disabled.";
inline constexpr std::string_view no_window = "QA window missing";
inline constexpr std::string_view outside = "Fault injection requires data inside this QA directory.";
inline constexpr std::string_view need_loop = "A regular QA loop file is required.";
inline constexpr std::string_view not_active = "No QA storage fault is active.";
}  // namespace text

inline constexpr std::string_view loop_file = "current-loop.json";
inline constexpr std::string_view preserved_file = "qa-preserved-current-loop.json";

// "quit", "close", "status", or a decision word for a pending failure; the
// answer is {"phase": ..., "nativeError": ...}.
vorn_base::Result<vorn_base::json::Value> desktop_qa_close(vorn_platform::shell::Shell& shell, Desktop& desktop,
                                                           std::string_view action);
// Puts a folder where the current loop is written (true), or lifts it and
// restores the loop file (false).
vorn_base::Result<void> desktop_qa_storage_fault(Desktop& desktop, bool blocked);

}  // namespace vorn_desktop::qa_close
