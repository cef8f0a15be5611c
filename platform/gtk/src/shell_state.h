// What the GTK shell's files share: the shell and its window handles, the
// main thread's queue, and what the page bridge hands the rest. Private to
// this folder; `gtk_shell.h` is the shell's interface.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "platform/src/shell/shell.h"

namespace vorn_platform::gtk {

namespace json = vorn_base::json;
using vorn_base::Result;
using namespace vorn_platform::shell;

inline std::string gone(const std::string& label) { return "The window " + label + " is gone."; }

// The main thread's queue.
void post(std::function<void()> job);

class GtkShell;

class GtkWindowHandle final : public Window, public std::enable_shared_from_this<GtkWindowHandle> {
 public:
  GtkWindowHandle(GtkShell& shell, WindowSpec spec) : shell_(shell), spec_(std::move(spec)) {}

  const std::string& label() const override { return spec_.label; }
  Result<std::string> url() const override;
  Result<void> eval(std::string_view script) override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<double> scale() const override;
  Result<bool> focused() const override;
  Result<bool> minimised() const override;
  Result<void> unminimise() override;
  Result<void> show() override;
  Result<void> focus() override;
  Result<void> close() override;
  Result<void> destroy() override;
  Result<void> ignore_pointer(bool ignore) override;
  Result<void> lower() override;
  Result<std::optional<Display>> display() const override;
  void on_menu(std::function<void(Window&, std::string_view id)> handler) override {
    std::lock_guard lock(menu_mutex_);
    menu_ = std::move(handler);
  }
  std::function<void(Window&, std::string_view)> menu_handler() {
    std::lock_guard lock(menu_mutex_);
    return menu_;
  }

  // Main thread only.
  GtkShell& shell_;
  WindowSpec spec_;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* menu_button = nullptr;
  struct Drag {
    bool active = false;
    bool entered = false;
    bool dropping = false;
    PhysicalPosition position;
  } drag;

 private:
  template <typename F>
  auto sync(F f) const;

  std::mutex menu_mutex_;
  std::function<void(Window&, std::string_view)> menu_;
};

// One answer a blocking thread waits for from the main loop: given once, by
// the dialog's response or, when the loop ends first, as dismissed.
template <typename T>
struct OneAnswer {
  std::promise<T> promise;
  std::atomic<bool> given{false};
  void give(T value) {
    if (!given.exchange(true)) promise.set_value(std::move(value));
  }
};

class GtkShell final : public Shell {
 public:
  GtkShell(int argc, char** argv) : argv_(argv, argv + argc) {}
  ~GtkShell() override {
    if (app_ != nullptr) g_object_unref(app_);
  }

  int run(Context context) override;
  Result<std::shared_ptr<Window>> build_window(const WindowSpec& spec) override;
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
  }
  std::vector<std::string> labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  Result<void> set_menu(const MenuSpec& menu) override;
  Result<void> set_menu_enabled(std::string_view id, bool enabled) override;
  Result<void> set_menu_checked(std::string_view id, bool checked) override;
  Result<std::optional<std::string>> popup(std::string_view label, const std::vector<MenuEntry>& entries,
                                           LogicalPosition at) override;
  Result<DialogAnswer> message(const MessageDialog& dialog) override;
  void message_then(const MessageDialog& dialog, std::function<void(DialogAnswer)> answered) override;
  Result<std::vector<std::filesystem::path>> open_panel(const FilePanel& panel) override;
  Result<std::optional<std::filesystem::path>> save_panel(const FilePanel& panel) override;
  Result<std::optional<std::filesystem::path>> folder_panel(const FilePanel& panel) override;
  Result<std::vector<Display>> displays() override;
  void exit(int status) override;
  void restart() override;
  void run_on_main(std::function<void()> job) override { post(std::move(job)); }

