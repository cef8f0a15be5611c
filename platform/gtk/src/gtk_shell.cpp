/*
 * Runs a desktop application on GTK 3 and WebKitGTK: windows that hold a web view, a menu, popups,
 * dialogs, file panels and displays. `make_shell` gives out the shell, whose `run` drives the main
 * loop; activation calls `start`, which opens the first windows, and page calls then come in
 * through `on_script_message` or `serve` and meet in `dispatch`. GTK work is kept on the main
 * thread: `sync` carries a call there and waits for its result, `post` queues one without waiting,
 * and `wait_on_main` waits for an answer the user gives. An exit passes `request_exit`, which a
 * hook may hold, then `finish`, which dismisses open waits and destroys the windows before the
 * loop quits.
 */
#include "platform/gtk/src/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/json.h"
#include "platform/gtk/src/file_filter.h"
#include "platform/gtk/src/xinerama.h"
#include "platform/src/shell/file_names.h"
#include "platform/src/shell/page_scripts.h"

namespace vorn_platform::gtk {

namespace {

namespace json = vorn_base::json;
using vorn_base::Result;
using namespace vorn_platform::shell;

// The error text shared by the window methods once GTK has destroyed the window; a handle can
// outlive it, because callers hold shared pointers.
std::string gone(const std::string& label) { return "The window " + label + " is gone."; }

// ---------------------------------------------------------------------------
// The main thread's queue.

struct Posted {
  // Owned by the idle source from `post` until `run_posted` takes it over and frees it.
  std::function<void()> job;
};

// Runs one job on the main loop. The unique_ptr frees the job after it ran, and G_SOURCE_REMOVE
// drops the source, so a job runs once.
gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  posted->job();
  return G_SOURCE_REMOVE;
}

// Queues a job for the main loop and returns at once; GLib lets other threads add sources to the
// default context. The priority is the default one, not the idle one, so jobs take turns with
// input events instead of waiting until the loop has nothing else to do.
void post(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(job)}, nullptr);
}

// Content types by extension; anything else is not served.
const char* content_type(std::string_view key) {
  // The keys are compared as written, so an upper-case extension such as "HTML" is not found and
  // the file is not served.
  static const std::map<std::string_view, const char*> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"}, {"map", "application/json"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"wasm", "application/wasm"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
      {"ogg", "audio/ogg"}, {"txt", "text/plain; charset=utf-8"},
  };
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot counts only in the last path segment. In "/a.b/file" the dot is at 2 and the slash at 4,
  // so there is no extension; "/app.min.js" has its last dot after the slash and gives "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return nullptr;
  const auto found = types.find(key.substr(dot + 1));
  return found == types.end() ? nullptr : found->second;
}

