// `desktop_alert`: the page tells the user something or asks a yes-or-no
// question. The texts are cleaned and bounded, then shown in a native message
// dialog attached to the page's window; in QA runs the alert is written to
// "alerts.jsonl" in the QA folder instead and answered as not confirmed.
//
// Threads: the command runs on the task runtime; the dialog waits on one of
// its blocking threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::alert {

inline constexpr std::size_t message_limit = 400;
inline constexpr std::size_t detail_limit = 1000;
inline constexpr std::size_t confirm_limit = 24;

enum class Kind { info, warning, error };

struct Checked {
  std::string message;
  std::string detail;
  Kind kind = Kind::warning;
  std::optional<std::string> confirm;
};

struct Request {
  std::string message;
  std::optional<std::string> detail;
  Kind kind = Kind::warning;
  std::optional<std::string> confirm;

  // The JSON decoder's refusal for a request that does not decode.
  static vorn_base::Result<Request> read(const vorn_base::json::Value& value);
  vorn_base::Result<Checked> checked_with_confirm() const;
};

// Control characters dropped (line feeds kept), the first `limit` kept, then
// trimmed: the limit counts before the trim.
std::string clean(std::string_view text, std::size_t limit);

// The QA trace line, without its line feed.
std::string trace_line(std::string_view window, const Checked& alert);

// The dialog of a checked alert: heading, text, level, buttons (one OK, or
// the confirm word and "Cancel"), attached to the sender's window if it has one.
vorn_platform::shell::MessageDialog dialog(vorn_platform::shell::Shell& shell, std::string_view caller,
                                           const Checked& alert);

// True when the user pressed the confirming (or only) button.
vorn_platform::tasks::Job<vorn_base::Result<bool>> desktop_alert(vorn_platform::tasks::Runtime& runtime,
                                                                 vorn_platform::shell::Shell& shell,
                                                                 std::optional<std::filesystem::path> qa_folder,
                                                                 std::string caller, std::uint32_t version,
                                                                 Request request);

}  // namespace vorn_desktop::alert
