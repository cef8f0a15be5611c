#include "desktop/src/qa/commands.h"

#include <string>
#include <system_error>

#include "base/src/atomic_write.h"

namespace vorn_desktop {

namespace json = vorn_base::json;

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
  if (auto wrote = write_result(*desktop.qa_dir, results_file, value); !wrote) return wrote;
  desktop.qa_finished.store(true);
  if (!desktop.qa_close) {
    desktop.handle.close();
    shell.exit(0);
    return {};
  }
  if (auto main = shell.window("main")) return main->close();
  return {};
}

vorn_base::Result<void> desktop_diagnostic(const Desktop& desktop, const json::Value& value) {
  if (!desktop.qa_dir) return {};
  return write_result(*desktop.qa_dir, frontend_file, value);
}

vorn_base::Result<void> desktop_qa_drop(Desktop& desktop, const std::vector<std::filesystem::path>& paths) {
  if (!desktop.autorun) return std::unexpected(std::string(qa_text::autorun_off));
  desktop.maker->dropped(paths);
  return {};
}

}  // namespace vorn_desktop