// Answers a scheme request with a status, headers and a body held in memory. A null `type` leaves
// the content type unset, and an empty `policy` leaves its header out. The request itself is not
// released here; a caller that took a reference to it drops that one.
void respond(WebKitURISchemeRequest* request, int status, const char* type, std::string bytes,
             const std::string& policy) {
  // Read before the move below, which leaves `bytes` without its contents.
  const gsize size = bytes.size();
  // The body moves to the heap and GBytes frees it with its last reference, so the stream can read
  // it after this function has returned, without a second copy.
  auto* held = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(held->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                            held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (type != nullptr) webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, which is why they are not among the objects
  // released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// "CmdOrCtrl+Shift+Comma" in GTK's accelerator notation ("<Primary><Shift>comma").
std::optional<std::string> gtk_accelerator(std::string_view text) {
  // Text that does not parse gives no accelerator, and `append_entries` then adds the menu item
  // without a shortcut.
  const auto parsed = parse_accelerator(text);
  if (!parsed) return std::nullopt;
  static const std::map<std::string_view, std::string_view> keys = {
      {"Comma", "comma"},     {"Period", "period"},     {"Slash", "slash"},       {"Backslash", "backslash"},
      {"Minus", "minus"},     {"Equal", "equal"},       {"Plus", "plus"},         {"+", "plus"},
      {"Space", "space"},     {"Backspace", "BackSpace"}, {"Enter", "Return"},    {"Return", "Return"},
      {"Esc", "Escape"},      {"Escape", "Escape"},     {"PageUp", "Page_Up"},    {"PageDown", "Page_Down"},
      {"Semicolon", "semicolon"}, {"Quote", "apostrophe"}, {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"}, {"Backquote", "grave"}, {"Delete", "Delete"}, {"Tab", "Tab"},
      // The menu table writes some keys as the character itself ("CmdOrCtrl+,"),
      // which GTK reads only by its key name.
      {",", "comma"},         {".", "period"},          {"/", "slash"},           {"\\", "backslash"},
      {"-", "minus"},         {"=", "equal"},           {";", "semicolon"},       {"'", "apostrophe"},
      {"[", "bracketleft"},   {"]", "bracketright"},    {"`", "grave"},
  };
  // The modifiers come first, in angle brackets, then the key. Named keys go through the table, a
  // single other character is lowered ("S" becomes "s"), and a longer name that is not in the
  // table, such as "F5", passes unchanged.
  std::string out;
  if (parsed->primary) out += "<Primary>";
  if (parsed->shift) out += "<Shift>";
  if (parsed->alt) out += "<Alt>";
  if (const auto k = keys.find(parsed->key); k != keys.end()) {
    out += k->second;
  } else if (parsed->key.size() == 1) {
    // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
    // byte above 0x7F can be.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(parsed->key[0])));
  } else {
    out += parsed->key;
  }
  return out;
}

class GtkShell;

// ---------------------------------------------------------------------------

class GtkWindowHandle final : public Window, public std::enable_shared_from_this<GtkWindowHandle> {
 public:
  // Holds the shell by reference, so the shell must outlive its handles. The widgets are filled in
  // by `build_on_main`, and until then the pointers are null.
  GtkWindowHandle(GtkShell& shell, WindowSpec spec) : shell_(shell), spec_(std::move(spec)) {}

  // Read without `sync`: the label comes from the spec, which is not changed after construction.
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
  // The handler may be set from another thread than the one that runs it, hence a lock of its own.
  void on_menu(std::function<void(Window&, std::string_view id)> handler) override {
    std::lock_guard lock(menu_mutex_);
    menu_ = std::move(handler);
  }
  // Gives a copy, so the caller runs the handler with the lock released; a handler that calls
  // `on_menu` on the same window would otherwise lock the mutex twice.
  std::function<void(Window&, std::string_view)> menu_handler() {
    std::lock_guard lock(menu_mutex_);
    return menu_;
  }

  // Main thread only.
  GtkShell& shell_;
  WindowSpec spec_;
  // This and the next two pointers are borrowed from GTK, which owns the widgets.
  // `window_destroyed` sets them to null, and the methods take null to mean that the window is
  // gone.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* menu_button = nullptr;
  struct Drag {
    // Set from the first motion, or by the drop, until the drag has been dropped or has left; data
    // that arrives while it is false is not taken as ours.
    bool active = false;
    // True once the paths have arrived and the host has heard DragEntered. DragOver and DragLeft
    // are sent only after that, so the host does not hear of a drag it was not told about.
    bool entered = false;
    // Set by the drop before it asks for the data, so that `on_drag_data` can tell the drop's
    // paths from those asked for on entry, and a leave still waiting in the idle queue does
    // nothing.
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
  // The exchange lets the first caller through and drops later ones. A dialog's response and
  // `dismiss_waits` can both answer, and a second set_value on a promise throws.
  void give(T value) {
    if (!given.exchange(true)) promise.set_value(std::move(value));
  }
};

// The shell itself. Public methods that touch GTK go through `sync`, `post` or `wait_on_main`; the
// members under the main thread note are called straight from the signal handlers. `mutex_` guards
// the window table and `waits_mutex_` the open waits, and the menu tables have no lock because
// they are used on the main thread.
class GtkShell final : public Shell {
 public:
  // Copies the arguments, because both `run` and `restart` build an argument vector from them
  // later.
  GtkShell(int argc, char** argv) : argv_(argv, argv + argc) {}
  ~GtkShell() override {
    if (app_ != nullptr) g_object_unref(app_);
  }

  int run(Context context) override;
  Result<std::shared_ptr<Window>> build_window(const WindowSpec& spec) override;
  // Callable from any thread. The shared pointer keeps the handle alive after its window is
  // destroyed, and its methods then return an error. The transparent comparator of `windows_`
  // finds the label without building a string.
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

  // `main_` starts as the constructing thread and is set again by `run`, so the answer is that of
  // the thread that drives the loop.
  bool on_main_thread() const { return std::this_thread::get_id() == main_; }
  // Shows a dialog through `show` (which posts to the main loop) and waits
  // for its answer. A loop that ends first answers `dismissed`, as the
  // dialog's cancelling button would: the task runtime joins its blocking
  // threads after the loop, so none may be left waiting on it.
  template <typename T>
  T wait_on_main(std::shared_ptr<OneAnswer<T>> answer, T dismissed, const std::function<void()>& show) {
    // The future is taken before the wait is registered, so a dismissal that comes at once already
    // has someone to reach.
    auto future = answer->promise.get_future();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(waits_mutex_);
      // Checked under the same lock that registers the wait. Either the loop has ended and the
      // caller leaves here, or the entry is in the map before `dismiss_waits` swaps it out; no
      // wait can slip between the two.
      if (loop_ended_) return dismissed;
      id = next_wait_++;
      waits_.emplace(id, [answer, dismissed] { answer->give(dismissed); });
    }
    // Called with the lock released, as the thread is about to block and other waits must be able
    // to register and finish meanwhile.
    show();
    T out = future.get();
    std::lock_guard lock(waits_mutex_);
    // Finds nothing when `dismiss_waits` has already taken the entry away, which does no harm.
    waits_.erase(id);
    return out;
  }
  // Ends the open waits with their dismissed answers and turns later ones away. It runs both in
  // `finish` and after the loop, since the loop can also end without `finish`; a second call finds
  // an empty map.
  void dismiss_waits() {
    std::map<std::uint64_t, std::function<void()>> open;
    {
      std::lock_guard lock(waits_mutex_);
      loop_ended_ = true;
      open.swap(waits_);
    }
    // The answers are given from the swapped-out map with the lock released: a woken thread takes
    // the lock to erase its entry, and that touches `waits_`, not the map being walked.
    for (auto& [id, dismiss] : open) dismiss();
  }
  // Runs `f` on the main thread and gives its result; called from any thread.
  template <typename F>
  auto sync(F f) -> std::invoke_result_t<F&> {
    // A job posted from the main thread could not run while that thread waits for it, so the call
    // is made directly.
    if (on_main_thread()) return f();
    using R = std::invoke_result_t<F&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    // Capturing by reference holds because the calling thread stays blocked in `get` until the job
    // has set the promise, so `f` and the promise are still alive when the job runs.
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
  // Takes the event by value, so what a hook changes in it is not seen by the caller. Events whose
  // hook may answer, such as a close request, are handed to the hook directly instead.
  void event(GtkWindowHandle& handle, WindowEvent e) {
    if (hooks().window_event) hooks().window_event(handle, e);
  }
  void opened(GFile** files, gint count);
  GtkWindowHandle* handle_of(WebKitWebView* view);
  std::shared_ptr<GtkWindowHandle> active_handle();
  Result<std::shared_ptr<Window>> build_on_main(const WindowSpec& spec);
  GMenuModel* menubar() const { return menubar_; }

  // Null until `run` makes it; `set_menu` refuses to work before then.
  GtkApplication* app_ = nullptr;
  Context context_;
  // Makes `start` run once, since both activation and opening files lead to it, and can do so
  // again in a running application.
  bool started_ = false;
  // Set at the top of `finish`. The exit requests that arise while the windows are being destroyed
  // see it and return.
  bool exiting_ = false;
  // What `finish` was given; `run` returns it.
  int status_ = 0;
  // Allows one popup at a time: set when a popup is shown, cleared in `end_popup`.
  bool popup_open_ = false;
  // The file panels and the popup menu showing, each with what takes it
  // down unanswered. Both outlive their parent window, so one left when the
  // loop ends would keep its window and its grab into the next run in this
  // process, where the grab takes the keys meant for that run's panels.
  std::map<void*, std::function<void()>> showing_;
  void close_showing() {
    // The map is moved out first because a popup's closer ends in `end_popup`, which erases its
    // own entry from `showing_`; erasing from the map being walked would break the loop.
    auto open = std::move(showing_);
    showing_.clear();
    for (auto& [shown, close] : open) close();
  }

 private:
  void append_entries(GMenu* into, const std::vector<MenuEntry>& entries, GActionMap* actions, const char* prefix,
                      std::map<std::string, std::string>* names);

  // Also the storage behind the char pointers given to GTK and execv, so the strings must stay in
  // place while those are in use.
  std::vector<std::string> argv_;
  std::thread::id main_ = std::this_thread::get_id();
  // Made in `start` and released at the end of `run`. A window uses the private one, which keeps
  // its data in memory, when its spec asks for private browsing.
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebContext* private_context_ = nullptr;
  // Guards `windows_`. It is not recursive, so hooks and widget destruction, which come back to
  // the window table, must run with it released.
  mutable std::mutex mutex_;
  // Holds the owning reference to a handle while its window exists. The GTK signals carry the bare
  // pointer, so an entry must stay until the window's destroy signal has been handled.
  std::map<std::string, std::shared_ptr<GtkWindowHandle>, std::less<>> windows_;
  // An owned reference to the menu now set, kept so that windows built later can show it behind
  // their menu button.
  GMenuModel* menubar_ = nullptr;
  // Menu ids by action name, and the actions by id.
  std::map<std::string, std::string> menu_actions_;
  // Borrowed pointers: the application's action map holds the references, so an entry is valid
  // only while its action is in that map. `set_menu` removes the actions and clears this table in
  // the same job.
  std::map<std::string, GSimpleAction*, std::less<>> actions_by_id_;
  // Filled together with `actions_by_id_`, true for check items and false for plain ones.
  std::map<std::string, bool, std::less<>> checkable_;
  // Counts up through the shell's life and is not reset by a new menu, so action names do not
  // repeat across menus and popups.
  int next_action_ = 0;
  std::mutex waits_mutex_;
  bool loop_ended_ = false;
  std::uint64_t next_wait_ = 0;
  std::map<std::uint64_t, std::function<void()>> waits_;
};

// The const window methods can use this because `shell_` is a reference, and the constness of the
// handle does not extend to the shell.
template <typename F>
auto GtkWindowHandle::sync(F f) const {
  return shell_.sync(std::move(f));
}

// Gives an empty string when the view has no address yet; the error is kept for a window that has
// been destroyed.
Result<std::string> GtkWindowHandle::url() const {
  return sync([this]() -> Result<std::string> {
    if (view == nullptr) return std::unexpected(gone(spec_.label));
    const char* uri = webkit_web_view_get_uri(view);
    return std::string(uri != nullptr ? uri : "");
  });
}

// Hands the script to WebKit and returns without waiting for it to run. No callback is passed, so
// neither its result nor an exception in it comes back to the caller.
Result<void> GtkWindowHandle::eval(std::string_view script) {
  std::string text(script);
  return sync([this, &text]() -> Result<void> {
    if (view == nullptr) return std::unexpected(gone(spec_.label));
    // The length is passed along, so the script is not cut at a null character inside it.
    webkit_web_view_evaluate_javascript(view, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
  });
}

// The frame includes the window manager's border and title bar. GDK counts in logical pixels, so
// the values are multiplied: x of 100 at scale 2 gives 200. A window not yet realized has no
// GdkWindow and reports zeros.
Result<PhysicalPosition> GtkWindowHandle::outer_position() const {
  return sync([this]() -> Result<PhysicalPosition> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    GdkWindow* gdk = gtk_widget_get_window(window);
    const int scale = gtk_widget_get_scale_factor(window);
    if (gdk == nullptr) return PhysicalPosition{};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalPosition{frame.x * scale, frame.y * scale};
  });
}

// The size without the window manager's decorations. GTK keeps it itself, so it is known even
// before the window is realized: 800 by 600 at scale 2 gives 1600 by 1200.
Result<PhysicalSize> GtkWindowHandle::inner_size() const {
  return sync([this]() -> Result<PhysicalSize> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    const int scale = gtk_widget_get_scale_factor(window);
    return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
  });
}

// The counterpart of `inner_size` with the decorations counted in; it needs the GdkWindow and so
// gives a zero size before the window is realized.
Result<PhysicalSize> GtkWindowHandle::outer_size() const {
  return sync([this]() -> Result<PhysicalSize> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    GdkWindow* gdk = gtk_widget_get_window(window);
    const int scale = gtk_widget_get_scale_factor(window);
    if (gdk == nullptr) return PhysicalSize{};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                        static_cast<std::uint32_t>(frame.height * scale)};
  });
}

Result<double> GtkWindowHandle::scale() const {
  return sync([this]() -> Result<double> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    return static_cast<double>(gtk_widget_get_scale_factor(window));
  });
}

Result<bool> GtkWindowHandle::focused() const {
  return sync([this]() -> Result<bool> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    return gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
  });
}

// Read from the GdkWindow's state, so a window that was not realized yet counts as not minimised.
Result<bool> GtkWindowHandle::minimised() const {
  return sync([this]() -> Result<bool> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<void> GtkWindowHandle::unminimise() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    gtk_window_deiconify(GTK_WINDOW(window));
    return {};
  });
}

Result<void> GtkWindowHandle::show() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    gtk_widget_show_all(window);
    return {};
  });
}

Result<void> GtkWindowHandle::focus() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    // Raises the window and asks for the focus; the line after it gives the keyboard to the page,
    // which would otherwise have to be clicked first.
    gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
    if (view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
  });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);

// Asks to close, the way the title bar's button does: the host hears CloseRequested and may hold
// it, in which case the window stays and this still returns success.
Result<void> GtkWindowHandle::close() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    // GTK drops the close of a window that was never shown (an automation
    // run's hidden one): its request goes the way a shown window's does.
    if (!gtk_widget_get_realized(window)) {
      // A null event is fine here, as `on_delete` does not look at it. Its result has GTK's
      // meaning: true stops the close, false lets the window be destroyed.
      if (!on_delete(window, nullptr, this)) gtk_widget_destroy(window);
      return {};
    }
    gtk_window_close(GTK_WINDOW(window));
    return {};
  });
}

// Destroys the window without asking: no CloseRequested is sent, so the host cannot hold it.
// `window_destroyed` still runs, through the destroy signal.
Result<void> GtkWindowHandle::destroy() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    gtk_widget_destroy(window);
    return {};
  });
}

Result<void> GtkWindowHandle::ignore_pointer(bool ignore) {
  return sync([this, ignore]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    // An empty region and no region mean opposite things. With an empty input shape no point
    // belongs to the window and the pointer reaches what lies below; a null region removes the
    // shape, and the whole window takes the pointer again.
    if (ignore) {
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(window, none);
      cairo_region_destroy(none);
    } else {
      gtk_widget_input_shape_combine_region(window, nullptr);
    }
    return {};
  });
}

Result<void> GtkWindowHandle::lower() {
  return sync([this]() -> Result<void> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    // Without a GdkWindow there is nothing to lower yet, and the call succeeds without effect.
    if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_lower(gdk);
    return {};
  });
}

