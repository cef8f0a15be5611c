// A shell without a window system, for tests: windows are records, dialogs,
// panels and popups give scripted answers, and the test drives everything a
// user or the system would (page calls from any label, window and run events,
// menu choices, the main thread's jobs). Every call the host makes is logged
// as one line.
//
// Threads: the thread that calls `start` is the main thread. Hooks fired by a
// window operation on another thread are queued as main-thread jobs, which
// run when the test calls `run_main_jobs`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/src/shell/shell.h"

namespace vorn_test {

class FakeShell;

class FakeWindow final : public vorn_platform::shell::Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  FakeWindow(FakeShell& shell, vorn_platform::shell::WindowSpec spec);

  const std::string& label() const override { return spec_.label; }
  vorn_base::Result<std::string> url() const override;
  vorn_base::Result<void> eval(std::string_view script) override;
  vorn_base::Result<vorn_platform::shell::PhysicalPosition> outer_position() const override;
  vorn_base::Result<vorn_platform::shell::PhysicalSize> inner_size() const override;
  vorn_base::Result<vorn_platform::shell::PhysicalSize> outer_size() const override;
  vorn_base::Result<double> scale() const override;
  vorn_base::Result<bool> focused() const override;
  vorn_base::Result<bool> minimised() const override;
  vorn_base::Result<void> unminimise() override;
  vorn_base::Result<void> show() override;
  vorn_base::Result<void> focus() override;
  vorn_base::Result<void> close() override;
  vorn_base::Result<void> destroy() override;
  vorn_base::Result<void> ignore_pointer(bool ignore) override;
  vorn_base::Result<void> lower() override;
  vorn_base::Result<std::optional<vorn_platform::shell::Display>> display() const override;
  void on_menu(std::function<void(Window&, std::string_view id)> handler) override;

  // What the test sets or reads.
  const vorn_platform::shell::WindowSpec& spec() const { return spec_; }
  std::vector<std::string> evals() const;
  void set_minimised(bool minimised);
  void set_page(std::string url);
  // Fails every later operation with this text, as a window the system
  // refuses to act on.
  void fail_with(std::string text);
  bool alive() const;

 private:
  friend class FakeShell;
  vorn_base::Result<void> usable() const;

  FakeShell& shell_;
  vorn_platform::shell::WindowSpec spec_;
  mutable std::mutex mutex_;
  std::string page_;
  std::vector<std::string> evals_;
  vorn_platform::shell::PhysicalPosition position_{};
  bool minimised_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  std::optional<std::string> failure_;
  std::function<void(Window&, std::string_view)> menu_;
};

class FakeShell final : public vorn_platform::shell::Shell {
 public:
  FakeShell();