  bool on_main_thread() const { return std::this_thread::get_id() == main_; }
  // Shows a dialog through `show` (which posts to the main loop) and waits
  // for its answer. A loop that ends first answers `dismissed`, as the
  // dialog's cancelling button would: the task runtime joins its blocking
  // threads after the loop, so none may be left waiting on it.
  template <typename T>
  T wait_on_main(std::shared_ptr<OneAnswer<T>> answer, T dismissed, const std::function<void()>& show) {
    auto future = answer->promise.get_future();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(waits_mutex_);
      if (loop_ended_) return dismissed;
      id = next_wait_++;
      waits_.emplace(id, [answer, dismissed] { answer->give(dismissed); });
    }
    show();
    T out = future.get();
    std::lock_guard lock(waits_mutex_);
    waits_.erase(id);
    return out;
  }
  void dismiss_waits() {
    std::map<std::uint64_t, std::function<void()>> open;
    {
      std::lock_guard lock(waits_mutex_);
      loop_ended_ = true;
      open.swap(waits_);
    }
    for (auto& [id, dismiss] : open) dismiss();
  }
  // Runs `f` on the main thread and gives its result; called from any thread.
  template <typename F>
  auto sync(F f) -> std::invoke_result_t<F&> {
    if (on_main_thread()) return f();
    using R = std::invoke_result_t<F&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    post([&] {
      if constexpr (std::is_void_v<R>) {
        f();
        promise.set_value();
      } else {
        promise.set_value(f());
      }
    });
    return future.get();
  }

  // Main thread only, below.
  void start();
  void request_exit(std::optional<int> status);
  void finish(int status);
  void dispatch(GtkWindowHandle& from, std::string name, json::Value args, std::string body,
                std::function<void(Answer)> answered);
  void serve(WebKitURISchemeRequest* request);
  void menu_chosen(const std::string& id);
  void standard_chosen(Standard kind);
  void window_destroyed(GtkWindowHandle& handle);
  void event(GtkWindowHandle& handle, WindowEvent e) {
    if (hooks().window_event) hooks().window_event(handle, e);
  }
  void opened(GFile** files, gint count);
  GtkWindowHandle* handle_of(WebKitWebView* view);
  std::shared_ptr<GtkWindowHandle> active_handle();
  Result<std::shared_ptr<Window>> build_on_main(const WindowSpec& spec);
  GMenuModel* menubar() const { return menubar_; }

  GtkApplication* app_ = nullptr;
  Context context_;
  bool started_ = false;
  bool exiting_ = false;
  int status_ = 0;
  bool popup_open_ = false;
  // The file panels and the popup menu showing, each with what takes it
  // down unanswered. Both outlive their parent window, so one left when the
  // loop ends would keep its window and its grab into the next run in this
  // process, where the grab takes the keys meant for that run's panels.
  std::map<void*, std::function<void()>> showing_;
  void close_showing() {
    auto open = std::move(showing_);
    showing_.clear();
    for (auto& [shown, close] : open) close();
  }

 private:
  void append_entries(GMenu* into, const std::vector<MenuEntry>& entries, GActionMap* actions, const char* prefix,
                      std::map<std::string, std::string>* names);

  std::vector<std::string> argv_;
  std::thread::id main_ = std::this_thread::get_id();
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebContext* private_context_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>, std::less<>> windows_;
  GMenuModel* menubar_ = nullptr;
  // Menu ids by action name, and the actions by id.
  std::map<std::string, std::string> menu_actions_;
  std::map<std::string, GSimpleAction*, std::less<>> actions_by_id_;
  std::map<std::string, bool, std::less<>> checkable_;
  int next_action_ = 0;
  std::mutex waits_mutex_;
  bool loop_ended_ = false;
  std::uint64_t next_wait_ = 0;
  std::map<std::uint64_t, std::function<void()>> waits_;
};

template <typename F>
auto GtkWindowHandle::sync(F f) const {
  return shell_.sync(std::move(f));
}

// The page bridge: the handler of the application's scheme, and the user
// content a window's web view is built with (its page scripts, and the script
// message handler that carries its page calls to `GtkShell::dispatch`).
void serve_scheme(WebKitURISchemeRequest* request, gpointer data);
WebKitUserContentManager* page_content(const std::vector<std::string>& scripts, GtkWindowHandle& handle);

}  // namespace vorn_platform::gtk