// Turns GDK's logical geometry into physical pixels, so a monitor at x 1920 with scale 2 is placed
// at 3840. The name stays unset when GDK knows no model or an empty one.
Display display_of(GdkMonitor* monitor) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  Display d;
  if (model != nullptr && *model != '\0') d.name = model;
  d.position = {g.x * scale, g.y * scale};
  d.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
  d.scale = scale;
  return d;
}

// A Xinerama head as a display: no name, the scale of the monitors GDK knows.
Display head_display(const Head& head, double scale) {
  // The cast drops nothing for the scales passed here, which are GDK's whole-number factors or
  // 1.0.
  const auto s = static_cast<std::int32_t>(scale);
  return {std::nullopt,
          {head.x * s, head.y * s},
          {head.width * static_cast<std::uint32_t>(s), head.height * static_cast<std::uint32_t>(s)},
          scale};
}

// The head that holds most of the frame, the first of equals; none when the
// frame lies on no head.
std::optional<Head> most_of(const std::vector<Head>& heads, const GdkRectangle& frame) {
  // Example along x: a frame from 1800 to 2200 over heads 0 to 1920 and 1920 to 3840 shares 120
  // pixels with the first and 280 with the second, so at equal heights the second is chosen.
  std::optional<Head> best;
  std::int64_t most = 0;
  for (const Head& h : heads) {
    // The overlap is the smaller right edge minus the larger left edge, negative when the two lie
    // apart. 64-bit arithmetic keeps the head's edge and the area from overflowing.
    const std::int64_t w = std::min<std::int64_t>(frame.x + frame.width, h.x + std::int64_t{h.width}) -
                           std::max<std::int64_t>(frame.x, h.x);
    const std::int64_t t = std::min<std::int64_t>(frame.y + frame.height, h.y + std::int64_t{h.height}) -
                           std::max<std::int64_t>(frame.y, h.y);
    // Both spans are tested on their own, since two negative ones would multiply to a positive
    // area. The strict comparison keeps the first of two equal heads.
    if (w > 0 && t > 0 && w * t > most) {
      most = w * t;
      best = h;
    }
  }
  return best;
}

Result<std::optional<Display>> GtkWindowHandle::display() const {
  return sync([this]() -> Result<std::optional<Display>> {
    if (window == nullptr) return std::unexpected(gone(spec_.label));
    GdkWindow* gdk = gtk_widget_get_window(window);
    // A window that is not realized is on no display yet; that is an empty answer, not an error.
    if (gdk == nullptr) return std::optional<Display>{};
    GdkDisplay* all = gdk_window_get_display(gdk);
    GdkMonitor* at = gdk_display_get_monitor_at_window(all, gdk);
    // GDK sees one monitor where Xinerama joins several heads (as `displays`
    // lists them): the window's display is the head holding most of it.
    const auto heads = xinerama_heads(all);
    // The same test as in `displays`, so a window's display is drawn from the same source as the
    // list the caller compares it with.
    if (heads.size() > static_cast<std::size_t>(gdk_display_get_n_monitors(all))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      const double scale = at != nullptr ? gdk_monitor_get_scale_factor(at) : 1.0;
      const auto head = most_of(heads, frame);
      if (!head) return std::optional<Display>{};
      return std::optional<Display>(head_display(*head, scale));
    }
    if (at == nullptr) return std::optional<Display>{};
    // The monitor is answered only when it is one of those that `displays` would list.
    for (int i = 0; i < gdk_display_get_n_monitors(all); ++i) {
      if (gdk_display_get_monitor(all, i) == at) return std::optional<Display>(display_of(at));
    }
    return std::optional<Display>{};
  });
}

// ---------------------------------------------------------------------------
// Signal handlers of a window.

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Asks the host about a close and gives GTK the answer: TRUE stops it, FALSE lets the default
  // handler destroy the window.
  auto* handle = static_cast<GtkWindowHandle*>(data);
  WindowEvent e = window_event::CloseRequested{};
  // The hook is called directly and not through `event`, which takes a copy: `held` is set on `e`
  // by the hook and read back below.
  if (handle->shell_.hooks().window_event) handle->shell_.hooks().window_event(*handle, e);
  return std::get<window_event::CloseRequested>(e).held ? TRUE : FALSE;
}

// Reached however the window goes, whether by the user, by `destroy`, with its parent or in
// `finish`, so the bookkeeping in `window_destroyed` has this one way in.
void on_destroy(GtkWidget*, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  handle->shell_.window_destroyed(*handle);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  const int scale = gtk_widget_get_scale_factor(widget);
  // A configure event covers moves and resizes alike, so both events are sent for it, even when
  // just one of the two values changed.
  handle->shell_.event(*handle, window_event::Moved{{e->x * scale, e->y * scale}});
  handle->shell_.event(*handle, window_event::Resized{{static_cast<std::uint32_t>(e->width * scale),
                                                       static_cast<std::uint32_t>(e->height * scale)}});
  // FALSE lets GTK's own handler run after this one; it needs the event to lay the window out. The
  // focus handlers below return FALSE for the same reason.
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  handle->shell_.event(*handle, window_event::Focused{true});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  handle->shell_.event(*handle, window_event::Focused{false});
  return FALSE;
}

void on_scale(GObject* widget, GParamSpec*, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  handle->shell_.event(*handle, window_event::ScaleChanged{
                                    static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(widget)))});
}

void on_load(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  // WebKit also reports redirects and commits; the host hears only the start and the end of a
  // load.
  if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
  if (!handle->shell_.hooks().page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  handle->shell_.hooks().page_load(
      *handle, PageLoad{load == WEBKIT_LOAD_STARTED ? PageLoad::Phase::started : PageLoad::Phase::finished,
                        uri != nullptr ? uri : ""});
}

// No page leaves the application's origin, in any frame, and no page opens a
// window: the host builds every window itself.
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // A response decision is not a navigation, and FALSE leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request for a new window is refused here even when its address is local, because its
  // decision type is a different one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_local(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE says that the decision has been made above, so WebKit does not apply its default.
  return TRUE;
}

