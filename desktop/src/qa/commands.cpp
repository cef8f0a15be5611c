/*
 * Serves a QA run by leaving files in its folder and by steering the session, the maker and the
 * main window. The commands test the run's settings before they act, and a refusal comes back as
 * text for the page. JSON results pass through `write_result`, while the restart marker is written
 * directly because it must not replace an existing one. `tell_refusals` amends the results file
 * that `desktop_qa_finish` wrote, so it has to come after it.
 */
#include "desktop/src/qa/commands.h"

#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"

namespace vorn_desktop {

namespace json = vorn_base::json;

namespace {

// The result files a workflow writes stay small; a larger one is not ours.
constexpr std::uint64_t result_cap = 16u << 20;

// What the session refused or failed at, one sentence each, from its report:
// the notes it did not start and its error.
std::vector<std::string> native_refusals(const json::Value& report) {
  // A report without an "events" array adds no lines from there, and an event without a "kind"
  // matches neither case and is skipped. The session's error, if present, comes last.
  std::vector<std::string> out;
  if (const auto* events = json::find_array(report, "events")) {
    for (const auto& e : *events) {
      const auto kind = json::find_str(e, "kind");
      if (kind == "custom-note-refused") {
        const auto midi = json::find_f64(e, "midi");
        const auto reason = json::find_str(e, "reason");
        // The key is rounded to a whole number: a "midi" of 60.0 with no reason gives "key 60 was
        // refused: no reason given", and a missing "midi" gives "key ?".
        out.push_back("key " + (midi ? std::to_string(std::llround(*midi)) : std::string("?")) + " was refused: " +
                      std::string(reason.value_or("no reason given")));
      } else if (kind == "voice-capacity") {
        out.push_back("a note was refused: every voice was busy");
      }
    }
  }
  if (const auto error = json::find_str(report, "error")) out.push_back("the session failed: " + std::string(*error));
  return out;
}

}  // namespace

vorn_base::Result<void> write_result(const std::filesystem::path& qa_dir, std::string_view name,
                                     const json::Value& value) {
  std::string text = json::dump_pretty(value);
  // These files report live state and are rewritten often; the runner only
  // needs never to see half of one.
  vorn_base::AtomicWriteOptions options;
  options.flush = false;
  if (auto wrote = vorn_base::write_file_atomically(qa_dir / name, text, options); !wrote) {
    return std::unexpected(wrote.error().sentence());
  }
  return {};
}

vorn_base::Result<void> desktop_qa_fault(Desktop& desktop) {
  if (!desktop.restart_switch) return std::unexpected(std::string(qa_text::fault_disabled));
  if (!desktop.qa_dir) return std::unexpected(std::string(qa_text::no_qa_dir));
  // The marker is made only where none is, so two racing calls inject once.
  vorn_base::AtomicWriteOptions options;
  options.no_replace = true;
  // The marker is put down before the fault is sent, because a process relaunched by the fault
  // looks for it; sent first, the fault could take effect with no marker there.
  if (auto wrote = vorn_base::write_file_atomically(*desktop.qa_dir / restart_marker, qa_text::fault_marker, options);
      !wrote) {
    if (vorn_base::already_exists(wrote.error())) return std::unexpected(std::string(qa_text::fault_again));
    return std::unexpected(wrote.error().sentence());
  }
  return desktop.handle.try_send(vorn_native_window::session::command::InjectFault{});
}

vorn_base::Result<void> desktop_qa_finish(vorn_platform::shell::Shell& shell, Desktop& desktop,
                                          const json::Value& value) {
  if (!desktop.autorun) return std::unexpected(std::string(qa_text::autorun_off));
  if (!desktop.qa_dir) return std::unexpected(std::string(qa_text::no_qa_dir));
  // The result must be on disk before the run counts as finished: a failed write returns here,
  // with `qa_finished` still unset and nothing closed.
  if (auto wrote = write_result(*desktop.qa_dir, results_file, value); !wrote) return wrote;
  desktop.qa_finished.store(true);
  // With no close mode nothing is asked of the page: the session is closed first, then the shell
  // exits with code 0.
  if (!desktop.qa_close) {
    desktop.handle.close();
    shell.exit(0);
    return {};
  }
  // Here the window is asked to close, so the run ends by the same route as a close under test.
  // With no main window there is nothing to ask, and the call succeeds.
  if (auto main = shell.window("main")) return main->close();
  return {};
}

vorn_base::Result<void> desktop_diagnostic(const Desktop& desktop, const json::Value& value) {
  // Success rather than a refusal, so the page can send its report without knowing whether this is
  // a QA run.
  if (!desktop.qa_dir) return {};
  return write_result(*desktop.qa_dir, frontend_file, value);
}

vorn_base::Result<void> desktop_qa_drop(Desktop& desktop, const std::vector<std::filesystem::path>& paths) {
  if (!desktop.autorun) return std::unexpected(std::string(qa_text::autorun_off));
  desktop.maker->dropped(paths);
  return {};
}

vorn_base::Result<void> tell_refusals(const std::filesystem::path& qa, const json::Value& report) {
  const auto refusals = native_refusals(report);
  // With nothing to tell, the results file is not even opened, so its absence is no error in that
  // case.
  if (refusals.empty()) return {};
  auto text = vorn_base::read_bounded(qa / results_file, result_cap);
  if (!text) return std::unexpected(text.error().sentence());
  auto result = json::parse(*text);
  // Text that is not JSON, or a result of another workflow, is left untouched and counts as
  // success; only a failed read or write is reported.
  if (!result || json::find_str(*result, "workflow") != "default") return {};
  (*result)["ok"] = false;
  // Existing errors are kept and the refusals added after them: one error in the file and two
  // refusals make three entries. An "errors" that is missing or not an array is replaced by a
  // fresh one.
  json::Value errors = json::find_array(*result, "errors") ? *json::find_array(*result, "errors") : json::Value::array();
  for (const auto& r : refusals) errors.push_back(json::Value{{"kind", "native"}, {"message", r}});
  (*result)["errors"] = std::move(errors);
  return write_result(qa, results_file, *result);
}

}  // namespace vorn_desktop