  // A page call and the answers it got (one, unless the handler is faulty).
  struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<vorn_platform::shell::Answer> answers;
    // Waits up to `limit` for the first answer.
    std::optional<vorn_platform::shell::Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(5));
  };

  // Builds the context's start windows and calls the setup hook.
  vorn_base::Result<void> start(vorn_platform::shell::Context context);
  // `start`, then runs main-thread jobs until `exit` ends the loop.
  int run(vorn_platform::shell::Context context) override;

  vorn_base::Result<std::shared_ptr<vorn_platform::shell::Window>> build_window(
      const vorn_platform::shell::WindowSpec& spec) override;
  std::shared_ptr<vorn_platform::shell::Window> window(std::string_view label) override;
  std::vector<std::string> labels() override;
  vorn_base::Result<void> set_menu(const vorn_platform::shell::MenuSpec& menu) override;
  vorn_base::Result<void> set_menu_enabled(std::string_view id, bool enabled) override;
  vorn_base::Result<void> set_menu_checked(std::string_view id, bool checked) override;
  vorn_base::Result<std::optional<std::string>> popup(std::string_view label,
                                                      const std::vector<vorn_platform::shell::MenuEntry>& entries,
                                                      vorn_platform::shell::LogicalPosition at) override;
  vorn_base::Result<vorn_platform::shell::DialogAnswer> message(
      const vorn_platform::shell::MessageDialog& dialog) override;
  void message_then(const vorn_platform::shell::MessageDialog& dialog,
                    std::function<void(vorn_platform::shell::DialogAnswer)> answered) override;
  vorn_base::Result<std::vector<std::filesystem::path>> open_panel(
      const vorn_platform::shell::FilePanel& panel) override;
  vorn_base::Result<std::optional<std::filesystem::path>> save_panel(
      const vorn_platform::shell::FilePanel& panel) override;
  vorn_base::Result<std::optional<std::filesystem::path>> folder_panel(
      const vorn_platform::shell::FilePanel& panel) override;
  vorn_base::Result<std::vector<vorn_platform::shell::Display>> displays() override;
  void exit(int status) override;
  void restart() override;
  void run_on_main(std::function<void()> job) override;

  // Scripted answers, taken in order; with none left a dialog or popup is
  // dismissed and a panel cancelled.
  void answer_message(vorn_platform::shell::DialogAnswer answer);
  void answer_open(std::vector<std::filesystem::path> paths);
  void answer_save(std::optional<std::filesystem::path> path);
  // The next open or save panel fails with this text (as a real panel whose
  // entry is no file here), after it was shown.
  void fail_panel(std::string text);
  void answer_folder(std::optional<std::filesystem::path> path);
  void answer_popup(std::optional<std::string> id);
  void set_displays(std::vector<vorn_platform::shell::Display> displays);

  // What a page does: a call from the window with this label (any label, a
  // window or not), checked as the real shell checks it.
  std::shared_ptr<Call> invoke(std::string_view label, std::string_view name,
                               vorn_base::json::Value args = vorn_base::json::Value::object(),
                               std::string body = {});
  // What the user and the system do.
  void window_event(std::string_view label, vorn_platform::shell::WindowEvent event);
  vorn_platform::shell::RunEvent run_event(vorn_platform::shell::RunEvent event);
  void page_load(std::string_view label, vorn_platform::shell::PageLoad load);
  // A menu item chosen while the window with this label is in front.
  void choose_menu(std::string_view id, std::optional<std::string_view> in_front = std::nullopt);
  // Runs the main-thread jobs queued so far (and those they queue); gives how many ran.
  std::size_t run_main_jobs();

  std::vector<std::string> log() const;
  // Every file panel shown so far, in order.
  std::vector<vorn_platform::shell::FilePanel> shown_panels() const;
  void clear_log();
  std::shared_ptr<FakeWindow> fake_window(std::string_view label);
  const vorn_platform::shell::Context& context() const { return context_; }
  const vorn_platform::shell::MenuSpec& menu() const { return menu_; }
  std::optional<int> exit_status() const;
  bool restarted() const;

 private:
  friend class FakeWindow;
  void note(std::string line);
  bool on_main_thread() const { return std::this_thread::get_id() == main_; }
  // Calls `hook` now on the main thread, else queues it there.
  void on_main(std::function<void()> hook);
  void forget(const std::string& label);

  std::thread::id main_;
  vorn_platform::shell::Context context_;
  vorn_platform::shell::MenuSpec menu_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<std::string> log_;
  std::deque<std::function<void()>> jobs_;
  std::deque<vorn_platform::shell::DialogAnswer> message_answers_;
  std::deque<std::vector<std::filesystem::path>> open_answers_;
  std::vector<vorn_platform::shell::FilePanel> shown_panels_;
  std::deque<std::optional<std::filesystem::path>> save_answers_;
  std::optional<std::string> panel_failure_;
  std::deque<std::optional<std::filesystem::path>> folder_answers_;
  std::deque<std::optional<std::string>> popup_answers_;
  std::vector<vorn_platform::shell::Display> displays_;
  std::optional<int> exit_status_;
  bool restarted_ = false;
};

}  // namespace vorn_test