// Returning no view is how WebKit is told that the page gets no new window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Receives a call from a page's script. The message is an object whose "name" is the command and
// whose "args" is a string that holds JSON, so two parses are needed: one for the message and one
// for the arguments. The answer goes back through the reply, possibly long after this handler has
// returned.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  char* text = jsc_value_to_json(value, 0);
  auto message = json::parse(text != nullptr ? text : "null");
  g_free(text);
  // The reply and the script context are used after this handler returns, so a reference to each
  // is held until the answer has been delivered.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // Must be called once for a message. Each call drops the two references taken above, so a second
  // would touch released objects and a missing one would leave the page's promise waiting.
  auto answered = [reply, js](Answer answer) {
    // The answer may be given on another thread, while the reply and the JavaScript values belong
    // to the main one.
    post([reply, js, answer = std::move(answer)] {
      if (answer) {
        // The page receives the result as a string of JSON, not as a JavaScript object; an error
        // rejects the page's promise with its text instead.
        const std::string out = json::dump(*answer);
        JSCValue* v = jsc_value_new_string(js, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  if (!message) {
    // The page's value serialises to JSON the reader refuses only for text
    // that is not Unicode, such as a lone surrogate.
    answered(std::unexpected("A page call carries invalid text: " + message.error()));
    // TRUE tells WebKit that the reply is handled here, also where the answer is still to come.
    return TRUE;
  }
  const auto name = json::find_str(*message, "name");
  const auto text_args = message ? json::find_str(*message, "args") : std::nullopt;
  if (!name || !text_args) {
    answered(std::unexpected(std::string("A page call carries no command name or arguments.")));
    return TRUE;
  }
  auto args = json::parse(*text_args);
  if (!args) {
    answered(std::unexpected(args.error()));
    return TRUE;
  }
  handle->shell_.dispatch(*handle, std::string(*name), std::move(*args), {}, std::move(answered));
  return TRUE;
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkShell*>(data)->serve(request); }

// File drags: the host hears entered (with the paths), over, dropped (with
// the paths) and left. GTK reports a leave just before every drop; that one is
// held back until the main loop is idle, by when the drop has been seen.
std::vector<std::filesystem::path> uri_paths(GtkSelectionData* data) {
  std::vector<std::filesystem::path> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    // An entry that is not a local file, such as a web address, yields no name and is left out;
    // the list can therefore be shorter than what was dragged, or empty.
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      out.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  return out;
}

// True when the drag offers the target registered in `build_on_main`, a list of URIs; other drags
// are left to the view.
bool offers_files(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_dest_find_target(widget, context, nullptr) != GDK_NONE;
}

PhysicalPosition at(GtkWidget* widget, gint x, gint y) {
  const int scale = gtk_widget_get_scale_factor(widget);
  return {x * scale, y * scale};
}

// Follows a drag over the page. The paths do not come with the motion and have to be asked for, so
// the first motion sends the request and `on_drag_data` reports the entry; motions until then only
// update the position.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  if (!offers_files(widget, context)) return FALSE;
  auto& drag = handle->drag;
  drag.position = at(widget, x, y);
  if (!drag.active) {
    // Starts the drag from a clean state, so nothing left from an earlier one suppresses the
    // request for paths or the entered event.
    drag = {true, false, false, drag.position};
    gtk_drag_get_data(widget, context, gtk_drag_dest_find_target(widget, context, nullptr), time);
  } else if (drag.entered) {
    handle->shell_.event(*handle, window_event::DragOver{drag.position});
  }
  // The view is registered without GTK's default drag behaviour, so the source learns only from
  // this that a drop would be accepted as a copy.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  if (!handle->drag.active) return;
  // Runs at idle priority, after the drop signal that may follow the leave. It holds a weak
  // pointer because the window can be destroyed before the idle runs.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer p) -> gboolean {
    auto* weak = static_cast<std::weak_ptr<GtkWindowHandle>*>(p);
    if (auto h = weak->lock(); h && h->drag.active && !h->drag.dropping) {
      // Read before the reset, so a drag whose paths had not arrived ends without a DragLeft that
      // has no DragEntered before it.
      const bool was_entered = h->drag.entered;
      h->drag = {};
      if (was_entered) h->shell_.event(*h, window_event::DragLeft{});
    }
    delete weak;
    return G_SOURCE_REMOVE;
  }, new std::weak_ptr<GtkWindowHandle>(handle->weak_from_this()), nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* handle = static_cast<GtkWindowHandle*>(data);
  if (!offers_files(widget, context)) return FALSE;
  // Set here too, so that `on_drag_data` does not discard the paths if no motion has marked the
  // drag active.
  handle->drag.active = true;
  handle->drag.dropping = true;
  handle->drag.position = at(widget, x, y);
  gtk_drag_get_data(widget, context, gtk_drag_dest_find_target(widget, context, nullptr), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer user) {
  auto* handle = static_cast<GtkWindowHandle*>(user);
  auto& drag = handle->drag;
  if (!drag.active) return;
  // Stops the view's own handler from treating the data as a drop into the page.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto paths = uri_paths(data);
  if (drag.dropping) {
    // Copied out before the reset, and the reset comes before the events, so a hook sees the drag
    // as already over.
    const auto position = drag.position;
    const bool entered = drag.entered;
    drag = {};
    gtk_drag_finish(context, TRUE, FALSE, time);
    // If the drop came before the paths asked for on entry, the host has heard nothing yet; it
    // gets the entry first, so a drop always follows one.
    if (!entered) handle->shell_.event(*handle, window_event::DragEntered{paths, position});
    handle->shell_.event(*handle, window_event::DragDropped{std::move(paths), position});
  } else if (!drag.entered) {
    drag.entered = true;
    handle->shell_.event(*handle, window_event::DragEntered{std::move(paths), drag.position});
  }
}

// ---------------------------------------------------------------------------

void on_activate(GApplication*, gpointer data) { static_cast<GtkShell*>(data)->start(); }

// GApplication sends this in place of an activation when files are given, so the shell must be
// started here before the host hears of the files.
void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  shell->start();
  shell->opened(files, count);
}

// GLib calls this from the main loop, not inside the signal's interrupt, so hooks may run. The
// source is kept, because a hook may hold the exit and the next signal must be able to ask again.
gboolean on_signal(gpointer data) {
  static_cast<GtkShell*>(data)->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  // Refuses an icon whose bytes do not match its size, as the pixbuf would read past the end: 2 by
  // 2 pixels need 2 * 2 * 4 = 16 bytes. The cast makes the product 64 bits wide on a 64-bit
  // system.
  if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.width == 0) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* out = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                             static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  // The pixbuf keeps its own reference to the bytes, which were copied from the icon.
  g_bytes_unref(bytes);
  return out;
}

// Drives the application from start to end and returns its exit status. The calling thread becomes
// the main thread for `sync` and the other thread checks. The teardown after the loop first
// answers the blocked threads, then takes down what still shows, then lets go of the windows and
// the web contexts.
int GtkShell::run(Context context) {
  main_ = std::this_thread::get_id();
  context_ = std::move(context);
  g_set_prgname(context_.identity.executable.c_str());
  app_ = gtk_application_new(context_.identity.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
  std::vector<char*> args;
  for (std::string& a : argv_) args.push_back(a.data());
  // The array ends with a null as argv does, and the count passed below leaves that null out.
  args.push_back(nullptr);
  const int ran = g_application_run(G_APPLICATION(app_), static_cast<int>(args.size() - 1), args.data());
  // Repeated after `finish` for a loop that ended without it, for instance when the files were
  // passed on to an instance already running.
  dismiss_waits();
  close_showing();
  // What was taken down in the loop's last turn reaches the display now,
  // not at some later run's first event.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  {
    std::lock_guard lock(mutex_);
    // Drops the references of handles whose windows did not go through `window_destroyed`.
    windows_.clear();
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (private_context_ != nullptr) g_object_unref(private_context_);
  web_context_ = private_context_ = nullptr;
  // A status given to `finish` wins; GTK's own is used when ours is 0. A failed start gives 101,
  // and a loop that fails by itself with 1 gives 1.
  return ran != 0 && status_ == 0 ? ran : status_;
}

// Sets up the web contexts, then the assets, then the windows marked for the start, and then calls
// the setup hook, which can therefore find those windows. A window or hook that fails ends the
// application with 101.
void GtkShell::start() {
  if (started_) return;
  started_ = true;
  // The application lives until it exits, not until its last window closes.
  g_application_hold(G_APPLICATION(app_));
  web_context_ = webkit_web_context_new();
  private_context_ = webkit_web_context_new_ephemeral();
  // Both contexts need the scheme, since a private window loads the same application pages.
  // Marking it secure gives the pages the features WebKit keeps for secure origins, and the CORS
  // mark lets them fetch from the scheme.
  for (WebKitWebContext* c : {web_context_, private_context_}) {
    webkit_web_context_register_uri_scheme(c, std::string(app_scheme).c_str(), serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
  }
  if (GdkPixbuf* icon = pixbuf_of(context_.icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  // Before the first window, whose page is served from the assets as soon as it loads.
  if (context_.assets) context_.assets->setup(*this);
  for (const WindowSpec& spec : context_.windows) {
    if (!spec.created_at_start) continue;
    // Called directly, as this already runs on the main thread.
    if (auto built = build_on_main(spec); !built) {
      std::cerr << "VORN could not open its window: " << built.error() << std::endl;
      finish(101);
      return;
    }
  }
  if (hooks().setup) {
    if (auto ok = hooks().setup(*this); !ok) {
      std::cerr << "VORN could not start: " << ok.error() << std::endl;
      finish(101);
    }
  }
}

void GtkShell::opened(GFile** files, gint count) {
  run_event::Opened o;
  for (gint i = 0; i < count; ++i) {
    // A file without a local path is left out. The event is sent even if that leaves the list
    // empty.
    if (char* path = g_file_get_path(files[i])) {
      o.paths.emplace_back(path);
      g_free(path);
    }
  }
  RunEvent e = std::move(o);
  if (hooks().run_event) hooks().run_event(*this, e);
}

// Asks the host before exiting. The hook may set `held` on the event, and the application then
// goes on; otherwise a missing status, as from a signal or the last window closing, becomes 0.
void GtkShell::request_exit(std::optional<int> status) {
  if (exiting_) return;
  RunEvent e = run_event::ExitRequested{status};
  if (hooks().run_event) hooks().run_event(*this, e);
  if (std::get<run_event::ExitRequested>(e).held) return;
  finish(status.value_or(0));
}

// Ends the application without asking. The order matters: waiting threads are answered first, the
// host hears Exit while its windows still exist, and then the windows are destroyed and the loop
// is told to quit.
void GtkShell::finish(int status) {
  if (exiting_) return;
  // Set before the windows go, since destroying the last one calls `request_exit`, which must then
  // do nothing.
  exiting_ = true;
  status_ = status;
  // The windows go now and their dialogs with them: no answer would come.
  dismiss_waits();
  close_showing();
  RunEvent e = run_event::Exit{status};
  if (hooks().run_event) hooks().run_event(*this, e);
  // Destroying a window leads to `window_destroyed`, which locks the mutex and erases the entry.
  // Walking a copy with the lock released avoids both a deadlock and a broken iterator.
  std::vector<std::shared_ptr<GtkWindowHandle>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) {
    // The check is needed inside the loop: a child window may already have gone with its parent,
    // earlier in the same walk.
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  // Matches the hold taken in `start`.
  g_application_release(G_APPLICATION(app_));
  g_application_quit(G_APPLICATION(app_));
}

// Returns before the exit takes place; the request runs in a later turn of the loop, where a hook
// may still hold it.
void GtkShell::exit(int status) {
  post([this, status] { request_exit(status); });
}

// Replaces the running process with a new run of the same program and the same arguments. The host
// hears Exit first, its last chance to store anything, because nothing after a successful execv
// runs, destructors included.
void GtkShell::restart() {
  post([this] {
    RunEvent e = run_event::Exit{0};
    if (hooks().run_event) hooks().run_event(*this, e);
    std::vector<char*> args;
    for (std::string& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    // Execv discards what stdio still holds in its buffers, so the open output streams are written
    // out first.
    std::fflush(nullptr);
    ::execv("/proc/self/exe", args.data());
    // Reached only when execv failed; the shell then ends with status 1.
    std::cerr << "VORN could not restart: " << std::strerror(errno) << std::endl;
    finish(1);
  });
}

// Finds the window that a scheme request came from; null when its view is no longer in the table.
GtkWindowHandle* GtkShell::handle_of(WebKitWebView* view) {
  std::lock_guard lock(mutex_);
  for (auto& [label, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

// The window menu commands apply to. Null when none is active or when the active one is not in the
// table.
std::shared_ptr<GtkWindowHandle> GtkShell::active_handle() {
  GtkWindow* active = app_ != nullptr ? gtk_application_get_active_window(app_) : nullptr;
  std::lock_guard lock(mutex_);
  for (auto& [label, w] : windows_) {
    if (GTK_WINDOW(w->window) == active) return w;
  }
  return nullptr;
}

void GtkShell::window_destroyed(GtkWindowHandle& handle) {
  // The table may hold the last reference, and erasing the entry would then free the handle while
  // it is still in use below.
  auto keep = handle.shared_from_this();
  // Cleared before the host hears Destroyed, so a hook that calls the handle gets the error and
  // does not touch a dead widget.
  handle.window = nullptr;
  handle.view = nullptr;
  handle.menu_button = nullptr;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(handle.label());
    last = windows_.empty();
  }
  event(handle, window_event::Destroyed{});
  // Called with the lock released, because the hook it runs may look up windows. Closing the last
  // window asks for an exit, which the host can hold to go on without one.
  if (last) request_exit(std::nullopt);
}

// The common end of both ways a page can call the host. The call is first checked against the
// allowed commands with the window's label and address; then the window commands are carried out
// here and the others go to the host's hook. Where the hook takes a call, it also takes over
// answering through the resolver.
void GtkShell::dispatch(GtkWindowHandle& from, std::string name, json::Value args, std::string body,
                        std::function<void(Answer)> answered) {
  const char* uri = from.view != nullptr ? webkit_web_view_get_uri(from.view) : nullptr;
  Invocation call{std::move(name), std::move(args), from.label(), std::move(body), Resolver(std::move(answered))};
  if (auto allowed = check_call(context_.security.allowed, call.name, call.label, uri != nullptr ? uri : "");
      !allowed) {
    call.resolver.reject(allowed.error());
    return;
  }
  if (is_shell_command(call.name)) {
    GtkWindow* w = GTK_WINDOW(from.window);
    GdkWindow* gdk = gtk_widget_get_window(from.window);
    // A window that is not realized has no state, which reads as neither maximized nor full
    // screen.
    const auto state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
    if (call.name == commands::move_window) {
      GdkDisplay* display = gtk_widget_get_display(from.window);
      // The page's call carries no GTK event, so the pointer's present position is asked for; the
      // move needs it as its starting point, in root window coordinates and with button 1 held.
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      call.resolver.resolve(json::Value());
    } else if (call.name == commands::toggle_zoom) {
      // The present state decides the direction, so the command works as a toggle even when the
      // user has zoomed the window by other means.
      if ((state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
      call.resolver.resolve(json::Value());
    } else if (call.name == commands::in_full_screen) {
      call.resolver.resolve(json::Value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    } else {
      call.resolver.reject(unknown_command(call.name));
    }
    return;
  }
  // A hook that returns false has not taken the command, which is then refused like one the shell
  // does not know; the same holds when no hook is set.
  if (!hooks().commands || !hooks().commands(call)) call.resolver.reject(unknown_command(call.name));
}

// Answers the application's own scheme: a POST below `raw_invoke_path` is a command call with raw
// bytes as its body, and the rest is looked up among the assets. A foreign host, an unknown
// extension and a missing asset all get the same 404.
void GtkShell::serve(WebKitURISchemeRequest* request) {
  const std::string policy = context_.security.content_security_policy;
  // The flag keeps the path encoded, so it is decoded once, below. "/a%2520b" becomes "/a%20b",
  // the name that was asked for; decoding twice would turn it into "/a b".
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
  const bool ours = uri != nullptr && g_uri_get_host(uri) != nullptr && app_host == g_uri_get_host(uri);
  std::string key;
  if (uri != nullptr) {
    // A path with a broken escape or an encoded null character cannot be decoded; the key stays
    // empty and gets the 404 below.
    if (char* decoded = g_uri_unescape_string(g_uri_get_path(uri), nullptr)) {
      key = decoded;
      g_free(decoded);
    }
    g_uri_unref(uri);
  }
  if (!ours || key.empty()) {
    respond(request, 404, "text/plain; charset=utf-8", "Not found", policy);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (key.starts_with(raw_invoke_path) && method != nullptr && std::strcmp(method, "POST") == 0) {
    // The window is taken from the view that made the request, not from anything the page says
    // about itself.
    GtkWindowHandle* from = handle_of(webkit_uri_scheme_request_get_web_view(request));
    if (from == nullptr) {
      respond(request, 404, "text/plain; charset=utf-8", "Not found", policy);
      return;
    }
    std::string body;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      char chunk[65536];
      gssize n = 0;
      while ((n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0) {
        body.append(chunk, static_cast<std::size_t>(n));
      }
      g_object_unref(in);
    }
    // The answer can come after this function has returned, so the request is kept alive until
    // `respond` has used it in the posted job.
    g_object_ref(request);
    // The command's name is what follows the prefix in the path. The arguments are an empty
    // object, and the data travels in the body.
    dispatch(*from, key.substr(raw_invoke_path.size()), json::Value::object(), std::move(body),
             [request, policy](Answer answer) {
               post([request, policy, answer = std::move(answer)] {
                 // An error is sent as a JSON string with status 400, so the page can parse the
                 // body the same way in both cases.
                 const std::string text = answer ? json::dump(*answer) : json::dump(json::Value(answer.error()));
                 respond(request, answer ? 200 : 400, "application/json", text, policy);
                 g_object_unref(request);
               });
             });
    return;
  }
  const char* type = content_type(key);
  // The assets are not asked when the extension has no content type, so such a file gets a 404
  // even if it exists.
  auto bytes = type != nullptr && context_.assets ? context_.assets->get(key) : std::nullopt;
  if (!bytes) {
    respond(request, 404, "text/plain; charset=utf-8", "Not found", policy);
    return;
  }
  respond(request, 200, type, std::move(*bytes), policy);
}

Result<std::shared_ptr<Window>> GtkShell::build_window(const WindowSpec& spec) {
  return sync([&] { return build_on_main(spec); });
}

// Strips the header bar of its background and border, so that only its buttons show over the page.
const char* overlay_css =
    "headerbar.vorn-overlay { background: transparent; border: none; box-shadow: none; min-height: 0; padding: 0 6px; }";

// Builds a window in a fixed order: checks that can fail, then the GTK window and its hints, the
// web view, the signals, the entry in the table, and last the page load. The checks come before
// anything is created, so a refusal leaves nothing to undo.
Result<std::shared_ptr<Window>> GtkShell::build_on_main(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    // The lock is released between this check and the insertion below, yet no other window can
    // take the label meanwhile, as windows are added on the main thread alone.
    if (windows_.contains(spec.label)) return std::unexpected("a window with label `" + spec.label + "` already exists");
  }
  GtkWindow* parent = nullptr;
  if (spec.parent) {
    auto p = std::static_pointer_cast<GtkWindowHandle>(window(*spec.parent));
    if (!p || p->window == nullptr) return std::unexpected(gone(*spec.parent));
    parent = GTK_WINDOW(p->window);
  }
  auto handle = std::make_shared<GtkWindowHandle>(*this, spec);
  GtkWidget* win = gtk_application_window_new(app_);
  GtkWindow* w = GTK_WINDOW(win);
  // The menu is reached through the button in the overlay bar; without this GTK could draw the
  // application's menu bar inside the window.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), FALSE);
  gtk_window_set_title(w, spec.title.c_str());
  gtk_window_set_role(w, spec.label.c_str());
  gtk_window_set_default_size(w, static_cast<int>(std::lround(spec.inner_size.width)),
                              static_cast<int>(std::lround(spec.inner_size.height)));
  GdkGeometry hints{};
  // GTK reads only the limits whose bit is set, so a bound the spec leaves out does not act as a
  // limit of zero.
  int mask = 0;
  if (spec.min_inner_size) {
    hints.min_width = static_cast<int>(std::lround(spec.min_inner_size->width));
    hints.min_height = static_cast<int>(std::lround(spec.min_inner_size->height));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_inner_size) {
    hints.max_width = static_cast<int>(std::lround(spec.max_inner_size->width));
    hints.max_height = static_cast<int>(std::lround(spec.max_inner_size->height));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(w, spec.resizable);
  gtk_window_set_decorated(w, spec.decorations);
  gtk_window_set_deletable(w, spec.closable);
  gtk_window_set_keep_above(w, spec.always_on_top);
  gtk_window_set_keep_below(w, spec.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
  gtk_window_set_accept_focus(w, spec.focusable);
  gtk_window_set_focus_on_map(w, spec.focused);
  if (spec.all_workspaces) gtk_window_stick(w);
  if (parent != nullptr) {
    // Keeps the child above its parent and destroys it along with it; `on_destroy` then runs for
    // the child as well.
    gtk_window_set_transient_for(w, parent);
    gtk_window_set_destroy_with_parent(w, TRUE);
  }
  // An explicit position wins over centring.
  if (spec.position) {
    gtk_window_move(w, static_cast<int>(std::lround(spec.position->x)), static_cast<int>(std::lround(spec.position->y)));
  } else if (spec.centred) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  if (spec.maximised) gtk_window_maximize(w);
  if (spec.full_screen) gtk_window_fullscreen(w);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& script : context_.page_scripts) {
    // Injected into each frame before the page's own scripts run, so those can rely on what the
    // scripts set up.
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
  const std::string handler(message_handler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // The handler's name is the detail of the signal, so it must be the name registered on the line
  // before.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                   handle.get());
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, spec.scripts);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Built by property because the context and the content manager can be set only at construction;
  // the convenience constructors take one or the other.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            spec.private_browsing ? private_context_ : web_context_,
                                            "user-content-manager", content, "settings", settings, nullptr));
  // The view holds its own references to both objects.
  g_object_unref(content);
  g_object_unref(settings);
  if (spec.background) {
    // The spec has channels from 0 to 255 and GDK wants 0 to 1, so 255 becomes 1.0 and 51 becomes
    // 0.2.
    GdkRGBA c{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
              spec.background->a / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &c);
  }

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  if (spec.title_bar == TitleBar::overlay) {
    // The window buttons and the menu over the page's top right corner; the
    // page's own strip drags and zooms the window.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // An empty label takes the title's place; without it the bar would show the window's title
    // over the page.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
    GtkStyleContext* style = gtk_widget_get_style_context(bar);
    gtk_style_context_add_class(style, "vorn-overlay");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, overlay_css, -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    GtkWidget* menu = gtk_menu_button_new();
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(menu), FALSE);
    // With no menu set yet the button stays empty, and `set_menu` fills it later through
    // `menu_button`.
    if (menubar_ != nullptr) gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu), menubar_);
    gtk_header_bar_pack_start(GTK_HEADER_BAR(bar), menu);
    gtk_widget_set_halign(bar, GTK_ALIGN_END);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    handle->menu_button = menu;
  }
  gtk_container_add(GTK_CONTAINER(win), overlay);

  if (spec.file_drops) {
    static GtkTargetEntry uri_list[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    // No default behaviour is asked for, so the four handlers below must do it all: answer
    // motions, request the data and finish the drop.
    gtk_drag_dest_set(view, GtkDestDefaults{}, uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), handle.get());
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), handle.get());
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), handle.get());
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), handle.get());
  }
  // The handlers get the bare pointer. It stays valid because the table keeps the handle until the
  // destroy signal has been handled.
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), handle.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), handle.get());
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), handle.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), handle.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), handle.get());
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale), handle.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), handle.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), handle.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), handle.get());

  // The pointers and the table entry are in place before the load starts, since the page's first
  // call looks the window up and uses its view.
  handle->window = win;
  handle->view = WEBKIT_WEB_VIEW(view);
  {
    std::lock_guard lock(mutex_);
    windows_.emplace(spec.label, handle);
  }
  // An address already in the application's origin is used as it is; another is taken as a path
  // and put after the origin.
  const std::string address = is_local(spec.url) ? spec.url : std::string(app_origin) + spec.url;
  webkit_web_view_load_uri(handle->view, address.c_str());
  // A hidden window still loads its page and can run scripts, but it is not realized, which
  // `close` has to allow for.
  if (spec.visible) {
    gtk_widget_show_all(win);
    if (spec.focused) {
      gtk_window_present(w);
      gtk_widget_grab_focus(view);
    }
  }
  return std::static_pointer_cast<Window>(handle);
}

// ---------------------------------------------------------------------------
// Menus.

struct MenuAction {
  // Made for one signal connection and freed by `free_data` when that connection goes, so it lives
  // as long as its action.
  GtkShell* shell;
  std::string id;
  // True for a check item, whose state the handler has to flip.
  bool check;
};

void on_menu_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* a = static_cast<MenuAction*>(data);
  // GIO flips a boolean action by itself only when nothing is connected to its activation, so the
  // handler does it, and does it before the host hears of the choice.
  if (a->check) {
    GVariant* state = g_action_get_state(G_ACTION(action));
    const bool now = g_variant_get_boolean(state) == FALSE;
    g_variant_unref(state);
    g_simple_action_set_state(action, g_variant_new_boolean(now));
  }
  a->shell->menu_chosen(a->id);
}

struct StandardAction {
  GtkShell* shell;
  Standard kind;
};

void on_standard_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* a = static_cast<StandardAction*>(data);
  a->shell->standard_chosen(a->kind);
}

// The shell's hook hears the choice first, then the handler of the front window, if there is one.
// The handler comes as a copy, so it may replace itself while it runs.
void GtkShell::menu_chosen(const std::string& id) {
  if (hooks().menu) hooks().menu(*this, id);
  if (auto front = active_handle()) {
    if (auto handler = front->menu_handler()) handler(*front, id);
  }
}

void GtkShell::standard_chosen(Standard kind) {
  // With no window of ours in front, `w` and `view` are null; the window and editing commands then
  // do nothing, while quit and about still work.
  auto front = active_handle();
  GtkWindow* w = front && front->window != nullptr ? GTK_WINDOW(front->window) : nullptr;
  WebKitWebView* view = front ? front->view : nullptr;
  const auto edit = [view](const char* command) {
    if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
  };
  switch (kind) {
    case Standard::quit:
      request_exit(std::nullopt);
      break;
    case Standard::close_window:
      // Goes through `on_delete`, so the host can hold this close like the title bar's.
      if (w != nullptr) gtk_window_close(w);
      break;
    // Hiding the whole application has no counterpart here, so it minimises the front window.
    case Standard::hide:
    case Standard::minimise:
      if (w != nullptr) gtk_window_iconify(w);
      break;
    case Standard::zoom:
      if (w != nullptr) {
        if (gtk_window_is_maximized(w)) {
          gtk_window_unmaximize(w);
        } else {
          gtk_window_maximize(w);
        }
      }
      break;
    case Standard::full_screen:
      if (w != nullptr) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        // Reads the present state, so the one menu item both enters and leaves full screen.
        if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
          gtk_window_unfullscreen(w);
        } else {
          gtk_window_fullscreen(w);
        }
      }
      break;
    case Standard::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case Standard::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case Standard::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case Standard::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case Standard::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case Standard::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case Standard::about:
      gtk_show_about_dialog(w, "program-name", context_.identity.product_name.c_str(), "version",
                            context_.identity.version.c_str(), nullptr);
      break;
    // These have no action on this platform. `standard_text` gives them no text, so
    // `append_entries` adds no item that could lead here.
    case Standard::separator:
    case Standard::services:
    case Standard::hide_others:
    case Standard::show_all:
      break;
  }
}

const char* standard_text(Standard kind) {
  switch (kind) {
    case Standard::about: return "About VORN";
    case Standard::hide: return "Hide VORN";
    case Standard::quit: return "Quit VORN";
    case Standard::close_window: return "Close Window";
    case Standard::minimise: return "Minimize";
    case Standard::zoom: return "Zoom";
    case Standard::full_screen: return "Enter Full Screen";
    case Standard::undo: return "Undo";
    case Standard::redo: return "Redo";
    case Standard::cut: return "Cut";
    case Standard::copy: return "Copy";
    case Standard::paste: return "Paste";
    case Standard::select_all: return "Select All";
    // No text means no such item, and `append_entries` leaves the entry out.
    default: return nullptr;
  }
}

// The shortcuts of the standard items, used for the application's menu and not for popups. Items
// without one give null.
const char* standard_accelerator(Standard kind) {
  switch (kind) {
    case Standard::quit: return "<Primary>q";
    case Standard::close_window: return "<Primary>w";
    case Standard::minimise: return "<Primary>m";
    case Standard::undo: return "<Primary>z";
    case Standard::redo: return "<Primary><Shift>z";
    case Standard::cut: return "<Primary>x";
    case Standard::copy: return "<Primary>c";
    case Standard::paste: return "<Primary>v";
    case Standard::select_all: return "<Primary>a";
    default: return nullptr;
  }
}

// The deleter must fit the type made at the connection: this one goes with `on_menu_action` and
// the next with `on_standard_action`.
void free_data(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }
void free_standard(gpointer data, GClosure*) { delete static_cast<StandardAction*>(data); }

// Appends entries to `into`, their actions to `actions` under `prefix`
// ("app", or a popup's group); a separator starts a new section. `names`
// collects action name to id, for popups.
void GtkShell::append_entries(GMenu* into, const std::vector<MenuEntry>& entries, GActionMap* actions,
                              const char* prefix, std::map<std::string, std::string>* names) {
  // Items gather in a section that is added to `into` when it closes, since a GMenu has no
  // separators and GTK draws a line between sections.
  GMenu* section = g_menu_new();
  const auto close_section = [&] {
    // An empty section is not added, so separators at either end or side by side draw no extra
    // line: A, separator, separator, B gives two sections.
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(into, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  // Items of the application's menu are connected, given shortcuts and entered in the tables; a
  // popup's are not, and `popup` connects them itself.
  const bool app = std::strcmp(prefix, "app") == 0;
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      // The action gets a made-up name because an id may hold characters that action names do not
      // allow.
      const std::string name = "vorn-" + std::to_string(next_action_++);
      GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
      g_simple_action_set_enabled(a, item->enabled);
      if (app) {
        g_signal_connect_data(a, "activate", G_CALLBACK(on_menu_action), new MenuAction{this, item->id, false},
                              free_data, GConnectFlags{});
      }
      g_action_map_add_action(actions, G_ACTION(a));
      const std::string full = std::string(prefix) + "." + name;
      g_menu_append(section, item->text.c_str(), full.c_str());
      if (app) {
        if (item->accelerator) {
          if (auto accel = gtk_accelerator(*item->accelerator)) {
            const char* accels[] = {accel->c_str(), nullptr};
            gtk_application_set_accels_for_action(app_, full.c_str(), accels);
          }
        }
        menu_actions_[name] = item->id;
        actions_by_id_[item->id] = a;
        checkable_[item->id] = false;
      }
      if (names != nullptr) (*names)[name] = item->id;
      // The action map has its own reference, which keeps the pointer in `actions_by_id_` valid
      // after this one is dropped.
      g_object_unref(a);
    } else if (const auto* check = std::get_if<CheckItem>(&entry)) {
      const std::string name = "vorn-" + std::to_string(next_action_++);
      GSimpleAction* a = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(check->checked));
      g_simple_action_set_enabled(a, check->enabled);
      if (app) {
        g_signal_connect_data(a, "activate", G_CALLBACK(on_menu_action), new MenuAction{this, check->id, true},
                              free_data, GConnectFlags{});
      }
      g_action_map_add_action(actions, G_ACTION(a));
      const std::string full = std::string(prefix) + "." + name;
      g_menu_append(section, check->text.c_str(), full.c_str());
      if (app) {
        if (check->accelerator) {
          if (auto accel = gtk_accelerator(*check->accelerator)) {
            const char* accels[] = {accel->c_str(), nullptr};
            gtk_application_set_accels_for_action(app_, full.c_str(), accels);
          }
        }
        menu_actions_[name] = check->id;
        actions_by_id_[check->id] = a;
        checkable_[check->id] = true;
      }
      if (names != nullptr) (*names)[name] = check->id;
      g_object_unref(a);
    } else if (const auto* standard = std::get_if<StandardItem>(&entry)) {
      if (standard->kind == Standard::separator) {
        close_section();
        continue;
      }
      const char* text = standard_text(standard->kind);
      if (text == nullptr) continue;  // the platform has no such item
      // The different prefix keeps these names out of the lookup in `popup`, so a standard item in
      // a popup performs its action and is not reported as the choice.
      const std::string name = "vorn-standard-" + std::to_string(next_action_++);
      GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
      g_signal_connect_data(a, "activate", G_CALLBACK(on_standard_action), new StandardAction{this, standard->kind},
                            free_standard, GConnectFlags{});
      g_action_map_add_action(actions, G_ACTION(a));
      const std::string full = std::string(prefix) + "." + name;
      g_menu_append(section, text, full.c_str());
      if (app) {
        if (const char* accel = standard_accelerator(standard->kind)) {
          const char* accels[] = {accel, nullptr};
          gtk_application_set_accels_for_action(app_, full.c_str(), accels);
        }
        // A standard item has no id, but its name must be listed so that `set_menu` removes its
        // action and shortcut with the rest.
        menu_actions_[name] = "";
      }
      g_object_unref(a);
    } else if (const auto* sub = std::get_if<Submenu>(&entry)) {
      GMenu* inner = g_menu_new();
      // Submenus share the action group and the names, so an item is found the same way at
      // whatever depth it lies.
      append_entries(inner, sub->entries, actions, prefix, names);
      g_menu_append_submenu(section, sub->text.c_str(), G_MENU_MODEL(inner));
      g_object_unref(inner);
    }
  }
  close_section();
  // Closing a section always leaves a fresh empty one, which is released here.
  g_object_unref(section);
}

// Replaces the whole menu. The old actions and shortcuts are removed first, for their names are
// not used again and a shortcut left behind would stay bound to a missing action.
Result<void> GtkShell::set_menu(const MenuSpec& spec) {
  return sync([&]() -> Result<void> {
    if (app_ == nullptr) return std::unexpected(std::string("The shell is not running."));
    for (const auto& [name, id] : menu_actions_) {
      g_action_map_remove_action(G_ACTION_MAP(app_), name.c_str());
      const std::string full = "app." + name;
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(app_, full.c_str(), none);
    }
    menu_actions_.clear();
    actions_by_id_.clear();
    checkable_.clear();
    GMenu* bar = g_menu_new();
    for (const Submenu& menu : spec.menus) {
      GMenu* inner = g_menu_new();
      append_entries(inner, menu.entries, G_ACTION_MAP(app_), "app", nullptr);
      g_menu_append_submenu(bar, menu.text.c_str(), G_MENU_MODEL(inner));
      g_object_unref(inner);
    }
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    if (menubar_ != nullptr) g_object_unref(menubar_);
    // The reference from g_menu_new passes to `menubar_`; the application holds another of its
    // own.
    menubar_ = G_MENU_MODEL(bar);
    std::lock_guard lock(mutex_);
    for (auto& [label, w] : windows_) {
      // The buttons of open windows still show the old model and are switched over here; later
      // windows take `menubar_` when they are built.
      if (w->menu_button != nullptr) gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(w->menu_button), menubar_);
    }
    return {};
  });
}

// Reaches the application's menu items by id. Standard items have no id and popup items are not in
// the table, so both give the error.
Result<void> GtkShell::set_menu_enabled(std::string_view id, bool enabled) {
  return sync([&]() -> Result<void> {
    const auto found = actions_by_id_.find(id);
    if (found == actions_by_id_.end()) return std::unexpected("No menu item " + std::string(id) + ".");
    g_simple_action_set_enabled(found->second, enabled);
    return {};
  });
}

Result<void> GtkShell::set_menu_checked(std::string_view id, bool checked) {
  return sync([&]() -> Result<void> {
    const auto found = actions_by_id_.find(id);
    // The two tables are filled together, so the index operator finds an entry here and adds none.
    // A plain item is refused because its action has no state to set.
    if (found == actions_by_id_.end() || !checkable_[std::string(id)]) {
      return std::unexpected("No check item " + std::string(id) + ".");
    }
    // Changes the mark without activating the action, so the host does not hear its own change as
    // a choice by the user.
    g_simple_action_set_state(found->second, g_variant_new_boolean(checked));
    return {};
  });
}

// ---------------------------------------------------------------------------
// Popups, dialogs and panels: shown on the main thread, waited for by the
// calling (blocking) thread.

struct PopupRun {
  GtkShell* shell;
  GtkWidget* menu = nullptr;
  GSimpleActionGroup* group = nullptr;
  // The web view the menu hangs on, which also carries the action group while the popup is open.
  GtkWidget* owner = nullptr;
  std::map<std::string, std::string> names;
  // Stays empty when the menu is dismissed, which is then the answer.
  std::optional<std::string> chosen;
  std::shared_ptr<OneAnswer<Result<std::optional<std::string>>>> done =
      std::make_shared<OneAnswer<Result<std::optional<std::string>>>>();
  guint ending = 0;  // the idle that answers once the menu has gone
};

// The one place where a shown popup ends, by choice, dismissal or `close_showing`. The answer is
// given from `run` before it is deleted, and the flag is cleared first so that the next popup is
// not refused.
void end_popup(PopupRun* run) {
  run->shell->showing_.erase(run);
  run->shell->popup_open_ = false;
  if (run->owner != nullptr) gtk_widget_insert_action_group(run->owner, "vornpopup", nullptr);
  run->done->give(run->chosen);
  gtk_widget_destroy(run->menu);
  g_object_unref(run->group);
  delete run;
}

// Only records the choice; the answer waits for `end_popup`.
void on_popup_action(GSimpleAction* action, GVariant*, gpointer data) {
  auto* run = static_cast<PopupRun*>(data);
  const auto found = run->names.find(g_action_get_name(G_ACTION(action)));
  if (found != run->names.end()) run->chosen = found->second;
}

void on_popup_deactivate(GtkMenuShell*, gpointer data) {
  // The chosen item is activated after the menu goes: look once the loop is idle.
  auto* run = static_cast<PopupRun*>(data);
  // A second deactivation must not queue a second idle, which would end a popup already deleted.
  if (run->ending != 0) return;
  run->ending = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer p) -> gboolean {
    end_popup(static_cast<PopupRun*>(p));
    return G_SOURCE_REMOVE;
  }, data, nullptr);
}

// Shows a context menu at a point of the page and blocks until an item is chosen or the menu is
// dismissed. A choice comes back as its id, a dismissal as an empty value, and a missing window or
// a popup already open as an error.
Result<std::optional<std::string>> GtkShell::popup(std::string_view label, const std::vector<MenuEntry>& entries,
                                                   LogicalPosition at) {
  VORN_INVARIANT(!on_main_thread(), "a popup was shown from the main thread, which it would block");
  auto* run = new PopupRun;
  run->shell = this;
  // Taken now, because `run` can be deleted on the main thread while this one is still waiting for
  // the answer.
  auto answer = run->done;
  std::string owner(label);
  auto show = [this, run, owner, entries, at] { post([this, run, owner, entries, at] {
    auto handle = std::static_pointer_cast<GtkWindowHandle>(window(owner));
    if (!handle || handle->view == nullptr || popup_open_) {
      run->done->give(std::unexpected(popup_open_ ? std::string("Another menu is open.") : gone(owner)));
      delete run;
      return;
    }
    popup_open_ = true;
    run->group = g_simple_action_group_new();
    GMenu* model = g_menu_new();
    // Remembers where this popup's numbers start. With `next_action_` at 12 and three items, the
    // names to connect are "vorn-12" to "vorn-14".
    const int first = next_action_;
    append_entries(model, entries, G_ACTION_MAP(run->group), "vornpopup", &run->names);
    for (int i = first; i < next_action_; ++i) {
      const std::string name = "vorn-" + std::to_string(i);
      // Numbers used by standard items find nothing here, as their names have another prefix, and
      // are passed over.
      if (GAction* a = g_action_map_lookup_action(G_ACTION_MAP(run->group), name.c_str())) {
        g_signal_connect(a, "activate", G_CALLBACK(on_popup_action), run);
      }
    }
    run->owner = GTK_WIDGET(handle->view);
    gtk_widget_insert_action_group(run->owner, "vornpopup", G_ACTION_GROUP(run->group));
    run->menu = gtk_menu_new_from_model(G_MENU_MODEL(model));
    g_object_unref(model);
    // The attached menu looks up its actions through the view, where the group was inserted under
    // the prefix that the item names carry.
    gtk_menu_attach_to_widget(GTK_MENU(run->menu), run->owner, nullptr);
    g_signal_connect(run->menu, "deactivate", G_CALLBACK(on_popup_deactivate), run);
    showing_.emplace(run, [run] {
      // Once the idle is queued the menu has already gone, and removing the idle keeps it from
      // running on a deleted popup. Otherwise the handlers are disconnected first, so that taking
      // the menu down does not queue one.
      if (run->ending != 0) {
        g_source_remove(run->ending);
      } else {
        g_signal_handlers_disconnect_by_data(run->menu, run);
        gtk_menu_popdown(GTK_MENU(run->menu));
      }
      // A popup taken down this way counts as dismissed, even if an item was chosen just before.
      run->chosen.reset();
      end_popup(run);
    });
    // A rectangle of one pixel in the view's logical coordinates; the menu's top left corner is
    // put at its top left corner.
    GdkRectangle rect{static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(run->menu), gtk_widget_get_window(run->owner), &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  }); };
  return wait_on_main(std::move(answer), Result<std::optional<std::string>>(std::nullopt), show);
}

GtkMessageType message_type(Level level) {
  switch (level) {
    case Level::warning: return GTK_MESSAGE_WARNING;
    case Level::error: return GTK_MESSAGE_ERROR;
    case Level::info: break;
  }
  return GTK_MESSAGE_INFO;
}

// Waits with the dialog for its response, which takes ownership and frees it.
struct MessageRun {
  std::function<void(DialogAnswer)> answered;
  // The number of buttons actually shown, after the default and the limit have been applied; a
  // response is checked against it.
  std::size_t buttons = 1;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageRun> run(static_cast<MessageRun*>(data));
  // The dialog goes before the callback runs, so one that shows another dialog does not stack it
  // on this one.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Buttons answer with their index. With two buttons, 1 is the second, while closing the dialog
  // gives a negative GTK response and so an empty answer.
  run->answered(response >= 0 && static_cast<std::size_t>(response) < run->buttons
                    ? DialogAnswer(static_cast<std::size_t>(response))
                    : DialogAnswer{});
}

// Shows a message without blocking, so it may be called on the main thread; the callback runs
// there too. The dialog is copied into the job, because the caller's may be gone by the time it
// runs.
void GtkShell::message_then(const MessageDialog& dialog, std::function<void(DialogAnswer)> answered) {
  post([this, dialog, answered = std::move(answered)]() mutable {
    GtkWindow* parent = nullptr;
    // A parent that no longer exists is no error: the dialog is then shown without one.
    if (dialog.parent) {
      if (auto p = std::static_pointer_cast<GtkWindowHandle>(window(*dialog.parent)); p && p->window != nullptr) {
        parent = GTK_WINDOW(p->window);
      }
    }
    // The title goes through "%s" because GTK takes a format string, and a percent sign in the
    // text would be read as a directive.
    GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(dialog.level),
                                          GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
    // The title names the window too, as the taskbar and a window search
    // see it: a message dialog has none of its own.
    gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
    if (!dialog.message.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", dialog.message.c_str());
    }
    std::vector<std::string> buttons = dialog.buttons;
    // A dialog always has one to three buttons: none given becomes "OK", and a fourth and later
    // ones are dropped.
    if (buttons.empty()) buttons.push_back("OK");
    if (buttons.size() > 3) buttons.resize(3);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
    auto* waiting = new MessageRun{std::move(answered), buttons.size()};
    g_signal_connect(d, "response", G_CALLBACK(on_message_response), waiting);
    gtk_widget_show_all(d);
  });
}

Result<DialogAnswer> GtkShell::message(const MessageDialog& dialog) {
  VORN_INVARIANT(!on_main_thread(), "a dialog was shown from the main thread, which it would block");
  // Shared, since the waiting thread may be dismissed and return while the dialog's callback still
  // holds it.
  auto done = std::make_shared<OneAnswer<DialogAnswer>>();
  return wait_on_main(done, DialogAnswer{}, [&] { message_then(dialog, [done](DialogAnswer a) { done->give(a); }); });
}

// What a panel gave: the chosen files with a local path, and whether any
// chosen entry had none (a place of another machine or a virtual folder).
struct PanelAnswer {
  std::vector<std::filesystem::path> paths;
  bool unlocal = false;
};

// Belongs to the chooser's response handler or to its closer in `showing_`, whichever comes first;
// that one frees it and drops the chooser.
struct PanelRun {
  GtkShell* shell = nullptr;
  GtkFileChooserNative* chooser = nullptr;
  std::shared_ptr<OneAnswer<PanelAnswer>> done = std::make_shared<OneAnswer<PanelAnswer>>();
};

// Turns the panel's response into an answer. Cancelling leaves both fields as they are made, and
// so does closing the panel, so callers see an empty list as no choice.
void on_panel_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PanelRun> run(static_cast<PanelRun*>(data));
  // Taken out of the map first, so that `close_showing` cannot later run a closer on the freed
  // `run`.
  run->shell->showing_.erase(run->chooser);
  PanelAnswer chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      if (char* path = g_file_get_path(G_FILE(f->data))) {
        chosen.paths.emplace_back(path);
        g_free(path);
      } else {
        chosen.unlocal = true;
      }
    }
    // The list and the file objects in it belong to the caller and are released together.
    g_slist_free_full(files, g_object_unref);
  }
  run->done->give(std::move(chosen));
  g_object_unref(run->chooser);
}

// Shows an open, save or folder panel and blocks until it is answered or the loop ends. The three
// public panel methods go through it and differ in how they read the answer.
PanelAnswer show_panel(GtkShell& shell, const FilePanel& panel, GtkFileChooserAction action) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  VORN_INVARIANT(!shell.on_main_thread(), "a file panel was shown from the main thread, which it would block");
  auto* run = new PanelRun;
  run->shell = &shell;
  // Kept apart from `run`, which the main thread may delete before this thread has read the
  // answer.
  auto answer = run->done;
  auto show = [&shell, run, panel, action, save] { post([&shell, run, panel, action, save] {
    GtkWindow* parent = nullptr;
    if (panel.parent) {
      if (auto p = std::static_pointer_cast<GtkWindowHandle>(shell.window(*panel.parent)); p && p->window != nullptr) {
        parent = GTK_WINDOW(p->window);
      }
    }
    run->chooser = gtk_file_chooser_native_new(panel.title.c_str(), parent,
                                               action, save ? "_Save" : (action == GTK_FILE_CHOOSER_ACTION_OPEN ? "_Open" : "_Select"), "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(run->chooser);
    // Several files make sense when choosing existing ones, so the wish is ignored for a save
    // panel.
    gtk_file_chooser_set_select_multiple(chooser, !save && panel.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (panel.folder) gtk_file_chooser_set_current_folder(chooser, panel.folder->c_str());
    if (save && panel.proposed_name) gtk_file_chooser_set_current_name(chooser, panel.proposed_name->c_str());
    if (panel.filter && action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      // The chooser takes over the filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(chooser, any_case_filter(*panel.filter));
    }
    g_signal_connect(run->chooser, "response", G_CALLBACK(on_panel_response), run);
    shell.showing_.emplace(run->chooser, [run] {
      // Disconnected before the panel is destroyed, so no response can reach `on_panel_response`
      // with a `run` that this closer frees.
      g_signal_handlers_disconnect_by_data(run->chooser, run);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(run->chooser));
      g_object_unref(run->chooser);
      // Often dropped, as `dismiss_waits` runs before `close_showing` and has then already
      // answered the waiting thread.
      run->done->give(PanelAnswer{});
      delete run;
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(run->chooser));
  }); };
  return shell.wait_on_main(std::move(answer), PanelAnswer{}, show);
}

// A panel for one file: its entry must be a file here.
Result<std::optional<std::filesystem::path>> one_file(PanelAnswer chosen) {
  // Tested before the empty case: a single entry without a local path also leaves the list empty,
  // and would otherwise pass for a cancelled panel.
  if (chosen.unlocal) return std::unexpected(std::string(text::not_a_local_file));
  if (chosen.paths.empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(std::move(chosen.paths.front()));
}

Result<std::vector<std::filesystem::path>> GtkShell::open_panel(const FilePanel& panel) {
  PanelAnswer chosen = show_panel(*this, panel, GTK_FILE_CHOOSER_ACTION_OPEN);
  // Of several, the files that are here go on; a single one must be.
  if (chosen.unlocal && !panel.multiple) return std::unexpected(std::string(text::not_a_local_file));
  // An empty list means that the panel was cancelled or, with several allowed, that none of the
  // chosen entries was local.
  return std::move(chosen.paths);
}

Result<std::optional<std::filesystem::path>> GtkShell::save_panel(const FilePanel& panel) {
  // The native panel asks about replacing the name as typed, before the
  // extension is added; a fixed-up name that exists is asked about again, in
  // its folder, so GTK's question names the file that will be written.
  FilePanel asking = panel;
  for (;;) {
    VORN_TRY(chosen, one_file(show_panel(*this, asking, GTK_FILE_CHOOSER_ACTION_SAVE)));
    // An extension is added only when the filter names exactly one; with several there is no
    // telling which is meant, so the name stays as typed.
    if (!chosen || !panel.filter || panel.filter->extensions.size() != 1) return chosen;
    const std::filesystem::path fixed = with_extension(*chosen, panel.filter->extensions.front());
    std::error_code ec;
    // An unchanged name has had GTK's own question already, and a new one that does not exist
    // needs none. If "take" becomes "take.wav" and that exists, the panel opens again with
    // "take.wav"; accepting it there leaves the name unchanged and ends the loop.
    if (fixed == *chosen || !std::filesystem::exists(fixed, ec)) return std::optional<std::filesystem::path>(fixed);
    asking.folder = fixed.parent_path();
    asking.proposed_name = fixed.filename().string();
  }
}

Result<std::optional<std::filesystem::path>> GtkShell::folder_panel(const FilePanel& panel) {
  // The filter is not applied to a folder panel, and a cancelled one gives an empty value.
  return one_file(show_panel(*this, panel, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER));
}

// Lists GDK's monitors, or Xinerama's heads when there are more of them. The heads then replace
// the monitors instead of joining them, as both describe the same screen area.
Result<std::vector<Display>> GtkShell::displays() {
  return sync([]() -> Result<std::vector<Display>> {
    GdkDisplay* all = gdk_display_get_default();
    if (all == nullptr) return std::unexpected(std::string("There is no display."));
    std::vector<Display> out;
    for (int i = 0; i < gdk_display_get_n_monitors(all); ++i) out.push_back(display_of(gdk_display_get_monitor(all, i)));
    if (const auto heads = xinerama_heads(all); heads.size() > out.size()) {
      // Xinerama knows no scale, so the first monitor's is used for every head, or 1.0 when GDK
      // lists none.
      const double scale = out.empty() ? 1.0 : out.front().scale;
      out.clear();
      for (const Head& h : heads) out.push_back(head_display(h, scale));
    }
    return out;
  });
}

}  // namespace

// The one name here with external linkage; the classes above are in an unnamed namespace, so the
// rest of the program reaches them through the shell's interface.
std::unique_ptr<shell::Shell> make_shell(int argc, char** argv) { return std::make_unique<GtkShell>(argc, argv); }

}  // namespace vorn_platform::gtk
